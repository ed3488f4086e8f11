/*
 * Checks the order, thread and time in which dispatch queues and the main run loop run their
 * blocks. The test body is itself on the main thread, so posted main-queue blocks wait until it
 * turns the loop, through run_until_idle, advance or CFRunLoopRun. Blocks mostly leave their names
 * in a shared trace, which the test then takes and compares whole. In the fixture's tests the
 * clock is paused, and deadlines come due only through advance; the few waits on real threads are
 * bounded by real sleeps.
 */
#include "apple/dispatch.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/async.h"

namespace apple {
namespace {

using namespace std::chrono_literals;
namespace clock = base::async::clock;

// Order of events as seen on the main thread.
struct Trace {
  // Needed because blocks on worker queues add events too, not just those on the main thread.
  std::mutex m;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lock(m);
    events.push_back(std::move(e));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(m);
    // Hands over the events and leaves the list empty, so each check sees only what happened since
    // the one before.
    return std::exchange(events, {});
  }
};

class Dispatch : public ::testing::Test {
 protected:
  // Held for the whole of each test: delays move on by what advance() is given and not by how long
  // the machine takes.
  base::async::clock::PauseGuard paused_;
  Trace trace_;
};

TEST_F(Dispatch, MainQueueAndRunLoopBlocksRunInPostingOrderOnTheMainThread) {
  ASSERT_TRUE(pthread_main_np());
  dispatch_async(dispatch_get_main_queue(), [&] { trace_.add("a"); });
  CFRunLoopPerformBlock(CFRunLoopGetMain(), [&] { trace_.add("b"); });
  // dispatch_async_f takes a plain function pointer, so its lambda cannot capture; a static local
  // can be used in it without a capture.
  static Trace* t;
  t = &trace_;
  dispatch_async_f(dispatch_get_main_queue(), nullptr, [](void*) {
    t->add(pthread_main_np() ? "c on main" : "c elsewhere");
  });
  EXPECT_EQ(control::main_queue_depth(), 3u);
  EXPECT_TRUE(trace_.take().empty());  // nothing runs until the loop turns
  control::run_until_idle();
  EXPECT_EQ(trace_.take(), (std::vector<std::string>{"a", "b", "c on main"}));
}

// The work hops from a global queue to a serial one and then to main. An idle check that looked at
// the main queue alone would find it empty at the start and return with nothing traced.
TEST_F(Dispatch, IdleWaitsForBackgroundWorkThatPostsBackToMain) {
  std::thread::id worker;
  auto serial = dispatch_queue_create("test.serial", DISPATCH_QUEUE_SERIAL);
  dispatch_async(dispatch_get_global_queue(0, 0), [&] {
    EXPECT_FALSE(pthread_main_np());
    for (int i = 0; i < 3; ++i) {
      // i is captured by value, since the loop has moved on, or ended, by the time the block runs.
      dispatch_async(serial, [&, i] {
        trace_.add("serial " + std::to_string(i));
        if (i == 2) dispatch_async(dispatch_get_main_queue(), [&] { trace_.add("main"); });
      });
    }
  });
  control::run_until_idle();
  EXPECT_EQ(trace_.take(),
            (std::vector<std::string>{"serial 0", "serial 1", "serial 2", "main"}));
  dispatch_release(serial);
  (void)worker;
}

TEST_F(Dispatch, AfterBlocksFireInDeadlineOrderOnVirtualTime) {
  // Posts a block that is due the given milliseconds after the virtual time of the call, not of
  // the test's start.
  auto at = [&](int ms, std::string name) {
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, ms * NSEC_PER_MSEC), dispatch_get_main_queue(),
                   [&, name] { trace_.add(name); });
  };
  at(30, "30");
  at(10, "10");
  at(20, "20");
  // A block that schedules another one a little later, as a retry timer does.
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 15 * NSEC_PER_MSEC), dispatch_get_main_queue(),
                 [&] {
                   trace_.add("15");
                   // Run at 15, this is due at 15 + 10 = 25 and so comes before the block at 30.
                   // Were the clock already at 20 here, it would be due at 30 as well.
                   at(10, "25");
                 });
  // One millisecond short of the first deadline. The next step brings the clock to exactly 20,
  // which must include the block due at 20.
  control::advance(9ms);
  EXPECT_TRUE(trace_.take().empty());
  control::advance(11ms);
  EXPECT_EQ(trace_.take(), (std::vector<std::string>{"10", "15", "20"}));
  control::advance(20ms);
  EXPECT_EQ(trace_.take(), (std::vector<std::string>{"25", "30"}));
}

TEST_F(Dispatch, AfterOnAGlobalQueueSettlesWithinTheAdvance) {
  std::atomic<bool> ran{false};
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 5 * NSEC_PER_MSEC),
                 dispatch_get_global_queue(0, 0), [&] {
                   dispatch_async(dispatch_get_main_queue(), [&] { ran = true; });
                 });
  // The block becomes due exactly at 5 ms on a worker thread and posts to main from there; advance
  // has to wait for the worker and then run the main block before it returns.
  control::advance(5ms);
  EXPECT_TRUE(ran);
}

