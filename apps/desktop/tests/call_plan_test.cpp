// Which windows a call keeps open, where they open, and how they go.
#include <gtest/gtest.h>

#include "base/log.h"
#include "call_fixture.h"
#include "kiln/div.h"
#include "kiln/text.h"

namespace fenla_desktop::testing {
namespace {

namespace ev = fenla_core::event;

// The display as a picture: every open window's frame and title where the platform has it.
struct Desktop {
  // Frames in screen coordinates with the label to draw. Later entries are painted over earlier
  // ones, so the order of the list is the stacking in the picture.
  std::vector<std::pair<kiln::Bounds, std::string>> windows;
  kiln::AnyElement render(kiln::Window&, kiln::Context<Desktop>&) {
    auto root = kiln::div().id("desktop").size_full().bg(kiln::rgb(0x2B3A4A));
    // A strip 25 high across the top, matching the display areas in these tests, which begin at y
    // = 25.
    root = std::move(root).child(kiln::div()
                                     .absolute()
                                     .left(kiln::px(0))
                                     .top(kiln::px(0))
                                     .w(kiln::px(1440))
                                     .h(kiln::px(25))
                                     .bg(kiln::rgb(0xDDDDDD)));
    for (const auto& [b, title] : windows)
      root = std::move(root).child(kiln::div()
                                       .absolute()
                                       .left(kiln::px(b.origin.x))
                                       .top(kiln::px(b.origin.y))
                                       .w(kiln::px(b.size.width))
                                       .h(kiln::px(b.size.height))
                                       .border(2)
                                       .border_color(kiln::rgb(0xFFC400))
                                       .bg(kiln::rgb(0x141519))
                                       .text_color(kiln::rgb(0xF2F3F5))
                                       .p(kiln::px(4))
                                       .child(title));
    return kiln::AnyElement(std::move(root));
  }
};

class CallPlan : public CallFixture {
 protected:
  // Writes the picture of the desktop as it is now.
  void draw_desktop(const std::string& name, const kiln::Entity<call::Call>& c) {
    const auto& cw = read(c).windows;
    // Labels windows that have no title by finding which slot of the call holds their id. An empty
    // slot never equals an id, so windows that are not open cannot match by accident.
    auto kind = [&](kiln::WindowId id) -> std::string {
      if (cw.capsule_window == id) return "capsule";
      if (cw.transcript_window == id) return "transcript";
      for (const auto& [key, w] : cw.screen_windows)
        if (w == id) return "screen " + key.first + " " + key.second;
      return "";
    };
    Desktop d;
    for (auto* w : t.platform().windows()) {
      // The platform's list keeps windows that have closed, and those must not appear in the
      // picture.
      if (w->is_closed()) continue;
      std::string title = w->get_title();
      if (title.empty()) title = kind(w->id());
      d.windows.emplace_back(w->bounds(), title);
    }
    // The picture is drawn in an app of its own, with real fonts, so its window is not added to
    // the windows of the app under test.
    kiln::test::TestApp pic("desktop", std::make_shared<kiln::PangoTextSystem>());
    auto shown = pic.open_window<Desktop>(
        [&](kiln::Window&, kiln::App& app) { return app.new_entity(std::move(d)); },
        kiln::test::TestApp::default_options({1440, 900}));
    ASSERT_TRUE(shown.ok());
    shown->snapshot(name);
  }

