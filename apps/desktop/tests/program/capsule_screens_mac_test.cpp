// The capsule and a bubble standing by itself when the screen changes its size under them, on
// headless AppKit stand-ins and virtual time. As on an X server, a mode change keeps every window
// where it was from the screen's top left: one docked at the bottom of a tall screen ends up
// below a short one. Whatever no visible frame shows any more comes back into the nearest one;
// what still shows stays put.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "mac_call_fixture.h"

namespace fenla_desktop::testing {
namespace {

// 1920 × 1200 with a 25-point menu bar.
apple::NSScreen::Spec screen_of_size(double w, double h) {
  return screen({{0, 0}, {w, h}}, {{0, 0}, {w, h - 25}}, 1);
}

bool inside(const apple::NSRect& f, const apple::NSRect& v) {
  return f.origin.x >= v.origin.x && f.origin.y >= v.origin.y && right_of(f) <= right_of(v) &&
         f.origin.y + f.size.height <= v.origin.y + v.size.height;
}

std::string text(const apple::NSRect& r) {
  return std::to_string(int(r.origin.x)) + "," + std::to_string(int(r.origin.y)) + " " +
         std::to_string(int(r.size.width)) + "x" + std::to_string(int(r.size.height));
}

class CapsuleScreensOnMac : public MacCall {
 protected:
  const capsule::BubbleKey kCamera = capsule::BubbleKey::self_camera();

  void start_windows() override {
    setenv("SIM_APPLE_HEADLESS", "1", 1);
    apple::control::set_screens({screen_of_size(1920, 1200)});
  }

  // The user's camera on: its bubble opens, riding beside the capsule.
  void camera_on() {
    call().me.update(app(), [](call::Member& m, kiln::Context<call::Member>& cx) {
      m.camera = video_mac::VideoSlot{"self-view", nullptr, {}};
      cx.notify();
    });
    settle();
    bubble_ = on_capsule([&](Capsule& cap, auto&) { return *cap.bubbles.at(kCamera); });
    ASSERT_TRUE(bubble_.native);
  }

  // A call with the capsule at `drop` (a drop near the bottom docks it) and the camera's bubble
  // dragged away from it to stand by itself at `bubble_at`.
  void set_up(apple::NSPoint drop, apple::NSPoint bubble_at) {
    join(2);
    MacPointer p = capsule_pointer();
    carry(p, {900, 600});  // off the edge it opened at, which a drag does not dock to again
    carry(p, drop);
    ASSERT_NO_FATAL_FAILURE(camera_on());
    MacPointer b(app(), bubble_.id);
    b.mouse_down({42, 42});
    b.move_on_screen({bubble_at.x + 42, bubble_at.y + 42});
    tick();
    b.release_on_screen({bubble_at.x + 42, bubble_at.y + 42});
    tick();
    advance(100ms);
    ASSERT_FALSE(on_capsule([&](Capsule& cap, auto&) { return cap.bubble_sizes.at(kCamera).docked; }))
        << "the bubble stands by itself";
  }

  // The screen becomes w × h the way an X server changes its mode: the windows keep their
  // distance from the screen's top left, so their frames (measured up from the bottom) move by
  // the change of height, once the system has told of the new screens.
  void change_screen(double w, double h) {
    const double dy = h - apple::NSScreen::screens().front()->frame().size.height;
    apple::control::set_screens({screen_of_size(w, h)});
    for (apple::NSWindow* win : {capsule_window(), bubble_.native.get()}) {
      const auto f = win->frame();
      win->setFrameOrigin({f.origin.x, f.origin.y + dy});
    }
    settle();
    advance(100ms);
  }

