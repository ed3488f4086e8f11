/*
 * Pixel buffers are created, filled and released, and their geometry, reference counts and
 * contents are checked. The first tests cover plane layout, refused sizes and formats, and the
 * balance of retains and locks. The later ones convert ARGB pictures into two-plane buffers and
 * compare a partial update with a full conversion, reading both through visible_bytes so that
 * padding doesn't count. Created buffers are released by hand, and the process-wide count of live
 * buffers shows whether one was leaked.
 */
#include "apple/pixel_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "apple/pictures.h"

namespace apple {
namespace {

TEST(PixelBuffer, PlanesFollowTheFormatAndOddSizesRoundChromaUp) {
  struct Row {
    const char* name;
    OSType format;
    std::size_t width, height;
    std::size_t planes;  // as CVPixelBufferGetPlaneCount answers
    std::size_t chroma_width, chroma_height;
  };
  // Chroma sizes are half the picture's, rounded up: 5 by 3 gives (5+1)/2 = 3 by (3+1)/2 = 2, and
  // a single pixel still has one chroma sample. BGRA isn't planar, so its plane count is 0, not 1.
  const Row rows[] = {
      {"full range, even", kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 640, 480, 2, 320, 240},
      {"video range, odd", kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 5, 3, 2, 3, 2},
      {"one pixel", kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 1, 1, 2, 1, 1},
      {"BGRA", kCVPixelFormatType_32BGRA, 7, 3, 0, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CVPixelBufferRef pb = nullptr;
    ASSERT_EQ(CVPixelBufferCreate(nullptr, row.width, row.height, row.format, nullptr, &pb),
              kCVReturnSuccess);
    EXPECT_EQ(CVPixelBufferGetPixelFormatType(pb), row.format);
    EXPECT_EQ(CVPixelBufferGetWidth(pb), row.width);
    EXPECT_EQ(CVPixelBufferGetHeight(pb), row.height);
    EXPECT_EQ(CVPixelBufferGetPlaneCount(pb), row.planes);
    if (row.planes == 2) {
      EXPECT_EQ(CVPixelBufferGetWidthOfPlane(pb, 1), row.chroma_width);
      EXPECT_EQ(CVPixelBufferGetHeightOfPlane(pb, 1), row.chroma_height);
      EXPECT_GE(CVPixelBufferGetBytesPerRowOfPlane(pb, 0), row.width);
      // A chroma sample takes two bytes, Cb and Cr, so a picture 5 wide needs at least 3 * 2 = 6
      // bytes a row, more than its luma row shows. Rows may be padded, hence the lower bound.
      EXPECT_GE(CVPixelBufferGetBytesPerRowOfPlane(pb, 1), row.chroma_width * 2);
      // The last byte of each plane is writable without touching the other plane.
      auto* y = static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(pb, 0));
      auto* uv = static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(pb, 1));
      // The size uses the row stride, not the width, so padding is included when checking that
      // luma ends before chroma begins.
      std::size_t y_size = CVPixelBufferGetBytesPerRowOfPlane(pb, 0) * row.height;
      EXPECT_LE(y + y_size, uv);
      // For the 5 by 3 picture this is the stride times 1, plus 6 - 1: the last visible byte of
      // the second chroma row.
      uv[CVPixelBufferGetBytesPerRowOfPlane(pb, 1) * (row.chroma_height - 1) +
         row.chroma_width * 2 - 1] = 7;
    } else {
      EXPECT_GE(CVPixelBufferGetBytesPerRow(pb), row.width * 4);
      EXPECT_NE(CVPixelBufferGetBaseAddress(pb), nullptr);
    }
    // Plane 2 is past the end for both kinds of buffer and gives null.
    EXPECT_EQ(CVPixelBufferGetBaseAddressOfPlane(pb, 2), nullptr);
    CVPixelBufferRelease(pb);
  }
}

TEST(PixelBuffer, EmptyOrUnknownBuffersAreRefused) {
  struct Row {
    const char* name;
    std::size_t width, height;
    OSType format;
  };
  // The cast turns -2 into a huge unsigned width, and a row size computed from it would wrap
  // around, so it has to be refused before any such arithmetic is relied on.
  const Row rows[] = {
      {"zero width", 0, 4, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange},
      {"zero height", 4, 0, kCVPixelFormatType_32BGRA},
      {"negative width cast", static_cast<std::size_t>(-2), 4, kCVPixelFormatType_32BGRA},
      {"unknown format", 4, 4, 0x79343230},
  };
  auto live = control::live_pixel_buffers();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Starts as a non-null dummy so that the null check below proves that a refused creation
    // clears the output; it must never be released.
    CVPixelBufferRef pb = reinterpret_cast<CVPixelBufferRef>(1);
    EXPECT_EQ(CVPixelBufferCreate(nullptr, row.width, row.height, row.format, nullptr, &pb),
              kCVReturnInvalidArgument);
    EXPECT_EQ(pb, nullptr);
  }
  EXPECT_EQ(control::live_pixel_buffers(), live);
}

