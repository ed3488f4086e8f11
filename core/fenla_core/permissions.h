// Consent to use the camera or the microphone, asked of the system only when it has not been
// decided yet.
#pragma once

#include "base/async.h"

namespace fenla_core::permissions {

enum class Device { Camera, Microphone };

// True when the program may use the device. Shows the system prompt only while undecided; a
// prompt whose answer never comes back as a value counts as refused.
base::async::Task<bool> request_access(Device device);

}  // namespace fenla_core::permissions
