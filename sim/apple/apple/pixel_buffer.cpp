#include "apple/pixel_buffer.h"

#include <atomic>
#include <vector>

namespace apple {

struct __CVBuffer {
  std::atomic<std::int64_t> refs{1};
  std::atomic<int> locks{0};
  OSType format = 0;
  std::size_t width = 0;
  std::size_t height = 0;
  struct Plane {
    std::size_t width, height, bytes_per_row, offset;
  };
  std::vector<Plane> planes;
  std::vector<std::uint8_t> bytes;
};

namespace {

std::atomic<std::int64_t> g_live{0};

// CoreVideo pads rows; 64-byte rows keep callers honest about strides.
std::size_t padded(std::size_t n) { return (n + 63) / 64 * 64; }

}  // namespace

CVReturn CVPixelBufferCreate(const void*, std::size_t width, std::size_t height, OSType format,
                             const void*, CVPixelBufferRef* out) {
  if (!out) return kCVReturnInvalidArgument;
  *out = nullptr;
  // Sizes arrive as size_t; a negative int cast on the way in shows up as a huge value.
  constexpr std::size_t kMaxSide = 1 << 15;
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) {
    return kCVReturnInvalidArgument;
  }
  auto* b = new __CVBuffer;
  b->format = format;
  b->width = width;
  b->height = height;
  switch (format) {
    case kCVPixelFormatType_32BGRA:
      b->planes.push_back({width, height, padded(width * 4), 0});
      break;
    case kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange:
    case kCVPixelFormatType_420YpCbCr8BiPlanarFullRange: {
      std::size_t y_row = padded(width);
      std::size_t cw = (width + 1) / 2, ch = (height + 1) / 2;
      b->planes.push_back({width, height, y_row, 0});
      b->planes.push_back({cw, ch, padded(cw * 2), y_row * height});
      break;
    }
    default:
      delete b;
      return kCVReturnInvalidArgument;
  }
  const auto& last = b->planes.back();
  b->bytes.assign(last.offset + last.bytes_per_row * last.height, 0);
  g_live.fetch_add(1);
  *out = b;
  return kCVReturnSuccess;
}

CVPixelBufferRef CVPixelBufferRetain(CVPixelBufferRef buffer) {
  if (buffer) buffer->refs.fetch_add(1, std::memory_order_relaxed);
  return buffer;
}

void CVPixelBufferRelease(CVPixelBufferRef buffer) {
  if (!buffer) return;
  if (buffer->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete buffer;
    g_live.fetch_sub(1);
  }
}

OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef b) { return b ? b->format : 0; }
std::size_t CVPixelBufferGetWidth(CVPixelBufferRef b) { return b ? b->width : 0; }
std::size_t CVPixelBufferGetHeight(CVPixelBufferRef b) { return b ? b->height : 0; }
bool CVPixelBufferIsPlanar(CVPixelBufferRef b) { return b && b->planes.size() > 1; }
std::size_t CVPixelBufferGetPlaneCount(CVPixelBufferRef b) {
  return CVPixelBufferIsPlanar(b) ? b->planes.size() : 0;
}

namespace {
const __CVBuffer::Plane* plane_of(CVPixelBufferRef b, std::size_t plane) {
  return b && plane < b->planes.size() ? &b->planes[plane] : nullptr;
}
}  // namespace

std::size_t CVPixelBufferGetWidthOfPlane(CVPixelBufferRef b, std::size_t plane) {
  auto* p = plane_of(b, plane);
  return p ? p->width : 0;
}
std::size_t CVPixelBufferGetHeightOfPlane(CVPixelBufferRef b, std::size_t plane) {
  auto* p = plane_of(b, plane);
  return p ? p->height : 0;
}
std::size_t CVPixelBufferGetBytesPerRowOfPlane(CVPixelBufferRef b, std::size_t plane) {
  auto* p = plane_of(b, plane);
  return p ? p->bytes_per_row : 0;
}
void* CVPixelBufferGetBaseAddressOfPlane(CVPixelBufferRef b, std::size_t plane) {
  auto* p = plane_of(b, plane);
  return p ? b->bytes.data() + p->offset : nullptr;
}
std::size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef b) {
  return CVPixelBufferGetBytesPerRowOfPlane(b, 0);
}
void* CVPixelBufferGetBaseAddress(CVPixelBufferRef b) {
  return CVPixelBufferGetBaseAddressOfPlane(b, 0);
}

CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef b, CVPixelBufferLockFlags) {
  if (!b) return kCVReturnInvalidArgument;
  b->locks.fetch_add(1);
  return kCVReturnSuccess;
}

CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef b, CVPixelBufferLockFlags) {
  if (!b) return kCVReturnInvalidArgument;
  int n = b->locks.load();
  while (n > 0 && !b->locks.compare_exchange_weak(n, n - 1)) {
  }
  return n > 0 ? kCVReturnSuccess : kCVReturnError;
}

namespace control {
std::int64_t pixel_buffer_retain_count(CVPixelBufferRef b) { return b ? b->refs.load() : 0; }
std::int64_t live_pixel_buffers() { return g_live.load(); }
}  // namespace control

}  // namespace apple
