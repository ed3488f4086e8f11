/*
 * Parses an SVG with librsvg, renders it into an alpha-only Cairo surface of the requested size
 * and copies the rows into a packed vector. Failures come back as an Error, and each exit releases
 * the handle and surface made so far.
 */
#include "kiln/svg_mask.h"

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <cstring>
#include <string>

namespace kiln {

base::Result<std::vector<uint8_t>> rasterise_svg_mask(std::string_view svg, uint32_t width,
                                                      uint32_t height) {
  // Cairo's images stop at 32767 pixels a side.
  if (width == 0 || height == 0 || width > 16384 || height > 16384) {
    return base::Error("svg mask of " + std::to_string(width) + "x" + std::to_string(height) +
                       " pixels cannot be drawn");
  }
  GError* err = nullptr;
  // Copies the message into the Error before freeing the GError that owns it; "?" stands in when
  // none was set.
  auto failed = [&err](const char* what) {
    base::Error e(std::string(what) + ": " + (err ? err->message : "?"));
    if (err) g_error_free(err);
    return e;
  };
  RsvgHandle* handle =
      rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &err);
  if (!handle) return failed("svg unreadable");
  // Only coverage is kept; the colour is applied when the mask is drawn.
  static constexpr char kCss[] = "svg { color: black; }";
  rsvg_handle_set_stylesheet(handle, reinterpret_cast<const guint8*>(kCss), sizeof(kCss) - 1,
                             nullptr);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_A8, static_cast<int>(width),
                                                        static_cast<int>(height));
  cairo_t* cr = cairo_create(surface);
  RsvgRectangle viewport{0, 0, static_cast<double>(width), static_cast<double>(height)};
  const bool drawn = rsvg_handle_render_document(handle, cr, &viewport, &err);
  cairo_destroy(cr);
  g_object_unref(handle);
  if (!drawn) {
    cairo_surface_destroy(surface);
    return failed("svg not drawn");
  }
  // Cairo requires a flush before the surface's pixels are read directly.
  cairo_surface_flush(surface);
  std::vector<uint8_t> mask(static_cast<size_t>(width) * height);
  const uint8_t* data = cairo_image_surface_get_data(surface);
  const auto stride = static_cast<size_t>(cairo_image_surface_get_stride(surface));
  // Cairo pads rows to its own stride, 20 bytes for a width of 17, so rows are copied one at a
  // time to drop the padding.
  for (uint32_t y = 0; y < height; ++y) {
    std::memcpy(mask.data() + static_cast<size_t>(y) * width, data + y * stride, width);
  }
  cairo_surface_destroy(surface);
  return mask;
}

}  // namespace kiln
