// Video frames and buffers as the engine side and the room client hold them: owning wrappers
// of the media library's objects, each holding one reference that goes with the wrapper, and
// the zero-copy joins between CoreVideo pixel buffers and native frame buffers.
//
// Threads: any; one wrapper is used by one thread at a time, the buffers behind wrappers are
// reference counted atomically and shared read-only.
#pragma once

#include <cstdint>
#include <memory>

#include "apple/pixel_buffer.h"
#include "base/error.h"
#include "webrtc/video_frame.h"
#include "webrtc/video_frame_buffer.h"

namespace fenla_rtc {

// The media library's values, in degrees.
enum class VideoRotation : std::int32_t {
  kVideoRotation_0 = 0,
  kVideoRotation_90 = 90,
  kVideoRotation_180 = 180,
  kVideoRotation_270 = 270,
};

// The media library's buffer types, numbered as it numbers them.
enum class VideoFrameBufferType : std::int32_t {
  Native = 0,
  I420 = 1,
  I420A = 2,
  I422 = 3,
  I444 = 4,
  I010 = 5,
  I210 = 6,
  I410 = 7,
  NV12 = 8,
};

class I420Buffer;
class I420ABuffer;
class I422Buffer;
class I444Buffer;
class I010Buffer;
class NV12Buffer;

class VideoFrameBuffer {
 public:
  // `buffer` is not null.
  explicit VideoFrameBuffer(webrtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer);
  virtual ~VideoFrameBuffer();
  VideoFrameBuffer(const VideoFrameBuffer&) = delete;
  VideoFrameBuffer& operator=(const VideoFrameBuffer&) = delete;

  VideoFrameBufferType buffer_type() const;
  std::int32_t width() const;
  std::int32_t height() const;

  // The picture as I420: a converted copy unless the buffer is I420 already (a platform
  // buffer converts its pixel buffer). Empty when the buffer holds no pixels.
  std::unique_ptr<I420Buffer> to_i420() const;

  // The same buffer seen as that kind, without a copy; empty when buffer_type() is another
  // kind.
  std::unique_ptr<I420Buffer> get_i420() const;
  std::unique_ptr<I420ABuffer> get_i420a() const;
  std::unique_ptr<I422Buffer> get_i422() const;
  std::unique_ptr<I444Buffer> get_i444() const;
  std::unique_ptr<I010Buffer> get_i010() const;
  std::unique_ptr<NV12Buffer> get_nv12() const;

  // Another reference to the library's buffer.
  webrtc::scoped_refptr<webrtc::VideoFrameBuffer> get() const { return buffer_; }

 private:
  webrtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer_;
};

class PlanarYuvBuffer : public VideoFrameBuffer {
 public:
  // Bytes per row.
  std::int32_t stride_y() const { return planar_->StrideY(); }
  std::int32_t stride_u() const { return planar_->StrideU(); }
  std::int32_t stride_v() const { return planar_->StrideV(); }

 protected:
  PlanarYuvBuffer(webrtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer,
                  const webrtc::PlanarYuvBuffer* planar)
      : VideoFrameBuffer(std::move(buffer)), planar_(planar) {}

 private:
  const webrtc::PlanarYuvBuffer* planar_;
};

class PlanarYuv8Buffer : public PlanarYuvBuffer {
 public:
  // The first byte of each plane, valid while this wrapper lives.
  const std::uint8_t* data_y() const { return planar_->DataY(); }
  const std::uint8_t* data_u() const { return planar_->DataU(); }
  const std::uint8_t* data_v() const { return planar_->DataV(); }

 protected:
  PlanarYuv8Buffer(webrtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer,
                   const webrtc::PlanarYuv8Buffer* planar)
      : PlanarYuvBuffer(std::move(buffer), planar), planar_(planar) {}

