// The home window.
//
// Threads: main thread only.
#pragma once

#include "kiln/app.h"

namespace fenla_desktop::home {
struct Home {
  // Opens Home, tells the Shell (remember_home_window), then quits if no window is left.
  static void open(kiln::App& app);
};
}  // namespace fenla_desktop::home
