// Pokes against the loopback product server: the request, its answers and marks, the room id
// kept in one path segment; and invitations from others: sound, order, poke-overs, expiry.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "apple/event_source.h"
#include "base/json.h"
#include "call_fixture.h"
#include "support/product_server.h"

namespace fenla_desktop::testing {
namespace {

using std::chrono::seconds;

// Sends pokes through a call to a real loopback HTTP server, and feeds pokes from others in as
// engine events. The constructor puts the server's origin and token into the shell's session
// before a call starts, so the call's request finds its way there. Answers come over a socket, so
// tests pump until a toast appears and then read the mark in `poked`; incoming pokes are checked
// straight after `send`, through `poke_invite` and the recorded sounds.
class PokeTest : public CallFixture {
 protected:
  PokeTest() {
    shell.update(t.app(), [&](Shell& s, kiln::Context<Shell>&) {
      s.session.server = server.origin();
      s.session.token = std::string(support::ProductServer::kSessionToken);
    });
    // Recorded sounds are reached through free functions, outside the fixture, so the state is
    // reset on both sides of a test. Exact ring counts below need a clean start.
    apple::control::reset_event_sources();
  }
  ~PokeTest() override { apple::control::reset_event_sources(); }

  // The member's identity is "u123:dev", while a poke names the principal "u123", the part before
  // the colon.
  kiln::Entity<call::Call> in_room(std::string room, std::string name = "Design") {
    auto c = start(room, name);
    answer_join(join_info("u1:dev"));
    send(fenla_core::event::Connected{"room-" + room, "u1:dev", {"u123:dev"}});
    send(fenla_core::event::ParticipantJoined{"u123:dev", "Ann Lee"});
    return c;
  }
  void poke(const kiln::Entity<call::Call>& c, const std::string& principal,
            const std::string& name = "Ann Lee") {
    with(c, [&](call::Call& call, auto& cx) { call.poke(principal, name, cx); });
  }
  std::optional<call::Toast> toast(const kiln::Entity<call::Call>& c) { return read(c).toast; }

  support::ProductServer server;
};

TEST_F(PokeTest, OneRequestWithTheTokenAndThePrincipal) {
  // Both flags are true here, and the expected toast is "Ann is poked": `reached` wins over
  // `here`.
  server.route("/api/rooms/r1/poke",
               support::Reply::text(200, R"({"reached":true,"here":true})", "application/json"));
  auto c = in_room("r1");
  poke(c, "u123");
  poke(c, "u123");  // while the first is on its way
  // The mark is set before an answer exists, which is what makes the second poke a no-op.
  EXPECT_EQ(read(c).poked.at("u123"), call::PokeState::poking);
  ASSERT_TRUE(pump_until([&] { return toast(c).has_value(); })) << "no answer reached the call";
  const auto seen = server.seen("/api/rooms/r1/poke");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].request.method, "POST");
  EXPECT_EQ(seen[0].request.header("Authorization"),
            "Bearer " + std::string(support::ProductServer::kSessionToken));
  EXPECT_EQ(seen[0].request.body, R"({"principal":"u123"})");
  EXPECT_EQ(toast(c)->text, "Ann is poked");
  EXPECT_EQ(read(c).poked.at("u123"), call::PokeState::poked);
}

