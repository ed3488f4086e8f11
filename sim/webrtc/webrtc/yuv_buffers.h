// The planar and biplanar buffers the media library makes itself, in memory of their own.
// Unlike the library, which stops the process on a bad size, Create answers null for a width
// or height of 0 or less, a stride below its plane's width, or a picture too large to hold.
//
// Threads: any; fill a buffer before sharing it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/calloc_allocator.h"

#include "webrtc/video_frame_buffer.h"

namespace webrtc {

namespace detail {

// Three planes (four with alpha) in one allocation, clear; strides count samples. A frame of
// frame size is frame memory (base/frame_memory.h): recycled frame after frame, and apart from
// the heaps, whose pages would otherwise stay with the process after the call.
template <class Sample>
using PlaneMemory = std::vector<Sample, base::CallocAllocator<Sample>>;

template <class Interface, class Sample>
class PlanarStorage : public Interface {
 public:
  int width() const override { return width_; }
  int height() const override { return height_; }
  int StrideY() const override { return stride_y_; }
  int StrideU() const override { return stride_u_; }
  int StrideV() const override { return stride_v_; }
  const Sample* DataY() const override { return y_; }
  const Sample* DataU() const override { return u_; }
  const Sample* DataV() const override { return v_; }
  Sample* MutableDataY() { return y_; }
  Sample* MutableDataU() { return u_; }
  Sample* MutableDataV() { return v_; }

 protected:
  PlanarStorage(int width, int height, int stride_y, int stride_u, int stride_v, int chroma_height,
                bool alpha)
      : width_(width),
        height_(height),
        stride_y_(stride_y),
        stride_u_(stride_u),
        stride_v_(stride_v) {
    std::size_t luma = std::size_t(stride_y) * height;
    std::size_t total =
        luma + (std::size_t(stride_u) + stride_v) * chroma_height + (alpha ? luma : 0);
    data_.resize(total);
    y_ = data_.data();
    u_ = y_ + luma;
    v_ = u_ + std::size_t(stride_u) * chroma_height;
    a_ = alpha ? v_ + std::size_t(stride_v) * chroma_height : nullptr;
  }
  Sample* a_ = nullptr;

 private:
  int width_, height_, stride_y_, stride_u_, stride_v_;
  PlaneMemory<Sample> data_;
  Sample* y_;
  Sample* u_;
  Sample* v_;
};

}  // namespace detail

class I420Buffer : public detail::PlanarStorage<I420BufferInterface, std::uint8_t> {
 public:
  static scoped_refptr<I420Buffer> Create(int width, int height);
  static scoped_refptr<I420Buffer> Create(int width, int height, int stride_y, int stride_u,
                                          int stride_v);
  // A deep copy with tight strides.
  static scoped_refptr<I420Buffer> Copy(const I420BufferInterface& source);
  static scoped_refptr<I420Buffer> Copy(int width, int height, const std::uint8_t* data_y,
                                        int stride_y, const std::uint8_t* data_u, int stride_u,
                                        const std::uint8_t* data_v, int stride_v);
  // Y 0 and chroma 128 on every visible sample.
  static void SetBlack(I420Buffer* buffer);

 protected:
  I420Buffer(int w, int h, int sy, int su, int sv)
      : PlanarStorage(w, h, sy, su, sv, (h + 1) / 2, false) {}
};

class I420ABuffer : public detail::PlanarStorage<I420ABufferInterface, std::uint8_t> {
 public:
  // The alpha plane has the Y plane's stride.
  static scoped_refptr<I420ABuffer> Create(int width, int height);
  const std::uint8_t* DataA() const override { return a_; }
  int StrideA() const override { return StrideY(); }
  std::uint8_t* MutableDataA() { return a_; }

 protected:
  I420ABuffer(int w, int h, int sy, int su, int sv)
      : PlanarStorage(w, h, sy, su, sv, (h + 1) / 2, true) {}
};

class I422Buffer : public detail::PlanarStorage<I422BufferInterface, std::uint8_t> {
 public:
  static scoped_refptr<I422Buffer> Create(int width, int height);

