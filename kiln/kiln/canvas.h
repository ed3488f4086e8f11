// canvas(): an element that draws with the window's paint operations (quads, even-odd paths,
// surfaces, images) inside its bounds, for what the box vocabulary cannot say. Main thread.
#pragma once

#include <functional>

#include "kiln/div.h"

namespace kiln {

class Canvas final : public Element, public Styled<Canvas> {
 public:
  using PrepaintFn = std::function<void(Bounds, Window&, App&)>;
  using PaintFn = std::function<void(Bounds, Window&, App&)>;
  Canvas(PrepaintFn prepaint, PaintFn paint)
      : prepaint_(std::move(prepaint)), paint_(std::move(paint)) {}
  Canvas(Canvas&&) = default;
  Canvas& operator=(Canvas&&) = default;

  LayoutId request_layout(Window& window, App& app) override;
  void prepaint(Bounds bounds, Window& window, App& app) override;
  void paint(Bounds bounds, Window& window, App& app) override;

 private:
  friend class Styled<Canvas>;
  Style style_;
  PrepaintFn prepaint_;
  PaintFn paint_;
};

// `prepaint(bounds, window, app)` once laid out, `paint(bounds, window, app)` when drawn;
// either may be empty.
inline Canvas canvas(Canvas::PrepaintFn prepaint, Canvas::PaintFn paint) {
  return Canvas(std::move(prepaint), std::move(paint));
}

// A filled (and optionally bordered) rounded rectangle for Window::paint_quad.
Quad fill_quad(Bounds bounds, Background background, Corners<Pixels> radii = {});
// A polygon path of closed contours filled with the even-odd rule.
PathPrimitive even_odd_path(std::vector<std::vector<Point>> contours, Rgba color);

}  // namespace kiln
