// A shared screen filling a display.
//
// Threads: main thread only.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "fenla_desktop/call/call.h"
#include "kiln/app.h"
#include "kiln/window.h"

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