TEST_F(PokeTest, AnswersDecideTheMarkAndTheToast) {
  struct Row {
    const char* name;
    int status;
    const char* body;
    // An empty mark means the principal must be absent from `poked`, not present with some neutral
    // state.
    std::optional<call::PokeState> mark;
    const char* toast;  // a prefix for the failure
    uint8_t kind;
  } rows[] = {
      {"reached", 200, R"({"reached":true})", call::PokeState::poked, "Ann is poked", 0},
      {"already here", 200, R"({"here":true})", std::nullopt, "Ann is in the call already", 0},
      {"reached as a string", 200, R"({"reached":"yes"})", call::PokeState::not_in_call,
       "Can't reach Ann: not in a call", 0},
      {"reached as a number", 200, R"({"reached":1,"here":1})", call::PokeState::not_in_call,
       "Can't reach Ann: not in a call", 0},
      {"null", 200, "null", call::PokeState::not_in_call, "Can't reach Ann: not in a call", 0},
      {"server failure", 502, R"({"error":"bad gateway"})", std::nullopt, "Couldn't poke Ann: ",
       1},
  };
  auto c = in_room("r1");
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Marks from earlier rows stay in the map, so a new principal per row (p1 to p6) keeps an old
    // mark from blocking the next poke.
    const std::string principal = "p" + std::to_string(++n);
    server.route("/api/rooms/r1/poke", support::Reply::text(row.status, row.body,
                                                            "application/json"));
    // Without this the wait below would be satisfied at once by the previous row's toast.
    with(c, [](call::Call& call, auto&) { call.toast.reset(); });
    // The leading spaces check that the first name is still found: the toasts say "Ann".
    poke(c, principal, "  Ann Lee");
    ASSERT_TRUE(pump_until([&] { return toast(c).has_value(); }));
    EXPECT_TRUE(toast(c)->text.starts_with(row.toast)) << toast(c)->text;
    EXPECT_FALSE(toast(c)->detail);
    EXPECT_EQ(toast(c)->kind, row.kind);
    const auto& poked = read(c).poked;
    if (row.mark) {
      ASSERT_TRUE(poked.contains(principal));
      EXPECT_EQ(poked.at(principal), *row.mark);
    } else {
      EXPECT_FALSE(poked.contains(principal)) << "the member is free to be poked again";
    }
  }
}

// The mark outlives the answer by twelve seconds of test time: at 11 s a poke is ignored and the
// count stays 1, at 12 s the mark is gone and a second request goes out.
TEST_F(PokeTest, MemberCanBePokedAgainOnlyTwelveSecondsAfterTheAnswer) {
  server.route("/api/rooms/r1/poke",
               support::Reply::text(200, R"({"reached":true})", "application/json"));
  auto c = in_room("r1");
  poke(c, "u123");
  ASSERT_TRUE(pump_until([&] { return toast(c).has_value(); }));
  t.advance(seconds(11));
  poke(c, "u123");
  t.run_until_parked();
  EXPECT_EQ(server.count("/api/rooms/r1/poke"), 1u);
  t.advance(seconds(1));
  EXPECT_FALSE(read(c).poked.contains("u123"));
  poke(c, "u123");
  // Waits on the server's count, since a toast alone would not prove that a second request
  // arrived.
  ASSERT_TRUE(pump_until([&] { return server.count("/api/rooms/r1/poke") == 2; }));
}

// Letters, digits and ". ~ _ -" pass unchanged, other characters are percent-encoded: "a/b"
// becomes "a%2Fb". An id that is just "." or ".." is encoded too, because as a bare segment it is
// a path step: "/api/rooms/../poke" can resolve to "/api/poke".
TEST_F(PokeTest, RoomIdStaysOneSegmentOfThePath) {
  struct Row {
    const char* room;
    const char* path;
  } rows[] = {
      {"r.1~a_b-c", "/api/rooms/r.1~a_b-c/poke"},
      {"a/b", "/api/rooms/a%2Fb/poke"},
      {"..", "/api/rooms/%2E%2E/poke"},
      {".", "/api/rooms/%2E/poke"},
      {"a b?x#y", "/api/rooms/a%20b%3Fx%23y/poke"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.room);
    server.route(row.path, support::Reply::text(200, R"({"reached":true})", "application/json"));
    auto c = in_room(row.room);
    poke(c, "u123");
    ASSERT_TRUE(pump_until([&] { return toast(c).has_value(); }));
    EXPECT_EQ(server.count(row.path), 1u);
    EXPECT_EQ(toast(c)->text, "Ann is poked");
    // The call is left before the next row starts one for another room.
    with(c, [](call::Call& call, auto& cx) { call.leave(false, cx); });
    t.run_until_parked();
  }
}

