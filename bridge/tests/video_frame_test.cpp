/*
 * Checks the bridge's video frame and frame buffer wrappers against the webrtc and apple
 * libraries, mostly by comparing object identity, strides and sample values. The shared fixture
 * counts live frame buffers and pixel buffers before a test and again after it, so a reference
 * that escapes fails the test even when its own checks pass. The tests move from building frames
 * and plain I420 buffers, through typed views and upcasts, to platform pixel buffers, pre-encoded
 * access units and packing into 32-bit RGB.
 */
#include "fenla_rtc/video_frame.h"

#include <gtest/gtest.h>

#include <functional>

#include "fenla_rtc/encoded_video_frame_buffer.h"
#include "webrtc/yuv_buffers.h"

namespace fenla_rtc {
namespace {

// Every buffer and pixel buffer a test makes is gone when it ends.
class VideoFrames : public ::testing::Test {
 protected:
  // The counts are a baseline and not assumed to be zero, so buffers already alive before the test
  // are not blamed on it.
  void SetUp() override {
    buffers_ = webrtc::control::live_video_frame_buffers();
    pixel_buffers_ = apple::control::live_pixel_buffers();
  }
  // Runs after the locals of the test body are destroyed, so smart pointers held there have let go
  // by the time the counts are compared.
  void TearDown() override {
    EXPECT_EQ(webrtc::control::live_video_frame_buffers(), buffers_) << "a frame buffer leaked";
    EXPECT_EQ(apple::control::live_pixel_buffers(), pixel_buffers_) << "a pixel buffer leaked";
  }

  // The caller owns the single reference that creation gives and must pass it on. EXPECT is used
  // because ASSERT cannot return from a function with a result, so a failed creation is recorded
  // and the test still goes on.
  static apple::CVPixelBufferRef pixel_buffer(int w, int h) {
    apple::CVPixelBufferRef pb = nullptr;
    EXPECT_EQ(
        apple::CVPixelBufferCreate(
            nullptr, w, h, apple::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, nullptr, &pb),
        apple::kCVReturnSuccess);
    return pb;
  }

 private:
  std::int64_t buffers_ = 0;
  std::int64_t pixel_buffers_ = 0;
};

TEST_F(VideoFrames, BuiltFrameReadsBackWhatWasSet) {
  struct Row {
    const char* name;
    std::int64_t timestamp_us;
    VideoRotation rotation;
  };
  // The timestamps cover zero, a negative value and the 64-bit maximum, so truncation shows up. A
  // detour through milliseconds would also be caught, as 1'700'000'000'123'456 would lose its last
  // 456.
  const Row rows[] = {
      {"zero", 0, VideoRotation::kVideoRotation_0},
      {"quarter turn", 1'700'000'000'123'456, VideoRotation::kVideoRotation_90},
      {"half turn", -5, VideoRotation::kVideoRotation_180},
      {"three quarters", INT64_MAX, VideoRotation::kVideoRotation_270},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto buffer = new_black_i420_buffer(6, 4, 6, 3, 3);
    ASSERT_TRUE(buffer);
    auto builder = new_video_frame_builder();
    builder->set_video_frame_buffer(*buffer);
    builder->set_timestamp_us(row.timestamp_us);
    builder->set_rotation(row.rotation);
    auto frame = builder->build();
    EXPECT_EQ(frame->timestamp_us(), row.timestamp_us);
    EXPECT_EQ(frame->rotation(), row.rotation);
    EXPECT_EQ(int(frame->rotation()), int(row.rotation)) << "rotation in degrees";
    auto back = frame->video_frame_buffer();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width(), 6);
    EXPECT_EQ(back->height(), 4);
    EXPECT_EQ(back->get().get(), buffer->get().get()) << "the frame shares, not copies";
    EXPECT_EQ(frame->get().timestamp_us(), row.timestamp_us);
  }
  // Building without a buffer is allowed: the frame exists, but its buffer accessor returns null,
  // which callers have to check.
  auto empty = new_video_frame_builder()->build();
  EXPECT_FALSE(empty->video_frame_buffer()) << "no buffer was set";
}

TEST_F(VideoFrames, BlackBufferKeepsItsStridesAndIsBlackOnEveryVisibleSample) {
  // A 5x3 picture has chroma planes of (5 + 1) / 2 = 3 by (3 + 1) / 2 = 2 samples. The three
  // strides differ from each other and from the widths, so a swapped or ignored stride is caught.
  auto b = new_black_i420_buffer(5, 3, 32, 20, 24);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->buffer_type(), VideoFrameBufferType::I420);
  EXPECT_EQ(b->stride_y(), 32);
  EXPECT_EQ(b->stride_u(), 20);
  EXPECT_EQ(b->stride_v(), 24);
  // Only samples inside the picture are read; the bytes between width and stride are not checked,
  // so nothing should rely on them.
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) ASSERT_EQ(b->data_y()[y * 32 + x], 0) << x << "," << y;
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      // Black needs chroma at 128, the neutral midpoint of 8-bit YUV; zeroed chroma planes would
      // give a coloured picture.
      ASSERT_EQ(b->data_u()[y * 20 + x], 128) << x << "," << y;
      ASSERT_EQ(b->data_v()[y * 24 + x], 128) << x << "," << y;
    }
}

