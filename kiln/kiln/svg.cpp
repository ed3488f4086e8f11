#include "kiln/svg.h"

#include "kiln/window.h"

namespace kiln {

LayoutId Svg::request_layout(Window& window, App&) {
  return window.layout_engine().request_layout(style_, {});
}

void Svg::paint(Bounds bounds, Window& window, App&) {
  if (path_.empty() || bounds.is_empty()) return;
  // The icon takes the text colour: its own when set, else the inherited one.
  Rgba color = style_.text.color.value_or(window.text_style().color);
  window.with_opacity(style_.opacity, [&] { window.paint_svg(bounds, path_, color); });
}

}  // namespace kiln
