/*
 * Moves pictures between CoreVideo pixel buffers, Objective-C style frame buffer objects and the
 * pipeline's native buffers. ObjCFrameBuffer carries a wrapped object through the pipeline, and
 * ToObjCVideoFrameBuffer hands that same object back or wraps an I420 copy of other kinds. Pixels
 * are read in one place, read_pixel_buffer, which serves both toI420, into a new buffer, and
 * ToI420Into, into one the caller keeps. A failed read surfaces as null or false along either
 * path.
 */
#include "webrtc/objc_frame_buffer.h"

#include <libyuv/convert.h>

#include "webrtc/yuv_buffers.h"

namespace webrtc {

APPLE_DEFINE_CLASS(RTCVideoFrameBuffer, apple::NSObject, "width", "height", "toI420")
APPLE_DEFINE_CLASS(RTCCVPixelBuffer, RTCVideoFrameBuffer, "initWithPixelBuffer:", "pixelBuffer")
APPLE_DEFINE_CLASS(RTCI420Buffer, RTCVideoFrameBuffer, "initWithFrameBuffer:", "dataY", "dataU",
                   "dataV")

RTCCVPixelBuffer::RTCCVPixelBuffer(apple::CVPixelBufferRef pixel_buffer)
    : pixel_buffer_(apple::CVPixelBufferRetain(pixel_buffer)) {}

// The pixel buffer is released before the base class's dealloc, since no member may be touched
// once that has run.
void RTCCVPixelBuffer::dealloc() {
  apple::CVPixelBufferRelease(std::exchange(pixel_buffer_, nullptr));
  RTCVideoFrameBuffer::dealloc();
}

int RTCCVPixelBuffer::width() const { return int(apple::CVPixelBufferGetWidth(pixel_buffer_)); }
int RTCCVPixelBuffer::height() const { return int(apple::CVPixelBufferGetHeight(pixel_buffer_)); }

namespace {

// The pixel buffer's picture as I420 into `out` (of its size); false for another size or format.
bool read_pixel_buffer(apple::CVPixelBufferRef pixels, I420Buffer& out) {
  using namespace apple;
  const int w = int(CVPixelBufferGetWidth(pixels)), h = int(CVPixelBufferGetHeight(pixels));
  // Nothing is scaled here: a 1280x720 picture needs an `out` of exactly 1280x720.
  if (out.width() != w || out.height() != h) return false;
  // Plane addresses hold only between lock and unlock, so the lambdas below must not be called
  // outside that span. A failed lock returns at once, with nothing to unlock.
  if (CVPixelBufferLockBaseAddress(pixels, kCVPixelBufferLock_ReadOnly) != kCVReturnSuccess) {
    return false;
  }
  // Stays -1 for a format the switch does not know, so that case still reaches the unlock and then
  // returns false.
  int result = -1;
  auto plane = [&](std::size_t i) {
    return static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(pixels, i));
  };
  auto stride = [&](std::size_t i) { return int(CVPixelBufferGetBytesPerRowOfPlane(pixels, i)); };
  switch (CVPixelBufferGetPixelFormatType(pixels)) {
    // Both ranges share one layout, and the conversion only separates the interleaved chroma:
    // sample values are not rescaled, so a luma of 235 stays 235 in either.
    case kCVPixelFormatType_420YpCbCr8BiPlanarFullRange:
    case kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange:
      result = libyuv::NV12ToI420(plane(0), stride(0), plane(1), stride(1), out.MutableDataY(),
                                  out.StrideY(), out.MutableDataU(), out.StrideU(),
                                  out.MutableDataV(), out.StrideV(), w, h);
      break;
    case kCVPixelFormatType_32BGRA:
      // BGRA bytes are libyuv's "ARGB" (a little-endian 32-bit word).
      result = libyuv::ARGBToI420(plane(0), stride(0), out.MutableDataY(), out.StrideY(),
                                  out.MutableDataU(), out.StrideU(), out.MutableDataV(),
                                  out.StrideV(), w, h);
      break;
    default:
      break;
  }
  CVPixelBufferUnlockBaseAddress(pixels, kCVPixelBufferLock_ReadOnly);
  return result == 0;
}

}  // namespace

apple::Ref<RTCI420Buffer> RTCCVPixelBuffer::toI420() {
  auto out = I420Buffer::Create(width(), height());
  if (!out || !read_pixel_buffer(pixel_buffer_, *out)) return {};
  return apple::make<RTCI420Buffer>(std::move(out));
}

RTCI420Buffer::RTCI420Buffer(scoped_refptr<I420BufferInterface> buffer)
    : buffer_(std::move(buffer)) {}

int RTCI420Buffer::width() const { return buffer_ ? buffer_->width() : 0; }
int RTCI420Buffer::height() const { return buffer_ ? buffer_->height() : 0; }

// The size is read once here, and a null object gives 0x0.
ObjCFrameBuffer::ObjCFrameBuffer(RTCVideoFrameBuffer* frame_buffer)
    : frame_buffer_(frame_buffer),
      width_(frame_buffer ? frame_buffer->width() : 0),
      height_(frame_buffer ? frame_buffer->height() : 0) {}

scoped_refptr<I420BufferInterface> ObjCFrameBuffer::ToI420() {
  if (!frame_buffer_) return nullptr;
  auto i420 = frame_buffer_->toI420();
  return i420 ? i420->nativeI420Buffer() : nullptr;
}

bool ObjCFrameBuffer::ToI420Into(I420Buffer& out) {
  // Skips the intermediate buffer ToI420 would allocate. A failed read returns false without
  // trying the base class's way.
  if (auto* pixels = dynamic_cast<RTCCVPixelBuffer*>(frame_buffer_.get())) {
    return read_pixel_buffer(pixels->pixelBuffer(), out);
  }
  return VideoFrameBuffer::ToI420Into(out);
}

apple::Ref<RTCVideoFrameBuffer> ToObjCVideoFrameBuffer(
    const scoped_refptr<VideoFrameBuffer>& buffer) {
  if (!buffer) return {};
  if (buffer->type() == VideoFrameBuffer::Type::kNative) {
    // Type kNative alone does not prove the class, hence the checked cast.
    auto* objc = dynamic_cast<ObjCFrameBuffer*>(buffer.get());
    return objc ? apple::Ref<RTCVideoFrameBuffer>(objc->wrapped_frame_buffer()) : nullptr;
  }
  auto i420 = buffer->ToI420();
  if (!i420) return {};
  return apple::make<RTCI420Buffer>(std::move(i420));
}

}  // namespace webrtc
