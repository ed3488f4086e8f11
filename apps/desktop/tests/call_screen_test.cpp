// Watching another member's shared screen: the screen window (picture, title, resizing, full
// screen on a double click) and the full-screen view (controls, the ways out, the share's end).
#include <gtest/gtest.h>

#include <chrono>

#include "call_fixture.h"
#include "fenla_desktop/shell/actions.h"
#include "kiln/text.h"
#include "livekit/types.h"

namespace fenla_desktop::testing {
namespace {

namespace ev = fenla_core::event;
using screen_window::ScreenWindow;
using std::chrono::milliseconds;

// Opens the windows a call shows for another member's shared screen, and drives them with
// simulated input and hand-made video frames. A share starts with a track event, after which its
// screen window is found in the call under identity and track id. `enter_fullscreen` or a double
// click leads to the full-screen window. Input, frames and call changes take effect when pending
// work runs, so helpers park before the tests look at pixels or windows.
class ScreenViews : public CallFixture {
 protected:
  ScreenViews() : CallFixture(std::make_shared<kiln::PangoTextSystem>()) {
    // The escape key reaches the full-screen view through these bindings, so they must exist
    // before a test presses it.
    actions::bind_fullscreen_keys(t.app());
  }

  // In a call with Ann, who shares one screen.
  kiln::Entity<call::Call> sharing() {
    auto c = connected();
    send(ev::ParticipantJoined{"ann:1", "Ann Lee"});
    send(ev::VideoTrackSubscribed{"ann:1", "TR_1", nullptr, true});
    return c;
  }
  void show_picture(const kiln::Entity<call::Call>& c, uint8_t y, uint8_t u, uint8_t v) {
    // The frame enters through the same sink the video track would use. At 64 by 36 it has the
    // window's 16:9 shape and fills it without bands.
    read(c).screens.at(0).read(t.app()).video.sink->on_frame(solid_frame(64, 36, y, u, v));
    t.run_until_parked();
  }
  kiln::test::TestWindow screen_window(const kiln::Entity<call::Call>& c) {
    auto it = read(c).windows.screen_windows.find({"ann:1", "TR_1"});
    EXPECT_NE(it, read(c).windows.screen_windows.end());
    return kiln::test::TestWindow(t, it->second);
  }
  std::optional<kiln::test::TestWindow> fullscreen_window(const kiln::Entity<call::Call>& c) {
    auto& m = read(c).windows.fullscreen_windows;
    auto it = m.find({"ann:1", "TR_1"});
    if (it == m.end()) return std::nullopt;
    auto* w = t.app().window(it->second);
    // A window's id can still be in the map while the window is closing, so a removed window
    // counts as none.
    if (!w || w->removed()) return std::nullopt;
    return kiln::test::TestWindow(t, it->second);
  }
  bool window_open(kiln::WindowId id) {
    auto* w = t.app().window(id);
    return w && !w->removed();
  }
  float width_of(kiln::test::TestWindow& w) {
    float width = 0;
    (void)kiln::WindowHandle<ScreenWindow>(w.id()).update(
        t.app(), [&](ScreenWindow& v, kiln::Window&, auto&) { width = v.width; });
    return width;
  }
};

// The knob adds 16 points to the pointer on both axes and takes the larger width. At (700, 300)
// that is 716 against 316 * 16 / 9, about 562; at (100, 500) the height leads with 516 * 16 / 9,
// about 917. The wheel changes the width by twice its distance, 640 - 2 * 10 = 620, and a pinch
// scales it, 640 * 1.25 = 800. Results are held between 320 and 1600, so 640 * 0.1 = 64 becomes
// 320.
TEST(ScreenWindowSizes, KnobWheelAndPinchKeepTheShapeAndTheLimits) {
  struct Row {
    const char* name;
    float got, want;
  } rows[] = {
      {"knob to (700, 300)", screen_window::knob_width(700, 300), 716},
      {"knob led by its height", screen_window::knob_width(100, 500), (516.0f) * 16 / 9},
      {"knob far up and left", screen_window::knob_width(-400, -400), 320},
      {"knob far down and right", screen_window::knob_width(4000, 4000), 1600},
      {"wheel +10 narrows", screen_window::wheel_width(640, 10), 620},
      {"wheel -10 widens", screen_window::wheel_width(640, -10), 660},
      {"wheel past the limit", screen_window::wheel_width(1590, -100), 1600},
      {"pinch 0.25", screen_window::pinch_width(640, 0.25f), 800},
      {"pinch all the way in", screen_window::pinch_width(640, -0.9f), 320},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FLOAT_EQ(row.got, row.want);
  }
  // The height follows from the width by the 16:9 shape.
  EXPECT_FLOAT_EQ(716.0f * 9 / 16, 402.75f);
}

TEST_F(ScreenViews, ScreenWindowShowsThePictureAndItsTitleOnHover) {
  auto c = sharing();
  auto w = screen_window(c);
  EXPECT_EQ(w.window().bounds().size, (kiln::Size{640, 360}));
  // In video range 235 is full brightness, and 128 for both colour parts means no colour.
  show_picture(c, 235, 128, 128);  // white
  w.mouse_move({320, 180});
  EXPECT_EQ(w.get("screen-title").text, "Ann Lee · screen");
  EXPECT_TRUE(w.find("fullscreen"));
  EXPECT_TRUE(w.find("resize-knob"));
  const auto p = w.pixel(320, 300);
  EXPECT_GT(p.r, 0.95f);
  EXPECT_GT(p.g, 0.95f);
  w.snapshot("screen-window-hover");
  // The title and the knob go with the pointer, leaving the bare picture for the second snapshot.
  w.mouse_exit();
  t.run_until_parked();
  EXPECT_FALSE(w.find("screen-title"));
  EXPECT_FALSE(w.find("resize-knob"));
  w.snapshot("screen-window");
}

// A square share in the 16:9 window: the picture keeps its shape, centred between dark bands.
TEST_F(ScreenViews, ASquareShareStaysSquare) {
  auto c = sharing();
  auto w = screen_window(c);
  // Scaled to the window's 360 points of height, the square is 360 wide and centred in 640, so it
  // covers x from 140 to 500. The probes at 150 and 490 lie just inside it, those at 60 and 580 in
  // the bands.
  read(c).screens.at(0).read(t.app()).video.sink->on_frame(solid_frame(36, 36, 235, 128, 128));
  t.run_until_parked();
  const auto white = [&](float x, float y) { return w.pixel(x, y).r > 0.9f; };
  EXPECT_TRUE(white(320, 180));
  EXPECT_TRUE(white(150, 180)) << "the picture is 360 wide";
  EXPECT_TRUE(white(490, 180));
  EXPECT_FALSE(white(60, 180)) << "nothing stretched to the window's sides";
  EXPECT_FALSE(white(580, 180));
  w.snapshot("screen-window-square-share");
}

TEST_F(ScreenViews, KnobResizesWithoutMovingTheWindow) {
  auto c = sharing();
  auto w = screen_window(c);
  w.mouse_move({320, 180});
  const auto knob = w.get("resize-knob").bounds();
  // The knob's centre is (624, 344), 16 points in from the corner of the 640 by 360 window. That
  // is the distance `knob_width` adds back, so the corner doesn't jump when a drag begins.
  EXPECT_EQ(knob, (kiln::Bounds{{610, 330}, {28, 28}}));
  // Pressing elsewhere on the picture drags the window, so the count has to stay the same across a
  // press on the knob.
  const auto moves = w.platform().window_moves();
  w.mouse_down({624, 344});
  EXPECT_EQ(w.platform().window_moves(), moves) << "pressing the knob moved the window";
  struct Step {
    kiln::Point to;
    // The step to 700.3 would give 716.3, a change of less than half a point, and is skipped. The
    // last two steps run into the limits.
    float width;
  } steps[] = {{{700, 300}, 716}, {{700.3f, 300}, 716}, {{-50, -50}, 320}, {{3000, 3000}, 1600}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.to.x);
    // The move carries the held left button, as it would during a real drag.
    kiln::MouseMoveEvent move{s.to, kiln::MouseButton::Left, {}};
    w.platform().simulate_input(kiln::PlatformInput(move));
    t.run_until_parked();
    EXPECT_FLOAT_EQ(width_of(w), s.width);
  }
  w.mouse_up({3000, 3000});
  (void)kiln::WindowHandle<ScreenWindow>(w.id()).update(
      t.app(), [](ScreenWindow& v, kiln::Window&, auto&) { EXPECT_FALSE(v.resizing); });
}

TEST_F(ScreenViews, WheelAndPinchResizeAroundTheCentre) {
  auto c = sharing();
  auto w = screen_window(c);
  // The widths build on each other: 640 - 20 = 620, then one line up counts as 16 points and adds
  // 32 for 652, and the pinch makes 652 * 1.25 = 815. The 0.2 in between would change the width by
  // 0.4 and is ignored.
  w.scroll_at({320, 180}, kiln::ScrollDelta::pixels({0, 10}));
  EXPECT_FLOAT_EQ(width_of(w), 620);
  w.scroll_at({320, 180}, kiln::ScrollDelta::lines({0, -1}));
  EXPECT_FLOAT_EQ(width_of(w), 652);
  w.scroll_at({320, 180}, kiln::ScrollDelta::pixels({0, 0.2f}));
  EXPECT_FLOAT_EQ(width_of(w), 652) << "a change below half a point";
  kiln::PinchEvent pinch{{320, 180}, 0.25f, {}, kiln::TouchPhase::Moved};
  w.platform().simulate_input(kiln::PlatformInput(pinch));
  t.run_until_parked();
  EXPECT_FLOAT_EQ(width_of(w), 815);
}

TEST_F(ScreenViews, DoubleClickAsksForFullScreenOnceWithTheDisplay) {
  auto c = sharing();
  auto w = screen_window(c);
  const auto moves = w.platform().window_moves();
  w.click_at({320, 180});
  EXPECT_EQ(w.platform().window_moves(), moves + 1) << "a single press drags the window";
  EXPECT_TRUE(read(c).fullscreen.empty());
  // The screen window gives way to full screen at the second press.
  w.platform().simulate_input(
      kiln::PlatformInput(kiln::MouseDownEvent{kiln::MouseButton::Left, {320, 180}, {}, 2}));
  t.run_until_parked();
  ASSERT_EQ(read(c).fullscreen.size(), 1u);
  const auto& [key, display] = *read(c).fullscreen.begin();
  EXPECT_EQ(key, (call::ScreenKey{"ann:1", "TR_1"}));
  EXPECT_EQ(display, kiln::DisplayId(1));
  // A second ask for the same screen, this time without a display, neither replaces the display
  // already chosen nor opens another window.
  with(c, [](call::Call& call, auto& cx) {
    call.enter_fullscreen({"ann:1", "TR_1"}, std::nullopt, cx);
  });
  EXPECT_EQ(read(c).fullscreen.begin()->second, kiln::DisplayId(1)) << "the first ask stands";
  EXPECT_EQ(read(c).windows.fullscreen_windows.size(), 1u);
}

// A press and release straight through the platform: the window may close on the release.
void press_at(kiln::test::TestWindow& w, kiln::Point at, int count) {
  auto& p = w.platform();
  p.simulate_input(kiln::PlatformInput(kiln::MouseDownEvent{kiln::MouseButton::Left, at, {}, count}));
  p.simulate_input(kiln::PlatformInput(kiln::MouseUpEvent{kiln::MouseButton::Left, at, {}, count}));
}

// Adds entry into full screen for the shared screen. The fixture members are made public because
// the tables below use plain functions that get the fixture as an argument, and protected members
// can't be reached that way.
class FullscreenViews : public ScreenViews {
 public:
  using CallFixture::send;
  using CallFixture::t;
  using CallFixture::with;

