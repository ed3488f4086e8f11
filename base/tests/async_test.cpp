#include "base/async.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <latch>
#include <set>
#include <thread>

#include "base/async_clock_testing.h"
#include "base/channel.h"
#include "base/sync.h"

namespace base::async {
namespace {

using namespace std::chrono_literals;

class AsyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_ = std::move(Runtime::build({.name = "test-rt", .workers = 2})).value();
  }
  void TearDown() override { rt_.reset(); }
  std::unique_ptr<Runtime> rt_;
};

// Counts destructions, to see that an aborted task's frame was really dropped.
struct DropCounter {
  std::atomic<int>* n;
  explicit DropCounter(std::atomic<int>* c) : n(c) {}
  DropCounter(DropCounter&& o) noexcept : n(std::exchange(o.n, nullptr)) {}
  ~DropCounter() {
    if (n) ++*n;
  }
};

TEST_F(AsyncTest, SpawnJoinYieldsValueAndRunsOnNamedWorker) {
  auto jh = rt_->spawn([]() -> Task<std::string> {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    co_return std::string(name);
  }());
  auto r = block_on(std::move(jh));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "test-rt");
}

TEST_F(AsyncTest, NestedTasksAndVoidTasks) {
  auto inner = [](int x) -> Task<int> { co_return x * 2; };
  std::atomic<int> seen{0};
  auto outer = [&]() -> Task<void> {
    int a = co_await inner(3);
    int b = co_await inner(a);
    seen = b;
  };
  auto r = rt_->block_on(outer());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(seen, 12);
}

TEST_F(AsyncTest, AbortStopsAtTheNextSuspensionPointAndDropsTheFrame) {
  std::atomic<int> drops{0};
  std::atomic<bool> ran_past{false};
  auto [go_tx, go_rx] = oneshot::channel<Unit>();
  auto [abort_tx, abort_rx] = oneshot::channel<AbortHandle>();
  auto jh = rt_->spawn([](oneshot::Receiver<AbortHandle> me, oneshot::Receiver<Unit> go,
                          std::atomic<int>* drops, std::atomic<bool>* ran_past) -> Task<void> {
    DropCounter guard(drops);
    auto handle = co_await me;
    // Abort ourselves while running: the very next co_await, even on a ready value, must stop.
    handle->abort();
    co_await Ready<Unit>{Unit{}};
    *ran_past = true;
    co_await go;
    *ran_past = true;
  }(std::move(abort_rx), std::move(go_rx), &drops, &ran_past));
  abort_tx.send(jh.abort_handle());
  auto r = block_on(std::move(jh));
  go_tx.send(Unit{});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is<Cancelled>());
  EXPECT_FALSE(ran_past);
  EXPECT_EQ(drops, 1);
}

TEST_F(AsyncTest, AbortOfAnIdleTaskDropsItWithoutRunningFurther) {
  std::atomic<int> drops{0};
  std::atomic<int> steps{0};
  auto [tx, rx] = oneshot::channel<Unit>();
  auto jh = rt_->spawn([](oneshot::Receiver<Unit> rx, std::atomic<int>* drops,
                          std::atomic<int>* steps) -> Task<void> {
    DropCounter guard(drops);
    ++*steps;
    co_await rx;
    ++*steps;
  }(std::move(rx), &drops, &steps));
  // The receiver side is dropped with the frame, which the sender can see.
  while (steps.load() == 0) std::this_thread::yield();
  jh.abort();
  EXPECT_FALSE(block_on(std::move(jh)).ok());
  EXPECT_EQ(drops, 1);
  EXPECT_EQ(steps, 1);
  EXPECT_TRUE(tx.is_closed());
}

TEST_F(AsyncTest, ExceptionInATaskIsReportedAsPanicked) {
  auto r = rt_->block_on([]() -> Task<int> {
    throw std::runtime_error("boom");
    co_return 1;
  }());
  ASSERT_FALSE(r.ok());
  ASSERT_TRUE(r.error().is<Panicked>());
  EXPECT_EQ(r.error().to_string(), "task panicked: boom");
}

