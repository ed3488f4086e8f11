// The media library's macOS video buffer classes: RTCCVPixelBuffer holds a CoreVideo pixel
// buffer, RTCI420Buffer an I420 buffer, both behind the RTCVideoFrameBuffer protocol; the
// native ObjCFrameBuffer carries either through the pipeline as a buffer of type native.
//
// Threads: any; reference counts are atomic, pixels are read-only once shared.
#pragma once

#include "apple/objc.h"
#include "apple/pixel_buffer.h"
#include "webrtc/video_frame_buffer.h"

namespace webrtc {

class RTCI420Buffer;

// The RTCVideoFrameBuffer protocol.
class RTCVideoFrameBuffer : public apple::NSObject {
  APPLE_CLASS(RTCVideoFrameBuffer)
 public:
  virtual int width() const = 0;
  virtual int height() const = 0;
  // The picture as I420; null when it cannot be read.
  virtual apple::Ref<RTCI420Buffer> toI420() = 0;
};

class RTCCVPixelBuffer : public RTCVideoFrameBuffer {
  APPLE_CLASS(RTCCVPixelBuffer)
 public:
  // initWithPixelBuffer: retains the pixel buffer until the last release of this object.
  explicit RTCCVPixelBuffer(apple::CVPixelBufferRef pixel_buffer);

  apple::CVPixelBufferRef pixelBuffer() const { return pixel_buffer_; }
  int width() const override;
  int height() const override;
  // Reads the biplanar 4:2:0 formats and 32BGRA; null for others.
  apple::Ref<RTCI420Buffer> toI420() override;

 protected:
  void dealloc() override;

 private:
  apple::CVPixelBufferRef pixel_buffer_;
};

class I420BufferInterface;

class RTCI420Buffer : public RTCVideoFrameBuffer {
  APPLE_CLASS(RTCI420Buffer)
 public:
  // initWithFrameBuffer:
  explicit RTCI420Buffer(scoped_refptr<I420BufferInterface> buffer);

  const scoped_refptr<I420BufferInterface>& nativeI420Buffer() const { return buffer_; }
  int width() const override;
  int height() const override;
  apple::Ref<RTCI420Buffer> toI420() override { return apple::Ref<RTCI420Buffer>(this); }

 private:
  scoped_refptr<I420BufferInterface> buffer_;
};

// A native buffer around an RTCVideoFrameBuffer, which it retains.
class ObjCFrameBuffer : public VideoFrameBuffer {
 public:
  explicit ObjCFrameBuffer(RTCVideoFrameBuffer* frame_buffer);

  Type type() const override { return Type::kNative; }
  int width() const override { return width_; }
  int height() const override { return height_; }
  scoped_refptr<I420BufferInterface> ToI420() override;
  // Straight from the pixel buffer's planes, for a pixel buffer.
  bool ToI420Into(I420Buffer& out) override;
  // Without an extra reference.
  RTCVideoFrameBuffer* wrapped_frame_buffer() const { return frame_buffer_.get(); }

 private:
  apple::Ref<RTCVideoFrameBuffer> frame_buffer_;
  int width_, height_;
};

// The buffer as the platform's frame buffer object: the wrapped object of an ObjCFrameBuffer,
// an RTCI420Buffer of ToI420() for the other kinds, null for a native buffer of another class
// (the library would take any native buffer for an ObjCFrameBuffer).
apple::Ref<RTCVideoFrameBuffer> ToObjCVideoFrameBuffer(
    const scoped_refptr<VideoFrameBuffer>& buffer);

}  // namespace webrtc
