// The program's first window, until the shell's own windows take over: an empty Fenla window,
// 960 x 640 and centred, filled with the application's background colour.
//
// Thread: main thread (kiln's).
#pragma once

#include "base/error.h"
#include "kiln/app.h"

namespace fenla_desktop::first_window {

inline constexpr uint32_t kBackground = 0x141519;

// Titled "Fenla", transparent title bar over full-size content, key and in front, normal,
// movable, resizable, minimizable, at least 720 x 460, centred on the primary display.
kiln::WindowOptions options(kiln::App& app);

// Opens the window with its root view.
base::Result<kiln::WindowId> open(kiln::App& app);

// Quits the application once its last window has closed.
kiln::Subscription quit_when_last_window_closes(kiln::App& app);

}  // namespace fenla_desktop::first_window
