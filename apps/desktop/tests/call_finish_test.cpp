// Leaving a call and writing it into the history, never waiting for ever.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/log.h"
#include "call_fixture.h"

namespace fenla_desktop::testing {
namespace {

namespace ev = fenla_core::event;
using call::Phase;

// Drives a call through the fixture's scripted engine to its end and checks the history item the
// Shell holds afterwards. Each test sends engine events, moves the test clock with t.advance,
// leaves, and then reads history(). The engine's answers for traffic and flush come from the
// shared script, so they must be in place before the leave asks for them. The tests also cover how
// long an item may be held back and that late answers add no second one.
class CallFinish : public CallFixture {
 protected:
  // The reference points into the live Shell, so an item taken from it must not be used after
  // something changes the list.
  const std::vector<store::HistoryItem>& history() { return shell.read(t.app()).store.history; }
  // Running until parked does not move the clock, so a leave that has something to wait for is
  // still pending on return. With wait false the call finishes at once.
  void leave(const kiln::Entity<call::Call>& c, bool wait = true) {
    with(c, [&](call::Call& call, auto& cx) { call.leave(wait, cx); });
    t.run_until_parked();
  }
  // A file that cannot be opened gives an empty string, which makes the key checks fail instead of
  // crashing the test.
  std::string local_json() {
    std::ifstream in(data_dir / "local.json");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(CallFinish, JoinAndLeaveWritesOneItemAndBringsHomeBack) {
  // The capture has to exist before the call starts, since the last check looks for a line logged
  // along the way.
  base::log::Capture log("fenla_desktop=debug");
  auto c = start();
  EXPECT_EQ(status(c), "Joining…");
  answer_join(join_info("u1:dev"));
  send(ev::Connected{"room-r1", "u1:dev", {}});
  EXPECT_FALSE(status(c));
  script->traffic = {{"RM_1", 1200, 3400}};
  send(ev::ParticipantJoined{"ann:1", "Ann Lee"});
  // Ann leaves 3 s after the connection and the call goes on for 2 s more, hence 3 for her event
  // and 3 + 2 = 5 for the duration.
  t.advance(std::chrono::seconds(3));
  send(ev::ParticipantLeft{"ann:1"});
  t.advance(std::chrono::seconds(2));
  with(c, [](call::Call& call, auto& cx) { call.leave_now(cx); });
  t.run_until_parked();

  EXPECT_FALSE(shell.read(t.app()).call);
  // An assertion that stops the test, because the lines below index the list.
  ASSERT_EQ(history().size(), 1u);
  const auto& item = history()[0];
  EXPECT_EQ(item.room_id, "r1");
  EXPECT_GT(item.started, 0u);
  EXPECT_EQ(item.duration_secs, 5u);
  EXPECT_EQ(item.people, std::vector<std::string>{"Ann Lee"});
  ASSERT_EQ(item.events.size(), 2u);
  EXPECT_EQ(item.events[0].what, store::CallEventKind::joined);
  EXPECT_EQ(item.events[0].at, 0u);
  EXPECT_EQ(item.events[1].what, store::CallEventKind::left);
  EXPECT_EQ(item.events[1].at, 3u);
  // The principal is the part of the identity "u1:dev" before the colon.
  EXPECT_EQ(item.traffic_principal, "u1");
  ASSERT_EQ(item.traffic.size(), 1u);
  EXPECT_EQ(item.traffic[0].room_sid, "RM_1");

  // The keys are matched as raw text, so the space after each colon counts as well as the value.
  const auto file = local_json();
  for (const char* key :
       {"\"room_id\": \"r1\"", "\"started\"", "\"duration_secs\": 5", "\"people\"",
        "\"traffic_principal\": \"u1\"", "\"room_sid\": \"RM_1\"", "\"at\": 3"}) {
    SCOPED_TRACE(key);
    EXPECT_NE(file.find(key), std::string::npos);
  }
  EXPECT_EQ(shell.read(t.app()).store.history.size(), 1u);
  // Opening the home window may still be under way at this point, so either state passes.
  EXPECT_TRUE(shell.read(t.app()).home_window || shell.read(t.app()).home_opening);
  EXPECT_TRUE(log.contains(
      base::log::Level::debug, "fenla_desktop::call",
      "call windows: capsule false, 0 screen shares (0 fullscreen), call window false"));
}

// The program ended mid-call and joined again: the room still holds the earlier session, and
// the transcript's history brings back its lines. Each identity of the user's own account is the
// user; everybody else is named by their member, or by who they were while in the call.
TEST_F(CallFinish, EveryOwnSessionIsTheUserAndOthersKeepTheirNames) {
  auto c = connected({"u1:5131670c", "ann:1"});
  send(ev::ParticipantJoined{"u1:5131670c", "Me Myself"});
  send(ev::ParticipantJoined{"ann:1", "Ann Lee"});
  send(ev::ParticipantJoined{"cy:1", "Cy Young"});
  send(ev::ParticipantLeft{"cy:1"});
  // Only Ann is left: Cy has gone and the user's earlier session is not a member.
  ASSERT_EQ(read(c).members.size(), 1u) << "the user's earlier session shows as someone else";

  struct Case {
    std::string speaker;
    std::string name;
    bool mine;
  };
  // The part before the colon has to match as a whole. "ann:7" finds Ann through "ann", while
  // "u10:1" must not pass for "u1". The script's list for was_me stays empty, so the engine gives
  // no help with the user's own sessions.
  const std::vector<Case> cases = {
      {"u1:dev", "Me Myself", true},         // this session
      {"u1:5131670c", "Me Myself", true},    // the earlier run of the program
      {"u1", "Me Myself", true},             // the account without a session suffix
      {"ann:1", "Ann Lee", false},           // a member
      {"ann:7", "Ann Lee", false},           // a member's other session
      {"cy:1", "Cy Young", false},           // someone who has left
      {"zed:1", "zed:1", false},             // never seen in the call
      {"u10:1", "u10:1", false},             // another account that starts like the user's
  };
  // Line times are absolute milliseconds, so they are built from the moment of connection: the
  // first line falls 1 s after it and the eighth 8 s after it.
  const uint64_t start_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          read(c).connected_at->first.time_since_epoch())
          .count());
  for (size_t i = 0; i < cases.size(); ++i) {
    fenla_protocol::TranscriptLine line;
    line.id = i + 1;
    line.speaker = cases[i].speaker;
    line.at_ms = start_ms + 1000 * (i + 1);
    line.text = "line " + std::to_string(i);
    line.done = true;
    send(ev::TranscriptLine{"ann:1", line, true});
  }
  with(c, [](call::Call& call, auto& cx) { call.leave_now(cx); });
  t.run_until_parked();

