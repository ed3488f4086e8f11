/*
 * Layers the text style an element sets over the inherited one, and resolves line heights to
 * pixels.
 */
#include "kiln/style.h"

namespace kiln {

bool TextStyleRefinement::empty() const {
  return !color && !font_family && !font_size && !font_weight && !italic && !line_height &&
         !text_align && !white_space && !text_overflow && !underline;
}

void TextStyle::refine(const TextStyleRefinement& r, Pixels rem_size) {
  if (r.color) color = *r.color;
  if (r.font_family) font_family = *r.font_family;
  // A percentage font size is relative to the inherited one, as in CSS.
  if (r.font_size) font_size = r.font_size->resolve(font_size, rem_size).value_or(font_size);
  if (r.font_weight) font_weight = *r.font_weight;
  if (r.italic) italic = *r.italic;
  // Kept as a Length, so an inherited relative(1.5) follows the child's own font size: 24 at 16,
  // 30 at 20.
  if (r.line_height) line_height = *r.line_height;
  if (r.text_align) text_align = *r.text_align;
  if (r.white_space) white_space = *r.white_space;
  if (r.text_overflow) text_overflow = *r.text_overflow;
  if (r.underline) underline = *r.underline;
}

Pixels TextStyle::line_height_px(Pixels rem_size) const {
  // A line height that resolves to no value becomes 1.25 times the font size.
  return line_height.resolve(font_size, rem_size).value_or(font_size * 1.25f);
}

}  // namespace kiln
