/*
 * Checks how a name becomes an avatar, first through the plain functions for initials, hash and
 * gradient, then through rendered elements. The hash of the name modulo 360 picks the first hue,
 * and the gradient's second hue follows from it, so the same name keeps its colours wherever it is
 * shown. The rendered tests read sizes and positions from the painted scene, including the
 * overlapping row of faces and its chip for those left out.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fenla_desktop/kit/ui.h"
#include "ui_harness.h"

namespace fenla_desktop::ui {
namespace {

using testing::open_harness;
using testing::primitives;
using testing::quad_at;
using testing::text_of;

TEST(UiAvatarTest, InitialsAndHueFollowTheName) {
  struct Row {
    const char* name;
    std::string text;
    float size;
    std::string initials;
    // The expected hash modulo 360; 0 means the row makes no claim about it.
    uint32_t index;
  };
  std::vector<Row> rows = {
      {"two words", "Blue Room", 40, "BR", 40},
      {"one letter below 24", "Blue Room", 20, "B", 40},
      {"letter case does not change colours", "BLUE ROOM", 40, "BR", 40},
      {"empty name", "", 40, "", 61},
      {"white space only", " \t\u3000", 40, "", 0},
      {"unicode white space around and between", " \u00A0ada  b c\u3000", 40, "AB", 0},
      {"sharp s upper-cases to two letters", "\u00DFa b", 24, "SSB", 0},
      {"sharp s below 24 keeps one", "\u00DFa b", 23, "S", 0},
      {"one word at any size", "ada", 132, "A", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // From size 24 up the first two words each give an initial, so "ada  b c" yields AB and the
    // third word is dropped. The limit counts words, not letters: sharp s upper-cases to SS, which
    // with the b makes SSB. Below 24 a single letter is left.
    EXPECT_EQ(avatar_initials(row.text, row.size), row.initials);
    if (row.index) {
      EXPECT_EQ(avatar_hash(row.text) % 360, row.index);
    }
  }
  EXPECT_EQ(avatar_hash("abc"), 440920331u);
  EXPECT_EQ(avatar_hash("abc") % 360, 251u);
  // The hash of an empty name is still usable: 2166136261 modulo 360 is 61, the index in the table
  // above.
  EXPECT_EQ(avatar_hash(""), 2166136261u);
  EXPECT_EQ(avatar_hash("BLUE ROOM"), avatar_hash("blue room"));
  // Full lower-casing: a capital sharp s hashes as its lower-case form.
  EXPECT_EQ(avatar_hash("\u1E9E"), avatar_hash("\u00DF"));
}

TEST(UiAvatarTest, GradientRunsAt135DegreesBetweenTheNamesTwoStops) {
  auto g = avatar_gradient("Blue Room");
  EXPECT_FLOAT_EQ(g.angle, 135);
  // Each channel may be off by 2 of 255 to absorb rounding in the hue conversion, but the alpha
  // has to be exactly 1.
  auto near = [](kiln::Rgba c, uint32_t hex) {
    kiln::Rgba want = kiln::rgb(hex);
    return std::abs(c.r - want.r) * 255 <= 2 && std::abs(c.g - want.g) * 255 <= 2 &&
           std::abs(c.b - want.b) * 255 <= 2 && c.a == 1;
  };
  EXPECT_TRUE(near(g.stops[0].color, 0xC89B41)) << std::hex << g.stops[0].color.to_u32();
  // Blue Room has index 40, so the first hue is 40/360, or 0.111, and the second lies 0.08 further
  // at 0.191, which is about 69 degrees.
  EXPECT_TRUE(near(g.stops[1].color, 0x8A9B27)) << std::hex << g.stops[1].color.to_u32();
  EXPECT_FLOAT_EQ(g.stops[0].percentage, 0);
  EXPECT_FLOAT_EQ(g.stops[1].percentage, 1);
  // The second hue wraps past the end of the circle: index 359 → 359/360 + 0.08 - 1.
  std::string wrapping;
  // Looks for a number whose text hashes to index 359 instead of fixing one by hand. There the
  // second hue is 0.997 + 0.08 = 1.077, which has to come round to 0.077.
  for (int i = 0; i < 100000 && wrapping.empty(); ++i)
    if (avatar_hash(std::to_string(i)) % 360 == 359) wrapping = std::to_string(i);
  ASSERT_FALSE(wrapping.empty());
  auto w = avatar_gradient(wrapping);
  kiln::Hsla second = kiln::hsla(359.0f / 360.0f + 0.08f - 1.0f, 0.6f, 0.38f, 1);
  kiln::Rgba want = second.to_rgba();
  EXPECT_NEAR(w.stops[1].color.r, want.r, 1.0 / 255);
  EXPECT_NEAR(w.stops[1].color.g, want.g, 1.0 / 255);
  EXPECT_NEAR(w.stops[1].color.b, want.b, 1.0 / 255);
}

TEST(UiAvatarTest, AvatarLaysOutItsInitialsAtTheRoundedSize) {
  kiln::test::TestApp t("kit");
  auto w = open_harness(t, [] { return kiln::div().id("a").child(avatar("Blue Room", 40)); });
  auto a = w.get("a");
  EXPECT_EQ(a.bounds().size, (kiln::Size{40, 40}));
  auto text = text_of(w, "BR");
  ASSERT_TRUE(text.has_value());
  EXPECT_FLOAT_EQ(text->line->font_size, 15);  // 40 × 0.38 = 15.2
  // The wrapper has no size of its own and shrinks to the avatar, so its bounds also find the
  // avatar's quad.
  auto q = quad_at(w, a.bounds());
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->background, kiln::Background(avatar_gradient("Blue Room")));

  kiln::test::TestApp e("kit");
  auto empty = open_harness(e, [] { return kiln::div().id("a").child(avatar("", 26)); });
  // An empty name paints no text at all, not an empty line of text.
  EXPECT_TRUE(primitives<kiln::TextPrimitive>(empty).empty());
}

TEST(UiAvatarTest, FaceStackOverlapsFacesAndCountsTheRest) {
  struct Row {
    const char* name;
    size_t count, max;
    float size;
    float overlap;
    // Empty when no chip is expected; chip_text is then not read.
    std::string chip;
    float chip_text;
  };
  std::vector<Row> rows = {
      {"seven names, four shown", 7, 4, 20, 10, "+3", 8},
      {"size 26", 3, 5, 26, 11, "", 0},
      {"size 18", 6, 5, 18, 9, "+1", 8},
      {"exactly max", 4, 4, 20, 10, "", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> names;
    for (size_t i = 0; i < row.count; ++i) names.push_back("Person " + std::to_string(i));
    kiln::test::TestApp t("kit");
    auto w = open_harness(t, [&] {
      return kiln::div().id("stack").child(face_stack(names, row.max, 0x0E0F12, row.size));
    });
    // The rings, in order: each one size + 4 wide, each after the first pulled left by o.
    std::vector<kiln::Bounds> rings;
    // The rings are told apart by the colour handed to face_stack, which differs from the harness
    // background.
    for (const auto& q : primitives<kiln::Quad>(w))
      if (q.background == kiln::Background(kiln::rgb(0x0E0F12))) rings.push_back(q.bounds);
    size_t shown = std::min(row.count, row.max);
    // The chip has a ring too: seven names with four shown make five rings.
    ASSERT_EQ(rings.size(), shown + (row.chip.empty() ? 0 : 1));
    float left = w.get("stack").bounds().left();
    for (size_t i = 0; i < rings.size(); ++i) {
      EXPECT_FLOAT_EQ(rings[i].size.width, row.size + 4);
      // For size 20 a ring is 24 wide and overlaps by 10, so the rings start 14 apart.
      EXPECT_FLOAT_EQ(rings[i].left(), left + i * (row.size + 4 - row.overlap));
    }
    if (!row.chip.empty()) {
      auto chip = text_of(w, row.chip);
      ASSERT_TRUE(chip.has_value());
      EXPECT_FLOAT_EQ(chip->line->font_size, row.chip_text);
    }
  }
  kiln::test::TestApp t("kit");
  auto w = open_harness(
      t, [] { return kiln::div().id("stack").child(face_stack({}, 4, 0x22242B, 20)); });
  // With no names the stack takes up no width, so it leaves no gap in a row.
  EXPECT_FLOAT_EQ(w.get("stack").bounds().size.width, 0);
}

}  // namespace
}  // namespace fenla_desktop::ui
