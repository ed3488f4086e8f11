#include "apple/snapshots.h"

#include <unistd.h>

#include <cairo.h>
#include <png.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace apple::snapshots {
namespace {

struct Surface {
  cairo_surface_t* s;
  explicit Surface(cairo_surface_t* surface) : s(surface) {}
  ~Surface() { cairo_surface_destroy(s); }
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;
};

struct Context {
  cairo_t* cr;
  explicit Context(cairo_surface_t* s) : cr(cairo_create(s)) {}
  ~Context() { cairo_destroy(cr); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
};

// A view's frame in window coordinates with y down, in pixels.
struct Box {
  double x, y, w, h;
};
Box box_of(const NSView* view, double window_height, double scale) {
  NSPoint origin = view->convertPoint_toView(NSPoint{}, nullptr);
  NSRect f = view->frame();
  return {origin.x * scale, (window_height - origin.y - f.size.height) * scale,
          f.size.width * scale, f.size.height * scale};
}

bool shown(const NSView* v) {
  for (; v; v = v->superview()) {
    if (v->isHidden()) return false;
  }
  return true;
}

Image from_surface(cairo_surface_t* s) {
  cairo_surface_flush(s);
  Image out;
  out.width = cairo_image_surface_get_width(s);
  out.height = cairo_image_surface_get_height(s);
  int stride = cairo_image_surface_get_stride(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  out.argb.resize(std::size_t(out.width) * out.height);
  for (int y = 0; y < out.height; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + std::size_t(y) * stride);
    std::copy(row, row + out.width, out.argb.begin() + std::size_t(y) * out.width);
  }
  return out;
}

}  // namespace

std::pair<int, int> pixel_size(NSWindow* window, double scale) {
  NSRect frame = window->frame();
  return {std::max(1, int(std::lround(frame.size.width * scale))),
          std::max(1, int(std::lround(frame.size.height * scale)))};
}

Image compose(NSWindow* window, const Image* content, double scale) {
  Image out;
  if (content) {
    PixelsView view{content->argb.data(), content->width, content->height, false};
    compose_into(window, &view, scale, out);
  } else {
    compose_into(window, nullptr, scale, out);
  }
  return out;
}

void compose_into(NSWindow* window, const PixelsView* content, double scale, Image& out) {
  auto [w, h] = pixel_size(window, scale);
  out.width = w;
  out.height = h;
  out.argb.resize(std::size_t(w) * h);  // every pixel is painted below
  compose_onto(window, content, scale, reinterpret_cast<std::uint8_t*>(out.argb.data()), w, h,
               w * 4);
}

namespace {

// The corner radius a content view's layer cuts its picture to, in pixels.
double content_corner(NSWindow* window, const Box& b, double scale) {
  const CALayer* layer = window->contentView()->layer();
  return layer && layer->masksToBounds()
             ? std::min(layer->cornerRadius() * scale, std::min(b.w, b.h) / 2)
             : 0;
}

// Paints the background where opaque content will not cover every pixel: around the content
// view's whole pixels and in the squares of its rounded corners. A window composed for every
// video frame would otherwise fill all of itself once more, only to cover it again.
void paint_background_around(cairo_t* cr, NSWindow* window, const PixelsView* content,
                             double window_height, double scale, int w, int h) {
  if (!content || !content->opaque || !content->argb || content->width <= 0 ||
      content->height <= 0 || !window->contentView()) {
    cairo_paint(cr);
    return;
  }
  const Box b = box_of(window->contentView(), window_height, scale);
  const double x0 = std::max(0.0, std::ceil(b.x)), y0 = std::max(0.0, std::ceil(b.y));
  const double x1 = std::min(double(w), std::floor(b.x + b.w));
  const double y1 = std::min(double(h), std::floor(b.y + b.h));
  const double c = std::ceil(content_corner(window, b, scale));
  if (!(x1 - x0 > 2 * c && y1 - y0 > 2 * c)) {
    cairo_paint(cr);
    return;
  }
  // Even-odd: the window less the covered rectangle, plus its corner squares back.
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
  cairo_rectangle(cr, 0, 0, w, h);
  cairo_rectangle(cr, x0, y0, x1 - x0, y1 - y0);
  if (c > 0) {
    cairo_rectangle(cr, x0, y0, c, c);
    cairo_rectangle(cr, x1 - c, y0, c, c);
    cairo_rectangle(cr, x0, y1 - c, c, c);
    cairo_rectangle(cr, x1 - c, y1 - c, c, c);
  }
  cairo_fill(cr);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
}

// Copies the parts of `content`, placed at (x, y) in the window's pixels, that lie in `rects`;
// alpha is set, as compositing an opaque picture does.
void copy_rows(const PixelsView& content, int x, int y, std::uint8_t* pixels, int w, int h,
               int stride, const std::vector<Rect>& rects) {
  for (const Rect& rect : rects) {
    const int x0 = std::max({rect.x, x, 0}), y0 = std::max({rect.y, y, 0});
    const int x1 = std::min({rect.x + rect.width, x + content.width, w});
    const int y1 = std::min({rect.y + rect.height, y + content.height, h});
    for (int row = y0; row < y1; ++row) {
      const std::uint32_t* in = content.argb + std::size_t(row - y) * content.width + (x0 - x);
      auto* out = reinterpret_cast<std::uint32_t*>(pixels + std::size_t(row) * stride) + x0;
      int i = 0;
#if defined(__SSE2__)
      // Four pixels a step: the compiler leaves this loop scalar at -O2.
      const __m128i alpha = _mm_set1_epi32(int(0xFF000000u));
      for (; i + 4 <= x1 - x0; i += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_or_si128(v, alpha));
      }
#endif
      for (; i < x1 - x0; ++i) out[i] = in[i] | 0xFF000000u;
    }
  }
}

}  // namespace