 protected:
  kiln::test::TestWindow enter(const kiln::Entity<call::Call>& c) {
    with(c, [](call::Call& call, auto& cx) {
      call.enter_fullscreen({"ann:1", "TR_1"}, std::nullopt, cx);
    });
    // The window opens as pending work, so it can't be looked up before this.
    t.run_until_parked();
    auto w = fullscreen_window(c);
    EXPECT_TRUE(w);
    return *w;
  }
};

// The controls hide 2.5 s after the last move. The moves at 2 s and 4 s each restart the time, so
// the controls are still there at 6.4 s and gone at 6.5 s.
TEST_F(FullscreenViews, ControlsHideAfterTheLastMove) {
  auto c = sharing();
  auto w = enter(c);
  EXPECT_TRUE(w.find("exit-fullscreen")) << "controls show at first";
  t.advance(milliseconds(2000));
  w.mouse_move({100, 100});
  t.advance(milliseconds(2000));
  w.mouse_move({120, 100});
  t.advance(milliseconds(2400));
  EXPECT_TRUE(w.find("exit-fullscreen"));
  EXPECT_EQ(w.get("fullscreen-title").text, "Ann Lee · screen");
  w.snapshot("fullscreen-controls");
  t.advance(milliseconds(100));
  EXPECT_FALSE(w.find("exit-fullscreen"));
}

TEST_F(FullscreenViews, EachWayOutExitsOnceAndASingleClickDoesNot) {
  struct Row {
    const char* name;
    void (*act)(kiln::test::TestWindow&);
  } rows[] = {
      {"escape", [](kiln::test::TestWindow& w) { w.press("escape"); }},
      {"double click", [](kiln::test::TestWindow& w) { press_at(w, {300, 300}, 2); }},
      {"the button",
       [](kiln::test::TestWindow& w) {
         press_at(w, w.get("exit-fullscreen").bounds().center(), 1);
       }},
      {"double click on the button",
       [](kiln::test::TestWindow& w) {
         // The position is taken before the first press, as that press may already close the
         // window and the button with it. The second press must then do no harm.
         const auto at = w.get("exit-fullscreen").bounds().center();
         press_at(w, at, 1);
         press_at(w, at, 2);
       }},
  };
  auto c = sharing();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The share goes on between rows, so leaving full screen must also allow entering it again.
    auto w = enter(c);
    w.click_at({300, 300});
    t.run_until_parked();
    EXPECT_EQ(read(c).fullscreen.size(), 1u) << "a single click left full screen";
    row.act(w);
    t.run_until_parked();
    EXPECT_TRUE(read(c).fullscreen.empty());
    EXPECT_FALSE(window_open(w.id()));
  }
}

