// The transport's costs: SRTP on a full-size packet in both profiles, a STUN check written and
// read back with its integrity, and a 720p frame's worth of RTP through two connected transports
// over loopback UDP (socket, demultiplexing, SRTP both ways).
#include <benchmark/benchmark.h>

#include <vector>

#include "net_test_support.h"
#include "webrtc/net/srtp.h"
#include "webrtc/net/stun.h"
#include "webrtc/net/transport.h"

namespace {

using namespace webrtc::net;
using Bytes = std::vector<std::uint8_t>;

// A 12-byte RTP header (version 2, payload type 96, no extension) over filler. The sequence number
// goes in high byte first, so 258 becomes 1, 2. The timestamp keeps the filler value, and `size`
// must be at least 12 for a whole header.
Bytes rtp_packet(std::uint16_t seq, std::size_t size) {
  Bytes p(size, 0x5a);
  p[0] = 0x80;
  p[1] = 96;
  p[2] = std::uint8_t(seq >> 8);
  p[3] = std::uint8_t(seq);
  p[8] = 0x12;
  return p;
}

void BM_SrtpProtectAndUnprotect(benchmark::State& state) {
  SrtpKeys a, b;
  a.profile = b.profile = state.range(0) ? SrtpProfile::kAeadAes128Gcm : SrtpProfile::kAes128CmSha1_80;
  // Key and salt together: 16 + 12 bytes for GCM, 16 + 14 for the counter-mode profile.
  std::size_t key = a.profile == SrtpProfile::kAeadAes128Gcm ? 28 : 30;
  // The keys are crossed: what one side sends with, the other must receive with.
  a.send = b.receive = Bytes(key, 1);
  a.receive = b.send = Bytes(key, 2);
  auto sender = SrtpSession::Create(a);
  auto receiver = SrtpSession::Create(b);
  if (!sender.ok() || !receiver.ok()) return state.SkipWithError("no SRTP session");
  Bytes out;
  std::uint16_t seq = 0;
  for (auto _ : state) {
    // Each packet needs a new number, since SRTP receivers reject replays. After 65535 `seq` wraps
    // to 0, which SRTP takes as a rollover.
    Bytes p = rtp_packet(seq++, 1200);
    (*sender)->ProtectRtp(p, &out);
    std::size_t size = 0;
    benchmark::DoNotOptimize((*receiver)->UnprotectRtp(out, &size));
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * 1200);
}
BENCHMARK(BM_SrtpProtectAndUnprotect)->Arg(0)->Arg(1)->ArgName("gcm");

void BM_StunCheckWrittenAndVerified(benchmark::State& state) {
  stun::Message m;
  m.username = "abcd:efgh";
  m.priority = 2130706431;
  m.ice_controlling = 42;
  m.use_candidate = true;
  Bytes out;
  for (auto _ : state) {
    // A new transaction id changes the bytes the integrity covers, so every pass computes it
    // afresh.
    m.transaction = stun::RandomTransaction();
    stun::Write(m, "a-password-of-24-letters", &out);
    auto back = stun::Parse(out);
    benchmark::DoNotOptimize(back.ok() && stun::IntegrityOk(out, *back, "a-password-of-24-letters"));
  }
}
BENCHMARK(BM_StunCheckWrittenAndVerified);

// Two connected transports on two threads; each iteration sends a 720p key frame's worth of
// packets (about 100 KB) and waits until the other side has them all.
void BM_FrameThroughTwoTransports(benchmark::State& state) {
  using testing::Events;
  using testing::ThreadQueue;
  ThreadQueue qa, qb;
  Events events;
  std::uint64_t received = 0;
  bool up_a = false, up_b = false;
  auto make = [&](ThreadQueue& q, bool controlling, bool* up) {
    auto certificate = Certificate::Generate();
    return q.Call([&] {
      DtlsSrtpTransport::Callbacks cb;
      cb.on_rtp = [&](std::span<const std::uint8_t>) { events.Update([&] { ++received; }); };
      // `up` is captured by value because it is a parameter of `make`, gone before the state
      // changes; the flag it points to lives on in the benchmark.
      cb.on_state = [&, up](TransportState s) {
        events.Update([&] { *up = s == TransportState::kConnected; });
      };
      TransportConfig config;
      config.ice_controlling = controlling;
      return std::move(*DtlsSrtpTransport::Create(&q, *certificate, config, std::move(cb)));
    });
  };
  auto a = make(qa, true, &up_a);
  auto b = make(qb, false, &up_b);
  // The tuple holds copies, made on the transport's own queue, so the other side's queue can use
  // them.
  auto [a_ice, a_fp, a_at] = qa.Call([&] {
    return std::tuple(a->local_credentials(), a->certificate().fingerprint(), a->local_address());
  });
  auto [b_ice, b_fp, b_at] = qb.Call([&] {
    return std::tuple(b->local_credentials(), b->certificate().fingerprint(), b->local_address());
  });
  qb.Call([&] {
    b->SetRemoteParameters(a_ice, DtlsRole::kClient, a_fp);
    b->AddRemoteCandidate(a_at);
  });
  qa.Call([&] {
    a->SetRemoteParameters(b_ice, DtlsRole::kServer, b_fp);
    a->AddRemoteCandidate(b_at);
  });
  if (!events.Wait([&] { return up_a && up_b; })) return state.SkipWithError("no connection");
  constexpr int kPackets = 90;
  std::uint16_t seq = 0;
  std::uint64_t expected = 0;
  Bytes packet = rtp_packet(0, 1150);
  for (auto _ : state) {
    qa.Call([&] {
      for (int i = 0; i < kPackets; ++i) {
        // The high byte is taken before `seq++` on the next line: 511 gives 1, 255, and the next
        // packet gets 2, 0.
        packet[2] = std::uint8_t(seq >> 8);
        packet[3] = std::uint8_t(seq++);
        a->SendRtp(packet);
      }
    });
    // `received` is never reset, so the target grows too: 90, 180, 270. A single missing packet
    // keeps the wait from being met.
    expected += kPackets;
    if (!events.Wait([&] { return received >= expected; })) {
      state.SkipWithError("packets lost on loopback");
      // Leaves the loop, not the function, so the transports are still reset below.
      break;
    }
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * kPackets);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * kPackets * 1150);
  // Each transport is destroyed on the queue it was created on, while that queue still runs.
  qa.Call([&] { a.reset(); });
  qb.Call([&] { b.reset(); });
}
// Real time, because the work happens on the queues' threads while this one mostly waits.
BENCHMARK(BM_FrameThroughTwoTransports)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
