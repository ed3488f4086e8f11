/*
 * Makes CoreVideo pools of equally sized buffers and paints a moving test picture into a buffer. A
 * pool object owns one reference to its CoreVideo pool, hands it on when moved and releases it
 * when destroyed. Painting does not depend on the pool: it reads size and strides from the buffer
 * itself and writes the luma plane, then the chroma plane, under one lock.
 */
#include "fenla_core/pixel_buffer.h"

#include <algorithm>
#include <any>
#include <cstring>
#include <utility>

#include "base/log.h"

namespace fenla_core::pixel_buffer {

namespace {
base::log::Logger& log() {
  static base::log::Logger l = base::log::get("fenla_core::pixel_buffer");
  return l;
}
}  // namespace

std::optional<PixelBufferPool> PixelBufferPool::with_format(std::uint32_t width,
                                                            std::uint32_t height,
                                                            std::uint32_t pixel_format) {
  // The empty IOSurface dictionary is itself a request: it asks for IOSurface backing with default
  // options, so the key must stay although it holds nothing.
  apple::NSDictionary attributes{
      {apple::kCVPixelBufferPixelFormatTypeKey, std::int32_t(pixel_format)},
      {apple::kCVPixelBufferWidthKey, std::int32_t(width)},
      {apple::kCVPixelBufferHeightKey, std::int32_t(height)},
      {apple::kCVPixelBufferIOSurfacePropertiesKey, apple::NSDictionary{}},
      {apple::kCVPixelBufferMetalCompatibilityKey, true},
  };
  apple::CVPixelBufferPoolRef pool = nullptr;
  apple::CVReturn status = apple::CVPixelBufferPoolCreate(nullptr, nullptr, &attributes, &pool);
  if (status != apple::kCVReturnSuccess || !pool) {
    log().error("CVPixelBufferPoolCreate failed status={}", status);
    // Releasing null does nothing, so this also covers a failure that left no pool.
    apple::CVPixelBufferPoolRelease(pool);
    return std::nullopt;
  }
  return PixelBufferPool(pool, width, height);
}

PixelBufferPool::~PixelBufferPool() { apple::CVPixelBufferPoolRelease(pool_); }
PixelBufferPool::PixelBufferPool(PixelBufferPool&& o) noexcept
    : pool_(std::exchange(o.pool_, nullptr)), width_(o.width_), height_(o.height_) {}
PixelBufferPool& PixelBufferPool::operator=(PixelBufferPool&& o) noexcept {
  if (this != &o) {
    // The pool held so far is released before the new one is taken over; the check above keeps
    // self-assignment from releasing a pool that stays in use.
    apple::CVPixelBufferPoolRelease(pool_);
    pool_ = std::exchange(o.pool_, nullptr);
    width_ = o.width_;
    height_ = o.height_;
  }
  return *this;
}

apple::CVPixelBufferRef PixelBufferPool::create_pixel_buffer() const {
  apple::CVPixelBufferRef b = nullptr;
  if (apple::CVPixelBufferPoolCreatePixelBuffer(nullptr, pool_, &b) != apple::kCVReturnSuccess) {
    return nullptr;
  }
  return b;
}

void fill_test_pattern(apple::CVPixelBufferRef buffer, std::uint64_t n, std::uint16_t chroma) {
  const std::size_t w = apple::CVPixelBufferGetWidth(buffer);
  const std::size_t h = apple::CVPixelBufferGetHeight(buffer);
  if (apple::CVPixelBufferLockBaseAddress(buffer, 0) != apple::kCVReturnSuccess) return;
  auto* y_plane = static_cast<std::uint8_t*>(apple::CVPixelBufferGetBaseAddressOfPlane(buffer, 0));
  const std::size_t y_stride = apple::CVPixelBufferGetBytesPerRowOfPlane(buffer, 0);
  for (std::size_t y = 0; y < h; ++y) {
    // The level rises by one every three rows and wraps at 256. Row 6 has level 2 in frame 0 and
    // (12 + 6) / 3 = 6 in frame 3. Rows are found by stride, but only w bytes are written, so
    // padding stays untouched.
    std::memset(y_plane + y * y_stride, int(((4 * n + y) / 3) % 256), w);
  }
  if (w > 1) {
    auto* uv = static_cast<std::uint8_t*>(apple::CVPixelBufferGetBaseAddressOfPlane(buffer, 1));
    const std::size_t uv_stride = apple::CVPixelBufferGetBytesPerRowOfPlane(buffer, 1);
    const unsigned base_cb = chroma & 0xFF, base_cr = chroma >> 8;
    for (std::size_t r = 0; r < h / 2; ++r) {
      // Bands are 45 chroma rows high and shift every 30 frames, with f going through 0, 24, 48
      // and 72. For 0x64A0 the base is Cb 160 and Cr 100, so f = 72 gives 232 and 28; the limits
      // below stop other pairs from wrapping around.
      const unsigned f = unsigned(((n / 30) + (r / 45)) % 4) * 24;
      const auto cb = std::uint8_t(std::min(base_cb + f, 255u));
      const auto cr = std::uint8_t(base_cr >= f ? base_cr - f : 0);
      std::uint8_t* row = uv + r * uv_stride;
      for (std::size_t i = 0; i < w / 2; ++i) {
        row[2 * i] = cb;
        row[2 * i + 1] = cr;
      }
    }
  }
  apple::CVPixelBufferUnlockBaseAddress(buffer, 0);
}

}  // namespace fenla_core::pixel_buffer
