// Encode and decode cost per 720p frame of each video codec (VP8, VP9, H.264), at 2.5 Mbit/s
// and 30 fps on a moving textured picture, with one and four cores; and the cost of one 20 ms
// Opus frame each way. Each reports the median over repetitions.
#include <benchmark/benchmark.h>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "webrtc/codecs/opus.h"
#include "webrtc/codecs/video.h"
#include "webrtc/video_frame.h"
#include "webrtc/yuv_buffers.h"

namespace {

using namespace webrtc;

// Thirty pictures are one second at the 30 fps set on the encoder. The same count serves as the
// encoder's warm-up and as the length of the stream to decode.
constexpr int kWidth = 1280, kHeight = 720, kFrames = 30;

// A textured picture that pans, with a bright square moving across it.
std::vector<VideoFrame> moving_frames() {
  std::vector<VideoFrame> frames;
  for (int n = 0; n < kFrames; ++n) {
    auto b = I420Buffer::Create(kWidth, kHeight);
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        // The texture moves by 4 pixels across and 2 down per frame: what frame 0 shows at (4, 2),
        // frame 1 shows at (0, 0). The waves and the 16-pixel checks keep luma between 78 and 198,
        // so the square at 235 stands out.
        int u = x + 4 * n, v = y + 2 * n;
        int value = 128 + int(50 * std::sin(u * 0.05) * std::cos(v * 0.04)) + ((u / 16 + v / 16) % 2) * 20;
        // The square moves 12 pixels a frame, against the texture's direction. In the last frame,
        // n = 29, it covers columns 448 to 547, still inside the picture.
        if (x >= 100 + 12 * n && x < 200 + 12 * n && y >= 300 && y < 400) value = 235;
        // Rows are addressed by stride, which may be larger than the width.
        b->MutableDataY()[y * b->StrideY() + x] = std::uint8_t(value);
      }
    for (int y = 0; y < b->ChromaHeight(); ++y)
      for (int x = 0; x < b->ChromaWidth(); ++x) {
        b->MutableDataU()[y * b->StrideU() + x] = std::uint8_t(100 + (x + n) % 40);
        b->MutableDataV()[y * b->StrideV() + x] = std::uint8_t(140 + (y + n) % 30);
      }
    frames.push_back(VideoFrame::Builder().set_video_frame_buffer(b).build());
  }
  return frames;
}

// Built on the first call and shared by all runs. Both video benchmarks call it before their timed
// loop, so the drawing is not measured. Callers copy a frame before they stamp it, which leaves
// the shared one as it was.
const std::vector<VideoFrame>& frames() {
  static const std::vector<VideoFrame> f = moving_frames();
  return f;
}

// Takes the encoder's output. The encode run needs just the byte count and leaves keep off, so no
// images pile up; the decode run turns it on to get its input stream.
struct Collect : EncodedImageCallback {
  Result OnEncodedImage(const EncodedImage& image, const CodecSpecificInfo*) override {
    if (keep) images.push_back(image);
    bytes += image.size();
    return {};
  }
  bool keep = false;
  std::vector<EncodedImage> images;
  std::size_t bytes = 0;
};

struct Discard : DecodedImageCallback {
  std::int32_t Decoded(VideoFrame&) override { return 0; }
};

// Holds factories rather than instances, so each run starts with a fresh encoder or decoder and
// inherits no state from the one before.
struct Codec {
  VideoCodecType type;
  std::function<std::unique_ptr<VideoEncoder>()> encoder;
  std::function<std::unique_ptr<VideoDecoder>()> decoder;
};

Codec codec(int index) {
  // Static, because the lambda that captures nothing still uses it after this function has
  // returned.
  static const SdpVideoFormat h264("H264", {{"profile-level-id", "42e01f"},
                                            {"packetization-mode", "1"}});
  switch (index) {
    case 0:
      return {kVideoCodecVP8, [] { return codecs::CreateVp8Encoder(); },
              [] { return codecs::CreateVp8Decoder(); }};
    case 1:
      return {kVideoCodecVP9, [] { return codecs::CreateVp9Encoder(); },
              [] { return codecs::CreateVp9Decoder(); }};
    default:
      return {kVideoCodecH264, [] { return codecs::CreateH264Encoder(h264); },
              [] { return codecs::CreateH264Decoder(); }};
  }
}

// The encoder is given the raw sink pointer, so the sink must outlive it; callers declare the sink
// first, and it is therefore destroyed last. Callback and rates are set before the encoder is
// returned, ahead of the first frame.
std::unique_ptr<VideoEncoder> open_encoder(const Codec& c, int cores, Collect* sink) {
  auto encoder = c.encoder();
  VideoCodec settings{c.type, kWidth, kHeight};
  encoder->InitEncode(&settings, {.number_of_cores = cores});
  encoder->RegisterEncodeCompleteCallback(sink);
  encoder->SetRates({2'500'000, 30});
  return encoder;
}

