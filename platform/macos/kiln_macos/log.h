// The log channels that more than one of the platform layer's files write to.
//
// Threads: any.
#pragma once

#include "base/log.h"

namespace kiln_macos::platform {

inline const base::log::Logger& logger() {
  static const base::log::Logger log = base::log::get("kiln_macos::platform");
  return log;
}

}  // namespace kiln_macos::platform

namespace kiln_macos::window {

inline const base::log::Logger& log() {
  static const base::log::Logger logger = base::log::get("kiln_macos::window");
  return logger;
}

}  // namespace kiln_macos::window
