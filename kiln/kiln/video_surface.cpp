#include "kiln/video_surface.h"

#include <cairo.h>
#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/async.h"
#include "base/frame_memory.h"

namespace kiln {

// ---- memory

FrameBytes::~FrameBytes() { free(); }

void FrameBytes::free() {
  if (!data_) return;
  if (capacity_ >= base::kFrameMemoryMin)
    base::release_frame_memory(data_, capacity_);
  else
    std::free(data_);
  data_ = nullptr;
  capacity_ = 0;
}

uint8_t* FrameBytes::reserve(size_t bytes) {
  if (bytes <= capacity_ && data_) return data_;
  free();
  if (bytes == 0) return nullptr;
  // Small buffers belong in malloc's heaps; frame-sized ones are recycled by size.
  void* p = bytes >= base::kFrameMemoryMin ? base::allocate_frame_memory(bytes)
                                           : std::calloc(bytes, 1);
  if (!p) return nullptr;
  data_ = static_cast<uint8_t*>(p);
  capacity_ = bytes;
  return data_;
}

VideoPicture::~VideoPicture() {
  if (surface_) cairo_surface_destroy(surface_);
}

bool VideoPicture::reserve(uint32_t width, uint32_t height, bool alpha) {
  if (surface_ && width == width_ && height == height_ && alpha == alpha_) return true;
  if (surface_) cairo_surface_destroy(surface_);
  surface_ = nullptr;
  width_ = height_ = stride_ = 0;
  const cairo_format_t format = alpha ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24;
  if (width == 0 || height == 0 || width > kMaxPictureSide || height > kMaxPictureSide ||
      uint64_t(width) * height > kMaxPicturePixels)
    return false;
  const int stride = cairo_format_stride_for_width(format, int(width));
  if (stride <= 0) return false;
  uint8_t* data = bytes_.reserve(size_t(stride) * height);
  if (!data) return false;
  cairo_surface_t* s =
      cairo_image_surface_create_for_data(data, format, int(width), int(height), stride);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return false;
  }
  surface_ = s;
  width_ = width;
  height_ = height;
  stride_ = uint32_t(stride);
  alpha_ = alpha;
  return true;
}

// ---- conversion

namespace {

constexpr uint32_t kMaxFrameSide = 16384;

// The bytes a plane of `rows` rows of `row_bytes` each, `stride` apart, needs.
bool plane_holds(const PixelBuffer& f, int plane, size_t stride, size_t row_bytes, size_t rows) {
  if (!f.plane(plane) || stride < row_bytes) return false;
  // libyuv steps through rows with int arithmetic.
  if (stride * rows > size_t(INT_MAX)) return false;
  return f.plane_size(plane) >= stride * (rows - 1) + row_bytes;
}

// Down-scaling averages (box); up-scaling interpolates (libyuv treats box as bilinear there).
constexpr auto kFilter = libyuv::kFilterBox;

}  // namespace

bool frame_readable(const PixelBuffer& f) {
  if (f.width == 0 || f.height == 0 || f.width > kMaxFrameSide || f.height > kMaxFrameSide)
    return false;
  if (f.format == PixelBuffer::Format::Bgra)
    return plane_holds(f, 0, f.strides[0], size_t(f.width) * 4, f.height);
  const size_t cw = (size_t(f.width) + 1) / 2, ch = (size_t(f.height) + 1) / 2;
  return plane_holds(f, 0, f.strides[0], f.width, f.height) &&
         plane_holds(f, 1, f.strides[1], cw * 2, ch);
}

namespace {

// The frame's samples [from, to) along one side of `source` samples shown over `shown` pixels,
// for the pixels [first, last): from an even sample (a whole chroma sample), and the pixels
// [at, at + count) they cover.
struct Span {
  uint32_t from, to, at, count;
};
Span span_under(uint32_t source, uint32_t shown, uint32_t first, uint32_t last) {
  auto to_pixels = [&](uint64_t sample) {
    return uint32_t(std::min<uint64_t>(shown, (2 * sample * shown + source) / (2 * source)));
  };
  Span s;
  s.from = uint32_t(uint64_t(first) * source / shown) & ~1u;
  s.to = uint32_t(std::min<uint64_t>(source, (uint64_t(last) * source + shown - 1) / shown));
  s.at = to_pixels(s.from);
  s.count = std::max<uint32_t>(1, to_pixels(s.to) - s.at);
  if (s.at + s.count > shown) s.at = shown - s.count;
  return s;
}

}  // namespace

