/*
 * Sizes an image or pixel buffer for layout, then paints it into the box it is given; a null
 * source measures zero and paints nothing.
 */
#include "kiln/img.h"

#include "kiln/window.h"

namespace kiln {

Size Img::natural_size() const {
  return std::visit(
      [](const auto& s) -> Size {
        if (!s) return {};
        return {Pixels(s->width), Pixels(s->height)};
      },
      source_);
}

LayoutId Img::request_layout(Window& window, App&) {
  Size natural = natural_size();
  // The natural size is captured by value, so the callback does not depend on this element's
  // address.
  return window.layout_engine().request_measured_layout(
      style_,
      [natural](std::optional<Pixels> w, std::optional<Pixels> h, AvailableSpace, AvailableSpace) {
        // Keeps the aspect ratio when one side is fixed.
        if (w && !h && natural.width > 0) return Size{*w, *w * natural.height / natural.width};
        // A 200x100 source with only its height fixed at 50 becomes 50 * 200 / 100 = 100 wide; the
        // check on the natural height prevents a division by zero.
        if (h && !w && natural.height > 0) return Size{*h * natural.width / natural.height, *h};
        return Size{w.value_or(natural.width), h.value_or(natural.height)};
      });
}

void Img::paint(Bounds bounds, Window& window, App&) {
  if (bounds.is_empty()) return;
  window.with_opacity(style_.opacity, [&] {
    if (auto* image = std::get_if<std::shared_ptr<const RenderImage>>(&source_)) {
      if (*image) window.paint_image(bounds, style_.corner_radii, *image);
    } else if (auto* buffer = std::get_if<std::shared_ptr<const PixelBuffer>>(&source_)) {
      if (*buffer) window.paint_surface(bounds, *buffer);
    }
  });
}

}  // namespace kiln