TEST_F(AsyncTest, TaskLocalIsVisibleInsideItsScopeOnly) {
  static const TaskLocal<std::string> kName;
  auto read = []() -> Task<std::string> {
    co_await yield_now();
    const std::string* v = kName.try_get();
    co_return v ? *v : "<none>";
  };
  auto r = rt_->block_on(kName.scope("call-1", read()));
  EXPECT_EQ(*r, "call-1");
  EXPECT_EQ(*rt_->block_on(read()), "<none>");
}

TEST_F(AsyncTest, SelectDrawsTheOrderAtRandomWhenBothAreReady) {
  int first = 0, second = 0;
  for (int i = 0; i < 200; ++i) {
    auto r = block_on(select(Ready<int>{1}, Ready<int>{2}));
    (r.index() == 0 ? first : second)++;
  }
  EXPECT_GT(first, 0);
  EXPECT_GT(second, 0);
}

TEST_F(AsyncTest, ShutdownDropsPendingTasksAndReportsCancelled) {
  std::atomic<int> drops{0};
  auto [tx, rx] = oneshot::channel<Unit>();
  auto jh = rt_->spawn([](oneshot::Receiver<Unit> rx, std::atomic<int>* d) -> Task<void> {
    DropCounter guard(d);
    co_await rx;
  }(std::move(rx), &drops));
  clock::wait_idle();  // let it start and wait on the receiver
  rt_->shutdown_timeout(0s);
  auto r = block_on(std::move(jh));
  EXPECT_TRUE(!r.ok() && r.error().is<Cancelled>());
  EXPECT_EQ(drops, 1);
  // A spawn after shutdown never runs its body.
  bool ran = false;
  auto late = rt_->spawn([](bool* ran) -> Task<void> {
    *ran = true;
    co_return;
  }(&ran));
  EXPECT_FALSE(block_on(std::move(late)).ok());
  EXPECT_FALSE(ran);
}

// Spawns racing a shutdown from another thread: none may leave activity behind, or a paused
// clock's idle wait never returns; those whose handles are kept end, and their waiters let go.
TEST(RuntimeShutdownRacingSpawns, NoSpawnLeavesActivityBehind) {
  struct Row {
    const char* name;
    bool keep;  // every other handle kept and waited on; the rest dropped at once, as a post's
  };
  for (const Row row : {Row{"handles dropped", false}, Row{"some handles kept", true}}) {
    SCOPED_TRACE(row.name);
    const auto before = detail::activity();
    for (int round = 0; round < 200; ++round) {
      auto rt = std::move(Runtime::build({.name = "racing", .workers = 1})).value();
      auto handle = rt->handle();
      std::atomic<bool> go{false}, stop{false};
      std::vector<JoinHandle<Unit>> kept;
      std::thread spawner([&] {
        go = true;
        while (!stop) {
          (void)handle.spawn([]() -> Task<void> { co_return; }());
          if (row.keep && kept.size() < 64)
            kept.push_back(handle.spawn([]() -> Task<void> { co_return; }()));
        }
      });
      while (!go) std::this_thread::yield();
      rt->shutdown_timeout(0s);
      stop = true;
      spawner.join();
      for (auto& jh : kept) (void)block_on(std::move(jh));
    }
    EXPECT_EQ(detail::activity(), before) << "a spawn during the shutdown kept its activity";
  }
}

TEST_F(AsyncTest, ShutdownAbandonsBlockingWorkAfterItsLimit) {
  auto release = std::make_shared<std::latch>(1);
  auto jh = rt_->spawn_blocking([release] {
    release->wait();
    return 7;
  });
  rt_->shutdown_timeout(0s);  // returns although the job still runs
  release->count_down();
  auto r = block_on(std::move(jh));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 7);
}

