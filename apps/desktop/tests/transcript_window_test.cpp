/*
 * Drives the transcript window on kiln's test platform, from a call whose state the tests write
 * directly. The helpers change the call or its transcript through their entities and then run the
 * app until it is parked, so an assertion reads a window that has already caught up. What the user
 * would see is read back as texts and element ids, and what the window keeps to itself, such as
 * its size, open menu and drag, is read from the view entity. Labels hold times, so the fixture
 * pins the time zone for the life of each test.
 */
#include "fenla_desktop/transcript/transcript_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "call_fixture.h"
#include "fenla_desktop/kit/assets.h"
#include "kiln/text.h"

namespace fenla_desktop::testing {
namespace {

namespace ev = fenla_core::event;
using transcript::TranscriptWindow;

class TranscriptWindowTest : public CallFixture {
 protected:
  // The old TZ is copied into a string before setenv runs, because the pointer from getenv may not
  // survive a change to the environment. tzset makes the C library take up the new zone.
  TranscriptWindowTest() : CallFixture(std::make_shared<kiln::PangoTextSystem>()) {
    t.set_assets(std::make_shared<Assets>());
    if (const char* tz = getenv("TZ")) saved_tz_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  ~TranscriptWindowTest() override {
    // An empty optional means TZ was not set at all, so it is removed again rather than left as an
    // empty string, which would be a different setting for the tests that follow in this process.
    saved_tz_ ? setenv("TZ", saved_tz_->c_str(), 1) : unsetenv("TZ");
    tzset();
  }

  // Offsets rather than clock times: the lines' labels do not depend on when the test runs.
  kiln::Entity<call::Call> call_without_start() {
    auto c = connected();
    auto tr = read(c).transcript;
    // With the start at 0 a line spoken at 4000 ms is labelled 0:04, and one at 65000 ms 1:05.
    tr.update(t.app(), [](transcript::Transcript& x, kiln::Context<transcript::Transcript>&) {
      x.set_started(0);
    });
    return c;
  }
  kiln::test::TestWindow open(const kiln::Entity<call::Call>& c) {
    auto id = TranscriptWindow::open(c, t.app());
    EXPECT_TRUE(id.ok());
    t.run_until_parked();
    return kiln::test::TestWindow(t, *id);
  }
  const TranscriptWindow& view(kiln::test::TestWindow& w) {
    // The cast needs the exact entity type the window put in its root and throws for another one.
    // Tests call this again for each check instead of keeping the reference, so they read the
    // state after the latest input.
    return std::any_cast<kiln::Entity<TranscriptWindow>>(w.window().root().handle).read(t.app());
  }
  void set_transcriber(const kiln::Entity<call::Call>& c, std::optional<call::Transcriber> who) {
    // The field is assigned directly, so notify is what tells the call's observers, the window
    // among them, that there is something to redraw.
    with(c, [&](call::Call& call, kiln::Context<call::Call>& cx) {
      call.transcriber = who;
      cx.notify();
    });
    t.run_until_parked();
  }
  void add(const kiln::Entity<call::Call>& c, transcript::Line line) {
    auto tr = read(c).transcript;
    tr.update(t.app(), [&](transcript::Transcript& x, kiln::Context<transcript::Transcript>& cx) {
      x.insert(std::move(line), cx);
    });
    t.run_until_parked();
  }
  static bool has(const std::vector<std::string>& texts, std::string_view text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  }
  // A move with the left button held.
  void drag_to(kiln::test::TestWindow& w, kiln::Point p) {
    // The platform's own pointer position is set first, so that it agrees with the position in the
    // event.
    w.platform().set_mouse_position(p);
    // The event names Left as the pressed button. A plain mouse_move carries no button, and the
    // window takes that as the end of a drag.
    w.platform().simulate_input(kiln::MouseMoveEvent{p, kiln::MouseButton::Left, {}});
    t.run_until_parked();
  }

  std::optional<std::string> saved_tz_;
};

TEST_F(TranscriptWindowTest, TheHintSaysWhoTranscribesUntilSomethingIsSaid) {
  auto c = call_without_start();
  auto w = open(c);
  EXPECT_TRUE(has(w.texts(), "No transcript. Start one with Transcribe."));
  EXPECT_TRUE(has(w.texts(), "Stopped"));
  w.snapshot("transcript-empty");

  set_transcriber(c, call::Transcriber{"ann:1", "Ann Lee", nullptr, false});
  // The hint and the status use the first word of the name only: "Ann Lee" becomes "Ann's Mac".
  EXPECT_TRUE(has(w.texts(), "Ann's Mac transcribes this call. Their transcript will show up here."));
  EXPECT_EQ(view(w).status(), "On Ann's Mac");

  // The last flag is true for this device's own entry, which turns the hint from naming another
  // Mac to "Listening".
  set_transcriber(c, call::Transcriber{"u1:dev", "Me Myself", nullptr, true});
  add(c, transcript::Line{transcript::EventLine{"Ann Lee", 2, store::CallEventKind::joined}});
  // Events alone are no transcript yet.
  EXPECT_TRUE(has(w.texts(), "Listening. What anyone says shows up here."));
  EXPECT_TRUE(has(w.texts(), "Ann joined"));

  // The first spoken line is what removes the hint; the event line added before it did not.
  add(c, transcript::Line{transcript::SaidLine{"ann/1", "ann:1", "Ann Lee", "hello there", 4000,
                                               true, false, false}});
  add(c, transcript::Line{transcript::SaidLine{"me/1", "u1:dev", "Me Myself", "hi Ann", 6000,
                                               true, true, false}});
  EXPECT_FALSE(has(w.texts(), "Listening. What anyone says shows up here."));
  EXPECT_TRUE(has(w.texts(), "hello there"));
  EXPECT_TRUE(has(w.texts(), "Ann · 0:04"));
  w.snapshot("transcript-lines");
}

TEST_F(TranscriptWindowTest, TheMenuOffersWhatTheTranscriberAllows) {
  auto c = call_without_start();
  auto w = open(c);
  add(c, transcript::Line{transcript::SaidLine{"ann/1", "ann:1", "Ann Lee", "hi", 65000, true,
                                               false, false}});

  // The menu stays open through the transcriber changes below, so its rows have to follow the call
  // while it is showing.
  w.click("transcript-menu");
  EXPECT_TRUE(view(w).menu_open());
  EXPECT_TRUE(w.find("copy-transcript"));
  EXPECT_FALSE(w.find("stop-transcript")) << "nobody transcribes: copy alone";
  EXPECT_FALSE(w.find(kiln::ElementId("hand-over", 0)));

  // With somebody else transcribing, stopping is offered but handing over is not.
  set_transcriber(c, call::Transcriber{"ann:1", "Ann Lee", nullptr, false});
  EXPECT_TRUE(w.find("stop-transcript"));
  EXPECT_FALSE(w.find(kiln::ElementId("hand-over", 0))) << "only this Mac hands over";

  // This Mac transcribes and nobody else can: no hand-over rows.
  set_transcriber(c, call::Transcriber{"u1:dev", "Me Myself", nullptr, true});
  EXPECT_TRUE(w.find("stop-transcript"));
  EXPECT_FALSE(w.find(kiln::ElementId("hand-over", 0)));
  w.snapshot("transcript-menu");

  w.click("copy-transcript");
  EXPECT_FALSE(view(w).menu_open());
  auto copied = t.platform().read_from_clipboard();
  ASSERT_TRUE(copied);
  // The copied text has the full name and the offset in brackets, 65000 ms as 1:05, while the
  // window's own label shortens the name.
  EXPECT_EQ(copied->text(), "[1:05] Ann Lee: hi");

  // Closing hides the window through the call's panel flag; the menu stays as it was.
  with(c, [](call::Call& call, kiln::Context<call::Call>& cx) { call.set_panel_open(true, cx); });
  w.click("transcript-close");
  // The flag was set to true just before the click, so false here can only come from the close
  // button.
  EXPECT_FALSE(read(c).panel_open);
}

TEST_F(TranscriptWindowTest, HandingOverAsksTheMemberOfTheRow) {
  auto c = call_without_start();
  send(ev::ParticipantJoined{"ann:1", "Ann Lee"});
  // Naming a model for Ann is what makes her a candidate. Without this event the menu has no
  // hand-over row, as the test above shows.
  send(ev::CanTranscribeChanged{"ann:1", "parakeet-tdt-0.6b-v3"});
  set_transcriber(c, call::Transcriber{"u1:dev", "Me Myself", nullptr, true});
  auto w = open(c);
  w.click("transcript-menu");
  ASSERT_TRUE(w.find(kiln::ElementId("hand-over", 0)));
  EXPECT_TRUE(has(w.texts(), "Hand over to Ann"));
  w.click(kiln::ElementId("hand-over", 0));
  EXPECT_FALSE(view(w).menu_open());
  // Asserted, not just expected, because back() on an empty list is undefined.
  ASSERT_FALSE(script->asks.empty());
  EXPECT_EQ(script->asks.back().first, "ann:1");
}

// The pointer position maps to the size with a fixed offset: the drag to 286, 386 gives 300 by
// 400, which is 14 more each way. The two overshooting drags before it are held at the smallest
// and largest size and do not shift that offset.
TEST_F(TranscriptWindowTest, TheKnobResizesWithinBoundsAndIgnoresTinyMoves) {
  auto c = call_without_start();
  auto w = open(c);
  EXPECT_EQ(view(w).size(), (kiln::Size{340, 440}));
  EXPECT_FALSE(w.find("resize-knob"));
  // The knob exists only once the pointer is inside the window, so this move has to come before
  // any lookup of it.
  w.mouse_move({100, 200});
  ASSERT_TRUE(w.find("resize-knob"));
  const auto knob = w.get("resize-knob").bounds().center();
  const size_t moves = w.platform().window_moves();
  w.mouse_move(knob);
  w.mouse_down(knob);
  EXPECT_EQ(w.platform().window_moves(), moves) << "a press on the knob never moves the window";
  EXPECT_TRUE(view(w).resizing());
  w.snapshot("transcript-resizing");

  drag_to(w, {-500, -500});
  EXPECT_EQ(view(w).size(), (kiln::Size{260, 220}));
  drag_to(w, {5000, 5000});
  EXPECT_EQ(view(w).size(), (kiln::Size{900, 1200}));
  drag_to(w, {286, 386});
  EXPECT_EQ(view(w).size(), (kiln::Size{300, 400}));

  const size_t draws = w.platform().draw_count();
  // The pointer asks for 300.4 by 400.4, which is 0.4 off the present size, so the size stays and
  // no frame is drawn.
  drag_to(w, {286.4f, 386.4f});
  EXPECT_EQ(view(w).size(), (kiln::Size{300, 400}));
  EXPECT_EQ(w.platform().draw_count(), draws) << "a move under half a pixel renders nothing";

  // A release anywhere ends the drag; a later move without the button changes nothing.
  w.mouse_up({10, 300});
  EXPECT_FALSE(view(w).resizing());
  w.mouse_move({100, 100});
  EXPECT_EQ(view(w).size(), (kiln::Size{300, 400}));

  // A move with the button no longer held ends a drag too.
  ASSERT_TRUE(w.find("resize-knob"));
  // The knob is looked up again because the window is now 300 by 400 and the knob has moved with
  // its corner.
  w.mouse_move(w.get("resize-knob").bounds().center());
  w.mouse_down(w.get("resize-knob").bounds().center());
  EXPECT_TRUE(view(w).resizing());
  // No mouse_up is sent here: the missing button in the move alone has to end the drag.
  w.mouse_move({120, 120});
  EXPECT_FALSE(view(w).resizing());
}

TEST_F(TranscriptWindowTest, TheTitleMovesTheWindowAndButtonsDoNot) {
  auto c = call_without_start();
  auto w = open(c);
  const size_t moves = w.platform().window_moves();
  w.click_at({60, 16});  // on the title
  EXPECT_EQ(w.platform().window_moves(), moves + 1);
  // The count must stay at one above the start through both menu clicks, so a press on a button or
  // a menu row does not also start a window move.
  w.click("transcript-menu");
  EXPECT_EQ(w.platform().window_moves(), moves + 1);
  w.click("copy-transcript");
  EXPECT_EQ(w.platform().window_moves(), moves + 1);
}

}  // namespace
}  // namespace fenla_desktop::testing