 protected:
  I422Buffer(int w, int h, int sy, int su, int sv) : PlanarStorage(w, h, sy, su, sv, h, false) {}
};

class I444Buffer : public detail::PlanarStorage<I444BufferInterface, std::uint8_t> {
 public:
  static scoped_refptr<I444Buffer> Create(int width, int height);

 protected:
  I444Buffer(int w, int h, int sy, int su, int sv) : PlanarStorage(w, h, sy, su, sv, h, false) {}
};

class I010Buffer : public detail::PlanarStorage<I010BufferInterface, std::uint16_t> {
 public:
  static scoped_refptr<I010Buffer> Create(int width, int height);

 protected:
  I010Buffer(int w, int h, int sy, int su, int sv)
      : PlanarStorage(w, h, sy, su, sv, (h + 1) / 2, false) {}
};

class NV12Buffer : public NV12BufferInterface {
 public:
  static scoped_refptr<NV12Buffer> Create(int width, int height);
  static scoped_refptr<NV12Buffer> Create(int width, int height, int stride_y, int stride_uv);

  int width() const override { return width_; }
  int height() const override { return height_; }
  int StrideY() const override { return stride_y_; }
  int StrideUV() const override { return stride_uv_; }
  const std::uint8_t* DataY() const override { return data_.data(); }
  const std::uint8_t* DataUV() const override { return data_.data() + uv_offset(); }
  std::uint8_t* MutableDataY() { return data_.data(); }
  std::uint8_t* MutableDataUV() { return data_.data() + uv_offset(); }

 protected:
  NV12Buffer(int width, int height, int stride_y, int stride_uv);

 private:
  std::size_t uv_offset() const { return std::size_t(stride_y_) * height_; }
  int width_, height_, stride_y_, stride_uv_;
  detail::PlaneMemory<std::uint8_t> data_;
};

// Keeps up to `capacity` buffers for reuse; one still held elsewhere is never handed out again,
// and when all are held a fresh one is made and not kept, so memory stays bounded.
// Threads: one thread at a time takes; the buffers handed out may travel anywhere.
template <class T>
class RefPool {
 public:
  explicit RefPool(std::size_t capacity) : capacity_(capacity) { items_.reserve(capacity); }

  // A buffer nobody else holds that `fits`, else one made by `make()` (a new
  // RefCountedObject<T>) in place of a free one that does not fit, or beside them.
  template <class Make, class Fits>
  scoped_refptr<T> Take(Make make, Fits fits) {
    for (auto& item : items_) {
      if (item->HasOneRef() && fits(*item)) return scoped_refptr<T>(item.get());
    }
    for (auto& item : items_) {
      if (item->HasOneRef()) {
        item = scoped_refptr<RefCountedObject<T>>(make());
        return scoped_refptr<T>(item.get());
      }
    }
    scoped_refptr<RefCountedObject<T>> fresh(make());
    if (items_.size() < capacity_) items_.push_back(fresh);
    return scoped_refptr<T>(fresh.get());
  }
  std::size_t size() const { return items_.size(); }

 private:
  std::size_t capacity_;
  std::vector<scoped_refptr<RefCountedObject<T>>> items_;
};

// I420 pictures of one size at a time (tight strides) for a codec's output or a sender's
// layers: a picture comes back once every holder has let go, holding what it held then.
// Threads: as RefPool.
class I420BufferPool {
 public:
  explicit I420BufferPool(std::size_t capacity = 8) : pool_(capacity) {}
  // Null for a size Create refuses.
  scoped_refptr<I420Buffer> CreateBuffer(int width, int height);
  std::size_t size() const { return pool_.size(); }

 private:
  RefPool<I420Buffer> pool_;
};

// `source` as I420: itself when it is one, else converted into a picture of `pool`; null for a
// buffer without pixels.
scoped_refptr<I420BufferInterface> PooledI420(VideoFrameBuffer& source, I420BufferPool& pool);
// `source` scaled (box filter) to width x height in a picture of `pool`; null for a bad size.
scoped_refptr<I420BufferInterface> ScaledI420(const I420BufferInterface& source, int width,
                                              int height, I420BufferPool& pool);

}  // namespace webrtc
