// Hover listeners: told when the pointer comes and goes, when it leaves the window, and when the
// element itself moves under or away from a pointer at rest.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiln/div.h"
#include "kiln/test/test_app.h"
#include "view_fixture.h"

namespace kiln {
namespace {

using kiln::testing::FnView;
using kiln::testing::open;
using Log = std::vector<std::string>;

// A 100 × 40 target at the top left whose listener is the view's own (cx.listener), and ways to
// take it from under a still pointer.
struct Target {
  Log log;
  bool moved = false;    // shifted 200 px right
  bool covered = false;  // an occluding overlay above the whole window
  bool gone = false;     // not drawn at all

  AnyElement render(Window&, Context<Target>& cx) {
    auto root = div().size_full().position_relative();
    if (!gone) {
      root = std::move(root).child(
          div()
              .id("target")
              .w(px(100))
              .h(px(40))
              .when(moved, [](Div&& d) { return std::move(d).ml(px(200)); })
              .on_hover(cx.listener([](Target& t, bool hovered, Window&, Context<Target>& cx) {
                t.log.push_back(hovered ? "in" : "out");
                cx.notify();  // a redraw from the listener must not tell it again
              })));
    }
    if (covered) root = std::move(root).child(div().id("overlay").absolute().inset(px(0)).occlude());
    return AnyElement(std::move(root));
  }
};

struct TargetWindow {
  test::TestApp t;
  Entity<Target> view;
  test::TestWindow w;

  TargetWindow() : w(open_target()) {}
  test::TestWindow open_target() {
    auto r = t.open_window<Target>([&](Window&, App& app) {
      view = app.new_entity(Target{});
      return view;
    });
    EXPECT_TRUE(r.ok());
    return *r;
  }
  Log log() { return view.read(t.app()).log; }
  template <class F>
  void change(F fn) {
    view.update(t.app(), [&](Target& v, Context<Target>& cx) {
      fn(v);
      cx.notify();
    });
    t.run_until_parked();
  }
};

TEST(HoverListenerTest, ThePointerComingAndGoingAndLeavingTheWindow) {
  TargetWindow tw;
  tw.w.mouse_move({50, 20});
  EXPECT_EQ(tw.log(), (Log{"in"}));
  tw.w.mouse_move({60, 30});
  EXPECT_EQ(tw.log(), (Log{"in"})) << "moving inside is no news";
  tw.w.mouse_move({150, 20});
  EXPECT_EQ(tw.log(), (Log{"in", "out"}));
  tw.w.mouse_move({300, 200});
  tw.w.mouse_move({99, 39});
  tw.w.mouse_exit();
  EXPECT_EQ(tw.log(), (Log{"in", "out", "in", "out"})) << "leaving the window leaves the element";
  tw.w.mouse_exit();
  EXPECT_EQ(tw.log().size(), 4u);
}

TEST(HoverListenerTest, AnElementThatMovesFromUnderAStillPointerIsLeftAtTheNextFrame) {
  struct Row {
    const char* name;
    void (*take_away)(Target&, bool);
  };
  const Row rows[] = {
      {"it moves away", [](Target& t, bool on) { t.moved = on; }},
      {"an occluding element comes above it", [](Target& t, bool on) { t.covered = on; }},
      {"it is no longer drawn", [](Target& t, bool on) { t.gone = on; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TargetWindow tw;
    tw.w.mouse_move({50, 20});
    tw.change([&](Target& t) { row.take_away(t, true); });
    EXPECT_EQ(tw.log(), (Log{"in", "out"}));
    tw.change([&](Target& t) { row.take_away(t, false); });
    EXPECT_EQ(tw.log(), (Log{"in", "out", "in"})) << "and entered when it comes back";
    tw.change([](Target&) {});
    EXPECT_EQ(tw.log().size(), 3u) << "a redraw that changes nothing tells nothing";
  }
}

TEST(HoverListenerTest, AWindowReframedUnderAStillPointerHitTestsWhereThePointerNowIs) {
  // The window grows upward or moves down by 40 points: the pointer, still on screen, is now
  // 40 points lower in it and off the target. No pointer event comes.
  struct Row {
    const char* name;
    void (*reframe)(test::TestPlatformWindow&);
  };
  const Row rows[] = {
      {"it grows", [](test::TestPlatformWindow& p) { p.simulate_resize({800, 640}); }},
      {"it moves", [](test::TestPlatformWindow& p) { p.simulate_moved({0, 40}); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TargetWindow tw;
    tw.w.mouse_move({50, 20});
    tw.w.platform().set_mouse_position({50, 60});
    row.reframe(tw.w.platform());
    tw.t.run_until_parked();
    EXPECT_EQ(tw.log(), (Log{"in", "out"}));
  }
}

TEST(HoverListenerTest, NestedElementsFollowTheirOwnBoxesLeavingInnermostFirstBeforeAnyEnter) {
  test::TestApp t;
  Log log;
  auto w = open(t, [&](Window&, Context<FnView>&) {
    auto listen = [&log](const char* name) {
      return [&log, name](bool hovered, Window&, App&) {
        log.push_back(std::string(name) + (hovered ? " in" : " out"));
      };
    };
    // "outer" spans x 0..300; inside it "inner" x 0..100 and "side" x 200..300, all 40 high.
    return div().size_full().child(
        div()
            .id("outer")
            .flex_row()
            .w(px(300))
            .h(px(40))
            .justify_between()
            .on_hover(listen("outer"))
            .child(div().id("inner").w(px(100)).h_full().on_hover(listen("inner")))
            .child(div().id("side").w(px(100)).h_full().on_hover(listen("side"))));
  });
  w.mouse_move({150, 20});
  EXPECT_EQ(log, (Log{"outer in"}));
  w.mouse_move({50, 20});
  EXPECT_EQ(log, (Log{"outer in", "inner in"})) << "the outer element stays hovered";
  log.clear();
  w.mouse_move({250, 20});
  EXPECT_EQ(log, (Log{"inner out", "side in"}));
  log.clear();
  w.mouse_move({250, 200});
  EXPECT_EQ(log, (Log{"side out", "outer out"}));
}

TEST(HoverListenerTest, AnElementWithoutAnIdHearsNothing) {
  test::TestApp t;
  int heard = 0;
  auto w = open(t, [&](Window&, Context<FnView>&) {
    return div().size_full().on_hover([&](bool, Window&, App&) { ++heard; });
  });
  w.mouse_move({50, 20});
  w.mouse_exit();
  EXPECT_EQ(heard, 0);
}

}  // namespace
}  // namespace kiln
