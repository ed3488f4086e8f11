/*
 * Checks the flexbox-style layout engine by building small trees of boxes and text, running one
 * layout pass and comparing the resulting rectangles with sums worked out by hand. A tree is built
 * from the leaves up, because a parent is requested with the ids of its children. compute_layout
 * on the root then fills in the bounds, so nothing is read before it has run. Most layouts are
 * rows in one table that share a loop. Separate tests cover divider shrinking, content size, text
 * wrapping, the number of measure calls under deep nesting, and pseudo-random trees that must give
 * finite boxes.
 */
#include "kiln/layout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "kiln/text.h"

namespace kiln {
namespace {

// Goes both to the text measure functions and to compute_layout, so rem lengths resolve alike in
// the two.
constexpr Pixels kRem = 16;

// A tree under construction with fixed-advance text (0.5 em per character).
struct Tree {
  LayoutEngine engine;
  FixedTextSystem text;

  // Children must already exist, since their ids are passed in. Their order in the vector is their
  // order along the main axis.
  LayoutId box(const Style& s, std::vector<LayoutId> children = {}) {
    return engine.request_layout(s, children);
  }
  // The leaf's own style is the default one, so its size comes from the measure function and from
  // what its parent does to it.
  LayoutId label(std::string s, TextStyle ts) {
    return engine.request_measured_layout(Style{}, text.measure_fn(std::move(s), ts, kRem));
  }
  // Positions are relative to the root, not to the parent: a label nested three boxes deep is
  // expected at the same x as its outermost box. Call it only after compute_layout.
  Bounds at(LayoutId id) const { return engine.layout_bounds(id); }
};

// Sets the preferred size only. The item can still shrink: two 80 px boxes in a 100 px row do so
// in the min and max case. Wrap it in flex_none where the size has to hold.
Style sized(Length w, Length h) {
  Style s;
  s.width = w;
  s.height = h;
  return s;
}
Style flex_none(Style s) {
  s.flex_grow = 0;
  s.flex_shrink = 0;
  return s;
}
// A zero basis makes items share the whole free space whatever their content. The automatic
// minimum still applies, so callers also set min_width to 0 where content may be cut.
Style flex_1(Style s) {
  s.flex_grow = 1;
  s.flex_shrink = 1;
  s.flex_basis = relative(0);
  return s;
}
Style column(Style s = {}) {
  s.flex_direction = FlexDirection::Column;
  return s;
}
// Line height stays at its default, which the expectations below take as 1.25 times the font size.
TextStyle text_style(Pixels size) {
  TextStyle t;
  t.font_size = size;
  return t;
}

// `what` is only a label for the failure trace. `bounds` is in root coordinates, as Tree::at
// returns them.
struct Expect {
  LayoutId id;
  Bounds bounds;
  const char* what;
};

struct Case {
  const char* name;
  // Builds a tree in `t`, returns its root and the boxes to check.
  std::function<std::pair<LayoutId, std::vector<Expect>>(Tree& t)> build;
};

// Each case gets a fresh Tree and is laid out in a 400 by 300 space. Roots with automatic size
// fill it, which is why some expected widths are 400 and some heights 300.
TEST(Layout, TableOfCases) {
  const Case cases[] = {
      {"text button: height 28, padding 12, gap 6, 13 px icon, label",
       [](Tree& t) {
         // Automatic width adds up to 12 + 13 + 6 + 25 + 12 = 68. The label starts at 12 + 13 + 6
         // = 31, and the icon is centred at (28 - 13) / 2 = 7.5.
         Style b = flex_none(sized(auto_length(), 28));
         b.align_items = Align::Center;
         b.gap_x = b.gap_y = 6;
         b.padding = Edges<Length>::xy(12, 0);
         LayoutId icon = t.box(flex_none(sized(13, 13)));
         LayoutId label = t.label("Join", text_style(12.5f));  // 4 × 6.25 = 25 wide
         LayoutId button = t.box(b, {icon, label});
         LayoutId root = t.box(Style{}, {button});
         Pixels lh = 12.5f * 1.25f;
         return std::pair{root, std::vector<Expect>{
                                    {button, {{0, 0}, {68, 28}}, "button"},
                                    {icon, {{12, 7.5f}, {13, 13}}, "icon"},
                                    {label, {{31, (28 - lh) / 2}, {25, lh}}, "label"},
                                }};
       }},
      {"two-line label is cut, never pushing the row's other children out",
       [](Tree& t) {
         // The content box is 200 - 16 = 184 wide. The avatar, the button and two gaps take 26 +
         // 60 + 24 = 110, leaving 74 for the label at x = 8 + 26 + 12 = 46. The button follows at
         // 46 + 74 + 12 = 132. The avatar is the tallest item, so centring happens within 26 px.
         Style row = sized(200, auto_length());
         row.align_items = Align::Center;
         row.padding = Edges<Length>::all(8);
         row.gap_x = 12;
         LayoutId avatar = t.box(flex_none(sized(26, 26)));
         TextStyle ts = text_style(14);
         ts.white_space = WhiteSpace::Nowrap;
         ts.text_overflow = TextOverflow::Ellipsis;
         Style title_box;
         title_box.overflow_x = title_box.overflow_y = Overflow::Hidden;
         // 38 characters at 7 px want 266 px, far more than the 74 available. The title's own
         // bounds must come down to 74 as well, not just those of the boxes around it.
         LayoutId title = t.label("A very long room title that cannot fit", ts);
         LayoutId title_row = t.box(title_box, {title});
         Style label_box = column(flex_1(Style{}));
         // Lets the label go below its content width. With the automatic minimum, the long title
         // could push the button out of the row.
         label_box.min_width = 0;
         LayoutId label = t.box(label_box, {title_row});
         LayoutId button = t.box(flex_none(sized(60, 24)));
         LayoutId r = t.box(row, {avatar, label, button});
         LayoutId root = t.box(column(), {r});
         return std::pair{root, std::vector<Expect>{
                                    {label, {{46, 8 + (26 - 17.5f) / 2}, {74, 17.5f}}, "label"},
                                    {button, {{132, 9}, {60, 24}}, "button stays inside"},
                                    {title, {{46, 8 + (26 - 17.5f) / 2}, {74, 17.5f}}, "title"},
                                }};
       }},
      {"automatic minimum keeps unbreakable text unless min width is 0",
       [](Tree& t) {
         // Both rows are 40 wide with a fixed 20 px box at the end, so 20 px remain for text that
         // needs 50. The first row keeps the 50 and its side box lands at x = 50, outside the row.
         // The second differs only in min_width and fits exactly.
         TextStyle ts = text_style(10);
         ts.white_space = WhiteSpace::Nowrap;
         LayoutId kept = t.label("0123456789", ts);  // 50 wide
         LayoutId kept_box = t.box(flex_1(Style{}), {kept});
         LayoutId side1 = t.box(flex_none(sized(20, 10)));
         LayoutId row1 = t.box(sized(40, 10), {kept_box, side1});
         LayoutId cut = t.label("0123456789", ts);
         Style zero = flex_1(Style{});
         zero.min_width = 0;
         LayoutId cut_box = t.box(zero, {cut});
         LayoutId side2 = t.box(flex_none(sized(20, 10)));
         LayoutId row2 = t.box(sized(40, 10), {cut_box, side2});
         LayoutId root = t.box(column(), {row1, row2});
         return std::pair{root, std::vector<Expect>{
                                    {kept_box, {{0, 0}, {50, 10}}, "content minimum"},
                                    {side1, {{50, 0}, {20, 10}}, "pushed out"},
                                    {cut_box, {{0, 10}, {20, 10}}, "min width 0"},
                                    {side2, {{20, 10}, {20, 10}}, "stays inside"},
                                }};
       }},
      {"a note's text wraps at its final width and sets the row's height",
       [](Tree& t) {
         // The text gets 300 - 20 - 15 - 8 = 257 px, which holds 42 characters. Eight words with
         // spaces take 39 and nine take 44, so 20 words split 8 + 8 + 4. Three lines of 17 give
         // 51, and the padding makes the note 71. Its height is therefore only known once the
         // text's final width is.
         Style note = sized(300, auto_length());
         note.padding = Edges<Length>::all(10);
         note.gap_x = 8;
         // Start keeps the 15 px icon at the top padding edge. Centring would move it down beside
         // the 51 px text.
         note.align_items = Align::Start;
         LayoutId icon = t.box(flex_none(sized(15, 15)));
         TextStyle ts = text_style(12);  // 6 px a character
         ts.line_height = px(17);
         std::string words;
         for (int i = 0; i < 20; ++i) words += i ? " word" : "word";
         LayoutId text = t.label(words, ts);  // 8 words a line at 257 px: 3 lines
         Style body = flex_1(Style{});
         body.min_width = 0;
         LayoutId b = t.box(body, {text});
         LayoutId n = t.box(note, {icon, b});
         LayoutId root = t.box(column(), {n});
         return std::pair{root, std::vector<Expect>{{n, {{0, 0}, {300, 71}}, "note"},
                                                    {icon, {{10, 10}, {15, 15}}, "icon on top"},
                                                    {b, {{33, 10}, {257, 51}}, "text box"}}};
       }},
      {"a wrapping row breaks into lines with gaps across and down",
       [](Tree& t) {
         // Three cells and two gaps take 170 px; a fourth would need 228, more than 200. Seven
         // cells make lines of 3, 3 and 1, starting at y = 0, 78 and 156, so the grid is 156 + 70
         // = 226 high with no gap after the last line.
         Style grid = sized(200, auto_length());
         grid.flex_wrap = FlexWrap::Wrap;
         grid.gap_x = 4;
         grid.gap_y = 8;
         std::vector<LayoutId> cells;
         for (int i = 0; i < 7; ++i) cells.push_back(t.box(flex_none(sized(54, 70))));
         LayoutId g = t.box(grid, cells);
         LayoutId after = t.box(sized(auto_length(), 10));
         LayoutId root = t.box(column(), {g, after});
         return std::pair{root, std::vector<Expect>{{cells[2], {{116, 0}, {54, 70}}, "third"},
                                                    {cells[3], {{0, 78}, {54, 70}}, "fourth"},
                                                    {cells[6], {{0, 156}, {54, 70}}, "last"},
                                                    {g, {{0, 0}, {200, 226}}, "grid"},
                                                    {after, {{0, 226}, {400, 10}}, "below"}}};
       }},
      {"wrapped lines align their items within the line",
       [](Tree& t) {
         // The first line holds 60 + 6 + 30 = 96 px, and the 50 px box wraps. The smaller box is
         // centred against its line's 22 px, not the container's 50, giving y = 6.
         Style row = sized(100, auto_length());
         row.flex_wrap = FlexWrap::Wrap;
         row.gap_x = row.gap_y = 6;
         row.align_items = Align::Center;
         LayoutId a = t.box(flex_none(sized(60, 22)));
         LayoutId b = t.box(flex_none(sized(30, 10)));
         LayoutId c = t.box(flex_none(sized(50, 22)));
         LayoutId stretch = t.box(sized(20, auto_length()));
         Style stretchy = row;
         stretchy.align_items = Align::Stretch;
         LayoutId r = t.box(row, {a, b, c});
         LayoutId big = t.box(flex_none(sized(90, 30)));
         // 90 + 6 + 20 exceeds 100, so the second box sits alone on a line at y = 50 + 30 + 6 =
         // 86. Nothing gives that line a height, so stretching yields 0 rather than the 30 of the
         // line above.
         LayoutId r2 = t.box(stretchy, {big, stretch});
         LayoutId root = t.box(column(), {r, r2});
         return std::pair{root, std::vector<Expect>{
                                    {b, {{66, 6}, {30, 10}}, "centred in the first line"},
                                    {c, {{0, 28}, {50, 22}}, "second line"},
                                    {r, {{0, 0}, {100, 50}}, "two lines"},
                                    {stretch, {{0, 86}, {20, 0}}, "stretches to its own line"},
                                }};
       }},
      {"absolute inset 0 covers its parent",
       [](Tree& t) {
         // The insets count from the parent's outer box here, so its 5 px padding must not shift
         // or shrink the frame. The frame's 2 px border lies inside its 100 by 50 bounds.
         Style frame;
         frame.position = Position::Absolute;
         frame.inset = Edges<Length>::all(0);
         frame.border_widths = Edges<>::all(2);
         LayoutId f = t.box(frame);
         Style parent = flex_none(sized(100, 50));
         parent.padding = Edges<Length>::all(5);
         // The order is top, right, bottom, left: the parent, and so the frame, starts at x = 10,
         // y = 20.
         parent.margin = Edges<Length>{20, 0, 0, 10};
         LayoutId p = t.box(parent, {f});
         LayoutId root = t.box(Style{}, {p});
         return std::pair{root, std::vector<Expect>{{f, {{10, 20}, {100, 50}}, "frame"}}};
       }},
      {"absolute with right and bottom insets and its own size",
       [](Tree& t) {
         // With left and top unset, the position is measured back from the far edges: x = 100 - 4
         // - 30 = 66 and y = 50 - 6 - 10 = 34.
         Style badge = sized(30, 10);
         badge.position = Position::Absolute;
         badge.inset.right = 4;
         badge.inset.bottom = 6;
         LayoutId b = t.box(badge);
         LayoutId p = t.box(flex_none(sized(100, 50)), {b});
         LayoutId root = t.box(Style{}, {p});
         return std::pair{root, std::vector<Expect>{{b, {{66, 34}, {30, 10}}, "badge"}}};
       }},
      {"percent sizes resolve against the parent's content box",
       [](Tree& t) {
         Style p = flex_none(sized(220, 120));
         p.padding = Edges<Length>::all(10);
         // The two helpers scale differently: percent(50) is half, while relative takes a fraction
         // of 1. Padding leaves a 200 by 100 content box, hence 100 by 25.
         LayoutId c = t.box(flex_none(sized(percent(50), relative(0.25f))));
         LayoutId pp = t.box(p, {c});
         LayoutId root = t.box(Style{}, {pp});
         return std::pair{root, std::vector<Expect>{{c, {{10, 10}, {100, 25}}, "child"}}};
       }},
      {"space-between spreads the free space",
       [](Tree& t) {
         // The 40 px left over are split between the two gaps only, none at the ends, so items
         // start at 0, 40 and 80.
         Style p = sized(100, 20);
         p.justify_content = Justify::SpaceBetween;
         LayoutId a = t.box(sized(20, 20)), b = t.box(sized(20, 20)), c = t.box(sized(20, 20));
         LayoutId pp = t.box(p, {a, b, c});
         LayoutId root = t.box(Style{}, {pp});
         return std::pair{root, std::vector<Expect>{{a, {{0, 0}, {20, 20}}, "a"},
                                                    {b, {{40, 0}, {20, 20}}, "b"},
                                                    {c, {{80, 0}, {20, 20}}, "c"}}};
       }},
      {"centre and end justification",
       [](Tree& t) {
         // In the row, justify works on x, (100 - 20) / 2 = 40, and align on y, 40 - 10 = 30. In
         // the column below, justify works on y: 40 + 40 - 10 = 70.
         Style p = sized(100, 40);
         p.justify_content = Justify::Center;
         p.align_items = Align::End;
         LayoutId a = t.box(sized(20, 10));
         LayoutId pp = t.box(p, {a});
         Style q = column(sized(100, 40));
         q.justify_content = Justify::End;
         LayoutId b = t.box(sized(20, 10));
         LayoutId qq = t.box(q, {b});
         LayoutId root = t.box(column(), {pp, qq});
         return std::pair{root, std::vector<Expect>{{a, {{40, 30}, {20, 10}}, "centred row"},
                                                    {b, {{0, 70}, {20, 10}}, "end column"}}};
       }},
      {"stretch fills the cross axis, centre keeps the content size",
       [](Tree& t) {
         TextStyle ts = text_style(10);
         LayoutId s = t.box(sized(auto_length(), 10));
         Style centred = sized(auto_length(), 10);
         // Overrides the parent's stretch for this child alone. It keeps the width of its four
         // characters, 20 px, and is centred at (120 - 20) / 2 = 50.
         centred.align_self = Align::Center;
         LayoutId inner = t.label("abcd", ts);
         LayoutId c = t.box(centred, {inner});
         LayoutId p = t.box(column(sized(120, auto_length())), {s, c});
         LayoutId root = t.box(column(), {p});
         return std::pair{root, std::vector<Expect>{{s, {{0, 0}, {120, 10}}, "stretched"},
                                                    {c, {{50, 10}, {20, 10}}, "centred"},
                                                    {p, {{0, 0}, {120, 20}}, "parent"}}};
       }},
      {"min and max clamp growing and shrinking",
       [](Tree& t) {
         // Equal shares would be 100 each. Once the first is clamped to 50, the 50 it gives up
         // must go to the second, which ends at 150 rather than leaving a hole.
         Style capped = flex_1(Style{});
         capped.max_width = 50;
         LayoutId a = t.box(capped);
         LayoutId b = t.box(flex_1(Style{}));
         LayoutId grow_row = t.box(sized(200, 10), {a, b});
         // The row is 60 px too small, so an even split would leave 50 each. The first is held at
         // 70, and the second must absorb the other 20 px, ending at 30.
         Style floor = sized(80, 10);
         floor.min_width = 70;
         LayoutId c = t.box(floor);
         LayoutId d = t.box(sized(80, 10));
         LayoutId shrink_row = t.box(sized(100, 10), {c, d});
         LayoutId root = t.box(column(), {grow_row, shrink_row});
         return std::pair{root, std::vector<Expect>{{a, {{0, 0}, {50, 10}}, "capped at max"},
                                                    {b, {{50, 0}, {150, 10}}, "takes the rest"},
                                                    {c, {{0, 10}, {70, 10}}, "held at min"},
                                                    {d, {{70, 10}, {30, 10}}, "shrinks more"}}};
       }},
      {"scroll container in a column takes the remaining height",
       [](Tree& t) {
         LayoutId header = t.box(sized(auto_length(), 40));
         std::vector<LayoutId> rows;
         for (int i = 0; i < 20; ++i) rows.push_back(t.box(flex_none(sized(auto_length(), 30))));
         Style body = column(flex_1(Style{}));
         // Allows the body to be shorter than its 600 px of rows. It gets 300 - 40 - 20 = 240, and
         // the footer stays at y = 280.
         body.min_height = 0;
         body.overflow_y = Overflow::Scroll;
         LayoutId b = t.box(body, rows);
         LayoutId footer = t.box(sized(auto_length(), 20));
         LayoutId root = t.box(column(), {header, b, footer});
         // Bounds aren't cut by the scroll container: the last row is at 40 + 19 × 30 = 610, far
         // below the body's end at 280.
         return std::pair{root, std::vector<Expect>{{b, {{0, 40}, {400, 240}}, "body"},
                                                    {footer, {{0, 280}, {400, 20}}, "footer"},
                                                    {rows[19], {{0, 610}, {400, 30}}, "last row"}}};
       }},
      {"display none takes no room",
       [](Tree& t) {
         // The hidden box must add neither its 50 px nor the 5 px gap, so the visible one starts
         // at 0, not at 5 or 55.
         Style hidden = sized(50, 10);
         hidden.display = Display::None;
         LayoutId h = t.box(hidden);
         LayoutId v = t.box(sized(20, 10));
         Style row;
         row.gap_x = 5;
         LayoutId r = t.box(row, {h, v});
         LayoutId root = t.box(column(), {r});
         return std::pair{root, std::vector<Expect>{{v, {{0, 0}, {20, 10}}, "visible"}}};
       }},
      {"negative margins overlap (face stack)",
       [](Tree& t) {
         LayoutId a = t.box(flex_none(sized(24, 24)));
         Style next = flex_none(sized(24, 24));
         // The margin pulls the second box to 24 - 10 = 14 and counts in the parent's automatic
         // width: 24 - 10 + 24 = 38. The row has no height of its own and is stretched to the
         // root's 300, so the boxes are centred at y = 138.
         next.margin.left = -10;
         LayoutId b = t.box(next);
         Style row = flex_none(Style{});
         row.align_items = Align::Center;
         LayoutId r = t.box(row, {a, b});
         LayoutId root = t.box(Style{}, {r});
         return std::pair{root, std::vector<Expect>{{b, {{14, 138}, {24, 24}}, "second face"},
                                                    {r, {{0, 0}, {38, 300}}, "row"}}};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    auto [root, expects] = c.build(t);
    t.engine.compute_layout(root, {400, 300}, kRem);
    for (const auto& e : expects) {
      SCOPED_TRACE(e.what);
      Bounds got = t.at(e.id);
      // A tolerance is needed because many expected values come from fractional float sums, such
      // as the 15.625 px line height of the button label.
      EXPECT_NEAR(got.origin.x, e.bounds.origin.x, 1e-3);
      EXPECT_NEAR(got.origin.y, e.bounds.origin.y, 1e-3);
      EXPECT_NEAR(got.size.width, e.bounds.size.width, 1e-3);
      EXPECT_NEAR(got.size.height, e.bounds.size.height, 1e-3);
    }
  }
}

// The divider's two lines share what the icon and text leave, and give all of it up before
// the text is squeezed.
TEST(Layout, DividerLinesShrinkToNothingBeforeTheText) {
  // `line` is the expected width of each of the two lines, and `width` is that of the whole
  // divider.
  struct Row {
    const char* name;
    Pixels width;
    Pixels line;
    Pixels text_width;
  };
  // Text "left call": 9 × 5.75 = 51.75; icon 12; three gaps of 6.
  const Row rows[] = {
      {"wide", 300, (300 - 81.75f) / 2, 51.75f},
      {"just fits", 81.75f, 0, 51.75f},
      {"narrow squeezes the text", 60, 0, 30},
      {"narrower than a word keeps the word", 30, 0, 23},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Tree t;
    // With a zero basis and no content, a line can reach 0 px. It claims no width beyond its share
    // of the free space, so in a tight row there is nothing to take from it and the text carries
    // the shortage.
    Style line = flex_1(sized(auto_length(), 1));
    LayoutId l1 = t.box(line);
    LayoutId icon = t.box(flex_none(sized(12, 12)));
    // May shrink, but only to its longest word, 4 × 5.75 = 23 px. At 60 px wide it gets 60 - 12 -
    // 18 = 30; at 30 px nothing would be left, so it stays at 23.
    LayoutId text = t.label("left call", text_style(11.5f));
    LayoutId l2 = t.box(line);
    Style divider = sized(percent(100), auto_length());
    divider.align_items = Align::Center;
    divider.gap_x = 6;
    LayoutId d = t.box(divider, {l1, icon, text, l2});
    // The root's explicit width decides the divider's width, not the 400 px passed to
    // compute_layout.
    LayoutId root = t.box(column(sized(row.width, auto_length())), {d});
    t.engine.compute_layout(root, {400, 300}, kRem);
    EXPECT_NEAR(t.at(l1).size.width, row.line, 1e-3);
    EXPECT_NEAR(t.at(l2).size.width, row.line, 1e-3);
    EXPECT_NEAR(t.at(text).size.width, row.text_width, 1e-3);
    // The last line ends at the divider's edge as long as the contents fit. In the narrowest row
    // they overflow to 12 + 18 + 23 = 53, past the 30 px root.
    EXPECT_NEAR(t.at(l2).right(), std::max(row.width, 12 + 18 + row.text_width), 1e-3);
  }
}

TEST(Layout, ContentSizeOfAScrollContainerCoversItsChildren) {
  Tree t;
  std::vector<LayoutId> rows;
  // flex_none matters: rows that could shrink would be squeezed into the 92 px inside the padding,
  // and there would be nothing to scroll.
  for (int i = 0; i < 10; ++i) rows.push_back(t.box(flex_none(sized(auto_length(), 30))));
  Style body = column(sized(auto_length(), 100));
  body.overflow_y = Overflow::Scroll;
  body.padding = Edges<Length>::all(4);
  LayoutId b = t.box(body, rows);
  LayoutId root = t.box(column(), {b});
  t.engine.compute_layout(root, {200, 300}, kRem);
  EXPECT_EQ(t.at(b).size.height, 100);
  // Content size counts the padding at both ends and ignores the fixed height of 100 that the
  // bounds report.
  EXPECT_EQ(t.engine.content_size(b).height, 4 + 300 + 4);
}

TEST(Layout, WrappedTextGetsTallerAtItsFinalWidth) {
  Tree t;
  // 10 px text: 5 px a character, line height 12.5.
  LayoutId text = t.label("aaaa bbbb cccc", text_style(10));
  LayoutId box = t.box(Style{}, {text});
  LayoutId root = t.box(column(sized(50, auto_length())), {box});
  t.engine.compute_layout(root, {400, 300}, kRem);
  EXPECT_EQ(t.at(text).size.width, 50);
  EXPECT_EQ(t.at(text).size.height, 25) << "two lines: 'aaaa bbbb' and 'cccc'";
}

}  // namespace
}  // namespace kiln

namespace kiln {
namespace {

// Nested content-sized boxes are measured again at each level; the per-node cache must keep
// that from growing with the depth.
TEST(Layout, DeepNestingMeasuresALeafAFewTimesOnly) {
  // Several depths tell linear growth from exponential: measuring twice per level would already
  // make 2^5 = 32 calls at depth 5, where the limit is 20.
  for (int depth : {5, 20, 60}) {
    SCOPED_TRACE(depth);
    LayoutEngine engine;
    int calls = 0;
    // A stand-alone leaf that counts its calls. It accepts a width already decided by the layout,
    // and otherwise answers 10 for min-content and 40 for other requests, so that different
    // questions get different answers.
    LayoutId id = engine.request_measured_layout(
        Style{},
        [&](std::optional<Pixels> w, std::optional<Pixels>, AvailableSpace aw, AvailableSpace) {
          ++calls;
          return Size{w.value_or(aw.kind == AvailableSpace::Kind::MinContent ? 10 : 40), 10};
        });
    for (int i = 0; i < depth; ++i) {
      Style s;
      // Direction alternates and every third level stretches, so the nesting mixes main-axis and
      // cross-axis sizing instead of repeating a single path.
      s.flex_direction = i % 2 ? FlexDirection::Column : FlexDirection::Row;
      s.align_items = i % 3 ? Align::Center : Align::Stretch;
      s.padding = Edges<Length>::all(1);
      // The previous node becomes the only child of the new one, so after the loop `id` is the
      // outermost box.
      id = engine.request_layout(s, std::vector<LayoutId>{id});
    }
    engine.compute_layout(id, {400, 300}, 16);
    EXPECT_LT(calls, 4 * depth) << calls;
    // The leaf was requested first and has id 0. Its height must still be the measured 10, so few
    // calls can't be had by skipping the measurement.
    EXPECT_EQ(engine.layout_bounds(0).size.height, 10);
  }
}

}  // namespace
}  // namespace kiln

namespace kiln {
namespace {

// Any mix of styles gives finite, non-negative boxes (no NaN from empty lines, zero
// factors or percentages of unknown sizes).
TEST(Layout, RandomTreesGiveFiniteBoxes) {
  // A fixed seed repeats the same trees on each run. It lives outside the loop, so later rounds
  // continue the sequence and get different trees.
  uint32_t seed = 12345;
  // Returns a value from 0 to n - 1; n must not be 0. The multiplication wraps at 32 bits by
  // design of such generators, and the low 8 bits are dropped because they repeat with a short
  // period.
  auto next = [&](uint32_t n) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % n;
  };
  // Percentages go up to 149, so children can ask for more than their parent has, and zero lengths
  // turn up often.
  auto length = [&]() -> Length {
    switch (next(5)) {
      case 0:
        return auto_length();
      case 1:
        return px(static_cast<float>(next(120)));
      case 2:
        return percent(static_cast<float>(next(150)));
      case 3:
        return rems(static_cast<float>(next(4)));
      default:
        return px(0);
    }
  };
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    Tree t;
    // A std::function, because the lambda calls itself through the captured name.
    std::function<LayoutId(int)> build = [&](int depth) -> LayoutId {
      Style s;
      s.flex_direction = next(2) ? FlexDirection::Row : FlexDirection::Column;
      s.flex_wrap = next(4) == 0 ? FlexWrap::Wrap : FlexWrap::NoWrap;
      s.flex_grow = static_cast<float>(next(3));
      s.flex_shrink = static_cast<float>(next(3));
      s.flex_basis = next(3) ? auto_length() : length();
      s.width = length();
      s.height = length();
      if (next(3) == 0) s.min_width = length();
      if (next(3) == 0) s.max_height = length();
      s.padding = Edges<Length>::all(px(static_cast<float>(next(6))));
      // The cast comes before the subtraction, so the margin runs from -5 to 4. Subtracting from
      // the unsigned value would wrap instead of going negative.
      s.margin.left = px(static_cast<float>(next(10)) - 5);
      s.gap_x = px(static_cast<float>(next(8)));
      s.align_items = static_cast<Align>(next(4));
      s.justify_content = static_cast<Justify>(next(4));
      if (next(6) == 0) s.position = Position::Absolute;
      if (next(5) == 0) s.overflow_y = Overflow::Scroll;
      if (next(8) == 0) s.display = Display::None;
      // Ends the recursion: the root is depth 0, so no node is deeper than 4. At lesser depths one
      // in four is a leaf, and even the root can be one.
      if (depth > 3 || next(4) == 0) {
        return t.engine.request_measured_layout(
            s, t.text.measure_fn(std::string(next(30), 'x') + " y z", text_style(10), kRem));
      }
      std::vector<LayoutId> kids;
      // The count is drawn once, in the loop's initialiser; in the condition it would change at
      // each step. It can be 0, which gives containers without children.
      for (uint32_t i = 0, n = next(5); i < n; ++i) kids.push_back(build(depth + 1));
      return t.box(s, kids);
    };
    LayoutId root = build(0);
    // The available width can be 0, which leaves percentages and growing items nothing to divide.
    t.engine.compute_layout(root, {static_cast<float>(next(500)), 300}, kRem);
    // Walks the ids from 0, so hidden and absolutely placed nodes are checked along with the rest.
    for (LayoutId id = 0; id < t.engine.node_count(); ++id) {
      Bounds b = t.at(id);
      // Infinity would pass the comparisons with 0 below, so finiteness is tested on its own.
      // Origins may be negative, because margins can be, and get no sign check.
      ASSERT_TRUE(std::isfinite(b.origin.x) && std::isfinite(b.origin.y)) << id;
      ASSERT_TRUE(std::isfinite(b.size.width) && std::isfinite(b.size.height)) << id;
      ASSERT_GE(b.size.width, 0) << id;
      ASSERT_GE(b.size.height, 0) << id;
    }
  }
}

}  // namespace
}  // namespace kiln
