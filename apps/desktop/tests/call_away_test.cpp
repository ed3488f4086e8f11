// Stepping away into another room: which call is held and which is left, what the held call
// stops, coming back, and the ends of either call.
#include <gtest/gtest.h>

#include <chrono>

#include "call_fixture.h"

namespace fenla_desktop::testing {
namespace {

using Kind = store::CallEventKind;
using std::chrono::seconds;

// Follows calls by their place in the shell: `call` is the current one, `second_call` the one on
// hold, `leaving_calls` those on their way out. Each call has its own engine, and the tests speak
// to engine 0 for the first call and engine 1 for the one joined from it.
class AwayTest : public CallFixture {
 protected:
  // A call in `room` (engine number `engine`) joined as "u1:dev" with `present` in it.
  kiln::Entity<call::Call> in_room(std::string room, std::vector<std::string> present) {
    auto c = start(room, "Room " + room);
    answer_join(join_info("u1:dev"));
    send(fenla_core::event::Connected{"room-" + room, "u1:dev", present});
    // Members are announced one by one after Connected has already listed their ids, since this
    // event carries the display name. With an empty `present` the user is alone in the room, which
    // decides whether the call can be held.
    for (const auto& who : present) send(fenla_core::event::ParticipantJoined{who, "Bo " + who});
    return c;
  }
  // With two calls alive, an event has to name its engine: `engine` indexes `senders`, and at()
  // throws if that call was never started.
  void send_to(size_t engine, fenla_core::Event e) {
    senders.at(engine).send(std::move(e));
    t.run_until_parked();
  }
  // Accepts an invitation into `room`, as the card's "Join" does.
  void go_to(const kiln::Entity<call::Call>& from, const std::string& room) {
    with(from, [&](call::Call& c, auto& cx) {
      // This replaces an invitation already on the call, so join_poked_room sees the room passed
      // in here.
      c.poke_invite = call::PokeInvite{room, "Room " + room, "Ann Lee", 1, false};
      c.join_poked_room(cx);
    });
    t.run_until_parked();
  }
  const Shell& sh() { return shell.read(t.app()); }
  bool is_current(const kiln::Entity<call::Call>& c) { return sh().call && *sh().call == c; }
  bool is_held(const kiln::Entity<call::Call>& c) {
    return sh().second_call && *sh().second_call == c;
  }
  // A call that is neither current nor held counts as leaving too. That keeps the check true after
  // the call has finished leaving and dropped out of `leaving_calls`.
  bool is_leaving(const kiln::Entity<call::Call>& c) {
    return std::find(sh().leaving_calls.begin(), sh().leaving_calls.end(), c) !=
               sh().leaving_calls.end() ||
           (!is_current(c) && !is_held(c));
  }
};

TEST_F(AwayTest, AcceptingAnotherRoomHoldsTheCallAndStopsWhatTheUserSent) {
  auto r2 = in_room("r2", {"u2:dev"});
  send(fenla_core::event::MicrophoneChanged{true});
  with(r2, [](call::Call& c, auto& cx) { c.toggle_camera(cx); });
  send(fenla_core::event::CameraChanged{true});
  send(fenla_core::event::RecordingStarted{"/tmp/own.m4a", false});
  // go_to overwrites this older invitation to r9, so the room joined below must be r1.
  with(r2, [](call::Call& c, auto&) {
    c.poke_invite = call::PokeInvite{"r9", "Room r9", "Bo", 1, false};
  });
  // The script is emptied here so that the counts below cover the step away and not the setup,
  // which also started the camera.
  script->calls.clear();
  go_to(r2, "r1");

  EXPECT_TRUE(is_held(r2));
  ASSERT_TRUE(sh().call);
  EXPECT_EQ(sh().call->read(t.app()).room_id, "r1");
  const auto& held = read(r2);
  EXPECT_TRUE(held.away);
  // What was on is remembered before it is turned off: camera_before_away stays true although the
  // camera itself is already off. Coming back relies on these two values.
  EXPECT_TRUE(held.mic_before_away);
  EXPECT_TRUE(held.camera_before_away);
  EXPECT_EQ(held.camera, call::CameraState::off);
  EXPECT_FALSE(held.me.read(t.app()).camera);
  for (const char* step : {"stop camera", "stop share", "stop recording", "away"})
    EXPECT_EQ(script->count(step), 1u) << step;
  EXPECT_EQ(script->count("mic false"), 2u) << "muted here, and the new call starts muted";
  EXPECT_EQ(script->count("disconnect"), 0u) << "a held call stays connected";
  // The last word to the engine is that this Mac can't transcribe, so the held call does not offer
  // it.
  EXPECT_EQ(script->can_transcribe.back(), std::nullopt);
  EXPECT_EQ(event_kinds(r2).back(), Kind::stepped_away);
  EXPECT_EQ(sh().call->read(t.app()).held_call_name, "Room r2");
  EXPECT_TRUE(held.windows.capsule_window == std::nullopt && held.windows.screen_windows.empty())
      << "the held call's windows close";
}

// The recorder here is u2:dev and not the user, so stepping away must not send the stop that the
// user's own recording gets in the test above.
TEST_F(AwayTest, SomeoneElsesRecordingGoesOn) {
  auto r2 = in_room("r2", {"u2:dev"});
  with(r2, [](call::Call& c, auto&) {
    c.recording = call::ActiveRecording{"u2:dev", "Bo", std::nullopt, {}, {}, false};
  });
  script->calls.clear();
  go_to(r2, "r1");
  EXPECT_TRUE(is_held(r2));
  EXPECT_EQ(script->count("stop recording"), 0u);
}

// Holding needs someone to come back to. With nobody else in r2 the call is disconnected, and it
// is never marked away.
TEST_F(AwayTest, CallAloneIsLeft) {
  auto r2 = in_room("r2", {});
  script->calls.clear();
  go_to(r2, "r1");
  EXPECT_FALSE(is_held(r2));
  EXPECT_TRUE(is_leaving(r2));
  EXPECT_EQ(script->count("disconnect"), 1u);
  EXPECT_FALSE(read(r2).away);
  ASSERT_TRUE(sh().call);
  EXPECT_EQ(sh().call->read(t.app()).room_id, "r1");
}

// There is room for one held call. r3 already has it, so moving on from r2 leaves r2 instead of
// putting it on hold.
TEST_F(AwayTest, WithACallOnHoldTheCurrentOneIsLeft) {
  auto r3 = in_room("r3", {"u3:dev"});
  go_to(r3, "r2");
  ASSERT_TRUE(is_held(r3));
  answer_join(join_info("u1:dev"));
  // r2 gets a member of its own; otherwise it would be left for being empty, and the test would
  // show nothing about the call on hold.
  send_to(1, fenla_core::event::Connected{"room-r2", "u1:dev", {"u2:dev"}});
  send_to(1, fenla_core::event::ParticipantJoined{"u2:dev", "Bo"});
  auto r2 = *sh().call;
  script->calls.clear();
  go_to(r2, "r1");
  EXPECT_FALSE(is_held(r2));
  EXPECT_TRUE(is_leaving(r2));
  EXPECT_EQ(script->count("disconnect"), 1u);
  EXPECT_FALSE(read(r2).away);
  EXPECT_TRUE(is_held(r3)) << "the call on hold stays";
}

// Accepting an invitation into the held room resumes that call instead of joining the room again.
// The call left behind has u5:dev in it, so it takes over the held place.
TEST_F(AwayTest, GoingBackToTheHeldRoomSwapsTheCalls) {
  auto r2 = in_room("r2", {"u2:dev"});
  send_to(0, fenla_core::event::MicrophoneChanged{true});
  with(r2, [](call::Call& c, auto& cx) { c.toggle_camera(cx); });
  send_to(0, fenla_core::event::CameraChanged{true});
  go_to(r2, "r1");
  answer_join(join_info("u1:dev"));
  send_to(1, fenla_core::event::Connected{"room-r1", "u1:dev", {"u5:dev"}});
  send_to(1, fenla_core::event::ParticipantJoined{"u5:dev", "Cy"});
  auto r1 = *sh().call;
  // Cleared so that the one "mic true" and one "start camera" below can come from the return
  // alone, not from the first time they were turned on.
  script->calls.clear();
  go_to(r1, "r2");
  EXPECT_TRUE(is_current(r2));
  EXPECT_TRUE(is_held(r1));
  EXPECT_FALSE(read(r2).away);
  EXPECT_EQ(script->count("back"), 1u);
  EXPECT_EQ(script->count("mic true"), 1u) << "the microphone comes back as it was";
  EXPECT_EQ(script->count("start camera"), 1u);
  EXPECT_EQ(read(r2).toast->text, "Back in Room r2");
  EXPECT_EQ(event_kinds(r2).back(), Kind::came_back);
  EXPECT_EQ(read(r2).held_call_name, "Room r1");
}

TEST_F(AwayTest, MicrophoneOpenOnlyByHoldToTalkComesBackMuted) {
  auto r2 = in_room("r2", {"u2:dev"});
  // Sets the state of a held talk key by hand: the microphone is on, but just for as long as the
  // key is down. Such a microphone counts as muted, so mic_before_away is false and the return
  // sends "mic false".
  with(r2, [](call::Call& c, auto&) {
    c.mic_on = true;
    c.mic_held = true;
    c.hold_key_down = true;
  });
  go_to(r2, "r1");
  EXPECT_FALSE(read(r2).mic_before_away);
  EXPECT_FALSE(read(r2).mic_held);
  script->calls.clear();
  go_to(*sh().call, "r2");
  EXPECT_EQ(script->count("mic false"), 1u);
  EXPECT_EQ(script->count("mic true"), 0u);
}

TEST_F(AwayTest, EndOfEitherCall) {
  auto r2 = in_room("r2", {"u2:dev"});
  go_to(r2, "r1");
  answer_join(join_info("u1:dev"));
  send_to(1, fenla_core::event::Connected{"room-r1", "u1:dev", {"u5:dev"}});
  send_to(1, fenla_core::event::ParticipantJoined{"u5:dev", "Cy"});
  auto r1 = *sh().call;

  // The held call ends: the current one says so.
  send_to(0, fenla_core::event::Disconnected{"server ended it", false});
  // The final `false` in the Disconnected event makes this an end and not a drop to rejoin from.
  // The held place is freed, and the current call loses its held_call_name along with showing the
  // toast.
  t.advance(seconds(1));
  EXPECT_FALSE(is_held(r2));
  ASSERT_TRUE(read(r1).toast);
  EXPECT_EQ(read(r1).toast->text, "The call in Room r2 ended");
  EXPECT_EQ(read(r1).held_call_name, std::nullopt);
}

TEST_F(AwayTest, HeldCallComesBackWhenTheCurrentOneEnds) {
  auto r2 = in_room("r2", {"u2:dev"});
  go_to(r2, "r1");
  auto r1 = *sh().call;
  answer_join(join_info("u1:dev"));
  send_to(1, fenla_core::event::Connected{"room-r1", "u1:dev", {"u5:dev"}});
  send_to(1, fenla_core::event::ParticipantJoined{"u5:dev", "Cy"});
  // Counting from here shows that r1 adds one entry when it ends, while r2, back from hold, adds
  // none until it ends itself.
  const size_t history_before = sh().store.history.size();
  with(r1, [](call::Call& c, auto& cx) { c.leave(false, cx); });
  t.advance(seconds(11));
  EXPECT_TRUE(is_current(r2));
  EXPECT_FALSE(read(r2).away);
  EXPECT_EQ(sh().store.history.size(), history_before + 1);

  // Its own end writes it into the history once, with its away and back.
  with(r2, [](call::Call& c, auto& cx) { c.leave(false, cx); });
  t.advance(seconds(11));
  ASSERT_EQ(sh().store.history.size(), history_before + 2);
  // New entries go to the front of the history, so front() is r2's, the call that ended last.
  const auto& item = sh().store.history.front();
  std::vector<Kind> kinds;
  for (const auto& e : item.events) kinds.push_back(e.what);
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), Kind::stepped_away), kinds.end());
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), Kind::came_back), kinds.end());
}

// An empty held call is left after a while, but a connection that is being restored may report
// members as gone, so the leaving has to wait until reconnecting is over.
TEST_F(AwayTest, HeldCallWhoseLastMemberLeftIsLeftOnceNotWhileReconnecting) {
  auto r2 = in_room("r2", {"u2:dev"});
  go_to(r2, "r1");
  script->calls.clear();
  script->reconnecting = true;
  send_to(0, fenla_core::event::ParticipantLeft{"u2:dev"});
  t.advance(seconds(5));
  EXPECT_EQ(script->count("disconnect"), 0u) << "left while reconnecting";
  // No new event follows this change, so the call must notice by itself, as time passes, that it
  // may now leave.
  script->reconnecting = false;
  t.advance(seconds(2));
  EXPECT_EQ(script->count("disconnect"), 1u);
  // Ten more seconds show that the check does not send a second disconnect for a call already
  // left.
  t.advance(seconds(10));
  EXPECT_EQ(script->count("disconnect"), 1u);
}

}  // namespace
}  // namespace fenla_desktop::testing
