/*
 * Checks the kit's small labels and rows: count chips, list rows, two-line labels, dividers, notes
 * and frames. Each test places one of them in a box of known width and compares the painted scene
 * with sums of paddings, gaps and character widths. The narrow boxes matter most, since they show
 * which part gives way when space runs out.
 */
#include <gtest/gtest.h>

#include <functional>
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

TEST(UiLabelsTest, CountChipWritesPlainDigitsAndHasNoBackgroundWhenIdle) {
  struct Row {
    const char* name;
    uint64_t count;
    bool active;
    std::string text;
  };
  // Four digits are enough to show that no thousands separator is added.
  for (const Row& row : std::vector<Row>{{"zero", 0, false, "0"},
                                         {"no grouping", 1234, false, "1234"},
                                         {"active", 7, true, "7"}}) {
    SCOPED_TRACE(row.name);
    kiln::test::TestApp t("kit");
    auto w = open_harness(
        t, [&] { return count_chip("people", 2, Icon::Users, row.count, row.active); });
    auto chip = w.get({"people", 2});
    EXPECT_EQ(chip.text, row.text);
    EXPECT_FLOAT_EQ(chip.bounds().size.height, 20);
    // padding 6, icon 11, gap 4, digits at 11 px (5.5 each)
    EXPECT_FLOAT_EQ(chip.bounds().size.width, 6 + 11 + 4 + 5.5f * row.text.size() + 6);
    if (row.active) {
      EXPECT_EQ(chip.background(), kiln::Background(palette::kLiveBackground));
      EXPECT_EQ(chip.text_color(), palette::kLive);
    } else {
      // No background at all, not a transparent one, and nothing under the pointer changes it.
      EXPECT_FALSE(chip.background().has_value());
      // Looks at the painted scene as well as the style, so a transparent quad would be caught
      // too.
      EXPECT_FALSE(quad_at(w, chip.bounds()).has_value());
      w.hover({"people", 2});
      EXPECT_FALSE(w.get({"people", 2}).background().has_value());
      EXPECT_EQ(chip.text_color(), palette::kFaint);
    }
  }
}

TEST(UiLabelsTest, ListRowHoverOnlyWashesUnselectedRows) {
  for (bool selected : {true, false}) {
    SCOPED_TRACE(selected ? "selected" : "unselected");
    kiln::test::TestApp t("kit");
    auto w = open_harness(t, [&] {
      return list_row("room", 1, selected).w(kiln::px(300)).child(title_text("Blue Room"));
    });
    // Taken before the pointer arrives, to tell the resting background from the hovered one.
    auto before = w.get({"room", 1}).background();
    w.hover({"room", 1});
    auto row = w.get({"room", 1});
    EXPECT_EQ(row.cursor(), kiln::CursorStyle::PointingHand);
    if (selected) {
      EXPECT_EQ(before, kiln::Background(palette::kRowSelected));
      // Selection wins over hover: the wash must not replace the colour that marks the chosen row.
      EXPECT_EQ(row.background(), kiln::Background(palette::kRowSelected));
    } else {
      EXPECT_FALSE(before.has_value());
      EXPECT_EQ(row.background(), kiln::Background(palette::kRowHovered));
    }
  }
}

TEST(UiLabelsTest, TwoLineLabelIsCutWithEllipsisAndLeavesRoomForItsNeighbours) {
  kiln::test::TestApp t("kit");
  auto w = open_harness(t, [] {
    return list_row("row", 0, false)
        .w(kiln::px(200))
        .text_size(kiln::px(14))
        .child(two_line_label("A very long room title that cannot fit", "yesterday and today"))
        .child(row_icon_button("more", 0, Icon::Ellipsis, 24));
  });
  auto row = w.get({"row", 0});
  auto more = w.get({"more", 0});
  // The row ends with 8 of padding, and 0.01 allows for float rounding. The button has to stay
  // inside that edge, which forces the label to give up the width.
  EXPECT_LE(more.bounds().right(), row.bounds().right() - 8 + 0.01f);
  bool cut = false;
  for (const auto& p : primitives<kiln::TextPrimitive>(w))
    if (p.line->text.ends_with("…")) cut = true;
  EXPECT_TRUE(cut);
}

