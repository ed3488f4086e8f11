/*
 * Drives a call from its first join to its end against a scripted engine. A test starts a call
 * through the shell, answers the waiting join by hand with a room or an HTTP error, sends engine
 * events, and then reads the outcome from the call, the shell and the script's record. Time is
 * stepped by the test, so retries are proved by the number of recorded joins before and after a
 * wait. An answer needs a join that is waiting, so it comes after a start or after a loss that
 * made the call join again.
 */
#include <gtest/gtest.h>

#include "base/log.h"
#include "call_fixture.h"
#include "fenla_core/http.h"
#include "fenla_desktop/shell/views.h"

namespace fenla_desktop::testing {
namespace {

namespace ev = fenla_core::event;
using call::Phase;

// The text is the same for every status, so tests that use different codes differ in the code
// alone and not in the message they look for.
base::Error http_error(uint16_t status) {
  return base::Error(fenla_core::http::RequestError(status, "Request failed"));
}

class CallJoin : public CallFixture {};

TEST_F(CallJoin, StartsJoiningWithOneJoinAndTheInitialState) {
  auto c = start();
  const auto& call = read(c);
  EXPECT_EQ(call.phase, Phase::joining);
  EXPECT_EQ(call.permission_prompt, 2);
  EXPECT_EQ(call.camera, call::CameraState::off);
  EXPECT_FALSE(call.sharing);
  EXPECT_EQ(call.share_preset, (share_picker::SharePreset{15, false}));
  EXPECT_TRUE(call.members.empty());
  EXPECT_FALSE(call.notice);
  const auto& me = call.me.read(t.app());
  // The identity stays empty until the join is answered; the name is known earlier because it
  // comes from the session.
  EXPECT_EQ(me.identity, "");
  EXPECT_EQ(me.name, "Me Myself");
  EXPECT_TRUE(me.is_me);
  EXPECT_TRUE(me.muted);
  EXPECT_FALSE(me.last_active);
  EXPECT_FALSE(call.mic_on);
  EXPECT_EQ(script->join_rooms, std::vector<std::string>{"r1"});
  EXPECT_EQ(script->count("traffic on"), 1u);
  EXPECT_EQ(script->count("mic false"), 1u) << "the engine is told the call starts muted";
  EXPECT_EQ(status(c), "Joining…");
}

TEST_F(CallJoin, SecondStartWhileACallExistsChangesNothing) {
  auto c = start();
  start("r2", "Other");
  // Comparing the handles shows that the first call was kept, not replaced by a new one for r2.
  EXPECT_EQ(*shell.read(t.app()).call, c);
  EXPECT_EQ(script->join_rooms.size(), 1u);
}

TEST_F(CallJoin, SignedOutKeepsTheRoomForAfterSignIn) {
  shell.update(t.app(), [](Shell& s, kiln::Context<Shell>&) { s.session.token.reset(); });
  shell.update(t.app(), [](Shell& s, kiln::Context<Shell>& cx) {
    s.start_call(JoinTarget{"r9", "Nine", false}, cx);
  });
  t.run_until_parked();
  EXPECT_FALSE(shell.read(t.app()).call);
  // An assertion that stops the test, because the next line reads through the optional.
  ASSERT_TRUE(shell.read(t.app()).sign_in);
  EXPECT_EQ(shell.read(t.app()).sign_in->room, "r9");
}

// Home gives way to a call that starts, and only to one: a start that asks for sign-in first, or
// that is dropped because a call runs (Home opened from the menu during it), leaves it open.
TEST_F(CallJoin, HomeMakesWayOnlyForACallThatStarts) {
  // Returns the window's id so a caller can compare it later. It uses EXPECT because ASSERT
  // returns without a value, which a lambda that returns one cannot do; callers check the id
  // themselves before they use it.
  auto open_home = [&] {
    shell.update(t.app(), [](Shell& s, kiln::Context<Shell>& cx) { s.open_home(cx); });
    t.run_until_parked();
    auto id = shell.read(t.app()).home_window;
    EXPECT_TRUE(id && t.app().window(*id));
    return id;
  };
  auto start_in = [&](const char* room) {
    shell.update(t.app(), [&](Shell& s, kiln::Context<Shell>& cx) {
      s.start_call(JoinTarget{room, room, false}, cx);
    });
    t.run_until_parked();
  };
  {
    SCOPED_TRACE("signed out");
    // A copy, so that the token can be put back once this part has run signed out.
    const auto token = shell.read(t.app()).session.token;
    shell.update(t.app(), [](Shell& s, kiln::Context<Shell>&) { s.session.token.reset(); });
    auto home = open_home();
    start_in("r0");
    EXPECT_FALSE(shell.read(t.app()).call);
    EXPECT_EQ(shell.read(t.app()).home_window, home);
    ASSERT_TRUE(home && t.app().window(*home));
    // Undoes this part for the next one: the window goes, the shell forgets its id, the token
    // returns and the waiting sign-in is cleared. With the token still missing, the next start
    // would ask for sign-in again.
    t.app().window(*home)->remove_window();
    shell.update(t.app(), [&](Shell& s, kiln::Context<Shell>&) {
      s.forget_home_window(*home);
      s.session.token = token;
      s.sign_in.reset();
    });
    t.run_until_parked();
  }
  {
    SCOPED_TRACE("a call starts");
    auto home = open_home();
    start_in("r1");
    ASSERT_TRUE(shell.read(t.app()).call);
    EXPECT_FALSE(shell.read(t.app()).home_window);
    ASSERT_TRUE(home);
    // The old id is still held here, and looking it up finds no window any more.
    EXPECT_FALSE(t.app().window(*home)) << "the Home window is closed";
    EXPECT_TRUE(read(*shell.read(t.app()).call).windows.capsule_window) << "the call's own window shows";
    EXPECT_FALSE(t.platform().quit_requested());
  }
  {
    // Builds on the part above, whose call in r1 still runs. That is why the join list holds r1
    // alone after a start in r2, and why the parts cannot be reordered.
    SCOPED_TRACE("a call already runs");
    auto home = open_home();
    start_in("r2");
    EXPECT_EQ(script->join_rooms, std::vector<std::string>{"r1"});
    EXPECT_EQ(shell.read(t.app()).home_window, home);
    EXPECT_TRUE(home && t.app().window(*home));
  }
}

// The principal is the part of the identity before the colon: "u1:device" gives "u1". A one-time
// room takes the server's name, so "Call" becomes "Team sync".
TEST_F(CallJoin, AnswerConnectsWithTheIdentityAndPrincipal) {
  auto c = start("r1", "Call", /*one_time=*/true);
  answer_join(join_info("u1:device", "Team sync"));
  EXPECT_EQ(script->count("connect u1:device"), 1u);
  EXPECT_EQ(read(c).principal_id, "u1");
  EXPECT_EQ(read(c).room_name, "Team sync");
  EXPECT_EQ(read(c).me.read(t.app()).identity, "u1:device");
}

// With no colon the whole identity "u7" is the principal, and a saved room ignores the name the
// server sends.
TEST_F(CallJoin, SavedRoomKeepsItsNameAndWholeIdentityIsThePrincipal) {
  auto c = start("r1", "Design", /*one_time=*/false);
  answer_join(join_info("u7", "Server name"));
  EXPECT_EQ(read(c).room_name, "Design");
  EXPECT_EQ(read(c).principal_id, "u7");
}

TEST_F(CallJoin, MicrophonePromptShowsUntilAnswered) {
  auto c = start();
  send(ev::PermissionPrompt{0});
  EXPECT_EQ(status(c), "Allow microphone access in the macOS prompt");
  // The notice is stored but hidden, since the prompt ranks above it in the status; it appears
  // once the join's answer ends the prompt.
  with(c, [](call::Call& call, auto& cx) { call.set_notice("something", std::monostate{}, cx); });
  EXPECT_EQ(status(c), "Allow microphone access in the macOS prompt");
  answer_join(join_info("u1"));
  EXPECT_EQ(status(c), "something");
}

TEST_F(CallJoin, FirstJoinFailureIsANoticeWithoutRetry) {
  base::log::Capture log("fenla_desktop=debug");
  auto c = start();
  // The rejoin test below retries on this same 429. Here the call has never been connected, so the
  // failure is final.
  answer_join(http_error(429));
  EXPECT_EQ(read(c).phase, Phase::joining);
  ASSERT_TRUE(read(c).notice);
  EXPECT_EQ(*read(c).notice, "Request failed");
  // Twice the longest retry wait of 30 seconds, so a scheduled retry would have shown itself.
  t.advance(std::chrono::seconds(60));
  EXPECT_EQ(script->join_rooms.size(), 1u);
  EXPECT_TRUE(log.contains(base::log::Level::warn, "fenla_desktop::call", "Request failed"));
}

TEST_F(CallJoin, ExpiredSessionLeavesAtOnceAndKeepsTheRoom) {
  auto c = start();
  answer_join(http_error(401));
  t.run_until_parked();
  EXPECT_FALSE(shell.read(t.app()).call);
  const auto& s = shell.read(t.app());
  EXPECT_FALSE(s.session.token);
  ASSERT_TRUE(s.sign_in);
  EXPECT_EQ(s.sign_in->room, "r1");
  EXPECT_TRUE(window_titled(t.app(), kSignInTitle)) << "the sign-in window opens";
  // The attempt still enters the history, with zero start and duration because it never connected.
  ASSERT_EQ(s.store.history.size(), 1u);
  const auto& item = s.store.history.front();
  EXPECT_EQ(item.room_id, "r1");
  EXPECT_EQ(item.started, 0u);
  EXPECT_EQ(item.duration_secs, 0u);
  EXPECT_TRUE(item.traffic.empty());
}

TEST_F(CallJoin, RejoinBacksOffAndKeepsTheFirstConnection) {
  base::log::Capture log("fenla_desktop=debug");
  auto c = connected({});
  send(ev::ParticipantJoined{"ann:1", "Ann Lee"});
  send(ev::ParticipantJoined{"bob:1", "Bob Stone"});
  // Copied before the loss, to be compared with the value after the rejoin.
  const auto first = read(c).connected_at;
  ASSERT_TRUE(first);

  send(ev::Disconnected{"ServerShutdown", true});
  EXPECT_EQ(read(c).phase, Phase::joining);
  EXPECT_EQ(status(c), "Reconnecting…");
  // The first rejoin goes out at once; waiting begins when an attempt fails.
  EXPECT_EQ(script->join_rooms.size(), 2u);

  // Seven 429s: retried after 1, 2, 4, 8, 15, 30 and 30 seconds.
  const std::vector<int> waits = {1, 2, 4, 8, 15, 30, 30};
  for (int wait : waits) {
    SCOPED_TRACE(wait);
    const size_t before = script->join_rooms.size();
    answer_join(http_error(429));
    // Stops one millisecond short and then steps over the edge, which pins the exact delay: after
    // the third failure there is no join at 3.999 s and one at 4 s.
    t.advance(std::chrono::seconds(wait) - std::chrono::milliseconds(1));
    EXPECT_EQ(script->join_rooms.size(), before);
    t.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(script->join_rooms.size(), before + 1);
  }
  EXPECT_TRUE(
      log.contains(base::log::Level::info, "fenla_desktop::call", "joining again: Request failed"));
  EXPECT_EQ(status(c), "Reconnecting…");

  answer_join(join_info("u1:dev"));
  // The new connection lists Ann but not Bob, so Bob, who was there before the loss, is removed
  // and recorded as having left.
  send(ev::Connected{"room-r1", "u1:dev", {"ann:1"}});
  EXPECT_EQ(read(c).phase, Phase::connected);
  EXPECT_EQ(read(c).rejoining, 0u);
  // The waits add up to 90 seconds, yet the connection time is still the first one, so an outage
  // does not restart the call's clock.
  EXPECT_EQ(read(c).connected_at->second, first->second);
  ASSERT_EQ(read(c).members.size(), 1u);
  EXPECT_EQ(member(c, 0).name, "Ann Lee");
  EXPECT_EQ(read(c).events.back().what, store::CallEventKind::left);
  EXPECT_EQ(read(c).events.back().who, "Bob Stone");
}

TEST_F(CallJoin, RoomDeletedIsANoticeWithoutRetry) {
  auto c = connected({});
  // The false flag marks a loss that is not to be rejoined. The call stays in its connected phase
  // and shows the reason.
  send(ev::Disconnected{"RoomDeleted", false});
  EXPECT_EQ(read(c).notice, "disconnected: RoomDeleted");
  EXPECT_EQ(read(c).phase, Phase::connected);
  t.advance(std::chrono::seconds(60));
  EXPECT_EQ(script->join_rooms.size(), 1u);
}

TEST_F(CallJoin, RejoinableLossWhileStillJoiningIsANotice) {
  auto c = start();
  // The flag allows a rejoin, but there was no connection to go back to, so the loss is reported
  // like a failed first join.
  send(ev::Disconnected{"SignalClose", true});
  EXPECT_EQ(read(c).notice, "disconnected: SignalClose");
  EXPECT_EQ(read(c).rejoining, 0u);
}

TEST_F(CallJoin, AnswerAfterLeavingIsDropped) {
  auto c = start();
  with(c, [](call::Call& call, auto& cx) { call.leave(true, cx); });
  t.run_until_parked();
  // Leaving does not withdraw the request: the script still holds its sender, so a late answer can
  // reach a call that has ended. It must neither connect nor change the phase.
  ASSERT_EQ(script->pending_joins.size(), 1u);
  script->pending_joins.front().send(join_info("u1"));
  t.run_until_parked();
  EXPECT_EQ(script->count("connect u1"), 0u);
  EXPECT_EQ(read(c).phase, Phase::ended);
}

TEST_F(CallJoin, DefaultOriginUsesTheEnginesFailoverPair) {
  shell.update(t.app(), [](Shell& s, kiln::Context<Shell>&) {
    // Written with a trailing slash, which must not stop it from being recognised as the default.
    // An absent origin in the join leaves the choice of server to the engine.
    s.session.server = "https://fenlameet.com/";
  });
  start();
  ASSERT_EQ(script->join_origins.size(), 1u);
  EXPECT_FALSE(script->join_origins[0]);
}

}  // namespace
}  // namespace fenla_desktop::testing