  ASSERT_EQ(history().size(), 1u);
  const auto& item = history()[0];
  // Cy stays listed after leaving, but speakers known only from the transcript, "zed:1" and
  // "u10:1", do not count as people.
  EXPECT_EQ(item.people, (std::vector<std::string>{"Ann Lee", "Cy Young"}));
  ASSERT_EQ(item.transcript.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].speaker);
    EXPECT_EQ(item.transcript[i].who, cases[i].name);
    EXPECT_EQ(item.transcript[i].mine, cases[i].mine);
  }
}

TEST_F(CallFinish, NeverConnectedHasNoStartAndNoTraffic) {
  auto c = start();
  // The engine offers traffic although the call never connected; the item has to leave it out.
  script->traffic = {{"RM_1", 1, 1}};
  leave(c);
  // An unanswered join still gets its item, with a start of 0.
  ASSERT_EQ(history().size(), 1u);
  EXPECT_EQ(history()[0].started, 0u);
  EXPECT_EQ(history()[0].duration_secs, 0u);
  EXPECT_TRUE(history()[0].traffic.empty());
}

TEST_F(CallFinish, LeavingDuringARejoinCancelsTheJoinAndWritesOnce) {
  auto c = connected();
  // This drop makes the call ask for a new join, which is left waiting when the user leaves.
  send(ev::Disconnected{"SignalClose", true});
  leave(c);
  EXPECT_EQ(history().size(), 1u);
  ASSERT_FALSE(script->pending_joins.empty());
  // The answer arrives after the leave. Acting on it would add a second "connect u1:dev" to the
  // one from the first join.
  script->pending_joins.back().send(join_info("u1:dev"));
  t.run_until_parked();
  EXPECT_EQ(script->count("connect u1:dev"), 1u);
  EXPECT_EQ(history().size(), 1u);
}

TEST_F(CallFinish, UnconfirmedTranscriptStopFinishesAfterTenSeconds) {
  auto c = connected();
  send(ev::TranscriptionStarted{4});
  leave(c);
  // The phase changes at once; only the history item is held back for the missing stop.
  EXPECT_EQ(read(c).phase, Phase::ended);
  EXPECT_TRUE(history().empty());
  // 9999 ms is the last moment before the limit, and the next millisecond completes the ten
  // seconds.
  t.advance(std::chrono::milliseconds(9999));
  EXPECT_TRUE(history().empty());
  t.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(history().size(), 1u);
  t.advance(std::chrono::seconds(30));
  EXPECT_EQ(history().size(), 1u);
}

