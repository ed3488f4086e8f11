// Paces a device loop that handles one block per period on base::async's shared clock (virtual
// time in tests). A loop that waited one period after each block would fall behind whenever its
// thread ran late, as on a busy machine, and the sound behind it would drift later and later:
// here the blocks due since the last turn are all handled, up to a cap beyond which the rest is
// skipped (a stall of seconds is not replayed as a burst).
//
// Threads: the loop's own thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/async.h"

namespace webrtc {

class BlockPacer {
 public:
  explicit BlockPacer(std::chrono::microseconds period, int cap = 50) : period_(period), cap_(cap) {}

  // The blocks due at `now`: one at the first turn, then one per period passed.
  int due(base::async::Instant now) {
    if (!next_) next_ = now;
    int n = 0;
    while (*next_ <= now && n < cap_) {
      *next_ += period_;
      ++n;
    }
    if (*next_ <= now) next_ = now + period_;
    return n;
  }
  // How long until the next block is due, rounded up: a wait cut short would wake the loop
  // before its block and find nothing due, again and again on a paused clock.
  std::chrono::microseconds wait(base::async::Instant now) const {
    if (!next_) return std::chrono::microseconds(0);
    return std::max(std::chrono::microseconds(0),
                    std::chrono::ceil<std::chrono::microseconds>(*next_ - now));
  }
  // Starts again from the next turn (after a stop and start).
  void reset() { next_.reset(); }

 private:
  std::chrono::microseconds period_;
  int cap_;
  std::optional<base::async::Instant> next_;
};

}  // namespace webrtc
