// The RTP layer's steady-state work: one 720p frame through packetiser, RTP writer and parser
// and the frame assembler; an RTCP compound; 10 ms of audio through the jitter buffer.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "webrtc/rtp/audio_jitter_buffer.h"
#include "webrtc/rtp/h264_format.h"
#include "webrtc/rtp/rtcp.h"
#include "webrtc/rtp/rtp_packet.h"
#include "webrtc/rtp/video_frame_assembler.h"
#include "webrtc/rtp/vp8_format.h"

namespace {

using namespace webrtc::rtp;

// A 720p frame at 1.5 Mbit/s and 30 frames a second is about 6 kB; key frames run to 60 kB.
std::vector<uint8_t> frame_of(size_t size) {
  // The size must be at least 1, because the first byte is overwritten whatever the size. The rest
  // is a repeating pattern, (i * 7 + 1) mod 256, so every run handles the same bytes.
  std::vector<uint8_t> f(size);
  for (size_t i = 0; i < size; ++i) f[i] = static_cast<uint8_t>(i * 7 + 1);
  f[0] = 0x10;  // VP8 key frame tag
  return f;
}

void BM_Vp8FrameThroughRtp(benchmark::State& state) {
  const auto frame = frame_of(static_cast<size_t>(state.range(0)));
  Vp8Packetizer packetizer;
  PayloadList payloads;
  std::vector<uint8_t> wire;
  // Reserved up front, and clear() keeps the capacity, so packets up to this size don't make the
  // timed loop allocate for the buffer.
  wire.reserve(kMaxPacketSize);
  int64_t now = 0;
  size_t frames = 0;
  // The clock lambda reads `now` by reference, so the assembler sees time move only when the loop
  // adds to it.
  VideoFrameAssembler assembler(
      std::make_unique<Vp8Depacketizer>(), [&] { return now; },
      [&](const VideoFrameAssembler::Frame&) { ++frames; });
  // Runs on across frames and wraps from 65535 to 0, as RTP sequence numbers do.
  uint16_t seq = 0;
  uint32_t ts = 0;
  for (auto _ : state) {
    (void)packetizer.packetize(frame, kDefaultMaxPayload, payloads);
    // Only the last payload carries the marker bit, which in RTP video ends the frame. The same
    // buffer is refilled for each packet, after the previous one has been inserted.
    for (size_t i = 0; i < payloads.size(); ++i) {
      wire.clear();
      (void)write_rtp({.marker = i + 1 == payloads.size(), .payload_type = 96,
                       .sequence_number = seq++, .timestamp = ts, .ssrc = 1},
                      payloads[i], wire);
      auto p = parse_rtp(wire);
      assembler.insert(p->sequence_number, p->timestamp, p->marker, p->payload);
    }
    // One frame at 30 a second on the 90 kHz RTP video clock: 90000 / 30 = 3000 ticks, with about
    // 33 ms on the local clock.
    ts += 3000;
    now += 33;
  }
  // Each pass must complete exactly one frame; otherwise the throughput would count frames that
  // never came out.
  if (frames != static_cast<size_t>(state.iterations())) state.SkipWithError("frames lost");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_Vp8FrameThroughRtp)->Arg(6000)->Arg(60000);

void BM_H264Packetize(benchmark::State& state) {
  auto frame = frame_of(static_cast<size_t>(state.range(0)));
  const uint8_t head[] = {0, 0, 0, 1, 0x65, 0x88};
  std::memcpy(frame.data(), head, sizeof head);
  // Setting the low bit makes each byte after the six-byte head nonzero, so no 00 00 01 can occur
  // and the frame stays a single NAL unit.
  for (size_t i = 6; i < frame.size(); ++i) frame[i] |= 0x01;  // no start codes inside
  H264Packetizer packetizer;
  PayloadList payloads;
  for (auto _ : state) {
    (void)packetizer.packetize(frame, kDefaultMaxPayload, payloads);
    benchmark::DoNotOptimize(payloads.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_H264Packetize)->Arg(6000)->Arg(60000);

void BM_RtcpCompound(benchmark::State& state) {
  std::vector<uint8_t> wire;
  const RtcpPacket sr = SenderReport{.sender_ssrc = 1, .report_blocks = {ReportBlock{}, {}}};
  const RtcpPacket sdes = Sdes{.chunks = {{1, "fenla-cname-0123456789"}}};
  // A generic NACK entry names one packet and can flag the 16 after it: 10, 11 and 12 share an
  // entry, while 40 needs a second.
  const RtcpPacket nack = Nack{1, 2, {10, 11, 12, 40}};
  for (auto _ : state) {
    wire.clear();
    (void)write_rtcp(sr, wire);
    (void)write_rtcp(sdes, wire);
    (void)write_rtcp(nack, wire);
    auto parsed = parse_rtcp(wire);
    benchmark::DoNotOptimize(parsed.ok());
  }
}
BENCHMARK(BM_RtcpCompound);

// Decodes by copying bytes into samples: the buffer's own cost, not a codec's.
class CopyDecoder final : public AudioDecoder {
 public:
  // 960 samples are 20 ms at 48 kHz, matching the timestamp step and the insert interval below.
  int duration(std::span<const uint8_t>) const override { return 960; }
  int decode(std::span<const uint8_t> payload, std::span<int16_t> pcm) override {
    std::fill_n(pcm.begin(), 960, static_cast<int16_t>(payload[0]));
    return 960;
  }
  int conceal(int samples, std::span<int16_t> pcm) override {
    std::fill_n(pcm.begin(), samples, int16_t{0});
    return samples;
  }
};

void BM_JitterBufferPull10ms(benchmark::State& state) {
  AudioJitterBuffer buffer(std::make_unique<CopyDecoder>());
  std::vector<int16_t> out(AudioJitterBuffer::kPullSamples);
  const std::vector<uint8_t> payload(120, 3);
  int64_t now = 0;
  uint32_t index = 0;
  for (auto _ : state) {
    // One 20 ms packet feeds two 10 ms pulls: inserts at 0, 20 and 40 ms, pulls also at 10 and 30.
    // Supply equals demand, so the buffer neither fills up nor runs dry over a long run.
    if (now % 20 == 0) {
      buffer.insert(static_cast<uint16_t>(index), index * 960, payload, now);
      ++index;
    }
    buffer.pull(now, out);
    now += 10;
  }
}
BENCHMARK(BM_JitterBufferPull10ms);

}  // namespace