TEST_F(VideoFrames, BlackBufferOfNoSizeOrShortStridesIsRefused) {
  struct Row {
    const char* name;
    std::int32_t w, h, sy, su, sv;
  };
  // The chroma limit rounds up: width 5 needs a stride of (5 + 1) / 2 = 3, so the row with a U
  // stride of 2 must fail, although a plain 5 / 2 would let it through.
  const Row rows[] = {
      {"zero width", 0, 2, 2, 1, 1},
      {"zero height", 2, 0, 2, 1, 1},
      {"negative width", -2, 2, 2, 1, 1},
      {"negative height", 2, -2, 2, 1, 1},
      {"Y stride below width", 4, 2, 3, 2, 2},
      {"U stride below odd chroma width", 5, 2, 5, 2, 3},
      {"V stride below chroma width", 4, 2, 4, 2, 1},
      {"negative strides", 2, 2, -2, -1, -1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(new_black_i420_buffer(row.w, row.h, row.sy, row.su, row.sv));
  }
}

TEST_F(VideoFrames, CopyIsIndependentOfItsSource) {
  auto source = new_black_i420_buffer(4, 4, 8, 4, 4);
  auto copy = copy_i420_buffer(*source);
  ASSERT_TRUE(copy);
  EXPECT_NE(copy->data_y(), source->data_y());
  EXPECT_EQ(copy->width(), 4);
  EXPECT_EQ(copy->height(), 4);
  // Write through the library's buffer behind the copy.
  auto* mutable_copy = static_cast<webrtc::I420Buffer*>(
      const_cast<webrtc::I420BufferInterface*>(copy->get()->GetI420()));
  // One luma and one chroma sample are changed, because a copy could duplicate one plane and still
  // share another. Both values differ from the black defaults of 0 and 128, so a leak into the
  // source is visible.
  mutable_copy->MutableDataY()[0] = 200;
  mutable_copy->MutableDataU()[1] = 7;
  EXPECT_EQ(source->data_y()[0], 0);
  EXPECT_EQ(source->data_u()[1], 128);
  EXPECT_EQ(copy->data_y()[0], 200);
}

TEST_F(VideoFrames, TypedViewsShareTheBufferAndAreEmptyForAnotherKind) {
  struct Row {
    const char* name;
    // A factory and not a finished buffer, so each buffer is made inside its own loop turn and the
    // table holds no extra reference to it.
    std::function<webrtc::scoped_refptr<webrtc::VideoFrameBuffer>()> make;
    VideoFrameBufferType type;
  };
  const Row rows[] = {
      {"I420", [] { return webrtc::I420Buffer::Create(4, 2); }, VideoFrameBufferType::I420},
      {"I420A", [] { return webrtc::I420ABuffer::Create(4, 2); }, VideoFrameBufferType::I420A},
      {"I422", [] { return webrtc::I422Buffer::Create(4, 2); }, VideoFrameBufferType::I422},
      {"I444", [] { return webrtc::I444Buffer::Create(4, 2); }, VideoFrameBufferType::I444},
      {"I010", [] { return webrtc::I010Buffer::Create(4, 2); }, VideoFrameBufferType::I010},
      {"NV12", [] { return webrtc::NV12Buffer::Create(4, 2); }, VideoFrameBufferType::NV12},
  };
  using T = VideoFrameBufferType;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    VideoFrameBuffer b(row.make());
    EXPECT_EQ(b.buffer_type(), row.type);
    // I420A is also an I420 picture; every other mismatch is empty.
    EXPECT_EQ(bool(b.get_i420()), row.type == T::I420 || row.type == T::I420A);
    EXPECT_EQ(bool(b.get_i420a()), row.type == T::I420A);
    EXPECT_EQ(bool(b.get_i422()), row.type == T::I422);
    EXPECT_EQ(bool(b.get_i444()), row.type == T::I444);
    EXPECT_EQ(bool(b.get_i010()), row.type == T::I010);
    EXPECT_EQ(bool(b.get_nv12()), row.type == T::NV12);

    auto i420 = b.to_i420();
    ASSERT_TRUE(i420);
    EXPECT_EQ(i420->width(), 4);
    EXPECT_EQ(i420->stride_y(), 4);
    // For I420 and I420A the conversion hands back the very same object, so writing through the
    // result would reach the source. The other four kinds get a new buffer.
    EXPECT_EQ(i420->get().get() == b.get().get(), row.type == T::I420 || row.type == T::I420A)
        << "only other kinds are converted";
  }
}

