/*
 * Checks which primitives paint_box and paint_text add to a Scene, without rendering any pixels.
 * The order of the primitives is the order they are painted in, so the tests index into the list
 * and compare geometry, colours and opacity there.
 */
#include "kiln/scene.h"

#include <gtest/gtest.h>

namespace kiln {
namespace {

TEST(PaintBox, ShadowsFirstThenTheFadedQuad) {
  Style s;
  s.corner_radii = Corners<>::all(8);
  s.background = Background(rgb(0x22242B));
  s.border_widths = Edges<>::all(1);
  s.border_color = white().fade(0.5f);
  s.box_shadows = {{black().fade(0.4f), {0, 4}, 12, 2}};
  Scene scene;
  paint_box(scene, {{10, 10}, {100, 40}}, s, 0.5f, ContentMask{{{0, 0}, {50, 50}}});
  ASSERT_EQ(scene.size(), 2u);
  const auto& shadow = std::get<Shadow>(scene.primitives()[0]);
  // The offset moves the box to (10, 14), then a spread of 2 grows each side: (8, 12) and 104 by
  // 44. The blur of 12 is not part of these bounds.
  EXPECT_EQ(shadow.bounds, (Bounds{{8, 12}, {104, 44}})) << "offset, then spread";
  EXPECT_EQ(shadow.corner_radii, Corners<>::all(10)) << "spread rounds the corners too";
  EXPECT_FLOAT_EQ(shadow.color.a, 0.2f);
  EXPECT_EQ(shadow.content_mask.bounds, (Bounds{{0, 0}, {50, 50}}));
  const auto& quad = std::get<Quad>(scene.primitives()[1]);
  EXPECT_FLOAT_EQ(quad.background.solid()->a, 0.5f);
  // The colour's own alpha is multiplied by the opacity, 0.5 × 0.5, just as the shadow's is, 0.4 ×
  // 0.5.
  EXPECT_FLOAT_EQ(quad.border_color.a, 0.25f);
  EXPECT_EQ(quad.border_widths, Edges<>::all(1));
}

TEST(PaintBox, NothingVisibleMeansNoPrimitive) {
  struct Row {
    const char* name;
    Style style;
    float opacity;
  };
  Style transparent;
  transparent.background = Background(transparent_black());
  Style border_without_colour;
  border_without_colour.border_widths = Edges<>::all(2);
  Style hidden;
  hidden.background = Background(white());
  hidden.display = Display::None;
  Style faded_out;
  faded_out.background = Background(white());
  const Row rows[] = {{"no decoration", Style{}, 1},
                      {"transparent background", transparent, 1},
                      {"border without colour", border_without_colour, 1},
                      {"display none", hidden, 1},
                      {"opacity 0", faded_out, 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Scene scene;
    paint_box(scene, {{0, 0}, {10, 10}}, row.style, row.opacity);
    EXPECT_TRUE(scene.empty());
  }
}

TEST(PaintText, LinesStackAndAlign) {
  FixedTextSystem text;
  TextStyle style;
  style.font_size = 10;  // 5 px a character, lines 12.5 high
  style.text_align = TextAlign::Center;
  // At a width of 20 the four letters just fit and "bb" wraps onto a second line.
  TextLayout layout = text.layout("aaaa bb", style, 20, 16);
  Scene scene;
  paint_text(scene, layout, {{100, 50}, {40, 25}}, style, 0.5f);
  ASSERT_EQ(scene.size(), 2u);
  const auto& first = std::get<TextPrimitive>(scene.primitives()[0]);
  const auto& second = std::get<TextPrimitive>(scene.primitives()[1]);
  // Lines are centred in the 40 wide box, not in the wrap width: (40 - 20) / 2 puts the first at
  // 110 and (40 - 10) / 2 the second at 115.
  EXPECT_EQ(first.origin, (Point{110, 50}));
  EXPECT_EQ(second.origin, (Point{115, 62.5f}));
  EXPECT_EQ(second.opacity, 0.5f);
}

}  // namespace
}  // namespace kiln