TEST(PixelBuffer, LastReleaseFreesAndUnbalancedUnlockIsAnError) {
  auto live = control::live_pixel_buffers();
  CVPixelBufferRef pb = nullptr;
  ASSERT_EQ(CVPixelBufferCreate(nullptr, 2, 2, kCVPixelFormatType_32BGRA, nullptr, &pb),
            kCVReturnSuccess);
  EXPECT_EQ(control::pixel_buffer_retain_count(pb), 1);
  EXPECT_EQ(CVPixelBufferRetain(pb), pb);
  EXPECT_EQ(control::pixel_buffer_retain_count(pb), 2);
  CVPixelBufferRelease(pb);
  // Two references less one leaves the buffer alive, so it still counts as one above the start.
  EXPECT_EQ(control::live_pixel_buffers(), live + 1);

  EXPECT_EQ(CVPixelBufferLockBaseAddress(pb, kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);
  EXPECT_EQ(CVPixelBufferUnlockBaseAddress(pb, kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);
  // The single lock was already undone by the line before, so this unlock has nothing to match.
  EXPECT_EQ(CVPixelBufferUnlockBaseAddress(pb, kCVPixelBufferLock_ReadOnly), kCVReturnError);

  CVPixelBufferRelease(pb);
  EXPECT_EQ(control::live_pixel_buffers(), live);
}

// The bytes of both planes a '420f' buffer shows (its row padding left out).
std::vector<std::uint8_t> visible_bytes(CVPixelBufferRef b) {
  std::vector<std::uint8_t> out;
  const std::size_t w = CVPixelBufferGetWidth(b), h = CVPixelBufferGetHeight(b);
  // Widths are in bytes. For 33 by 17, luma is 17 rows of 33 bytes and chroma 9 rows of (33+1)/2*2
  // = 34, so an odd width makes the chroma row the longer one.
  const std::size_t rows[2] = {h, (h + 1) / 2}, widths[2] = {w, (w + 1) / 2 * 2};
  for (std::size_t plane = 0; plane < 2; ++plane) {
    const auto* base = static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(b, plane));
    // Rows are stepped by stride but copied only to the visible width; padding bytes may differ
    // between two buffers that show the same picture.
    const std::size_t stride = CVPixelBufferGetBytesPerRowOfPlane(b, plane);
    for (std::size_t r = 0; r < rows[plane]; ++r)
      out.insert(out.end(), base + r * stride, base + r * stride + widths[plane]);
  }
  return out;
}

// A screen share converts only what changed into a buffer that held an older picture: the result
// must be what converting the whole new picture gives, wherever the change lies.
TEST(PixelBuffer, ConvertingTheChangedPartsGivesWhatTheWholePictureGives) {
  struct Row {
    const char* name;
    int w, h;
    std::vector<pictures::Rect> parts;
  };
  // Odd edges matter because a chroma sample covers a block of 2 by 2 pixels. The part at 3,5
  // starts inside the block of columns 2 and 3 and rows 4 and 5, so that sample also depends on
  // pixels outside the part.
  const Row rows[] = {
      {"odd corners inside", 64, 48, {{3, 5, 7, 9}}},
      {"odd picture, the last column and row", 33, 17, {{30, 14, 3, 3}}},
      {"one pixel at the far corner", 33, 17, {{32, 16, 1, 1}}},
      {"several parts, overlapping", 40, 30, {{1, 1, 10, 10}, {5, 5, 20, 3}, {39, 0, 1, 30}}},
      {"partly outside the picture", 40, 30, {{-5, -5, 10, 10}, {35, 25, 20, 20}}},
      {"one pixel picture", 1, 1, {{0, 0, 1, 1}}},
  };
  // The fixed seed repeats the same pictures on each run, so a failing row can be reproduced.
  std::mt19937 rng(7);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto before = pictures::Argb::blank(row.w, row.h);
    for (auto& byte : before.pixels) byte = std::uint8_t(rng());
    CVPixelBufferRef updated = nullptr, whole = nullptr;
    ASSERT_EQ(CVPixelBufferCreate(nullptr, row.w, row.h,
                                  kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, nullptr, &updated),
              kCVReturnSuccess);
    ASSERT_EQ(CVPixelBufferCreate(nullptr, row.w, row.h,
                                  kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, nullptr, &whole),
              kCVReturnSuccess);
    // The buffer must hold the complete old picture first, as the partial conversion relies on
    // what is already there outside the parts.
    ASSERT_TRUE(pictures::fill_nv12(before, updated));
    auto after = before;
    // Changes are clipped to the picture: in the 40 by 30 row, the part at -5,-5 alters columns
    // and rows 0 to 4, and the one at 35,25 alters columns 35 to 39 and rows 25 to 29. The colour
    // loop stops at 3, leaving each pixel's fourth byte as it was.
    for (const auto& r : row.parts)
      for (int y = std::max(0, r.y); y < std::min(row.h, r.y + r.h); ++y)
        for (int x = std::max(0, r.x); x < std::min(row.w, r.x + r.w); ++x)
          for (int c = 0; c < 3; ++c) after.pixels[(std::size_t(y) * row.w + x) * 4 + c] = std::uint8_t(rng());
    // The parts are passed unclipped, so the conversion itself has to cope with rectangles
    // reaching outside the picture.
    ASSERT_TRUE(pictures::fill_nv12_parts(after, updated, row.parts));
    ASSERT_TRUE(pictures::fill_nv12(after, whole));
    EXPECT_TRUE(visible_bytes(updated) == visible_bytes(whole))
        << "the buffer differs from a conversion of the whole new picture";
    CVPixelBufferRelease(updated);
    CVPixelBufferRelease(whole);
  }
}

TEST(PixelBuffer, ConvertingPartsIntoABufferOfAnotherSizeIsRefused) {
  auto picture = pictures::Argb::blank(16, 16);
  CVPixelBufferRef other = nullptr;
  ASSERT_EQ(CVPixelBufferCreate(nullptr, 8, 8, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange,
                                nullptr, &other),
            kCVReturnSuccess);
  // The part fits the 16 by 16 picture but not the 8 by 8 buffer; writing it by the picture's size
  // would run past the planes, so the call must return false.
  EXPECT_FALSE(pictures::fill_nv12_parts(picture, other, {{0, 0, 16, 16}}));
  CVPixelBufferRelease(other);
}

}  // namespace
}  // namespace apple