// A task may end its own runtime: its running frame must outlive its own poll, whether it shuts
// the runtime down or drops the last owner of it.
TEST(RuntimeEndedFromItsOwnTask, TheRunningTaskEndsCleanly) {
  struct Row {
    const char* name;
    bool keeps_waiting;  // awaits again after the shutdown, so it ends Cancelled
  };
  for (const Row row :
       {Row{"returns after the shutdown", false}, Row{"awaits after the shutdown", true}}) {
    SCOPED_TRACE(row.name);
    std::atomic<int> drops{0};
    auto rt = std::move(Runtime::build({.name = "self-end", .workers = 2})).value();
    auto jh = rt->spawn([](Runtime* rt, std::atomic<int>* d, bool wait) -> Task<int> {
      DropCounter guard(d);
      std::string local(64, 'x');  // on the frame: touched after the shutdown below
      rt->shutdown_timeout(0s);
      if (wait) co_await yield_now();
      co_return static_cast<int>(local.size());
    }(rt.get(), &drops, row.keeps_waiting));
    auto r = block_on(std::move(jh));
    if (row.keeps_waiting) {
      EXPECT_TRUE(!r.ok() && r.error().is<Cancelled>());
    } else {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(*r, 64);
    }
    EXPECT_EQ(drops, 1);
  }

  // The frame holds the last owner; dropping it at the task's end shuts the runtime down on its
  // own worker.
  std::atomic<int> drops{0};
  auto owner = std::shared_ptr<Runtime>(
      std::move(Runtime::build({.name = "self-end", .workers = 2})).value());
  auto [tx, rx] = oneshot::channel<Unit>();
  auto jh = owner->spawn([](std::shared_ptr<Runtime> self, oneshot::Receiver<Unit> rx,
                            std::atomic<int>* d) -> Task<int> {
    DropCounter guard(d);
    co_await rx;
    co_return 3;
  }(owner, std::move(rx), &drops));
  owner.reset();
  tx.send(Unit{});
  auto r = block_on(std::move(jh));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r, 3);
  EXPECT_EQ(drops, 1);
}

// A blocking job must never queue behind another while the pool has room: here the first job
// waits for the second, which deadlocks if both are handed to the same idle thread.
TEST_F(AsyncTest, BlockingJobsGetAThreadEachWhileThePoolHasRoom) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // Leaves the pool with idle threads (one after the first round, two after the next).
    ASSERT_TRUE(block_on(rt_->spawn_blocking([] {})).ok());
    auto second_ran = std::make_shared<std::promise<void>>();
    auto seen = second_ran->get_future().share();
    auto first = rt_->spawn_blocking([seen] {
      return seen.wait_for(10s) == std::future_status::ready;  // a real wait, bounded
    });
    auto second = rt_->spawn_blocking([second_ran] { second_ran->set_value(); });
    auto r = block_on(std::move(first));
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(*r) << "the first job waited 10 s for the second, queued behind it";
    ASSERT_TRUE(block_on(std::move(second)).ok());
  }
}

TEST_F(AsyncTest, HandleCurrentInsideTasksAndSpawnFromInside) {
  auto r = rt_->block_on([]() -> Task<int> {
    auto h = Handle::current();
    if (!h) co_return -1;
    auto child = spawn([]() -> Task<int> { co_return 5; }());
    auto v = co_await child;
    co_return v.ok() ? *v : -2;
  }());
  EXPECT_EQ(*r, 5);
  EXPECT_FALSE(Handle::current().has_value());
}

// A runtime's task that sleeps while the clock runs waits on the runtime's own loop. A pause
// that comes meanwhile hands the sleep to the paused clock: it fires when virtual time reaches
// its deadline, not before and not on the wall clock.
TEST_F(AsyncTest, ASleepBegunOnTheRunningClockFollowsAPauseThatComesMidway) {
  // Says when the sleep's first poll found it pending: it is then waiting wherever it waits.
  struct Watched {
    Sleep sleep;
    std::promise<void>* pending;
    std::optional<Unit> poll(Context& cx) {
      auto r = sleep.poll(cx);
      if (!r && pending) std::exchange(pending, nullptr)->set_value();
      return r;
    }
  };
  std::promise<void> pending;
  auto asleep = pending.get_future();
  auto jh = rt_->spawn([](Watched w) -> Task<void> { co_await w; }(Watched{sleep(1h), &pending}));
  asleep.wait();
  clock::PauseGuard paused;
  clock::advance(59min);
  EXPECT_FALSE(jh.is_finished()) << "the sleep ended before its deadline";
  clock::advance(2min);
  EXPECT_TRUE(jh.is_finished()) << "the sleep did not follow the paused clock";
  EXPECT_TRUE(block_on(std::move(jh)).ok());
}

