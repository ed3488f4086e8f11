#pragma once
// For tests that drive base::async's paused clock.

#include <functional>
#include <optional>
#include <vector>

#include "base/async.h"

namespace base::async::clock {

// The deadlines of the timers now pending, earliest first: lets a test move a paused clock
// exactly across a wait it knows is armed, rather than in steps that race real work.
std::vector<Instant> deadlines();

// The timers' insides, for tests of their races.
class TimersPeer {
 public:
  // Polls `sleep` as Sleep::poll does, running `midway` on the polling thread when a runtime's
  // task that found the clock running is about to leave its sleep to the runtime's own loop: a
  // test pauses the clock in exactly that window.
  static std::optional<Unit> poll_with_midway(Sleep& sleep, Context& cx,
                                              const std::function<void()>& midway);
};

}  // namespace base::async::clock