TEST_F(VideoFrames, UpcastsKeepTheSameBuffer) {
  VideoFrameBuffer i420(webrtc::I420Buffer::Create(2, 2));
  auto* raw = i420.get().get();
  // Comparing the end of the cast chain with the raw pointer from its start would expose any step
  // that converts or copies.
  std::unique_ptr<VideoFrameBuffer> up = yuv_to_vfb(yuv8_to_yuv(i420_to_yuv8(i420.get_i420())));
  EXPECT_EQ(up->get().get(), raw);

  VideoFrameBuffer nv12(webrtc::NV12Buffer::Create(2, 2));
  EXPECT_EQ(biyuv_to_vfb(biyuv8_to_biyuv(nv12_to_biyuv8(nv12.get_nv12())))->buffer_type(),
            VideoFrameBufferType::NV12);
  VideoFrameBuffer i010(webrtc::I010Buffer::Create(2, 2));
  auto yuv = yuv16b_to_yuv(i010_to_yuv16b(i010.get_i010()));
  // The stride of a 16-bit plane counts samples, not bytes: width 2 gives 2, although a row takes
  // 4 bytes.
  EXPECT_EQ(yuv->stride_y(), 2);
  VideoFrameBuffer i422(webrtc::I422Buffer::Create(2, 2));
  // 4:2:2 halves chroma across, so width 2 gives a U stride of 1, while 4:4:4 below keeps the full
  // 2.
  EXPECT_EQ(i422_to_yuv8(i422.get_i422())->stride_u(), 1);
  VideoFrameBuffer i444(webrtc::I444Buffer::Create(2, 2));
  EXPECT_EQ(i444_to_yuv8(i444.get_i444())->stride_u(), 2);
  VideoFrameBuffer i420a(webrtc::I420ABuffer::Create(2, 2));
  EXPECT_EQ(i420a_to_yuv8(i420a.get_i420a())->get().get(), i420a.get().get());
}

