/*
 * Checks that closures posted to MacDispatcher run on the main run loop in order, and that kiln's
 * foreground tasks and their sleeps go through the same loop. Work is queued first, and its
 * effects are expected once apple::control::run_until_idle() has turned the loop; advance() moves
 * the virtual clock. Closures refer to a test's locals, so each test drains the queue before it
 * returns.
 */
#include "kiln_macos/dispatcher.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "apple/control.h"
#include "apple/dispatch.h"
#include "base/async.h"
#include "kiln/executor.h"

namespace kiln_macos {
namespace {

// A coroutine's parameters live in its frame; a lambda's captures would not.
base::async::Task<void> note_steps(std::vector<std::string>* steps) {
  steps->push_back(is_main_thread() ? "start on main" : "start elsewhere");
  co_await base::async::sleep(std::chrono::milliseconds(500));
  steps->push_back(is_main_thread() ? "woke on main" : "woke elsewhere");
}

class Dispatching : public ::testing::Test {
 protected:
  Dispatching() { apple::control::reset_all(); }
  ~Dispatching() override {
    apple::control::run_until_idle();
    apple::control::reset_all();
  }
  // Built before the constructor body and destroyed after the destructor body, so the clock is
  // still paused while the last queued work drains.
  base::async::clock::PauseGuard paused_;
};

TEST_F(Dispatching, PostsFromAnyThreadRunOnTheMainRunLoopInOrder) {
  auto dispatcher = std::make_shared<MacDispatcher>();
  EXPECT_TRUE(dispatcher->is_main_thread());
  std::vector<int> order;
  std::vector<bool> on_main;
  bool worker_is_main = true;
  std::thread worker([&] {
    worker_is_main = dispatcher->is_main_thread();
    for (int i = 0; i < 3; ++i) {
      dispatcher->post([&, i] {
        order.push_back(i);
        on_main.push_back(dispatcher->is_main_thread());
      });
    }
  });
  // The join makes worker_is_main readable here without a race. The vectors need no lock, since
  // the closures that fill them run on the main thread.
  worker.join();
  EXPECT_FALSE(worker_is_main);
  // Nothing runs until the main run loop turns.
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(apple::control::main_queue_depth(), 3u);
  apple::control::run_until_idle();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(on_main, (std::vector<bool>{true, true, true}));
}

TEST_F(Dispatching, KilnsForegroundTasksRunOnTheMainQueueAndItsTimersOnTheVirtualClock) {
  auto main = std::make_shared<kiln::DispatcherMainThread>(std::make_shared<MacDispatcher>());
  kiln::ForegroundExecutor foreground(main);
  std::vector<std::string> steps;
  auto task = foreground.spawn(note_steps(&steps));
  apple::control::run_until_idle();
  EXPECT_EQ(steps, (std::vector<std::string>{"start on main"}));
  // The sleep lasts 500 ms: at 499 there must still be one step, and the last millisecond wakes
  // the coroutine.
  apple::control::advance(std::chrono::milliseconds(499));
  EXPECT_EQ(steps.size(), 1u);
  apple::control::advance(std::chrono::milliseconds(1));
  EXPECT_EQ(steps, (std::vector<std::string>{"start on main", "woke on main"}));
  EXPECT_TRUE(task.is_finished());
}

TEST_F(Dispatching, AClosurePostedByAClosureRunsOnALaterTurn) {
  MacDispatcher dispatcher;
  std::vector<std::string> seen;
  dispatcher.post([&] {
    seen.push_back("outer");
    // Posting has to queue even from the main thread; run in place, "inner" would land before
    // "outer done".
    dispatcher.post([&] { seen.push_back("inner"); });
    seen.push_back("outer done");
  });
  apple::control::run_until_idle();
  EXPECT_EQ(seen, (std::vector<std::string>{"outer", "outer done", "inner"}));
}

}  // namespace
}  // namespace kiln_macos
