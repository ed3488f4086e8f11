/*
 * Counts references to a heap object that holds a frame's pixels. Creation starts the count at 1,
 * and the release that brings it to 0 deletes the object.
 */
#include "fenla_desktop/kit/pixel_buffer_ref.h"

#include <atomic>

namespace fenla_desktop {

struct PixelBufferObject {
  std::atomic<long> count{1};
  kiln::PixelBuffer pixels;
};

PixelBufferRef pixel_buffer_create(kiln::PixelBuffer pixels) {
  auto* b = new PixelBufferObject;
  b->pixels = std::move(pixels);
  return b;
}

PixelBufferRef pixel_buffer_retain(PixelBufferRef buffer) {
  if (buffer) buffer->count.fetch_add(1, std::memory_order_relaxed);
  return buffer;
}

void pixel_buffer_release(PixelBufferRef buffer) {
  // fetch_sub gives the count before the subtraction, so 1 marks the last reference. The
  // acquire-release order makes other threads' use before their releases happen before the delete.
  if (buffer && buffer->count.fetch_sub(1, std::memory_order_acq_rel) == 1) delete buffer;
}

long pixel_buffer_retain_count(PixelBufferRef buffer) {
  return buffer ? buffer->count.load(std::memory_order_acquire) : 0;
}

uint32_t pixel_buffer_width(PixelBufferRef buffer) { return buffer ? buffer->pixels.width : 0; }
uint32_t pixel_buffer_height(PixelBufferRef buffer) { return buffer ? buffer->pixels.height : 0; }

std::shared_ptr<const kiln::PixelBuffer> pixel_buffer_surface(PixelBufferRef buffer) {
  if (!buffer) return nullptr;
  pixel_buffer_retain(buffer);
  // The deleter gives back the reference taken above instead of freeing the pixels, which live
  // inside the object.
  return std::shared_ptr<const kiln::PixelBuffer>(
      &buffer->pixels, [buffer](const kiln::PixelBuffer*) { pixel_buffer_release(buffer); });
}

}  // namespace fenla_desktop
