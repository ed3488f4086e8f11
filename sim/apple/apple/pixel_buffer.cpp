/*
 * Pixel buffers and pools are plain heap objects with atomic reference counts, their pixels held
 * in one zeroed block per buffer. A buffer made directly is freed by its last release; one made
 * through a pool goes to that pool's free list instead, and the next request takes it from there.
 * Pool and buffers share a small locked core, which outlives the pool while buffers are still out.
 * Global counters track what is alive, and global switches make pool creation, pool requests or
 * locks fail on demand.
 */
#include "apple/pixel_buffer.h"

#include <any>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "base/calloc_allocator.h"

namespace apple {

// Held by shared pointer from the pool and from its buffers, so a buffer released after the pool
// is gone still finds a valid mutex. The mutex guards the other members. Buffers in `free` have a
// count of 0 and belong to the list until handed out again; they point back at this core, a cycle
// that the pool's last release breaks by emptying the list.
struct PoolCore {
  std::mutex m;
  bool closed = false;
  std::vector<__CVBuffer*> free;
  std::int64_t made = 0;
};

struct __CVPixelBufferPool {
  std::atomic<std::int64_t> refs{1};
  OSType format = 0;
  std::size_t width = 0, height = 0;
  NSDictionary attributes;
  std::shared_ptr<PoolCore> core = std::make_shared<PoolCore>();
};

struct __CVBuffer {
  std::atomic<std::int64_t> refs{1};
  std::atomic<int> locks{0};
  OSType format = 0;
  std::size_t width = 0;
  std::size_t height = 0;
  // Width and height count samples, not bytes; `offset` is where the plane starts in `bytes`.
  struct Plane {
    std::size_t width, height, bytes_per_row, offset;
  };
  std::vector<Plane> planes;
  // Frame memory, not heap: a picture's pages go back to the system when the media stops.
  std::vector<std::uint8_t, base::CallocAllocator<std::uint8_t>> bytes;
  std::shared_ptr<PoolCore> pool;  // set for buffers of a pool
};

namespace {

std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_live_pools{0};
// Good for one pool creation: reading it puts success back.
std::atomic<CVReturn> g_fail_next_pool{kCVReturnSuccess};
std::atomic<bool> g_exhausted{false};
std::atomic<bool> g_fail_locks{false};

// Pairs with the increment at the end of CVPixelBufferCreate, so it suits buffers that were fully
// made and counted.
void free_buffer(__CVBuffer* b) {
  delete b;
  g_live.fetch_sub(1);
}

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
      // Chroma sides round up so that an odd edge still has a sample. For 5 x 3, luma rows take 64
      // bytes and chroma is 3 x 2 starting at 64 * 3 = 192; its rows hold 6 bytes padded to 64,
      // which makes 320 bytes in all.
      std::size_t cw = (width + 1) / 2, ch = (height + 1) / 2;
      b->planes.push_back({width, height, y_row, 0});
      b->planes.push_back({cw, ch, padded(cw * 2), y_row * height});
      break;
    }
    default:
      // Not yet counted as live, so it is deleted directly; free_buffer would take the counter one
      // too low.
      delete b;
      return kCVReturnInvalidArgument;
  }
  // Planes lie one after another, so the end of the last is the size of the whole block.
  const auto& last = b->planes.back();
  b->bytes.resize(last.offset + last.bytes_per_row * last.height);  // clear
  g_live.fetch_add(1);
  *out = b;
  return kCVReturnSuccess;
}

CVPixelBufferRef CVPixelBufferRetain(CVPixelBufferRef buffer) {
  // Relaxed is enough: the caller already holds a reference, so the buffer cannot go away
  // meanwhile.
  if (buffer) buffer->refs.fetch_add(1, std::memory_order_relaxed);
  return buffer;
}

void CVPixelBufferRelease(CVPixelBufferRef buffer) {
  if (!buffer) return;
  // fetch_sub gives the count before the decrement, so 1 means this was the last reference. The
  // acquire-release order lets the thread that frees or recycles the buffer see what other holders
  // wrote before letting go.
  if (buffer->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // The copy keeps the core, and so the mutex, alive until the lock is released: once unlocked,
    // another thread may close the pool and free this buffer.
    if (auto pool = buffer->pool) {
      std::lock_guard lock(pool->m);
      // With the pool closed nobody would empty the list again, so the buffer falls through and is
      // freed.
      if (!pool->closed) {
        // Locks left open by the last holder must not carry over to the next one.
        buffer->locks.store(0);
        pool->free.push_back(buffer);
        return;
      }
    }
    free_buffer(buffer);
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
// Null for a null buffer or a plane out of range, which the getters below turn into 0 or null.
// Plane 0 of a BGRA buffer is found here too, although its plane count is reported as 0.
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
  // A refused lock is not counted, so it must not be matched by an unlock.
  if (g_fail_locks.load()) return kCVReturnError;
  b->locks.fetch_add(1);
  return kCVReturnSuccess;
}

CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef b, CVPixelBufferLockFlags) {
  if (!b) return kCVReturnInvalidArgument;
  int n = b->locks.load();
  // Lowers the count only while it is above 0; a failed exchange reloads `n` and tries again. When
  // two threads unlock a buffer locked once, one gets success and the other finds 0 and gets the
  // error.
  while (n > 0 && !b->locks.compare_exchange_weak(n, n - 1)) {
  }
  return n > 0 ? kCVReturnSuccess : kCVReturnError;
}

