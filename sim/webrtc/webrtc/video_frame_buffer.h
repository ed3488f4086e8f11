// The media library's video frame buffers: the generic interface, the planar and biplanar
// YUV interfaces and their typed kinds. A Get... accessor answers the buffer as that kind
// only when type() is that kind, and null otherwise.
//
// Threads: any; buffers are reference counted atomically and read-only once shared.
#pragma once

#include <cstdint>

#include "webrtc/scoped_refptr.h"

namespace webrtc {

class I420Buffer;
class I420BufferInterface;
class I420ABufferInterface;
class I422BufferInterface;
class I444BufferInterface;
class I010BufferInterface;
class NV12BufferInterface;

class VideoFrameBuffer : public RefCountInterface {
 public:
  enum class Type { kNative, kI420, kI420A, kI422, kI444, kI010, kI210, kI410, kNV12 };

  virtual Type type() const = 0;
  virtual int width() const = 0;
  virtual int height() const = 0;
  // The picture as I420: this buffer itself for the I420 kinds, else a converted copy; null
  // when the buffer holds no pixels (a native buffer carrying encoded data).
  virtual scoped_refptr<I420BufferInterface> ToI420() = 0;
  // The picture as I420 written into `out`, a picture of this buffer's size that the caller
  // keeps (a pool's): no new buffer per frame. False for a buffer without pixels or an `out` of
  // another size.
  virtual bool ToI420Into(I420Buffer& out);

  // The crop rectangle of the picture scaled to the given size, as a new I420 buffer; null for
  // a buffer without pixels or a rectangle outside the picture.
  virtual scoped_refptr<VideoFrameBuffer> CropAndScale(int offset_x, int offset_y, int crop_width,
                                                       int crop_height, int scaled_width,
                                                       int scaled_height);

  virtual const I420BufferInterface* GetI420() const { return nullptr; }
  virtual const I420ABufferInterface* GetI420A() const { return nullptr; }
  virtual const I422BufferInterface* GetI422() const { return nullptr; }
  virtual const I444BufferInterface* GetI444() const { return nullptr; }
  virtual const I010BufferInterface* GetI010() const { return nullptr; }
  virtual const NV12BufferInterface* GetNV12() const { return nullptr; }

 protected:
  VideoFrameBuffer();
  ~VideoFrameBuffer() override;
};

class PlanarYuvBuffer : public VideoFrameBuffer {
 public:
  virtual int ChromaWidth() const = 0;
  virtual int ChromaHeight() const = 0;
  // Bytes per row (samples per row for the 16-bit kinds).
  virtual int StrideY() const = 0;
  virtual int StrideU() const = 0;
  virtual int StrideV() const = 0;
};

class PlanarYuv8Buffer : public PlanarYuvBuffer {
 public:
  virtual const std::uint8_t* DataY() const = 0;
  virtual const std::uint8_t* DataU() const = 0;
  virtual const std::uint8_t* DataV() const = 0;
};

class PlanarYuv16BBuffer : public PlanarYuvBuffer {
 public:
  virtual const std::uint16_t* DataY() const = 0;
  virtual const std::uint16_t* DataU() const = 0;
  virtual const std::uint16_t* DataV() const = 0;
};

class BiplanarYuvBuffer : public VideoFrameBuffer {
 public:
  virtual int ChromaWidth() const = 0;
  virtual int ChromaHeight() const = 0;
  virtual int StrideY() const = 0;
  virtual int StrideUV() const = 0;
};

class BiplanarYuv8Buffer : public BiplanarYuvBuffer {
 public:
  virtual const std::uint8_t* DataY() const = 0;
  virtual const std::uint8_t* DataUV() const = 0;
};

class I420BufferInterface : public PlanarYuv8Buffer {
 public:
  Type type() const override { return Type::kI420; }
  int ChromaWidth() const final { return (width() + 1) / 2; }
  int ChromaHeight() const final { return (height() + 1) / 2; }
  scoped_refptr<I420BufferInterface> ToI420() final;
  const I420BufferInterface* GetI420() const final { return this; }
};

class I420ABufferInterface : public I420BufferInterface {
 public:
  Type type() const final { return Type::kI420A; }
  virtual const std::uint8_t* DataA() const = 0;
  virtual int StrideA() const = 0;
  const I420ABufferInterface* GetI420A() const final { return this; }
};

class I422BufferInterface : public PlanarYuv8Buffer {
 public:
  Type type() const final { return Type::kI422; }
  int ChromaWidth() const final { return (width() + 1) / 2; }
  int ChromaHeight() const final { return height(); }
  scoped_refptr<I420BufferInterface> ToI420() final;
  const I422BufferInterface* GetI422() const final { return this; }
};

class I444BufferInterface : public PlanarYuv8Buffer {
 public:
  Type type() const final { return Type::kI444; }
  int ChromaWidth() const final { return width(); }
  int ChromaHeight() const final { return height(); }
  scoped_refptr<I420BufferInterface> ToI420() final;
  const I444BufferInterface* GetI444() const final { return this; }
};

// 10-bit samples in the low bits of 16-bit words, chroma subsampled as in I420.
class I010BufferInterface : public PlanarYuv16BBuffer {
 public:
  Type type() const final { return Type::kI010; }
  int ChromaWidth() const final { return (width() + 1) / 2; }
  int ChromaHeight() const final { return (height() + 1) / 2; }
  scoped_refptr<I420BufferInterface> ToI420() final;
  const I010BufferInterface* GetI010() const final { return this; }
};

class NV12BufferInterface : public BiplanarYuv8Buffer {
 public:
  Type type() const final { return Type::kNV12; }
  int ChromaWidth() const final { return (width() + 1) / 2; }
  int ChromaHeight() const final { return (height() + 1) / 2; }
  scoped_refptr<I420BufferInterface> ToI420() final;
  const NV12BufferInterface* GetNV12() const final { return this; }
};

namespace control {
// Frame buffers of every kind alive now, for leak checks.
std::int64_t live_video_frame_buffers();
}  // namespace control

}  // namespace webrtc