TEST(UiLabelsTest, EventDividerLinesShrinkEquallyBeforeTheText) {
  // The divider's two lines have no ids, so they are recognised by their height of 1 and their
  // colour.
  auto lines = [](const kiln::test::TestWindow& w) {
    std::vector<kiln::Bounds> out;
    for (const auto& q : primitives<kiln::Quad>(w))
      if (q.bounds.size.height == 1 && q.background == kiln::Background(palette::kHoverWash))
        out.push_back(q.bounds);
    return out;
  };
  // Text "Joined" at 11.5: 6 × 5.75 = 34.5; icon 12; three gaps of 6.
  const float fixed = 34.5f + 12 + 18;
  {
    kiln::test::TestApp t("kit");
    auto w = open_harness(t, [] {
      return kiln::div()
          .id("col")
          .w(kiln::px(200))
          .flex()
          .flex_col()
          .child(event_divider(Icon::Phone, "Joined"));
    });
    auto l = lines(w);
    ASSERT_EQ(l.size(), 2u);
    // In a box of 200 the fixed parts take 64.5, which leaves 135.5, or 67.75 for each line.
    EXPECT_FLOAT_EQ(l[0].size.width, (200 - fixed) / 2);
    EXPECT_FLOAT_EQ(l[1].size.width, l[0].size.width);
  }
  {
    kiln::test::TestApp t("kit");
    // Now the box is exactly as wide as the text, icon and gaps, so nothing is left for the lines.
    auto w = open_harness(t, [&] {
      return kiln::div()
          .id("col")
          .w(kiln::px(fixed))
          .flex()
          .flex_col()
          .child(event_divider(Icon::Phone, "Joined"));
    });
    // A line of no width may be painted or left out of the scene; either is accepted here.
    for (const auto& l : lines(w)) EXPECT_FLOAT_EQ(l.size.width, 0);
    auto text = text_of(w, "Joined");
    ASSERT_TRUE(text.has_value());
    // The text keeps its full 34.5, so the lines have given up all their width before the text
    // loses any.
    EXPECT_FLOAT_EQ(text->line->width, 34.5f);
  }
}

TEST(UiLabelsTest, NoteKeepsItsIconAtTheTopWhileTheTextWraps) {
  kiln::test::TestApp t("kit");
  auto w = open_harness(t, [] {
    return kiln::div()
        .id("box")
        .w(kiln::px(160))
        .flex()
        .flex_col()
        .child(note(Icon::Mail, "We sent a code to your address; it works for ten minutes only."));
  });
  auto box = w.get("box");
  auto sprites = primitives<kiln::MonochromeSprite>(w);
  ASSERT_EQ(sprites.size(), 1u);
  // The icon stays at the padding of 10 from the top. Centred beside several lines of text, it
  // would sit lower.
  EXPECT_FLOAT_EQ(sprites[0].bounds.top(), box.bounds().top() + 10);
  EXPECT_FLOAT_EQ(sprites[0].bounds.left(), box.bounds().left() + 10);
  // More than one line of 17.
  EXPECT_GT(box.bounds().size.height, 10 + 17 + 10 + 1);
}

TEST(UiLabelsTest, FramedBoxCoversItsParent) {
  kiln::test::TestApp t("kit");
  auto w = open_harness(t, [] {
    return kiln::div()
        .id("tile")
        .size(kiln::px(100))
        .position_relative()
        .child(framed_box(palette::kVideoFrame, 14, 2));
  });
  // The tile has no background of its own, so the quad found at its bounds is the frame, stretched
  // over the full 100 by 100.
  auto q = quad_at(w, w.get("tile").bounds());
  ASSERT_TRUE(q.has_value());
  EXPECT_FLOAT_EQ(q->border_widths.left, 2);
  EXPECT_FLOAT_EQ(q->corner_radii.bottom_right, 14);
  EXPECT_EQ(q->border_color, palette::kVideoFrame);
}

}  // namespace
}  // namespace fenla_desktop::ui
