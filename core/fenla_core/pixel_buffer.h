// Pixel buffers without a camera or a screen: a pool of equal CoreVideo buffers and the moving
// test picture the synthetic camera and screen paint into them.
#pragma once

#include <cstdint>
#include <optional>

#include "apple/pixel_buffer.h"

namespace fenla_core::pixel_buffer {

// Any thread; CoreVideo's pool is safe for concurrent takes.
class PixelBufferPool {
 public:
  // None when CoreVideo cannot make the pool (logged).
  static std::optional<PixelBufferPool> with_format(std::uint32_t width, std::uint32_t height,
                                                    std::uint32_t pixel_format);
  ~PixelBufferPool();
  PixelBufferPool(PixelBufferPool&& o) noexcept;
  PixelBufferPool& operator=(PixelBufferPool&& o) noexcept;
  PixelBufferPool(const PixelBufferPool&) = delete;
  PixelBufferPool& operator=(const PixelBufferPool&) = delete;

  // A +1 buffer, or null when the pool has none to give.
  apple::CVPixelBufferRef create_pixel_buffer() const;
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  apple::CVPixelBufferPoolRef get() const { return pool_; }

 private:
  PixelBufferPool(apple::CVPixelBufferPoolRef pool, std::uint32_t width, std::uint32_t height)
      : pool_(pool), width_(width), height_(height) {}
  apple::CVPixelBufferPoolRef pool_;
  std::uint32_t width_;
  std::uint32_t height_;
};

// The chroma pairs: low byte the base Cb, high byte the base Cr.
inline constexpr std::uint16_t kScreenChroma = 0x64A0;
inline constexpr std::uint16_t kCameraChroma = 0xB068;

// Paints frame `frame_index` of the test picture into a biplanar 4:2:0 buffer: a luma ramp that
// moves with the frame and four tinted chroma bands. A buffer that cannot be locked is left as
// it is.
void fill_test_pattern(apple::CVPixelBufferRef buffer, std::uint64_t frame_index,
                       std::uint16_t chroma);

}  // namespace fenla_core::pixel_buffer
