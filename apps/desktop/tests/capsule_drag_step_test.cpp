// The drag's tick by tick decisions: click or drag, when the outline shows, what a release drops.
#include <gtest/gtest.h>

#include <vector>

#include "fenla_desktop/capsule/drag.h"

namespace fenla_desktop::capsule {
namespace {

const Zone kDock{Edge::Bottom, false, {600, 12, 200, 52}, {800, 12}, false};

// Drives a drag from (720, 500); `zone` answers every zone search, which it counts.
struct Drag {
  DragRecord record = DragRecord::begin({720, 500});
  std::optional<Zone> zone = kDock;
  int searches = 0;
  DragStep tick(Pt p, bool down = true) {
    return drag_step(record, p, down, [this](const DragRecord&) {
      ++searches;
      return zone;
    });
  }
};

TEST(CapsuleDragStep, APressThatNeverStraysIsAClick) {
  Drag d;
  for (Pt p : {Pt{722, 502}, Pt{723, 502}, Pt{720, 497}})
    EXPECT_EQ(d.tick(p).end, DragStep::End::Going);
  auto last = d.tick({724, 500}, false);  // 4 points away: still a click
  EXPECT_EQ(last.end, DragStep::End::Click);
  EXPECT_FALSE(last.zone);
  ASSERT_TRUE(last.preview);
  EXPECT_FALSE(*last.preview) << "the outline is hidden";
  EXPECT_EQ(d.searches, 0) << "no zone is looked for before the pointer strays";
}

TEST(CapsuleDragStep, TheOutlineWaitsForTheSixthStillTick) {
  Drag d;
  auto first = d.tick({700, 70});
  ASSERT_TRUE(first.preview);
  EXPECT_FALSE(*first.preview) << "a move hides the outline";
  for (int i = 1; i <= 5; ++i) {
    SCOPED_TRACE(i);
    auto s = d.tick({700, 70});
    EXPECT_FALSE(s.preview) << "still tick " << i << " asks for nothing";
  }
  auto sixth = d.tick({700, 70});
  ASSERT_TRUE(sixth.preview);
  ASSERT_TRUE(*sixth.preview);
  EXPECT_EQ(**sixth.preview, kDock.pill);
  // Later still ticks ask again for the same place (the outline ignores a repeat).
  auto seventh = d.tick({700, 70});
  ASSERT_TRUE(seventh.preview && *seventh.preview);
  // A move hides it and starts the rest over.
  auto moved = d.tick({701, 70});
  ASSERT_TRUE(moved.preview);
  EXPECT_FALSE(*moved.preview);
  for (int i = 1; i <= 5; ++i) EXPECT_FALSE(d.tick({701, 70}).preview);
  EXPECT_TRUE(d.tick({701, 70}).preview);
}

TEST(CapsuleDragStep, RestingWithoutAZoneAsksToHide) {
  Drag d;
  d.zone.reset();
  d.tick({700, 400});
  for (int i = 1; i <= 5; ++i) d.tick({700, 400});
  auto s = d.tick({700, 400});
  ASSERT_TRUE(s.preview);
  EXPECT_FALSE(*s.preview);
}

TEST(CapsuleDragStep, TheReleaseDropsOnTheZoneOfThatTick) {
  Drag d;
  d.tick({700, 300});
  auto drop = d.tick({700, 70}, false);
  EXPECT_EQ(drop.end, DragStep::End::Drop);
  ASSERT_TRUE(drop.zone);
  EXPECT_EQ(*drop.zone, kDock);
  ASSERT_TRUE(drop.preview);
  EXPECT_FALSE(*drop.preview);

  Drag nowhere;
  nowhere.zone.reset();
  nowhere.tick({700, 300});
  auto none = nowhere.tick({700, 300}, false);
  EXPECT_EQ(none.end, DragStep::End::Drop);
  EXPECT_FALSE(none.zone);
}

TEST(CapsuleDragStep, TheBoxKeepsThePointersExtremes) {
  Drag d;
  d.tick({900, 480});
  d.tick({650, 520});
  d.tick({700, 70});
  EXPECT_EQ(d.record.box.min_x, 650);
  EXPECT_EQ(d.record.box.max_x, 900);
  EXPECT_EQ(d.record.box.min_y, 70);
  EXPECT_EQ(d.record.box.max_y, 520);
  EXPECT_TRUE(d.record.moved);
  d.tick({720, 500});  // back at the start: it stays a drag
  EXPECT_TRUE(d.record.moved);
}

}  // namespace
}  // namespace fenla_desktop::capsule
