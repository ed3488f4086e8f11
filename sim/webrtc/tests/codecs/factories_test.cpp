// The library's factories under their own names hand out the real codecs: what each encoder
// sends decodes with the matching real decoder, and only AV1 and H.265 still carry raw pictures.
#include <gtest/gtest.h>
#include <libyuv/compare.h>

#include <functional>
#include <string>
#include <vector>

#include "webrtc/codecs/video.h"
#include "webrtc/video_codec.h"
#include "webrtc/yuv_buffers.h"

namespace webrtc {
namespace {

// Makes a 96x64 test picture whose luma is a diagonal ramp shifted by n, so successive pictures
// differ slightly. With n up to 2 the brightest sample is 60 + 95 + 63 + 2 = 220, so the cast to a
// byte never wraps and leaves no hard edge that would cost a lossy codec quality.
scoped_refptr<I420Buffer> picture(int n) {
  auto b = I420Buffer::Create(96, 64);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 96; ++x) b->MutableDataY()[y * b->StrideY() + x] = std::uint8_t(60 + x + y + n);
  // The chroma planes are half size each way. Their ramps are gentle, U running from 110 to 121
  // and V from 150 down to 143, and do not depend on n.
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 48; ++x) {
      b->MutableDataU()[y * b->StrideU() + x] = std::uint8_t(110 + x / 4);
      b->MutableDataV()[y * b->StrideV() + x] = std::uint8_t(150 - y / 4);
    }
  return b;
}

// Keeps what an encoder emits, in order, so the images can be fed to a decoder after encoding
// ends.
struct Sink : EncodedImageCallback {
  Result OnEncodedImage(const EncodedImage& image, const CodecSpecificInfo*) override {
    images.push_back(image);
    return {};
  }
  std::vector<EncodedImage> images;
};

struct Pictures : DecodedImageCallback {
  std::int32_t Decoded(VideoFrame& frame) override {
    frames.push_back(frame);
    return 0;
  }
  std::vector<VideoFrame> frames;
};

// Covers all three planes in one figure, in decibels. The size is taken from a alone, so b must be
// at least as large.
double psnr(const I420BufferInterface& a, const I420BufferInterface& b) {
  return libyuv::I420Psnr(a.DataY(), a.StrideY(), a.DataU(), a.StrideU(), a.DataV(), a.StrideV(),
                          b.DataY(), b.StrideY(), b.DataU(), b.StrideU(), b.DataV(), b.StrideV(),
                          a.width(), a.height());
}

const SdpVideoFormat kH264Baseline("H264", {{"level-asymmetry-allowed", "1"},
                                            {"packetization-mode", "1"},
                                            {"profile-level-id", "42e01f"}});
// Differs from the baseline format only in profile-level-id; both end in 1f, which is 31, for
// level 3.1.
const SdpVideoFormat kH264High("H264", {{"level-asymmetry-allowed", "1"},
                                        {"packetization-mode", "1"},
                                        {"profile-level-id", "640c1f"}});

