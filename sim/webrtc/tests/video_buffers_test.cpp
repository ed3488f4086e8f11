/*
 * Checks the video frame buffers end to end: creation, conversion to I420, reference counting,
 * pooling, scaling, and the crossing to and from macOS pixel buffers. Most pictures come from one
 * position-based pattern, so a sample that lands in the wrong place shows up as a wrong value. The
 * fixture counts live buffers around each test, which turns a forgotten reference into a failure.
 * Tests that build pixel buffers by hand must therefore release the reference they were given at
 * creation, once a wrapper has taken its own. The chroma pattern also depends on a global flag,
 * which has to be set before a picture is filled and stay unchanged until it is checked.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "apple/pixel_buffer.h"
#include "webrtc/objc_frame_buffer.h"
#include "webrtc/video_frame.h"
#include "webrtc/yuv_buffers.h"

namespace webrtc {
namespace {

// Every buffer and pixel buffer a test makes is gone when it ends.
class VideoBuffers : public ::testing::Test {
 protected:
  // The counts are taken as a baseline rather than expected to be zero, so buffers that were alive
  // before the test do not fail it.
  void SetUp() override {
    buffers_ = control::live_video_frame_buffers();
    pixel_buffers_ = apple::control::live_pixel_buffers();
  }
  // Runs after the test body has returned, when its local references are already gone; whatever is
  // still counted above the baseline is held by something that outlived the test.
  void TearDown() override {
    EXPECT_EQ(control::live_video_frame_buffers(), buffers_) << "a frame buffer leaked";
    EXPECT_EQ(apple::control::live_pixel_buffers(), pixel_buffers_) << "a pixel buffer leaked";
  }

 private:
  std::int64_t buffers_ = 0;
  std::int64_t pixel_buffers_ = 0;
};

// A luma value per pixel and a chroma value per 2x2 block, so a 4:2:0 reduction of even sizes
// is exact. libyuv scales odd sizes (3 rows to 2) with a filter, so those get flat chroma.
bool g_flat_chroma = false;
// The sum wraps modulo 256 on large pictures, which is harmless because filling and checking use
// the same function. In the 8x6 picture the last pixel (7, 5) is 16 + 21 + 85 = 122, so nothing
// wraps there.
std::uint8_t luma_at(int x, int y) { return std::uint8_t(16 + 3 * x + 17 * y); }
// Takes chroma block coordinates, not pixels. U rises and V falls with position, so swapped planes
// cannot pass: block (0, 0) is 40 in U and 200 in V.
std::uint8_t u_at(int cx, int cy) {
  return g_flat_chroma ? 77 : std::uint8_t(40 + 7 * cx + 11 * cy);
}
std::uint8_t v_at(int cx, int cy) {
  return g_flat_chroma ? 181 : std::uint8_t(200 - 5 * cx - 13 * cy);
}

// The ASSERT macros return from this helper only, so the first wrong sample ends the comparison
// but the calling test carries on. Rows are stepped by stride and read by width, so padding is not
// compared.
void expect_pattern(const I420BufferInterface& b) {
  for (int y = 0; y < b.height(); ++y)
    for (int x = 0; x < b.width(); ++x)
      ASSERT_EQ(b.DataY()[y * b.StrideY() + x], luma_at(x, y)) << "Y at " << x << "," << y;
  for (int cy = 0; cy < b.ChromaHeight(); ++cy)
    for (int cx = 0; cx < b.ChromaWidth(); ++cx) {
      ASSERT_EQ(b.DataU()[cy * b.StrideU() + cx], u_at(cx, cy)) << "U at " << cx << "," << cy;
      ASSERT_EQ(b.DataV()[cy * b.StrideV() + cx], v_at(cx, cy)) << "V at " << cx << "," << cy;
    }
}

// Fills planes of any subsampling: chroma sample (x, y) covers pixels (x << sx, y << sy).
template <class Sample>
void fill(Sample* y_plane, int stride_y, Sample* u, Sample* v, int stride_uv, int w, int h,
          int shift_x, int shift_y, int scale = 1) {
  // A scale of 4 lifts the 8-bit pattern into the 10-bit range of I010: 122 becomes 488, and
  // dropping the two low bits gives 122 back with no rounding.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) y_plane[y * stride_y + x] = Sample(luma_at(x, y) * scale);
  // A subsampled side rounds up, so a picture 5 wide has 3 chroma columns. One stride serves both
  // chroma planes, so callers need buffers whose U and V strides are equal.
  int cw = shift_x ? (w + 1) / 2 : w, ch = shift_y ? (h + 1) / 2 : h;
  for (int y = 0; y < ch; ++y)
    for (int x = 0; x < cw; ++x) {
      // Goes from chroma sample to pixel and then to 2x2 block, so all samples of a block get one
      // value and averaging them loses nothing. In I422 (shifts 1, 0) sample (3, 3) covers pixel
      // (6, 3) and takes block (3, 1), the same as sample (3, 2) above it.
      int bx = (x << shift_x) / 2, by = (y << shift_y) / 2;
      u[y * stride_uv + x] = Sample(u_at(bx, by) * scale);
      v[y * stride_uv + x] = Sample(v_at(bx, by) * scale);
    }
}

TEST_F(VideoBuffers, EveryKindConvertsToI420ExactlyOnKnownPixels) {
  struct Row {
    std::string name;
    std::function<scoped_refptr<VideoFrameBuffer>(int, int)> make;
  };
  // Each maker returns the common base type, so a single loop can check every format. The two
  // shifts passed to fill describe the format: 1, 0 halves chroma across only, 0, 0 keeps it full
  // size, and 1, 1 halves it both ways.
  const Row rows[] = {
      {"I422",
       [](int w, int h) {
         auto b = I422Buffer::Create(w, h);
         fill(b->MutableDataY(), b->StrideY(), b->MutableDataU(), b->MutableDataV(), b->StrideU(),
              w, h, 1, 0);
         return scoped_refptr<VideoFrameBuffer>(b);
       }},
      {"I444",
       [](int w, int h) {
         auto b = I444Buffer::Create(w, h);
         fill(b->MutableDataY(), b->StrideY(), b->MutableDataU(), b->MutableDataV(), b->StrideU(),
              w, h, 0, 0);
         return scoped_refptr<VideoFrameBuffer>(b);
       }},
      {"I010",
       [](int w, int h) {
         auto b = I010Buffer::Create(w, h);
         fill(b->MutableDataY(), b->StrideY(), b->MutableDataU(), b->MutableDataV(), b->StrideU(),
              w, h, 1, 1, 4);
         return scoped_refptr<VideoFrameBuffer>(b);
       }},
      {"NV12",
       [](int w, int h) {
         auto b = NV12Buffer::Create(w, h);
         for (int y = 0; y < h; ++y)
           for (int x = 0; x < w; ++x) b->MutableDataY()[y * b->StrideY() + x] = luma_at(x, y);
         for (int cy = 0; cy < b->ChromaHeight(); ++cy)
           for (int cx = 0; cx < b->ChromaWidth(); ++cx) {
             // NV12 keeps chroma in one plane of U, V pairs, so column cx starts at byte 2 * cx
             // and the stride counts bytes, not pairs.
             b->MutableDataUV()[cy * b->StrideUV() + 2 * cx] = u_at(cx, cy);
             b->MutableDataUV()[cy * b->StrideUV() + 2 * cx + 1] = v_at(cx, cy);
           }
         return scoped_refptr<VideoFrameBuffer>(b);
       }},
  };
  for (const auto& row : rows) {
    for (auto [w, h] : {std::pair{8, 6}, std::pair{5, 3}, std::pair{1, 1}}) {
      SCOPED_TRACE(row.name + " " + std::to_string(w) + "x" + std::to_string(h));
      // Must come before the maker runs, since fill reads the flag through u_at and v_at, and
      // expect_pattern reads it again afterwards. 5x3 and 1x1 turn it on, 8x6 leaves it off.
      g_flat_chroma = w % 2 || h % 2;
      auto source = row.make(w, h);
      auto i420 = source->ToI420();
      ASSERT_TRUE(i420);
      // None of these formats is I420, so the result has to be a new buffer and not the source
      // under another type.
      EXPECT_NE(static_cast<VideoFrameBuffer*>(i420.get()), source.get());
      EXPECT_EQ(i420->type(), VideoFrameBuffer::Type::kI420);
      EXPECT_EQ(i420->width(), w);
      EXPECT_EQ(i420->height(), h);
      expect_pattern(*i420);
    }
  }
  // The flag is global and the last size, 1x1, leaves it on; later tests in this process expect
  // the varying chroma.
  g_flat_chroma = false;
}

TEST_F(VideoBuffers, TypedViewsAnswerOnlyForTheirOwnKind) {
  scoped_refptr<VideoFrameBuffer> buffers[] = {I420Buffer::Create(4, 4), I420ABuffer::Create(4, 4),
                                               I422Buffer::Create(4, 4), I444Buffer::Create(4, 4),
                                               I010Buffer::Create(4, 4), NV12Buffer::Create(4, 4)};
  using T = VideoFrameBuffer::Type;
  for (const auto& b : buffers) {
    SCOPED_TRACE(int(b->type()));
    // I420A is an I420 picture with an added alpha plane, so it answers to both views. The other
    // formats answer to exactly one.
    EXPECT_EQ(b->GetI420() != nullptr, b->type() == T::kI420 || b->type() == T::kI420A);
    EXPECT_EQ(b->GetI420A() != nullptr, b->type() == T::kI420A);
    EXPECT_EQ(b->GetI422() != nullptr, b->type() == T::kI422);
    EXPECT_EQ(b->GetI444() != nullptr, b->type() == T::kI444);
    EXPECT_EQ(b->GetI010() != nullptr, b->type() == T::kI010);
    EXPECT_EQ(b->GetNV12() != nullptr, b->type() == T::kNV12);
  }
  // An I420 buffer is its own I420 picture: no copy.
  EXPECT_EQ(static_cast<VideoFrameBuffer*>(buffers[0]->ToI420().get()), buffers[0].get());
}

TEST_F(VideoBuffers, SizesAndStridesReadBackAndOddSizesRoundChromaUp) {
  // Without explicit strides the rows are packed: 5 bytes of luma, and (5 + 1) / 2 = 3 bytes for
  // each chroma row, with (3 + 1) / 2 = 2 chroma rows.
  auto tight = I420Buffer::Create(5, 3);
  ASSERT_TRUE(tight);
  EXPECT_EQ(tight->StrideY(), 5);
  EXPECT_EQ(tight->StrideU(), 3);
  EXPECT_EQ(tight->StrideV(), 3);
  EXPECT_EQ(tight->ChromaWidth(), 3);
  EXPECT_EQ(tight->ChromaHeight(), 2);

  // Three different strides, each wider than its row, so a getter or an offset that uses the wrong
  // plane's stride is noticed.
  auto padded = I420Buffer::Create(5, 3, 64, 40, 48);
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->StrideY(), 64);
  EXPECT_EQ(padded->StrideU(), 40);
  EXPECT_EQ(padded->StrideV(), 48);
  // The planes do not overlap: the last sample of each is its own.
  padded->MutableDataY()[64 * 2 + 4] = 1;
  // Row 1, column 2 is the last visible sample of a 3x2 chroma plane. The luma and U samples are
  // read back after V is written, so a later plane laid over an earlier one would have changed
  // them.
  padded->MutableDataU()[40 * 1 + 2] = 2;
  padded->MutableDataV()[48 * 1 + 2] = 3;
  EXPECT_EQ(padded->DataY()[64 * 2 + 4], 1);
  EXPECT_EQ(padded->DataU()[40 * 1 + 2], 2);

  auto nv12 = NV12Buffer::Create(5, 3);
  ASSERT_TRUE(nv12);
  // Three U, V pairs make 6 bytes, one more than the luma width of 5.
  EXPECT_EQ(nv12->StrideUV(), 6);
  EXPECT_EQ(nv12->ChromaHeight(), 2);
  auto i422 = I422Buffer::Create(5, 3);
  EXPECT_EQ(i422->ChromaWidth(), 3);
  // I422 halves chroma across but not down, so all 3 rows remain.
  EXPECT_EQ(i422->ChromaHeight(), 3);
}

TEST_F(VideoBuffers, EmptyNegativeOrUnderStridedBuffersAreRefused) {
  struct Row {
    const char* name;
    int w, h, sy, su, sv;
  };
  // Each row breaks one rule and keeps the other values plausible. At 5x3 the smallest strides are
  // 5, 3 and 3, so 4, 2 and 2 are each one byte short. The last row asks for 2^40 luma samples,
  // which does not fit a 32-bit size.
  const Row rows[] = {
      {"zero width", 0, 4, 4, 2, 2},
      {"zero height", 4, 0, 4, 2, 2},
      {"negative width", -4, 4, 4, 2, 2},
      {"negative height", 4, -2, 4, 2, 2},
      {"Y stride short", 5, 3, 4, 3, 3},
      {"U stride short", 5, 3, 5, 2, 3},
      {"V stride short", 5, 3, 5, 3, 2},
      {"negative stride", 4, 4, -4, 2, 2},
      {"too large", 1 << 20, 1 << 20, 1 << 20, 1 << 19, 1 << 19},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(I420Buffer::Create(row.w, row.h, row.sy, row.su, row.sv));
  }
  EXPECT_FALSE(I420Buffer::Create(0, 0));
  EXPECT_FALSE(I422Buffer::Create(-1, 2));
  EXPECT_FALSE(I444Buffer::Create(2, 0));
  EXPECT_FALSE(I010Buffer::Create(0, 2));
  EXPECT_FALSE(I420ABuffer::Create(2, -2));
  EXPECT_FALSE(NV12Buffer::Create(0, 2));
  // The luma stride of 5 is enough here; only the chroma stride is one byte under the three pairs.
  EXPECT_FALSE(NV12Buffer::Create(5, 3, 5, 5)) << "interleaved chroma needs 6 bytes a row";
}

TEST_F(VideoBuffers, SetBlackTouchesOnlyVisibleSamplesAndCopiesAreIndependent) {
  auto b = I420Buffer::Create(3, 3, 8, 6, 7);
  ASSERT_TRUE(b);
  // The fill covers whole strides, padding included, so the checks below can tell a write past the
  // visible width from one that stayed inside it.
  std::memset(b->MutableDataY(), 0x55, 8 * 3);
  std::memset(b->MutableDataU(), 0x55, 6 * 2);
  std::memset(b->MutableDataV(), 0x55, 7 * 2);
  I420Buffer::SetBlack(b.get());
  // Black is luma 0 with chroma 128, the neutral value. Columns 3 to 7 are padding and must keep
  // the fill value.
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 8; ++x) EXPECT_EQ(b->DataY()[y * 8 + x], x < 3 ? 0 : 0x55);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 6; ++x) EXPECT_EQ(b->DataU()[y * 6 + x], x < 2 ? 128 : 0x55);
    for (int x = 0; x < 7; ++x) EXPECT_EQ(b->DataV()[y * 7 + x], x < 2 ? 128 : 0x55);
  }

  auto copy = I420Buffer::Copy(*b);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->StrideY(), 3) << "copies are tightly packed";
  // The copy is changed and the source read back, then untouched samples of the copy are read to
  // show that the black values were carried over.
  copy->MutableDataY()[0] = 99;
  copy->MutableDataU()[0] = 1;
  EXPECT_EQ(b->DataY()[0], 0);
  EXPECT_EQ(b->DataU()[0], 128);
  EXPECT_EQ(copy->DataY()[1], 0);
  EXPECT_EQ(copy->DataV()[1], 128);
}

TEST_F(VideoBuffers, ReferencesKeepABufferAliveUntilTheLastOneGoes) {
  auto before = control::live_video_frame_buffers();
  scoped_refptr<VideoFrameBuffer> a = I420Buffer::Create(2, 2);
  EXPECT_EQ(control::live_video_frame_buffers(), before + 1);
  {
    // From here the buffer is held by a, b, frame and copy. Clearing a below must not free it, and
    // the live count stays one up because it counts buffers, not references.
    scoped_refptr<VideoFrameBuffer> b = a;
    auto frame = VideoFrame::Builder().set_video_frame_buffer(a).build();
    VideoFrame copy = frame;
    a = nullptr;
    EXPECT_EQ(control::live_video_frame_buffers(), before + 1);
    // Moving hands the reference over and leaves b empty, so the end of the scope releases it
    // once, through moved.
    scoped_refptr<VideoFrameBuffer> moved = std::move(b);
    EXPECT_FALSE(b);
  }
  EXPECT_EQ(control::live_video_frame_buffers(), before);
}

TEST_F(VideoBuffers, ReferencesTakenOnManyThreadsBalance) {
  auto buffer = I420Buffer::Create(4, 4);
  {
    std::vector<std::thread> threads;
    // Every pass takes and drops references through both a smart pointer and a frame, so four
    // threads keep changing one counter at the same time.
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&buffer] {
        for (int i = 0; i < 20000; ++i) {
          scoped_refptr<VideoFrameBuffer> copy = buffer;
          auto frame = VideoFrame::Builder().set_video_frame_buffer(copy).build();
        }
      });
    }
    // The joins come before the count is read: a running thread could still hold a reference and
    // make a correct count look wrong.
    for (auto& t : threads) t.join();
  }
  // A lost update would leave the count above one (a leak) or free the buffer early.
  EXPECT_TRUE(static_cast<RefCountedObject<I420Buffer>*>(buffer.get())->HasOneRef());
}

TEST_F(VideoBuffers, FrameBuilderKeepsWhatWasSet) {
  auto buffer = I420Buffer::Create(6, 4);
  // The values sit where a narrower or differently signed field would alter them: a negative time
  // in microseconds, and an RTP timestamp 16 below the 32-bit wrap.
  auto frame = VideoFrame::Builder()
                   .set_video_frame_buffer(buffer)
                   .set_timestamp_us(-1'234'567)
                   .set_rtp_timestamp(0xFFFFFFF0u)
                   .set_rotation(kVideoRotation_270)
                   .build();
  EXPECT_EQ(frame.video_frame_buffer().get(), static_cast<VideoFrameBuffer*>(buffer.get()));
  EXPECT_EQ(frame.timestamp_us(), -1'234'567);
  EXPECT_EQ(frame.timestamp(), 0xFFFFFFF0u);
  EXPECT_EQ(frame.rotation(), kVideoRotation_270);
  EXPECT_EQ(frame.width(), 6);
  EXPECT_EQ(frame.height(), 4);
  EXPECT_EQ(VideoFrame().width(), 0) << "a frame without a buffer has no size";
}

// --- the macOS buffer classes -----------------------------------------------------------------

apple::CVPixelBufferRef make_pixel_buffer(apple::OSType format, int w, int h) {
  // The caller owns the returned reference and has to release it. A failed creation is reported
  // without stopping the test, and pb starts as null so that a caller can check for it.
  apple::CVPixelBufferRef pb = nullptr;
  EXPECT_EQ(apple::CVPixelBufferCreate(nullptr, w, h, format, nullptr, &pb),
            apple::kCVReturnSuccess);
  return pb;
}

TEST_F(VideoBuffers, PixelBufferReadsAsI420ExactlyWhateverItsRowPadding) {
  // The chroma varies even at 5x3, unlike in the conversion test above: both layouts are 4:2:0, so
  // chroma is only separated into two planes and no scaling filter alters it.
  for (auto [w, h] : {std::pair{8, 6}, std::pair{5, 3}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    auto pb = make_pixel_buffer(apple::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, w, h);
    auto* y = static_cast<std::uint8_t*>(apple::CVPixelBufferGetBaseAddressOfPlane(pb, 0));
    auto* uv = static_cast<std::uint8_t*>(apple::CVPixelBufferGetBaseAddressOfPlane(pb, 1));
    // The row length is asked from the buffer because it may exceed the width; stepping by w would
    // put every row after the first in the wrong place.
    int sy = int(apple::CVPixelBufferGetBytesPerRowOfPlane(pb, 0));
    int suv = int(apple::CVPixelBufferGetBytesPerRowOfPlane(pb, 1));
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) y[r * sy + c] = luma_at(c, r);
    for (int r = 0; r < (h + 1) / 2; ++r)
      for (int c = 0; c < (w + 1) / 2; ++c) {
        uv[r * suv + 2 * c] = u_at(c, r);
        uv[r * suv + 2 * c + 1] = v_at(c, r);
      }
    auto native = make_ref_counted<ObjCFrameBuffer>(apple::make<RTCCVPixelBuffer>(pb).get());
    // Drops the reference from creation. The wrapper inside native keeps the pixel buffer alive
    // for the conversion, and the fixture sees it freed when native goes.
    apple::CVPixelBufferRelease(pb);
    EXPECT_EQ(native->type(), VideoFrameBuffer::Type::kNative);
    EXPECT_EQ(native->width(), w);
    EXPECT_EQ(native->height(), h);
    auto i420 = native->ToI420();
    ASSERT_TRUE(i420);
    expect_pattern(*i420);
  }
}

// A captured frame of w x h as the camera and the screen hand it over: an NV12 pixel buffer
// (rows padded to 64 bytes, so every stride is larger than the width) behind a native buffer.
scoped_refptr<VideoFrameBuffer> captured_frame(int w, int h, int n) {
  auto pb = make_pixel_buffer(apple::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, w, h);
  // A null result makes the caller's ASSERT_TRUE stop the test before any plane is touched.
  if (!pb) return nullptr;
  auto* y = static_cast<std::uint8_t*>(apple::CVPixelBufferGetBaseAddressOfPlane(pb, 0));
  auto* uv = static_cast<std::uint8_t*>(apple::CVPixelBufferGetBaseAddressOfPlane(pb, 1));
  const int sy = int(apple::CVPixelBufferGetBytesPerRowOfPlane(pb, 0));
  const int suv = int(apple::CVPixelBufferGetBytesPerRowOfPlane(pb, 1));
  // Adding n to the luma makes successive frames of one size differ, so a stale picture from a
  // pool cannot match the new frame. Chroma does not depend on n.
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) y[r * sy + c] = std::uint8_t(luma_at(c, r) + n);
  for (int r = 0; r < (h + 1) / 2; ++r)
    for (int c = 0; c < (w + 1) / 2; ++c) {
      uv[r * suv + 2 * c] = u_at(c, r);
      uv[r * suv + 2 * c + 1] = v_at(c, r);
    }
  auto native = make_ref_counted<ObjCFrameBuffer>(apple::make<RTCCVPixelBuffer>(pb).get());
  apple::CVPixelBufferRelease(pb);
  return native;
}

bool same_picture(const I420BufferInterface& a, const I420BufferInterface& b) {
  // The sizes are compared first because the loops below use the dimensions of a to read from both
  // pictures.
  if (a.width() != b.width() || a.height() != b.height()) return false;
  // Compares row by row over the visible width, since two equal pictures may have different
  // strides and different bytes in their padding.
  for (int y = 0; y < a.height(); ++y)
    if (std::memcmp(a.DataY() + y * a.StrideY(), b.DataY() + y * b.StrideY(), a.width())) return false;
  for (int y = 0; y < a.ChromaHeight(); ++y)
    if (std::memcmp(a.DataU() + y * a.StrideU(), b.DataU() + y * b.StrideU(), a.ChromaWidth()) ||
        std::memcmp(a.DataV() + y * a.StrideV(), b.DataV() + y * b.StrideV(), a.ChromaWidth()))
      return false;
  return true;
}

TEST_F(VideoBuffers, PooledPicturesComeBackOnlyOnceEveryHolderLetGo) {
  I420BufferPool pool(2);
  auto first = pool.CreateBuffer(64, 36);
  ASSERT_TRUE(first);
  // A plain pointer, kept only to recognise the picture again. A second reference would keep it in
  // use and it could not be reused.
  const I420Buffer* at = first.get();
  auto second = pool.CreateBuffer(64, 36);
  EXPECT_NE(second.get(), at) << "a picture still held was handed out again";
  scoped_refptr<VideoFrameBuffer> in_flight = first;  // a frame on its way to the encoder
  first = nullptr;
  // Both pictures are still held, one by in_flight and one by second, so a capacity of two leaves
  // none free. The check accepts any answer except the picture in flight.
  auto third = pool.CreateBuffer(64, 36);
  EXPECT_NE(third.get(), at) << "a picture still held by a frame was handed out again";
  in_flight = nullptr;
  second = nullptr;
  third = nullptr;
  // The returned reference is a temporary that dies with this statement, so the picture is free
  // again for the request of another size below.
  EXPECT_EQ(pool.CreateBuffer(64, 36).get(), at) << "a free picture was not reused";
  EXPECT_EQ(pool.size(), 2u) << "the pool kept more than its capacity";
  // Another size replaces a free picture rather than growing the pool.
  auto other = pool.CreateBuffer(32, 18);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->width(), 32);
  EXPECT_EQ(pool.size(), 2u);
  EXPECT_FALSE(pool.CreateBuffer(0, 18));
  EXPECT_FALSE(pool.CreateBuffer(-4, 18));
}

TEST_F(VideoBuffers, AnI420FrameIsUsedAsItIsAndOthersAreReadIntoThePool) {
  I420BufferPool pool(2);
  auto own = I420Buffer::Create(8, 6);
  // Address equality shows that no copy was made, and the empty pool confirms that it was not even
  // asked for a picture.
  EXPECT_EQ(PooledI420(*own, pool).get(), static_cast<I420BufferInterface*>(own.get()));
  EXPECT_EQ(pool.size(), 0u) << "an I420 frame was copied";
  auto nv12 = NV12Buffer::Create(8, 6);
  ASSERT_TRUE(nv12);
  auto read = PooledI420(*nv12, pool);
  ASSERT_TRUE(read);
  // The test writes no samples into the NV12 buffer. Both sides are read from the same source, so
  // what matters is that the pooled and the direct conversion agree.
  EXPECT_TRUE(same_picture(*read, *nv12->ToI420()));
  EXPECT_EQ(pool.size(), 1u);
  auto wrong_size = I420Buffer::Create(4, 4);
  // The target is 4x4 and the source 8x6; the call has to report failure, not crop or scale.
  EXPECT_FALSE(nv12->ToI420Into(*wrong_size)) << "a picture of another size was written";
}

// Captured frames of awkward sizes, and a size that changes with every frame, through the path
// a sender takes: read once into its pool, then scaled to the smaller layers.
TEST_F(VideoBuffers, AwkwardCapturedFramesAreReadAndScaledWithinTheirPlanes) {
  struct Row {
    const char* name;
    int w, h;
  };
  const Row rows[] = {
      {"one pixel", 1, 1},           {"odd both ways", 17, 9},     {"one row", 33, 1},
      {"one column", 1, 31},         {"wider than 4096", 4097, 3}, {"720p and one", 1281, 721},
      {"even", 64, 36},
  };
  // One pool for each layer, so the sizes requested from each follow the captured frames. A
  // picture is held for one pass of the inner loop only, which leaves it free for the next.
  I420BufferPool read(3), half(3), quarter(3);
  int n = 0;
  for (int round = 0; round < 2; ++round) {  // the second round reuses what the pools kept
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      auto frame = captured_frame(row.w, row.h, n++);
      ASSERT_TRUE(frame);
      auto full = PooledI420(*frame, read);
      ASSERT_TRUE(full);
      // The direct conversion goes into a buffer outside the pool, which makes it an independent
      // reference, also when the pooled picture held another frame before.
      EXPECT_TRUE(same_picture(*full, *frame->ToI420())) << "the pooled read differs";
      for (auto [pool, scale] : {std::pair{&half, 2}, std::pair{&quarter, 4}}) {
        // Integer division would give 0 for the one-pixel sides, and empty buffers are refused, so
        // each side stays at least 1. 17x9 becomes 8x4 and 4x2; 33x1 becomes 16x1 and 8x1.
        const int w = std::max(1, row.w / scale), h = std::max(1, row.h / scale);
        auto scaled = ScaledI420(*full, w, h, *pool);
        ASSERT_TRUE(scaled);
        EXPECT_EQ(scaled->width(), w);
        EXPECT_EQ(scaled->height(), h);
      }
    }
  }
  // Seven sizes went through twice, yet the pool may keep no more than its capacity: old sizes
  // have to make way for new ones.
  EXPECT_LE(read.size(), 3u);
}

TEST_F(VideoBuffers, BgraPixelBufferReadsAsStudioRangeI420) {
  struct Row {
    const char* name;
    std::uint8_t b, g, r;
    std::uint8_t y, u, v;
  };
  // Studio range puts black at luma 16 and white at 235, not 0 and 255. Both are colourless, so U
  // and V rest at 128.
  const Row rows[] = {
      {"black", 0, 0, 0, 16, 128, 128},
      {"white", 255, 255, 255, 235, 128, 128},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto pb = make_pixel_buffer(apple::kCVPixelFormatType_32BGRA, 4, 2);
    auto* px = static_cast<std::uint8_t*>(apple::CVPixelBufferGetBaseAddress(pb));
    int stride = int(apple::CVPixelBufferGetBytesPerRow(pb));
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 4; ++c) {
        std::uint8_t* p = px + r * stride + 4 * c;
        // In memory the bytes run blue, green, red, alpha.
        p[0] = row.b, p[1] = row.g, p[2] = row.r, p[3] = 255;
      }
    auto objc = apple::make<RTCCVPixelBuffer>(pb);
    apple::CVPixelBufferRelease(pb);
    auto i420 = objc->toI420();
    ASSERT_TRUE(i420);
    const auto& b = *i420->nativeI420Buffer();
    EXPECT_EQ(b.DataY()[0], row.y);
    // The last pixel of the second row, which is right only if the conversion honoured the row
    // stride of the source. The chroma checks below read the second of the two blocks in a 4x2
    // picture.
    EXPECT_EQ(b.DataY()[b.StrideY() + 3], row.y);
    EXPECT_EQ(b.DataU()[1], row.u);
    EXPECT_EQ(b.DataV()[1], row.v);
  }
}

TEST_F(VideoBuffers, PlatformBufferHoldsThePixelBufferUntilTheLastReference) {
  auto pb = make_pixel_buffer(apple::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 4, 4);
  apple::CVPixelBufferRetain(pb);  // the test's own look at it
  scoped_refptr<VideoFrameBuffer> native;
  {
    auto objc = apple::make<RTCCVPixelBuffer>(pb);
    // Three references: the one from creation, the test's own, and the one the wrapper took.
    EXPECT_EQ(apple::control::pixel_buffer_retain_count(pb), 3);
    native = make_ref_counted<ObjCFrameBuffer>(objc.get());
  }
  // The local wrapper pointer is gone by now, but native still holds the wrapper, and so its pixel
  // buffer reference. That one and the test's own make 2.
  apple::CVPixelBufferRelease(pb);  // the capture's reference
  EXPECT_EQ(apple::control::pixel_buffer_retain_count(pb), 2);
  auto frame = VideoFrame::Builder().set_video_frame_buffer(native).build();
  native = nullptr;
  EXPECT_EQ(apple::control::pixel_buffer_retain_count(pb), 2) << "the frame still holds it";
  // Assigning an empty frame drops the last link of the chain: the frame lets go of the native
  // buffer, that of the wrapper, and that of the pixel buffer. Only the test's reference remains.
  frame = VideoFrame();
  EXPECT_EQ(apple::control::pixel_buffer_retain_count(pb), 1);
  apple::CVPixelBufferRelease(pb);
}

// A native buffer of another class, as a pre-encoded frame is.
class ForeignNative : public VideoFrameBuffer {
 public:
  // Reports the same type as ObjCFrameBuffer, so the type alone cannot tell whether a native
  // buffer has a platform object behind it.
  Type type() const override { return Type::kNative; }
  int width() const override { return 2; }
  int height() const override { return 2; }
  // There is no picture to offer as I420 either, so a conversion cannot serve as a fallback.
  scoped_refptr<I420BufferInterface> ToI420() override { return nullptr; }
};

TEST_F(VideoBuffers, PlatformObjectOfABuffer) {
  auto pb = make_pixel_buffer(apple::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 2, 2);
  auto objc = apple::make<RTCCVPixelBuffer>(pb);
  apple::CVPixelBufferRelease(pb);
  auto native = make_ref_counted<ObjCFrameBuffer>(objc.get());
  // The platform object that went in comes back out, not a new wrapper around the same pixels.
  EXPECT_EQ(ToObjCVideoFrameBuffer(native).get(), objc.get());

  scoped_refptr<VideoFrameBuffer> i420 = I420Buffer::Create(2, 2);
  auto wrapped = ToObjCVideoFrameBuffer(i420);
  auto* as_i420 = apple::cast<RTCI420Buffer>(wrapped.get());
  ASSERT_NE(as_i420, nullptr);
  // An I420 buffer is wrapped without copying: the object's inner buffer is the one passed in. The
  // cast to the pixel buffer class gives null because the wrapper belongs to another class.
  EXPECT_EQ(static_cast<VideoFrameBuffer*>(as_i420->nativeI420Buffer().get()), i420.get());
  EXPECT_EQ(apple::cast<RTCCVPixelBuffer>(wrapped.get()), nullptr);

  // Neither a native buffer of an unknown class nor a null buffer has a platform object, and both
  // give an empty result.
  EXPECT_FALSE(ToObjCVideoFrameBuffer(make_ref_counted<ForeignNative>()));
  EXPECT_FALSE(ToObjCVideoFrameBuffer(nullptr));
}

}  // namespace
}  // namespace webrtc
