/*
 * Lays out a childless box from its style and passes the bounds it is given to the caller's
 * callbacks, skipping an empty one.
 */
#include "kiln/canvas.h"

#include "kiln/window.h"

namespace kiln {

LayoutId Canvas::request_layout(Window& window, App&) {
  return window.layout_engine().request_layout(style_, {});
}

void Canvas::prepaint(Bounds bounds, Window& window, App& app) {
  if (prepaint_) prepaint_(bounds, window, app);
}

void Canvas::paint(Bounds bounds, Window& window, App& app) {
  if (paint_) paint_(bounds, window, app);
}

Quad fill_quad(Bounds bounds, Background background, Corners<Pixels> radii) {
  Quad q;
  q.bounds = bounds;
  q.background = background;
  q.corner_radii = radii;
  return q;
}

// Under this rule a contour nested in another cuts a hole, whichever way either winds.
PathPrimitive even_odd_path(std::vector<std::vector<Point>> contours, Rgba color) {
  PathPrimitive p;
  p.contours = std::move(contours);
  p.color = color;
  p.fill_rule = FillRule::EvenOdd;
  return p;
}

}  // namespace kiln
