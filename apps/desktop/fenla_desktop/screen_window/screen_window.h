// A shared screen watched in its own window.
//
// Threads: main thread only.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "fenla_desktop/call/call.h"
#include "kiln/app.h"
#include "kiln/window.h"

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
