#include "base/channel.h"

#include <gtest/gtest.h>

#include <thread>

namespace base::async {
namespace {

using namespace std::chrono_literals;

struct ChannelCase {
  const char* name;
  size_t capacity;  // 0: unbounded
};

class ManyProducers : public ::testing::TestWithParam<ChannelCase> {};

// Four producers on the runtime, one consumer: nothing lost, each producer's order kept.
TEST_P(ManyProducers, KeepEveryMessageInPerProducerOrder) {
  auto rt = std::move(Runtime::build({.name = "chan", .workers = 4})).value();
  const auto& c = GetParam();
  auto [tx, rx] = c.capacity ? mpsc::bounded<std::pair<int, int>>(c.capacity)
                             : mpsc::unbounded<std::pair<int, int>>();
  constexpr int kProducers = 4, kEach = 20000;
  for (int p = 0; p < kProducers; ++p) {
    (void)rt->spawn([](mpsc::Sender<std::pair<int, int>> tx, int p) -> Task<void> {
      for (int i = 0; i < kEach; ++i) {
        bool ok = co_await tx.send_async({p, i});
        if (!ok) co_return;
        if (i % 1000 == 0) co_await yield_now();
      }
    }(tx, p));
  }
  tx = {};  // only the producers hold senders now
  auto r = rt->block_on([](mpsc::Receiver<std::pair<int, int>> rx) -> Task<std::vector<int>> {
    std::vector<int> next(kProducers, 0);
    while (auto m = co_await rx.recv()) {
      auto [p, i] = *m;
      if (i != next[p]) co_return std::vector<int>{-1, p, i, next[p]};
      ++next[p];
    }
    co_return next;  // the loop ends only once every producer's sender is gone
  }(std::move(rx)));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, std::vector<int>(kProducers, kEach)) << "lost or reordered messages";
}

INSTANTIATE_TEST_SUITE_P(Channels, ManyProducers,
                         ::testing::Values(ChannelCase{"unbounded", 0}, ChannelCase{"bounded_1", 1},
                                           ChannelCase{"bounded_64", 64}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Channel, ReceiverSeesTheEndOnlyAfterTheLastSenderIsGone) {
  auto [tx, rx] = mpsc::unbounded<int>();
  auto tx2 = tx;
  tx.send(1);
  tx = {};
  mpsc::Receiver<int>::TryRecv st;
  EXPECT_EQ(rx.try_recv(&st), 1);
  EXPECT_EQ(rx.try_recv(&st), std::nullopt);
  EXPECT_EQ(st, mpsc::Receiver<int>::TryRecv::kEmpty) << "ended while a sender still lives";
  tx2.send(2);
  tx2 = {};
  EXPECT_EQ(block_on(rx.recv()), std::optional<int>(2)) << "queued value lost at close";
  EXPECT_EQ(block_on(rx.recv()), std::nullopt);
}

TEST(Channel, SenderSeesTheReceiverGone) {
  auto [tx, rx] = mpsc::bounded<int>(1);
  ASSERT_TRUE(tx.send(1));
  int v = 2;
  EXPECT_EQ(tx.try_send(v), mpsc::TrySend::kFull);
  // A sender waiting for room is released when the receiver goes.
  std::thread waiter([&tx] { EXPECT_FALSE(tx.blocking_send(3)); });
  { auto gone = std::move(rx); }
  waiter.join();
  EXPECT_FALSE(tx.send(4));
  EXPECT_TRUE(tx.is_closed());
  block_on(tx.closed());  // ready at once
}

TEST(Channel, ClosedReceiverKeepsQueuedValuesButRefusesNewOnes) {
  auto [tx, rx] = mpsc::unbounded<int>();
  tx.send(1);
  rx.close();
  EXPECT_FALSE(tx.send(2));
  EXPECT_EQ(block_on(rx.recv()), std::optional<int>(1));
  EXPECT_EQ(block_on(rx.recv()), std::nullopt);
}

TEST(Channel, CloseWakesAReceiveAlreadyWaiting) {
  auto rt = std::move(Runtime::build({.name = "chan", .workers = 1})).value();
  auto [tx, rx] = mpsc::unbounded<int>();
  auto* receiver = &rx;
  auto waiting = rt->spawn([](mpsc::Receiver<int>* rx) -> Task<bool> {
    auto got = co_await rx->recv();
    co_return got.has_value();
  }(receiver));
  clock::wait_idle();  // the receive is parked, a sender still alive
  rx.close();
  auto r = block_on(std::move(waiting));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r) << "the closed channel's waiting receive never saw the end";
}

TEST(Oneshot, DeliversOnceOrReportsADroppedSender) {
  {
    auto [tx, rx] = oneshot::channel<std::string>();
    EXPECT_TRUE(tx.send("hi"));
    EXPECT_EQ(block_on(std::move(rx)), std::optional<std::string>("hi"));
  }
  {
    auto [tx, rx] = oneshot::channel<int>();
    { auto dropped = std::move(tx); }
    EXPECT_EQ(block_on(std::move(rx)), std::nullopt);
  }
  {
    auto [tx, rx] = oneshot::channel<int>();
    { auto dropped = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
  }
}

// A send that finds the receiver gone holds the last reference to the shared state: it must let
// go of it only after unlocking (ThreadSanitizer and AddressSanitizer see the unlock of freed
// memory otherwise). The race of a room's end: the receiver drops on one thread as the reply is
// sent on another.
TEST(Oneshot, SendRacingTheReceiversDropLeavesNoUseAfterFree) {
  constexpr int kRounds = 2000;
  int refused = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto [tx, rx] = oneshot::channel<std::shared_ptr<int>>();
    auto payload = std::make_shared<int>(i);
    std::thread drop([rx = std::move(rx)]() mutable { auto gone = std::move(rx); });
    const bool sent = tx.send(payload);
    drop.join();
    if (!sent) ++refused;
    // Whether it went or not, the value is never kept alive by a dead channel.
    EXPECT_EQ(payload.use_count(), 1);
  }
  // Both orders happen; the refused one is the one that used to touch freed memory.
  RecordProperty("refused", refused);
}

}  // namespace
}  // namespace base::async
