#include "base/thread_checker.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

namespace base {

bool ThreadCheckerImpl::is_current() const {
  const std::thread::id me = std::this_thread::get_id();
  std::thread::id owner = owner_.load(std::memory_order_acquire);
  if (owner == std::thread::id()) {
    // Unbound: whoever comes first owns it; a racing caller sees the winner.
    if (owner_.compare_exchange_strong(owner, me, std::memory_order_acq_rel)) return true;
  }
  return owner == me;
}

void ThreadCheckerImpl::detach() { owner_.store(std::thread::id(), std::memory_order_release); }

namespace detail {

void wrong_thread(const char* what, const char* file, int line) {
  char name[16] = "?";
  pthread_getname_np(pthread_self(), name, sizeof name);
  // Not through the log: its lock may be what the wrong thread holds.
  std::fprintf(stderr, "%s:%d: %s used on the wrong thread (%s)\n", file, line, what, name);
  std::fflush(stderr);
  std::abort();
}

}  // namespace detail

}  // namespace base
