/*
 * Converts pictures held as blue, green, red, alpha bytes to biplanar 4:2:0 pixel buffers and
 * back, and reads and writes PNG files. A whole picture goes through convert_nv12, which scales it
 * if the sizes differ, writes luma straight into the buffer, and interleaves the chroma from
 * scratch planes. fill_nv12_parts does this for chosen rectangles without scaling. The scratch
 * memory belongs to the thread, so conversions on different threads do not share it.
 */
#include "apple/pictures.h"

#include <libyuv/convert_argb.h>
#include <libyuv/convert_from.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>

#include <algorithm>

#include "apple/snapshots.h"

namespace apple::pictures {

Argb Argb::blank(int width, int height) {
  Argb a;
  a.width = width;
  a.height = height;
  a.pixels.resize(std::size_t(width) * std::size_t(height) * 4);  // clear
  // Alpha is every fourth byte, starting at 3, so the result is opaque black.
  for (std::size_t i = 3; i < a.pixels.size(); i += 4) a.pixels[i] = 255;
  return a;
}

// Bytes 10, 20, 30 hex in memory give 0x302010. Nothing is bounds-checked: x and y must lie inside
// the picture.
std::uint32_t Argb::rgb_at(int x, int y) const {
  const std::uint8_t* p = &pixels[(std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4];
  return std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
}

void paint(Argb& into, int x0, int y0, int w, int h, std::uint32_t rgb, std::uint64_t frame) {
  const int band = std::max(1, h / 8);
  // The band moves down 4 rows a frame and starts over at the top. With h 80 it is 10 rows high:
  // frame 5 darkens rows 20 to 29, frame 19 only 76 to 79, and frame 20 is back at 0. The test for
  // h avoids a remainder by zero.
  const int band_top = h > 0 ? int((frame * 4) % std::uint64_t(h)) : 0;
  const int x1 = std::min(into.width, x0 + w), y1 = std::min(into.height, y0 + h);
  for (int y = std::max(0, y0); y < y1; ++y) {
    // Counted from the unclipped top, so a rectangle partly above the picture keeps its band in
    // the right place: with y0 at -10, the first visible row is 10.
    const int row = y - y0;
    const bool dark = row >= band_top && row < band_top + band;
    const std::uint8_t r = std::uint8_t(rgb >> 16), g = std::uint8_t(rgb >> 8), b = std::uint8_t(rgb);
    const std::uint8_t px[4] = {std::uint8_t(dark ? b / 2 : b), std::uint8_t(dark ? g / 2 : g),
                                std::uint8_t(dark ? r / 2 : r), 255};
    std::uint8_t* line = &into.pixels[std::size_t(y) * std::size_t(into.width) * 4];
    for (int x = std::max(0, x0); x < x1; ++x) std::copy(px, px + 4, line + std::size_t(x) * 4);
  }
}

namespace {
// The chroma planes' scratch is kept per thread: two fresh zeroed half-megabyte vectors a frame
// were most of a 1080p share's cost (new pages, each cleared).
struct ChromaScratch {
  std::vector<std::uint8_t> u, v;
  void fit(std::size_t samples) {
    // Both planes grow together, so checking one is enough. They never shrink and may hold old
    // samples, which the conversion overwrites before they are read.
    if (u.size() < samples) {
      u.resize(samples);
      v.resize(samples);
    }
  }
};
thread_local ChromaScratch t_chroma;
}  // namespace

// The sizes must match exactly, as nothing is scaled here. Pixels outside the widened parts keep
// what the buffer held before, so the caller has to list whatever changed.
bool fill_nv12_parts(const Argb& picture, CVPixelBufferRef buffer, const std::vector<Rect>& parts) {
  const int w = picture.width, h = picture.height;
  if (w <= 0 || h <= 0 || int(CVPixelBufferGetWidth(buffer)) != w ||
      int(CVPixelBufferGetHeight(buffer)) != h ||
      picture.pixels.size() < std::size_t(w) * std::size_t(h) * 4) {
    return false;
  }
  if (CVPixelBufferLockBaseAddress(buffer, 0) != kCVReturnSuccess) return false;
  auto* y = static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 0));
  auto* uv = static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 1));
  const std::size_t y_stride = CVPixelBufferGetBytesPerRowOfPlane(buffer, 0);
  const std::size_t uv_stride = CVPixelBufferGetBytesPerRowOfPlane(buffer, 1);
  bool ok = true;
  for (const Rect& r : parts) {
    // One chroma sample covers a 2 by 2 block, so each part grows outward to even edges: x 3 with
    // width 4 becomes columns 2 to 7. An odd picture width still caps the right edge, and cw then
    // rounds up.
    const int x0 = std::clamp(r.x, 0, w) & ~1, y0 = std::clamp(r.y, 0, h) & ~1;
    const int x1 = std::min(w, (std::clamp(r.x + r.w, 0, w) + 1) & ~1);
    const int y1 = std::min(h, (std::clamp(r.y + r.h, 0, h) + 1) & ~1);
    // A part beyond the picture can clamp to nothing: in a picture 100 wide, one starting at x 150
    // becomes 100 to 100.
    if (x1 <= x0 || y1 <= y0) continue;
    const int pw = x1 - x0, ph = y1 - y0, cw = (pw + 1) / 2, ch = (ph + 1) / 2;
    t_chroma.fit(std::size_t(cw) * std::size_t(ch));
    const std::uint8_t* src = picture.pixels.data() + (std::size_t(y0) * w + std::size_t(x0)) * 4;
    // The source stride stays that of the whole picture, because the part is a window into it; the
    // buffer's own stride allows for padded rows.
    ok = ok && libyuv::ARGBToJ420(src, w * 4, y + std::size_t(y0) * y_stride + x0, int(y_stride),
                                  t_chroma.u.data(), cw, t_chroma.v.data(), cw, pw, ph) == 0;
    // x0 is even: its chroma pair starts at byte x0 of the interleaved row.
    libyuv::MergeUVPlane(t_chroma.u.data(), cw, t_chroma.v.data(), cw,
                         uv + std::size_t(y0 / 2) * uv_stride + x0, int(uv_stride), cw, ch);
  }
  CVPixelBufferUnlockBaseAddress(buffer, 0);
  return ok;
}

