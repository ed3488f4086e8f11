/*
 * Drives the VP8, VP9 and H.264 encoders and decoders through their common interfaces with
 * computed pictures. A picture is wrapped in a frame, encoded into a sink that stores the images,
 * decoded into a second sink, and compared with its source by PSNR. Most tests repeat this for a
 * table of codec factories, so one body covers each variant. Stored frames keep their pixel
 * buffers alive, which matters to the tests that count live buffers or unload libraries: there the
 * frames must be cleared first. A codec must be set up and given its callback before it is fed.
 */
#include <gtest/gtest.h>
#include <libyuv/compare.h>
#include <libyuv/convert_from.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/lazy_link.h"
#include "webrtc/codecs/libraries.h"
#include "webrtc/codecs/video.h"
#include "webrtc/video_frame.h"
#include "webrtc/yuv_buffers.h"

namespace webrtc::codecs {
namespace {

// A textured picture that pans and carries a moving bright square: enough detail and motion
// that an encoder has real work, smooth enough that a good one keeps it well.
scoped_refptr<I420Buffer> moving_picture(int w, int h, int n) {
  auto b = I420Buffer::Create(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Everything depends on n alone, so a test can build frame n again to compare with. Adding 2
      // * n and n moves the pattern two pixels left and one up with each frame.
      int u = x + 2 * n, v = y + n;
      int value = 128 + int(50 * std::sin(u * 0.15) * std::cos(v * 0.11)) + ((u / 8 + v / 8) % 2) * 20;
      // The remainder applies to 3 * n, so the square moves three pixels a frame and wraps: at
      // width 160, frame 11 has it from x = 43 to 62. The width must be above 30, as w - 30 is the
      // divisor; the smallest passed in is 64.
      if (x >= 10 + 3 * n % (w - 30) && x < 30 + 3 * n % (w - 30) && y >= h / 3 && y < h / 3 + 20)
        value = 235;
      b->MutableDataY()[y * b->StrideY() + x] = std::uint8_t(std::clamp(value, 16, 235));
    }
  for (int y = 0; y < b->ChromaHeight(); ++y)
    for (int x = 0; x < b->ChromaWidth(); ++x) {
      b->MutableDataU()[y * b->StrideU() + x] = std::uint8_t(100 + (x + n) % 40);
      b->MutableDataV()[y * b->StrideV() + x] = std::uint8_t(140 + (y + n) % 30);
    }
  return b;
}

// Pseudo-random detail everywhere: hard to compress, so the rate control has to work.
scoped_refptr<I420Buffer> busy_picture(int w, int h, int n) {
  auto b = moving_picture(w, h, n);
  // The seed is the frame number: the same n gives the same noise, while the next frame's differs,
  // so it cannot be predicted from the one before.
  std::mt19937 rng{std::uint32_t(n)};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) b->MutableDataY()[y * b->StrideY() + x] += std::uint8_t(rng() % 24);
  return b;
}

// Compares all three planes over the size of a, so both pictures must have that size. Higher is
// closer: the 30 dB asked for below means a mean squared error of about 65, or some 8 levels out
// of 255.
double psnr(const I420BufferInterface& a, const I420BufferInterface& b) {
  return libyuv::I420Psnr(a.DataY(), a.StrideY(), a.DataU(), a.StrideU(), a.DataV(), a.StrideV(),
                          b.DataY(), b.StrideY(), b.DataU(), b.StrideU(), b.DataV(), b.StrideV(),
                          a.width(), a.height());
}

VideoFrame frame_of(scoped_refptr<VideoFrameBuffer> buffer, int n) {
  return VideoFrame::Builder()
      .set_video_frame_buffer(buffer)
      .set_rtp_timestamp(std::uint32_t(n * 3000))
      .set_timestamp_ms(n * 33)
      .build();
}

// Keeps what the encoder reports. A frame should end up in images or in dropped, so the two sizes
// together account for all the input.
struct Sink : EncodedImageCallback {
  Result OnEncodedImage(const EncodedImage& image, const CodecSpecificInfo* info) override {
    images.push_back(image);
    if (info) types.push_back(info->codecType);
    return {};
  }
  void OnFrameDropped(std::uint32_t rtp_timestamp, int, bool) override {
    dropped.push_back(rtp_timestamp);
  }
  std::vector<EncodedImage> images;
  std::vector<VideoCodecType> types;
  std::vector<std::uint32_t> dropped;
};

// Stores each decoded frame, and with it a reference to its pixel buffer. Until frames is cleared,
// those buffers count as live and cannot go back to a decoder.
struct Pictures : DecodedImageCallback {
  std::int32_t Decoded(VideoFrame& frame) override {
    frames.push_back(frame);
    return 0;
  }
  std::vector<VideoFrame> frames;
};

struct Codec {
  const char* name;
  VideoCodecType type;
  std::function<std::unique_ptr<VideoEncoder>()> encoder;
  std::function<std::unique_ptr<VideoDecoder>()> decoder;
};

const SdpVideoFormat kBaseline("H264", {{"profile-level-id", "42e01f"}, {"packetization-mode", "1"}});
const SdpVideoFormat kHigh("H264", {{"profile-level-id", "640c1f"}, {"packetization-mode", "1"}});
// Packetization mode 0 puts each NAL unit in a packet of its own, so the encoder has to keep its
// slices small.
const SdpVideoFormat kSingleNal("H264", {{"profile-level-id", "42e01f"},
                                         {"packetization-mode", "0"}});

// The order matters: some tests pick an entry by index, with 0 for VP8, 2 for H.264 baseline and 4
// for single NAL mode. Add new entries at the end.
std::vector<Codec> codecs() {
  return {
      {"VP8", kVideoCodecVP8, [] { return CreateVp8Encoder(); }, [] { return CreateVp8Decoder(); }},
      {"VP9", kVideoCodecVP9, [] { return CreateVp9Encoder(); }, [] { return CreateVp9Decoder(); }},
      {"H264 baseline", kVideoCodecH264, [] { return CreateH264Encoder(kBaseline); },
       [] { return CreateH264Decoder(); }},
      {"H264 high", kVideoCodecH264, [] { return CreateH264Encoder(kHigh); },
       [] { return CreateH264Decoder(); }},
      {"H264 single NAL", kVideoCodecH264, [] { return CreateH264Encoder(kSingleNal); },
       [] { return CreateH264Decoder(); }},
  };
}

// One codec's encoder and decoder wired to sinks, with rates set.
struct Loop {
  // Sets up both ends in the order they need: settings, callback, then rates, before any frame.
  // The codecs are given the addresses of this object's own sinks, so a Loop must stay where it
  // was made. The checks are EXPECT because a fatal gtest assertion cannot be used in a
  // constructor.
  explicit Loop(const Codec& codec, int w = 320, int h = 240, std::uint32_t bps = 1000000,
                bool drop = false)
      : encoder(codec.encoder()), decoder(codec.decoder()) {
    VideoCodec settings{codec.type, w, h, std::nullopt, drop};
    EXPECT_EQ(encoder->InitEncode(&settings, {.number_of_cores = 2}), WEBRTC_VIDEO_CODEC_OK);
    encoder->RegisterEncodeCompleteCallback(&sink);
    encoder->SetRates({bps, 30});
    EXPECT_TRUE(decoder->Configure({.number_of_cores = 1, .codec_type = codec.type}));
    decoder->RegisterDecodeCompleteCallback(&pictures);
  }
  int Decode(const EncodedImage& image) { return decoder->Decode(image, false, 0); }
  std::unique_ptr<VideoEncoder> encoder;
  std::unique_ptr<VideoDecoder> decoder;
  Sink sink;
  Pictures pictures;
};

class VideoCodecs : public ::testing::Test {
 protected:
  // Counting from the start of the test, not from zero, leaves out buffers that were already
  // alive. Locals of the test body are gone before TearDown, so anything above the count was kept
  // by something else.
  void SetUp() override { buffers_ = control::live_video_frame_buffers(); }
  void TearDown() override {
    EXPECT_EQ(control::live_video_frame_buffers(), buffers_) << "a frame buffer leaked";
  }

