// The call's windows as the plan opens them: each opener builds its window with the options the
// plan gives that kind of window and a root view for the call. The views themselves are plain
// until their drawings land.
//
// Threads: main thread only.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "fenla_desktop/call/call.h"
#include "kiln/app.h"
#include "kiln/window.h"

namespace fenla_desktop::call {

// The options of each kind of window, on the app's primary display (fallbacks without one).
kiln::WindowOptions capsule_options(kiln::App& app);
kiln::WindowOptions screen_window_options(kiln::App& app, const std::optional<Frame>& remembered,
                                          size_t index);
kiln::WindowOptions fullscreen_options(kiln::App& app, const std::string& sharer,
                                       std::optional<kiln::DisplayId> display);
kiln::WindowOptions regular_options(kiln::App& app, const std::string& room_name);
kiln::WindowOptions transcript_options(kiln::App& app);

// Window frames between the framework's global coordinates (y down from the primary display's
// top) and the platform's screen coordinates (y up from its bottom).
Frame to_screen_frame(kiln::App& app, kiln::Bounds bounds);
kiln::Bounds from_screen_frame(kiln::App& app, const Frame& frame);
// Whether some display holds the point (global coordinates), edges included.
bool on_some_display(kiln::App& app, kiln::Point point);

}  // namespace fenla_desktop::call

namespace fenla_desktop::capsule {
struct Capsule {
  kiln::WeakEntity<call::Call> call;
  kiln::AnyElement render(kiln::Window& window, kiln::Context<Capsule>& cx);
  static base::Result<call::WindowRef> open(const kiln::Entity<call::Call>& call, kiln::App& app);
};
}  // namespace fenla_desktop::capsule

namespace fenla_desktop::screen_window {
struct ScreenWindow {
  kiln::WeakEntity<call::Call> call;
  kiln::Entity<call::Screen> screen;
  kiln::AnyElement render(kiln::Window& window, kiln::Context<ScreenWindow>& cx);
  static base::Result<call::WindowRef> open(const kiln::Entity<call::Call>& call,
                                            const kiln::Entity<call::Screen>& screen,
                                            std::optional<call::Frame> remembered, size_t index,
                                            kiln::App& app);
};
}  // namespace fenla_desktop::screen_window

namespace fenla_desktop::fullscreen {
struct Fullscreen {
  kiln::WeakEntity<call::Call> call;
  call::ScreenKey key;
  std::string sharer;
  kiln::AnyElement render(kiln::Window& window, kiln::Context<Fullscreen>& cx);
  // The share ended under the window: it closes itself.
  void share_ended(kiln::Window& window, kiln::Context<Fullscreen>& cx);
  static base::Result<call::WindowRef> open(const kiln::Entity<call::Call>& call,
                                            const kiln::Entity<call::Screen>& screen,
                                            std::optional<kiln::DisplayId> display, kiln::App& app);
};
}  // namespace fenla_desktop::fullscreen

namespace fenla_desktop::regular {
struct Regular {
  kiln::WeakEntity<call::Call> call;
  kiln::AnyElement render(kiln::Window& window, kiln::Context<Regular>& cx);
  static base::Result<call::WindowRef> open(const kiln::Entity<call::Call>& call, kiln::App& app);
};
}  // namespace fenla_desktop::regular

namespace fenla_desktop::transcript {
struct TranscriptWindow {
  kiln::WeakEntity<call::Call> call;
  kiln::AnyElement render(kiln::Window& window, kiln::Context<TranscriptWindow>& cx);
  static base::Result<call::WindowRef> open(const kiln::Entity<call::Call>& call, kiln::App& app);
};
}  // namespace fenla_desktop::transcript