 private:
  const webrtc::PlanarYuv8Buffer* planar_;
};

class PlanarYuv16BBuffer : public PlanarYuvBuffer {
 protected:
  using PlanarYuvBuffer::PlanarYuvBuffer;
};

class BiplanarYuvBuffer : public VideoFrameBuffer {
 protected:
  using VideoFrameBuffer::VideoFrameBuffer;
};

class BiplanarYuv8Buffer : public BiplanarYuvBuffer {
 protected:
  using BiplanarYuvBuffer::BiplanarYuvBuffer;
};

class I420Buffer : public PlanarYuv8Buffer {
 public:
  explicit I420Buffer(webrtc::scoped_refptr<webrtc::I420BufferInterface> buffer);
};

class I420ABuffer : public PlanarYuv8Buffer {
 public:
  explicit I420ABuffer(webrtc::scoped_refptr<webrtc::I420ABufferInterface> buffer);
};

class I422Buffer : public PlanarYuv8Buffer {
 public:
  explicit I422Buffer(webrtc::scoped_refptr<webrtc::I422BufferInterface> buffer);
};

class I444Buffer : public PlanarYuv8Buffer {
 public:
  explicit I444Buffer(webrtc::scoped_refptr<webrtc::I444BufferInterface> buffer);
};

class I010Buffer : public PlanarYuv16BBuffer {
 public:
  explicit I010Buffer(webrtc::scoped_refptr<webrtc::I010BufferInterface> buffer);
};

class NV12Buffer : public BiplanarYuv8Buffer {
 public:
  explicit NV12Buffer(webrtc::scoped_refptr<webrtc::NV12BufferInterface> buffer);
};

// The same buffer seen as its more general kind: no conversion, no copy.
inline std::unique_ptr<VideoFrameBuffer> yuv_to_vfb(std::unique_ptr<PlanarYuvBuffer> b) {
  return b;
}
inline std::unique_ptr<VideoFrameBuffer> biyuv_to_vfb(std::unique_ptr<BiplanarYuvBuffer> b) {
  return b;
}
inline std::unique_ptr<PlanarYuvBuffer> yuv8_to_yuv(std::unique_ptr<PlanarYuv8Buffer> b) {
  return b;
}
inline std::unique_ptr<PlanarYuvBuffer> yuv16b_to_yuv(std::unique_ptr<PlanarYuv16BBuffer> b) {
  return b;
}
inline std::unique_ptr<BiplanarYuvBuffer> biyuv8_to_biyuv(std::unique_ptr<BiplanarYuv8Buffer> b) {
  return b;
}
inline std::unique_ptr<PlanarYuv8Buffer> i420_to_yuv8(std::unique_ptr<I420Buffer> b) { return b; }
inline std::unique_ptr<PlanarYuv8Buffer> i420a_to_yuv8(std::unique_ptr<I420ABuffer> b) { return b; }
inline std::unique_ptr<PlanarYuv8Buffer> i422_to_yuv8(std::unique_ptr<I422Buffer> b) { return b; }
inline std::unique_ptr<PlanarYuv8Buffer> i444_to_yuv8(std::unique_ptr<I444Buffer> b) { return b; }
inline std::unique_ptr<PlanarYuv16BBuffer> i010_to_yuv16b(std::unique_ptr<I010Buffer> b) {
  return b;
}
inline std::unique_ptr<BiplanarYuv8Buffer> nv12_to_biyuv8(std::unique_ptr<NV12Buffer> b) {
  return b;
}

class VideoFrame {
 public:
  explicit VideoFrame(const webrtc::VideoFrame& frame) : frame_(frame) {}

  // Capture time.
  std::int64_t timestamp_us() const { return frame_.timestamp_us(); }
  // RTP timestamp.
  std::uint32_t timestamp() const { return frame_.timestamp(); }
  VideoRotation rotation() const { return VideoRotation(frame_.rotation()); }
  // Another reference to the frame's buffer; empty for a frame without one.
  std::unique_ptr<VideoFrameBuffer> video_frame_buffer() const;
  webrtc::VideoFrame get() const { return frame_; }

 private:
  webrtc::VideoFrame frame_;
};

class VideoFrameBuilder {
 public:
  // The builder takes another reference to the buffer.
  void set_video_frame_buffer(const VideoFrameBuffer& buffer);
  void set_timestamp_us(std::int64_t timestamp_us);
  void set_rotation(VideoRotation rotation);
  std::unique_ptr<VideoFrame> build() const;

 private:
  webrtc::VideoFrame::Builder builder_;
};

std::unique_ptr<VideoFrameBuilder> new_video_frame_builder();

// A deep copy.
std::unique_ptr<I420Buffer> copy_i420_buffer(const I420Buffer& buffer);

// A fresh black buffer of these strides; empty for sizes of 0 or less or a stride below its
// plane's width.
std::unique_ptr<I420Buffer> new_black_i420_buffer(std::int32_t width, std::int32_t height,
                                                  std::int32_t stride_y, std::int32_t stride_u,
                                                  std::int32_t stride_v);

// Wraps the pixel buffer as a native buffer without copying and takes over the reference the
// caller passes in (a caller that keeps using it retains it first). Null gives an empty handle.
std::unique_ptr<VideoFrameBuffer> new_native_buffer_from_platform_image_buffer(
    apple::CVPixelBufferRef pixel_buffer);

// The pixel buffer behind a native platform buffer, without an extra reference; null for
// every other buffer (callers fall back to to_i420).
apple::CVPixelBufferRef native_buffer_to_platform_image_buffer(const VideoFrameBuffer& buffer);

// I420 planes to packed 32-bit pixels of the named byte order; fails with "libyuv error: " and
// libyuv's result.
base::Result<void> i420_to_argb(const std::uint8_t* src_y, std::int32_t stride_y,
                                const std::uint8_t* src_u, std::int32_t stride_u,
                                const std::uint8_t* src_v, std::int32_t stride_v, std::uint8_t* dst,
                                std::int32_t dst_stride, std::int32_t width, std::int32_t height);
base::Result<void> i420_to_bgra(const std::uint8_t* src_y, std::int32_t stride_y,
                                const std::uint8_t* src_u, std::int32_t stride_u,
                                const std::uint8_t* src_v, std::int32_t stride_v, std::uint8_t* dst,
                                std::int32_t dst_stride, std::int32_t width, std::int32_t height);
base::Result<void> i420_to_abgr(const std::uint8_t* src_y, std::int32_t stride_y,
                                const std::uint8_t* src_u, std::int32_t stride_u,
                                const std::uint8_t* src_v, std::int32_t stride_v, std::uint8_t* dst,
                                std::int32_t dst_stride, std::int32_t width, std::int32_t height);
base::Result<void> i420_to_rgba(const std::uint8_t* src_y, std::int32_t stride_y,
                                const std::uint8_t* src_u, std::int32_t stride_u,
                                const std::uint8_t* src_v, std::int32_t stride_v, std::uint8_t* dst,
                                std::int32_t dst_stride, std::int32_t width, std::int32_t height);

}  // namespace fenla_rtc