// The same sleep when the pause comes between the task's look at the running clock and the
// sleep's hand-over to the runtime's loop: it must still end up with the paused clock, or it
// would run on the wall clock through the pause.
TEST_F(AsyncTest, ASleepBegunAsTheClockPausesFollowsThePausedClock) {
  // Its first poll pauses the clock in that window.
  struct PausedMidway {
    Sleep sleep;
    std::promise<void>* midway;
    std::optional<Unit> poll(Context& cx) {
      if (!midway) return sleep.poll(cx);
      auto r = clock::TimersPeer::poll_with_midway(sleep, cx, [] { clock::pause(); });
      std::exchange(midway, nullptr)->set_value();
      return r;
    }
  };
  std::promise<void> midway;
  auto paused_midway = midway.get_future();
  auto jh = rt_->spawn(
      [](PausedMidway p) -> Task<void> { co_await p; }(PausedMidway{sleep(1h), &midway}));
  paused_midway.wait();
  clock::PauseGuard paused;
  clock::wait_idle();
  const Instant due = clock::now() + 59min;
  ASSERT_TRUE(std::ranges::any_of(clock::deadlines(), [&](Instant at) { return at > due; }))
      << "the sleep is not with the paused clock";
  clock::advance(59min);
  EXPECT_FALSE(jh.is_finished()) << "the sleep ended before its deadline";
  clock::advance(2min);
  ASSERT_TRUE(jh.is_finished()) << "the sleep did not follow the paused clock";
  EXPECT_TRUE(block_on(std::move(jh)).ok());
}

// ---------------------------------------------------------------------------------------------
// Virtual time

class VirtualTimeTest : public AsyncTest {
 protected:
  clock::PauseGuard paused_;
};

// The timer thread may hold the last reference to a waker, whose owner (a task being torn down)
// can still use timers as it goes: that must not find the timer lock taken.
TEST_F(VirtualTimeTest, AWakerTheTimerThreadReleasesLastMayUseTimers) {
  struct Target : WakeTarget {
    std::promise<void>* released = nullptr;
    void wake() override {}
    ~Target() override {
      Sleep again = sleep(1s);
      Waker none;
      Context cx{none};
      (void)again.poll(cx);
      released->set_value();
    }
  };
  std::promise<void> released;
  auto gone = released.get_future();
  Sleep first = sleep(1ms);
  {
    auto target = std::make_shared<Target>();
    target->released = &released;
    Waker w(std::move(target));
    Context cx{w};
    ASSERT_FALSE(first.poll(cx).has_value());
  }
  clock::set_auto_advance(true);
  if (gone.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the timer thread never let go of the fired waker (deadlocked on its lock)";
    std::abort();  // the timer lock is held for ever: nothing after this can run
  }
  clock::set_auto_advance(false);
}

TEST_F(VirtualTimeTest, SleepersWakeInDeadlineOrderAndNeverEarly) {
  struct Woke {
    int id;
    Duration at;
  };
  std::mutex m;
  std::vector<Woke> woke;
  const Instant t0 = clock::now();
  auto sleeper = [&](int id, Duration d) -> Task<void> {
    co_await sleep(d);
    std::lock_guard lock(m);
    woke.push_back({id, clock::now() - t0});
  };
  std::vector<JoinHandle<Unit>> hs;
  for (auto [id, d] : std::vector<std::pair<int, Duration>>{{3, 3s}, {1, 1s}, {2, 2s}, {4, 2500ms}}) {
    hs.push_back(rt_->spawn(sleeper(id, d)));
  }
  clock::wait_idle();
  clock::advance(999ms);
  EXPECT_TRUE(woke.empty()) << "a timer fired before its deadline";
  clock::advance(1ms);
  ASSERT_EQ(woke.size(), 1u);
  clock::advance(10s);
  ASSERT_EQ(woke.size(), 4u);
  std::vector<int> order;
  for (auto& w : woke) order.push_back(w.id);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 4, 3}));
  EXPECT_EQ(woke[0].at, 1s);
  EXPECT_EQ(woke[1].at, 2s);
  EXPECT_EQ(woke[2].at, 2500ms);
  EXPECT_EQ(woke[3].at, 3s);
  EXPECT_EQ(clock::now() - t0, 11s);
}

