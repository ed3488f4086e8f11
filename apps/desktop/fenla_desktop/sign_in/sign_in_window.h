// The sign-in window.
//
// Threads: main thread only.
#pragma once

#include "kiln/app.h"

namespace fenla_desktop::sign_in {
inline constexpr float kWidth = 400;
inline constexpr float kHeight = 500;
struct SignInWindow {
  // Brings an open sign-in window forward, or opens one (400 × 500, centred) while the Shell
  // asks for it. Closing it, or failing to open it, drops the Shell's request.
  static void open(kiln::App& app);
};
}  // namespace fenla_desktop::sign_in
