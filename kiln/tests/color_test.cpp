/*
 * Checks colour conversion, gradient sampling and rectangle arithmetic against values worked out
 * by hand. Colours are compared as packed 32-bit numbers, red in the top byte and alpha in the
 * lowest.
 */
#include "kiln/color.h"

#include <gtest/gtest.h>

#include "kiln/geometry.h"

namespace kiln {
namespace {

TEST(Color, HslaToRgbMatchesKnownColours) {
  struct Row {
    const char* name;
    Hsla in;
    uint32_t rgba;
  };
  // In the grey row, 0.08 * 255 = 20.4 gives 0x14 and 0.78 * 255 = 198.9 gives 0xC7, so channels
  // are rounded, not cut off.
  const Row rows[] = {
      {"red", hsla(0, 1, 0.5f, 1), 0xFF0000FF},
      {"green wraps past one", hsla(1 + 1.0f / 3, 1, 0.5f, 1), 0x00FF00FF},
      {"grey keeps alpha", hsla(0, 0, 0.08f, 0.78f), 0x141414C7},
      {"gradient start of a room avatar", hsla(1.0f / 9, 0.55f, 0.52f, 1), 0xC89B41FF},
      {"gradient end of a room avatar", hsla(1.0f / 9 + 0.08f, 0.60f, 0.38f, 1), 0x8A9B27FF},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.in.to_rgba().to_u32(), row.rgba);
  }
}

TEST(Color, RgbRoundTripsThroughHsla) {
  for (uint32_t hex : {0x4F8CFFu, 0x22242Bu, 0xE5484Du, 0x06240Fu, 0xFFFFFFu, 0x000000u}) {
    SCOPED_TRACE(hex);
    EXPECT_EQ(rgb(hex).to_hsla().to_rgba().to_u32(), (hex << 8) | 0xFF);
  }
}

TEST(Color, GradientInterpolatesBetweenStopsAndClampsOutside) {
  auto g = linear_gradient(135, linear_color_stop(rgb(0x000000), 0.25f),
                           linear_color_stop(rgb(0xFFFFFF), 0.75f));
  EXPECT_EQ(g.color_at(0).to_u32(), 0x000000FFu);
  // Halfway between the stops at 0.25 and 0.75, each channel is 127.5, which rounds up to 0x80.
  EXPECT_EQ(g.color_at(0.5f).to_u32(), 0x808080FFu);
  EXPECT_EQ(g.color_at(1).to_u32(), 0xFFFFFFFFu);
}

TEST(Geometry, BoundsOperations) {
  Bounds a{{10, 10}, {20, 20}};
  EXPECT_TRUE(a.contains({10, 10}));
  EXPECT_FALSE(a.contains({30, 15})) << "right edge is outside";
  // The box a spans 10 to 30 both ways, so the overlap is 20 to 30 across and 10 to 15 down.
  EXPECT_EQ(a.intersect({{20, 0}, {100, 15}}), (Bounds{{20, 10}, {10, 5}}));
  EXPECT_TRUE(a.intersect({{40, 40}, {5, 5}}).is_empty());
  EXPECT_EQ(a.inset(Edges<>::all(12)).size, (Size{0, 0})) << "insets never go negative";
  // (1920 - 452) / 2 = 734 and (1080 - 72) / 2 = 504.
  EXPECT_EQ(Bounds::centered({{0, 0}, {1920, 1080}}, {452, 72}).origin, (Point{734, 504}));
  EXPECT_EQ(percent(50).resolve(200.0f, 16), 100.0f);
  EXPECT_EQ(rems(2).resolve(std::nullopt, 16), 32.0f);
  EXPECT_FALSE(percent(50).resolve(std::nullopt, 16).has_value());
}

}  // namespace
}  // namespace kiln