// Args: codec (0 VP8, 1 VP9, 2 H.264), cores.
void BM_Encode720p(benchmark::State& state) {
  Codec c = codec(int(state.range(0)));
  Collect sink;
  auto encoder = open_encoder(c, int(state.range(1)), &sink);
  std::uint32_t rtp = 0;
  for (int n = 0; n < kFrames; ++n) {  // past the key frame and the rate control's start
    VideoFrame f = frames()[std::size_t(n)];
    // Video RTP time runs at 90 kHz, so one frame at 30 fps is 3000 ticks. The count carries on
    // into the timed loop: the warm-up ends at 90,000 and the first timed frame gets 93,000.
    f.set_rtp_timestamp(rtp += 3000);
    encoder->Encode(f, nullptr);
  }
  // Drops the warm-up's bytes, key frame included, so that the bit rate below covers the timed
  // frames alone.
  sink.bytes = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    // After picture 29 comes picture 0 again, where the texture jumps back by 116 by 58 pixels;
    // every thirtieth frame is thus harder to predict.
    VideoFrame f = frames()[i++ % kFrames];
    f.set_rtp_timestamp(rtp += 3000);
    encoder->Encode(f, nullptr);
  }
  // Average bytes per frame, times 8 bits and 30 fps: 10,417 bytes a frame give about 2500 kbit/s,
  // the target. It is reckoned in stream time, so the speed of the machine does not enter.
  state.counters["kbit/s"] =
      benchmark::Counter(double(sink.bytes) * 8 * 30 / 1000 / double(state.iterations()));
}

// Args: codec, cores. Decodes a 30-frame stream that starts with a key frame, in a loop.
void BM_Decode720p(benchmark::State& state) {
  Codec c = codec(int(state.range(0)));
  Collect sink;
  sink.keep = true;
  auto encoder = open_encoder(c, int(state.range(1)), &sink);
  for (int n = 0; n < kFrames; ++n) {
    VideoFrame f = frames()[std::size_t(n)];
    f.set_rtp_timestamp(std::uint32_t(n * 3000));
    // The first frame is asked for as a key frame and the rest as deltas, so the loop below can
    // start over at image 0 without needing an earlier picture.
    std::vector<VideoFrameType> types = {n == 0 ? VideoFrameType::kVideoFrameKey
                                                : VideoFrameType::kVideoFrameDelta};
    encoder->Encode(f, &types);
  }
  auto decoder = c.decoder();
  Discard out;
  decoder->Configure({.number_of_cores = int(state.range(1)), .codec_type = c.type});
  decoder->RegisterDecodeCompleteCallback(&out);
  std::size_t i = 0;
  for (auto _ : state) {
    // Wraps at the number of images collected, not at kFrames, so it holds even if the encoder put
    // out fewer images than it was given frames.
    if (decoder->Decode(sink.images[i++ % sink.images.size()], false, 0) != 0)
      state.SkipWithError("decode failed");
  }
}

void BM_OpusEncode20ms(benchmark::State& state) {
  auto encoder = codecs::OpusEncoder::Create({.channels = int(state.range(0)), .fec = true});
  // 20 ms at 48 kHz are 960 samples per channel: 960 values for mono, 1920 for stereo.
  std::vector<std::int16_t> pcm(std::size_t(960 * state.range(0)));
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = std::int16_t(3000 * std::sin(i * 0.02));
  for (auto _ : state) benchmark::DoNotOptimize((*encoder)->Encode(pcm).ok());
}

void BM_OpusDecode20ms(benchmark::State& state) {
  auto encoder = codecs::OpusEncoder::Create({.channels = int(state.range(0)), .fec = true});
  auto decoder = codecs::OpusDecoder::Create(int(state.range(0)));
  std::vector<std::int16_t> pcm(std::size_t(960 * state.range(0)));
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = std::int16_t(3000 * std::sin(i * 0.02));
  auto packet = (*encoder)->Encode(pcm);
  // One packet is encoded ahead and copied, then decoded again in each round, so encoding stays
  // out of the timing.
  std::vector<std::uint8_t> bytes(packet->begin(), packet->end());
  for (auto _ : state) benchmark::DoNotOptimize((*decoder)->Decode(bytes).ok());
}

void video_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"codec", "cores"});
  // Three codecs by two core counts make six runs, each repeated five times with only the
  // aggregates printed.
  for (int c : {0, 1, 2})
    for (int cores : {1, 4}) b->Args({c, cores});
  b->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
}

}  // namespace

BENCHMARK(BM_Encode720p)->Apply(video_args);
BENCHMARK(BM_Decode720p)->Apply(video_args);
// The argument is the number of channels, mono and then stereo.
BENCHMARK(BM_OpusEncode20ms)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond)->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_OpusDecode20ms)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond)->Repetitions(5)
    ->ReportAggregatesOnly(true);