void compose_onto(NSWindow* window, const PixelsView* content, double scale, std::uint8_t* pixels,
                  int w, int h, int stride, const std::vector<Rect>* changed,
                  std::vector<Rect>* composed) {
  NSRect frame = window->frame();
  Surface surface(cairo_image_surface_create_for_data(pixels, CAIRO_FORMAT_ARGB32, w, h, stride));
  Context c(surface.s);
  cairo_t* cr = c.cr;
  if (composed) composed->clear();
  if (changed) {
    // Only the window pixels under the changed content: the content view's box maps one to
    // the other.
    const bool mapped = content && content->width > 0 && content->height > 0 &&
                        window->contentView();
    const Box b = mapped ? box_of(window->contentView(), frame.size.height, scale) : Box{};
    for (const Rect& r : *changed) {
      if (!mapped) break;
      const double sx = b.w / content->width, sy = b.h / content->height;
      const int x0 = std::max(0, int(std::floor(b.x + r.x * sx)));
      const int y0 = std::max(0, int(std::floor(b.y + r.y * sy)));
      const int x1 = std::min(w, int(std::ceil(b.x + (r.x + r.width) * sx)));
      const int y1 = std::min(h, int(std::ceil(b.y + (r.y + r.height) * sy)));
      if (x1 <= x0 || y1 <= y0) continue;
      cairo_rectangle(cr, x0, y0, x1 - x0, y1 - y0);
      if (composed) composed->push_back({x0, y0, x1 - x0, y1 - y0});
    }
    if (composed && composed->empty()) return;
    cairo_clip(cr);
  }

  NSColor* bg = window->backgroundColor();
  if (bg) {
    cairo_set_source_rgba(cr, bg->redComponent(), bg->greenComponent(), bg->blueComponent(),
                          bg->alphaComponent());
  } else {
    cairo_set_source_rgb(cr, 0.93, 0.93, 0.93);
  }
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  paint_background_around(cr, window, content, frame.size.height, scale, w, h);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);

  NSWindowStyleMask style = window->styleMask();
  bool titled = (style & NSWindowStyleMaskTitled) && !(style & NSWindowStyleMaskFullScreen);
  if (titled && !window->titlebarAppearsTransparent()) {
    // The bar and its title in the window's appearance, the title centred as AppKit draws it.
    const NSAppearance* look = window->effectiveAppearance();
    const bool dark = look && (look->name() == NSAppearanceNameDarkAqua ||
                               look->name() == NSAppearanceNameVibrantDark);
    const double bar = dark ? 0.17 : 0.86, ink = dark ? 0.87 : 0.30;
    cairo_set_source_rgb(cr, bar, bar, bar);
    cairo_rectangle(cr, 0, 0, w, kTitlebarHeight * scale);
    cairo_fill(cr);
    const std::string title = window->title().str();
    if (!title.empty()) {
      cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
      cairo_set_font_size(cr, 13 * scale);
      cairo_text_extents_t ext;
      cairo_text_extents(cr, title.c_str(), &ext);
      cairo_set_source_rgb(cr, ink, ink, ink);
      cairo_move_to(cr, (w - ext.width) / 2 - ext.x_bearing,
                    (kTitlebarHeight * scale - ext.height) / 2 - ext.y_bearing);
      cairo_show_text(cr, title.c_str());
    }
  }

  if (content && content->argb && content->width > 0 && content->height > 0 &&
      window->contentView()) {
    Box b = box_of(window->contentView(), frame.size.height, scale);
    Surface src(cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(const_cast<std::uint32_t*>(content->argb)),
        content->opaque ? CAIRO_FORMAT_RGB24 : CAIRO_FORMAT_ARGB32, content->width,
        content->height, content->width * 4));
    cairo_save(cr);
    // A layer that masks to its bounds cuts its rounded corners off what it shows (skipped when
    // only parts away from the corners are composed: a plain clip keeps the copy fast).
    double r = content_corner(window, b, scale);
    if (r > 0 && changed && composed) {
      const double corners[4][2] = {{b.x, b.y}, {b.x + b.w - r, b.y}, {b.x, b.y + b.h - r},
                                    {b.x + b.w - r, b.y + b.h - r}};
      const bool near_corner = std::any_of(composed->begin(), composed->end(), [&](const Rect& c) {
        return std::any_of(std::begin(corners), std::end(corners), [&](const double* k) {
          return c.x < k[0] + r + 1 && k[0] - 1 < c.x + c.width && c.y < k[1] + r + 1 &&
                 k[1] - 1 < c.y + c.height;
        });
      });
      if (!near_corner) r = 0;
    }
    const bool one_to_one = b.w == content->width && b.h == content->height &&
                            b.x == std::floor(b.x) && b.y == std::floor(b.y);
    if (r == 0 && changed && composed && content->opaque && one_to_one) {
      // Square, unscaled and opaque: the changed rows are copied as they are. Cairo's general
      // compositing cost the presenter more than the frame's drawing did.
      cairo_restore(cr);
      cairo_surface_flush(surface.s);
      copy_rows(*content, int(b.x), int(b.y), pixels, w, h, stride, *composed);
      cairo_surface_mark_dirty(surface.s);
    } else {
      if (r > 0) {
        cairo_new_sub_path(cr);
        cairo_arc(cr, b.x + b.w - r, b.y + r, r, -M_PI / 2, 0);
        cairo_arc(cr, b.x + b.w - r, b.y + b.h - r, r, 0, M_PI / 2);
        cairo_arc(cr, b.x + r, b.y + b.h - r, r, M_PI / 2, M_PI);
        cairo_arc(cr, b.x + r, b.y + r, r, M_PI, 3 * M_PI / 2);
        cairo_close_path(cr);
      } else {
        cairo_rectangle(cr, b.x, b.y, b.w, b.h);
      }
      cairo_clip(cr);
      cairo_translate(cr, b.x, b.y);
      cairo_scale(cr, b.w / content->width, b.h / content->height);
      cairo_set_source_surface(cr, src.s, 0, 0);
      cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
      cairo_paint(cr);
      cairo_restore(cr);
    }
  }

  // The standard buttons over everything, where their frames put them.
  static const double colours[3][3] = {{1.0, 0.37, 0.34}, {1.0, 0.74, 0.18}, {0.16, 0.78, 0.25}};
  for (int i = 0; i < 3; ++i) {
    NSButton* button = window->standardWindowButton(NSWindowButton(i));
    if (!button || !shown(button)) continue;
    Box b = box_of(button, frame.size.height, scale);
    if (button->isEnabled()) {
      cairo_set_source_rgb(cr, colours[i][0], colours[i][1], colours[i][2]);
    } else {
      cairo_set_source_rgb(cr, 0.75, 0.75, 0.75);
    }
    cairo_arc(cr, b.x + b.w / 2, b.y + b.h / 2, std::min(b.w, b.h) / 2, 0, 2 * M_PI);
    cairo_fill(cr);
  }
  cairo_surface_flush(surface.s);
}

