// The frame-metadata trailer on a 1,200-byte frame with all three elements (target: under 1 us
// each way), and AES-GCM frame encryption on 10 KB and 100 KB frames (target: 1 GB/s or more).
#include <benchmark/benchmark.h>

#include <vector>

#include "fenla_rtc/frame_cryptor.h"
#include "fenla_rtc/packet_trailer.h"

namespace {

using fenla_rtc::PacketTrailerTransformer;
using Bytes = std::vector<std::uint8_t>;

// The value wraps at 256, so byte 20 is 260 - 256 = 4, and the pattern repeats every 256 bytes.
Bytes frame_of(std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = std::uint8_t(i * 13);
  return out;
}

void BM_AppendTrailer(benchmark::State& state) {
  Bytes frame = frame_of(1200);
  Bytes user_data(64, 0x42);
  for (auto _ : state) {
    auto out = PacketTrailerTransformer::AppendTrailer(frame, 1'700'000'000'123'456, 4711,
                                                       user_data, false);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_AppendTrailer);

void BM_ExtractTrailer(benchmark::State& state) {
  // Built once outside the loop, so that only the extraction is timed.
  Bytes sent = PacketTrailerTransformer::AppendTrailer(frame_of(1200), 1'700'000'000'123'456, 4711,
                                                       Bytes(64, 0x42), false);
  // Kept across passes, so its storage can be used again instead of starting from an empty vector
  // each time.
  Bytes payload;
  for (auto _ : state) {
    auto metadata = PacketTrailerTransformer::ExtractTrailer(sent, payload, false);
    benchmark::DoNotOptimize(metadata);
    benchmark::DoNotOptimize(payload.data());
  }
}
BENCHMARK(BM_ExtractTrailer);

class Discard : public webrtc::TransformedFrameCallback {
 public:
  // The callback owns the frame, which is destroyed on return; reading its data first keeps the
  // result in use.
  void OnTransformedFrame(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override {
    benchmark::DoNotOptimize(frame->GetData().data());
  }
};

void BM_EncryptFrame(benchmark::State& state) {
  auto keys = fenla_rtc::new_key_provider({});
  // Filed under the same "p" that the cryptor below is created with.
  keys->set_key("p", 0, Bytes(32, 7));
  auto cryptor = webrtc::make_ref_counted<webrtc::FrameCryptorTransformer>(
      "p", webrtc::FrameCryptorTransformer::MediaType::kVideoFrame,
      webrtc::FrameCryptorAlgorithm::kAesGcm, keys->get());
  // Registered before the first Transform(), so that the first encrypted frame already has a
  // receiver.
  cryptor->RegisterTransformedFrameCallback(webrtc::make_ref_counted<Discard>());
  cryptor->SetEnabled(true);
  Bytes frame = frame_of(std::size_t(state.range(0)));
  for (auto _ : state) {
    // As an encoder hands its output on: in a buffer with room for what encryption adds.
    Bytes data;
    // Reserving first matters: assign() then fits the capacity and keeps the spare room, and the
    // move hands over that same buffer. This allocation and the copy are part of the measured
    // time.
    data.reserve(frame.size() + webrtc::FrameCryptorTransformer::kFrameOverhead);
    data.assign(frame.begin(), frame.end());
    cryptor->Transform(
        std::make_unique<webrtc::EncodedFrame>(webrtc::EncodedFrame::Info{}, std::move(data)));
  }
  // Counts the frame's bytes before encryption, without the overhead: 1,000 passes over 10,000
  // bytes make 10 MB.
  state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_EncryptFrame)->Arg(10 * 1000)->Arg(100 * 1000);

}  // namespace
