// The room client's log ("livekit"), for its files.
//
// Threads: any.
#pragma once

#include "base/log.h"

namespace livekit {

inline const base::log::Logger& log() {
  static const auto logger = base::log::get("livekit");
  return logger;
}

}  // namespace livekit
