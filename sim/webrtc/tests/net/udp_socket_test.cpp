// Sockets on loopback under link conditions: what arrives, in what order and when, and that the
// same seed loses the same packets.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "base/async.h"
#include "net_test_support.h"
#include "webrtc/net/links.h"
#include "webrtc/net/udp_socket.h"

namespace webrtc::net {
namespace {

using namespace std::chrono_literals;
using testing::Events;
using testing::ThreadQueue;

// Two sockets on two threads; the receiver records each packet's number (its first 4 bytes) and
// when it came.
class Link : public ::testing::Test {
 protected:
  Link() {
    sender = a.Call([&] { return std::move(*UdpSocket::Bind(&a, [](auto&, auto) {})); });
    receiver = b.Call([&] {
      return std::move(*UdpSocket::Bind(&b, [this](const SocketAddress&, std::span<std::uint8_t> p) {
        std::uint32_t n = 0;
        for (int i = 0; i < 4; ++i) n = (n << 8) | p[std::size_t(i)];
        events.Update([&] {
          received.push_back(n);
          arrived.push_back(base::async::clock::now());
        });
      }));
    });
  }
  ~Link() override {
    Links::instance().Clear(sender->port());
    Links::instance().Cut(sender->port(), false);
    a.Call([&] { sender.reset(); });
    b.Call([&] { receiver.reset(); });
  }

  // Sends `count` numbered packets of `size` bytes; returns how many the sender says are sent.
  int Send(int count, std::size_t size = 100) {
    return a.Call([&] {
      int sent = 0;
      std::vector<std::uint8_t> p(size);
      for (int i = 0; i < count; ++i) {
        for (int k = 0; k < 4; ++k) p[std::size_t(k)] = std::uint8_t(i >> (24 - 8 * k));
        sent += sender->SendTo(SocketAddress::Loopback(receiver->port()), p) ? 1 : 0;
      }
      return sent;
    });
  }
  bool WaitFor(std::size_t n) {
    return events.Wait([&] { return received.size() >= n; });
  }

  ThreadQueue a, b;
  std::unique_ptr<UdpSocket> sender, receiver;
  Events events;
  std::vector<std::uint32_t> received;
  std::vector<base::async::Instant> arrived;
};

TEST_F(Link, APerfectLinkDeliversEveryPacketInOrder) {
  ASSERT_EQ(Send(500), 500);
  ASSERT_TRUE(WaitFor(500));
  std::lock_guard lock(events.mutex());
  EXPECT_TRUE(std::is_sorted(received.begin(), received.end()));
  auto s = a.Call([&] { return sender->stats(); });
  EXPECT_EQ(s.packets_sent, 500u);
  EXPECT_EQ(s.bytes_sent, 50000u);
}

TEST_F(Link, LossDropsItsShareAndTheSameSeedDropsTheSamePackets) {
  LinkConditions lossy;
  lossy.loss = 0.2;
  lossy.seed = 42;
  Links::instance().Set(sender->port(), lossy);
  int sent = Send(2000);
  EXPECT_GT(sent, 2000 * 0.75);
  EXPECT_LT(sent, 2000 * 0.85);
  ASSERT_TRUE(WaitFor(std::size_t(sent)));
  std::vector<std::uint32_t> first;
  {
    std::lock_guard lock(events.mutex());
    first = received;
    received.clear();
  }
  // Setting the conditions again starts the random choices again from the seed.
  Links::instance().Set(sender->port(), lossy);
  ASSERT_EQ(Send(2000), sent);
  ASSERT_TRUE(WaitFor(std::size_t(sent)));
  std::lock_guard lock(events.mutex());
  EXPECT_EQ(received, first) << "the same seed lost other packets";
  EXPECT_EQ(a.Call([&] { return sender->stats().lost_to_loss; }), 2u * std::uint64_t(2000 - sent));
}

TEST_F(Link, DelayHoldsEveryPacketAndJitterSpreadsThem) {
  LinkConditions slow;
  slow.delay = 40ms;
  slow.jitter = 20ms;
  slow.seed = 7;
  Links::instance().Set(sender->port(), slow);
  auto start = base::async::clock::now();
  ASSERT_EQ(Send(50), 50);
  ASSERT_TRUE(WaitFor(50));
  std::lock_guard lock(events.mutex());
  auto first = *std::min_element(arrived.begin(), arrived.end());
  EXPECT_GE(first - start, 40ms) << "a packet came before the delay";
  // Sent together, each held for its own draw: the order they come in shows the spread even when
  // a loaded machine hands them over in one burst (arrival times would not).
  EXPECT_FALSE(std::is_sorted(received.begin(), received.end()))
      << "jitter did not spread the packets";
}

TEST_F(Link, ReorderingLetsLaterPacketsOvertake) {
  LinkConditions shuffled;
  shuffled.reorder = 0.1;
  shuffled.reorder_hold = 5ms;
  shuffled.seed = 3;
  Links::instance().Set(sender->port(), shuffled);
  ASSERT_EQ(Send(300), 300);
  ASSERT_TRUE(WaitFor(300));
  std::lock_guard lock(events.mutex());
  EXPECT_FALSE(std::is_sorted(received.begin(), received.end()));
  auto sorted = received;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end()) << "a packet came twice";
}

TEST_F(Link, ARateCapPacesPacketsAndDropsWhatItsQueueCannotHold) {
  LinkConditions narrow;
  narrow.rate_bps = 800'000;  // a 1000-byte packet every 10 ms
  narrow.max_queue_delay = 100ms;
  Links::instance().Set(sender->port(), narrow);
  // Two seconds' worth at once: however slowly the loop runs, the queue fills long before it ends.
  int sent = Send(200, 1000);
  auto s = a.Call([&] { return sender->stats(); });
  EXPECT_EQ(std::uint64_t(sent) + s.lost_to_queue, 200u) << "a packet was neither queued nor dropped";
  EXPECT_GE(s.lost_to_queue, 100u) << "the queue behind the cap was not bounded";
  EXPECT_LE(s.longest_queue_wait, 100ms) << "the queue held more than its limit";
  EXPECT_GE(s.longest_queue_wait, 90ms) << "the cap did not hold packets back";
  ASSERT_TRUE(WaitFor(std::size_t(sent)));
  std::lock_guard lock(events.mutex());
  EXPECT_TRUE(std::is_sorted(received.begin(), received.end()));
}

TEST_F(Link, ACutLinkLosesPacketsAndTheTapStillSeesThem) {
  std::atomic<int> tapped{0};
  std::uint16_t from = sender->port();
  Links::instance().SetTap([&](std::uint16_t f, std::uint16_t, std::span<const std::uint8_t>) {
    if (f == from) ++tapped;
  });
  Links::instance().Cut(receiver->port(), true);
  EXPECT_EQ(Send(10), 0);
  Links::instance().Cut(receiver->port(), false);
  ASSERT_EQ(Send(1), 1);
  ASSERT_TRUE(WaitFor(1));
  Links::instance().SetTap(nullptr);
  EXPECT_EQ(tapped, 11);
  std::lock_guard lock(events.mutex());
  EXPECT_EQ(received, std::vector<std::uint32_t>{0}) << "a packet crossed a cut link";
}

}  // namespace
}  // namespace webrtc::net
