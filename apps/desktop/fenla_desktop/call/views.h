// The call's windows as the plan opens them: the options the plan gives each kind of window,
// frame conversions, and what every opener shares. The views live in their own folders.
//
// Threads: main thread only.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "fenla_desktop/call/call.h"
#include "kiln/app.h"
#include "kiln/element.h"
#include "kiln/window.h"

namespace fenla_desktop::call {

// The options of each kind of window, from the primary display's visible bounds (none: no
// display, and the fixed fallbacks hold).
using Visible = std::optional<kiln::Bounds>;
Visible primary_visible(kiln::App& app);
kiln::WindowOptions capsule_options(Visible visible);
// `remembered`: where the share's last screen window stood, in global coordinates.
kiln::WindowOptions screen_window_options(Visible visible, std::optional<kiln::Bounds> remembered,
                                          size_t index);
// `display`: the chosen display's id and visible bounds.
kiln::WindowOptions fullscreen_options(
    std::optional<std::pair<kiln::DisplayId, kiln::Bounds>> display, const std::string& sharer);
kiln::WindowOptions regular_options(Visible visible, const std::string& room_name);
kiln::WindowOptions transcript_options(Visible visible);

// Window frames between the framework's global coordinates (y down from the primary display's
// top) and the platform's screen coordinates (y up from its bottom).
Frame to_screen_frame(kiln::App& app, kiln::Bounds bounds);
kiln::Bounds from_screen_frame(kiln::App& app, const Frame& frame);
// Whether some display holds the point (global coordinates), edges included.
bool on_some_display(kiln::App& app, kiln::Point point);

// Opens a window whose root is `view`; its id.
template <class V>
base::Result<WindowRef> open_view(kiln::App& app, kiln::WindowOptions options, V view) {
  auto handle = app.open_window<V>(std::move(options), [&](kiln::Window&, kiln::App& a) {
    return a.new_entity(std::move(view));
  });
  if (!handle.ok()) return handle.error();
  return handle->window_id();
}

// A pop-up of the call: no shadow, its content's corners rounded (the capsule draws its own pill).
base::Result<WindowRef> floating(base::Result<WindowRef> opened, kiln::App& app, double radius);

// The call's room name as shown; empty once the call is gone.
std::string room_of(const kiln::WeakEntity<Call>& call, kiln::App& app);

// A stand-in view's content: its text filling the window.
kiln::AnyElement plain_label(const char* id, std::string text);

}  // namespace fenla_desktop::call