TEST_F(VideoFrames, PixelBufferLivesAsLongAsTheLastHolderOfItsNativeBuffer) {
  auto live = apple::control::live_pixel_buffers();
  auto pb = pixel_buffer(8, 6);  // retain count 1, handed over below
  auto native = new_native_buffer_from_platform_image_buffer(pb);
  ASSERT_TRUE(native);
  EXPECT_EQ(native->buffer_type(), VideoFrameBufferType::Native);
  EXPECT_EQ(native->width(), 8);
  EXPECT_EQ(native->height(), 6);
  EXPECT_EQ(apple::control::pixel_buffer_retain_count(pb), 1) << "the caller's reference went";
  // The pointer comes back without a reference for the caller to release: the test never releases
  // it, and the live count still returns to its start.
  EXPECT_EQ(native_buffer_to_platform_image_buffer(*native), pb);

  auto builder = new_video_frame_builder();
  builder->set_video_frame_buffer(*native);
  auto frame = builder->build();
  native.reset();
  EXPECT_EQ(apple::control::live_pixel_buffers(), live + 1) << "the frame still holds it";
  auto again = frame->video_frame_buffer();
  EXPECT_EQ(native_buffer_to_platform_image_buffer(*again), pb);
  EXPECT_EQ(again->to_i420()->width(), 8) << "the planar fallback reads the pixel buffer";
  // The builder goes together with the frame, so that only the wrapper in again can account for
  // the pixel buffer still being alive.
  frame.reset();
  builder.reset();
  EXPECT_EQ(apple::control::live_pixel_buffers(), live + 1) << "the last wrapper still holds it";
  again.reset();
  EXPECT_EQ(apple::control::live_pixel_buffers(), live);

  EXPECT_FALSE(new_native_buffer_from_platform_image_buffer(nullptr));
}

TEST_F(VideoFrames, OnlyPlatformBuffersGiveAPixelBuffer) {
  auto i420 = new_black_i420_buffer(2, 2, 2, 1, 1);
  EXPECT_EQ(native_buffer_to_platform_image_buffer(*i420), nullptr);
  VideoFrameBuffer nv12(webrtc::NV12Buffer::Create(2, 2));
  EXPECT_EQ(native_buffer_to_platform_image_buffer(nv12), nullptr);
  // An encoded buffer must answer null here and not have its payload taken for a pixel buffer. Its
  // conversion to I420 is null as well, so callers of to_i420 cannot assume a result.
  VideoFrameBuffer encoded(EncodedVideoFrameBuffer::Create(
      EncodedVideoCodec::H264, false, webrtc::EncodedImageBuffer::Create(4), 2, 2));
  EXPECT_EQ(native_buffer_to_platform_image_buffer(encoded), nullptr);
  EXPECT_FALSE(encoded.to_i420()) << "an access unit has no pixels";
}

