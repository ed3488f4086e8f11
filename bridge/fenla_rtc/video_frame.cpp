/*
 * Turns calls on the bridge's wrappers into calls on reference-counted WebRTC objects and wraps
 * what comes back. A buffer enters through a frame, a copy, a fresh black picture or a pixel
 * buffer, and is then seen as a specific kind through the get_ methods or converted by to_i420.
 * Absence travels as an empty unique_ptr, because a wrapper dereferences its buffer without
 * checking. The packers at the end work on bare plane pointers instead and report failure through
 * base::Result.
 */
#include "fenla_rtc/video_frame.h"

#include <libyuv/convert_argb.h>

#include <string>

#include "webrtc/objc_frame_buffer.h"
#include "webrtc/yuv_buffers.h"

namespace fenla_rtc {

namespace {

// The typed view of `buffer` as the library answers it (null for another kind), wrapped with
// another reference to the same buffer. The view is the buffer itself; wrappers only read it.
template <class Wrapper, class Interface>
std::unique_ptr<Wrapper> view_as(const Interface* view) {
  // The library answers null when the buffer is of another kind, and that becomes an empty handle
  // here.
  if (!view) return nullptr;
  // The cast is needed because scoped_refptr<Interface> takes a non-const pointer while the
  // getters return const views.
  return std::make_unique<Wrapper>(webrtc::scoped_refptr<Interface>(const_cast<Interface*>(view)));
}

}  // namespace

VideoFrameBuffer::VideoFrameBuffer(webrtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer)
    : buffer_(std::move(buffer)) {}

// Virtual, since the upcasts in the header hand out an I420Buffer, say, as a unique_ptr to a more
// general kind, which then deletes it through that base.
VideoFrameBuffer::~VideoFrameBuffer() = default;

VideoFrameBufferType VideoFrameBuffer::buffer_type() const {
  // A cast by number, so both enums must keep equal values: NV12 is 8 on either side.
  return VideoFrameBufferType(buffer_->type());
}

std::int32_t VideoFrameBuffer::width() const { return buffer_->width(); }
std::int32_t VideoFrameBuffer::height() const { return buffer_->height(); }

std::unique_ptr<I420Buffer> VideoFrameBuffer::to_i420() const {
  auto i420 = buffer_->ToI420();
  if (!i420) return nullptr;
  return std::make_unique<I420Buffer>(std::move(i420));
}

std::unique_ptr<I420Buffer> VideoFrameBuffer::get_i420() const {
  return view_as<I420Buffer>(buffer_->GetI420());
}
std::unique_ptr<I420ABuffer> VideoFrameBuffer::get_i420a() const {
  return view_as<I420ABuffer>(buffer_->GetI420A());
}
std::unique_ptr<I422Buffer> VideoFrameBuffer::get_i422() const {
  return view_as<I422Buffer>(buffer_->GetI422());
}
std::unique_ptr<I444Buffer> VideoFrameBuffer::get_i444() const {
  return view_as<I444Buffer>(buffer_->GetI444());
}
std::unique_ptr<I010Buffer> VideoFrameBuffer::get_i010() const {
  return view_as<I010Buffer>(buffer_->GetI010());
}
std::unique_ptr<NV12Buffer> VideoFrameBuffer::get_nv12() const {
  return view_as<NV12Buffer>(buffer_->GetNV12());
}

// The reference is copied, not moved: arguments are evaluated in no fixed order, so a move could
// empty `buffer` before buffer.get() reads it. The raw pointer kept by the base classes stays
// valid because VideoFrameBuffer holds the reference.
I420Buffer::I420Buffer(webrtc::scoped_refptr<webrtc::I420BufferInterface> buffer)
    : PlanarYuv8Buffer(buffer, buffer.get()) {}
I420ABuffer::I420ABuffer(webrtc::scoped_refptr<webrtc::I420ABufferInterface> buffer)
    : PlanarYuv8Buffer(buffer, buffer.get()) {}
I422Buffer::I422Buffer(webrtc::scoped_refptr<webrtc::I422BufferInterface> buffer)
    : PlanarYuv8Buffer(buffer, buffer.get()) {}
I444Buffer::I444Buffer(webrtc::scoped_refptr<webrtc::I444BufferInterface> buffer)
    : PlanarYuv8Buffer(buffer, buffer.get()) {}
I010Buffer::I010Buffer(webrtc::scoped_refptr<webrtc::I010BufferInterface> buffer)
    : PlanarYuv16BBuffer(buffer, buffer.get()) {}
// No typed pointer is passed along here, so the reference can simply be moved.
NV12Buffer::NV12Buffer(webrtc::scoped_refptr<webrtc::NV12BufferInterface> buffer)
    : BiplanarYuv8Buffer(std::move(buffer)) {}

// --- frames -----------------------------------------------------------------------------------

std::unique_ptr<VideoFrameBuffer> VideoFrame::video_frame_buffer() const {
  auto buffer = frame_.video_frame_buffer();
  if (!buffer) return nullptr;
  return std::make_unique<VideoFrameBuffer>(std::move(buffer));
}

void VideoFrameBuilder::set_video_frame_buffer(const VideoFrameBuffer& buffer) {
  builder_.set_video_frame_buffer(buffer.get());
}

void VideoFrameBuilder::set_timestamp_us(std::int64_t timestamp_us) {
  builder_.set_timestamp_us(timestamp_us);
}

void VideoFrameBuilder::set_rotation(VideoRotation rotation) {
  // Cast by value, relying on both enums using degrees: 90 stays 90.
  builder_.set_rotation(webrtc::VideoRotation(rotation));
}

std::unique_ptr<VideoFrame> VideoFrameBuilder::build() const {
  // Building leaves the builder's settings in place, so a second call gives another frame sharing
  // the same pixel buffer.
  return std::make_unique<VideoFrame>(builder_.build());
}

std::unique_ptr<VideoFrameBuilder> new_video_frame_builder() {
  return std::make_unique<VideoFrameBuilder>();
}

// --- buffers ----------------------------------------------------------------------------------

std::unique_ptr<I420Buffer> copy_i420_buffer(const I420Buffer& buffer) {
  // The reference returned by get() is a temporary, but the view outlives it because `buffer`
  // holds its own.
  auto view = buffer.get()->GetI420();
  auto copy = view ? webrtc::I420Buffer::Copy(*view) : nullptr;
  if (!copy) return nullptr;
  return std::make_unique<I420Buffer>(std::move(copy));
}

std::unique_ptr<I420Buffer> new_black_i420_buffer(std::int32_t width, std::int32_t height,
                                                  std::int32_t stride_y, std::int32_t stride_u,
                                                  std::int32_t stride_v) {
  // The library itself stops the process on a bad size; the stand-in and this check refuse.
  std::int32_t chroma_width = width / 2 + width % 2;
  // The chroma width is half the width rounded up: width 5 gives 2 + 1 = 3, so the strides must be
  // at least 5, 3 and 3. Written this way it cannot overflow at the largest width, as (width + 1)
  // / 2 would.
  if (width <= 0 || height <= 0 || stride_y < width || stride_u < chroma_width ||
      stride_v < chroma_width) {
    return nullptr;
  }
  auto buffer = webrtc::I420Buffer::Create(width, height, stride_y, stride_u, stride_v);
  if (!buffer) return nullptr;
  // Black is luma 0 with chroma 128, so planes of plain zeros would show green instead.
  webrtc::I420Buffer::SetBlack(buffer.get());
  return std::make_unique<I420Buffer>(std::move(buffer));
}

std::unique_ptr<VideoFrameBuffer> new_native_buffer_from_platform_image_buffer(
    apple::CVPixelBufferRef pixel_buffer) {
  if (!pixel_buffer) return nullptr;
  webrtc::scoped_refptr<webrtc::VideoFrameBuffer> native;
  {
    // The wrapper retains the pixel buffer and the native buffer retains the wrapper; the
    // local reference to the wrapper goes at the end of this scope.
    auto objc = apple::make<webrtc::RTCCVPixelBuffer>(pixel_buffer);
    native = webrtc::make_ref_counted<webrtc::ObjCFrameBuffer>(objc.get());
  }
  // Must follow the wrapper's retain. A buffer arriving with one reference goes to two, then back
  // to one; released first, it could be freed before it is wrapped.
  apple::CVPixelBufferRelease(pixel_buffer);  // the reference the caller handed over
  return std::make_unique<VideoFrameBuffer>(std::move(native));
}

// The result is borrowed and lasts only as long as the native buffer. Retain it before passing it
// to new_native_buffer_from_platform_image_buffer, which consumes a reference.
apple::CVPixelBufferRef native_buffer_to_platform_image_buffer(const VideoFrameBuffer& buffer) {
  // Only a native buffer can hold a pixel buffer: other kinds would be converted to I420 just
  // to answer null.
  if (buffer.buffer_type() != VideoFrameBufferType::Native) return nullptr;
  auto objc = webrtc::ToObjCVideoFrameBuffer(buffer.get());
  // A native buffer may wrap some other object, so the cast result is tested before use.
  auto* pixels = apple::cast<webrtc::RTCCVPixelBuffer>(objc.get());
  // The native buffer keeps the wrapper, and with it the pixel buffer, alive after `objc` goes.
  return pixels ? pixels->pixelBuffer() : nullptr;
}

// --- packing ----------------------------------------------------------------------------------

namespace {

using PackFn = int (*)(const std::uint8_t*, int, const std::uint8_t*, int, const std::uint8_t*, int,
                       std::uint8_t*, int, int, int);

// libyuv returns 0 on success. The caller guarantees that the planes and `dst` are large enough; a
// packed row takes 4 bytes a pixel, so width 640 needs a dst_stride of at least 2560.
base::Result<void> pack(PackFn fn, const std::uint8_t* src_y, std::int32_t stride_y,
                        const std::uint8_t* src_u, std::int32_t stride_u, const std::uint8_t* src_v,
                        std::int32_t stride_v, std::uint8_t* dst, std::int32_t dst_stride,
                        std::int32_t width, std::int32_t height) {
  int result =
      fn(src_y, stride_y, src_u, stride_u, src_v, stride_v, dst, dst_stride, width, height);
  if (result != 0) return base::Error("libyuv error: " + std::to_string(result));
  return base::ok();
}

}  // namespace

// The four packers differ only in libyuv's function.
#define FENLA_RTC_I420_PACKER(name, fn)                                                        \
  base::Result<void> name(const std::uint8_t* src_y, std::int32_t stride_y,                    \
                          const std::uint8_t* src_u, std::int32_t stride_u,                    \
                          const std::uint8_t* src_v, std::int32_t stride_v, std::uint8_t* dst, \
                          std::int32_t dst_stride, std::int32_t width, std::int32_t height) {  \
    return pack(fn, src_y, stride_y, src_u, stride_u, src_v, stride_v, dst, dst_stride, width, \
                height);                                                                       \
  }

// libyuv names these formats as little-endian words, so ARGB lies in memory as B, G, R, A, and
// RGBA as A, B, G, R.
FENLA_RTC_I420_PACKER(i420_to_argb, libyuv::I420ToARGB)
FENLA_RTC_I420_PACKER(i420_to_bgra, libyuv::I420ToBGRA)
FENLA_RTC_I420_PACKER(i420_to_abgr, libyuv::I420ToABGR)
FENLA_RTC_I420_PACKER(i420_to_rgba, libyuv::I420ToRGBA)

#undef FENLA_RTC_I420_PACKER

}  // namespace fenla_rtc