  // Gives null for an empty id, for an id the app no longer knows, and for a window that is marked
  // removed but still listed. Tests can therefore compare with null to mean closed.
  kiln::Window* window(std::optional<call::WindowRef> id) {
    if (!id) return nullptr;
    auto* w = t.app().window(*id);
    return w && !w->removed() ? w : nullptr;
  }
  kiln::Bounds bounds(std::optional<call::WindowRef> id) {
    auto* w = window(id);
    EXPECT_NE(w, nullptr);
    // A missing window fails the test but yields an empty rectangle, so the remaining checks still
    // run without a null pointer.
    return w ? w->bounds() : kiln::Bounds{};
  }
  const call::CallWindows& windows_of(const kiln::Entity<call::Call>& c) { return read(c).windows; }
  // Shares are keyed by member and track. The member is fixed to Ann, so a test must have her in
  // the call and share under "ann:1".
  std::optional<call::WindowRef> screen_window(const kiln::Entity<call::Call>& c,
                                               std::string track) {
    auto& m = windows_of(c).screen_windows;
    auto it = m.find({"ann:1", track});
    if (it == m.end()) return std::nullopt;
    return it->second;
  }
  kiln::Entity<call::Call> with_ann() {
    auto c = connected();
    send(ev::ParticipantJoined{"ann:1", "Ann Lee"});
    return c;
  }
};

TEST_F(CallPlan, MinimalModeOpensTheCapsuleAtTheBottomCentre) {
  auto c = start();
  const auto& w = windows_of(c);
  ASSERT_TRUE(w.capsule_window);
  // Centred on a width of 1440: (1440 - 240) / 2 = 600. The bottom edge is 820 + 52 = 872, which
  // leaves 28 below it on a height of 900.
  EXPECT_EQ(bounds(w.capsule_window), (kiln::Bounds{{600, 820}, {240, 52}}));
  EXPECT_FALSE(w.call_window);
  EXPECT_FALSE(w.transcript_window);
  with(c, [](call::Call& call, auto& cx) { call.set_panel_open(true, cx); });
  t.run_until_parked();
  draw_desktop("call-windows-minimal", c);
}

TEST_F(CallPlan, TranscriptWindowBesideTheCapsule) {
  auto c = start();
  with(c, [](call::Call& call, auto& cx) { call.set_panel_open(true, cx); });
  t.run_until_parked();
  // The capsule ends at 600 + 240 = 840, and the window starts 70 further right at 910. Both share
  // a bottom edge: 432 + 440 = 872.
  EXPECT_EQ(bounds(windows_of(c).transcript_window), (kiln::Bounds{{910, 432}, {340, 440}}));
}

TEST_F(CallPlan, NarrowDisplayMovesTheTranscriptWindowLeft) {
  // Set before the call starts, because the windows are placed when they open.
  t.platform().set_displays({std::make_shared<kiln::test::TestDisplay>(
      1, kiln::Size{1000, 800}, 2.0f, kiln::Bounds{{0, 25}, {1000, 775}})});
  auto c = start();
  with(c, [](call::Call& call, auto& cx) { call.set_panel_open(true, cx); });
  t.run_until_parked();
  // The capsule is centred at 380 and ends at 620, so the usual gap of 70 would put the window at
  // 690 and its right edge at 1030, past the display's 1000. It is moved left to 644, where it
  // ends at 984 and keeps 16 free.
  EXPECT_EQ(bounds(windows_of(c).transcript_window).origin.x, 644);
}

// Plain tests without the fixture, since the option builders take their input as arguments and
// need no running app. For the capsule and the transcript the fallbacks equal the places found on
// the 1440 by 900 display.
TEST(CallPlanOptions, WithoutADisplayTheFallbacksHold) {
  EXPECT_EQ(call::capsule_options(std::nullopt).window_bounds->bounds,
            (kiln::Bounds{{600, 820}, {240, 52}}));
  EXPECT_EQ(call::transcript_options(std::nullopt).window_bounds->bounds.origin,
            (kiln::Point{910, 432}));
  EXPECT_EQ(call::regular_options(std::nullopt, "R").window_bounds->bounds,
            (kiln::Bounds{{0, 0}, {1040, 680}}));
  // Index 1 is the second window of the cascade: 48 + 32 = 80 on both axes, with no menu bar
  // offset because there is no display.
  EXPECT_EQ(call::screen_window_options(std::nullopt, std::nullopt, 1).window_bounds->bounds.origin,
            (kiln::Point{80, 80}));
  auto full = call::fullscreen_options(std::nullopt, "Ann");
  EXPECT_EQ(full.window_bounds->bounds, (kiln::Bounds{{0, 0}, {1280, 800}}));
  EXPECT_EQ(full.window_bounds->kind, kiln::WindowBounds::Kind::Fullscreen);
  EXPECT_EQ(full.titlebar->title, "Ann · screen");
}

TEST(CallPlanOptions, SmallDisplayCutsTheRegularWindow) {
  // The usual 1040 by 680 fits in neither direction, so the size is cut to the area and the window
  // starts at the area's own corner, below the top 25.
  auto o = call::regular_options(kiln::Bounds{{0, 25}, {900, 600}}, "R");
  EXPECT_EQ(o.window_bounds->bounds, (kiln::Bounds{{0, 25}, {900, 600}}));
}

TEST_F(CallPlan, RegularWindowReplacesTheCapsuleAndItsCloseBringsTheCapsuleBack) {
  auto c = start("r1", "Design");
  // The id is copied first, because the switch empties the slot and the test still has to show
  // that this very window went.
  const auto capsule = windows_of(c).capsule_window;
  with(c, [](call::Call& call, auto& cx) { call.set_regular(true, cx); });
  t.run_until_parked();
  const auto regular = windows_of(c).call_window;
  ASSERT_TRUE(regular);
  // Centred in the area below the top 25: (1440 - 1040) / 2 = 200 across, and 25 + (875 - 680) / 2
  // = 122.5 down.
  EXPECT_EQ(bounds(regular), (kiln::Bounds{{200, 122.5f}, {1040, 680}}));
  // The newest window is last in the platform's list, and the regular window has just been opened.
  auto& options = t.platform().windows().back()->options();
  EXPECT_EQ(options.titlebar->title, "Design — Fenla");
  EXPECT_EQ(options.window_min_size, (kiln::Size{560, 400}));
  EXPECT_EQ(window(capsule), nullptr);
  draw_desktop("call-windows-regular", c);

  // The close button only switches back.
  kiln::test::TestWindow tw(t, *regular);
  // False means the close is refused. The handler turns regular mode off instead, and the plan
  // then opens the capsule and removes this window itself, so closing it does not end the call.
  EXPECT_FALSE(tw.request_close());
  t.run_until_parked();
  EXPECT_FALSE(read(c).regular);
  EXPECT_TRUE(windows_of(c).capsule_window);
  EXPECT_EQ(window(regular), nullptr);
}

TEST_F(CallPlan, NewWindowsOpenBeforeOldOnesClose) {
  auto c = start();
  const auto capsule = windows_of(c).capsule_window;
  // Updated directly and then flushed, not run until idle, to look at the moment between opening
  // and closing. Both windows exist there, so the switch never leaves the call without a window.
  c.update(t.app(), [](call::Call& call, auto& cx) { call.set_regular(true, cx); });
  // The plan runs right after the update; the capsule closes one turn later.
  t.app().flush_effects();
  EXPECT_TRUE(windows_of(c).call_window);
  EXPECT_NE(window(capsule), nullptr);
  t.run_until_parked();
  EXPECT_EQ(window(capsule), nullptr);
}

TEST_F(CallPlan, ScreenWindowsCascade) {
  auto c = with_ann();
  send(ev::VideoTrackSubscribed{"ann:1", "TR_1", nullptr, true});
  send(ev::VideoTrackSubscribed{"ann:1", "TR_2", nullptr, true});
  // The first window sits 48 in from the corner of the area, so y is 25 + 48 = 73. The next is
  // shifted by 32 on both axes, to 80 and 105.
  EXPECT_EQ(bounds(screen_window(c, "TR_1")), (kiln::Bounds{{48, 73}, {640, 360}}));
  EXPECT_EQ(bounds(screen_window(c, "TR_2")), (kiln::Bounds{{80, 105}, {640, 360}}));
  draw_desktop("call-windows-two-shares", c);
}

TEST_F(CallPlan, FullScreenRemembersTheScreenWindowAndShareEndClosesIt) {
  auto c = with_ann();
  send(ev::VideoTrackSubscribed{"ann:1", "TR_1", nullptr, true});
  auto first = screen_window(c, "TR_1");
  {
    // Moved and resized through the platform, as a user would do it, so that the frame differs
    // from the cascade's default and a restored one can be told from a newly placed one.
    auto& pw = kiln::test::TestWindow(t, *first).platform();
    pw.simulate_moved({300, 200});
    pw.simulate_resize({800, 450});
  }
  with(c, [](call::Call& call, auto& cx) {
    call.enter_fullscreen({"ann:1", "TR_1"}, std::nullopt, cx);
  });
  t.run_until_parked();
  EXPECT_EQ(window(first), nullptr);
  ASSERT_EQ(windows_of(c).fullscreen_windows.size(), 1u);
  // The frame is kept under the share's key while the window itself is gone; leaving full screen
  // opens a new window from it.
  EXPECT_EQ(read(c).screen_frames.size(), 1u);
  with(c, [](call::Call& call, auto& cx) { call.exit_fullscreen({"ann:1", "TR_1"}, cx); });
  t.run_until_parked();
  EXPECT_EQ(bounds(screen_window(c, "TR_1")), (kiln::Bounds{{300, 200}, {800, 450}}));

  with(c, [](call::Call& call, auto& cx) {
    call.enter_fullscreen({"ann:1", "TR_1"}, std::nullopt, cx);
  });
  t.run_until_parked();
  // The id is taken before the share ends, since the call may drop its entry while the window is
  // still on the display.
  auto full = windows_of(c).fullscreen_windows.begin()->second;
  send(ev::VideoTrackUnsubscribed{"ann:1", "TR_1"});
  // It says why first, and goes once it has been seen for 1.5 s.
  EXPECT_NE(window(full), nullptr);
  // A quarter of a second beyond the 1.5 s, to leave room for the timing of the close.
  t.advance(std::chrono::milliseconds(1750));
  EXPECT_EQ(window(full), nullptr);
  EXPECT_TRUE(read(c).fullscreen.empty());
  // The end of the share also discards the remembered frame, so nothing is left behind for a track
  // that no longer exists.
  EXPECT_TRUE(read(c).screen_frames.empty());
}

TEST_F(CallPlan, FailedOpenIsLoggedWithItsCausesAndRetried) {
  base::log::Capture log("fenla_desktop=debug");
  base::Error error("no window server");
  // Context is put in front of the cause, and the opening code adds its own in turn, so the logged
  // line reads from the outermost step to the root: "open capsule: open window: make window: no
  // window server".
  error.context("make window");
  // Armed before the start, because the capsule is opened during it. It fails one open, so the
  // next attempt can succeed.
  t.platform().fail_next_open_window(error);
  auto c = start();
  EXPECT_FALSE(windows_of(c).capsule_window);
  EXPECT_TRUE(log.contains(base::log::Level::warn, "fenla_desktop::capsule",
                           "open capsule: open window: make window: no window server"))
      << ::testing::PrintToString(log.lines());
  // An unrelated change to the call is enough for the plan to run again and notice that the
  // capsule is missing; no time has to pass.
  send(ev::ParticipantJoined{"ann:1", "Ann Lee"});
  EXPECT_TRUE(windows_of(c).capsule_window);
}

TEST_F(CallPlan, LeavingClosesEverything) {
  base::log::Capture log("fenla_desktop=debug");
  auto c = with_ann();
  send(ev::VideoTrackSubscribed{"ann:1", "TR_1", nullptr, true});
  with(c, [](call::Call& call, auto& cx) { call.leave(true, cx); });
  t.run_until_parked();
  size_t open = 0;
  const auto home = shell.read(t.app()).home_window;
  // Home is left out of the count because it belongs to the shell and not to the call. Windows
  // already marked removed are skipped too, as they may still be listed.
  for (auto id : t.app().windows())
    if (auto* w = t.app().window(id); w && !w->removed() && id != home) ++open;
  EXPECT_EQ(open, 0u);
  EXPECT_TRUE(log.contains(
      base::log::Level::debug, "fenla_desktop::call",
      "call windows: capsule false, 0 screen shares (0 fullscreen), call window false"));
}

TEST_F(CallPlan, UnchangedModeSchedulesNothing) {
  base::log::Capture log("fenla_desktop=debug");
  auto c = start();
  // Drops what the start itself logged, so that the check below covers the two setters alone.
  log.clear();
  // Both values are the ones the call already has. A plan run that changed windows would leave a
  // debug line, so an empty log shows that the setters returned without asking for one.
  with(c, [](call::Call& call, auto& cx) {
    call.set_regular(false, cx);
    call.set_panel_open(false, cx);
  });
  t.run_until_parked();
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace fenla_desktop::testing