namespace {

// The picture scaled for a buffer of another size; kept by the thread, as a resized window is
// scaled at the frame rate.
thread_local Argb t_scaled;

bool convert_nv12(const Argb& picture, CVPixelBufferRef buffer, bool keep_aspect) {
  const int out_w = int(CVPixelBufferGetWidth(buffer)), out_h = int(CVPixelBufferGetHeight(buffer));
  if (picture.width <= 0 || picture.height <= 0 || out_w <= 0 || out_h <= 0) return false;
  const Argb* src = &picture;
  if (picture.width != out_w || picture.height != out_h) {
    int w = out_w, h = out_h;
    if (keep_aspect) {
      // The side that limits the scale fills the buffer; the other keeps the picture's shape.
      if (std::int64_t(picture.width) * out_h > std::int64_t(picture.height) * out_w) {
        h = std::max(1, int(std::int64_t(picture.height) * out_w / picture.width));
      } else {
        w = std::max(1, int(std::int64_t(picture.width) * out_h / picture.height));
      }
    }
    if (t_scaled.width != out_w || t_scaled.height != out_h) {
      t_scaled = Argb::blank(out_w, out_h);
    } else if (w != out_w || h != out_h) {
      std::fill(t_scaled.pixels.begin(), t_scaled.pixels.end(), std::uint8_t{0});
    }
    // Centres the picture: 450 rows in 800 start at row 175. An odd leftover puts the extra row or
    // column at the bottom or right.
    const std::size_t at = (std::size_t((out_h - h) / 2) * std::size_t(out_w) + (out_w - w) / 2) * 4;
    if (libyuv::ARGBScale(picture.pixels.data(), picture.width * 4, picture.width, picture.height,
                          t_scaled.pixels.data() + at, out_w * 4, w, h, libyuv::kFilterBilinear)) {
      return false;
    }
    src = &t_scaled;
  }
  const int cw = (out_w + 1) / 2, ch = (out_h + 1) / 2;
  t_chroma.fit(std::size_t(cw) * std::size_t(ch));
  auto& u = t_chroma.u;
  auto& v = t_chroma.v;
  if (CVPixelBufferLockBaseAddress(buffer, 0) != kCVReturnSuccess) return false;
  auto* y = static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 0));
  auto* uv = static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 1));
  const int y_stride = int(CVPixelBufferGetBytesPerRowOfPlane(buffer, 0));
  const int uv_stride = int(CVPixelBufferGetBytesPerRowOfPlane(buffer, 1));
  bool ok = libyuv::ARGBToJ420(src->pixels.data(), out_w * 4, y, y_stride, u.data(), cw, v.data(),
                               cw, out_w, out_h) == 0;
  // Luma is already in place, so the same plane is given as source and destination; this step is
  // for interleaving u and v.
  ok = ok && libyuv::I420ToNV12(y, y_stride, u.data(), cw, v.data(), cw, y, y_stride, uv,
                                uv_stride, out_w, out_h) == 0;
  // Reached on failure too, which is why results are gathered in ok instead of returning early
  // while the buffer is locked.
  CVPixelBufferUnlockBaseAddress(buffer, 0);
  return ok;
}

}  // namespace

