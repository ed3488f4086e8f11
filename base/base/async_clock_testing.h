#pragma once
// For tests that drive base::async's paused clock.

#include <vector>

#include "base/async.h"

namespace base::async::clock {

// The deadlines of the timers now pending, earliest first: lets a test move a paused clock
// exactly across a wait it knows is armed, rather than in steps that race real work.
std::vector<Instant> deadlines();

// Runs `hook` (nullptr: none) on the polling thread when a runtime's task that found the clock
// running is about to leave its sleep to the runtime's own loop: lets a test pause the clock in
// exactly that window.
void set_before_local_sleep_hook(void (*hook)());

}  // namespace base::async::clock
