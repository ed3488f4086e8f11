// Bubble windows: when a dropped bubble rides with the bar, where a free one snaps, its sizes.
#include <gtest/gtest.h>

#include "fenla_desktop/capsule/bubble_windows.h"

namespace fenla_desktop::capsule {
namespace {

// The two limits are pinned from both sides. The bar spans x 600 to 800 and y 12 to 64, so a
// bubble at x 829 is 29 points off and rides, while one at 831 does not. The caption moves the
// limit to between 67 and 68, measured from y 64.
TEST(BubbleWindows, ADroppedBubbleRidesWhenNearTheBar) {
  const Rect bar{600, 12, 200, 52};
  struct Row {
    const char* name;
    Rect bubble;
    bool caption;
    bool rides;
  };
  // The diagonal row is 18 points off in x and 24 in y, a straight distance of 30. A gap taken as
  // the larger of the two axes would be 24 and would wrongly ride.
  const Row rows[] = {
      {"29 points right of the bar", {829, 12, 112, 112}, false, true},
      {"31 points right of the bar", {831, 12, 112, 112}, false, false},
      {"67 points above the bar with the caption band", {640, 131, 112, 112}, true, true},
      {"68 points above the bar with the caption band", {640, 132, 112, 112}, true, false},
      {"overlapping the bar", {700, 40, 112, 112}, false, true},
      {"diagonally 30 points off a corner", {818, 88, 112, 112}, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(rect_gap(row.bubble, bar) < bubble_near_limit(row.caption), row.rides)
        << "gap " << rect_gap(row.bubble, bar);
  }
}

TEST(BubbleWindows, AFreeBubbleSnapsToNearEdges) {
  const Rect visible{0, 0, 1440, 875};
  struct Row {
    const char* name;
    Rect frame;
    std::optional<Rect> want;
  };
  // Snapping leaves a margin of 10: at the right edge 1440 - 112 - 10 = 1318, at the top 875 - 112
  // - 10 = 753. std::nullopt means the frame stays where it is. A frame partly off the screen,
  // such as x -40, is pulled back in.
  const Row rows[] = {
      {"20 from the left", {20, 400, 112, 112}, Rect{10, 400, 112, 112}},
      {"30 from the left stays", {30, 400, 112, 112}, std::nullopt},
      {"20 from the right", {1308, 400, 112, 112}, Rect{1318, 400, 112, 112}},
      {"near the bottom and the top at once takes the bottom",
       {500, 5, 112, 870},
       Rect{500, 10, 112, 870}},
      {"a corner snaps on both axes", {-40, 860, 112, 112}, Rect{10, 753, 112, 112}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(snap_to_edges(row.frame, visible), row.want);
  }
}

// Toggling depends on the present size: a member bubble at 112 grows to 230, then shrinks to 96,
// not back to 112. Pinches are clamped by kind: 112 * 0.1 gives 56 and 112 * 10 gives 340, while
// 112 * 1.5 = 168 lies inside the range and is kept.
TEST(BubbleWindows, DoubleClicksAndPinchesResize) {
  const auto member = BubbleKey::member("u2:dev");
  const auto screen = BubbleKey::own_screen();
  EXPECT_EQ(toggled_bubble_size(member, 112), 230);
  EXPECT_EQ(toggled_bubble_size(member, 230), 96);
  EXPECT_EQ(toggled_bubble_size(member, 96), 230);
  EXPECT_EQ(toggled_bubble_size(screen, 124), 200);
  EXPECT_EQ(toggled_bubble_size(screen, 200), 124);
  EXPECT_EQ(toggled_bubble_size(BubbleKey::self_camera(), 84), 230);

  EXPECT_EQ(scaled_bubble_size(member, 112, 0.1f), 56);
  EXPECT_EQ(scaled_bubble_size(member, 112, 10), 340);
  EXPECT_EQ(scaled_bubble_size(screen, 124, 0.1f), 70);
  EXPECT_EQ(scaled_bubble_size(screen, 124, 10), 240);
  EXPECT_FLOAT_EQ(scaled_bubble_size(member, 112, 1.5f), 168);
}

}  // namespace
}  // namespace fenla_desktop::capsule