TEST_F(VirtualTimeTest, ChainedSleepsWithinOneAdvanceAllFire) {
  std::atomic<int> rounds{0};
  auto jh = rt_->spawn([](std::atomic<int>* n) -> Task<void> {
    for (int i = 0; i < 5; ++i) {
      co_await sleep(1s);
      ++*n;
    }
  }(&rounds));
  clock::wait_idle();
  clock::advance(4500ms);
  EXPECT_EQ(rounds, 4);
  clock::advance(500ms);
  EXPECT_EQ(rounds, 5);
  EXPECT_TRUE(block_on(std::move(jh)).ok());
}

TEST_F(VirtualTimeTest, LateIntervalTickDelaysTheNextOnes) {
  std::mutex m;
  std::vector<Duration> ticks;
  const Instant t0 = clock::now();
  // Named: the coroutine refers to the lambda's captures for as long as it runs.
  auto body = [&]() -> Task<void> {
    Interval iv(1s);
    for (int i = 0; i < 5; ++i) {
      Instant due = co_await iv.tick();
      (void)due;
      {
        std::lock_guard lock(m);
        ticks.push_back(clock::now() - t0);
      }
      if (i == 1) co_await sleep(2500ms);  // busy past the next tick
    }
  };
  auto jh = rt_->spawn(body());
  clock::wait_idle();
  clock::advance(10s);
  ASSERT_TRUE(block_on(std::move(jh)).ok());
  // 0 and 1 on time; the tick due at 2 s is taken late at 3.5 s; the next ones follow from it.
  EXPECT_EQ(ticks, (std::vector<Duration>{0s, 1s, 3500ms, 4500ms, 5500ms}));
}

TEST_F(VirtualTimeTest, TimeoutElapsesOrPassesTheValue) {
  auto [tx, rx] = oneshot::channel<int>();
  auto slow = rt_->spawn(timeout(5s, std::move(rx)));
  auto [tx2, rx2] = oneshot::channel<int>();
  auto fast = rt_->spawn(timeout(5s, std::move(rx2)));
  clock::wait_idle();
  tx2.send(9);
  clock::advance(5s);
  auto s = block_on(std::move(slow));
  auto f = block_on(std::move(fast));
  ASSERT_TRUE(s.ok() && f.ok());
  EXPECT_FALSE(s->has_value()) << "the timeout did not elapse";
  ASSERT_TRUE(f->has_value());
  EXPECT_EQ(**f, std::optional<int>(9));
  EXPECT_FALSE(tx.send(1)) << "the timed-out receiver should be gone";
}

