// Where a capsule dragged across one or two screens lands.
#include <gtest/gtest.h>

#include <vector>

#include "fenla_desktop/capsule/zones.h"

namespace fenla_desktop::capsule {
namespace {

// Feeds hand-built drags to find_zone and compares the zone it picks, then checks through
// corner_after_screens where a capsule returns once the screens change. For most drags a Row goes
// through query to become a ZoneQuery, and expect_zone compares the answer. Coordinates grow
// upwards and a corner is the pill's lower right, so a row 200 long with its corner at (800, 12)
// starts at x = 600.
const ScreenFrames kMain{{0, 0, 1440, 875}, {0, 0, 1440, 900}};

struct Row {
  const char* name;
  Pt pointer;
  std::optional<Zone> want;
  Pt corner{800, 300};
  Pt start{720, 500};
  bool column = false;
  std::optional<Edge> tucked;
  std::vector<ScreenFrames> screens{kMain};
};

// A failed ASSERT returns from this helper alone, before an empty want could be dereferenced; the
// caller's loop goes on to the next row.
void expect_zone(const std::optional<Zone>& zone, const std::optional<Zone>& want) {
  ASSERT_EQ(zone.has_value(), want.has_value()) << (zone ? zone_text(*zone) : "none");
  if (zone) {
    EXPECT_EQ(*zone, *want) << zone_text(*zone);
  }
}

// The box spans just the start and the release point, and window_screen stays unset, so the screen
// has to be found from the pointer.
ZoneQuery query(const Row& row) {
  ZoneQuery q;
  q.start = row.start;
  q.box = DragBox::at(row.start);
  q.box.widen(row.pointer);
  q.pointer = row.pointer;
  q.corner = row.corner;
  q.column = row.column;
  q.tucked = row.tucked;
  q.row_length = 200;
  q.column_length = 200;
  q.faces = 2;
  return q;
}

TEST(CapsuleZones, ReleasesOnOneScreen) {
  const ScreenFrames beside{{-1440, 0, 1440, 875}, {-1440, 0, 1440, 900}};
  // Makes (50, 50) equally far from the left and the bottom. Centring the 200-point column on y =
  // 50 would start it at -50, so it is raised to 8.
  const ScreenFrames square{{0, 0, 1000, 1000}, {0, 0, 1000, 1000}};
  // A docked row keeps its x, while a column is centred on the pointer: 400 - 200 / 2 = 300. A tab
  // sits at the middle of its pill: 600 + 100 - 44 / 2 = 678. The corner (801, 14) is only 2
  // points above its docked place, so no zone is offered.
  const Row rows[] = {
      {"near the bottom docks where the pill is",
       {700, 70},
       Zone{Edge::Bottom, false, {600, 12, 200, 52}, {800, 12}, false}},
      {"closer to the bottom tucks",
       {700, 30},
       Zone{Edge::Bottom, true, {678, 0, 44, 18}, {800, 12}, false}},
      {"near the top docks below the menu bar",
       {700, 820},
       Zone{Edge::Top, false, {600, 819, 200, 52}, {800, 819}, false}},
      {"near the left stands up centred on the pointer",
       {100, 400},
       Zone{Edge::Left, false, {8, 300, 52, 200}, {60, 300}, true}},
      {"closer to the left tucks",
       {50, 400},
       Zone{Edge::Left, true, {0, 378, 18, 44}, {60, 300}, true}},
      {"an edge another screen continues never docks",
       {100, 400},
       std::nullopt,
       {800, 300},
       {720, 500},
       false,
       std::nullopt,
       {kMain, beside}},
      {"where the pill already is", {700, 70}, std::nullopt, {801, 14}},
      {"a tie between two edges keeps the earlier",
       {50, 50},
       Zone{Edge::Left, false, {8, 8, 52, 200}, {60, 8}, true},
       {800, 300},
       {720, 500},
       false,
       std::nullopt,
       {square}},
      {"far from every edge", {700, 400}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    expect_zone(find_zone(query(row), row.screens), row.want);
  }
}

TEST(CapsuleZones, DragsThatStartAtADockedEdge) {
  // Docked along the bottom at (1432, 12); the native drag has carried the pill 60 points right.
  Row pulled{"a pill sticking out past the right edge stands up there",
             {1300, 45},
             Zone{Edge::Right, false, {1380, 8, 52, 200}, {1432, 8}, true},
             {1492, 17},
             {1240, 40}};
  // Moved 20 points instead of 60, the pill passes x = 1440 by 12 points rather than 52, which is
  // too little to choose the right edge.
  Row barely{"a pill moved a little along its own edge finds nothing",
             {1300, 45},
             std::nullopt,
             {1452, 17},
             {1240, 40}};
  // The docked corner is held at 1432, 8 points inside the right edge, and the tab is centred on
  // that pill, not on the pointer: 1432 - 100 - 22 = 1310.
  Row down{"a pill pushed onto the screen's rim tucks at its own edge",
           {1300, 1},
           Zone{Edge::Bottom, true, {1310, 0, 44, 18}, {1432, 12}, false},
           {1492, 17},
           {1240, 10}};
  for (const Row* row : {&pulled, &barely, &down}) {
    SCOPED_TRACE(row->name);
    expect_zone(find_zone(query(*row), row->screens), row->want);
  }
}

TEST(CapsuleZones, PulledAwayFromItsEdgeThenTowardAnother) {
  // Docked as a column at the left; pulled 300 points right, then down toward the bottom.
  Row row{"the bottom docks once the pointer came 20 points toward it",
          {340, 60},
          Zone{Edge::Bottom, false, {240, 12, 200, 52}, {440, 12}, false},
          {60, 300},
          {30, 400},
          true};
  // The column turns into a row here, so its old x is not kept: the pill is centred on the
  // pointer, 340 - 100 = 240.
  auto q = query(row);
  q.box.widen({330, 400});
  auto zone = find_zone(q, row.screens);
  ASSERT_TRUE(zone);
  EXPECT_EQ(*zone, *row.want) << zone_text(*zone);

  // Pulled away, but near no other edge.
  q.pointer = {340, 390};
  // The box is rebuilt because the old one still holds the trip down to y = 60; now the pointer
  // has come only 10 points toward the bottom.
  q.box = DragBox::at(row.start);
  q.box.widen({340, 390});
  EXPECT_FALSE(find_zone(q, row.screens));
}

TEST(CapsuleZones, NoScreenNoWindowNoZone) {
  Row row{"off every screen", {3000, 70}, std::nullopt};
  auto q = query(row);
  EXPECT_FALSE(find_zone(q, row.screens)) << "no screen under the pointer and none for the window";
  // The window's screen stands in: the pointer lies far beyond its right edge.
  q.window_screen = kMain;
  auto beyond = find_zone(q, row.screens);
  ASSERT_TRUE(beyond);
  EXPECT_EQ(beyond->edge, Edge::Right);
  EXPECT_TRUE(beyond->tuck);
  // This spot docks in the one-screen table, so the missing corner alone accounts for the empty
  // answer.
  q.pointer = {700, 70};
  q.corner.reset();
  EXPECT_FALSE(find_zone(q, row.screens)) << "no window, no pill";
}

TEST(CapsuleZones, ATinyScreenPutsThePillAtTheLowerBound) {
  const ScreenFrames tiny{{0, 0, 150, 150}, {0, 0, 150, 150}};
  // A 200-point column cannot fit in 150 points, so the lower bound of 8 wins and the pill runs
  // past the top.
  Row row{"", {140, 100}, std::nullopt, {100, 60}, {75, 75}, false, Edge::Bottom, {tiny}};
  auto zone = find_zone(query(row), row.screens);
  ASSERT_TRUE(zone);
  EXPECT_EQ(zone->edge, Edge::Right);
  EXPECT_EQ(zone->corner, (Pt{142, 8}));
}

TEST(CapsuleZones, OuterEdgesAndTheScreenUnderThePointer) {
  // Meets kMain's full frame at y = 900, so kMain's top is an inner edge although its visible
  // frame ends at 875.
  const ScreenFrames above{{0, 900, 1440, 875}, {0, 900, 1440, 900}};
  const std::vector<ScreenFrames> two{kMain, above};
  EXPECT_FALSE(outer_edge(Edge::Top, {700, 800}, kMain.frame, two));
  EXPECT_TRUE(outer_edge(Edge::Bottom, {700, 800}, kMain.frame, two));
  EXPECT_FALSE(outer_edge_near(Edge::Bottom, Edge::Bottom, {700, 10}, kMain, two))
      << "never the origin edge";
  EXPECT_FALSE(outer_edge_near(Edge::Left, std::nullopt, {700, 10}, kMain, two)) << "too far";
  // The shared border belongs to the first screen listed.
  EXPECT_EQ(screen_holding(two, {10, 900}), kMain);
  EXPECT_EQ(screen_holding(two, {10, 901}), above);
  EXPECT_FALSE(screen_holding(two, {-1, 10}));
}

// After a change of the screens: a capsule docked at an edge docks there again on its home
// frame, kept where it lay along the edge as far as the frame lets it; a free one comes back only
// when its bar is not wholly inside one visible frame.
TEST(CapsuleZones, WhereTheCapsuleGoesAfterTheScreensChange) {
  const ScreenFrames right{{1440, 0, 1280, 1000}, {1440, 0, 1280, 1024}};
  // With a length of 300, a free row at corner 1700 covers 1400 to 1700, 260 points of it on the
  // right screen, so it moves to start at 1440 and its corner becomes 1740. Free bars end flush
  // with the visible frame, while docked ones keep a margin, as in 1440 - 8 = 1432.
  struct Case {
    const char* name;
    Pt corner;
    bool column;
    std::optional<Edge> docked;
    std::optional<Pt> want;
    std::vector<ScreenFrames> screens{kMain};
  } cases[] = {
      {"docked at the bottom, left below the screen", {800, -300}, false, Edge::Bottom,
       Pt{800, 12}},
      {"docked at the bottom, still there", {800, 12}, false, Edge::Bottom, std::nullopt},
      {"docked at the bottom of a taller screen before", {800, 400}, false, Edge::Bottom,
       Pt{800, 12}},
      {"docked at the top, beyond the right", {2000, 819}, false, Edge::Top, Pt{1432, 819}},
      {"standing at the left, below the top", {60, 900}, true, Edge::Left, Pt{60, 573}},
      {"standing at the right of a wider screen", {1900, 400}, true, Edge::Right,
       Pt{1432, 400}},
      {"free and wholly inside", {800, 300}, false, std::nullopt, std::nullopt},
      {"free, half past the right", {1540, 300}, false, std::nullopt, Pt{1440, 300}},
      {"free, below every screen", {800, -200}, false, std::nullopt, Pt{800, 0}},
      {"free across two screens, mostly on the right", {1700, 300}, false, std::nullopt,
       Pt{1740, 300}, {kMain, right}},
      {"free across two screens, mostly on the left", {1500, 300}, false, std::nullopt,
       Pt{1440, 300}, {kMain, right}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ComeBack q;
    q.corner = c.corner;
    q.column = c.column;
    q.length = 300;
    q.docked = c.docked;
    q.home = kMain.visible;
    const auto got = corner_after_screens(q, c.screens);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->x, c.want->x);
      EXPECT_EQ(got->y, c.want->y);
    }
  }
}

}  // namespace
}  // namespace fenla_desktop::capsule
