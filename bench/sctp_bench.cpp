// Data-channel throughput between two associations in one process over a lossless pipe: a burst
// of messages of one size sent and all received, per iteration. The report gives messages and
// bytes per second, and the resident size after the run (it must not grow with the run length).
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>

#include "pipe.h"
#include "webrtc/sctp/association.h"

namespace {

using webrtc::sctp::Association;
using webrtc::sctp::AssociationObserver;
using webrtc::sctp::AssociationOptions;
using webrtc::sctp::AssociationState;
using webrtc::sctp::Channel;
using webrtc::sctp::ChannelConfig;
using webrtc::sctp::ChannelObserver;
using webrtc::sctp::Role;
using webrtc::sctp::testing::Link;
using webrtc::sctp::testing::Loop;

struct Counter : ChannelObserver {
  void on_message(std::span<const uint8_t> data, bool) override {
    ++messages;
    bytes += data.size();
  }
  uint64_t messages = 0;
  uint64_t bytes = 0;
};

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  // Reads the first word of each line and skips the rest up to the newline. The result is 0 if the
  // file can't be opened or has no such entry.
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      return value;
    }
    status.ignore(1 << 12, '\n');
  }
  return 0;
}

// The first argument is the message size in bytes, the second the SACK delay in milliseconds given
// to both ends.
void BM_DataChannelBurst(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  const int burst = 64;
  Loop loop;
  Link a_to_b(loop, 1), b_to_a(loop, 2);
  auto make = [&](Role role, Link& out) {
    AssociationOptions o;
    o.role = role;
    o.send_packet = out.sender();
    o.post = loop.poster();
    o.sack_delay_ms = int(state.range(1));
    return std::move(*Association::create(std::move(o), nullptr));
  };
  auto a = make(Role::kClient, a_to_b);
  auto b = make(Role::kServer, b_to_a);
  // Each link delivers to the opposite end. The targets can be set only once both associations
  // exist, and must be set before connect() so that the handshake has somewhere to go.
  a_to_b.set_target(b.get());
  b_to_a.set_target(a.get());
  (void)a->connect();
  (void)b->connect();
  loop.run_until([&] {
    return a->state() == AssociationState::kConnected && b->state() == AssociationState::kConnected;
  });
  ChannelConfig config;
  // A negotiated channel is not announced to the peer, so both ends create it themselves and must
  // use the same id.
  config.negotiated = true;
  config.id = 0;
  auto sender = *a->create_channel("bench", config);
  auto receiver = *b->create_channel("bench", config);
  Counter counter;
  receiver->set_observer(&counter);
  loop.run_until([&] { return sender->state() == webrtc::sctp::ChannelState::kOpen; });
  const std::string message(size, 'm');
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(message.data()), size);
  uint64_t expected = 0;
  for (auto _ : state) {
    // A refused send is retried with the same message after the loop has run its ready work, which
    // gives queued data a chance to drain.
    for (int i = 0; i < burst; ++i) {
      while (!sender->send(bytes, true)) loop.run_ready();
    }
    // The counter is never reset, so the target is cumulative: 64 after the first pass, 192 after
    // the third. Waiting for it keeps delivery inside the timed pass.
    expected += burst;
    loop.run_until([&] { return counter.messages == expected; });
  }
  state.SetItemsProcessed(int64_t(counter.messages));
  state.SetBytesProcessed(int64_t(counter.bytes));
  // Read while both associations are still alive, so their memory is included.
  state.counters["rss_kib"] = double(resident_kib());
  // The links hold plain pointers to the associations, so they are detached before those are
  // destroyed. The last run_ready() then works off what was already posted.
  a_to_b.set_target(nullptr);
  b_to_a.set_target(nullptr);
  a.reset();
  b.reset();
  loop.run_ready();
}
// Four sizes by two delays make eight runs; the largest burst is 64 x 64 KiB = 4 MiB per pass.
BENCHMARK(BM_DataChannelBurst)->ArgsProduct({{100, 1200, 16 * 1024, 64 * 1024}, {1, 100}});

}  // namespace