TEST_F(Dispatch, DataAddSourceMergesSignalsIntoOneHandlerRun) {
  auto source = dispatch_source_create(DISPATCH_SOURCE_TYPE_DATA_ADD, 0, 0,
                                       dispatch_get_main_queue());
  std::vector<std::uintptr_t> runs;
  dispatch_source_set_event_handler(source,
                                    [&] { runs.push_back(dispatch_source_get_data(source)); });
  // Created suspended: signals wait for the resume.
  dispatch_source_merge_data(source, 1);
  control::run_until_idle();
  EXPECT_TRUE(runs.empty());
  dispatch_resume(source);
  dispatch_source_merge_data(source, 2);
  dispatch_source_merge_data(source, 3);
  control::run_until_idle();
  // 1 merged while suspended, then 2 and 3 after the resume: the handler runs once with the sum,
  // 6.
  EXPECT_EQ(runs, (std::vector<std::uintptr_t>{6}));

  // Signals from several threads while the handler is queued still give one run.
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { dispatch_source_merge_data(source, 1); });
  // The main thread does not turn its loop until all four have merged, so the single run sees 4.
  for (auto& t : threads) t.join();
  control::run_until_idle();
  EXPECT_EQ(runs, (std::vector<std::uintptr_t>{6, 4}));

  // Suspending holds signals back without losing them: the 5 arrives after the resume. Cancelling,
  // further down, drops what is merged later.
  dispatch_suspend(source);
  dispatch_source_merge_data(source, 5);
  control::run_until_idle();
  EXPECT_EQ(runs.size(), 2u);
  dispatch_resume(source);
  control::run_until_idle();
  EXPECT_EQ(runs, (std::vector<std::uintptr_t>{6, 4, 5}));

  dispatch_source_cancel(source);
  EXPECT_EQ(dispatch_source_testcancel(source), 1);
  dispatch_source_merge_data(source, 9);
  control::run_until_idle();
  EXPECT_EQ(runs.size(), 3u);
  dispatch_release(source);
}

TEST_F(Dispatch, RunLoopRunsUntilStoppedAndNestsLikeAModalLoop) {
  dispatch_async(dispatch_get_main_queue(), [&] {
    trace_.add("outer");
    dispatch_async(dispatch_get_main_queue(), [&] {
      trace_.add("inner");
      // Ends only the innermost run, the one started inside the block; the outer run goes on until
      // the other thread's stop.
      CFRunLoopStop(CFRunLoopGetMain());
    });
    CFRunLoopRun();  // a modal loop inside a block
    trace_.add("inner returned");
    std::thread([] { CFRunLoopStop(CFRunLoopGetMain()); }).detach();
  });
  CFRunLoopRun();
  EXPECT_EQ(trace_.take(), (std::vector<std::string>{"outer", "inner", "inner returned"}));
}

// A pop-up menu's loop runs inside one block while others wait behind it in the same turn: the
// nested turns run those, and the outer turn must not take them again (it once popped from an
// empty queue and called an empty block).
TEST_F(Dispatch, BlocksQueuedBehindAModalLoopRunOnceEach) {
  dispatch_async(dispatch_get_main_queue(), [&] {
    trace_.add("menu opens");
    // Posted from inside the first block, so it lands behind the three frames already queued, and
    // the nested loop runs those before it is stopped.
    dispatch_async(dispatch_get_main_queue(), [&] {
      trace_.add("menu closes");
      CFRunLoopStop(CFRunLoopGetMain());
    });
    CFRunLoopRun();
    trace_.add("menu returned");
  });
  for (int i = 0; i < 3; ++i) {
    dispatch_async(dispatch_get_main_queue(), [&, i] { trace_.add("frame " + std::to_string(i)); });
  }
  control::run_until_idle();
  EXPECT_EQ(trace_.take(), (std::vector<std::string>{"menu opens", "frame 0", "frame 1", "frame 2",
                                                     "menu closes", "menu returned"}));
  EXPECT_EQ(control::main_queue_depth(), 0u);
}

TEST_F(Dispatch, SyncFromAWorkerRunsOnTheMainThread) {
  std::atomic<bool> done{false};
  bool on_main = false;
  std::thread worker([&] {
    dispatch_sync(dispatch_get_main_queue(), [&] { on_main = pthread_main_np(); });
    done = true;
    CFRunLoopStop(CFRunLoopGetMain());
  });
  // A real wait across threads, bounded: give up after 5 s.
  std::atomic<bool> finished{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 500 && !finished; ++i) std::this_thread::sleep_for(10ms);
    if (!finished) CFRunLoopStop(CFRunLoopGetMain());
  });
  CFRunLoopRun();
  // Set before the join, so that the watchdog leaves at its next 10 ms check and does not sit out
  // the 5 s.
  finished = true;
  watchdog.join();
  ASSERT_TRUE(done) << "dispatch_sync onto the main queue never returned within 5 s";
  worker.join();
  EXPECT_TRUE(on_main);
}

// The main thread would wait for a block that only it can run. EXPECT_DEATH runs the call in a
// child process and looks for the word in its error output.
TEST(DispatchDeathTest, SyncOntoTheMainQueueFromTheMainThreadIsFatal) {
  EXPECT_DEATH(dispatch_sync(dispatch_get_main_queue(), [] {}), "deadlocks");
}

TEST(DispatchThreads, OnlyTheFirstThreadIsMain) {
  EXPECT_TRUE(pthread_main_np());
  EXPECT_NE(CFRunLoopGetCurrent(), nullptr);
  // Both start at values the checks below refuse, so a pass shows that the thread wrote them.
  int other = -1;
  CFRunLoopRef other_loop = CFRunLoopGetMain();
  std::thread([&] {
    other = pthread_main_np();
    other_loop = CFRunLoopGetCurrent();
  }).join();
  EXPECT_EQ(other, 0);
  EXPECT_EQ(other_loop, nullptr);
}

}  // namespace
}  // namespace apple
