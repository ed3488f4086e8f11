// Dragging the capsule with the pointer scripted through the AppKit stand-ins: the capsule's own
// window is a stand-in window, so its frame can be read; the outline is followed through what
// the capsule last applied to it (ordering a stand-in window in waits on a run loop that the
// headless app does not turn).
#include <gtest/gtest.h>

#include "apple/app_kit.h"
#include "apple/quartz_core.h"
#include "capsule_controls_fixture.h"
#include "fenla_desktop/capsule/drag.h"
#include "fenla_desktop/capsule/outline.h"

namespace fenla_desktop::testing {
namespace {

using namespace std::chrono_literals;
using capsule::Capsule;

class CapsuleDragWindow : public CapsuleFixture {
 protected:
  CapsuleDragWindow() {
    apple::control::set_screens({{{{0, 0}, {1440, 900}}, {{0, 0}, {1440, 875}}, 2}});
  }
  ~CapsuleDragWindow() override {
    apple::control::set_pressed_mouse_buttons(0);
    apple::control::reset_app_kit();
  }

  template <class F>
  auto on_capsule(F fn) {
    return CapsuleFixture::on_capsule(call, fn);
  }

  // A connected call whose capsule stands on stand-in windows: its own and its outline's.
  void SetUp() override {
    call = connected();
    capsule_ns = stand_in_window({{600, 300}, {240, 52}});
    on_capsule([&](Capsule& cap, kiln::Window&, auto& cx) {
      cap.window = capsule_ns;
      cap.preview.id = cap.window_id;  // an outline window that is already there
      cx.notify();
    });
    t.advance(1ms);
  }

  apple::NSRect capsule_pill() {
    return on_capsule([](Capsule& cap, kiln::Window&, auto&) {
      auto a = cap.anchor();
      EXPECT_TRUE(a);
      return apple::NSRect{{a->first.x - 287, a->first.y}, {287, 52}};
    });
  }
  void pointer(double x, double y) { apple::control::set_mouse_location({x, y}); }
  void press_at(double x, double y) {
    pointer(x, y);
    apple::control::set_pressed_mouse_buttons(1);
    on_capsule([](Capsule& cap, kiln::Window& w, auto& cx) { cap.start_drag(w, cx); });
  }
  void tick() { t.advance(capsule::kDragTick); }
  // A drag of the bar from its middle to (x, y), let go there; the drop's frames land.
  void carry_to(double x, double y) {
    press_at(700, 326);
    pointer(x, y);
    tick();
    apple::control::set_pressed_mouse_buttons(0);
    tick();
    t.advance(100ms);
  }
  // The outline's rectangle as last shown; none while hidden.
  std::optional<capsule::Rect> outline() {
    return on_capsule([](Capsule& cap, kiln::Window&, auto&) {
      return cap.preview.shown ? cap.preview.applied : std::nullopt;
    });
  }