 private:
  std::int64_t buffers_ = 0;
};

TEST_F(VideoCodecs, RoundTripKeepsMovingPictures) {
  for (const auto& codec : codecs()) {
    SCOPED_TRACE(codec.name);
    Loop loop(codec);
    std::vector<scoped_refptr<I420Buffer>> sources;
    for (int n = 0; n < 30; ++n) {
      sources.push_back(moving_picture(320, 240, n));
      ASSERT_EQ(loop.encoder->Encode(frame_of(sources.back(), n), nullptr), WEBRTC_VIDEO_CODEC_OK);
    }
    // Images are there as soon as Encode returns, one for each frame; the tests that decode
    // straight after encoding rely on this too.
    ASSERT_EQ(loop.sink.images.size(), sources.size());
    EXPECT_TRUE(loop.sink.dropped.empty());
    // With null frame types the encoder chooses: the first frame has nothing to refer to and must
    // be a key frame, and the rest should be deltas.
    EXPECT_EQ(loop.sink.images[0].frame_type, VideoFrameType::kVideoFrameKey);
    for (std::size_t i = 1; i < loop.sink.images.size(); ++i)
      EXPECT_EQ(loop.sink.images[i].frame_type, VideoFrameType::kVideoFrameDelta) << i;
    for (const auto& type : loop.sink.types) EXPECT_EQ(type, codec.type);
    for (const auto& image : loop.sink.images) {
      EXPECT_EQ(image.encoded_width, 320);
      EXPECT_EQ(image.encoded_height, 240);
      ASSERT_EQ(loop.Decode(image), WEBRTC_VIDEO_CODEC_OK);
    }
    ASSERT_EQ(loop.pictures.frames.size(), loop.sink.images.size());
    for (std::size_t i = 0; i < loop.pictures.frames.size(); ++i) {
      const auto& frame = loop.pictures.frames[i];
      EXPECT_EQ(frame.rtp_timestamp(), loop.sink.images[i].rtp_timestamp);
      auto decoded = frame.video_frame_buffer()->ToI420();
      ASSERT_EQ(decoded->width(), 320);
      ASSERT_EQ(decoded->height(), 240);
      EXPECT_GT(psnr(*sources[frame.rtp_timestamp() / 3000], *decoded), 30) << "frame " << i;
    }
    EXPECT_EQ(loop.encoder->Release(), WEBRTC_VIDEO_CODEC_OK);
  }
}

TEST_F(VideoCodecs, KeyFrameOnRequestStartsAFreshDecoder) {
  for (const auto& codec : codecs()) {
    SCOPED_TRACE(codec.name);
    Loop loop(codec, 160, 120);
    const std::vector<VideoFrameType> key = {VideoFrameType::kVideoFrameKey};
    const std::vector<VideoFrameType> delta = {VideoFrameType::kVideoFrameDelta};
    // Only frame 8 is asked for as a key frame, so the images hold two starting points, 0 and 8.
    for (int n = 0; n < 12; ++n)
      ASSERT_EQ(loop.encoder->Encode(frame_of(moving_picture(160, 120, n), n), n == 8 ? &key : &delta),
                WEBRTC_VIDEO_CODEC_OK);
    ASSERT_EQ(loop.sink.images.size(), 12u);
    for (int n = 1; n < 12; ++n)
      EXPECT_EQ(loop.sink.images[n].frame_type,
                n == 8 ? VideoFrameType::kVideoFrameKey : VideoFrameType::kVideoFrameDelta)
          << n;

    // A receiver that joins late: deltas are refused until the requested key frame arrives.
    auto late = codec.decoder();
    Pictures pictures;
    ASSERT_TRUE(late->Configure({.codec_type = codec.type}));
    late->RegisterDecodeCompleteCallback(&pictures);
    EXPECT_EQ(late->Decode(loop.sink.images[5], true, 0), WEBRTC_VIDEO_CODEC_ERROR);
    for (int n = 8; n < 12; ++n) ASSERT_EQ(late->Decode(loop.sink.images[n], false, 0), 0) << n;
    // Images 8 to 11 give four pictures and the refused delta none, so index 3 is frame 11.
    ASSERT_EQ(pictures.frames.size(), 4u);
    EXPECT_GT(psnr(*moving_picture(160, 120, 11), *pictures.frames[3].video_frame_buffer()->ToI420()),
              30);

    // A loss before a delta frame: nothing more is shown until the next key frame.
    EXPECT_EQ(loop.Decode(loop.sink.images[0]), 0);
    // The flag reports that image 1 was lost. Image 3 comes without the flag and must still fail,
    // so the decoder has to remember the gap until key frame 8 clears it.
    EXPECT_EQ(loop.decoder->Decode(loop.sink.images[2], true, 0), WEBRTC_VIDEO_CODEC_ERROR);
    EXPECT_EQ(loop.Decode(loop.sink.images[3]), WEBRTC_VIDEO_CODEC_ERROR);
    EXPECT_EQ(loop.Decode(loop.sink.images[8]), 0);
    EXPECT_EQ(loop.Decode(loop.sink.images[9]), 0);
  }
}

TEST_F(VideoCodecs, BitRateIsRoughlyFollowed) {
  for (const auto& codec : codecs()) {
    for (std::uint32_t target : {250000u, 1000000u}) {
      SCOPED_TRACE(std::string(codec.name) + " at " + std::to_string(target));
      Loop loop(codec, 320, 240, target);
      // Four seconds at 30 fps; the first second lets the rate control settle.
      std::size_t bytes = 0;
      for (int n = 0; n < 120; ++n) {
        std::size_t before = loop.sink.images.size();
        ASSERT_EQ(loop.encoder->Encode(frame_of(busy_picture(320, 240, n), n), nullptr), 0);
        // Clearing the sink each time makes back() this frame's image, and a frame that gave none
        // adds nothing. Frames 30 to 119 are counted, three seconds, hence the division by 3.0
        // below.
        if (n >= 30 && loop.sink.images.size() > before) bytes += loop.sink.images.back().size();
        loop.sink.images.clear();
      }
      double bps = double(bytes) * 8 / 3.0;
      // For a target of 250000 this accepts 125000 to 375000, which is 46,875 to 140,625 bytes
      // over the three seconds.
      EXPECT_GT(bps, target * 0.5);
      EXPECT_LT(bps, target * 1.5);
    }
  }
}

TEST_F(VideoCodecs, RateControlSkipsFramesOnlyWhenAllowed) {
  for (const auto& codec : codecs()) {
    if (codec.type == kVideoCodecH264) continue;  // x264 never skips a frame
    for (bool allowed : {false, true}) {
      SCOPED_TRACE(std::string(codec.name) + (allowed ? " may drop" : " may not drop"));
      // 60000 bits a second at 30 fps leaves 250 bytes a frame, far too few for noisy 320x240
      // pictures, so the encoder must either skip frames or go over its rate.
      Loop loop(codec, 320, 240, 60000, allowed);
      for (int n = 0; n < 60; ++n)
        ASSERT_EQ(loop.encoder->Encode(frame_of(busy_picture(320, 240, n), n), nullptr), 0);
      // Each frame must be either coded or reported as dropped; none may vanish silently.
      EXPECT_EQ(loop.sink.images.size() + loop.sink.dropped.size(), 60u);
      if (allowed) {
        EXPECT_GT(loop.sink.dropped.size(), 5u);
      } else {
        EXPECT_TRUE(loop.sink.dropped.empty());
      }
    }
  }
}

TEST_F(VideoCodecs, EmptyFrameTypesSkipAndOtherBuffersAreConverted) {
  for (const auto& codec : codecs()) {
    SCOPED_TRACE(codec.name);
    Loop loop(codec, 160, 120);
    const std::vector<VideoFrameType> empty = {VideoFrameType::kEmptyFrame};
    // Skipping is a success without an image. It must not use up the opening key frame either: the
    // next picture, the first one really coded, is checked to be one.
    EXPECT_EQ(loop.encoder->Encode(frame_of(moving_picture(160, 120, 0), 0), &empty), 0);
    EXPECT_TRUE(loop.sink.images.empty());

    // An NV12 picture goes in as well as an I420 one.
    auto source = moving_picture(160, 120, 1);
    auto nv12 = NV12Buffer::Create(160, 120);
    libyuv::I420ToNV12(source->DataY(), source->StrideY(), source->DataU(), source->StrideU(),
                       source->DataV(), source->StrideV(), nv12->MutableDataY(), nv12->StrideY(),
                       nv12->MutableDataUV(), nv12->StrideUV(), 160, 120);
    ASSERT_EQ(loop.encoder->Encode(frame_of(nv12, 1), nullptr), 0);
    ASSERT_EQ(loop.sink.images.size(), 1u);
    EXPECT_EQ(loop.sink.images[0].frame_type, VideoFrameType::kVideoFrameKey);
    ASSERT_EQ(loop.Decode(loop.sink.images[0]), 0);
    EXPECT_GT(psnr(*source, *loop.pictures.frames[0].video_frame_buffer()->ToI420()), 30);
  }
}

TEST_F(VideoCodecs, SizeChangeRestartsWithAKeyFrame) {
  for (const auto& codec : codecs()) {
    SCOPED_TRACE(codec.name);
    Loop loop(codec, 320, 240);
    // Frames 0, 2 and 4 come with a size the codec has not just seen and must be key frames; 1 and
    // 3 repeat the size before them and stay deltas. No new InitEncode is made. 322x242 is no
    // multiple of 16, so the decoder has to crop its blocks to the true size.
    const int sizes[][2] = {{320, 240}, {320, 240}, {160, 120}, {160, 120}, {322, 242}};
    for (int n = 0; n < 5; ++n) {
      auto source = moving_picture(sizes[n][0], sizes[n][1], n);
      ASSERT_EQ(loop.encoder->Encode(frame_of(source, n), nullptr), 0);
      ASSERT_EQ(loop.sink.images.size(), std::size_t(n + 1));
      const auto& image = loop.sink.images.back();
      EXPECT_EQ(image.frame_type, n == 1 || n == 3 ? VideoFrameType::kVideoFrameDelta
                                                   : VideoFrameType::kVideoFrameKey)
          << n;
      EXPECT_EQ(image.encoded_width, sizes[n][0]);
      ASSERT_EQ(loop.Decode(image), 0) << n;
      auto decoded = loop.pictures.frames.back().video_frame_buffer()->ToI420();
      EXPECT_EQ(decoded->width(), sizes[n][0]);
      EXPECT_EQ(decoded->height(), sizes[n][1]);
      EXPECT_GT(psnr(*source, *decoded), 30) << n;
    }
  }
}

// Pictures of awkward sizes, a new size with every frame: each is encoded and decoded at its
// size, or refused with an error code; nothing is read or written past a plane.
TEST_F(VideoCodecs, AwkwardSizesChangingEveryFrameAreCodedOrRefused) {
  struct Size {
    const char* name;
    int w, h;
  };
  const Size sizes[] = {{"one pixel", 1, 1},       {"odd both ways", 17, 9},
                        {"wider than 4096", 4097, 16}, {"three by three", 3, 3},
                        {"720p and one", 1281, 721},    {"two by two", 2, 2}};
  for (const auto& codec : codecs()) {
    SCOPED_TRACE(codec.name);
    Loop loop(codec, 320, 240);
    int n = 0;
    for (const auto& size : sizes) {
      SCOPED_TRACE(size.name);
      auto source = I420Buffer::Create(size.w, size.h);
      ASSERT_TRUE(source);
      // Black fills the chroma planes too, so only luma has to be written; its gradient wraps at
      // 256.
      I420Buffer::SetBlack(source.get());
      for (int y = 0; y < size.h; ++y)
        for (int x = 0; x < size.w; ++x) source->MutableDataY()[y * source->StrideY() + x] = std::uint8_t(x * 7 + y * 3);
      const std::size_t before = loop.sink.images.size();
      const int encoded = loop.encoder->Encode(frame_of(source, n++), nullptr);
      // Either outcome is allowed, but a refusal must be negative, so that a positive status is
      // not taken for one.
      if (encoded != WEBRTC_VIDEO_CODEC_OK) {
        EXPECT_LT(encoded, 0) << "a refusal is an error code";
        continue;
      }
      if (loop.sink.images.size() == before) continue;  // the rate control skipped it
      const auto& image = loop.sink.images.back();
      EXPECT_EQ(image.encoded_width, size.w);
      EXPECT_EQ(image.encoded_height, size.h);
      // The count before decoding shows that this image gave exactly one new picture, not one left
      // from an earlier size.
      const std::size_t decoded_before = loop.pictures.frames.size();
      const int decoded = loop.Decode(image);
      if (decoded != WEBRTC_VIDEO_CODEC_OK) {
        EXPECT_LT(decoded, 0);
        continue;
      }
      ASSERT_EQ(loop.pictures.frames.size(), decoded_before + 1);
      auto picture = loop.pictures.frames.back().video_frame_buffer();
      EXPECT_EQ(picture->width(), size.w);
      EXPECT_EQ(picture->height(), size.h);
    }
  }
}

TEST_F(VideoCodecs, SingleNalModeKeepsSlicesSmall) {
  // Two megabits at 30 fps is about 8,300 bytes a frame, well above the 1200 allowed for one NAL
  // unit, so the encoder has to cut frames into slices.
  Loop loop(codecs()[4], 320, 240, 2000000);
  for (int n = 0; n < 5; ++n)
    ASSERT_EQ(loop.encoder->Encode(frame_of(busy_picture(320, 240, n), n), nullptr), 0);
  ASSERT_EQ(loop.sink.images.size(), 5u);
  for (const auto& image : loop.sink.images) {
    // Split at the start codes; each NAL unit must fit one packet.
    std::span<const std::uint8_t> bytes(image.data->data(), image.size());
    std::size_t start = 0, largest = 0;
    int units = 0;
    for (std::size_t i = 0; i + 3 <= bytes.size(); ++i) {
      if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
        // The unit before a start code runs from start to i. For bytes 0, 0, 0, 1 the match is at
        // the second zero, so the first is counted with the unit before: a size can come out one
        // too large, which only makes the limit stricter. The last unit has no start code after it
        // and is measured after the loop.
        largest = std::max(largest, i - start);
        start = i + 3;
        ++units;
      }
    }
    largest = std::max(largest, bytes.size() - start);
    if (image.size() > 1200) {
      EXPECT_GT(units, 1);
    }
    EXPECT_LE(largest, 1200u);
  }
}

