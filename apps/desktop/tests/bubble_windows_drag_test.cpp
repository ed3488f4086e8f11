// Dragging a bubble window by itself: near the bar it rides again, farther off it stands free
// and snaps to a near screen edge. The bubble's window is a stand-in moved by the test, as the
// system's own window drag would.
#include <gtest/gtest.h>

#include "apple/app_kit.h"
#include "capsule_controls_fixture.h"
#include "fenla_desktop/capsule/drag.h"

namespace fenla_desktop::testing {
namespace {

using namespace std::chrono_literals;
using capsule::BubbleKey;
using capsule::Capsule;

class BubbleDrag : public CapsuleFixture {
 protected:
  BubbleDrag() { apple::control::set_screens({{{{0, 0}, {1440, 900}}, {{0, 0}, {1440, 875}}, 2}}); }
  ~BubbleDrag() override {
    apple::control::set_pressed_mouse_buttons(0);
    apple::control::reset_app_kit();
  }
  void SetUp() override {
    call = connected();
    capsule_ns = stand_in_window({{600, 300}, {240, 52}});
    on_capsule(call, [&](Capsule& cap, kiln::Window&, auto& cx) {
      cap.window = capsule_ns;
      cx.notify();
    });
    read(call).me.update(t.app(), [](call::Member& m, kiln::Context<call::Member>& cx) {
      m.camera = video_mac::VideoSlot{"self-view", nullptr, {}};
      cx.notify();
    });
    t.run_until_parked();
    bubble_ns = stand_in_window({{900, 500}, {84, 84}});
    // Both shown, as the app's are, so placing the bubble orders nothing in (that would wait on
    // a run loop the headless app does not turn).
    capsule_ns->orderFrontRegardless();
    bubble_ns->orderFrontRegardless();
    apple::control::run_until_idle();
    bar = on_capsule(call, [&](Capsule& cap, kiln::Window&, auto&) {
      EXPECT_TRUE(cap.bubbles.count(key) && cap.bubbles.at(key));
      cap.bubbles.at(key)->native = bubble_ns;
      auto a = cap.anchor();
      EXPECT_TRUE(a);
      const double len = capsule::bar_length(cap.layout(t.app()), false);
      return capsule::Rect{a->first.x - len, a->first.y, len, 52};
    });
  }

  // Drags the bubble's window to `to` and lets go.
  void drop_at(apple::NSPoint to) {
    apple::control::set_pressed_mouse_buttons(1);
    on_capsule(call,
               [&](Capsule& cap, kiln::Window&, auto& cx) { cap.start_bubble_move(key, cx); });
    bubble_ns->setFrame_display({to, {84, 84}}, false);
    t.advance(capsule::kDragTick);
    hint_while_held =
        on_capsule(call, [](Capsule& cap, kiln::Window&, auto&) { return cap.dock_hint; });
    apple::control::set_pressed_mouse_buttons(0);
    t.advance(capsule::kDragTick);
    t.advance(100ms);  // the placements the drop asked for
  }
  bool docked() {
    return on_capsule(call, [&](Capsule& cap, kiln::Window&, auto&) {
      EXPECT_FALSE(cap.moving_bubble) << "the drop ends the move";
      EXPECT_FALSE(cap.dock_hint);
      return cap.bubble_sizes.at(key).docked;
    });
  }

  const BubbleKey key = BubbleKey::self_camera();
  kiln::Entity<call::Call> call;
  apple::Ref<apple::NSWindow> capsule_ns, bubble_ns;
  capsule::Rect bar;
  bool hint_while_held = false;
};

TEST_F(BubbleDrag, NearTheBarItRidesFartherItStandsFree) {
  const double right = bar.x + bar.w;
  drop_at({right + 31, bar.y});
  EXPECT_FALSE(hint_while_held);
  EXPECT_FALSE(docked()) << "31 points off the bar";
  drop_at({bar.x + 100, bar.y + bar.h + 29});
  EXPECT_TRUE(hint_while_held) << "the bar shows it would dock";
  EXPECT_TRUE(docked()) << "29 points above the bar";
}

TEST_F(BubbleDrag, AClickOnTheBubbleChangesNothing) {
  const auto at = bubble_ns->frame().origin;
  drop_at({at.x + 3, at.y - 3});
  EXPECT_TRUE(docked()) << "moved 3 points: a click, it keeps riding";
}

TEST_F(BubbleDrag, AFreeBubbleSnapsToTheNearEdge) {
  drop_at({20, 400});
  EXPECT_FALSE(docked());
  EXPECT_EQ(bubble_ns->frame().origin.x, 10);
  EXPECT_EQ(bubble_ns->frame().origin.y, 400);
}

}  // namespace
}  // namespace fenla_desktop::testing
