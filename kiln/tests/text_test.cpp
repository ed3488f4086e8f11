/*
 * Checks text layout, measuring, position lookups and line caching, first with exact numbers and
 * then with real fonts. FixedTextSystem gives each character the same width, so its expected sizes
 * can be worked out by hand. The PangoText tests share one PangoTextSystem and mostly use bounds
 * or ratios, because real glyph widths depend on the fonts. Cache tests compare the handles that
 * shape_line returns: an equal handle means the stored line came back, a different one that the
 * text was shaped again.
 */
#include "kiln/text.h"

#include <gtest/gtest.h>
#include <pango/pango.h>

#include <algorithm>

namespace kiln {
namespace {

constexpr Pixels kTextRem = 16;

TextStyle style_of(Pixels size, WhiteSpace ws = WhiteSpace::Normal,
                   TextOverflow overflow = TextOverflow::Clip) {
  TextStyle s;
  s.font_size = size;
  s.white_space = ws;
  s.text_overflow = overflow;
  return s;
}

std::vector<std::string> texts(const TextLayout& l) {
  std::vector<std::string> out;
  for (const auto& line : l.lines) out.push_back(line->text);
  return out;
}

TEST(FixedText, LayoutWrapsCutsAndBreaks) {
  FixedTextSystem fixed;  // 10 px text: 5 px a character
  // One case: the input text, its style and an optional width limit, then the lines expected and
  // whether an ellipsis cut was made. A width of nullopt sets no limit.
  struct Row {
    const char* name;
    std::string text;
    TextStyle style;
    std::optional<Pixels> width;
    std::vector<std::string> lines;
    bool truncated;
  };
  // At 5 px a character, 50 px holds ten: "aaaa bbbb" takes 45 and "cccc" moves down. "Weekly de"
  // and the ellipsis fill exactly 50. At 30 px six characters fit, but "abcd " would leave a space
  // before the ellipsis, so it is dropped and the line is 25 px wide.
  const Row rows[] = {
      {"fits", "hello world", style_of(10), 100, {"hello world"}, false},
      {"wraps at spaces", "aaaa bbbb cccc", style_of(10), 50, {"aaaa bbbb", "cccc"}, false},
      {"a long word overflows alone",
       "aaaaaaaaaaaa bb",
       style_of(10),
       30,
       {"aaaaaaaaaaaa", "bb"},
       false},
      {"newlines always break", "one\ntwo", style_of(10), std::nullopt, {"one", "two"}, false},
      {"nowrap overflows",
       "aaaa bbbb cccc",
       style_of(10, WhiteSpace::Nowrap),
       30,
       {"aaaa bbbb cccc"},
       false},
      {"ellipsis cuts within the width",
       "Weekly design review",
       style_of(10, WhiteSpace::Nowrap, TextOverflow::Ellipsis),
       50,
       {"Weekly de\xE2\x80\xA6"},
       true},
      {"ellipsis drops the space before it",
       "abcd efgh",
       style_of(10, WhiteSpace::Nowrap, TextOverflow::Ellipsis),
       30,
       {"abcd\xE2\x80\xA6"},
       true},
      {"ellipsis not needed",
       "abc",
       style_of(10, WhiteSpace::Nowrap, TextOverflow::Ellipsis),
       30,
       {"abc"},
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TextLayout l = fixed.layout(row.text, row.style, row.width, kTextRem);
    EXPECT_EQ(texts(l), row.lines);
    EXPECT_EQ(l.truncated, row.truncated);
    // Each line is 12.5 px high, 1.25 times the 10 px font size, so two lines give 25.
    EXPECT_EQ(l.size.height, 12.5f * row.lines.size());
    // Only cut rows are held to the width. A long word or nowrap text may pass it: twelve
    // characters take 60 px where 30 are allowed.
    if (row.truncated) {
      EXPECT_LE(l.size.width, *row.width);
    }
  }
}

TEST(FixedText, MeasureGivesMinAndMaxContent) {
  FixedTextSystem fixed;
  TextStyle wrap = style_of(10);
  // Max content keeps all seven characters on one line, 7 * 5 = 35. Min content breaks at the
  // space, so the longest word sets the width, 4 * 5 = 20, and two lines make 25 high.
  EXPECT_EQ(fixed.measure("aaaa bb", wrap, std::nullopt, AvailableSpace::max_content(), kTextRem),
            (Size{35, 12.5f}));
  EXPECT_EQ(fixed.measure("aaaa bb", wrap, std::nullopt, AvailableSpace::min_content(), kTextRem),
            (Size{20, 25}));
  EXPECT_EQ(fixed.measure("aaaa bb", wrap, std::nullopt, AvailableSpace::definite(25), kTextRem),
            (Size{25, 25}));
  // Min content for wrapping text is its longest word, but a style that can cut has no such floor,
  // so its width goes down to 0.
  TextStyle cut = style_of(10, WhiteSpace::Nowrap, TextOverflow::Ellipsis);
  EXPECT_EQ(fixed.measure("aaaa bb", cut, std::nullopt, AvailableSpace::min_content(), kTextRem).width,
            0)
      << "a text that can end in an ellipsis may shrink to nothing";
}

TEST(ShapedLine, IndexAndPositionLookups) {
  FixedTextSystem fixed;
  // "aé b": é is two bytes; 4 characters, 5 px each.
  auto line = fixed.shape_line("a\xC3\xA9 b", 10, {});
  // Indices are byte offsets: "a" at 0, "é" at 1 and 2, the space at 3, "b" at 4 and the end at 5.
  // The boundaries at 0, 1, 3, 4 and 5 lie at 0, 5, 10, 15 and 20 px.
  EXPECT_EQ(line->width, 20);
  EXPECT_EQ(line->x_for_index(0), 0);
  EXPECT_EQ(line->x_for_index(1), 5);
  EXPECT_EQ(line->x_for_index(2), 5) << "inside a character: its start";
  EXPECT_EQ(line->x_for_index(3), 10);
  EXPECT_EQ(line->x_for_index(5), 20);
  // The boundaries around this point are at 5 and 10 px, with the midpoint at 7.5, so 7 goes back
  // to index 1 and 8 goes on to index 3. Points outside the line are held to its first or last
  // index.
  EXPECT_EQ(line->closest_index_for_x(7), 1u);
  EXPECT_EQ(line->closest_index_for_x(8), 3u);
  EXPECT_EQ(line->closest_index_for_x(-40), 0u);
  EXPECT_EQ(line->closest_index_for_x(400), 5u);
  // Unlike the closest lookup, this one wants the character under the point and returns nothing
  // outside the line. The right edge at 20 already counts as outside.
  EXPECT_EQ(line->index_for_x(6), 1u);
  EXPECT_FALSE(line->index_for_x(-1).has_value());
  EXPECT_FALSE(line->index_for_x(20).has_value());
}

TEST(ShapedLine, CacheKeepsLinesUsedInTheLastTwoFrames) {
  FixedTextSystem fixed;
  auto a = fixed.shape_line("alpha", 10, {});
  EXPECT_EQ(fixed.shape_line("alpha", 10, {}), a) << "same frame";
  fixed.end_frame();
  EXPECT_EQ(fixed.shape_line("alpha", 10, {}), a) << "used again in the next frame";
  // The first call ends the frame that used the line, the second a frame that never asked for it,
  // and after that the line is gone.
  fixed.end_frame();
  fixed.end_frame();
  EXPECT_EQ(fixed.cached_lines(), 0u) << "unused for two frames: dropped";
  EXPECT_NE(fixed.shape_line("alpha", 10, {}), a);
  // The run's length of 5 covers all of "alpha", so colour is the difference between the two lines
  // compared.
  TextRun red{5, Font{}, rgb(0xFF0000)};
  EXPECT_NE(fixed.shape_line("alpha", 10, std::span(&red, 1)), fixed.shape_line("alpha", 10, {}))
      << "colour is part of the key";
}

// Windows share the text system and draw at their own rates: a line stays while the window that
// uses it draws seldom and another draws at a video's rate (three video bubbles drawn in turn
// shaped their names anew in every frame).
TEST(ShapedLine, EachWindowKeepsItsLinesWhileOthersDraw) {
  FixedTextSystem fixed;
  // Draws one whole frame for a window. Empty text stands for a frame that shapes nothing, which
  // is how a line goes unused in its own window.
  auto frame = [&](uint64_t window, std::string_view text) {
    fixed.begin_frame(window);
    auto line = text.empty() ? nullptr : fixed.shape_line(text, 10, {});
    fixed.end_frame(window);
    return line;
  };
  auto capsule = frame(1, "Listening");
  for (int i = 0; i < 30; ++i) frame(2, "you");
  EXPECT_EQ(frame(1, "Listening"), capsule) << "kept through the other window's frames";
  EXPECT_EQ(fixed.cached_lines(), 2u);
  frame(1, "");
  EXPECT_EQ(fixed.cached_lines(), 1u) << "gone once its own window drew without it";
  EXPECT_NE(frame(1, "Listening"), capsule);
  // Window 2 now draws "Listening" in place of "you", so "you" is dropped and the one remaining
  // line has two users. Forgetting window 1 must therefore leave it in place.
  frame(2, "Listening");
  fixed.forget_user(1);
  EXPECT_EQ(fixed.cached_lines(), 1u) << "still used by the other window";
  fixed.forget_user(2);
  EXPECT_EQ(fixed.cached_lines(), 0u) << "a closed window's lines go with it";
}

class PangoText : public ::testing::Test {
 protected:
  // Built on first use and then shared by every test of this fixture, so lines cached by one test
  // may still be there in the next.
  static PangoTextSystem& text() {
    static PangoTextSystem system;
    return system;
  }
};

TEST_F(PangoText, UsesOnlyThePrivateFonts) {
  std::vector<std::string> families = text().families();
  // Pango adds its generic names (Sans, Monospace, ...) over whatever fonts there are.
  std::erase_if(families, [](const std::string& f) {
    return f == "Sans" || f == "Serif" || f == "Monospace" || f == "System-ui";
  });
  // Noto Sans CJK comes as one collection of regional families (SC, TC, JP, KR, HK), each with
  // its monospaced twin.
  const auto cjk = std::erase_if(families, [](const std::string& f) {
    return f.starts_with("Noto Sans") && f.find("CJK") != std::string::npos;
  });
  EXPECT_GE(cjk, 5u) << "Noto Sans CJK is missing; run scripts/setup";
  std::sort(families.begin(), families.end());
  EXPECT_EQ(families, (std::vector<std::string>{"DejaVu Sans", "Inter"}));
  FontMetrics m = text().metrics(Font{}, 20);
  EXPECT_GT(m.ascent, 14);
  EXPECT_LT(m.ascent, 22);
  EXPECT_GT(m.descent, 3);
}

TEST_F(PangoText, ShapesWithWeightsAndFallsBackForTheCommandSign) {
  auto regular = text().shape_line("Hold to quit", 26, {});
  // The run is 12 bytes long, the whole of "Hold to quit", so the full line is bold.
  TextRun bold{12, Font{"Inter", FontWeight::bold()}, black()};
  auto heavy = text().shape_line("Hold to quit", 26, std::span(&bold, 1));
  EXPECT_GT(heavy->width, regular->width) << "bold is wider";
  auto command = text().shape_line("\xE2\x8C\x98", 26, {});
  EXPECT_GT(command->width, 10) << "drawn from DejaVu Sans, not an empty box";
  // Widths scale with the size: unhinted metrics.
  auto small = text().shape_line("Hold to quit", 13, {});
  // 13 is half of 26, so doubling the small width should give the large one. Advances rounded to
  // whole pixels could drift past the 0.05 px allowed.
  EXPECT_NEAR(small->width * 2, regular->width, 0.05f);
  // Boundaries are ordered and end at the width.
  ASSERT_FALSE(regular->boundaries.empty());
  EXPECT_EQ(regular->boundaries.back().index, regular->text.size());
  EXPECT_FLOAT_EQ(regular->boundaries.back().x, regular->width);
  EXPECT_TRUE(std::is_sorted(regular->boundaries.begin(), regular->boundaries.end(),
                             [](auto& a, auto& b) { return a.x < b.x; }));
  // The 0.1 px nudge is far less than half a character, so the nearest boundary is still the one
  // at index 5.
  EXPECT_EQ(regular->closest_index_for_x(regular->x_for_index(5) + 0.1f), 5u);
}

TEST_F(PangoText, ChineseJapaneseAndKoreanDrawWithRealGlyphs) {
  struct Row {
    const char* name;
    const char* text;
  };
  const Row rows[] = {{"Chinese", "中文转写"},
                      {"Japanese", "日本語のかな カナ"},
                      {"Korean", "한국어 자막"},
                      {"mixed with Latin", "Ann 李明 さくら 민준"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto line = text().shape_line(row.text, 20, {});
    ASSERT_TRUE(line->native);
    // Pango keeps count of the characters it found no glyph for, so the native layout is asked
    // directly. The pointer is borrowed from line, which has to outlive its use.
    auto* layout = static_cast<PangoLayout*>(line->native.get());
    EXPECT_EQ(pango_layout_get_unknown_glyphs_count(layout), 0) << "drawn as empty boxes";
    EXPECT_GT(line->width, 20.0f);
  }
}

TEST_F(PangoText, EllipsisFitsTheWidth) {
  TextStyle s = style_of(14, WhiteSpace::Nowrap, TextOverflow::Ellipsis);
  s.font_weight = FontWeight::semibold();
  TextLayout l = text().layout("A room with a very long name indeed", s, 120, kTextRem);
  ASSERT_EQ(l.lines.size(), 1u);
  EXPECT_TRUE(l.truncated);
  // The two width checks work together: the upper one proves that the cut text fits in 120 px, the
  // lower one that less than 30 px was left unused.
  EXPECT_LE(l.lines[0]->width, 120);
  EXPECT_GT(l.lines[0]->width, 90) << "cut no more than needed";
  EXPECT_TRUE(l.lines[0]->text.ends_with("\xE2\x80\xA6"));
}

}  // namespace
}  // namespace kiln
