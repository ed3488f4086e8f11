/*
 * Turns styled boxes and laid-out text into primitives inserted in a Scene, and compares text
 * primitives by content. Nothing is inserted at zero opacity or below. Opacity is faded into a
 * box's colours but stored as a field on text, and the mask travels with each primitive, leaving
 * its bounds uncut.
 */
#include "kiln/scene.h"

namespace kiln {

void paint_box(Scene& scene, const Bounds& bounds, const Style& style, float opacity,
               const ContentMask& mask) {
  if (opacity <= 0 || style.display == Display::None) return;
  for (const BoxShadow& s : style.box_shadows) {
    if (s.color.is_transparent()) continue;
    // Corners follow the spread: radius 8 with spread 4 gives 12, while spread -10 would give -2
    // and is held at 0.
    Corners<Pixels> r = style.corner_radii;
    for (Pixels* v : {&r.top_left, &r.top_right, &r.bottom_right, &r.bottom_left}) {
      *v = std::max<Pixels>(0, *v + s.spread_radius);
    }
    scene.insert(Shadow{bounds.offset(s.offset).dilate(s.spread_radius), mask, r,
                        s.color.fade(opacity), s.blur_radius});
  }
  bool has_background = style.background && !style.background->is_transparent();
  // Shadows are already inserted by now, so a box with neither fill nor border can still cast
  // them.
  if (!has_background && !style.has_border()) return;
  Quad q;
  q.bounds = bounds;
  q.content_mask = mask;
  if (has_background) q.background = style.background->fade(opacity);
  if (style.has_border()) {
    q.border_color = style.border_color->fade(opacity);
    q.border_widths = style.border_widths;
    q.border_style = style.border_style;
  }
  q.corner_radii = style.corner_radii;
  scene.insert(std::move(q));
}

void paint_text(Scene& scene, const TextLayout& text, const Bounds& box, const TextStyle& style,
                float opacity, const ContentMask& mask) {
  if (opacity <= 0) return;
  Pixels y = box.top();
  for (const auto& line : text.lines) {
    Pixels x = box.left();
    // A 60-wide line in a 100-wide box starts 20 in; a 120-wide one starts at -10, overhanging
    // both sides equally.
    if (style.text_align == TextAlign::Center) x += (box.size.width - line->width) / 2;
    if (style.text_align == TextAlign::Right) x = box.right() - line->width;
    scene.insert(TextPrimitive{{x, y}, text.line_height, line, mask, opacity});
    y += text.line_height;
  }
}

ContentMask intersect(const ContentMask& a, const ContentMask& b) {
  return {a.bounds.intersect(b.bounds)};
}

bool operator==(const TextPrimitive& a, const TextPrimitive& b) {
  if (a.origin != b.origin || a.line_height != b.line_height ||
      a.content_mask != b.content_mask || a.opacity != b.opacity) {
    return false;
  }
  // Also settles two null lines as equal, so the next test only meets a single null.
  if (a.line == b.line) return true;
  if (!a.line || !b.line) return false;
  const ShapedLine& x = *a.line;
  const ShapedLine& y = *b.line;
  return x.text == y.text && x.font_size == y.font_size && x.width == y.width &&
         x.ascent == y.ascent && x.descent == y.descent && x.runs == y.runs;
}

}  // namespace kiln