namespace {

// Writes `image` through `png`; false when libpng gave up (it jumps back here). Apart from
// write_png so that nothing the caller goes on using after a jump lives across the setjmp.
bool encode(png_structp png, png_infop info, std::FILE* file, const Image& image) {
  std::vector<png_byte> row(std::size_t(image.width) * 4);
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  png_init_io(png, file);
  png_set_IHDR(png, info, png_uint_32(image.width), png_uint_32(image.height), 8,
               PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_write_info(png, info);
  for (int y = 0; y < image.height; ++y) {
    const std::uint32_t* in = image.argb.data() + std::size_t(y) * image.width;
    png_byte* out = row.data();
    // Premultiplied ARGB words to straight RGBA bytes, rounded as cairo's writer does.
    for (int x = 0; x < image.width; ++x, out += 4) {
      const std::uint32_t p = in[x];
      const std::uint32_t a = p >> 24;
      if (a == 0xFF || a == 0) {  // most of a window: nothing to divide
        out[0] = png_byte(p >> 16);
        out[1] = png_byte(p >> 8);
        out[2] = png_byte(p);
        out[3] = png_byte(a);
        continue;
      }
      const auto straight = [a](std::uint32_t c) { return png_byte((c * 255 + a / 2) / a); };
      out[0] = straight((p >> 16) & 0xFF);
      out[1] = straight((p >> 8) & 0xFF);
      out[2] = straight(p & 0xFF);
      out[3] = png_byte(a);
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, info);
  return true;
}

}  // namespace

// Written with libpng rather than cairo's writer: a headless window's every present writes one,
// and cairo's writer (zlib's default level, every row filter tried) took most of a first frame.
// Zlib's fastest level without row filters costs a fifth (the files of flat interface pictures
// come out a few times larger, still small).
bool write_png(const Image& image, const std::string& path) {
  if (image.width <= 0 || image.height <= 0) return false;
  // Written beside the target under a name of this writer's own and renamed, so a reader never
  // sees half a file and processes writing the same image at once never share the partial one.
  static std::atomic<std::uint64_t> writes{0};
  const std::string tmp =
      path + "." + std::to_string(::getpid()) + "-" + std::to_string(++writes) + ".part";
  std::FILE* file = std::fopen(tmp.c_str(), "wb");
  if (!file) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  const bool written = png && info && encode(png, info, file, image);
  png_destroy_write_struct(&png, &info);
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

std::optional<Image> read_png(const std::string& path) {
  Surface s(cairo_image_surface_create_from_png(path.c_str()));
  if (cairo_surface_status(s.s) != CAIRO_STATUS_SUCCESS) return std::nullopt;
  if (cairo_image_surface_get_format(s.s) == CAIRO_FORMAT_ARGB32 ||
      cairo_image_surface_get_format(s.s) == CAIRO_FORMAT_RGB24) {
    Image img = from_surface(s.s);
    if (cairo_image_surface_get_format(s.s) == CAIRO_FORMAT_RGB24) {
      for (auto& p : img.argb) p |= 0xFF000000u;
    }
    return img;
  }
  // Other formats (grey, A8): draw onto ARGB.
  Surface argb(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, cairo_image_surface_get_width(s.s),
                                          cairo_image_surface_get_height(s.s)));
  Context c(argb.s);
  cairo_set_source_surface(c.cr, s.s, 0, 0);
  cairo_paint(c.cr);
  return from_surface(argb.s);
}

std::optional<std::string> folder() {
  const char* dir = std::getenv("SIM_APPLE_SNAPSHOTS");
  if (!dir || !*dir) return std::nullopt;
  return std::string(dir);
}

std::string path_for(const std::string& dir, const NSWindow* window) {
  return dir + "/window-" + std::to_string(window->windowNumber()) + ".png";
}

}  // namespace apple::snapshots
