// Bubble windows as the capsule asks for them: opened once, hidden until placed, a failed
// opening retried by the next render only, closed when no longer wanted.
#include <gtest/gtest.h>

#include "apple/app_kit.h"
#include "capsule_controls_fixture.h"
#include "fenla_desktop/capsule/bubble_windows.h"
#include "fenla_desktop/capsule/outline.h"
#include "fenla_desktop/regular/redraw.h"
#include "fenla_desktop/settings/transcript_labels.h"
#include "kiln/div.h"

namespace fenla_desktop::testing {
namespace {

using namespace std::chrono_literals;
using capsule::BubbleKey;
using capsule::Capsule;

class BubbleWindowLife : public CapsuleFixture {
 protected:
  void camera(const kiln::Entity<call::Call>& c, bool on) {
    read(c).me.update(t.app(), [&](call::Member& m, kiln::Context<call::Member>& cx) {
      if (on)
        m.camera = video_mac::VideoSlot{"self-view", nullptr, {}};
      else
        m.camera.reset();
      cx.notify();
    });
    t.run_until_parked();
  }
  bool open(const kiln::Entity<call::Call>& c, const BubbleKey& key) {
    return on_capsule(c, [&](Capsule& cap, kiln::Window&, auto&) {
      auto it = cap.bubbles.find(key);
      return it != cap.bubbles.end() && it->second.has_value();
    });
  }
  size_t windows() { return t.platform().windows().size(); }
};

TEST_F(BubbleWindowLife, TheCameraBubbleOpensOnceAndClosesWithTheCamera) {
  auto c = connected();
  const size_t before = windows();
  camera(c, true);
  EXPECT_TRUE(open(c, BubbleKey::self_camera()));
  EXPECT_EQ(windows(), before + 1);
  auto* w = t.platform().windows().back();
  EXPECT_EQ(w->bounds().size, (kiln::Size{84, 84}));
  // More renders ask for nothing more.
  on_capsule(c, [](Capsule&, kiln::Window&, auto& cx) { cx.notify(); });
  EXPECT_EQ(windows(), before + 1);

  camera(c, false);
  EXPECT_FALSE(open(c, BubbleKey::self_camera()));
  EXPECT_EQ(windows(), before);
  on_capsule(c, [](Capsule& cap, kiln::Window&, auto&) {
    ASSERT_TRUE(cap.bubble_sizes.count(BubbleKey::self_camera()));
    EXPECT_TRUE(cap.bubble_sizes.at(BubbleKey::self_camera()).docked);
  });
}

TEST_F(BubbleWindowLife, AFailedOpeningIsTriedAgainAtTheNextRenderOnly) {
  auto c = connected();
  const size_t before = windows();
  t.platform().fail_next_open_window(base::Error("no window today"));
  t.platform().fail_next_open_window(base::Error("nor now"));
  camera(c, true);  // renders, asks, fails; nothing renders again by itself
  EXPECT_FALSE(open(c, BubbleKey::self_camera()));
  on_capsule(c, [](Capsule& cap, kiln::Window&, auto&) { EXPECT_TRUE(cap.opening.empty()); });
  on_capsule(c, [](Capsule&, kiln::Window&, auto& cx) { cx.notify(); });  // second failure
  EXPECT_FALSE(open(c, BubbleKey::self_camera()));
  EXPECT_EQ(windows(), before);
  on_capsule(c, [](Capsule&, kiln::Window&, auto& cx) { cx.notify(); });
  EXPECT_TRUE(open(c, BubbleKey::self_camera()));
  EXPECT_EQ(windows(), before + 1);
}

TEST_F(BubbleWindowLife, DoubleClickSizesAndPinches) {
  auto c = connected();
  camera(c, true);
  auto size = [&] {
    return on_capsule(c, [](Capsule& cap, kiln::Window&, auto&) {
      return cap.bubble_sizes.at(BubbleKey::self_camera()).size;
    });
  };
  EXPECT_EQ(size(), 84);
  on_capsule(c, [](Capsule& cap, kiln::Window&, auto& cx) {
    cap.toggle_bubble_size(BubbleKey::self_camera(), cx);
  });
  EXPECT_EQ(size(), 230);
  on_capsule(c, [](Capsule& cap, kiln::Window&, auto& cx) {
    cap.toggle_bubble_size(BubbleKey::self_camera(), cx);
  });
  EXPECT_EQ(size(), 96);
  on_capsule(c, [](Capsule& cap, kiln::Window&, auto& cx) {
    cap.scale_bubble(BubbleKey::self_camera(), 0.1f, cx);
  });
  EXPECT_EQ(size(), 56);
  // A bubble without a size entry changes nothing.
  on_capsule(c, [](Capsule& cap, kiln::Window&, auto& cx) {
    cap.toggle_bubble_size(BubbleKey::member("nobody"), cx);
    EXPECT_FALSE(cap.bubble_sizes.count(BubbleKey::member("nobody")));
  });
}

TEST_F(BubbleWindowLife, AReleasedCapsuleTakesItsBubblesAlong) {
  auto c = connected();
  const size_t before = windows();
  camera(c, true);
  EXPECT_EQ(windows(), before + 1);
  with(c, [](call::Call& k, auto& cx) { k.set_regular(true, cx); });
  t.run_until_parked();
  EXPECT_FALSE(read(c).windows.capsule_window);
  // The capsule's and the bubble's windows are gone; the regular window came.
  EXPECT_EQ(windows(), before);
}

TEST_F(BubbleWindowLife, WindowsThatOpenAfterTheirCapsuleWentAreRemoved) {
  auto c = connected();
  const size_t before = windows();
  kiln::WeakEntity<Capsule> gone;
  {
    auto held = t.app().new_entity(Capsule{c.downgrade()});
    gone = held.downgrade();
  }
  t.run_until_parked();
  ASSERT_TRUE(gone.is_released());
  t.app().update([&](kiln::App& app) {
    capsule::open_bubble_window(gone, BubbleKey::self_camera(), c.downgrade(), app);
    capsule::open_preview(gone, app);
    EXPECT_EQ(windows(), before + 2) << "both opened";
  });
  t.run_until_parked();
  EXPECT_EQ(windows(), before) << "the bubble's and the outline's windows went again";
}

// Each bubble window the capsule opens is placed by the render that sees it, with no move of the
// capsule's own window needed: here the capsule's size never changes (no card, no caption).
class BubblePlacement : public BubbleWindowLife {
 protected:
  BubblePlacement() {
    apple::control::set_screens({{{{0, 0}, {1440, 900}}, {{0, 0}, {1440, 875}}, 2}});
  }
  ~BubblePlacement() override { apple::control::reset_app_kit(); }
};

TEST_F(BubblePlacement, EveryOpenedBubbleWindowRidesByTheBar) {
  auto c = connected();
  auto capsule_ns = stand_in_window({{600, 300}, {287, 52}});  // a lone bar is 287 long
  capsule_ns->orderFrontRegardless();
  apple::control::run_until_idle();
  on_capsule(c, [&](Capsule& cap, kiln::Window&, auto& cx) {
    cap.window = capsule_ns;
    cap.window_size = cap.bar_corner = cap.placed_corner = {287, 52};
    cx.notify();
  });
  const auto key = BubbleKey::self_camera();
  for (const char* round : {"first opening", "opened again"}) {
    SCOPED_TRACE(round);
    camera(c, true);
    ASSERT_TRUE(open(c, key));
    // The window's native side, as the platform hands it over once the window exists.
    auto native = stand_in_window({{0, 0}, {84, 84}});
    // Shown already: ordering a window in would wait on a run loop the headless app does not
    // turn.
    native->orderFrontRegardless();
    apple::control::run_until_idle();
    on_capsule(c, [&](Capsule& cap, kiln::Window&, auto& cx) {
      auto window = *cap.bubbles.at(key);
      window.native = native;
      cap.bubble_opened(key, window, cx);
    });
    EXPECT_EQ(capsule_ns->frame(), apple::NSMakeRect(600, 300, 287, 52)) << "the capsule stays";
    EXPECT_EQ(native->parentWindow(), capsule_ns.get()) << "it rides with the capsule";
    // The row ends at the bar's right end, 8 points above it.
    EXPECT_EQ(native->frame(), apple::NSMakeRect(887 - 84, 360, 84, 84));

    // A steady capsule asks nothing more of the window.
    apple::control::clear_appkit_calls();
    on_capsule(c, [](Capsule&, kiln::Window&, auto& cx) { cx.notify(); });
    EXPECT_TRUE(apple::control::appkit_selectors(native.get()).empty());

    camera(c, false);
    EXPECT_FALSE(native->isVisible()) << "closed with the camera";
  }
}

// The regular window's clock: one redraw a second, for as long as the view lives.
struct Ticking {
  int* renders;
  std::optional<call::UiTask> redraw;
  kiln::AnyElement render(kiln::Window&, kiln::Context<Ticking>&) {
    ++*renders;
    return kiln::AnyElement(kiln::div().id("ticking").size_full());
  }
};

TEST_F(BubbleWindowLife, TheRegularWindowRedrawsEverySecond) {
  int renders = 0;
  auto id =
      call::open_view(t.app(), call::regular_options(std::nullopt, "r"), Ticking{&renders, {}});
  ASSERT_TRUE(id.ok());
  (void)kiln::WindowHandle<Ticking>(*id).update(
      t.app(), [](Ticking& v, kiln::Window&, kiln::Context<Ticking>& cx) {
        v.redraw = regular::redraw_every_second(cx);
      });
  t.run_until_parked();
  const int start = renders;
  t.advance(999ms);
  EXPECT_EQ(renders, start);
  t.advance(1ms);
  EXPECT_EQ(renders, start + 1);
  for (int second = 2; second <= 4; ++second) {
    t.advance(1s);
    EXPECT_EQ(renders, start + second);
  }
}

// The real regular window keeps its own redraw: its call clock moves with nothing else changing.
TEST_F(BubbleWindowLife, TheRegularWindowsClockMovesEachSecond) {
  auto c = connected();
  show_call_window(c, t.app());
  t.run_until_parked();
  ASSERT_TRUE(read(c).windows.call_window);
  kiln::test::TestWindow w(t, *read(c).windows.call_window);
  auto shows = [&](const std::string& clock) {
    const auto texts = w.texts();
    return std::find(texts.begin(), texts.end(), clock) != texts.end();
  };
  const auto secs = [&] {
    return uint64_t(std::chrono::duration_cast<std::chrono::seconds>(
                        base::async::clock::now() - read(c).connected_at->second)
                        .count());
  };
  const uint64_t first = secs();
  ASSERT_TRUE(shows(capsule::elapsed_label(first))) << w.dump();
  for (uint64_t later = 1; later <= 3; ++later) {
    t.advance(1s);
    EXPECT_EQ(secs(), first + later);
    EXPECT_TRUE(shows(capsule::elapsed_label(first + later))) << "second " << later;
  }
}

TEST_F(BubbleWindowLife, ShowCallWindowAsksForTheWindowOrBringsItForward) {
  auto c = connected();
  show_call_window(c, t.app());
  t.run_until_parked();
  EXPECT_TRUE(read(c).regular);
  ASSERT_TRUE(read(c).windows.call_window);
  const auto regular = *read(c).windows.call_window;
  const size_t open = windows();
  show_call_window(c, t.app());
  t.run_until_parked();
  EXPECT_EQ(windows(), open) << "no second window";
  EXPECT_EQ(t.platform().windows().back()->id(), regular) << "the call window is in front";
}

}  // namespace
}  // namespace fenla_desktop::testing
