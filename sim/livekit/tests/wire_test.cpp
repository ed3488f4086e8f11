// The wire format: media messages and the lower simulcast layers.
#include <gtest/gtest.h>

#include "livekit/internal/wire.h"

namespace {

using namespace livekit;

TEST(WireTest, MediaMessagesRoundTrip) {
  AudioFrame a;
  // Four samples make two channels of two each. The int16 limits, the negative sample and the
  // negative timestamp would expose a codec that loses the sign.
  a.data = {1, -2, 32767, -32768};
  a.samples_per_channel = 2;
  a.num_channels = 2;
  a.sample_rate = 48000;
  a.timestamp_us = -7;
  auto decoded = wire::decode_media(wire::encode_audio("TR_a", a));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->kind, wire::kAudio);
  EXPECT_EQ(decoded->track_sid, "TR_a");
  EXPECT_EQ(decoded->audio.data, a.data);
  EXPECT_EQ(decoded->audio.num_channels, 2u);
  EXPECT_EQ(decoded->audio.timestamp_us, -7);

  auto img = I420Buffer::create(5, 3);  // odd sizes round the chroma planes up
  // Chroma is (5+1)/2 = 3 wide and (3+1)/2 = 2 high.
  EXPECT_EQ(img->u.size(), 3u * 2u);
  // Index 14 is the last luma byte of 5 x 3 and index 5 the last chroma byte of 3 x 2, so a plane
  // cut short fails the comparisons below.
  img->y[14] = 9;
  img->v[5] = 7;
  VideoFrame v{VideoRotation::R90, 123, img};
  decoded = wire::decode_media(wire::encode_video("TR_v", v));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->kind, wire::kVideo);
  EXPECT_EQ(decoded->video.rotation, VideoRotation::R90);
  EXPECT_EQ(decoded->video.buffer->y, img->y);
  EXPECT_EQ(decoded->video.buffer->v, img->v);

  std::string msg = wire::encode_audio("TR_a", a);
  // A truncated message must be refused whole, even when just its last byte is missing.
  for (size_t cut : {size_t(1), size_t(6), msg.size() - 1}) {
    SCOPED_TRACE(cut);
    EXPECT_FALSE(wire::decode_media(msg.substr(0, cut)).ok());
  }
}

TEST(WireTest, LowerLayersAverageThePixelsTheyCover) {
  auto img = I420Buffer::create(8, 4);
  for (uint32_t r = 0; r < 4; ++r) {
    for (uint32_t c = 0; c < 8; ++c) img->y[r * 8 + c] = static_cast<uint8_t>(r * 10 + c * 2);
  }
  // The top left block holds 0, 2, 10 and 12, mean 6. One block right adds 4, one block down adds
  // 20.
  auto half = wire::decimate(*img, 2);
  EXPECT_EQ(half->width, 4u);
  EXPECT_EQ(half->height, 2u);
  // (r*10 + c*2) averaged over each 2 x 2 block.
  EXPECT_EQ(half->y, (std::vector<uint8_t>{6, 10, 14, 18, 26, 30, 34, 38}));
  EXPECT_EQ(half->u.size(), 2u);
  auto quarter = wire::decimate(*I420Buffer::create(1280, 720), 4);
  EXPECT_EQ(quarter->width, 320u);
  EXPECT_EQ(quarter->height, 180u);
}

}  // namespace
