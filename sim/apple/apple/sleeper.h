// A plain thread's sleep on base::async's shared clock, as the capture threads' nanosleep: tests
// that pause the clock move these threads along with everything else. While the thread works
// between two sleeps it counts as activity, so virtual time does not run past its work.
//
// Threads: one sleeping thread; wake() from any thread.
#pragma once

#include <atomic>
#include <memory>

#include "base/async.h"

namespace apple {

class ThreadSleeper {
 public:
  ThreadSleeper();
  ~ThreadSleeper();
  ThreadSleeper(const ThreadSleeper&) = delete;
  ThreadSleeper& operator=(const ThreadSleeper&) = delete;

  // Sleeps until `deadline` (at once when it has passed); false when wake() cut it short.
  bool sleep_until(base::async::Instant deadline);
  // Ends the current sleep, or the next one when none runs.
  void wake();
  // Counts the sleeping thread as busy until its next sleep: call it before starting the
  // thread, so a paused clock's advance waits for it to reach its first sleep.
  void busy_until_asleep();

 private:
  std::shared_ptr<base::async::detail::Parker> parker_;
  std::atomic<bool> woken_{false};
};

// Names the calling thread as Linux keeps it (15 characters).
void set_thread_name(const char* name);

}  // namespace apple