TEST(CodecFactories, EveryNameStandsForARealCodecWhereOneExists) {
  auto env = EnvironmentFactory().Create();
  // The adapter row passes this factory as a raw pointer, so it has to outlive that encoder. Each
  // encoder dies at the end of its loop turn, before the factories do.
  auto software = CreateBuiltinSoftwareVideoEncoderFactory();
  auto platform = ObjCVideoEncoderFactory();
  auto platform_decoders = ObjCVideoDecoderFactory();
  struct Row {
    const char* name;
    std::function<std::unique_ptr<VideoEncoder>()> encoder;
    std::function<std::unique_ptr<VideoDecoder>()> decoder;
    VideoCodecType type;
    const char* implementation;
    bool hardware;
    // Whether DecodeRawPicture is expected to accept the encoder's first image.
    bool raw;
  } rows[] = {
      {"software VP8", [&] { return software->Create(env, SdpVideoFormat("VP8")); },
       [] { return CreateSoftwareVideoDecoder(kVideoCodecVP8, "libvpx"); }, kVideoCodecVP8,
       "software", false, false},
      {"software VP9", [&] { return software->Create(env, SdpVideoFormat("VP9", {{"profile-id", "0"}})); },
       [] { return CreateSoftwareVideoDecoder(kVideoCodecVP9, "libvpx"); }, kVideoCodecVP9,
       "software", false, false},
      {"software H.264", [&] { return software->Create(env, kH264Baseline); },
       [] { return H264Decoder::Create(); }, kVideoCodecH264, "software", false, false},
      {"software AV1", [&] { return software->Create(env, SdpVideoFormat("AV1", {{"profile", "0"}})); },
       [] { return CreateSoftwareVideoDecoder(kVideoCodecAV1, "dav1d"); }, kVideoCodecAV1,
       "software", false, true},
      {"platform H.264 high",
       [&] { return platform->Create(env, kH264High); },
       [&] { return platform_decoders->Create(env, kH264High); }, kVideoCodecH264, "VideoToolbox",
       true, false},
      {"platform H.265", [&] { return platform->Create(env, SdpVideoFormat("H265")); },
       [&] { return platform_decoders->Create(env, SdpVideoFormat("H265")); }, kVideoCodecH265,
       "VideoToolbox", true, true},
      {"adapter over software VP8",
       [&] { return CreateSimulcastEncoderAdapter(env, software.get(), SdpVideoFormat("VP8")); },
       [] { return CreateSoftwareVideoDecoder(kVideoCodecVP8, "stand-in"); }, kVideoCodecVP8,
       "software", false, false},
  };
  // A failed ASSERT returns from the whole test, so the rows after it are not run.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto encoder = row.encoder();
    ASSERT_TRUE(encoder);
    Sink sink;
    // The size has to match what picture() makes.
    VideoCodec settings{row.type, 96, 64};
    encoder->RegisterEncodeCompleteCallback(&sink);
    ASSERT_EQ(encoder->InitEncode(&settings, {}), WEBRTC_VIDEO_CODEC_OK);
    encoder->SetRates({500000, 30});
    // The adapter row expects the same name as plain software VP8, so the adapter must report the
    // encoder it wraps.
    EXPECT_EQ(encoder->GetEncoderInfo().implementation_name, row.implementation);
    EXPECT_EQ(encoder->GetEncoderInfo().is_hardware_accelerated, row.hardware);
    for (int n = 0; n < 3; ++n) {
      // Timestamps of 0, 3000 and 6000 on the 90 kHz video clock are a thirtieth of a second
      // apart, in line with the 30 given to SetRates.
      auto frame = VideoFrame::Builder().set_video_frame_buffer(picture(n)).set_rtp_timestamp(n * 3000).build();
      ASSERT_EQ(encoder->Encode(frame, nullptr), WEBRTC_VIDEO_CODEC_OK);
    }
    // Nothing waits here, so every image must have reached the sink by the time the last Encode
    // returns.
    ASSERT_EQ(sink.images.size(), 3u);
    // A raw unit is the whole picture; a real codec's is far smaller and no raw unit at all.
    auto first = std::span<const std::uint8_t>(sink.images[0].data->data(), sink.images[0].size());
    EXPECT_EQ(DecodeRawPicture(row.type, first).has_value(), row.raw);
    // The limit is 1536 bytes, a sixth of the 9216 a 96x64 I420 picture takes. It is checked on
    // the second image, which can be predicted from the first.
    if (!row.raw) {
      EXPECT_LT(sink.images[1].size(), 96u * 64 / 4);
    }

    auto decoder = row.decoder();
    ASSERT_TRUE(decoder);
    Pictures pictures;
    ASSERT_TRUE(decoder->Configure({.codec_type = row.type}));
    decoder->RegisterDecodeCompleteCallback(&pictures);
    // Order matters, since a later image may be predicted from those before it.
    for (const auto& image : sink.images) ASSERT_EQ(decoder->Decode(image, false, 0), 0);
    ASSERT_EQ(pictures.frames.size(), 3u);
    // Only the last picture is compared, as damage to an earlier one tends to carry into it. Above
    // 30 dB the mean squared error is below about 65.
    EXPECT_GT(psnr(*picture(2), *pictures.frames[2].video_frame_buffer()->ToI420()), 30);
  }
}

TEST(CodecFactories, TheInternalH264DecoderKeepsItsSwitches) {
  auto decoder = H264Decoder::Create();
  ASSERT_TRUE(decoder);
  EXPECT_EQ(decoder->ImplementationName(), "FFmpeg");
  EXPECT_TRUE(decoder->Configure({.codec_type = kVideoCodecH264}));
  // With the third switch off, Create must still return a decoder, since the next line
  // dereferences it, but Configure fails.
  control::set_h264_decoder(true, true, false);
  EXPECT_FALSE(H264Decoder::Create()->Configure({.codec_type = kVideoCodecH264}));
  // With the second switch off, Create itself returns null.
  control::set_h264_decoder(true, false, true);
  EXPECT_FALSE(H264Decoder::Create());
  // The switches outlast the decoders, so they are turned back on for later tests. The checks
  // since the first change are EXPECTs, which carry on after a failure and so always reach this
  // line.
  control::set_h264_decoder(true, true, true);
  EXPECT_EQ(CreateSoftwareVideoDecoder(kVideoCodecGeneric, "x"), nullptr);
  EXPECT_EQ(CreateSoftwareVideoDecoder(kVideoCodecVP9, "libvpx")->ImplementationName(), "libvpx");
}

}  // namespace
}  // namespace webrtc
