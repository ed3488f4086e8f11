// Pictures of the capsule and the regular window in their main states, drawn with real fonts.
#include <gtest/gtest.h>

#include "call_fixture.h"
#include "fenla_desktop/bubble/bubble.h"
#include "fenla_desktop/capsule/capsule.h"
#include "fenla_desktop/kit/assets.h"
#include "fenla_desktop/regular/regular.h"
#include "kiln/text.h"
#include "livekit/track.h"

namespace fenla_desktop::testing {
namespace {

namespace ev = fenla_core::event;
using capsule::Capsule;
using capsule::CardKey;

// Draws the capsule, its bubbles and the regular window with a real text system and the app's
// assets, and saves a named picture of each state. Each test builds a call, puts it in a state
// through events, direct edits or clicks, drains the queue and takes the picture. State carries
// over from one picture to the next within a test, so the order of the steps matters: what an
// earlier picture needed is cleared when a later one must not show it.
class ViewSnapshots : public CallFixture {
 protected:
  ViewSnapshots() : CallFixture(std::make_shared<kiln::PangoTextSystem>()) {
    t.set_assets(std::make_shared<Assets>());
  }
  kiln::Entity<call::Call> with_others(size_t n) {
    auto c = connected();
    for (size_t i = 0; i < n; ++i)
      send(ev::ParticipantJoined{"p" + std::to_string(i) + ":1", "Person" + std::to_string(i) + " Doe"});
    return c;
  }
  kiln::test::TestWindow capsule_window(const kiln::Entity<call::Call>& c) {
    // The optional is dereferenced unchecked, so the call must already have its capsule window.
    kiln::test::TestWindow w(t, *read(c).windows.capsule_window);
    w.resize({480, 320});
    t.run_until_parked();
    return w;
  }
  template <class F>
  void on_capsule(const kiln::Entity<call::Call>& c, F fn) {
    auto cap = *kiln::WindowHandle<Capsule>(*read(c).windows.capsule_window).root(t.app());
    cap.update(t.app(), [&](Capsule& cc, kiln::Context<Capsule>& cx) { fn(cc, cx); });
    t.run_until_parked();
  }
  // A picture passes when the snapshot returns a path that is not empty. No pixels are compared
  // here.
  void expect_png(const kiln::test::TestWindow& w, const std::string& name) {
    auto path = w.snapshot(name);
    EXPECT_FALSE(path.empty()) << name;
  }
  // The call's regular window, 1000 × 640.
  kiln::test::TestWindow regular_window(const kiln::Entity<call::Call>& c) {
    // The window's id is read only after this switch and the drain, since the optional below is
    // dereferenced without a check.
    with(c, [](call::Call& call, kiln::Context<call::Call>& cx) { call.set_regular(true, cx); });
    t.run_until_parked();
    kiln::test::TestWindow w(t, *read(c).windows.call_window);
    w.resize({1000, 640});
    t.run_until_parked();
    return w;
  }
  // Member `i`'s camera, showing the test picture.
  void camera_picture(const kiln::Entity<call::Call>& c, size_t i) {
    const auto id = "p" + std::to_string(i) + ":1";
    send(ev::VideoTrackSubscribed{id, "TR_cam", std::make_shared<livekit::RemoteVideoTrack>("camera", "TR_cam"), false});
    // The frame goes straight into the sink of the slot that the subscription made, so the event
    // must come first. Index and identity agree because members are listed in the order they
    // joined.
    read(c).members.at(i).read(t.app()).camera->sink->on_frame(edged_frame(64, 36, 6));
    t.run_until_parked();
  }
};

TEST_F(ViewSnapshots, Capsule) {
  auto c = with_others(0);
  auto w = capsule_window(c);
  expect_png(w, "capsule-alone");
  on_capsule(c, [](Capsule& cap, auto& cx) { cap.open_card(CardKey::of(CardKey::Kind::Menu), cx); });
  expect_png(w, "capsule-menu");
  // A section opened by the user wins over the call's, so the menu must close before the
  // invitation can show.
  on_capsule(c, [](Capsule& cap, auto& cx) { cap.open_card(std::nullopt, cx); });
  with(c, [](call::Call& call, kiln::Context<call::Call>& cx) {
    call.poke_invite = call::PokeInvite{"r2", "Standup", "Ann Lee", 1, false};
    cx.notify();
  });
  t.run_until_parked();
  expect_png(w, "capsule-poke");
  on_capsule(c, [](Capsule& cap, auto& cx) {
    // The invitation is still pending, but a tucked capsule draws only its tab.
    cap.tucked = capsule::Edge::Bottom;
    cx.notify();
  });
  expect_png(w, "capsule-tucked");
}

TEST_F(ViewSnapshots, CapsuleQuietNine) {
  // Nine quiet members make a card 210 high. With the gaps of 2 and 8 and the bar's 52 that is
  // 272, which fits the 320 of the test window.
  auto c = with_others(9);
  auto w = capsule_window(c);
  on_capsule(c, [](Capsule& cap, auto& cx) { cap.open_card(CardKey::of(CardKey::Kind::Quiet), cx); });
  expect_png(w, "capsule-quiet-9");
}

TEST_F(ViewSnapshots, Regular) {
  auto c = with_others(0);
  auto w = regular_window(c);
  expect_png(w, "regular-alone");
  // These two join while the window is open; with the own member they make the three of the grid.
  for (size_t i = 0; i < 2; ++i)
    send(ev::ParticipantJoined{"p" + std::to_string(i) + ":1", "Person" + std::to_string(i) + " Doe"});
  expect_png(w, "regular-grid-3");
  w.click("record");
  t.run_until_parked();
  expect_png(w, "regular-record-popup");
  w.click("panel");
  t.run_until_parked();
  // The tab can be clicked only once the panel is drawn, hence the drain between the two clicks.
  w.click("tab-people");
  t.run_until_parked();
  expect_png(w, "regular-panel-people");
}

TEST_F(ViewSnapshots, CapsuleCardsAndSpeaking) {
  auto c = with_others(3);
  auto w = capsule_window(c);
  send(ev::ActiveSpeakers{{"p0:1"}});
  expect_png(w, "capsule-speaking");
  const struct {
    const char* name;
    CardKey key;
  } cards[] = {{"capsule-member", CardKey::member("p1:1")},
               {"capsule-record", CardKey::of(CardKey::Kind::RecordChoice)},
               {"capsule-transcript", CardKey::of(CardKey::Kind::Transcript)}};
  for (const auto& row : cards) {
    SCOPED_TRACE(row.name);
    // Opening a key replaces the section before it, so the rows need no closing in between.
    on_capsule(c, [&](Capsule& cap, auto& cx) { cap.open_card(row.key, cx); });
    expect_png(w, row.name);
  }
  // A start waiting on its speech model's download offers to cancel it.
  with(c, [](call::Call& call, kiln::Context<call::Call>& cx) {
    // The transcript section from the last row is still open, and it is where the offer to cancel
    // appears.
    call.transcript_start = fenla_stt::catalog::model("parakeet-tdt-0.6b-v3");
    cx.notify();
  });
  t.run_until_parked();
  EXPECT_TRUE(w.find("cancel-download"));
  expect_png(w, "capsule-transcribe-download");
  with(c, [](call::Call& call, kiln::Context<call::Call>& cx) {
    call.transcript_start.reset();
    cx.notify();
  });
  // Closes the user's section, which would otherwise hide the prompt set next.
  on_capsule(c, [](Capsule& cap, auto& cx) { cap.open_card(std::nullopt, cx); });
  with(c, [](call::Call& call, kiln::Context<call::Call>& cx) {
    call.pending_ask = call::PendingAsk{std::nullopt, "p0:1", "Bob Stone", 0};
    cx.notify();
  });
  t.run_until_parked();
  expect_png(w, "capsule-prompt");
  with(c, [](call::Call& call, kiln::Context<call::Call>& cx) {
    // The ask is dropped before the notice is set, so the picture does not show the prompt again.
    call.pending_ask.reset();
    call.set_notice("Recording stopped: the disk is full", std::monostate{}, cx);
  });
  t.run_until_parked();
  expect_png(w, "capsule-notice-warning");
  // The setting lives in the shell's store. It is written before the call notifies below, so the
  // redraw that follows already finds it.
  shell.update(t.app(), [](Shell& s, kiln::Context<Shell>&) { s.store.call.caption_line = true; });
  with(c, [](call::Call& call, kiln::Context<call::Call>& cx) {
    // The notice from the picture before is cleared, and a transcriber is named for the line
    // inserted below.
    call.notice.reset();
    call.transcriber = call::Transcriber{"u1:dev", "Me Myself", nullptr, true};
    cx.notify();
  });
  read(c).transcript.update(t.app(), [](transcript::Transcript& tr, kiln::Context<transcript::Transcript>& cx) {
    tr.insert({transcript::SaidLine{"a/1", "p0:1", "Person0 Doe", "shall we look at the numbers for the second quarter now", 0, true}}, cx);
  });
  t.run_until_parked();
  expect_png(w, "capsule-caption");
}

TEST_F(ViewSnapshots, CapsuleColumnCard) {
  auto c = with_others(3);
  auto w = capsule_window(c);
  on_capsule(c, [](Capsule& cap, auto& cx) {
    // No notify is needed for the column itself: opening a new section in the same update brings
    // the redraw. Beside a column the card sits at its side, not above or below.
    cap.column = true;
    cap.open_card(CardKey::of(CardKey::Kind::Menu), cx);
  });
  expect_png(w, "capsule-column-card");
}

TEST_F(ViewSnapshots, Bubbles) {
  auto c = with_others(1);
  auto cap = *kiln::WindowHandle<Capsule>(*read(c).windows.capsule_window).root(t.app());
  // Opens a new window for each picture, while all the bubbles share one capsule and one call. A
  // change to the call between pictures therefore shows in the next bubble.
  auto bubble = [&](capsule::BubbleKey key, float size) {
    auto w = t.open_window<bubble::Bubble>(
        [&](kiln::Window&, kiln::App& app) { return app.new_entity(bubble::Bubble(key, cap.downgrade(), c.downgrade())); },
        kiln::test::TestApp::default_options({size, size}));
    EXPECT_TRUE(w.ok());
    t.run_until_parked();
    return *w;
  };
  expect_png(bubble(capsule::BubbleKey::member("p0:1"), 112), "bubble-member");
  auto large = bubble(capsule::BubbleKey::member("p0:1"), 230);
  // The middle of the 230 by 230 window, so the pointer is over the bubble when the picture is
  // taken.
  large.mouse_move({115, 115});
  t.run_until_parked();
  expect_png(large, "bubble-large-hover");
  with(c, [](call::Call& call, kiln::Context<call::Call>& cx) {
    // The preset gives the own screen's bubble its label, "Sharing · 15 fps · text".
    call.sharing = share_picker::SharePreset{15, false};
    cx.notify();
  });
  t.run_until_parked();
  expect_png(bubble(capsule::BubbleKey::own_screen(), 200), "bubble-own-screen");
  // Taken before any camera is on, so there is no speaker to follow. After the next line p0:1
  // would have one.
  expect_png(bubble(capsule::BubbleKey::speaker(), 112), "bubble-gone");
  camera_picture(c, 0);
  expect_png(bubble(capsule::BubbleKey::member("p0:1"), 112), "bubble-video");
}

TEST_F(ViewSnapshots, RegularVideoTile) {
  auto c = with_others(1);
  // The frame arrives before the regular window exists, so the tile has to draw a picture it finds
  // rather than wait for a new one.
  camera_picture(c, 0);
  auto w = regular_window(c);
  expect_png(w, "regular-grid-video");
}

TEST_F(ViewSnapshots, RegularStages) {
  auto c = with_others(9);
  auto w = regular_window(c);
  expect_png(w, "regular-featured-10");
  w.click("transcribe");
  t.run_until_parked();
  expect_png(w, "regular-transcribe-popup");
  // The second click closes the popup, which keeps it out of the next picture.
  w.click("transcribe");
  with(c, [](call::Call& call, kiln::Context<call::Call>& cx) {
    // Both requests are pending together here, where the capsule's card would show them one after
    // the other.
    call.pending_ask = call::PendingAsk{std::nullopt, "p0:1", "Bob Stone", 0};
    call.poke_invite = call::PokeInvite{"r2", "Standup", "Ann Lee", 1, false};
    cx.notify();
  });
  t.run_until_parked();
  expect_png(w, "regular-header-prompts");
  // The own member is an entity of its own, apart from the list of others. It gets a screen slot
  // but no frame, and the two requests above are still pending in this picture.
  c.read(t.app()).me.update(t.app(), [](call::Member& m, kiln::Context<call::Member>& cx) {
    m.screen = video_mac::VideoSlot{"self/screen", nullptr, "s"};
    cx.notify();
  });
  t.run_until_parked();
  expect_png(w, "regular-screens");
}

}  // namespace
}  // namespace fenla_desktop::testing
