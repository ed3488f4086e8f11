// CoreVideo pixel buffers: real memory with CoreFoundation-style reference counting. The
// biplanar 4:2:0 formats hold a Y plane and an interleaved CbCr plane; 32BGRA holds one plane.
//
// Threads: any; the reference count is atomic, the pixels are the caller's to guard.
#pragma once

#include <cstddef>
#include <cstdint>

#include "apple/core_video.h"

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

namespace control {
// The buffer's reference count (CFGetRetainCount).
std::int64_t pixel_buffer_retain_count(CVPixelBufferRef buffer);
// Pixel buffers alive now, for leak checks.
std::int64_t live_pixel_buffers();
}  // namespace control

}  // namespace apple
