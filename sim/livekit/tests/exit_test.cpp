// The room client's I/O thread as the process exits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "livekit/internal/signal.h"

namespace {

std::atomic<bool> io_thread_ended{false};

// Ends slowly, as OpenSSL's state for a thread does: the thread that made random numbers frees
// its generators as it ends, which must not meet OpenSSL's own exit handler freeing them too.
struct EndsSlowly {
  ~EndsSlowly() {
    // Widens the end of the thread so that an exit that does not wait for it shows every time.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    io_thread_ended = true;
  }
};

void exit_after_io_thread_work() {
  // Registered before the I/O thread starts, so it runs after the thread's exit handler, as the
  // cleanup of a library set up before the first room does.
  std::atexit([] {
    if (io_thread_ended) return;
    std::fputs("the I/O thread was still ending when the libraries cleaned up\n", stderr);
    _exit(3);
  });
  std::promise<void> ran;
  livekit::internal::post([&ran] {
    thread_local EndsSlowly state;
    (void)&state;
    ran.set_value();
  });
  ran.get_future().wait();
  std::exit(0);
}

TEST(RoomClientExit, TheIoThreadHasEndedBeforeTheLibrariesUnderItCleanUp) {
  // A fresh process: the I/O thread starts in it, and the exit handlers run in their real order.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_after_io_thread_work(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
