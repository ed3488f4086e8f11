// Pieces the window placement and the popup menus share.
//
// Threads: any.
#pragma once

#include "apple/dispatch.h"
#include "base/log.h"

namespace fenla_desktop::platform {

// The log of the platform glue ("fenla_desktop::platform").
inline const base::log::Logger& log() {
  static const auto logger = base::log::get("fenla_desktop::platform");
  return logger;
}

inline bool on_main_thread() { return apple::CFRunLoopGetCurrent() == apple::CFRunLoopGetMain(); }

}  // namespace fenla_desktop::platform
