// What a pop-up menu lists, where it stands and which item the keyboard and the pointer reach.
#include "apple/popup_menu.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace apple::popup_menu {
namespace {

// [A, B (checked), separator, C (disabled), D (hidden), E]
Ref<NSMenu> sample() {
  auto menu = make<NSMenu>();
  // The flags are positional (checked, enabled, hidden), so disabling C or hiding D means spelling
  // out the flags before it.
  auto add = [&](const char* title, bool checked = false, bool enabled = true,
                 bool hidden = false) {
    auto item = make<NSMenuItem>();
    item->setTitle(title);
    item->setState(checked ? 1 : 0);
    item->setEnabled(enabled);
    item->setHidden(hidden);
    // The local reference ends with the lambda, so the menu has to hold the item itself from here
    // on.
    menu->addItem(item.get());
  };
  add("A");
  add("B", true);
  menu->addItem(NSMenuItem::separatorItem().get());
  add("C", false, false);
  // D stays enabled, so its hidden flag alone is what keeps it out of the rows.
  add("D", false, true, true);
  add("E");
  return menu;
}

TEST(PopupMenu, ListsTheShownItemsWithTheirMenuIndexes) {
  // The reference sample() returns is a temporary that ends with this statement, so the later
  // calls rely on what the model itself holds.
  Model model(*sample());
  std::vector<NSInteger> indexes;
  for (const auto& row : model.rows()) indexes.push_back(row.index);
  // A row's position and its menu index part ways after a hidden item: E is row 4 but menu index
  // 5.
  EXPECT_EQ(indexes, (std::vector<NSInteger>{0, 1, 2, 3, 5})) << "the hidden item is listed";
  EXPECT_TRUE(model.rows()[1].checked);
  EXPECT_FALSE(model.rows()[0].checked);
  // Padding counts at the top and the bottom; the four full-height rows are A, B, C and E, for a
  // disabled item takes the same room as an enabled one.
  EXPECT_EQ(model.height(), 2 * kPadding + 4 * kItemHeight + kSeparatorHeight);
}

TEST(PopupMenu, OnlyEnabledItemsCanBePointedAt) {
  Model model(*sample());
  struct Row {
    const char* name;
    double x, y;
    // The wanted value is a position in rows(), not a menu index, so E is 4 here and not 5.
    std::optional<std::size_t> want;
  };
  // The separator's top edge: the top padding, then A and B.
  const double sep = kPadding + 2 * kItemHeight;
  const Row rows[] = {
      {"the top padding", 10, 1, std::nullopt},
      {"A", 10, kPadding + 1, 0},
      {"B's last pixel", 10, kPadding + 2 * kItemHeight - 0.5, 1},
      {"the separator", 10, sep + 2, std::nullopt},
      {"the disabled C", 10, sep + kSeparatorHeight + 3, std::nullopt},
      {"E", 10, sep + kSeparatorHeight + kItemHeight + 3, 4},
      {"left of the menu", -1, kPadding + 1, std::nullopt},
      {"below the menu", 10, model.height() + 1, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(model.pickable_at(row.x, row.y), row.want);
  }
}

TEST(PopupMenu, ArrowsSkipSeparatorsAndDisabledItemsAndStopAtTheEnds) {
  Model model(*sample());
  std::vector<std::optional<std::size_t>> seen;
  // From no highlight, down goes to 0, then 1, then over the separator (2) and C (3) to 4, where
  // the fourth step stays; up goes back to 1, then 0, and stays there.
  for (int d : {+1, +1, +1, +1, -1, -1, -1}) {
    model.move(d);
    seen.push_back(model.highlighted());
  }
  using O = std::optional<std::size_t>;
  EXPECT_EQ(seen, (std::vector<O>{0, 1, 4, 4, 1, 0, 0}));
  Model up(*sample());
  up.move(-1);
  EXPECT_EQ(up.highlighted(), O(4)) << "up from nothing starts at the last item";
}

TEST(PopupMenu, StandsBelowRightOfThePointerUnlessTheScreenEnds) {
  struct Row {
    const char* name;
    std::pair<int, int> at;
    std::pair<int, int> want;
  };
  // A menu that does not fit flips to the other side of the pointer rather than sliding along the
  // edge: 1250 + 150 passes 1280, so x is 1250 - 150 = 1100, not 1280 - 150 = 1130. Each axis
  // flips on its own.
  const Row rows[] = {
      {"room everywhere", {100, 100}, {100, 100}},
      {"near the right edge", {1250, 100}, {1100, 100}},
      {"near the bottom", {100, 750}, {100, 550}},
      {"in the corner", {1270, 790}, {1120, 590}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Model::place(row.at, {150, 200}, {0, 0}, {1280, 800}), row.want);
  }
  // The screen's far edge is its origin plus its size: 1280 + 1024 = 2304 leaves room for 1300 +
  // 150. Taking 1024 alone as the edge would flip the menu.
  EXPECT_EQ(Model::place({1300, 10}, {150, 200}, {1280, 0}, {1024, 768}),
            (std::pair<int, int>{1300, 10}))
      << "on a second screen";
}

TEST(PopupMenu, TheHighlightedItemIsDrawnLit) {
  Model model(*sample());
  const auto plain = model.draw();
  model.move(+1);
  const auto lit = model.draw();
  ASSERT_EQ(plain.width, int(model.width()));
  // The middle of the first row, which the single step down highlights; sampling 8 pixels in from
  // the right edge keeps away from the short title.
  const int y = int(kPadding + kItemHeight / 2);
  EXPECT_NE(plain.pixel(int(model.width()) - 8, y), lit.pixel(int(model.width()) - 8, y));
  const std::uint32_t blue = lit.pixel(int(model.width()) - 8, y);
  // Pixels are 0xAARRGGBB: the low byte is blue, and bits 16 to 23 are red.
  EXPECT_GT(blue & 0xFF, 0xC0u) << std::hex << blue;
  EXPECT_LT((blue >> 16) & 0xFF, 0x20u) << std::hex << blue;
}

// Titles in other scripts are shaped with the program's fonts and measured as drawn: each row's
// ink starts at the text's edge and ends where the menu's width leaves room for it, so no title
// is cut off or drawn over the edge. The picture is kept among the snapshots.
TEST(PopupMenu, TitlesInAnyScriptAreMeasuredAsTheyAreDrawn) {
  const char* titles[] = {"Leave Call", "Покинуть звонок и закрыть окно", "离开通话并关闭窗口",
                          "مغادرة المكالمة", "Mute"};
  auto menu = make<NSMenu>();
  for (const char* title : titles) {
    auto item = make<NSMenuItem>();
    item->setTitle(title);
    item->setState(std::string(title) == "Mute");
    menu->addItem(item.get());
  }
  Model model(*menu);
  const auto picture = model.draw();
  // write_png fails when the folder does not exist, so it is made first.
  std::filesystem::create_directories(SIM_APPLE_SNAPSHOT_DIR);
  EXPECT_TRUE(snapshots::write_png(
      picture, std::string(SIM_APPLE_SNAPSHOT_DIR) + "/popup-menu-scripts.png"));
  ASSERT_EQ(picture.width, int(model.width()));
  // The columns that hold dark ink in a row, from the check mark's room on.
  auto ink = [&](const Row& row) {
    // The span starts inside out, so a row without ink returns right < left and fails the "nothing
    // drawn" check.
    std::pair<int, int> span{picture.width, -1};
    for (int y = int(row.top); y < int(row.top + row.height); ++y)
      for (int x = 20; x < picture.width; ++x)
        if ((picture.pixel(x, y) & 0xFF) < 0x90) span = {std::min(span.first, x), std::max(span.second, x)};
    return span;
  };
  int widest = 0;
  // Rows and titles share an index only because this menu has no hidden items or separators.
  for (std::size_t i = 0; i < model.rows().size(); ++i) {
    SCOPED_TRACE(titles[i]);
    const auto [left, right] = ink(model.rows()[i]);
    ASSERT_GE(right, left) << "nothing drawn";
    EXPECT_GE(left, 23) << "the text starts left of its place";
    EXPECT_LT(right, picture.width - 12) << "the text runs into the menu's edge";
    widest = std::max(widest, right);
  }
  // With the check above, the widest title's last inked column must lie from width - 21 to width -
  // 13, so the menu is neither too narrow nor too wide.
  EXPECT_GT(widest, picture.width - 22) << "the menu is wider than its widest title needs";
  // The check mark stands in front of the checked item alone.
  auto mark = [&](const Row& row) {
    int dark = 0;
    for (int y = int(row.top); y < int(row.top + row.height); ++y)
      for (int x = 4; x < 20; ++x) dark += (picture.pixel(x, y) & 0xFF) < 0x90;
    return dark;
  };
  EXPECT_GT(mark(model.rows()[4]), 0);
  EXPECT_EQ(mark(model.rows()[0]), 0);
}

}  // namespace
}  // namespace apple::popup_menu
