// The log the capsule's files share ("fenla_desktop::capsule").
//
// Threads: any.
#pragma once

#include "base/log.h"

namespace fenla_desktop::capsule {

inline const base::log::Logger& log() {
  static const auto logger = base::log::get("fenla_desktop::capsule");
  return logger;
}

}  // namespace fenla_desktop::capsule