bool fill_nv12(const Argb& picture, CVPixelBufferRef buffer) {
  return convert_nv12(picture, buffer, false);
}

bool fit_nv12(const Argb& picture, CVPixelBufferRef buffer) {
  return convert_nv12(picture, buffer, true);
}

// Stretches the picture to the given size. The caller owns the returned buffer and must release
// it; on failure the answer is null and nothing is left to release.
CVPixelBufferRef to_nv12(const Argb& picture, int out_w, int out_h) {
  CVPixelBufferRef b = nullptr;
  if (CVPixelBufferCreate(nullptr, std::size_t(out_w), std::size_t(out_h),
                          kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, nullptr,
                          &b) != kCVReturnSuccess) {
    return nullptr;
  }
  if (!fill_nv12(picture, b)) {
    CVPixelBufferRelease(b);
    return nullptr;
  }
  return b;
}

base::Result<Argb> to_argb(CVPixelBufferRef buffer) {
  const OSType f = CVPixelBufferGetPixelFormatType(buffer);
  if (f != kCVPixelFormatType_420YpCbCr8BiPlanarFullRange &&
      f != kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange) {
    return base::Error("not a biplanar 4:2:0 buffer");
  }
  Argb out = Argb::blank(int(CVPixelBufferGetWidth(buffer)), int(CVPixelBufferGetHeight(buffer)));
  if (CVPixelBufferLockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly) != kCVReturnSuccess) {
    return base::Error("cannot lock the pixel buffer");
  }
  // The constants must follow the buffer's range: luma 16 is black in video range but a dark grey
  // in full range.
  const auto* constants = f == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange
                              ? &libyuv::kYuvJPEGConstants
                              : &libyuv::kYuvI601Constants;
  int r = libyuv::NV12ToARGBMatrix(
      static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 0)),
      int(CVPixelBufferGetBytesPerRowOfPlane(buffer, 0)),
      static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 1)),
      int(CVPixelBufferGetBytesPerRowOfPlane(buffer, 1)), out.pixels.data(), out.width * 4,
      constants, out.width, out.height);
  // The unlock has to carry the same read-only flag as the lock.
  CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
  if (r != 0) return base::Error("libyuv error: " + std::to_string(r));
  return out;
}

base::Result<void> write_png(CVPixelBufferRef buffer, const std::string& path) {
  auto argb = to_argb(buffer);
  if (!argb) return std::move(argb).error();
  snapshots::Image image{argb->width, argb->height, {}};
  image.argb.resize(argb->pixels.size() / 4);
  for (std::size_t i = 0; i < image.argb.size(); ++i) {
    // The index is split into column and row: at width 4, index 9 is x 1, y 2. rgb_at gives no
    // alpha, so it is set to opaque.
    image.argb[i] = 0xFF000000u | argb->rgb_at(int(i % std::size_t(argb->width)),
                                                int(i / std::size_t(argb->width)));
  }
  if (!snapshots::write_png(image, path)) return base::Error("cannot write " + path);
  return {};
}

base::Result<Argb> read_png(const std::string& path) {
  auto image = snapshots::read_png(path);
  if (!image) return base::Error("cannot read " + path);
  Argb out = Argb::blank(image->width, image->height);
  for (std::size_t i = 0; i < image->argb.size(); ++i) {
    const std::uint32_t p = image->argb[i];
    // The lowest byte is blue. The file's alpha is dropped and the 255 from blank stays.
    out.pixels[i * 4 + 0] = std::uint8_t(p);
    out.pixels[i * 4 + 1] = std::uint8_t(p >> 8);
    out.pixels[i * 4 + 2] = std::uint8_t(p >> 16);
  }
  return out;
}

}  // namespace apple::pictures
