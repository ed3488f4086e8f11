// The screen module's logger, shared by its listing, capture and synthetic screen.
#pragma once

#include "base/log.h"

namespace fenla_core::screen_mac::detail {

base::log::Logger& log();

}  // namespace fenla_core::screen_mac::detail
