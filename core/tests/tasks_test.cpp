/*
 * Drives a task registry on a two-worker runtime and checks its entry count, its identifiers,
 * cancelling and draining. The cancelling tests use coroutines that wait on oneshot receivers
 * whose senders the test keeps, so a closed sender shows that the task's future was dropped and an
 * untouched counter shows that its body never went on. Their order is cancel, block on
 * wait_drained, then look at the count.
 */
#include "fenla_core/tasks.h"

#include <gtest/gtest.h>

namespace fenla_core::tasks {
namespace {

using namespace std::chrono_literals;
using async::Task;
using async::Unit;

class TasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_ = std::move(async::Runtime::build({.name = "fenla-engine", .workers = 2})).value();
    tasks_.emplace(rt_->handle());
  }
  void TearDown() override {
    // The registry goes before the runtime whose handle it was built with.
    tasks_.reset();
    rt_.reset();
  }
  Tasks& tasks() { return *tasks_; }
  // The last identifier handed out, read under the registry's lock like every other reader.
  uint64_t next_id() const {
    std::lock_guard lock(tasks_->inner()->m);
    return tasks_->inner()->state.next_id;
  }

  // A task that waits on a oneshot that the test keeps.
  static Task<void> wait_on(async::oneshot::Receiver<Unit> rx, std::atomic<int>* done) {
    // The counter moves only after the receiver resumes, so a task aborted while parked here
    // leaves it unchanged.
    co_await rx;
    ++*done;
  }

  std::unique_ptr<async::Runtime> rt_;
  std::optional<Tasks> tasks_;
};

TEST_F(TasksTest, IdentifiersStartAtOneAndOnlyGrow) {
  auto first = tasks().spawn([]() -> Task<void> { co_return; }());
  ASSERT_TRUE(async::block_on(std::move(first)).ok());
  async::clock::wait_idle();
  EXPECT_EQ(tasks().len(), 0u) << "a finished task left its entry behind";
  EXPECT_EQ(next_id(), 1u);
  auto second = tasks().spawn([]() -> Task<void> { co_return; }());
  ASSERT_TRUE(async::block_on(std::move(second)).ok());
  // The first entry is gone by now, yet its number is not used again.
  EXPECT_EQ(next_id(), 2u);
}

TEST_F(TasksTest, CancelAbortsRunningTasksAndWaitDrainedCompletes) {
  std::atomic<int> done{0};
  std::vector<async::oneshot::Sender<Unit>> keep;
  for (int i = 0; i < 3; ++i) {
    auto [tx, rx] = async::oneshot::channel<Unit>();
    // Kept until the test ends, so no task is woken by its sender going away.
    keep.push_back(std::move(tx));
    (void)tasks().spawn(wait_on(std::move(rx), &done));
  }
  async::clock::wait_idle();
  EXPECT_EQ(tasks().len(), 3u);
  auto cancelled_waiter = rt_->spawn(tasks().wait_cancelled());
  async::clock::wait_idle();
  EXPECT_FALSE(cancelled_waiter.is_finished());
  tasks().cancel();
  tasks().cancel();  // a second cancel changes nothing
  ASSERT_TRUE(rt_->block_on(tasks().wait_drained()).ok());
  EXPECT_EQ(tasks().len(), 0u);
  EXPECT_TRUE(async::block_on(std::move(cancelled_waiter)).ok());
  for (auto& tx : keep) EXPECT_TRUE(tx.is_closed()) << "an aborted task kept its future";
  EXPECT_EQ(done, 0);
  // Started after the cancel, it completes at once.
  EXPECT_TRUE(rt_->block_on(tasks().wait_cancelled()).ok());
}

TEST_F(TasksTest, SpawnAfterCancelNeverRunsAndDropsTheFutureAtOnce) {
  tasks().cancel();
  std::atomic<int> ran{0};
  auto [tx, rx] = async::oneshot::channel<Unit>();
  auto jh = tasks().spawn(wait_on(std::move(rx), &ran));
  // Looked at before the handle is awaited, so the drop must have happened inside spawn itself.
  EXPECT_TRUE(tx.is_closed()) << "the refused future was not dropped at once";
  auto r = async::block_on(std::move(jh));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is<async::Cancelled>());
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(tasks().len(), 0u);
  EXPECT_TRUE(rt_->block_on(tasks().wait_drained()).ok());
}

TEST_F(TasksTest, NestedSpawnUsesTheSameRegistryAndIsCancelledWithIt) {
  std::atomic<int> done{0};
  auto [tx, rx] = async::oneshot::channel<Unit>();
  auto [started_tx, started_rx] = async::oneshot::channel<Unit>();
  (void)tasks().spawn([](async::oneshot::Receiver<Unit> rx, async::oneshot::Sender<Unit> started,
                         std::atomic<int>* done) -> Task<void> {
    (void)tasks::spawn(wait_on(std::move(rx), done));
    // Sent after the nested spawn, so once the receiver resolves the nested task has been handed
    // to the registry.
    started.send(Unit{});
    co_return;
  }(std::move(rx), std::move(started_tx), &done));
  async::block_on(std::move(started_rx));
  // Lets the outer task finish and leave, so that the one entry counted next can only be the
  // nested one.
  async::clock::wait_idle();
  EXPECT_EQ(tasks().len(), 1u) << "the nested task is not in the registry";
  tasks().cancel();
  ASSERT_TRUE(rt_->block_on(tasks().wait_drained()).ok());
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(done, 0);
}

TEST_F(TasksTest, SpawnRacingCancelNeverLeavesATaskRunning) {
  // Many spawns from another thread while the registry is cancelled: whatever was accepted is
  // aborted, and wait_drained still completes.
  std::atomic<int> done{0};
  std::vector<async::oneshot::Sender<Unit>> keep;
  std::mutex keep_m;
  std::thread spawner([&] {
    for (int i = 0; i < 2000; ++i) {
      auto [tx, rx] = async::oneshot::channel<Unit>();
      {
        std::lock_guard lock(keep_m);
        keep.push_back(std::move(tx));
      }
      (void)tasks().spawn(wait_on(std::move(rx), &done));
    }
  });
  while (next_id() < 500) std::this_thread::yield();
  // Comes after at least 500 spawns; the others, up to 1500, may fall on either side of it.
  tasks().cancel();
  // Joined before draining, so no further spawn can arrive behind wait_drained.
  spawner.join();
  ASSERT_TRUE(rt_->block_on(tasks().wait_drained()).ok());
  std::lock_guard lock(keep_m);
  // A task that had survived would wake on this send and raise the counter, which is how the test
  // would notice it.
  for (auto& tx : keep) tx.send(Unit{});
  async::clock::wait_idle();
  EXPECT_EQ(done, 0);
  EXPECT_EQ(tasks().len(), 0u);
}

}  // namespace
}  // namespace fenla_core::tasks