  capsule::BubbleWindow bubble_;
};

struct Shrink {
  const char* name;
  double w, h;
};

void PrintTo(const Shrink& s, std::ostream* os) { *os << s.name; }

class CapsuleScreenShrinks : public CapsuleScreensOnMac,
                             public ::testing::WithParamInterface<Shrink> {};

TEST_P(CapsuleScreenShrinks, TheCapsuleDockedAtTheBottomAndABubbleComeBackOnScreen) {
  // Docked at the bottom near the middle; the bubble low on the right.
  ASSERT_NO_FATAL_FAILURE(set_up({960, 60}, {1500, 100}));
  apple::NSWindow* capsule = capsule_window();
  ASSERT_EQ(capsule->frame().origin.y, 12) << "docked at the bottom";
  change_screen(GetParam().w, GetParam().h);
  const auto visible = apple::NSScreen::screens().front()->visibleFrame();
  EXPECT_TRUE(inside(capsule->frame(), visible))
      << "the capsule is at " << text(capsule->frame()) << ", out of " << text(visible);
  EXPECT_TRUE(inside(bubble_.native->frame(), visible))
      << "the bubble is at " << text(bubble_.native->frame()) << ", out of " << text(visible);
  EXPECT_EQ(capsule->frame().size.height, 52) << "the bar alone, as before";
  EXPECT_TRUE(bubble_.native->isVisible());
  // Back on screen it is the capsule it was: a drag still docks it.
  MacPointer p = capsule_pointer();
  carry(p, {visible.origin.x + visible.size.width / 2, visible.size.height / 2});
  // Near the bottom: within a tenth of the screen's height from it, not within a twentieth
  // (that tucks).
  carry(p, {visible.origin.x + visible.size.width / 2, visible.size.height * 0.075});
  EXPECT_EQ(capsule->frame().origin.y, 12) << "docked at the bottom again";
}

INSTANTIATE_TEST_SUITE_P(Sizes, CapsuleScreenShrinks,
                         ::testing::Values(Shrink{"to640x480", 640, 480},
                                           Shrink{"to1600x1000", 1600, 1000}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each place a capsule can be in, through a round of screen sizes: after every change the bar (or
// the tab) lies wholly inside the visible frame, at the edge it was docked or tucked at, and a
// riding bubble comes along inside it too.
struct Start {
  const char* name;
  apple::NSPoint drop;                 // where a drag from the middle lets go
  std::optional<capsule::Edge> edge;   // the edge it lies at afterwards
  bool tucked;
  bool half_off = false;               // then the window is put half past the right edge
};

void PrintTo(const Start& s, std::ostream* os) { *os << s.name; }

class CapsuleThroughScreenSizes : public CapsuleScreensOnMac,
                                  public ::testing::WithParamInterface<Start> {};

TEST_P(CapsuleThroughScreenSizes, StaysWhollyOnScreenAtItsEdge) {
  const Start& start = GetParam();
  join(2);
  MacPointer p = capsule_pointer();
  apple::NSWindow* capsule = capsule_window();
  carry(p, {900, 600});
  ASSERT_NO_FATAL_FAILURE(camera_on());
  carry(p, start.drop);
  if (start.half_off) {
    const auto f = capsule->frame();
    capsule->setFrameOrigin({1920 - f.size.width / 2, f.origin.y});
    settle();
  }
  ASSERT_EQ(on_capsule([](Capsule& cap, auto&) { return cap.tucked.has_value(); }), start.tucked);
  for (const auto& [w, h] : {std::pair{1280.0, 1024.0}, {640.0, 480.0}, {1920.0, 1200.0}}) {
    SCOPED_TRACE(std::to_string(int(w)) + "x" + std::to_string(int(h)));
    // Where the change itself leaves the window: as far from the screen's top left as before.
    auto left_at = capsule->frame();
    left_at.origin.y += h - apple::NSScreen::screens().front()->frame().size.height;
    change_screen(w, h);
    const auto v = apple::NSScreen::screens().front()->visibleFrame();
    const auto f = capsule->frame();
    EXPECT_TRUE(inside(f, v)) << "the capsule is at " << text(f) << ", out of " << text(v);
    EXPECT_EQ(on_capsule([](Capsule& cap, auto&) { return cap.tucked.has_value(); }),
              start.tucked);
    if (start.tucked) {
      EXPECT_EQ(right_of(f), right_of(v)) << "the tab on the right edge";
      EXPECT_EQ(f.size.width, 18);
    } else if (start.edge == capsule::Edge::Bottom) {
      EXPECT_EQ(f.origin.y, v.origin.y + 12) << "docked at the bottom";
    } else if (start.edge == capsule::Edge::Left) {
      EXPECT_EQ(f.origin.x, v.origin.x + 8) << "standing at the left";
    } else if (inside(left_at, v)) {
      EXPECT_EQ(f, left_at) << "a free capsule that still shows stays where it is";
    }
    if (!start.tucked) {
      EXPECT_TRUE(bubble_.native->isVisible());
      EXPECT_TRUE(inside(bubble_.native->frame(), v))
          << "the riding bubble is at " << text(bubble_.native->frame()) << ", out of "
          << text(v);
      EXPECT_EQ(bubble_.native->parentWindow(), capsule) << "it still rides";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Places, CapsuleThroughScreenSizes,
    ::testing::Values(Start{"DockedBottom", {960, 60}, capsule::Edge::Bottom, false},
                      Start{"TuckedRight", {1916, 600}, capsule::Edge::Right, true},
                      Start{"DockedLeft", {100, 600}, capsule::Edge::Left, false},
                      Start{"Free", {900, 700}, std::nullopt, false},
                      Start{"HalfOff", {900, 700}, std::nullopt, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CapsuleScreensOnMac, WhatStillShowsAfterTheChangeStaysWhereItIs) {
  // High on the left, both of them, well inside the smaller screen too.
  ASSERT_NO_FATAL_FAILURE(set_up({500, 900}, {200, 800}));
  apple::NSWindow* capsule = capsule_window();
  const auto capsule_was = capsule->frame();
  const auto bubble_was = bubble_.native->frame();
  change_screen(1600, 1000);
  EXPECT_EQ(capsule->frame(),
            (apple::NSRect{{capsule_was.origin.x, capsule_was.origin.y - 200}, capsule_was.size}));
  EXPECT_EQ(bubble_.native->frame(),
            (apple::NSRect{{bubble_was.origin.x, bubble_was.origin.y - 200}, bubble_was.size}));
}

}  // namespace
}  // namespace fenla_desktop::testing
