#include "apple/pixel_buffer.h"

#include <gtest/gtest.h>

#include <cstring>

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
      EXPECT_GE(CVPixelBufferGetBytesPerRowOfPlane(pb, 1), row.chroma_width * 2);
      // The last byte of each plane is writable without touching the other plane.
      auto* y = static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(pb, 0));
      auto* uv = static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(pb, 1));
      std::size_t y_size = CVPixelBufferGetBytesPerRowOfPlane(pb, 0) * row.height;
      EXPECT_LE(y + y_size, uv);
      uv[CVPixelBufferGetBytesPerRowOfPlane(pb, 1) * (row.chroma_height - 1) +
         row.chroma_width * 2 - 1] = 7;
    } else {
      EXPECT_GE(CVPixelBufferGetBytesPerRow(pb), row.width * 4);
      EXPECT_NE(CVPixelBufferGetBaseAddress(pb), nullptr);
    }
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
  const Row rows[] = {
      {"zero width", 0, 4, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange},
      {"zero height", 4, 0, kCVPixelFormatType_32BGRA},
      {"negative width cast", static_cast<std::size_t>(-2), 4, kCVPixelFormatType_32BGRA},
      {"unknown format", 4, 4, 0x79343230},
  };
  auto live = control::live_pixel_buffers();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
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
  EXPECT_EQ(control::live_pixel_buffers(), live + 1);

  EXPECT_EQ(CVPixelBufferLockBaseAddress(pb, kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);
  EXPECT_EQ(CVPixelBufferUnlockBaseAddress(pb, kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);
  EXPECT_EQ(CVPixelBufferUnlockBaseAddress(pb, kCVPixelBufferLock_ReadOnly), kCVReturnError);

  CVPixelBufferRelease(pb);
  EXPECT_EQ(control::live_pixel_buffers(), live);
}

}  // namespace
}  // namespace apple
