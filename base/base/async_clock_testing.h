#pragma once
// For tests that drive base::async's paused clock.

#include <vector>

#include "base/async.h"

namespace base::async::clock {

// The deadlines of the timers now pending, earliest first: lets a test move a paused clock
// exactly across a wait it knows is armed, rather than in steps that race real work.
std::vector<Instant> deadlines();

}  // namespace base::async::clock
