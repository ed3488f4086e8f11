/*
 * Lets a plain thread sleep on the async clock by polling a timer itself and parking between
 * polls.
 */
#include "apple/sleeper.h"

#include <pthread.h>

#include <string>

namespace apple {

ThreadSleeper::ThreadSleeper() : parker_(std::make_shared<base::async::detail::Parker>()) {}
ThreadSleeper::~ThreadSleeper() = default;

bool ThreadSleeper::sleep_until(base::async::Instant deadline) {
  base::async::Sleep sleep(deadline);
  base::async::Waker waker(parker_);
  base::async::Context cx{waker};
  for (;;) {
    // Clears the flag, so an earlier wake() ends one sleep only.
    if (woken_.exchange(false)) return false;
    if (sleep.poll(cx)) return true;
    parker_->park();
  }
}

void ThreadSleeper::wake() {
  // Set before unparking, so the woken loop sees it.
  woken_.store(true);
  parker_->wake();
}

void ThreadSleeper::busy_until_asleep() { parker_->busy_until_parked(); }

void set_thread_name(const char* name) {
  pthread_setname_np(pthread_self(), std::string(name).substr(0, 15).c_str());
}

}  // namespace apple
