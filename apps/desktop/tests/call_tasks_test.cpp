// The call's small entry points for the views and its waiting tasks: "Stop for everyone", and a
// Call that goes away while its tasks still wait.
#include <gtest/gtest.h>

#include <chrono>

#include "call_fixture.h"
#include "support/product_server.h"

namespace fenla_desktop::testing {
namespace {

using std::chrono::seconds;

class CallTasks : public CallFixture {};

// The route depends on who transcribes: another member gets a Stop message, this Mac stops its own
// engine, and with nobody transcribing nothing is sent.
TEST_F(CallTasks, StopForEveryoneReachesWhoeverTranscribes) {
  struct Row {
    const char* name;
    std::optional<call::Transcriber> transcriber;
    size_t messages;
    size_t local_stops;
  } rows[] = {
      {"another member", call::Transcriber{"u2:dev", "Ann Lee", nullptr, false}, 1, 0},
      {"this Mac", call::Transcriber{"u1:dev", "Me Myself", nullptr, true}, 0, 1},
      {"nobody", std::nullopt, 0, 0},
  };
  auto c = connected({"u2:dev"});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The script gathers across rows, so both records are emptied to make the counts below belong
    // to one row.
    script->messages.clear();
    script->calls.clear();
    with(c, [&](call::Call& call, auto& cx) {
      call.transcriber = row.transcriber;
      call.stop_transcript_for_everyone(cx);
    });
    ASSERT_EQ(script->messages.size(), row.messages);
    if (row.messages) {
      EXPECT_EQ(script->messages[0].first, "u2:dev");
      EXPECT_TRUE(std::holds_alternative<fenla_protocol::TranscriptMessage::Stop>(
          script->messages[0].second.body));
      EXPECT_TRUE(read(c).transcriber) << "nothing changes here until the engine says so";
    }
    EXPECT_EQ(script->count("stop transcribing"), row.local_stops);
  }
}

TEST_F(CallTasks, CallGoneWhileEveryTaskWaitsChangesNothing) {
  // Declared outside the inner block so that it outlives the call whose request it leaves hanging.
  support::ProductServer server;
  server.route("/api/rooms/r1/poke", support::Reply::hang());
  shell.update(t.app(), [&](Shell& s, kiln::Context<Shell>&) { s.session.server = server.origin(); });
  {
    // The handle lives only in this block. Together with the shell dropping its calls below, that
    // releases the Call; a handle kept longer would hold it alive and the test would prove
    // nothing.
    auto c = connected({"u2:dev"});
    send(fenla_core::event::ParticipantJoined{"u2:dev", "Ann Lee"});
    with(c, [](call::Call& call, auto& cx) {
      call.copy_invite_link(cx);
      call::show_flash(call, call::Toast{"Hello", std::nullopt, 0}, cx);
      call.receive_poke(call::PokeInvite{"r9", "Room r9", "Bo", 1, false}, cx);
      call.poke("u2", "Ann Lee", cx);  // its server never answers
      call.step_away(true, cx);
    });
    send(fenla_core::event::ParticipantLeft{"u2:dev"});  // the hold watch starts
    script->reconnecting = true;
    shell.update(t.app(), [](Shell& s, kiln::Context<Shell>& cx) {
      s.call.reset();
      s.second_call.reset();
      s.leaving_calls.clear();
      cx.notify();
    });
  }
  t.run_until_parked();
  // Timers of up to 700 s come due here, the 6 s toast among them, with their Call already gone. A
  // task that relied on it would fail now.
  t.advance(seconds(700));
  EXPECT_FALSE(shell.read(t.app()).call);
}

}  // namespace
}  // namespace fenla_desktop::testing
