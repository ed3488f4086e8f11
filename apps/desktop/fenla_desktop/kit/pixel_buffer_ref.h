// A reference-counted video frame handle with the CoreVideo calling convention: whoever holds a
// reference releases it once, and a retain adds one. The pixels are kiln's PixelBuffer, so the
// renderer can draw them as a surface. Retain and release may come from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "kiln/scene.h"

namespace fenla_desktop {

struct PixelBufferObject;
using PixelBufferRef = PixelBufferObject*;

// A new buffer holding `pixels`, with a retain count of 1 owned by the caller.
PixelBufferRef pixel_buffer_create(kiln::PixelBuffer pixels);
// Adds a reference; answers `buffer`. Null is passed through.
PixelBufferRef pixel_buffer_retain(PixelBufferRef buffer);
// Drops a reference; the last one frees the buffer. Null is ignored.
void pixel_buffer_release(PixelBufferRef buffer);
// The number of references held now (for tests and leak checks).
long pixel_buffer_retain_count(PixelBufferRef buffer);
uint32_t pixel_buffer_width(PixelBufferRef buffer);
uint32_t pixel_buffer_height(PixelBufferRef buffer);
// The pixels for kiln's surface painting; the handle holds one more reference on `buffer`
// and releases it when the last copy of the handle (the scene's) goes.
std::shared_ptr<const kiln::PixelBuffer> pixel_buffer_surface(PixelBufferRef buffer);

// Owns one reference: released on destruction. Move-only.
class OwnedPixelBuffer {
 public:
  OwnedPixelBuffer() = default;
  // Takes over the caller's reference.
  explicit OwnedPixelBuffer(PixelBufferRef buffer) : buffer_(buffer) {}
  OwnedPixelBuffer(OwnedPixelBuffer&& o) noexcept : buffer_(o.buffer_) { o.buffer_ = nullptr; }
  OwnedPixelBuffer& operator=(OwnedPixelBuffer&& o) noexcept {
    if (this != &o) {
      pixel_buffer_release(buffer_);
      buffer_ = o.buffer_;
      o.buffer_ = nullptr;
    }
    return *this;
  }
  OwnedPixelBuffer(const OwnedPixelBuffer&) = delete;
  OwnedPixelBuffer& operator=(const OwnedPixelBuffer&) = delete;
  ~OwnedPixelBuffer() { pixel_buffer_release(buffer_); }

  PixelBufferRef get() const { return buffer_; }
  explicit operator bool() const { return buffer_ != nullptr; }

 private:
  PixelBufferRef buffer_ = nullptr;
};

}  // namespace fenla_desktop
