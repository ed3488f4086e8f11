// The capsule's controls on a call: the native menu, recording, presses, hover, hold to talk and
// the card watch, on virtual time with the pointer scripted through the AppKit stand-ins.
#include <gtest/gtest.h>

#include "apple/app_kit.h"
#include "capsule_controls_fixture.h"
#include "fenla_desktop/capsule/controls.h"
#include "fenla_desktop/capsule/timers.h"

namespace fenla_desktop::testing {
namespace {

using namespace std::chrono_literals;
using capsule::Capsule;
using capsule::CardKey;

// Drives the capsule through the scripted mouse state. `press` changes only what a look at the
// buttons finds; it delivers no event, so tests call the capsule's press and click methods
// themselves.
class CapsuleControls : public CapsuleFixture {
 protected:
  // The button state is global, so a test that stops mid-press would otherwise leave the button
  // down for the next one.
  ~CapsuleControls() override { apple::control::set_pressed_mouse_buttons(0); }

  // The value is a bit mask in which bit 0 stands for the left button.
  void press(bool down) { apple::control::set_pressed_mouse_buttons(down ? 1 : 0); }
  // Notifies and then runs the app, so whatever observes the settings has reacted before the test
  // goes on.
  void hold_setting(bool on) {
    shell.update(t.app(), [&](Shell& s, kiln::Context<Shell>& cx) {
      s.store.call.hold_to_talk = on;
      cx.notify();
    });
    t.run_until_parked();
  }
};

TEST_F(CapsuleControls, TheMenuNamesItsNineItemsFromTheCall) {
  auto c = connected();
  struct Row {
    const char* name;
    bool mic;
    call::CameraState camera;
    bool sharing;
  };
  const Row rows[] = {{"muted, camera off", false, call::CameraState::off, false},
                      {"mic on, camera starting", true, call::CameraState::starting, false},
                      {"camera on and sharing", false, call::CameraState::on, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Sets the state directly, without running the call's operations, so the entries are tested as
    // a plain reading of the call's fields.
    auto entries = with(c, [&](call::Call& k, auto&) {
      k.mic_on = row.mic;
      k.camera = row.camera;
      if (row.sharing)
        k.sharing = share_picker::SharePreset{};
      else
        k.sharing.reset();
      return capsule::menu_entries(k);
    });
    ASSERT_EQ(entries.size(), 9u);
    EXPECT_EQ(entries[0].title, row.mic ? "Mute" : "Unmute");
    EXPECT_EQ(entries[1].title, "Camera");
    // A camera that is still starting counts as on, so the check mark appears with the choice and
    // not with the first picture.
    EXPECT_EQ(entries[1].checked, row.camera != call::CameraState::off);
    EXPECT_EQ(entries[2].title, "Share Screen");
    EXPECT_EQ(entries[2].checked, row.sharing);
    // Separators take up an index like other entries. The indexes checked here are the ones
    // `apply_menu_choice` takes, so moving an entry means changing both.
    EXPECT_FALSE(entries[3].title) << "a separator";
    EXPECT_EQ(entries[4].title, "Copy Invite Link");
    EXPECT_EQ(entries[5].title, "Open Call Window");
    EXPECT_EQ(entries[6].title, "Open Home");
    EXPECT_FALSE(entries[7].title);
    EXPECT_EQ(entries[8].title, "Leave Call");
    // Mute shows its state in its title and the other two are plain commands, so none of them
    // carries a check mark.
    EXPECT_FALSE(entries[0].checked || entries[4].checked || entries[8].checked);
  }
}

TEST_F(CapsuleControls, MenuChoicesRunTheirOperations) {
  auto c = connected();
  with(c, [](call::Call& k, auto& cx) {
    k.sharing = share_picker::SharePreset{};
    capsule::apply_menu_choice(2, k, cx);
  });
  EXPECT_EQ(script->count("stop share"), 1u) << "Share Screen while sharing stops the share";
  // A copy of everything asked so far. Comparing the whole list shows that the choices below did
  // nothing, not merely that one operation is absent.
  const auto before = script->calls;
  // 3 and 7 are the separators, 9 is one past the last of the nine entries, and -1 is what a
  // dismissed menu answers.
  for (int64_t separator_or_beyond : {3, 7, 9, -1})
    with(c,
         [&](call::Call& k, auto& cx) { capsule::apply_menu_choice(separator_or_beyond, k, cx); });
  EXPECT_EQ(script->calls, before);
  with(c, [](call::Call& k, auto& cx) { capsule::apply_menu_choice(0, k, cx); });
  EXPECT_EQ(script->count("mic true"), 1u);
  with(c, [](call::Call& k, auto& cx) { capsule::apply_menu_choice(5, k, cx); });
  EXPECT_TRUE(read(c).regular);
}

TEST_F(CapsuleControls, TheNativeMenuAnswersThroughItsTask) {
  auto c = connected();
  apple::control::script_menu_pick(-1);
  on_capsule(c, [](Capsule& cap, kiln::Window&, auto& cx) { cap.context_menu(cx); });
  // Looks in a second update, because the task can finish only when the app runs after the first
  // one has returned.
  on_capsule(c, [](Capsule& cap, kiln::Window&, auto&) {
    EXPECT_TRUE(cap.menu_task && cap.menu_task->is_finished()) << "a dismissed menu ends its task";
  });
  EXPECT_FALSE(read(c).regular);

  // The same path with a real pick: index 5 is Open Call Window, so the answer must travel from
  // the menu through the task to the call.
  apple::control::script_menu_pick(5);
  on_capsule(c, [](Capsule& cap, kiln::Window&, auto& cx) { cap.context_menu(cx); });
  EXPECT_TRUE(read(c).regular) << "Open Call Window";
}

TEST_F(CapsuleControls, OnlyThisMacsRecordingIsStopped) {
  auto c = connected();
  with(c, [](call::Call& k, auto& cx) {
    // The recorder's identity decides. This user is u1:dev, so with u2:dev recording, the toggle
    // must not stop it and the choice must not start a second one.
    k.recording = call::ActiveRecording{"u2:dev", "Ann", std::nullopt, {}, {}, false};
    capsule::toggle_recording(k, cx);
    capsule::record_choice(true, k, cx);
  });
  EXPECT_EQ(script->count("stop recording"), 0u) << "another member's recording is theirs";
  EXPECT_TRUE(script->recordings.empty()) << "one recording at a time";

  with(c, [](call::Call& k, auto& cx) {
    k.recording = call::ActiveRecording{"u1:dev", "Me", "/tmp/r.m4a", {}, {}, false};
    // Set to show that stopping also clears a start still marked as under way.
    k.recording_starting = true;
    capsule::toggle_recording(k, cx);
  });
  EXPECT_EQ(script->count("stop recording"), 1u);
  EXPECT_FALSE(read(c).recording_starting);

  with(c, [](call::Call& k, auto& cx) {
    // With no recording active or starting, the same toggle starts one, and without video.
    k.recording.reset();
    k.recording_starting = false;
    capsule::toggle_recording(k, cx);
  });
  ASSERT_EQ(script->recordings.size(), 1u);
  EXPECT_NE(script->recordings[0].find(".m4a"), std::string::npos) << "audio only";
}

TEST_F(CapsuleControls, HoldToTalkOpensTheMicAt280MsAndClosesAtTheRelease) {
  auto c = connected();
  with(c, [](call::Call& k, auto&) { k.mic_on = false; });
  // The count before the test's own actions, so that whatever connecting asked of the mic does not
  // matter. Later checks compare against it.
  const size_t mic_off = script->count("mic false");

  // A short press is a click.
  press(true);
  on_capsule(c, [](Capsule& cap, kiln::Window&, auto& cx) { cap.press_mic(cx); });
  t.advance(250ms);
  press(false);
  // Brings the time since the press to 290 ms, past the 280 ms limit. The mic must stay closed
  // because the button was already up when the limit passed.
  t.advance(40ms);
  EXPECT_EQ(script->count("mic true"), 0u);
  on_capsule(c, [](Capsule& cap, kiln::Window&, auto& cx) { cap.click_mic(cx); });
  EXPECT_EQ(script->count("mic true"), 1u) << "the click toggles the mic";
  with(c, [](call::Call& k, auto&) { k.mic_on = false; });

  // A long one holds.
  press(true);
  on_capsule(c, [](Capsule& cap, kiln::Window&, auto& cx) { cap.press_mic(cx); });
  // One millisecond short of the limit. The count is still the 1 from the click above, and the
  // next millisecond makes it 2.
  t.advance(279ms);
  EXPECT_EQ(script->count("mic true"), 1u);
  t.advance(1ms);
  EXPECT_EQ(script->count("mic true"), 2u) << "the hold opens the mic at 280 ms";
  EXPECT_TRUE(read(c).mic_held);
  t.advance(20ms);
  press(false);
  // The release arrives as no event, so the capsule has to notice it by looking at the button. 40
  // ms is time enough for a look.
  t.advance(40ms);
  EXPECT_EQ(script->count("mic false"), mic_off + 1) << "the release closes it";
  EXPECT_FALSE(read(c).mic_held);
  // A click follows the release of a real button. Without `hold_consumed` it would toggle the mic
  // that the release has just closed.
  on_capsule(c, [](Capsule& cap, kiln::Window&, auto& cx) { cap.click_mic(cx); });
  EXPECT_EQ(script->count("mic true"), 2u) << "the click that ends a hold does nothing";
  // The mark must not last: by 190 ms after the release it is down again, so a later click counts
  // as a click.
  t.advance(150ms);
  on_capsule(c, [](Capsule& cap, kiln::Window&, auto&) { EXPECT_FALSE(cap.hold_consumed); });
}

TEST_F(CapsuleControls, AHoldEndsWhenItsGroundGoes) {
  auto c = connected();
  with(c, [](call::Call& k, auto&) { k.mic_on = false; });
  // Presses and waits exactly the 280 ms, so a hold that may open the mic has done so on return.
  // The button stays down.
  auto hold = [&] {
    press(true);
    on_capsule(c, [](Capsule& cap, kiln::Window&, auto& cx) { cap.press_mic(cx); });
    t.advance(280ms);
  };
  const size_t mic_off = script->count("mic false");

  // Another hold (the keyboard's) already holds the mic: nothing opens.
  with(c, [](call::Call& k, auto&) { k.mic_held = true; });
  hold();
  EXPECT_EQ(script->count("mic true"), 0u);
  press(false);
  // Gives the refused hold time to end before the next press, so the cases do not run into each
  // other.
  t.advance(200ms);
  with(c, [](call::Call& k, auto&) { k.mic_held = false; });

  // The setting switched off mid-hold.
  hold();
  EXPECT_EQ(script->count("mic true"), 1u);
  // The button stays down here, so the mic can only close because of the setting.
  hold_setting(false);
  t.advance(40ms);
  EXPECT_EQ(script->count("mic false"), mic_off + 1) << "the button is still down";
  press(false);
  t.advance(200ms);
  hold_setting(true);

  // The capsule goes mid-hold.
  hold();
  EXPECT_EQ(script->count("mic true"), 2u);
  // Opening the call window takes the capsule away. No time is advanced afterwards, so the mic
  // must close as the capsule goes and not at some later look at the button.
  with(c, [](call::Call& k, auto& cx) { k.set_regular(true, cx); });
  t.run_until_parked();
  EXPECT_FALSE(read(c).windows.capsule_window);
  EXPECT_EQ(script->count("mic false"), mic_off + 2);
  EXPECT_FALSE(read(c).mic_held);
}

TEST_F(CapsuleControls, PressesOnTheBody) {
  auto c = connected();
  on_capsule(c, [](Capsule& cap, kiln::Window& w, auto& cx) {
    cap.open_card(CardKey::of(CardKey::Kind::Menu), cx);
    // The last field of the event is the click count, 1 here and 2 for the double clicks below.
    cap.press_root(kiln::MouseDownEvent{kiln::MouseButton::Left, {10, 10}, {}, 1}, w, cx);
    EXPECT_FALSE(cap.card) << "a press closes the card";
    EXPECT_TRUE(cap.drag_task) << "and starts a drag";
    cap.tucked = capsule::Edge::Bottom;
    cap.press_root(kiln::MouseDownEvent{kiln::MouseButton::Left, {10, 10}, {}, 2}, w, cx);
  });
  EXPECT_FALSE(read(c).regular) << "a tucked capsule drags on a double click";
  // The same double click with the capsule no longer tucked. This pair shows that `tucked` alone
  // decides between a drag and the call window.
  on_capsule(c, [](Capsule& cap, kiln::Window& w, auto& cx) {
    cap.tucked.reset();
    cap.press_root(kiln::MouseDownEvent{kiln::MouseButton::Left, {10, 10}, {}, 2}, w, cx);
  });
  EXPECT_TRUE(read(c).regular) << "a double click opens the call window";
}

TEST_F(CapsuleControls, AFacePressClicksOrDrags) {
  auto c = connected();
  // The starting point for the distances below: moves to x = 104 and 105 are 4 and 5 points away.
  const kiln::MouseDownEvent down{kiln::MouseButton::Left, {100, 20}, {}, 1};
  on_capsule(c, [&](Capsule& cap, kiln::Window& w, auto& cx) {
    cap.press_face(down, cx);
    cap.move_root(kiln::MouseMoveEvent{{104, 20}, kiln::MouseButton::Left, {}}, w, cx);
    EXPECT_TRUE(cap.pressed) << "4 points is still a click";
    EXPECT_FALSE(cap.drag_task);
    cap.move_root(kiln::MouseMoveEvent{{105, 20}, kiln::MouseButton::Left, {}}, w, cx);
    EXPECT_FALSE(cap.pressed) << "5 points starts a drag";
    EXPECT_TRUE(cap.drag_task);
    cap.press_face(down, cx);
    // 30 points is far beyond the drag distance, but no button is held: the release was missed,
    // and the press must be dropped instead of turned into a drag.
    cap.move_root(kiln::MouseMoveEvent{{130, 20}, std::nullopt, {}}, w, cx);
    EXPECT_FALSE(cap.pressed) << "a move without the button forgets the press";
  });
}

TEST_F(CapsuleControls, HoveringAFaceOpensItsCardAfter250Ms) {
  auto c = connected({"u2:dev"});
  const auto key = CardKey::member("u2:dev");
  on_capsule(c, [](Capsule& cap, kiln::Window&, auto& cx) { cap.hover_face("u2:dev", true, cx); });
  t.advance(249ms);
  on_capsule(c, [](Capsule& cap, kiln::Window&, auto&) { EXPECT_FALSE(cap.card); });
  t.advance(1ms);
  on_capsule(c, [&](Capsule& cap, kiln::Window&, auto& cx) {
    EXPECT_EQ(cap.card, key);
    // Leave events may arrive after the pointer has entered another face, so a leave closes the
    // card only when it names the card's own member.
    cap.hover_face("u3:dev", false, cx);
    EXPECT_EQ(cap.card, key) << "leaving another face keeps it";
    cap.hover_face("u2:dev", false, cx);
    EXPECT_FALSE(cap.card);
    // Hovering must not replace a card opened on purpose. 300 ms is past the 250 ms hover delay,
    // so the hover has had its chance.
    cap.open_card(CardKey::of(CardKey::Kind::Menu), cx);
    cap.hover_face("u2:dev", true, cx);
  });
  t.advance(300ms);
  on_capsule(c, [](Capsule& cap, kiln::Window&, auto&) {
    EXPECT_EQ(cap.card, CardKey::of(CardKey::Kind::Menu)) << "a fixed section stays";
  });
}

TEST(CapsuleCardWatch, ClosesOnceThePointerHasStayedOut) {
  using std::chrono::milliseconds;
  // Counts looks until the card closes. The caller keeps `outside` between looks, and each look
  // outside adds 60 ms to it. 0 means still open after 200 looks, and a `return_at` of 0 matches
  // no tick, so the pointer never comes back.
  auto ticks_to_close = [](bool member, int return_at, bool button_at_first) {
    milliseconds outside{};
    for (int tick = 1; tick <= 200; ++tick) {
      const bool inside = tick == return_at;
      if (capsule::card_watch_closes(outside, inside, member, button_at_first && tick == 1))
        return tick;
    }
    return 0;
  };
  // Five looks of 60 ms make 300 ms. With a return at the 4th, the count starts over and the five
  // run from the 5th to the 9th.
  EXPECT_EQ(ticks_to_close(true, 0, false), 5) << "a member card closes at 300 ms";
  EXPECT_EQ(ticks_to_close(true, 4, false), 9) << "coming back at the 4th tick starts over";
  // 83 looks make 4.98 s, just short of five seconds, so the 84th closes it at 5.04 s.
  EXPECT_EQ(ticks_to_close(false, 0, false), 84) << "a section waits until 5.04 s";
  EXPECT_EQ(ticks_to_close(false, 0, true), 1) << "or closes at a click outside";
  milliseconds outside{};
  EXPECT_FALSE(capsule::card_watch_closes(outside, true, false, true)) << "a click inside";
}

}  // namespace
}  // namespace fenla_desktop::testing

namespace fenla_desktop::testing {
namespace {

// The card watch and the seconds tick as tasks, the capsule on a stand-in window.
class CapsuleTimers : public CapsuleFixture {
 protected:
  ~CapsuleTimers() override {
    apple::control::set_pressed_mouse_buttons(0);
    apple::control::reset_app_kit();
  }
  void SetUp() override {
    call = connected({"u2:dev"});
    // Covers x 600 to 887 and y 300 to 352. `inside` and `outside` pick their points by this
    // frame, so they must change together with it.
    capsule_ns = stand_in_window({{600, 300}, {287, 52}});
    on_capsule(call, [&](Capsule& cap, kiln::Window&, auto& cx) {
      cap.window = capsule_ns;
      cx.notify();
    });
    t.advance(1ms);
    outside();
  }
  void outside() { apple::control::set_mouse_location({100, 100}); }
  void inside() { apple::control::set_mouse_location({700, 320}); }
  void open(CardKey key) {
    // The app runs until parked after the card opens, so its watch is already waiting when a test
    // advances the clock.
    on_capsule(call, [&](Capsule& cap, kiln::Window&, auto& cx) { cap.open_card(key, cx); });
  }
  std::optional<CardKey> card() {
    return on_capsule(call, [](Capsule& cap, kiln::Window&, auto&) { return cap.card; });
  }
  kiln::Entity<call::Call> call;
  apple::Ref<apple::NSWindow> capsule_ns;
};

TEST_F(CapsuleTimers, AMemberCardClosesAfterFiveLooksOutside) {
  open(CardKey::member("u2:dev"));
  // Four looks, one short of closing; the next 60 ms bring the fifth.
  t.advance(240ms);
  EXPECT_TRUE(card());
  t.advance(60ms);
  EXPECT_FALSE(card()) << "closed at 300 ms";

  open(CardKey::member("u2:dev"));
  t.advance(180ms);
  inside();
  t.advance(60ms);  // the fourth look finds the pointer back
  outside();
  // Four looks again since the pointer left. Had the three from before the return still counted,
  // the card would have closed after two of them.
  t.advance(240ms);
  EXPECT_TRUE(card());
  t.advance(60ms);
  EXPECT_FALSE(card());
}

TEST_F(CapsuleTimers, ASectionWaitsFiveSecondsOrAClickOutside) {
  open(CardKey::of(CardKey::Kind::Menu));
  // The 83rd look, the last one that leaves the card open.
  t.advance(4980ms);
  EXPECT_TRUE(card());
  t.advance(60ms);
  EXPECT_FALSE(card()) << "closed at 5.04 s";

  open(CardKey::of(CardKey::Kind::Menu));
  // The pointer is still outside, so the first look finds a pressed button there and need not wait
  // out the five seconds.
  apple::control::set_pressed_mouse_buttons(1);
  t.advance(60ms);
  EXPECT_FALSE(card()) << "a click outside closes it at the next look";
}

TEST_F(CapsuleTimers, TheSecondsTickRedrawsLiveCardsOnly) {
  // Keeps the card watch from closing the recording card during the three seconds counted below.
  inside();
  auto entity = kiln::WindowHandle<Capsule>(*read(call).windows.capsule_window).root(t.app());
  ASSERT_TRUE(entity.ok());
  int notified = 0;
  auto counting = t.app().observe(*entity, [&](auto, kiln::App&) { ++notified; });
  t.advance(3s);
  EXPECT_EQ(notified, 0) << "nothing changed, nothing to draw";
  open(CardKey::of(CardKey::Kind::Recording));
  // Opening the card notifies as well, so the count starts afresh and holds just the ticks.
  notified = 0;
  t.advance(3s);
  EXPECT_EQ(notified, 3) << "the recording card's clock, once a second";
}

}  // namespace
}  // namespace fenla_desktop::testing