TEST_F(VirtualTimeTest, APlainThreadWaitingWithATimeoutForValuesLetsTheClockMoveOn) {
  auto [tx, rx] = mpsc::unbounded<int>();
  std::atomic<int> timeouts{0};
  std::atomic<int> values{0};
  std::thread waiter([&timeouts, &values, rx = std::move(rx)]() mutable {
    for (;;) {
      auto next = block_on(timeout(200ms, rx.recv()));
      if (!next) {
        ++timeouts;
      } else if (!*next) {
        return;
      } else {
        ++values;
      }
    }
  });
  const auto limit = std::chrono::steady_clock::now() + 10s;
  // Hung in advance() when it kept the woken waiter's parker, and so its activity, alive; and
  // in the waiter when a value woke it and the timer let go of its parker under the timers' lock.
  // Each value is taken before the clock moves on: a backlog would answer every later wait at
  // once and no timeout could fire, however the clock behaves.
  int sent = 0;
  for (int i = 0; timeouts < 5 && std::chrono::steady_clock::now() < limit; ++i) {
    if (i % 6 == 0) {
      tx.send(i);  // a value between the timeouts
      ++sent;
      while (values < sent && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    }
    clock::advance(50ms);
  }
  { auto gone = std::move(tx); }
  waiter.join();
  EXPECT_GE(timeouts, 5) << "the waiter's timeouts stopped firing";
}

TEST_F(VirtualTimeTest, AutoAdvanceCarriesAPlainThreadThroughItsSleeps) {
  clock::set_auto_advance(true);
  const Instant t0 = clock::now();
  std::atomic<bool> done{false};
  // Hung when the timer thread let go of the sleeper's parker while holding the timers' lock.
  std::thread sleeper([&done] {
    for (int i = 0; i < 100; ++i) block_on(sleep(10ms));
    done = true;
  });
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (!done && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  if (!done) {
    sleeper.detach();
    FAIL() << "the sleeper is still asleep";
  }
  sleeper.join();
  EXPECT_EQ(clock::now() - t0, 1s);
}

TEST_F(VirtualTimeTest, AutoAdvanceJumpsWhileEverythingIsIdle) {
  clock::set_auto_advance(true);
  const Instant t0 = clock::now();
  auto r = rt_->block_on([]() -> Task<Instant> {
    co_await sleep(std::chrono::hours(1));
    co_return clock::now();
  }());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r - t0, std::chrono::hours(1));
}

// ---------------------------------------------------------------------------------------------
// Synchronisation

TEST_F(AsyncTest, AsyncMutexExcludesAcrossSuspensionPointsInArrivalOrder) {
  Mutex mu;
  std::vector<int> log;
  auto guard = mu.try_lock();
  ASSERT_TRUE(guard);
  std::vector<JoinHandle<Unit>> hs;
  for (int i = 0; i < 3; ++i) {
    hs.push_back(rt_->spawn([](Mutex mu, std::vector<int>* log, int i) -> Task<void> {
      auto g = co_await mu.lock();
      log->push_back(i);
      co_await yield_now();
      log->push_back(i);
    }(mu, &log, i)));
    clock::wait_idle();  // queue them in a known order
  }
  EXPECT_TRUE(log.empty());
  guard->unlock();
  for (auto& h : hs) ASSERT_TRUE(block_on(std::move(h)).ok());
  EXPECT_EQ(log, (std::vector<int>{0, 0, 1, 1, 2, 2}));
}

TEST_F(AsyncTest, NotifyWaitersWakesThoseMadeBeforeAndKeepsNoPermit) {
  Notify n;
  auto early = n.notified();  // registered before the call, never polled yet
  n.notify_waiters();
  auto late = n.notified();
  EXPECT_TRUE(block_on(timeout(0s, std::move(early))).has_value());
  clock::PauseGuard paused;
  auto late_r = rt_->spawn(timeout(1s, std::move(late)));
  clock::wait_idle();
  clock::advance(1s);
  EXPECT_FALSE(block_on(std::move(late_r))->has_value());
  // notify_one with nobody waiting keeps one permit.
  n.notify_one();
  EXPECT_TRUE(block_on(timeout(0s, n.notified())).has_value());
}

TEST_F(AsyncTest, SharedFutureCompletesEveryWaiter) {
  auto [tx, rx] = oneshot::channel<int>();
  auto s = shared(std::move(rx));
  std::vector<JoinHandle<std::optional<int>>> hs;
  for (int i = 0; i < 4; ++i) hs.push_back(rt_->spawn(s));
  clock::wait_idle();
  tx.send(42);
  for (auto& h : hs) {
    auto r = block_on(std::move(h));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, std::optional<int>(42));
  }
  EXPECT_TRUE(s.is_complete());
}

TEST_F(AsyncTest, SharedFutureThatThrowsFailsEveryWaiter) {
  auto [tx, rx] = oneshot::channel<int>();
  auto s = shared([](oneshot::Receiver<int> rx) -> Task<int> {
    auto v = co_await rx;
    if (v) throw std::runtime_error("broken answer");
    co_return 0;
  }(std::move(rx)));
  std::vector<JoinHandle<int>> hs;
  for (int i = 0; i < 4; ++i) hs.push_back(rt_->spawn(s));
  clock::wait_idle();
  tx.send(1);
  clock::wait_idle();
  for (auto& h : hs) {
    ASSERT_TRUE(h.is_finished()) << "a waiter still waits on the shared future";
    auto r = block_on(std::move(h));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "task panicked: broken answer");
  }
}

}  // namespace
}  // namespace base::async