TEST_F(VideoFrames, PreEncodedBufferIsFoundOnlyAmongPreEncodedOnes) {
  // The producer keeps its own pointers to the flag and the rate state, and requests made on the
  // buffer travel back through them. The test plays the producer by reading both afterwards.
  auto keyframe = std::make_shared<std::atomic<bool>>(false);
  auto rate = std::make_shared<EncodedRateState>();
  const std::uint8_t unit[] = {0, 0, 0, 1, 0x65};
  auto encoded = EncodedVideoFrameBuffer::Create(
      EncodedVideoCodec::AV1, true, webrtc::EncodedImageBuffer::Create(unit, sizeof unit), 640, 360,
      keyframe, rate);
  ASSERT_TRUE(encoded);
  webrtc::scoped_refptr<webrtc::VideoFrameBuffer> as_buffer = encoded;
  auto* found = EncodedVideoFrameBuffer::FromNative(as_buffer);
  ASSERT_EQ(found, encoded.get());
  EXPECT_EQ(found->codec(), EncodedVideoCodec::AV1);
  EXPECT_TRUE(found->delta());
  EXPECT_EQ(found->data()->size(), sizeof unit);
  EXPECT_EQ(found->width(), 640);
  EXPECT_EQ(found->height(), 360);

  found->request_keyframe();
  EXPECT_TRUE(keyframe->load());
  found->set_rate_control_request(2'500'000, 29.97);
  {
    // The rate fields are read under their lock, and the inner braces release it before the test
    // goes on.
    std::lock_guard lock(rate->lock);
    EXPECT_TRUE(rate->has_request);
    EXPECT_EQ(rate->bitrate_bps, 2'500'000u);
    EXPECT_DOUBLE_EQ(rate->framerate_fps, 29.97);
  }

  auto pb = pixel_buffer(2, 2);
  auto platform = new_native_buffer_from_platform_image_buffer(pb);
  // The platform buffer is the telling case: it reports the Native type, so that type alone cannot
  // mark a buffer as pre-encoded.
  EXPECT_EQ(EncodedVideoFrameBuffer::FromNative(platform->get()), nullptr);
  EXPECT_EQ(EncodedVideoFrameBuffer::FromNative(webrtc::I420Buffer::Create(2, 2)), nullptr);
  EXPECT_EQ(EncodedVideoFrameBuffer::FromNative(nullptr), nullptr);

  // A producer that shares neither flag nor rate state: the requests do nothing.
  auto bare = EncodedVideoFrameBuffer::Create(EncodedVideoCodec::VP8, false,
                                              webrtc::EncodedImageBuffer::Create(1), 2, 2);
  ASSERT_TRUE(bare);
  bare->request_keyframe();
  bare->set_rate_control_request(1, 1);

  // Creation returns null when the payload is missing or the width is zero, so the result must be
  // tested before use.
  EXPECT_FALSE(EncodedVideoFrameBuffer::Create(EncodedVideoCodec::VP9, false, nullptr, 2, 2));
  EXPECT_FALSE(EncodedVideoFrameBuffer::Create(EncodedVideoCodec::VP9, false,
                                               webrtc::EncodedImageBuffer::Create(1), 0, 2));
}

TEST_F(VideoFrames, PackingWritesEachByteOrderAndReportsLibyuvFailures) {
  // Saturated red in studio-range BT.601, so every channel is told apart.
  const std::uint8_t y[4] = {81, 81, 81, 81}, u[1] = {90}, v[1] = {240};
  std::uint8_t argb[16] = {};
  ASSERT_TRUE(i420_to_argb(y, 2, u, 1, v, 1, argb, 8, 2, 2));
  // libyuv's "ARGB" is B, G, R, A in memory.
  const std::uint8_t b = argb[0], g = argb[1], r = argb[2], a = argb[3];
  // The bounds leave room for rounding. Red comes to about 1.164 * (81 - 16) + 1.596 * (240 - 128)
  // = 254, while green and blue land at or just below zero and are clamped.
  EXPECT_GT(r, 240);
  EXPECT_LT(g, 16);
  EXPECT_LT(b, 16);
  EXPECT_EQ(a, 255);
  // Byte 12 starts the fourth pixel, which shares the single chroma sample with the first and so
  // must match it.
  EXPECT_EQ(argb[12], b);
  EXPECT_EQ(argb[14], r);

  struct Row {
    const char* name;
    decltype(&i420_to_argb) fn;
    std::uint8_t expected[4];
  };
  // The names list channels from the high byte of a little-endian word, so memory holds them
  // reversed. The expected bytes reuse the channels measured above, which keeps the rows free of
  // rounding differences.
  const Row rows[] = {
      {"BGRA", &i420_to_bgra, {a, r, g, b}},
      {"ABGR", &i420_to_abgr, {r, g, b, a}},
      {"RGBA", &i420_to_rgba, {a, b, g, r}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::uint8_t out[16] = {};
    ASSERT_TRUE(row.fn(y, 2, u, 1, v, 1, out, 8, 2, 2));
    for (int px = 0; px < 4; ++px)
      for (int c = 0; c < 4; ++c) EXPECT_EQ(out[4 * px + c], row.expected[c]) << px << "," << c;
    // A null Y plane makes libyuv return -1, which must surface as an error value carrying that
    // code.
    auto failed = row.fn(nullptr, 2, u, 1, v, 1, out, 8, 2, 2);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "libyuv error: -1");
  }
}

}  // namespace
}  // namespace fenla_rtc
