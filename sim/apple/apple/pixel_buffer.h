// CoreVideo pixel buffers: real memory with CoreFoundation-style reference counting. The
// biplanar 4:2:0 formats hold a Y plane and an interleaved CbCr plane; 32BGRA holds one plane.
//
// Threads: any; the reference count is atomic, the pixels are the caller's to guard.
#pragma once

#include <cstddef>
#include <cstdint>

#include "apple/core_video.h"
#include "apple/foundation.h"

namespace apple {

using OSType = std::uint32_t;
using CVPixelBufferLockFlags = std::uint64_t;
inline constexpr CVPixelBufferLockFlags kCVPixelBufferLock_ReadOnly = 1;

inline constexpr OSType kCVPixelFormatType_32BGRA = 0x42475241;                        // 'BGRA'
inline constexpr OSType kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange = 0x34323076;  // '420v'
inline constexpr OSType kCVPixelFormatType_420YpCbCr8BiPlanarFullRange = 0x34323066;   // '420f'

struct __CVBuffer;
using CVBufferRef = __CVBuffer*;
using CVImageBufferRef = CVBufferRef;
using CVPixelBufferRef = CVImageBufferRef;

// A new buffer, +1 retained, its pixels zeroed. Attributes are not modelled (pass null).
// Sizes of 0 or less, and formats other than the three above, give kCVReturnInvalidArgument.
CVReturn CVPixelBufferCreate(const void* allocator, std::size_t width, std::size_t height,
                             OSType format, const void* attributes, CVPixelBufferRef* out);
CVPixelBufferRef CVPixelBufferRetain(CVPixelBufferRef buffer);
// The last release frees the pixels.
void CVPixelBufferRelease(CVPixelBufferRef buffer);

OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef buffer);
std::size_t CVPixelBufferGetWidth(CVPixelBufferRef buffer);
std::size_t CVPixelBufferGetHeight(CVPixelBufferRef buffer);
bool CVPixelBufferIsPlanar(CVPixelBufferRef buffer);
// 0 for a non-planar buffer, as CoreVideo answers.
std::size_t CVPixelBufferGetPlaneCount(CVPixelBufferRef buffer);
std::size_t CVPixelBufferGetWidthOfPlane(CVPixelBufferRef buffer, std::size_t plane);
std::size_t CVPixelBufferGetHeightOfPlane(CVPixelBufferRef buffer, std::size_t plane);
std::size_t CVPixelBufferGetBytesPerRowOfPlane(CVPixelBufferRef buffer, std::size_t plane);
void* CVPixelBufferGetBaseAddressOfPlane(CVPixelBufferRef buffer, std::size_t plane);
std::size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef buffer);
void* CVPixelBufferGetBaseAddress(CVPixelBufferRef buffer);

// Locks count per buffer; an unlock without a lock gives kCVReturnError.
CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef buffer, CVPixelBufferLockFlags flags);
CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef buffer, CVPixelBufferLockFlags flags);

// Pools of equal buffers. A buffer taken from a pool goes back to it when its last reference is
// released, and is handed out again (its pixels as they were); buffers still out when the pool
// is released are freed by their own last release.
inline constexpr const char* kCVPixelBufferPixelFormatTypeKey = "PixelFormatType";
inline constexpr const char* kCVPixelBufferWidthKey = "Width";
inline constexpr const char* kCVPixelBufferHeightKey = "Height";
inline constexpr const char* kCVPixelBufferIOSurfacePropertiesKey = "IOSurfaceProperties";
inline constexpr const char* kCVPixelBufferMetalCompatibilityKey = "MetalCompatibility";
inline constexpr CVReturn kCVReturnWouldExceedAllocationThreshold = -6689;
inline constexpr CVReturn kCVReturnPoolAllocationFailed = -6662;

struct __CVPixelBufferPool;
using CVPixelBufferPoolRef = __CVPixelBufferPool*;

// `pixel_buffer_attributes` must hold the format, width and height as std::int32_t values;
// other keys are accepted as CoreVideo accepts them. +1 retained pool in `out`.
CVReturn CVPixelBufferPoolCreate(const void* allocator, const NSDictionary* pool_attributes,
                                 const NSDictionary* pixel_buffer_attributes,
                                 CVPixelBufferPoolRef* out);
CVPixelBufferPoolRef CVPixelBufferPoolRetain(CVPixelBufferPoolRef pool);
void CVPixelBufferPoolRelease(CVPixelBufferPoolRef pool);
// A +1 buffer: a released one of this pool when there is one, else a new one. Any thread.
CVReturn CVPixelBufferPoolCreatePixelBuffer(const void* allocator, CVPixelBufferPoolRef pool,
                                            CVPixelBufferRef* out);

namespace control {
// The next CVPixelBufferPoolCreate answers `status` and makes no pool.
void fail_next_pool(CVReturn status);
// While on, every pool refuses new buffers with kCVReturnWouldExceedAllocationThreshold.
void exhaust_pools(bool on);
// While on, CVPixelBufferLockBaseAddress fails with kCVReturnError.
void fail_locks(bool on);
// Buffers this pool has made so far (reused ones are not counted again).
std::int64_t pool_buffers_made(CVPixelBufferPoolRef pool);
// The attributes the pool was made with.
NSDictionary pool_attributes(CVPixelBufferPoolRef pool);
// Pools alive now.
std::int64_t live_pixel_buffer_pools();
// Undoes the three switches above.
void reset_pixel_buffers();
// The buffer's reference count (CFGetRetainCount).
std::int64_t pixel_buffer_retain_count(CVPixelBufferRef buffer);
// Pixel buffers alive now, for leak checks.
std::int64_t live_pixel_buffers();
}  // namespace control

}  // namespace apple
