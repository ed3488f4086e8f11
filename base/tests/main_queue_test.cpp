#include "base/main_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base::async {
namespace {

using namespace std::chrono_literals;

// The test thread plays the main thread: a queue, a runtime on it, and a background runtime.
class MainQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bg_ = std::move(Runtime::build({.name = "test-bg", .workers = 2})).value();
  }
  MainQueue queue_;
  QueueRuntime main_{"test-main", [this](std::function<void()> fn) { queue_.post(std::move(fn)); }};
  std::unique_ptr<Runtime> bg_;
  clock::PauseGuard paused_;
};

TEST_F(MainQueueTest, IdleWaitRunsForegroundWorkWokenByTheBackground) {
  std::vector<std::string> log;
  auto bg = bg_->handle();
  auto jh = main_.spawn([](Handle bg, std::vector<std::string>* log) -> Task<void> {
    log->push_back("start");
    auto r = co_await bg.spawn([]() -> Task<int> {
      co_await yield_now();
      co_return 42;
    }());
    log->push_back("got " + std::to_string(*r));
  }(bg, &log));
  queue_.run_until_idle();
  EXPECT_EQ(log, (std::vector<std::string>{"start", "got 42"}));
  EXPECT_TRUE(jh.is_finished());
}

TEST_F(MainQueueTest, AdvanceKeepsRunningTheQueueBetweenDeadlines) {
  // A foreground loop of three 300 ms sleeps: each wake-up comes back through the queue.
  std::vector<Duration> woke;
  Instant start = clock::now();
  auto jh = main_.spawn([](std::vector<Duration>* woke, Instant start) -> Task<void> {
    for (int i = 0; i < 3; ++i) {
      co_await sleep(300ms);
      woke->push_back(clock::now() - start);
    }
  }(&woke, start));
  queue_.advance(1s);
  EXPECT_EQ(woke, (std::vector<Duration>{300ms, 600ms, 900ms}));
  EXPECT_EQ(clock::now() - start, 1s);
}

TEST_F(MainQueueTest, AdvanceStopsAtTheDeadlineThatMadeItDone) {
  bool done = false;
  Instant start = clock::now();
  auto jh = main_.spawn([](bool* done) -> Task<void> {
    co_await sleep(1200ms);
    *done = true;
  }(&done));
  queue_.advance(3s, [&] { return done; });
  EXPECT_TRUE(done);
  EXPECT_EQ(clock::now() - start, 1200ms);
}

TEST_F(MainQueueTest, IdleWaitFromInsideAQueuedTaskDoesNotWaitForItself) {
  // A task that waits for the rest of the program (a blocking wait on the main thread) must
  // not count its own run, nor the closure carrying it, as outstanding work.
  bool inner_ran = false, outer_done = false;
  auto inner = main_.spawn([](bool* ran) -> Task<void> {
    *ran = true;
    co_return;
  }(&inner_ran));
  auto outer = main_.spawn([](MainQueue* q, bool* done) -> Task<void> {
    q->run_until_idle();
    *done = true;
    co_return;
  }(&queue_, &outer_done));
  queue_.run_until_idle();
  EXPECT_TRUE(inner_ran);
  EXPECT_TRUE(outer_done);
}

TEST_F(MainQueueTest, TasksLeftOnTheQueueAreDroppedAtShutdownAndLeaveNoActivity) {
  bool ran = false;
  auto jh = main_.spawn([](bool* ran) -> Task<void> {
    *ran = true;
    co_return;
  }(&ran));
  main_.shutdown();
  queue_.run_pending();
  EXPECT_FALSE(ran);
  auto r = block_on(std::move(jh));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is<Cancelled>());
  // Nothing holds activity any more, so a plain idle wait returns.
  clock::wait_idle();
}

}  // namespace
}  // namespace base::async