TEST_F(FullscreenViews, LeavingSystemFullScreenExits) {
  auto c = sharing();
  auto w = enter(c);
  // Brings the window into system full screen if opening it has not already done so; leaving can
  // be tested just from there.
  if (!w.platform().is_fullscreen()) {
    w.platform().toggle_fullscreen();
    t.run_until_parked();
  }
  ASSERT_TRUE(w.platform().is_fullscreen());
  EXPECT_EQ(read(c).fullscreen.size(), 1u) << "entering it is no way out";
  // Leaving through the system, not through the view's own controls, must also clear the call's
  // record and close the window.
  w.platform().toggle_fullscreen();
  t.run_until_parked();
  EXPECT_TRUE(read(c).fullscreen.empty());
  EXPECT_FALSE(window_open(w.id()));
}

// The window outlives its share long enough for the message to be read: it is still open 1.25 s
// after the end and closed by 1.75 s. The reason depends on what ended it, the sharer or the call.
TEST_F(FullscreenViews, EndedShareSaysWhyAndClosesOnceSeen) {
  struct Row {
    const char* name;
    void (*end)(FullscreenViews&, const kiln::Entity<call::Call>&);
    const char* message;
    const char* snapshot;
  } rows[] = {
      {"sharer stopped",
       [](FullscreenViews& f, const kiln::Entity<call::Call>&) {
         f.send(ev::VideoTrackUnsubscribed{"ann:1", "TR_1"});
       },
       "Ann Lee stopped sharing", "fullscreen-stopped-sharing"},
      {"call ended",
       [](FullscreenViews& f, const kiln::Entity<call::Call>& c) {
         f.with(c, [](call::Call& call, auto& cx) { call.leave(false, cx); });
         f.t.run_until_parked();
       },
       "The call ended", "fullscreen-call-ended"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto c = sharing();
    auto w = enter(c);
    // A grey picture comes first, so the message has to appear in a view that was already showing
    // video.
    show_picture(c, 126, 128, 128);
    row.end(*this, c);
    ASSERT_TRUE(window_open(w.id())) << "it closed before saying why";
    EXPECT_EQ(w.get("share-ended").text, row.message);
    EXPECT_FALSE(w.find("exit-fullscreen"));
    // A move would normally bring the controls back; over an ended share it must not.
    w.mouse_move({10, 10});
    EXPECT_FALSE(w.find("exit-fullscreen")) << "no controls over an ended share";
    w.snapshot(row.snapshot);
    t.advance(milliseconds(1250));
    EXPECT_TRUE(window_open(w.id()));
    t.advance(milliseconds(500));
    EXPECT_FALSE(window_open(w.id()));
    // The first row leaves its call running, so it is left here and given a second to wind down
    // before the next row starts another.
    with(c, [](call::Call& call, auto& cx) { call.leave(false, cx); });
    t.advance(std::chrono::seconds(1));
  }
}

TEST_F(FullscreenViews, SteppingAwaySaysTheCallIsOnHold) {
  // With no call to ask, the message falls back to the call's end.
  EXPECT_EQ(fullscreen::ended_message(nullptr, "Ann Lee"), "The call ended");
  auto c = sharing();
  auto w = enter(c);
  with(c, [](call::Call& call, auto& cx) { call.step_away(true, cx); });
  t.run_until_parked();
  ASSERT_TRUE(window_open(w.id()));
  EXPECT_EQ(w.get("share-ended").text, "This call is on hold");
  w.snapshot("fullscreen-on-hold");
  // The phase is set directly while the call is still away, so both reasons hold at once and the
  // order of the checks shows.
  with(c, [](call::Call& call, auto&) { call.phase = call::Phase::ended; });
  EXPECT_EQ(fullscreen::ended_message(&read(c), "Ann Lee"), "The call ended")
      << "the call's end still wins";
}

TEST_F(FullscreenViews, BlackBeforeTheFirstPicture) {
  auto c = sharing();
  auto w = enter(c);
  // No frame has arrived yet, so the view must paint plain black here; after the white frame the
  // same point turns bright.
  const auto p = w.pixel(600, 500);
  EXPECT_LT(p.r + p.g + p.b, 0.01f);
  show_picture(c, 235, 128, 128);
  const auto q = w.pixel(600, 500);
  EXPECT_GT(q.r, 0.95f);
}

}  // namespace
}  // namespace fenla_desktop::testing