bool convert_frame(const PixelBuffer& f, uint32_t width, uint32_t height, VideoPicture& picture,
                   VideoScratch& scratch, const PicturePart& part) {
  if (!frame_readable(f) || width == 0 || height == 0) return false;
  Span across{0, f.width, 0, width}, down{0, f.height, 0, height};
  if (!part.empty()) {
    if (part.x >= width || part.y >= height) return false;
    across = span_under(f.width, width, part.x, std::min(width, part.x + part.width));
    down = span_under(f.height, height, part.y, std::min(height, part.y + part.height));
  }
  const bool bgra = f.format == PixelBuffer::Format::Bgra;
  // Video is opaque: without alpha, Cairo copies it instead of blending.
  if (!picture.reserve(across.count, down.count, bgra)) return false;
  picture.place(across.at, down.at);
  cairo_surface_flush(picture.surface());
  const int sw = int(across.to - across.from), sh = int(down.to - down.from);
  const int dw = int(across.count), dh = int(down.count);
  // The first sample of the part in each plane (`from` is even: a whole chroma sample).
  const uint8_t* luma = f.plane(0) + size_t(down.from) * f.strides[0] + across.from;
  const uint8_t* uv =
      bgra ? nullptr : f.plane(1) + size_t(down.from / 2) * f.strides[1] + across.from;
  uint8_t* out = picture.data();
  const int out_stride = int(picture.stride());
  int failed = 0;
  if (bgra) {
    const uint8_t* argb = f.plane(0) + size_t(down.from) * f.strides[0] + size_t(across.from) * 4;
    failed = libyuv::ARGBScale(argb, int(f.strides[0]), sw, sh, out, out_stride, dw, dh, kFilter);
  } else if (sw == dw && sh == dh) {
    failed = libyuv::NV12ToARGBMatrix(luma, int(f.strides[0]), uv, int(f.strides[1]), out,
                                      out_stride, &libyuv::kYuvJPEGConstants, dw, dh);
  } else {
    // Chroma is split into planes so that it, too, is averaged when shrunk (the biplanar
    // scaler only interpolates, which shimmers at a bubble's size).
    const int scw = (sw + 1) / 2, sch = (sh + 1) / 2, dcw = (dw + 1) / 2, dch = (dh + 1) / 2;
    const size_t src_chroma = size_t(scw) * sch;
    const size_t dst_luma = size_t(dw) * dh, dst_chroma = size_t(dcw) * dch;
    uint8_t* split = scratch.chroma.reserve(2 * src_chroma);
    uint8_t* scaled = scratch.scaled.reserve(dst_luma + 2 * dst_chroma);
    if (!split || !scaled) return false;
    uint8_t *su = split, *sv = split + src_chroma;
    libyuv::SplitUVPlane(uv, int(f.strides[1]), su, scw, sv, scw, scw, sch);
    uint8_t *y = scaled, *u = scaled + dst_luma, *v = u + dst_chroma;
    failed = libyuv::I420Scale(luma, int(f.strides[0]), su, scw, sv, scw, sw, sh, y, dw, u, dcw,
                               v, dcw, dw, dh, kFilter);
    if (!failed)
      failed = libyuv::I420ToARGBMatrix(y, dw, u, dcw, v, dcw, out, out_stride,
                                        &libyuv::kYuvJPEGConstants, dw, dh);
  }
  cairo_surface_mark_dirty(picture.surface());
  return failed == 0;
}

// ---- the feed's pictures

// One picture buffer of a size. `readers` counts leases; `writing` marks a conversion running
// outside the lock. Both guarded by the surface's mutex.
struct VideoSurface::Slot {
  VideoPicture picture;
  int readers = 0;
  bool writing = false;
  bool ready = false;
  uint64_t generation = 0;  // of the frame it holds
};

// The pictures of one size: two slots, so one can be composed while the other is written.
struct VideoSurface::Rendition {
  uint32_t width = 0, height = 0;
  PicturePart part;
  Slot slots[2];
  Slot* front = nullptr;  // the newest ready picture
  bool stale = true;      // a newer frame came and was not converted
  bool composed_since_present = false;
  std::chrono::steady_clock::time_point last_composed{};

  Slot* free_slot() {
    for (Slot& s : slots)
      if (!s.writing && s.readers == 0 && &s != front) return &s;
    return nullptr;
  }
  bool busy() const {
    for (const Slot& s : slots)
      if (s.writing || s.readers > 0) return true;
    return false;
  }
};

VideoSurface::VideoSurface() = default;
VideoSurface::~VideoSurface() = default;

VideoSurface::Lease::Lease(Lease&& o) noexcept
    : owner_(std::exchange(o.owner_, nullptr)), slot_(std::exchange(o.slot_, nullptr)) {}

VideoSurface::Lease& VideoSurface::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    release();
    owner_ = std::exchange(o.owner_, nullptr);
    slot_ = std::exchange(o.slot_, nullptr);
  }
  return *this;
}

VideoSurface::Lease::~Lease() { release(); }

void VideoSurface::Lease::release() {
  if (!slot_) return;
  std::lock_guard lock(owner_->mutex_);
  --slot_->readers;
  slot_ = nullptr;
  owner_ = nullptr;
}

cairo_surface_t* VideoSurface::Lease::surface() const {
  return slot_ ? slot_->picture.surface() : nullptr;
}
uint32_t VideoSurface::Lease::x() const { return slot_ ? slot_->picture.x() : 0; }
uint32_t VideoSurface::Lease::y() const { return slot_ ? slot_->picture.y() : 0; }

