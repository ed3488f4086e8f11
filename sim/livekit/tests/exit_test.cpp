// The room client's I/O thread as the process exits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "fenla_rtc/webrtc.h"
#include "livekit/internal/signal.h"
#include "webrtc/thread.h"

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

// Calls into a media runtime's network thread as the I/O thread ends, as a session closing on
// the I/O thread does: the call must run on the network thread, not on the caller.
struct CallsTheNetworkThreadAtItsEnd {
  webrtc::Thread* network;
  ~CallsTheNetworkThreadAtItsEnd() {
    if (network->BlockingCall([this] { return network->IsCurrent(); })) return;
    std::fputs("the network thread had stopped before the I/O thread ended\n", stderr);
    _exit(3);
  }
};

void exit_while_the_io_thread_uses_a_runtime() {
  // The I/O thread first, as a room's signal connection starts it before the session's runtime.
  std::promise<void> started;
  livekit::internal::post([&started] { started.set_value(); });
  started.get_future().wait();
  // Still alive at exit, as a runtime that a track wrapper somewhere holds: held from a static
  // that is never destroyed, so the leak checker sees it reachable.
  static auto* runtime = new std::shared_ptr<fenla_rtc::RtcRuntime>(fenla_rtc::RtcRuntime::create());
  std::promise<void> ran;
  livekit::internal::post([&ran, network = (*runtime)->network_thread()] {
    thread_local CallsTheNetworkThreadAtItsEnd state{network};
    (void)&state;
    ran.set_value();
  });
  ran.get_future().wait();
  std::exit(0);
}

TEST(RoomClientExit, TheIoThreadHasEndedBeforeTheMediaRuntimesThreadsStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_while_the_io_thread_uses_a_runtime(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