class PokedTest : public PokeTest {
 protected:
  // `at` orders the pokes of a room and ties a poke-over to its poke.
  void poked(const std::string& room, uint64_t at, std::string from = "Ann Lee") {
    send(fenla_core::event::Poked{room, "Room " + room, std::move(from), at});
  }
  void poke_over(const std::string& room, uint64_t at) {
    send(fenla_core::event::PokeOver{room, at});
  }
  size_t rings() const { return apple::control::played_sounds().size(); }
};

TEST_F(PokedTest, NewerPokesRingAndReplaceOlderOnesAreIgnored) {
  auto c = in_room("r2");
  poked("r1", 5);
  ASSERT_TRUE(read(c).poke_invite);
  EXPECT_EQ(*read(c).poke_invite, (call::PokeInvite{"r1", "Room r1", "Ann Lee", 5, false}));
  EXPECT_EQ(apple::control::played_sounds(),
            (std::vector<apple::control::PlayedSound>{{"Glass", 0.6f}}));
  // The same `at` is not newer, so nothing rings. After that 7 replaces 5 and rings, and 6,
  // arriving late, does neither.
  poked("r1", 5);
  EXPECT_EQ(rings(), 1u) << "the same invitation rings once";
  poked("r1", 7);
  EXPECT_EQ(rings(), 2u);
  EXPECT_EQ(read(c).poke_invite->at, 7u);
  poked("r1", 6);
  EXPECT_EQ(rings(), 2u);
  EXPECT_EQ(read(c).poke_invite->at, 7u);
  // The call is in r2, so even the higher `at` of 9 leaves the r1 invitation in place.
  poked("r2", 9);
  EXPECT_EQ(read(c).poke_invite->room_id, "r1") << "a poke into this very call is dropped";
}

TEST_F(PokedTest, PokeOverEndsItsInvitationOrSuppressesALatePoke) {
  auto c = in_room("r2");
  // The poke-over comes first and is remembered: it swallows the r3 poke at 10, but not the newer
  // one at 11.
  poke_over("r3", 10);
  poked("r3", 10);
  EXPECT_FALSE(read(c).poke_invite) << "the poke was over before it arrived";
  poked("r3", 11);
  ASSERT_TRUE(read(c).poke_invite);
  // A higher `at` does not matter across rooms; the r3 invitation ends with r3's own poke-over at
  // 11.
  poke_over("r4", 20);
  EXPECT_TRUE(read(c).poke_invite) << "another room's poke-over";
  poke_over("r3", 11);
  EXPECT_FALSE(read(c).poke_invite);
}

// On the test clock the first invitation would expire at 600 s. The second arrives at 300 s, so it
// must survive 600 s and 899 s and go at 900 s.
TEST_F(PokedTest, InvitationGoesAfterTenMinutesUnlessReplaced) {
  auto c = in_room("r2");
  poked("r1", 5);
  t.advance(seconds(300));
  poked("r1", 6);  // its own ten minutes start now
  t.advance(seconds(300));
  ASSERT_TRUE(read(c).poke_invite) << "the older invitation's time took the newer one";
  t.advance(seconds(299));
  EXPECT_TRUE(read(c).poke_invite);
  t.advance(seconds(1));
  EXPECT_FALSE(read(c).poke_invite);
}

TEST_F(PokedTest, MissingSoundStillInvitesAndDismissSendsNothing) {
  // Comes after the constructor's reset and before the poke, so the sound is already gone when the
  // invitation would ring.
  apple::control::remove_sound("Glass");
  auto c = in_room("r2");
  poked("r1", 5);
  EXPECT_TRUE(read(c).poke_invite);
  EXPECT_EQ(rings(), 0u);
  with(c, [](call::Call& call, auto& cx) { call.dismiss_poke(cx); });
  EXPECT_FALSE(read(c).poke_invite);
}

}  // namespace
}  // namespace fenla_desktop::testing