TEST_F(VideoCodecs, GarbageGivesErrorsAndTheDecoderRecovers) {
  struct Bytes {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Bytes> garbage = {
      {"one byte", {0x00}},
      {"zeros", std::vector<std::uint8_t>(64, 0)},
      {"VP8 key header of a huge picture", {0x10, 0x02, 0x00, 0x9d, 0x01, 0x2a, 0xff, 0x3f, 0xff,
                                            0x3f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"H.264 IDR without parameter sets", {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33, 0xff}},
      {"H.264 SPS of a huge picture then IDR",
       {0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1f, 0x8c, 0x8d, 0x40, 0x00, 0x00, 0x00, 0x01, 0x65, 0x88}},
  };
  std::mt19937 rng(3);
  for (int i = 0; i < 200; ++i) {
    std::vector<std::uint8_t> junk(1 + rng() % 2000);
    for (auto& b : junk) b = std::uint8_t(rng());
    if (i % 2) junk[0] &= 0xFE;  // claims to be a VP8 key frame
    // When both changes apply, as for i = 3, this prefix goes in last and stands in front.
    if (i % 3 == 0) junk.insert(junk.begin(), {0, 0, 0, 1, 0x65});  // claims to be an IDR
    garbage.push_back({"random", std::move(junk)});
  }
  for (const auto& codec : codecs()) {
    SCOPED_TRACE(codec.name);
    Loop loop(codec, 160, 120);
    ASSERT_EQ(loop.encoder->Encode(frame_of(moving_picture(160, 120, 0), 0), nullptr), 0);
    // A good picture first gives the decoder references and a known size, so the garbage meets a
    // decoder at work, not an empty one.
    ASSERT_EQ(loop.Decode(loop.sink.images[0]), 0);
    int failures = 0;
    for (const auto& g : garbage) {
      EncodedImage image;
      image.data = EncodedImageBuffer::Create(g.bytes.data(), g.bytes.size());
      failures += loop.Decode(image) != WEBRTC_VIDEO_CODEC_OK;
    }
    // Nearly every random unit fails; none may crash, hang or give a picture of absurd size.
    EXPECT_GT(failures, int(garbage.size()) * 3 / 4);
    for (const auto& f : loop.pictures.frames)
      EXPECT_LE(std::int64_t(f.width()) * f.height(), kMaxDecodePixels);
    // This image has no data buffer at all, unlike the short ones above.
    EncodedImage empty;
    EXPECT_NE(loop.Decode(empty), WEBRTC_VIDEO_CODEC_OK);

    // A fresh key frame brings the picture back.
    const std::vector<VideoFrameType> key = {VideoFrameType::kVideoFrameKey};
    auto source = moving_picture(160, 120, 5);
    ASSERT_EQ(loop.encoder->Encode(frame_of(source, 5), &key), 0);
    ASSERT_EQ(loop.Decode(loop.sink.images.back()), 0);
    EXPECT_GT(psnr(*source, *loop.pictures.frames.back().video_frame_buffer()->ToI420()), 30);
  }
}

TEST_F(VideoCodecs, MisuseGivesCodesNotCrashes) {
  for (const auto& codec : codecs()) {
    SCOPED_TRACE(codec.name);
    auto encoder = codec.encoder();
    auto frame = frame_of(moving_picture(64, 48, 0), 0);
    EXPECT_EQ(encoder->Encode(frame, nullptr), WEBRTC_VIDEO_CODEC_UNINITIALIZED);
    EXPECT_EQ(encoder->InitEncode(nullptr, {}), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
    // The type must differ from the codec's own: H.264 for VP8, and VP8 for all the others.
    VideoCodec other{codec.type == kVideoCodecVP8 ? kVideoCodecH264 : kVideoCodecVP8, 64, 48};
    EXPECT_EQ(encoder->InitEncode(&other, {}), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
    auto decoder = codec.decoder();
    EXPECT_FALSE(decoder->Configure({.codec_type = other.codecType}));
    EncodedImage image;
    image.data = EncodedImageBuffer::Create(4);
    // The refused Configure must leave the decoder as it was, so decoding still reports that it
    // was not set up.
    EXPECT_EQ(decoder->Decode(image, false, 0), WEBRTC_VIDEO_CODEC_UNINITIALIZED);
  }
}

// At a call's end FFmpeg's libraries leave the process unless a decoder still holds them; the
// next decoder loads them again and decodes as before.
TEST_F(VideoCodecs, FFmpegLeavesWhenNoDecoderOrPictureHoldsItAndComesBackForTheNext) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "FFmpeg is linked in, not loaded on first use";
#endif
  const Codec h264 = codecs()[2];
  Loop loop(h264);
  auto source = moving_picture(320, 240, 0);
  ASSERT_EQ(loop.encoder->Encode(frame_of(source, 0), nullptr), WEBRTC_VIDEO_CODEC_OK);
  ASSERT_EQ(loop.sink.images.size(), 1u);
  // A copy, so that it can be decoded again by the second decoder after the first is gone.
  const EncodedImage key = loop.sink.images[0];
  ASSERT_TRUE(base::lazy_link::loaded("FFmpeg"));

  base::lazy_link::unload_unused();
  EXPECT_TRUE(base::lazy_link::loaded("FFmpeg")) << "unloaded under a configured decoder";
  ASSERT_EQ(loop.Decode(key), WEBRTC_VIDEO_CODEC_OK);
  ASSERT_EQ(loop.pictures.frames.size(), 1u);

  // A decoded picture is FFmpeg's own: the library stays while one lives.
  loop.decoder.reset();
  // The decoder is gone but its picture is still in the sink, and its pixels are memory that
  // FFmpeg must free. Unloading now would leave that release pointing at code no longer there.
  base::lazy_link::unload_unused();
  EXPECT_TRUE(base::lazy_link::loaded("FFmpeg")) << "unloaded under a decoded picture";
  loop.pictures.frames.clear();
  base::lazy_link::unload_unused();
  EXPECT_FALSE(base::lazy_link::loaded("FFmpeg"));

  auto decoder = h264.decoder();
  // Configure is what brings the library back, before any image is decoded.
  ASSERT_TRUE(decoder->Configure({.number_of_cores = 1, .codec_type = kVideoCodecH264}));
  EXPECT_TRUE(base::lazy_link::loaded("FFmpeg"));
  Pictures again;
  decoder->RegisterDecodeCompleteCallback(&again);
  ASSERT_EQ(decoder->Decode(key, false, 0), WEBRTC_VIDEO_CODEC_OK);
  ASSERT_EQ(again.frames.size(), 1u);
  EXPECT_GT(psnr(*source, *again.frames[0].video_frame_buffer()->ToI420()), 30);
}

TEST_F(VideoCodecs, TheCodecLibrariesLeaveWhenNoCodecHoldsThemAndComeBackForTheNext) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the codec libraries are linked in, not loaded on first use";
#endif
  using webrtc::codecs::kCodecLibraries;
  // One codec of each family is enough: VP8 and H.264 baseline.
  for (const Codec& codec : {codecs()[0], codecs()[2]}) {
    SCOPED_TRACE(codec.name);
    {
      Loop loop(codec);
      ASSERT_EQ(loop.encoder->Encode(frame_of(moving_picture(320, 240, 0), 0), nullptr), 0);
      // The encoder is between two frames here. The second Encode then proves that its code and
      // state are still in place, not just that the name is listed as loaded.
      base::lazy_link::unload_unused();
      EXPECT_TRUE(base::lazy_link::loaded(kCodecLibraries)) << "unloaded under a working encoder";
      ASSERT_EQ(loop.encoder->Encode(frame_of(moving_picture(320, 240, 1), 1), nullptr), 0);
      ASSERT_EQ(loop.sink.images.size(), 2u);
      ASSERT_EQ(loop.Decode(loop.sink.images[0]), 0);
      ASSERT_EQ(loop.Decode(loop.sink.images[1]), 0);
      EXPECT_EQ(loop.pictures.frames.size(), 2u);
    }
    // The block above has ended, so the encoder, the decoder and the pictures are all released;
    // without that scope the libraries would rightly stay.
    base::lazy_link::unload_unused();
    EXPECT_FALSE(base::lazy_link::loaded(kCodecLibraries));

    Loop again(codec);
    auto source = moving_picture(320, 240, 0);
    ASSERT_EQ(again.encoder->Encode(frame_of(source, 0), nullptr), 0);
    EXPECT_TRUE(base::lazy_link::loaded(kCodecLibraries));
    ASSERT_EQ(again.sink.images.size(), 1u);
    ASSERT_EQ(again.Decode(again.sink.images[0]), 0);
    ASSERT_EQ(again.pictures.frames.size(), 1u);
    EXPECT_GT(psnr(*source, *again.pictures.frames[0].video_frame_buffer()->ToI420()), 30);
  }
}

// The sum of a picture's luma, row by row (its strides may pad the rows).
std::uint64_t luma_sum(const I420BufferInterface& p) {
  std::uint64_t sum = 0;
  for (int y = 0; y < p.height(); ++y)
    for (int x = 0; x < p.width(); ++x) sum += p.DataY()[y * p.StrideY() + x];
  return sum;
}

// A decoded H.264 picture is the decoder's own buffer, handed on without a copy: read and let
// go on another thread (a view's) while the decoder goes on and reuses its buffers, it keeps
// its pixels until then, and its letting go is ordered before the decoder's reuse (the thread
// sanitiser's run checks that part).
TEST_F(VideoCodecs, H264PicturesReadOnAnotherThreadStayWholeWhileTheDecoderGoesOn) {
  Loop loop(codecs()[2], 160, 120);
  constexpr int kFrames = 40;
  for (int n = 0; n < kFrames; ++n)
    ASSERT_EQ(loop.encoder->Encode(frame_of(moving_picture(160, 120, n), n), nullptr), 0);
  ASSERT_EQ(loop.sink.images.size(), std::size_t(kFrames));
  struct Handed {
    scoped_refptr<I420BufferInterface> picture;
    std::uint64_t sum;  // as the decoder's thread saw it
  };
  std::mutex m;
  std::condition_variable ready;
  std::deque<Handed> queue;
  bool done = false;
  int changed = 0, read = 0;
  std::thread view([&] {
    for (;;) {
      Handed h;
      {
        std::unique_lock lock(m);
        // The condition is tested under the lock before sleeping, so a notice sent before this
        // thread waits is not missed, and a false wake-up goes back to waiting.
        ready.wait(lock, [&] { return done || !queue.empty(); });
        // Leaving only on an empty queue means that pictures still waiting when done is set are
        // read first, so the count comes out at all 40.
        if (queue.empty()) return;
        h = std::move(queue.front());
        queue.pop_front();
      }
      if (luma_sum(*h.picture) != h.sum) ++changed;
      ++read;
      h.picture = nullptr;  // let go here, on the view's thread
    }
  });
  for (const EncodedImage& image : loop.sink.images) {
    ASSERT_EQ(loop.Decode(image), 0);
    ASSERT_EQ(loop.pictures.frames.size(), 1u);
    auto picture = loop.pictures.frames[0].video_frame_buffer()->ToI420();
    // Clearing the sink and then moving the picture into the queue leaves this thread without a
    // reference, so the view's is the last of these and its release really happens over there.
    loop.pictures.frames.clear();
    // The sum is taken before the move, which empties picture, and before the next Decode can
    // touch the decoder's buffers.
    const std::uint64_t sum = luma_sum(*picture);
    {
      std::lock_guard lock(m);
      queue.push_back({std::move(picture), sum});
    }
    ready.notify_one();
  }
  {
    std::lock_guard lock(m);
    done = true;
  }
  ready.notify_one();
  view.join();
  // The join has finished the other thread, so its counters can be read without the lock.
  EXPECT_EQ(read, kFrames);
  EXPECT_EQ(changed, 0) << "a picture changed while the view held it";
}

TEST_F(VideoCodecs, BuffersAreReusedWhileFramesComeAndGo) {
  Loop loop(codecs()[0], 160, 120);
  // Taken after setup, so buffers made while the codecs were configured are not counted.
  const std::int64_t before = control::live_video_frame_buffers();
  std::int64_t peak = 0;
  for (int n = 0; n < 60; ++n) {
    ASSERT_EQ(loop.encoder->Encode(frame_of(moving_picture(160, 120, n), n), nullptr), 0);
    ASSERT_EQ(loop.Decode(loop.sink.images.back()), 0);
    loop.sink.images.clear();
    loop.pictures.frames.clear();
    // Measured after both sinks are cleared, so only what the codecs themselves hold counts. A
    // leak of one buffer a frame would reach 60 and fail the limit of 12.
    peak = std::max(peak, control::live_video_frame_buffers() - before);
  }
  // The decoder's pool keeps a few pictures; they do not pile up frame after frame.
  EXPECT_LT(peak, 12);
}

}  // namespace
}  // namespace webrtc::codecs
