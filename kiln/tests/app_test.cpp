/*
 * Checks how entities, queued effects, globals, tasks and quit hooks behave on a test::TestApp.
 * Code inside an entity update queues notifications, events and deferred closures, and these run
 * once the outermost update ends, so the tests compare their logs straight after it. Time is
 * virtual: it moves when a test advances it or blocks with a timeout, so waits are checked to the
 * exact millisecond. Handles decide lifetimes: dropping a Subscription or a Task ends its callback
 * or coroutine, unless it was detached first.
 */
#include "kiln/app.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/channel.h"
#include "kiln/test/test_app.h"

namespace kiln::app_test {
// Named (not anonymous) so the fatal messages carry a readable type name.
struct GlobalShell {
  int n = 0;
};
struct Counter {
  int n = 0;
};
}  // namespace kiln::app_test

namespace kiln {
namespace {
using app_test::GlobalShell;

using namespace std::chrono_literals;
using Log = std::vector<std::string>;
using base::async::Instant;

struct Ping {
  int n;
};
// The base names Ping as an event of Model, the type that cx.emit and subscribe<Ping> use in the
// tests below.
struct Model : EventEmitter<Ping> {
  int value = 0;
};
struct Other {
  int value = 0;
};

TEST(EffectCycleTest, ObserversSubscribersAndDeferredClosuresRunInQueueOrderAfterTheUpdate) {
  enum Op { Notify, Emit1, Emit2, Defer, UpdateOther };
  struct Row {
    const char* name;
    std::vector<Op> script;
    Log expected;
  };
  // The mixed row queues four effects, Ping 1, the defer, one notify and Ping 2, but expects five
  // entries, because the single notify reaches both observers of the model.
  const Row rows[] = {
      {"notify reaches every observer in registration order", {Notify}, {"obs-a", "obs-b"}},
      {"events reach subscribers of their type only", {Emit1, Emit2}, {"sub 1", "sub 2"}},
      {"mixed effects keep their order",
       {Emit1, Defer, Notify, Emit2},
       {"sub 1", "defer", "obs-a", "obs-b", "sub 2"}},
      {"a nested update flushes with the outermost one",
       {UpdateOther, Notify},
       {"other-obs", "obs-a", "obs-b"}},
      {"nothing queued, nothing runs", {}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::TestApp t;
    Log log;
    auto model = t->new_entity(Model{});
    auto other = t->new_entity(Other{});
    // The handles are kept in named variables because a dropped Subscription ends its callback.
    // They are declared after log, which the callbacks hold by reference, so they are destroyed
    // before it.
    auto a = t->observe(model, [&](Entity<Model>, App&) { log.push_back("obs-a"); });
    auto b = t->observe(model, [&](Entity<Model>, App&) { log.push_back("obs-b"); });
    auto s = t->subscribe<Ping>(model, [&](Entity<Model>, const Ping& p, App&) {
      log.push_back("sub " + std::to_string(p.n));
    });
    auto o = t->observe(other, [&](Entity<Other>, App&) { log.push_back("other-obs"); });
    model.update(t.app(), [&](Model&, Context<Model>& cx) {
      for (Op op : row.script) {
        switch (op) {
          case Notify:
            cx.notify();
            break;
          case Emit1:
            cx.emit(Ping{1});
            break;
          case Emit2:
            cx.emit(Ping{2});
            break;
          case Defer:
            cx.defer([&](Model&, Context<Model>&) { log.push_back("defer"); });
            break;
          case UpdateOther:
            // The inner update returns while the one on model is still open, so its notify has to
            // wait. It was queued before model's own notify, so other-obs comes first in the
            // expected log.
            other.update(cx, [](Other&, Context<Other>& ocx) { ocx.notify(); });
            break;
        }
      }
      // Nothing has run while the update is in progress.
      EXPECT_TRUE(log.empty());
    });
    EXPECT_EQ(log, row.expected);
  }
}

TEST(EffectCycleTest, EffectsQueuedByCallbacksRunAfterTheOnesAlreadyQueued) {
  test::TestApp t;
  Log log;
  auto model = t->new_entity(Model{});
  auto watcher = t->new_entity(Other{});
  // The update hands back what its closure returns, which brings the Subscription out to a
  // variable that lives as long as the test.
  Subscription sub = watcher.update(t.app(), [&](Other&, Context<Other>& cx) {
    return cx.observe(model, [&](Other&, Entity<Model>, Context<Other>& cx) {
      log.push_back("observer");
      cx.defer([&](Other&, Context<Other>&) { log.push_back("observer's defer"); });
    });
  });
  auto s2 = t->subscribe<Ping>(
      model, [&](Entity<Model>, const Ping&, App&) { log.push_back("subscriber"); });
  // The queue starts as notify, Ping. Running the observer appends its defer behind Ping, so the
  // subscriber is heard before it; running the defer at once would swap the last two entries.
  model.update(t.app(), [](Model&, Context<Model>& cx) {
    cx.notify();
    cx.emit(Ping{0});
  });
  EXPECT_EQ(log, (Log{"observer", "subscriber", "observer's defer"}));
}

TEST(EffectCycleTest, ADroppedSubscriptionHearsNothingMore) {
  test::TestApp t;
  int notified = 0, pinged = 0;
  auto model = t->new_entity(Model{});
  auto obs = t->observe(model, [&](Entity<Model>, App&) { ++notified; });
  auto sub = t->subscribe<Ping>(model, [&](Entity<Model>, const Ping&, App&) { ++pinged; });
  auto poke = [&] {
    model.update(t.app(), [](Model&, Context<Model>& cx) {
      cx.notify();
      cx.emit(Ping{0});
    });
  };
  poke();
  // The handles are dropped in two ways: one is overwritten with an empty Subscription, the other
  // is moved into a scope that ends. The second poke must then leave both counts at 1.
  obs = Subscription();
  { auto gone = std::move(sub); }
  poke();
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(pinged, 1);

  // Dropped from inside the callback itself: that call finishes, no later one comes.
  int self_dropping = 0;
  // Declared apart from its assignment so that the callback can capture it by reference and clear
  // the very handle that keeps it registered.
  Subscription once;
  once = t->observe(model, [&](Entity<Model>, App&) {
    ++self_dropping;
    once = Subscription();
  });
  poke();
  poke();
  EXPECT_EQ(self_dropping, 1);
}

TEST(EntityTest, AReleasedEntityAnswersEntityReleasedAndItsReleaseObserversSeeTheState) {
  test::TestApp t;
  auto model = t->new_entity(Model{.value = 7});
  WeakEntity<Model> weak = model.downgrade();
  int seen_at_release = 0;
  // Detached, so the observer lives on without a handle until the release.
  t->observe_release(model, [&](Model& m, App&) { seen_at_release = m.value; }).detach();

  auto r = weak.update(t.app(), [](Model& m, Context<Model>&) { return m.value; });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 7);

  // This was the only strong handle, and weak does not keep the entity alive, so overwriting it
  // releases the model. The release observer still gets the state and reads 7, while later weak
  // updates return an error.
  model = Entity<Model>();
  t.run_until_parked();
  EXPECT_EQ(seen_at_release, 7);
  auto gone = weak.update(t.app(), [](Model& m, Context<Model>&) { return m.value; });
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.error().is<EntityReleased>());
  EXPECT_EQ(gone.error().to_string(), "entity released");
  EXPECT_FALSE(weak.upgrade().has_value());
}

TEST(EntityTest, ReservedIdsAreTheIdsOfTheInsertedState) {
  test::TestApp t;
  auto r = t->reserve_entity<Model>();
  auto e = t->insert_entity(r, Model{.value = 3});
  EXPECT_EQ(e.entity_id(), r.id);
  EXPECT_EQ(e.read(t.app()).value, 3);
  // The builder's context already knows the new entity's id before the state exists, so the state
  // can store its own id.
  auto built = t->new_entity_with<Model>([&](Context<Model>& cx) {
    EXPECT_NE(cx.entity_id(), e.entity_id());
    return Model{.value = int(cx.entity_id())};
  });
  EXPECT_EQ(built.read(t.app()).value, int(built.entity_id()));
}

TEST(EntityDeathTest, ANestedUpdateOfTheSameEntityIsFatal) {
  EXPECT_DEATH(
      {
        test::TestApp t;
        auto counter = t->new_entity(app_test::Counter{});
        counter.update(t.app(), [&](app_test::Counter&, Context<app_test::Counter>& cx) {
          // The outer update of counter is still on the stack here. Nesting is fatal only for the
          // same entity; the UpdateOther row above nests updates of two different ones.
          counter.update(cx, [](app_test::Counter&, Context<app_test::Counter>&) {});
        });
      },
      "cannot update kiln::app_test::Counter while it is already being updated");
}

TEST(GlobalsTest, GlobalsAreFoundByTypeAndAMissingOneIsFatal) {
  test::TestApp t;
  EXPECT_EQ(t->try_global<GlobalShell>(), nullptr);
  t->set_global(GlobalShell{4});
  EXPECT_EQ(t->global<GlobalShell>().n, 4);
  EXPECT_DEATH(
      {
        test::TestApp t2;
        t2->global<GlobalShell>();
      },
      "no state of type kiln::app_test::GlobalShell exists");
}

// A delayed save as the shell does it: each request replaces the pending task, so only the
// last one survives and it runs 0.6 s after that request.
struct Saver {
  // Owns the waiting task. Assigning a new one drops the old, which cancels its timer wait and so
  // restarts the delay.
  std::optional<Task<base::async::Unit>> pending;
  std::vector<Instant> saves;
  void save_soon(Context<Saver>& cx) {
    // The saver owns the task, so the task gets only a weak handle; a strong one would make each
    // keep the other alive while the timer runs. Both values come in as parameters, so the lambda
    // needs no captures that could end before the coroutine.
    pending = cx.spawn([](WeakEntity<Saver> me, AsyncApp cx) -> base::async::Task<void> {
      co_await cx.timer(600ms);
      (void)me.update(cx, [](Saver& s, Context<Saver>&) {
        s.pending.reset();
        s.saves.push_back(base::async::clock::now());
      });
    });
  }
};

TEST(ExecutorTest, TwoRequestsApartGiveOneActionAfterTheSecond) {
  test::TestApp t;
  auto saver = t->new_entity(Saver{});
  Instant start = base::async::clock::now();
  saver.update(t.app(), [](Saver& s, Context<Saver>& cx) { s.save_soon(cx); });
  t.advance(300ms);
  saver.update(t.app(), [](Saver& s, Context<Saver>& cx) { s.save_soon(cx); });
  // The first request was due at 600 ms, but the second, made at 300 ms, replaced it and is due at
  // 900 ms. This step reaches 899 ms, where nothing may have been saved, and the next millisecond
  // brings the one save.
  t.advance(599ms);
  EXPECT_TRUE(saver.read(t.app()).saves.empty());
  t.advance(1ms);
  ASSERT_EQ(saver.read(t.app()).saves.size(), 1u);
  EXPECT_EQ(saver.read(t.app()).saves[0] - start, 900ms);
  t.advance(5s);
  EXPECT_EQ(saver.read(t.app()).saves.size(), 1u);
}

TEST(ExecutorTest, ATaskDroppedBeforeItsTimerNeverRuns) {
  test::TestApp t;
  bool ran = false;
  {
    auto task = t->spawn([&ran](AsyncApp cx) -> base::async::Task<void> {
      co_await cx.timer(1s);
      ran = true;
    });
    // Half of the wait has passed when the block ends and drops the task. The 2 s advance that
    // follows goes well past the moment it would have run.
    t.advance(500ms);
  }
  t.advance(2s);
  EXPECT_FALSE(ran);

  // A detached one runs to its end.
  bool detached_ran = false;
  t->spawn([&detached_ran](AsyncApp cx) -> base::async::Task<void> {
     co_await cx.timer(1s);
     detached_ran = true;
   }).detach();
  t.advance(1s);
  EXPECT_TRUE(detached_ran);
}

TEST(ExecutorTest, ABackgroundResultReachesAForegroundUpdateOnTheMainThread) {
  test::TestApp t;
  auto model = t->new_entity(Model{});
  auto main_thread = std::this_thread::get_id();
  std::thread::id computed_on, applied_on;
  auto task = model.update(t.app(), [&](Model&, Context<Model>& cx) {
    return cx.spawn([&](WeakEntity<Model> me, AsyncApp cx) -> base::async::Task<void> {
      auto app = cx.app();
      // A parameter, not a capture: the lambda is gone once the task is spawned.
      auto bg = app->background_executor().spawn([](std::thread::id* on) -> base::async::Task<int> {
        *on = std::this_thread::get_id();
        co_await base::async::sleep(50ms);
        co_return 41;
      }(&computed_on));
      // Lets go of the app before the coroutine suspends, so it is not held across the wait for
      // the background result.
      app.reset();
      auto r = co_await bg;
      (void)me.update(cx, [&](Model& m, Context<Model>& cx) {
        applied_on = std::this_thread::get_id();
        m.value = *r + 1;
        cx.notify();
      });
    });
  });
  // Runs all that is ready without moving the clock, so the background task is still in its 50 ms
  // sleep and the value stays 0. After the advance it yields 41, and the foreground adds 1.
  t.run_until_parked();
  EXPECT_EQ(model.read(t.app()).value, 0);
  t.advance(50ms);
  EXPECT_EQ(model.read(t.app()).value, 42);
  EXPECT_NE(computed_on, main_thread);
  EXPECT_EQ(applied_on, main_thread);
}

TEST(ExecutorTest, BlockWithTimeoutEndsAfterItsLimitInVirtualTime) {
  test::TestApp t;
  Instant start = base::async::clock::now();
  // Pending never completes, so only the limit can end this wait, and the 3 s pass on the virtual
  // clock.
  auto never = t->block_with_timeout(3s, base::async::Pending{});
  EXPECT_FALSE(never.has_value());
  EXPECT_EQ(base::async::clock::now() - start, 3s);

  // One that ends in time gives its value, and the clock stops where it ended.
  start = base::async::clock::now();
  auto soon = t->block_with_timeout(3s, [](AsyncApp cx) -> base::async::Task<int> {
    co_await cx.timer(1200ms);
    co_return 5;
  }(t->to_async()));
  ASSERT_TRUE(soon.has_value());
  EXPECT_EQ(*soon, 5);
  EXPECT_EQ(base::async::clock::now() - start, 1200ms);
}

TEST(ExecutorTest, QuitRunsItsHooksWithinTheirLimit) {
  test::TestApp t;
  Log log;
  Instant start = base::async::clock::now();
  // A hook that waits on the blocking wait itself (leaving calls: at most 3 s), one that
  // finishes at once, and one that never does.
  auto h1 = t->on_app_quit([&](App& app) -> base::async::Task<void> {
    // Blocks in the body of the hook, before it returns a task, so these 3 s pass before the next
    // hook is called.
    auto left = app.block_with_timeout(3s, base::async::Pending{});
    log.push_back(left ? "left" : "leaving timed out");
    // The hooks are plain functions that return a coroutine, not coroutines themselves, so their
    // log lines are written when they are called, in registration order.
    return []() -> base::async::Task<void> { co_return; }();
  });
  auto h2 = t->on_app_quit([&](App&) -> base::async::Task<void> {
    log.push_back("quick");
    return []() -> base::async::Task<void> { co_return; }();
  });
  auto h3 = t->on_app_quit([&](App&) -> base::async::Task<void> {
    log.push_back("stuck");
    return []() -> base::async::Task<void> { co_await base::async::Pending{}; }();
  });
  t->quit();
  EXPECT_TRUE(t->is_quitting());
  EXPECT_EQ(log, (Log{"leaving timed out", "quick", "stuck"}));
  // The first hook's blocking wait and the limit spent on the stuck task add up, while the quick
  // hook adds nothing.
  EXPECT_EQ(base::async::clock::now() - start, 3s + App::quit_hook_limit());
}

}  // namespace
}  // namespace kiln
