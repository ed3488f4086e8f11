// The media server forwarding one 720p publisher (three simulcast layers: 2.5 Mbit/s, 600 and
// 150 kbit/s at 30 frames a second) to 1, 8 and 32 subscribers that all ask for the top layer.
// Reported: the CPU time per forwarded packet and per forwarded stream-second, the added latency
// of one packet from arrival to its last copy out (p50, p99), and the memory the forwarder holds.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "sim_livekit/forwarder.h"
#include "webrtc/rtp/rtp_packet.h"

namespace {

using namespace sim::livekit;
namespace rtp = webrtc::rtp;

// Counts what goes out, as a socket would take it.
struct CountingSink : ForwarderSink {
  bool SendRtp(ParticipantId, std::span<const uint8_t> p) override {
    bytes += p.size();
    ++packets;
    return true;
  }
  void SendRtcpToSubscriber(ParticipantId, std::span<const uint8_t>) override {}
  void SendRtcpToPublisher(ParticipantId, std::span<const uint8_t>) override {}
  uint64_t bytes = 0, packets = 0;
};

constexpr uint32_t kSsrc[3] = {0x100, 0x200, 0x300};
// Packets of about 1,150 bytes per frame: 2.5 Mbit/s, 600 kbit/s and 150 kbit/s at 30 frames/s.
constexpr int kPacketsPerFrame[3] = {1, 2, 9};

std::vector<uint8_t> packet(uint32_t ssrc, uint16_t seq, uint32_t ts, bool start, bool key,
                            bool marker) {
  std::vector<uint8_t> payload(1100, 0x55);
  payload[0] = static_cast<uint8_t>(0x80 | (start ? 0x10 : 0));
  payload[1] = 0x80;
  payload[2] = 0x80;
  payload[3] = 0x01;
  payload[4] = key ? 0x00 : 0x01;
  rtp::RtpPacketFields f;
  f.marker = marker;
  f.payload_type = 96;
  f.sequence_number = seq;
  f.timestamp = ts;
  f.ssrc = ssrc;
  std::vector<uint8_t> out;
  (void)rtp::write_rtp(f, payload, out);
  return out;
}

size_t heap_in_use() { return mallinfo2().uordblks; }

void BM_Forward720p(benchmark::State& state) {
  const int subscribers = static_cast<int>(state.range(0));
  const size_t heap_before = heap_in_use();
  CountingSink sink;
  auto forwarder = std::make_unique<Forwarder>(&sink);
  PublishedTrack camera{1, ForwardKind::kVideo, "0", PayloadFormat::kVp8, 90000,
                        {{"q", kSsrc[0]}, {"h", kSsrc[1]}, {"f", kSsrc[2]}}};
  forwarder->AddTrack(1, camera);
  for (int s = 0; s < subscribers; ++s) {
    DownTrackConfig c;
    c.ssrc = 0x1000 + static_cast<uint32_t>(s);
    c.mid = "1";
    c.mid_extension_id = 1;
    forwarder->Subscribe(static_cast<ParticipantId>(10 + s), 1, c, {true, 2}, 0);
  }
  // One second of frames, prepared once; each loop sends them again with fresh numbers.
  struct Prepared {
    std::vector<uint8_t> bytes;
    int layer;
  };
  std::vector<Prepared> second;
  for (int frame = 0; frame < 30; ++frame) {
    for (int layer = 0; layer < 3; ++layer) {
      for (int i = 0; i < kPacketsPerFrame[layer]; ++i) {
        second.push_back({packet(kSsrc[layer], 0, 0, i == 0, frame == 0 && i == 0,
                                 i + 1 == kPacketsPerFrame[layer]),
                          layer});
      }
    }
  }
  std::vector<double> latency_us;
  latency_us.reserve(1 << 16);
  uint16_t seq[3] = {0, 0, 0};
  uint32_t ts = 0;
  int64_t now = 0;
  int frame_of_second = 0;
  for (auto _ : state) {
    for (auto& p : second) {
      // Numbers and times in place, as the publisher's next packet would carry them.
      const uint16_t s = seq[p.layer]++;
      p.bytes[2] = static_cast<uint8_t>(s >> 8);
      p.bytes[3] = static_cast<uint8_t>(s);
      const uint32_t t = ts + static_cast<uint32_t>(frame_of_second) * 3000;
      p.bytes[4] = static_cast<uint8_t>(t >> 24);
      p.bytes[5] = static_cast<uint8_t>(t >> 16);
      p.bytes[6] = static_cast<uint8_t>(t >> 8);
      p.bytes[7] = static_cast<uint8_t>(t);
      const auto start = std::chrono::steady_clock::now();
      forwarder->OnPublisherRtp(1, p.bytes, now);
      if (p.layer == 2 && latency_us.size() < latency_us.capacity())
        latency_us.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
      if (p.layer == 2 && p.bytes[1] & 0x80) {
        ++frame_of_second;
        now += 33;
      }
    }
    ts += 90000;
    frame_of_second = 0;
  }
  std::sort(latency_us.begin(), latency_us.end());
  auto pct = [&](double q) {
    return latency_us.empty() ? 0.0 : latency_us[static_cast<size_t>(q * (latency_us.size() - 1))];
  };
  state.counters["out_packets"] = benchmark::Counter(static_cast<double>(sink.packets),
                                                     benchmark::Counter::kIsRate);
  state.counters["ns_per_out_packet"] = benchmark::Counter(
      static_cast<double>(sink.packets), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // CPU share of one core per forwarded stream: a stream is 1 s of the top layer per loop.
  state.counters["cpu_per_stream"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * subscribers,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["added_p50_us"] = pct(0.5);
  state.counters["added_p99_us"] = pct(0.99);
  state.counters["heap_kB"] = static_cast<double>(heap_in_use() - heap_before) / 1024.0;
}
BENCHMARK(BM_Forward720p)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);

}  // namespace