VideoSurface::Rendition* VideoSurface::find_or_add(uint32_t width, uint32_t height,
                                                   const PicturePart& part) {
  for (auto& r : renditions_)
    if (r->width == width && r->height == height && r->part == part) return r.get();
  auto r = std::make_unique<Rendition>();
  r->width = width;
  r->height = height;
  r->part = part;
  renditions_.push_back(std::move(r));
  return renditions_.back().get();
}

void VideoSurface::forget_unused(std::chrono::steady_clock::time_point now) {
  std::erase_if(renditions_, [&](const std::unique_ptr<Rendition>& r) {
    return !r->busy() && now - r->last_composed > kForget;
  });
}

void VideoSurface::present(const PixelBuffer& frame) {
  const auto now = base::async::clock::now();
  struct Job {
    Rendition* rendition;
    Slot* slot;
  };
  // At most a handful of sizes are shown at once (a bubble, a tile, full screen).
  Job jobs[8];
  size_t count = 0;
  uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    generation = ++generation_;
    forget_unused(now);
    for (auto& r : renditions_) {
      const bool shown = r->composed_since_present || now - r->last_composed <= kKeepConverting;
      r->composed_since_present = false;
      Slot* slot = shown && count < std::size(jobs) ? r->free_slot() : nullptr;
      if (!slot) {
        // Not drawn lately: left until a view asks again. Both slots busy (the interface
        // thread converts an older frame into the free one): the view makes this frame
        // itself when it composes next; either way the kept picture is no longer current.
        r->stale = true;
        if (!shown) ++counts_.skipped;
        continue;
      }
      slot->writing = true;
      jobs[count++] = {r.get(), slot};
    }
  }
  bool converted[std::size(jobs)] = {};
  for (size_t i = 0; i < count; ++i)
    converted[i] = convert_frame(frame, jobs[i].rendition->width, jobs[i].rendition->height,
                                 jobs[i].slot->picture, delivery_scratch_, jobs[i].rendition->part);
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < count; ++i) {
    Rendition& r = *jobs[i].rendition;
    Slot& s = *jobs[i].slot;
    s.writing = false;
    s.ready = converted[i];
    s.generation = generation;
    if (!converted[i]) {
      r.stale = true;  // an unreadable frame: the view tries the one it holds
      continue;
    }
    ++counts_.converted_on_delivery;
    if (!r.front || r.front->generation <= generation) {
      r.front = &s;
      r.stale = false;
    }
  }
}

VideoSurface::Lease VideoSurface::picture(const PixelBuffer& frame, uint32_t width,
                                          uint32_t height, const PicturePart& part) {
  BASE_DCHECK_RUN_ON(compose_thread_);
  if (width == 0 || height == 0 || width > kMaxPictureSide || height > kMaxPictureSide ||
      uint64_t(width) * height > kMaxPicturePixels)
    return {};
  Compose compose = begin_compose(width, height, part);
  if (!compose.slot) return std::move(compose.kept);
  return end_compose(compose, convert_for_compose(compose, frame, width, height, part));
}

bool VideoSurface::convert_for_compose(const Compose& c, const PixelBuffer& frame,
                                       uint32_t width, uint32_t height, const PicturePart& part) {
  return convert_frame(frame, width, height, c.slot->picture, compose_scratch_, part);
}

VideoSurface::Compose VideoSurface::begin_compose(uint32_t width, uint32_t height,
                                                  const PicturePart& part) {
  std::lock_guard lock(mutex_);
  Compose c;
  Rendition* r = c.rendition = find_or_add(width, height, part);
  r->last_composed = base::async::clock::now();
  r->composed_since_present = true;
  if (r->front && r->front->ready && !r->stale) {
    ++r->front->readers;
    c.kept = Lease(this, r->front);
    return c;
  }
  // No current picture at this size: make it from the frame the view holds. The front may
  // be rewritten here, as no lease holds it (leases end with the compose that took them).
  c.slot = r->free_slot();
  if (!c.slot && r->front && !r->front->writing && r->front->readers == 0) c.slot = r->front;
  if (!c.slot) return c;
  c.slot->writing = true;
  c.generation = generation_;
  return c;
}

VideoSurface::Lease VideoSurface::end_compose(const Compose& c, bool converted) {
  std::lock_guard lock(mutex_);
  Rendition* r = c.rendition;
  Slot* slot = c.slot;
  slot->writing = false;
  slot->ready = converted;
  if (!converted) {
    if (r->front == slot) r->front = nullptr;
    return {};
  }
  ++counts_.converted_on_compose;
  slot->generation = c.generation;
  // A frame delivered meanwhile already made a newer picture: show that one.
  if (!r->front || r->front == slot || r->front->generation <= c.generation) {
    r->front = slot;
    // A frame delivered meanwhile that found no slot free is still to be made: the view is
    // told of it and composes again, converting it then.
    r->stale = generation_ != c.generation;
  }
  ++r->front->readers;
  return Lease(this, r->front);
}

}  // namespace kiln
