/*
 * Allocates the picture buffers and turns the other YUV kinds into I420 through libyuv. The Create
 * functions check sizes and strides before allocating and answer null on refusal. Conversions meet
 * in ToI420Into, which fills a picture the caller supplies: ToI420 of the non-I420 kinds gives it
 * a fresh one, PooledI420 one from a pool. A refused size or failed conversion travels up as null
 * or false, so callers must test what they get.
 */
#include "webrtc/yuv_buffers.h"

#include <libyuv/convert.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>

#include <atomic>
#include <cstring>

namespace webrtc {

namespace {

// Relaxed updates are enough because the number orders no other memory; it is only a count.
std::atomic<std::int64_t> g_live_buffers{0};

// Larger pictures than this are refused rather than allocated (16384 x 16384 samples).
constexpr std::int64_t kMaxPlaneSamples = std::int64_t(1) << 28;

// Strides may exceed the plane widths but not fall below them. Products are taken in 64 bits, so
// they cannot overflow before the comparison: a tight 16384 x 16384 picture is exactly at the
// limit and passes, one more row fails. Chroma is measured against the full height even for kinds
// that store half the rows, which makes the check stricter than they need.
bool valid(int width, int height, int stride_y, int chroma_width, int stride_u, int stride_v) {
  if (width <= 0 || height <= 0) return false;
  if (stride_y < width || stride_u < chroma_width || stride_v < chroma_width) return false;
  return std::int64_t(stride_y) * height <= kMaxPlaneSamples &&
         std::int64_t(stride_u) * height <= kMaxPlaneSamples &&
         std::int64_t(stride_v) * height <= kMaxPlaneSamples;
}

// Rounds up so that an odd last column or row still has a chroma sample: 5 gives 3, 4 gives 2.
int half(int n) { return (n + 1) / 2; }

// `cw` serves only the stride check; the constructor of T works out its own chroma height.
template <class T>
scoped_refptr<T> make_planar(int w, int h, int sy, int cw, int su, int sv) {
  if (!valid(w, h, sy, cw, su, sv)) return nullptr;
  return make_ref_counted<T>(w, h, sy, su, sv);
}

}  // namespace

// Every buffer kind passes through this base constructor, so the count also includes idle pictures
// that a pool still keeps.
VideoFrameBuffer::VideoFrameBuffer() { g_live_buffers.fetch_add(1, std::memory_order_relaxed); }
VideoFrameBuffer::~VideoFrameBuffer() { g_live_buffers.fetch_sub(1, std::memory_order_relaxed); }

// Converts the whole picture before cropping, so a small crop of a non-I420 buffer still costs a
// full conversion. The result is plain I420: an alpha plane is not carried over.
scoped_refptr<VideoFrameBuffer> VideoFrameBuffer::CropAndScale(int offset_x, int offset_y,
                                                               int crop_width, int crop_height,
                                                               int scaled_width,
                                                               int scaled_height) {
  if (offset_x < 0 || offset_y < 0 || crop_width <= 0 || crop_height <= 0 ||
      offset_x + crop_width > width() || offset_y + crop_height > height()) {
    return nullptr;
  }
  auto source = ToI420();
  // A scaled size of 0 or less yields null here and is caught by the test below.
  auto out = I420Buffer::Create(scaled_width, scaled_height);
  if (!source || !out) return nullptr;
  // Chroma offsets round down to whole chroma samples.
  int cx = offset_x / 2, cy = offset_y / 2;
  // With offsets 5 and 3, luma starts at column 5 of row 3 and chroma at column 2 of row 1, the
  // sample that covers luma columns 4 and 5 of rows 2 and 3.
  libyuv::I420Scale(source->DataY() + offset_y * source->StrideY() + offset_x, source->StrideY(),
                    source->DataU() + cy * source->StrideU() + cx, source->StrideU(),
                    source->DataV() + cy * source->StrideV() + cx, source->StrideV(), crop_width,
                    crop_height, out->MutableDataY(), out->StrideY(), out->MutableDataU(),
                    out->StrideU(), out->MutableDataV(), out->StrideV(), scaled_width,
                    scaled_height, libyuv::kFilterBox);
  return out;
}

namespace control {
std::int64_t live_video_frame_buffers() { return g_live_buffers.load(); }
}  // namespace control

// --- conversions to I420 ------------------------------------------------------------------

bool VideoFrameBuffer::ToI420Into(I420Buffer& out) {
  const int w = width(), h = height();
  // The conversions below write w x h samples into `out`, so a smaller picture would be overrun.
  // Its strides may differ from the source's.
  if (out.width() != w || out.height() != h) return false;
  std::uint8_t* y = out.MutableDataY();
  std::uint8_t* u = out.MutableDataU();
  std::uint8_t* v = out.MutableDataV();
  const int sy = out.StrideY(), su = out.StrideU(), sv = out.StrideV();
  switch (type()) {
    case Type::kI420:
    // An I420A buffer answers GetI420 as well, so one copy serves both kinds; its alpha is left
    // out.
    case Type::kI420A: {
      const I420BufferInterface& b = *GetI420();
      return libyuv::I420Copy(b.DataY(), b.StrideY(), b.DataU(), b.StrideU(), b.DataV(),
                              b.StrideV(), y, sy, u, su, v, sv, w, h) == 0;
    }
    // Chroma already has half the width, so only its rows are reduced.
    case Type::kI422: {
      const I422BufferInterface& b = *GetI422();
      return libyuv::I422ToI420(b.DataY(), b.StrideY(), b.DataU(), b.StrideU(), b.DataV(),
                                b.StrideV(), y, sy, u, su, v, sv, w, h) == 0;
    }
    case Type::kI444: {
      const I444BufferInterface& b = *GetI444();
      return libyuv::I444ToI420(b.DataY(), b.StrideY(), b.DataU(), b.StrideU(), b.DataV(),
                                b.StrideV(), y, sy, u, su, v, sv, w, h) == 0;
    }
    // Samples shrink from 10 bits to 8, so 1023 becomes 255 and the two low bits are lost.
    case Type::kI010: {
      const I010BufferInterface& b = *GetI010();
      return libyuv::I010ToI420(b.DataY(), b.StrideY(), b.DataU(), b.StrideU(), b.DataV(),
                                b.StrideV(), y, sy, u, su, v, sv, w, h) == 0;
    }
    case Type::kNV12: {
      const NV12BufferInterface& b = *GetNV12();
      return libyuv::NV12ToI420(b.DataY(), b.StrideY(), b.DataUV(), b.StrideUV(), y, sy, u, su, v,
                                sv, w, h) == 0;
    }
    // A kind that lands here needs a ToI420 that does not itself go through ToI420Into, as
    // converted_copy does; otherwise the two would call each other without end.
    default: {
      // Kinds without planes of their own here: through their own conversion.
      auto picture = ToI420();
      return picture && picture->width() == w && picture->height() == h &&
             libyuv::I420Copy(picture->DataY(), picture->StrideY(), picture->DataU(),
                              picture->StrideU(), picture->DataV(), picture->StrideV(), y, sy, u,
                              su, v, sv, w, h) == 0;
    }
  }
}

namespace {
// A new picture holding `source` as I420.
scoped_refptr<I420BufferInterface> converted_copy(VideoFrameBuffer& source) {
  // If the conversion fails, the new picture is freed when `out` goes out of scope.
  auto out = I420Buffer::Create(source.width(), source.height());
  if (!out || !source.ToI420Into(*out)) return nullptr;
  return out;
}
}  // namespace

// No copy is made: the result is another reference to this buffer and shares its samples. For an
// I420A buffer it is still the I420A object.
scoped_refptr<I420BufferInterface> I420BufferInterface::ToI420() { return this; }
scoped_refptr<I420BufferInterface> I422BufferInterface::ToI420() { return converted_copy(*this); }
scoped_refptr<I420BufferInterface> I444BufferInterface::ToI420() { return converted_copy(*this); }
scoped_refptr<I420BufferInterface> I010BufferInterface::ToI420() { return converted_copy(*this); }
scoped_refptr<I420BufferInterface> NV12BufferInterface::ToI420() { return converted_copy(*this); }

// --- pools ------------------------------------------------------------------------------------

scoped_refptr<I420Buffer> I420BufferPool::CreateBuffer(int width, int height) {
  // The size is checked here because the pool constructs the buffer directly, without going
  // through make_planar.
  if (!valid(width, height, width, half(width), half(width), half(width))) return nullptr;
  // Size alone decides a fit, since pictures made here have tight strides. A reused picture still
  // shows its old samples, so the taker must overwrite all of it. After a change from 640x480 to
  // 320x240, free old pictures are replaced one per call.
  return pool_.Take(
      [&] {
        return new RefCountedObject<I420Buffer>(width, height, width, half(width), half(width));
      },
      [&](const I420Buffer& b) { return b.width() == width && b.height() == height; });
}

scoped_refptr<I420BufferInterface> PooledI420(VideoFrameBuffer& source, I420BufferPool& pool) {
  if (source.type() == VideoFrameBuffer::Type::kI420 ||
      source.type() == VideoFrameBuffer::Type::kI420A) {
    // The pool is untouched and the caller shares the source's memory, so the result must not be
    // taken for a private copy.
    return source.ToI420();
  }
  auto out = pool.CreateBuffer(source.width(), source.height());
  // On failure the picture just taken loses its outside reference and, if the pool kept it, is
  // free for the next call.
  if (!out || !source.ToI420Into(*out)) return nullptr;
  return out;
}

scoped_refptr<I420BufferInterface> ScaledI420(const I420BufferInterface& source, int width,
                                              int height, I420BufferPool& pool) {
  auto out = pool.CreateBuffer(width, height);
  // The pool has checked only the target size; the source's own size is checked here.
  if (!out || source.width() <= 0 || source.height() <= 0) return nullptr;
  if (libyuv::I420Scale(source.DataY(), source.StrideY(), source.DataU(), source.StrideU(),
                        source.DataV(), source.StrideV(), source.width(), source.height(),
                        out->MutableDataY(), out->StrideY(), out->MutableDataU(), out->StrideU(),
                        out->MutableDataV(), out->StrideV(), width, height,
                        libyuv::kFilterBox) != 0) {
    return nullptr;
  }
  return out;
}

// --- I420 -----------------------------------------------------------------------------------

scoped_refptr<I420Buffer> I420Buffer::Create(int width, int height) {
  return Create(width, height, width, half(width), half(width));
}

// Wider strides pad the rows: a width of 5 needs at least 5 for Y and 3 for U and V.
scoped_refptr<I420Buffer> I420Buffer::Create(int width, int height, int stride_y, int stride_u,
                                             int stride_v) {
  return make_planar<I420Buffer>(width, height, stride_y, half(width), stride_u, stride_v);
}

scoped_refptr<I420Buffer> I420Buffer::Copy(const I420BufferInterface& source) {
  return Copy(source.width(), source.height(), source.DataY(), source.StrideY(), source.DataU(),
              source.StrideU(), source.DataV(), source.StrideV());
}

scoped_refptr<I420Buffer> I420Buffer::Copy(int width, int height, const std::uint8_t* data_y,
                                           int stride_y, const std::uint8_t* data_u, int stride_u,
                                           const std::uint8_t* data_v, int stride_v) {
  auto out = Create(width, height);
  // Only null planes are refused. The caller must make sure that the planes and strides really
  // cover width x height.
  if (!out || !data_y || !data_u || !data_v) return nullptr;
  libyuv::I420Copy(data_y, stride_y, data_u, stride_u, data_v, stride_v, out->MutableDataY(),
                   out->StrideY(), out->MutableDataU(), out->StrideU(), out->MutableDataV(),
                   out->StrideV(), width, height);
  return out;
}

void I420Buffer::SetBlack(I420Buffer* buffer) {
  if (!buffer) return;
  // Zeroed memory alone is not black, because neutral chroma is 128. Padding beyond the width
  // stays as it was.
  libyuv::I420Rect(buffer->MutableDataY(), buffer->StrideY(), buffer->MutableDataU(),
                   buffer->StrideU(), buffer->MutableDataV(), buffer->StrideV(), 0, 0,
                   buffer->width(), buffer->height(), 0, 128, 128);
}

// --- the other kinds --------------------------------------------------------------------------

scoped_refptr<I420ABuffer> I420ABuffer::Create(int width, int height) {
  // The constructor adds the alpha plane; it is as large as luma, so the luma check covers it.
  return make_planar<I420ABuffer>(width, height, width, half(width), half(width), half(width));
}

scoped_refptr<I422Buffer> I422Buffer::Create(int width, int height) {
  // Chroma is halved across but not down: 5x5 has 3x5 chroma planes.
  return make_planar<I422Buffer>(width, height, width, half(width), half(width), half(width));
}

scoped_refptr<I444Buffer> I444Buffer::Create(int width, int height) {
  return make_planar<I444Buffer>(width, height, width, width, width, width);
}

scoped_refptr<I010Buffer> I010Buffer::Create(int width, int height) {
  // Strides count 16-bit samples, not bytes, so a tight Y stride is the plain width.
  return make_planar<I010Buffer>(width, height, width, half(width), half(width), half(width));
}

scoped_refptr<NV12Buffer> NV12Buffer::Create(int width, int height) {
  // A UV row holds whole pairs, so a width of 5 needs 6 bytes.
  return Create(width, height, width, 2 * half(width));
}

scoped_refptr<NV12Buffer> NV12Buffer::Create(int width, int height, int stride_y, int stride_uv) {
  // The one interleaved plane stands in for both chroma planes of the check.
  if (!valid(width, height, stride_y, 2 * half(width), stride_uv, stride_uv)) return nullptr;
  return make_ref_counted<NV12Buffer>(width, height, stride_y, stride_uv);
}

// A tight 5x5 picture takes 25 bytes of Y and 6 x 3 of UV, 43 in all. UV begins right after the Y
// rows, where uv_offset() looks for it.
NV12Buffer::NV12Buffer(int width, int height, int stride_y, int stride_uv)
    : width_(width),
      height_(height),
      stride_y_(stride_y),
      stride_uv_(stride_uv),
      data_(std::size_t(stride_y) * height + std::size_t(stride_uv) * half(height)) {}

}  // namespace webrtc