TEST_F(CallFinish, ConfirmedStopAndFlushFinishAtOnce) {
  auto c = connected();
  auto [tx, rx] = base::async::oneshot::channel<base::async::Unit>();
  // The engine hands this receiver out once, so it must be set before the leave.
  script->flush = std::move(rx);
  send(ev::TranscriptionStarted{4});
  // With the stop confirmed beforehand, the flush is all the leave still waits for.
  send(ev::TranscriptionStopped{std::nullopt, 4, false});
  leave(c);
  EXPECT_TRUE(history().empty());
  // The clock has not moved since the leave, so the item comes from the flush and not from the
  // time limit.
  tx.send(base::async::Unit{});
  t.run_until_parked();
  EXPECT_EQ(history().size(), 1u);
}

TEST_F(CallFinish, NeverCompletingFlushFinishesTenSecondsAfterTheLeave) {
  auto c = connected();
  auto [tx, rx] = base::async::oneshot::channel<base::async::Unit>();
  script->flush = std::move(rx);
  leave(c);
  t.advance(std::chrono::milliseconds(9999));
  EXPECT_TRUE(history().empty());
  t.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(history().size(), 1u);
  // A flush that completes after the limit must not write the item again.
  tx.send(base::async::Unit{});
  t.advance(std::chrono::seconds(20));
  EXPECT_EQ(history().size(), 1u);
}

TEST_F(CallFinish, SecondLeaveWaitsAndALeaveNowFinishesAPendingOne) {
  auto c = connected();
  send(ev::TranscriptionStarted{4});
  leave(c);
  // A second waiting leave neither cuts the first one short nor adds an item of its own.
  leave(c);
  EXPECT_TRUE(history().empty());
  leave(c, /*wait=*/false);
  EXPECT_EQ(history().size(), 1u);
  // The limit of the earlier leaves passes here and must find nothing left to write.
  t.advance(std::chrono::seconds(20));
  EXPECT_EQ(history().size(), 1u);
}

TEST_F(CallFinish, TheTwoHundredAndFirstItemDropsTheOldest) {
  shell.update(t.app(), [](Shell& s, auto&) {
    // The newest item comes first, so old199 at the back is the oldest. Adding "r1" in front makes
    // 201, and dropping old199 leaves "r1" and old0 to old198, which is 200.
    for (int i = 0; i < 200; ++i) {
      store::HistoryItem h;
      h.room_id = "old" + std::to_string(i);
      s.store.history.push_back(h);
    }
  });
  auto c = start();
  leave(c);
  ASSERT_EQ(history().size(), 200u);
  EXPECT_EQ(history().front().room_id, "r1");
  EXPECT_EQ(history().back().room_id, "old198");
}

TEST_F(CallFinish, OwnRecordingIsKeptWithItsVoicesFolder) {
  auto c = connected();
  const auto path = (data_dir / "rec.m4a").string();
  // The folder is named after the recording without its extension: "rec.m4a" goes with "rec
  // voices".
  std::filesystem::create_directories(data_dir / "rec voices");
  t.advance(std::chrono::seconds(2));
  send(ev::RecordingStarted{path, false});
  // The recording starts 2 s into the call and runs for 7 s. No stop event is sent, so the leave
  // itself has to close it and add the stopped_recording event.
  t.advance(std::chrono::seconds(7));
  leave(c);
  ASSERT_EQ(history().size(), 1u);
  ASSERT_EQ(history()[0].recordings.size(), 1u);
  const auto& r = history()[0].recordings[0];
  EXPECT_EQ(r.path, path);
  EXPECT_EQ(r.duration_secs, 7u);
  EXPECT_EQ(r.at_ms, 2000);
  EXPECT_EQ(r.at, 2u);
  EXPECT_EQ(r.voices, (data_dir / "rec voices").string());
  EXPECT_EQ(history()[0].events.back().what, store::CallEventKind::stopped_recording);
}

TEST_F(CallFinish, QuitLeavesEveryCallAtOnce) {
  auto c = connected();
  send(ev::TranscriptionStarted{4});
  // Declared outside the update, so the returned tasks are still held while the app runs on.
  std::vector<base::async::Task<void>> closings;
  shell.update(t.app(),
               [&](Shell& s, kiln::Context<Shell>& cx) { closings = s.leave_calls_for_quit(cx); });
  t.run_until_parked();
  EXPECT_EQ(closings.size(), 1u);
  // The transcript stop is unconfirmed and would hold an ordinary leave for ten seconds, yet the
  // item is there without the clock moving.
  EXPECT_EQ(history().size(), 1u);
  EXPECT_EQ(read(c).phase, Phase::ended);
}

}  // namespace
}  // namespace fenla_desktop::testing
