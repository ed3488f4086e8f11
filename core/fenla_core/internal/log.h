// The engine's log channels that more than one of its files write to.
//
// Threads: any.
#pragma once

#include "base/log.h"

namespace fenla_core {

// The call's own steps ("fenla_core").
inline base::log::Logger& log() {
  static base::log::Logger l = base::log::get("fenla_core");
  return l;
}

}  // namespace fenla_core

namespace fenla_core::record {

// Recording ("fenla_core::record").
inline base::log::Logger& log() {
  static base::log::Logger l = base::log::get("fenla_core::record");
  return l;
}

}  // namespace fenla_core::record

namespace fenla_core::http {

// Requests to the product's servers ("fenla_core::http").
inline const base::log::Logger& logger() {
  static const base::log::Logger log = base::log::get("fenla_core::http");
  return log;
}

}  // namespace fenla_core::http
