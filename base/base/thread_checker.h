// Checks that an object is used from one thread, in the manner of libwebrtc's thread checker: the
// first thread that asks owns it until detach(). In builds with NDEBUG the checks cost nothing.
//
//   class Peer {
//     void on_read() { BASE_DCHECK_RUN_ON(io_thread_); ... }
//     [[no_unique_address]] base::ThreadChecker io_thread_;
//   };
#pragma once

#include <atomic>
#include <thread>

namespace base {

// Always checks; what ThreadChecker is in debug builds.
class ThreadCheckerImpl {
 public:
  ThreadCheckerImpl() = default;
  // An object copied or moved may go to any thread: the new checker is bound to none.
  ThreadCheckerImpl(const ThreadCheckerImpl&) {}
  ThreadCheckerImpl& operator=(const ThreadCheckerImpl&) {
    detach();
    return *this;
  }

  // True on the owning thread. Bound to no thread at first: the first caller, after construction
  // or detach(), becomes the owner.
  bool is_current() const;
  // The next thread that asks becomes the owner (the object was handed to another thread).
  void detach();

 private:
  mutable std::atomic<std::thread::id> owner_{};
};

// What ThreadChecker is in release builds: every thread is the right one.
class ThreadCheckerNoop {
 public:
  bool is_current() const { return true; }
  void detach() {}
};

#ifdef NDEBUG
using ThreadChecker = ThreadCheckerNoop;
#else
using ThreadChecker = ThreadCheckerImpl;
#endif

namespace detail {
// Reports the object reached from a wrong thread on standard error and aborts.
[[noreturn]] void wrong_thread(const char* what, const char* file, int line);
}  // namespace detail

}  // namespace base

// Aborts, in debug builds, when `checker` belongs to another thread than the caller's.
#ifdef NDEBUG
#define BASE_DCHECK_RUN_ON(checker) ((void)sizeof(checker))
#else
#define BASE_DCHECK_RUN_ON(checker) \
  ((checker).is_current() ? (void)0 : ::base::detail::wrong_thread(#checker, __FILE__, __LINE__))
#endif