  kiln::Entity<call::Call> call;
  apple::Ref<apple::NSWindow> capsule_ns;
};

TEST_F(CapsuleDragWindow, APressThatStaysPutIsAClick) {
  const auto before = capsule_ns->frame();
  press_at(700, 326);
  pointer(703, 328);
  tick();
  apple::control::set_pressed_mouse_buttons(0);
  tick();
  on_capsule([](Capsule& cap, kiln::Window&, auto&) {
    EXPECT_TRUE(cap.drag_task->is_finished()) << "the release ends the drag";
    EXPECT_FALSE(cap.pending_corner);
    EXPECT_FALSE(cap.tucked);
  });
  tick();
  EXPECT_EQ(capsule_ns->frame(), before);
  EXPECT_FALSE(outline());
}

TEST_F(CapsuleDragWindow, TheOutlineShowsOnTheSixthStillTickAndTheDropDocks) {
  const auto pill = capsule_pill();
  const double ax = pill.origin.x + pill.size.width;
  press_at(700, 326);
  pointer(700, 70);
  tick();
  for (int still = 1; still <= 5; ++still) {
    tick();
    EXPECT_FALSE(outline()) << "still tick " << still;
  }
  tick();
  const capsule::Rect docked{ax - 287, 12, 287, 52};
  ASSERT_EQ(outline(), docked) << "the sixth still tick shows the outline";
  EXPECT_EQ(capsule::outline_radius(docked.w, docked.h), 26);
  for (int still = 0; still < 5; ++still) tick();
  EXPECT_EQ(outline(), docked);

  pointer(700, 30);  // closer to the edge: a move hides it, the rest shows the tab
  tick();
  EXPECT_FALSE(outline()) << "a move hides the outline";
  for (int still = 0; still < 6; ++still) tick();
  auto tab = outline();
  ASSERT_TRUE(tab);
  EXPECT_EQ(tab->h, 18);
  EXPECT_EQ(tab->y, 0);
  EXPECT_EQ(capsule::outline_radius(tab->w, tab->h), 8);

  pointer(700, 70);
  tick();
  apple::control::set_pressed_mouse_buttons(0);
  tick();
  EXPECT_FALSE(outline()) << "the release hides the outline";
  t.advance(100ms);
  const auto f = capsule_ns->frame();
  EXPECT_EQ(f.origin.x + f.size.width, ax) << "docked where it was along the bottom";
  EXPECT_EQ(f.origin.y, 12);
  EXPECT_EQ(f.size.height, 52);
  on_capsule([](Capsule& cap, kiln::Window&, auto&) {
    EXPECT_FALSE(cap.tucked);
    EXPECT_FALSE(cap.column);
    EXPECT_FALSE(cap.pinned_anchor) << "the window reached its corner";
  });
}

TEST_F(CapsuleDragWindow, DroppedAtTheLeftItStandsUp) {
  carry_to(100, 400);
  on_capsule([](Capsule& cap, kiln::Window&, auto&) { EXPECT_TRUE(cap.column); });
  const auto f = capsule_ns->frame();
  EXPECT_EQ(f.origin.x, 8) << "8 points from the visible frame's left";
  EXPECT_EQ(f.origin.y, std::round(400 - f.size.height / 2)) << "centred on the pointer";
}

TEST_F(CapsuleDragWindow, DroppedCloseToTheBottomItTucks) {
  carry_to(700, 20);
  on_capsule(
      [](Capsule& cap, kiln::Window&, auto&) { EXPECT_EQ(cap.tucked, capsule::Edge::Bottom); });
  const auto f = capsule_ns->frame();
  EXPECT_EQ(f.origin.y, 0);
  EXPECT_EQ(f.size.height, 18);
}

TEST_F(CapsuleDragWindow, ATabPressedAndDraggedComesOutAtAnotherEdge) {
  carry_to(700, 20);
  ASSERT_EQ(on_capsule([](Capsule& cap, kiln::Window&, auto&) { return cap.tucked; }),
            capsule::Edge::Bottom);

  // One press on the tab, held while the pointer sweeps to the left edge.
  kiln::test::TestWindow w(t, *read(call).windows.capsule_window);
  const auto tab = w.find("tab");
  ASSERT_TRUE(tab) << "tucked, the capsule shows its tab";
  pointer(700, 9);
  apple::control::set_pressed_mouse_buttons(1);
  w.mouse_down(tab->bounds().center());
  EXPECT_FALSE(on_capsule([](Capsule& cap, kiln::Window&, auto&) { return cap.tucked; }))
      << "the press brings the bar out";
  pointer(400, 200);
  tick();
  pointer(100, 400);
  tick();
  apple::control::set_pressed_mouse_buttons(0);
  w.mouse_up(tab->bounds().center());
  tick();
  t.advance(100ms);
  on_capsule([](Capsule& cap, kiln::Window&, auto&) {
    EXPECT_TRUE(cap.column) << "the drag docked it at the left edge";
    EXPECT_FALSE(cap.tucked);
  });
  const auto f = capsule_ns->frame();
  EXPECT_EQ(f.origin.x, 8);
  EXPECT_EQ(f.origin.y, std::round(400 - f.size.height / 2)) << "centred on the pointer";
}

}  // namespace
}  // namespace fenla_desktop::testing