namespace {
// The pointer form of any_cast gives null for another type, so a value stored as anything but
// exactly `T` counts as missing.
template <class T>
const T* number(const NSDictionary* d, const char* key) {
  if (!d) return nullptr;
  auto it = d->find(key);
  return it == d->end() ? nullptr : std::any_cast<T>(&it->second);
}
}  // namespace

CVReturn CVPixelBufferPoolCreate(const void*, const NSDictionary*, const NSDictionary* attrs,
                                 CVPixelBufferPoolRef* out) {
  if (!out) return kCVReturnInvalidArgument;
  *out = nullptr;
  // Taken before the attributes are looked at, so a call with bad attributes uses up the planned
  // failure as well.
  if (CVReturn status = g_fail_next_pool.exchange(kCVReturnSuccess); status != kCVReturnSuccess) {
    return status;
  }
  const auto* format = number<std::int32_t>(attrs, kCVPixelBufferPixelFormatTypeKey);
  const auto* width = number<std::int32_t>(attrs, kCVPixelBufferWidthKey);
  const auto* height = number<std::int32_t>(attrs, kCVPixelBufferHeightKey);
  if (!format || !width || !height || *width <= 0 || *height <= 0) return kCVReturnInvalidArgument;
  // A trial buffer checks the format and size as CVPixelBufferCreate would.
  CVPixelBufferRef trial = nullptr;
  if (CVReturn r = CVPixelBufferCreate(nullptr, std::size_t(*width), std::size_t(*height),
                                       OSType(*format), nullptr, &trial);
      r != kCVReturnSuccess) {
    return r;
  }
  // The trial belongs to no pool, so this frees it and the live count is back where it was.
  CVPixelBufferRelease(trial);
  auto* p = new __CVPixelBufferPool;
  p->format = OSType(*format);
  p->width = std::size_t(*width);
  p->height = std::size_t(*height);
  p->attributes = *attrs;
  g_live_pools.fetch_add(1);
  *out = p;
  return kCVReturnSuccess;
}

CVPixelBufferPoolRef CVPixelBufferPoolRetain(CVPixelBufferPoolRef pool) {
  if (pool) pool->refs.fetch_add(1, std::memory_order_relaxed);
  return pool;
}

void CVPixelBufferPoolRelease(CVPixelBufferPoolRef pool) {
  if (!pool || pool->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  std::vector<__CVBuffer*> free;
  {
    std::lock_guard lock(pool->core->m);
    pool->core->closed = true;
    // Closing and emptying happen under one lock: a buffer released at the same moment either got
    // into the list and is freed below, or sees `closed` and frees itself.
    free.swap(pool->core->free);
  }
  for (auto* b : free) free_buffer(b);
  delete pool;
  g_live_pools.fetch_sub(1);
}

CVReturn CVPixelBufferPoolCreatePixelBuffer(const void*, CVPixelBufferPoolRef pool,
                                            CVPixelBufferRef* out) {
  if (!out || !pool) return kCVReturnInvalidArgument;
  *out = nullptr;
  // Refuses even when the free list could serve the request.
  if (g_exhausted.load()) return kCVReturnWouldExceedAllocationThreshold;
  {
    std::lock_guard lock(pool->core->m);
    if (!pool->core->free.empty()) {
      *out = pool->core->free.back();
      pool->core->free.pop_back();
      (*out)->refs.store(1);
      return kCVReturnSuccess;
    }
  }
  // Allocated outside the lock, so other threads can return or take buffers meanwhile.
  CVPixelBufferRef b = nullptr;
  if (CVReturn r = CVPixelBufferCreate(nullptr, pool->width, pool->height, pool->format, nullptr, &b);
      r != kCVReturnSuccess) {
    return r;
  }
  // From here on the last release sends the buffer back to the pool instead of freeing it.
  b->pool = pool->core;
  std::lock_guard lock(pool->core->m);
  ++pool->core->made;
  *out = b;
  return kCVReturnSuccess;
}

namespace control {
void fail_next_pool(CVReturn status) { g_fail_next_pool.store(status); }
void exhaust_pools(bool on) { g_exhausted.store(on); }
void fail_locks(bool on) { g_fail_locks.store(on); }
std::int64_t pool_buffers_made(CVPixelBufferPoolRef pool) {
  if (!pool) return 0;
  std::lock_guard lock(pool->core->m);
  return pool->core->made;
}
NSDictionary pool_attributes(CVPixelBufferPoolRef pool) { return pool ? pool->attributes : NSDictionary{}; }
std::int64_t live_pixel_buffer_pools() { return g_live_pools.load(); }
void reset_pixel_buffers() {
  g_fail_next_pool.store(kCVReturnSuccess);
  g_exhausted.store(false);
  g_fail_locks.store(false);
}
std::int64_t pixel_buffer_retain_count(CVPixelBufferRef b) { return b ? b->refs.load() : 0; }
// Idle buffers in a pool's free list count too, until that pool is released.
std::int64_t live_pixel_buffers() { return g_live.load(); }
}  // namespace control

}  // namespace apple
