// The Shell's account against a scripted loopback server: expiry on a 401 to the current token,
// late and reordered answers (held by gates) that must not undo newer ones, the periodic tick,
// the quick call, links, renames, the failover choice and ids in request paths.
#include <set>

#include "base/log.h"
#include "fenla_core/failover.h"
#include "fenla_desktop/auth/api.h"
#include "sign_in_fixture.h"
#include "support/test_http_server.h"

namespace fenla_desktop::testing {
namespace {

using support::Reply;

// The tests follow one pattern: script the routes, change the Shell inside update, then pump until
// a request count or a piece of state shows that the step has happened. An answer held by a gate
// stays at the server until release is called with the same gate name, which lets a test choose
// the order of answers.
struct Account : SignInFixture {
  // A signed-in Shell whose account is loaded: principal u-ada, rooms r1 and r2.
  void signed_in(store::Store st = {}) {
    // The routes stand before the Shell starts, so the first load finds its principal, rooms and
    // live answers ready. A test that wants other answers routes the same path again afterwards,
    // and later requests get the new reply.
    server.route("/api/auth/me", json_reply(200, principal_json("u-ada", "Ada")));
    server.route("/api/rooms", json_reply(200, "[" + room_json("r1", "One") + "," +
                                                   room_json("r2", "Two") + "]"));
    server.route("/api/rooms/live", json_reply(200, "{}"));
    server.route("/api/auth/logout", json_reply(200, "{}"));
    start(true, std::move(st));
    update([](Shell& s, kiln::Context<Shell>& cx) { s.refresh_account(cx); });
    ASSERT_TRUE(pump_until([&] { return read().account.has_value(); }, "the account"));
    // The token is put in the keychain here so that a later check for an empty keychain shows a
    // deletion, not a keychain that held nothing from the start.
    ASSERT_TRUE(auth::save_session_token(server.origin(), kToken).ok());
  }
  // Names come in the order of the store's list, so comparing the whole vector checks order,
  // duplicates and missing rooms at once.
  std::vector<std::string> room_names() {
    std::vector<std::string> out;
    for (const auto& r : read().store.rooms) out.push_back(r.name);
    return out;
  }
  // Gives nullptr for an id that is not listed. The pointer leads into the Shell's own list, so
  // use it at once and look the room up again after anything that may replace the rooms.
  const store::SavedRoom* room(const std::string& id) {
    for (const auto& r : read().store.rooms)
      if (r.id == id) return &r;
    return nullptr;
  }
  // Answers each request to `path` in turn with the next body, each held until "<gate><n>".
  void held_answers(std::string path, std::vector<std::string> bodies, std::string gate) {
    // The counter is shared on the heap because the handler outlives this call and copies of it
    // must go on with the same numbering. It is atomic so that requests handled on different
    // threads still take different numbers.
    auto n = std::make_shared<std::atomic<size_t>>(0);
    server.route(std::move(path), [n, bodies, gate](const support::ReceivedRequest&) {
      // Bodies count from 0 and gates from 1. With two bodies and gate "rooms", the first request
      // gets body 0 behind "rooms1" and the second gets body 1 behind "rooms2"; a third would get
      // body 1 again behind "rooms3". The list must hold at least one body, or at throws.
      const size_t i = (*n)++;
      return json_reply(200, bodies.at(std::min(i, bodies.size() - 1)))
          .held_until(gate + std::to_string(i + 1));
    });
  }
  std::string live_json(std::initializer_list<std::pair<const char*, int>> rooms) {
    std::string j = "{";
    for (const auto& [id, count] : rooms) {
      // A comma is due once anything follows the opening brace. {{"r1", 7}, {"r2", 7}} becomes
      // {"r1":{"count":7},"r2":{"count":7}}, and an empty list becomes {}. Ids go in unescaped, so
      // they must not contain quotes or backslashes.
      if (j.size() > 1) j += ",";
      j += std::string("\"") + id + "\":{\"count\":" + std::to_string(count) + "}";
    }
    return j + "}";
  }
};

TEST_F(Account, A401ToTheCurrentTokenEndsTheSessionOnce) {
  signed_in();
  // Only the rooms request is refused while the principal's route still answers 200, so one 401
  // among the load's requests is enough to end the session.
  server.route("/api/rooms", json_reply(401, R"({"error":"Unauthorized"})"));
  update([](Shell& s, kiln::Context<Shell>& cx) { s.refresh_account(cx); });
  ASSERT_TRUE(pump_until([&] { return !read().session.token; }, "the session to end"));
  EXPECT_EQ(read().notice, kSessionExpired);
  EXPECT_TRUE(keychain().empty()) << "both items deleted";
  EXPECT_TRUE(read().store.rooms.empty());
  EXPECT_FALSE(read().account);
  EXPECT_EQ(windows_of<sign_in::SignInWindow>().size(), 1u);
  EXPECT_EQ(read().sign_in_requests, 1u);

  // A second 401 for the same (now gone) token changes nothing.
  const bool acted = update([](Shell& s, kiln::Context<Shell>& cx) {
    // The result says that the error was a 401 and has been dealt with, not that a session ended.
    // The session's token is already gone, so kToken no longer matches it, yet the answer is still
    // true.
    return s.check_unauthorized(
        base::Error(fenla_core::http::RequestError(401, "Unauthorized")), kToken, cx);
  });
  EXPECT_TRUE(acted) << "a 401 is never shown as a notice";
  t.run_until_parked();
  // The counter is checked beside the window count because a repeated request that reused the open
  // window would leave the number of windows at 1.
  EXPECT_EQ(read().sign_in_requests, 1u);
  EXPECT_EQ(windows_of<sign_in::SignInWindow>().size(), 1u);
}

TEST_F(Account, SigningOutForgetsEverythingAndTellsTheServer) {
  signed_in();
  update([](Shell& s, kiln::Context<Shell>& cx) {
    // The busy flag and the notice are set by hand so that the checks below see them being
    // cleared; otherwise both would hold without sign_out doing anything.
    s.quick_call_busy = true;
    s.notice = "old news";
    s.sign_out(cx);
  });
  ASSERT_TRUE(pump_requests("/api/auth/logout", 1));
  const auto logout = server.seen("/api/auth/logout")[0].request;
  EXPECT_EQ(logout.method, "POST");
  EXPECT_EQ(logout.body, "{}");
  // The request still carries the token that the session has dropped, so sign_out has to take the
  // token along before it forgets it.
  EXPECT_EQ(logout.header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_TRUE(keychain().empty());
  EXPECT_FALSE(read().session.token);
  EXPECT_FALSE(read().account);
  EXPECT_FALSE(read().quick_call_busy);
  EXPECT_EQ(read().notice, "");
  EXPECT_TRUE(read().store.rooms.empty());
  EXPECT_FALSE(read().store.rooms_principal);
  EXPECT_EQ(windows_of<sign_in::SignInWindow>().size(), 1u) << "even with a quick call pending";
}

TEST_F(Account, AJoinRefusedWith401OpensThatRoomAfterSignIn) {
  signed_in();
  // The refusal comes with the token the call was made with and the room it was for. As the token
  // is the current one, the session ends and r2 is noted in the sign-in request.
  update([](Shell& s, kiln::Context<Shell>& cx) { s.call_refused(kToken, "r2", cx); });
  t.run_until_parked();
  ASSERT_TRUE(read().sign_in);
  EXPECT_EQ(read().sign_in->room, "r2");
  EXPECT_EQ(windows_of<sign_in::SignInWindow>().size(), 1u);
  // An older token's refusal changes nothing.
  update([](Shell& s, kiln::Context<Shell>& cx) { s.call_refused("older", "r1", cx); });
  // A different room is passed with the older token, so if the token were not compared, r1 would
  // show up here in place of r2.
  EXPECT_EQ(read().sign_in->room, "r2");
  // After the sign-in that room's call starts.
  auto done = update([](Shell& s, kiln::Context<Shell>& cx) {
    // Finishing the sign-in uses up the room kept in the request: one call starts, no link stays
    // pending, and the session takes the new token.
    return s.finish_sign_in(Principal{"u-ada", "Ada", "user", std::nullopt}, "tok-2", cx);
  });
  ASSERT_TRUE(done.ok()) << done.error().to_string();
  EXPECT_FALSE(read().pending_link);
  EXPECT_EQ(calls_started, 1);
  EXPECT_EQ(read().session.token, "tok-2");
}

TEST_F(Account, PeriodicReloadsOnlyLogTheir401s) {
  signed_in();
  // The capture has to exist before the poll, since it can find only what is logged during its
  // lifetime.
  base::log::Capture log("fenla_desktop::auth=debug");
  server.route("/api/rooms", json_reply(401, R"({"error":"no"})"));
  server.route("/api/rooms/live", json_reply(401, R"({"error":"no"})"));
  // Tick 15 asks for both the rooms and the live counts, so a single poll brings both refusals.
  update([](Shell& s, kiln::Context<Shell>& cx) { s.poll(15, cx); });
  ASSERT_TRUE(pump_until(
      [&] {
        return log.contains(base::log::Level::debug, "fenla_desktop::auth", "rooms: no") &&
               log.contains(base::log::Level::debug, "fenla_desktop::auth", "who's in calls: no");
      },
      "both errors logged"));
  // The same 401 on the rooms route ends the session when refresh_account meets it. Here the token
  // and the empty notice must survive, as nobody asked for this load.
  EXPECT_EQ(read().session.token, kToken);
  EXPECT_EQ(read().notice, "");
}

TEST_F(Account, AnAccountLoadIsAppliedWholeOrNotAtAll) {
  signed_in();
  // The new name marks a partial load: the principal's request succeeds while the rooms fail, so
  // seeing "Ada Lovelace" now would mean that half of the load was applied.
  server.route("/api/auth/me", json_reply(200, principal_json("u-ada", "Ada Lovelace")));
  server.route("/api/rooms", json_reply(500, R"({"error":"rooms are down"})"));
  update([](Shell& s, kiln::Context<Shell>& cx) { s.refresh_account(cx); });
  ASSERT_TRUE(pump_until([&] { return !read().notice.empty(); }, "the notice"));
  // The notice is the text of the error field in the answer's body, not the status code.
  EXPECT_EQ(read().notice, "rooms are down");
  EXPECT_EQ(read().account->name, "Ada") << "the account is not applied without its rooms";
  EXPECT_EQ(room_names(), (std::vector<std::string>{"One", "Two"}));

  // The next good load clears the notice.
  server.route("/api/rooms", json_reply(200, "[" + room_json("r1", "One") + "]"));
  update([](Shell& s, kiln::Context<Shell>& cx) { s.refresh_account(cx); });
  ASSERT_TRUE(pump_until([&] { return read().notice.empty(); }, "the notice to clear"));
  EXPECT_EQ(read().account->name, "Ada Lovelace");
}

TEST_F(Account, ReloadsAnsweredInReverseKeepTheNewer) {
  signed_in();
  held_answers("/api/rooms",
               {"[" + room_json("r1", "Older") + "]", "[" + room_json("r1", "Newer") + "]"},
               "rooms");
  // Ticks 15 and 30 are both rooms ticks. Signing in made the first rooms request, so these are
  // the second and third, but the held answers count from the new route and use gates rooms1 and
  // rooms2.
  update([](Shell& s, kiln::Context<Shell>& cx) { s.poll(15, cx); });
  // The first reload must have reached the server before the second starts; this fixes which
  // request gets the older body.
  ASSERT_TRUE(pump_requests("/api/rooms", 2));
  update([](Shell& s, kiln::Context<Shell>& cx) { s.poll(30, cx); });
  ASSERT_TRUE(pump_requests("/api/rooms", 3));
  server.http().release("rooms2");
  ASSERT_TRUE(pump_until([&] { return room_names() == std::vector<std::string>{"Newer"}; },
                         "the newer list"));
  server.http().release("rooms1");
  // Settling lets the released older answer arrive. Without it the check could pass just because
  // the answer was still on its way.
  settle();
  EXPECT_EQ(room_names(), (std::vector<std::string>{"Newer"})) << "the older answer is dropped";
}

TEST_F(Account, LiveAnswersKeepTheNewestPerRoom) {
  signed_in();
  held_answers("/api/rooms/live",
               {live_json({{"r1", 7}, {"r2", 7}}), live_json({{"r1", 8}})}, "live");
  // Signing in has already asked for live rooms, so the two requests below are counted from here.
  const size_t before = server.count("/api/rooms/live");
  update([](Shell& s, kiln::Context<Shell>& cx) { s.refresh_live(cx); });
  ASSERT_TRUE(pump_requests("/api/rooms/live", before + 1));
  update([](Shell& s, kiln::Context<Shell>& cx) { s.refresh_live(cx); });
  ASSERT_TRUE(pump_requests("/api/rooms/live", before + 2));
  server.http().release("live2");
  ASSERT_TRUE(pump_until([&] { return room("r1")->live.has_value(); }, "the newer live answer"));
  server.http().release("live1");
  // r2 can get its value only from the older answer, so waiting for it proves that this answer was
  // handled before r1 is checked.
  ASSERT_TRUE(pump_until([&] { return room("r2")->live.has_value(); }, "the older live answer"));
  EXPECT_EQ(room("r1")->live->count, 8u) << "request 8's values stay";
  EXPECT_EQ(room("r2")->live->count, 7u) << "a room only the older answer listed takes it";

  // A later answer without r2 leaves r2's part alone.
  server.route("/api/rooms/live", json_reply(200, live_json({{"r1", 1}})));
  update([](Shell& s, kiln::Context<Shell>& cx) { s.refresh_live(cx); });
  // The count falls from 8 to 1, which shows that newest means the latest request and not the
  // highest number.
  ASSERT_TRUE(pump_until([&] { return room("r1")->live->count == 1; }, "the third answer"));
  EXPECT_EQ(room("r2")->live->count, 7u);
}

TEST_F(Account, AReloadAnsweredAfterRestoringHiddenRoomsIsDropped) {
  store::Store st;
  // A hidden room for this principal gives restore_hidden_rooms an entry to remove.
  st.hidden_rooms["u-ada"] = {"r3"};
  signed_in(st);
  held_answers("/api/rooms",
               {"[" + room_json("r1", "Stale") + "]", "[" + room_json("r1", "Fresh") + "]"},
               "rooms");
  settle();
  // Counted after settling, so that no request left over from signing in can be taken for the
  // reload or for the restore's own request.
  const size_t before = server.count("/api/rooms");
  update([](Shell& s, kiln::Context<Shell>& cx) { s.poll(15, cx); });
  ASSERT_TRUE(pump_requests("/api/rooms", before + 1)) << "the reload is held at the server";
  // The hidden list is emptied at once, inside this update, while the fresh rooms come with a
  // reload of their own. The reload already held at the server was asked for before the change and
  // must not count as that answer.
  update([](Shell& s, kiln::Context<Shell>& cx) { s.restore_hidden_rooms(cx); });
  EXPECT_TRUE(read().store.hidden_rooms.find("u-ada") == read().store.hidden_rooms.end());
  ASSERT_TRUE(pump_requests("/api/rooms", before + 2)) << "the restore's own reload";

  // The older reload lands first and alone.
  server.http().release("rooms1");
  // The second answer is still behind its gate, so one request has to be left out of the settling.
  settle_all_but(1);
  for (const auto& name : room_names()) EXPECT_NE(name, "Stale");
  server.http().release("rooms2");
  settle();
  EXPECT_EQ(room_names(), std::vector<std::string>{"Fresh"}) << "the restore's reload is taken";
}

TEST_F(Account, AnswersForAnEarlierSignInAreDropped) {
  signed_in();
  held_answers("/api/rooms", {"[" + room_json("r9", "Old") + "]"}, "old");
  // The principal's 401 shares the gate "old1" with the first held rooms answer, so one release
  // lets both old answers go.
  server.route("/api/auth/me", json_reply(401, R"({"error":"gone"})").held_until("old1"));
  update([](Shell& s, kiln::Context<Shell>& cx) { s.refresh_account(cx); });
  // Signing in made the first of these requests. Waiting for the second makes sure that the load
  // went out with the old token.
  ASSERT_TRUE(pump_requests("/api/auth/me", 2));
  update([](Shell& s, kiln::Context<Shell>& cx) {
    s.sign_out(cx);
    // The sign-in request is set by hand so that Bob's sign-in ends in the same update as the
    // sign-out, before any of the old answers can come in.
    s.sign_in = SignInRequest{};
    (void)s.finish_sign_in(Principal{"u-bob", "Bob", "user", std::nullopt}, "tok-bob", cx);
  });
  // Requests already held keep their old replies; these routes serve what is asked under the new
  // session.
  server.route("/api/auth/me", json_reply(200, principal_json("u-bob", "Bob")));
  server.route("/api/rooms", json_reply(200, "[]"));
  server.http().release("old1");
  settle();
  EXPECT_EQ(read().session.token, "tok-bob") << "the old token's 401 signs nobody out";
  EXPECT_EQ(read().notice, "");
  // An empty list passes too: the point is that the old session's room is absent, not which rooms
  // Bob has.
  for (const auto& name : room_names()) EXPECT_NE(name, "Old");
}

TEST_F(Account, ALoadStartedBeforeANameChangeKeepsTheNewName) {
  signed_in();
  // Loading the account and changing the name use the same path, so the method decides: the PATCH
  // is answered at once and the nameless load waits. This makes the earlier request the later
  // answer.
  server.route("/api/auth/me", [](const support::ReceivedRequest& r) {
    if (r.method == "PATCH") return json_reply(200, principal_json("u-ada", "Ada"));
    return json_reply(200, principal_json("u-ada", "")).held_until("load");
  });
  update([](Shell& s, kiln::Context<Shell>& cx) { s.refresh_account(cx); });
  // The load must be at the server before the name changes. It is the second request to this path,
  // after the one from signing in, and the PATCH is the third.
  ASSERT_TRUE(pump_requests("/api/auth/me", 2));
  update([](Shell& s, kiln::Context<Shell>& cx) { s.set_name("Ada", false, cx); });
  ASSERT_TRUE(pump_requests("/api/auth/me", 3));
  ASSERT_TRUE(pump_until([&] { return read().store.name == "Ada"; }, "the name's answer"));
  server.http().release("load");
  // Signing in applied one load, so 2 means that the held one was applied as well. It is not
  // dropped whole: the empty name in it just does not replace the newer one.
  ASSERT_TRUE(pump_until([&] { return read().account_applied == 2; }, "the older load"));
  EXPECT_EQ(read().session.name, "Ada");
  EXPECT_EQ(read().account->name, "Ada");
  // The load's empty name must not bring up the name step either, since a name has been given in
  // the meantime.
  EXPECT_FALSE(read().name_needed);
}

TEST_F(Account, TheNameStepOpensOnTheFirstNamelessLoadOnly) {
  server.route("/api/auth/me", json_reply(200, principal_json("u-ada", "")));
  server.route("/api/rooms", json_reply(200, "[]"));
  server.route("/api/rooms/live", json_reply(200, "{}"));
  start(true);
  update([](Shell& s, kiln::Context<Shell>& cx) { s.refresh_account(cx); });
  ASSERT_TRUE(pump_until([&] { return read().account.has_value(); }, "the account"));
  t.run_until_parked();
  EXPECT_TRUE(read().name_needed);
  auto step = windows_of<onboarding::Onboarding>();
  ASSERT_EQ(step.size(), 1u);
  // The step is closed without giving a name, so the second load meets the same nameless principal
  // and could open it again.
  window(step[0]).request_close();
  update([](Shell& s, kiln::Context<Shell>& cx) { s.refresh_account(cx); });
  ASSERT_TRUE(pump_requests("/api/auth/me", 2));
  settle();
  EXPECT_TRUE(windows_of<onboarding::Onboarding>().empty()) << "the principal was known";
}

TEST_F(Account, PollAsksForLiveRoomsEveryTickAndRoomsEveryFifteenth) {
  signed_in();
  // The sign-in's own requests are counted before the ticks, not among them.
  settle();
  const size_t rooms = server.count("/api/rooms");
  const size_t live = server.count("/api/rooms/live");
  // Ticks 0 to 30 are 31 polls, so 31 live requests. The rooms are asked for at 15 and 30 but not
  // at 0, which makes two.
  for (uint32_t tick = 0; tick <= 30; ++tick)
    update([tick](Shell& s, kiln::Context<Shell>& cx) { s.poll(tick, cx); });
  ASSERT_TRUE(pump_requests("/api/rooms/live", live + 31));
  ASSERT_TRUE(pump_requests("/api/rooms", rooms + 2));
  settle();
  // Compared exactly and after settling, so that a third rooms request arriving late would be
  // noticed.
  EXPECT_EQ(server.count("/api/rooms"), rooms + 2);

  // Signed out: nothing at all.
  update([](Shell& s, kiln::Context<Shell>& cx) { s.sign_out(cx); });
  settle();
  // All paths are counted together, once the logout request has gone through, so a request of any
  // kind would show.
  const size_t all = server.seen().size();
  // Tick 15 is used because a signed-in Shell asks for both lists on it.
  update([](Shell& s, kiln::Context<Shell>& cx) { s.poll(15, cx); });
  settle();
  EXPECT_EQ(server.seen().size(), all);
}

TEST_F(Account, QuickCallSendsOneRequestAndKeepsExpiringRoomsOut) {
  signed_in();
  server.route("/api/rooms", [](const support::ReceivedRequest& r) {
    // Creating a room and listing rooms share this path. The creation is held so that the busy
    // state lasts through both quick_call updates.
    if (r.method == "POST")
      return json_reply(200, R"({"id":"q1","name":"Quick call","kind":"direct","owner":"u-ada",)"
                             R"("expires":4000000000})")
          .held_until("quick");
    return json_reply(200, "[" + room_json("r1", "One") + "," + room_json("r2", "Two") + "]");
  });
  update([](Shell& s, kiln::Context<Shell>& cx) { s.quick_call(cx); });
  // This second call comes while the first is unanswered and must be swallowed by quick_call_busy.
  update([](Shell& s, kiln::Context<Shell>& cx) { s.quick_call(cx); });
  ASSERT_TRUE(pump_until(
      [&] {
        size_t posts = 0;
        // The comparison adds 1 for a POST and 0 for anything else; list requests to the same path
        // must not be counted.
        for (const auto& seen : server.seen("/api/rooms")) posts += seen.request.method == "POST";
        return posts >= 1;
      },
      "the quick call"));
  size_t posts = 0;
  for (const auto& seen : server.seen("/api/rooms")) {
    if (seen.request.method != "POST") continue;
    ++posts;
    EXPECT_EQ(seen.request.body, R"({"name":"Quick call","kind":"direct"})");
  }
  // The wait above accepts one or more, so the exact number is checked separately here.
  EXPECT_EQ(posts, 1u);
  server.http().release("quick");
  ASSERT_TRUE(pump_until([&] { return !read().quick_call_busy; }, "the answer"));
  EXPECT_EQ(room("q1"), nullptr) << "an expiring direct room is not listed";
  EXPECT_EQ(calls_started, 1) << "its one-time call";
  EXPECT_EQ(read().store.rooms_principal, "u-ada");
}

TEST_F(Account, AQuickCallAnswerWithoutOwnerKeepsTheRooms) {
  signed_in();
  server.route("/api/rooms", [](const support::ReceivedRequest& r) {
    // This answer has neither kind, owner nor expiry, unlike the full one in the test before.
    if (r.method == "POST") return json_reply(200, R"({"id":"q2","name":"Quick call"})");
    return json_reply(200, "[]");
  });
  update([](Shell& s, kiln::Context<Shell>& cx) { s.quick_call(cx); });
  ASSERT_TRUE(pump_until([&] { return !read().quick_call_busy; }, "the answer"));
  // A missing owner must not pass for a change of account: the list still belongs to u-ada, and
  // the rooms loaded at sign-in are still there.
  EXPECT_EQ(read().store.rooms_principal, "u-ada");
  EXPECT_NE(room("r1"), nullptr);
}

TEST_F(Account, QuickCallWhileSignedOutAsksForSignIn) {
  start(false);
  update([](Shell& s, kiln::Context<Shell>& cx) { s.quick_call(cx); });
  t.run_until_parked();
  EXPECT_EQ(windows_of<sign_in::SignInWindow>().size(), 1u);
  EXPECT_FALSE(read().quick_call_busy);
  // A request sent by mistake gets time to reach the server before the count of zero is trusted.
  settle();
  EXPECT_EQ(server.count("/api/rooms"), 0u);
}

TEST_F(Account, LinksAndSavedRooms) {
  signed_in();
  // Signed out, a link asks for sign-in and keeps the room for afterwards.
  update([](Shell& s, kiln::Context<Shell>& cx) {
    // Both steps run in one update, so the link meets a Shell that has just signed out, with
    // nothing handled in between.
    s.sign_out(cx);
    s.open_call_link("r7", cx);
  });
  ASSERT_TRUE(read().sign_in);
  EXPECT_EQ(read().sign_in->room, "r7");
  // Joining an id that is no longer saved does nothing.
  update([](Shell& s, kiln::Context<Shell>& cx) { s.join_saved_room("gone", cx); });
  EXPECT_EQ(read().sign_in->room, "r7");
}

TEST_F(Account, RenamingARoom) {
  store::Store st;
  // Bookmarks are kept per principal and then by room id, with the name as the value.
  st.bookmarks["u-ada"]["b1"] = "Their room";
  signed_in(st);
  server.route("/api/rooms", json_reply(200, "[" + room_json("r1", "One") + "," +
                                                 room_json("b1", "Their room", "u-bob") + "]"));
  update([](Shell& s, kiln::Context<Shell>& cx) { s.refresh_account(cx); });
  ASSERT_TRUE(pump_until([&] { return room("b1") != nullptr; }, "the bookmark"));

  // The route would answer 200, so the count of zero below comes from no request being made and
  // not from one that failed.
  server.route("/api/rooms/b1", json_reply(200, "{}"));
  // For a room owned by somebody else the new name is kept locally and shows at once. A room of
  // one's own, as further down, waits for the server.
  update([](Shell& s, kiln::Context<Shell>& cx) { s.save_room_name("b1", "Bob's", cx); });
  EXPECT_EQ(room("b1")->name, "Bob's");
  settle();
  EXPECT_EQ(server.count("/api/rooms/b1"), 0u) << "somebody else's room: no request";

  // Holding the answer opens a span in which the request is out but the old name must still show.
  server.route("/api/rooms/r1", json_reply(200, "{}").held_until("rename"));
  update([](Shell& s, kiln::Context<Shell>& cx) { s.save_room_name("r1", "Uno", cx); });
  ASSERT_TRUE(pump_requests("/api/rooms/r1", 1));
  EXPECT_EQ(server.seen("/api/rooms/r1")[0].request.method, "PATCH");
  EXPECT_EQ(server.seen("/api/rooms/r1")[0].request.body, R"({"name":"Uno"})");
  EXPECT_EQ(room("r1")->name, "One") << "renamed only once the server agreed";
  server.http().release("rename");
  ASSERT_TRUE(pump_until([&] { return room("r1")->name == "Uno"; }, "the rename"));

  server.route("/api/rooms/r1", json_reply(403, R"({"error":"Not yours"})"));
  update([](Shell& s, kiln::Context<Shell>& cx) { s.save_room_name("r1", "Mine", cx); });
  ASSERT_TRUE(pump_until([&] { return !read().notice.empty(); }, "the refusal"));
  EXPECT_EQ(read().notice, "Not yours");
  // A refused rename leaves the last name the server agreed to, so there is nothing to roll back.
  EXPECT_EQ(room("r1")->name, "Uno");
}

// On a fresh data folder the store holds no name, so the session starts with the computer's user
// name. The account's name replaces it and is kept in the store, at sign-in and when the account
// loads, so the next start shows it too; a nameless account leaves the kept name.
TEST_F(Account, TheAccountsNameIsKeptInTheStoreNotTheComputersUserName) {
  // Reads the file on disk and not the Shell's store, so it shows what the next start would find.
  // The marker text differs from any expected name and from no name, so a file that cannot be
  // parsed fails the comparison.
  const auto kept = [&] {
    auto saved = store::Store::from_json(read_file(home.store_file()));
    return saved.ok() ? saved->name : std::optional<std::string>("<unreadable>");
  };
  server.route("/api/auth/me", json_reply(200, principal_json("u-ada", "Ada Miller")));
  server.route("/api/rooms", json_reply(200, "[]"));
  server.route("/api/rooms/live", json_reply(200, "{}"));
  auto root = session_for(server.origin());
  // Stands in for the computer's user name; finding it later in the session or the store would
  // mean that the account's name had not replaced it.
  root.name = "root";

  // Signing in.
  make_shell(root);
  ask_for_sign_in();
  auto done = update([](Shell& s, kiln::Context<Shell>& cx) {
    return s.finish_sign_in(Principal{"u-ada", "Ada Miller", "user", std::nullopt}, kToken, cx);
  });
  ASSERT_TRUE(done.ok()) << done.error().to_string();
  EXPECT_EQ(read().session.name, "Ada Miller");
  EXPECT_EQ(read().store.name, "Ada Miller");
  EXPECT_EQ(kept(), "Ada Miller");
  settle();

  // A saved session on a fresh folder: the account's load.
  fs::remove(home.store_file());
  root.token = kToken;
  make_shell(root);
  update([](Shell& s, kiln::Context<Shell>& cx) { s.refresh_account(cx); });
  ASSERT_TRUE(pump_until([&] { return read().account.has_value(); }, "the account"));
  EXPECT_EQ(read().session.name, "Ada Miller");
  EXPECT_EQ(kept(), "Ada Miller");

  // A nameless answer keeps the name kept before.
  server.route("/api/auth/me", json_reply(200, principal_json("u-ada", "")));
  update([](Shell& s, kiln::Context<Shell>& cx) { s.refresh_account(cx); });
  // The second applied load is the nameless one. Waiting for it keeps the last check from passing
  // before the answer has been handled.
  ASSERT_TRUE(pump_until([&] { return read().account_applied == 2; }, "the second load"));
  EXPECT_EQ(kept(), "Ada Miller");
}

TEST(AccountServer, TheFailoverRecordServesOnlyItsMainOrigin) {
  auto record = fenla_core::http::Failover::make("https://fenlameet.com", "https://fenlameet.app");
  struct Row {
    const char* origin;
    bool failover;
  };
  // Slashes at the end are ignored when the origin is matched, but letter case is not, and the
  // record's second origin does not match at all.
  const Row rows[] = {
      {"https://fenlameet.com", true},  {"https://fenlameet.com/", true},
      {"https://fenlameet.com//", true}, {"https://FenlaMeet.com", false},
      {"https://fenlameet.app", false}, {"http://127.0.0.1:1/", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.origin);
    auto server = auth::choose_server(row.origin, record);
    if (row.failover) {
      ASSERT_TRUE(std::holds_alternative<std::shared_ptr<fenla_core::http::Failover>>(server));
    } else {
      ASSERT_TRUE(std::holds_alternative<fenla_core::http::Address>(server));
      // The plain address keeps the text as it came, so the slash at the end of the loopback
      // origin is still there.
      EXPECT_EQ(std::get<fenla_core::http::Address>(server).origin, row.origin)
          << "sent exactly as given";
    }
  }
  // Without a record even the main origin is used as a plain address.
  EXPECT_TRUE(std::holds_alternative<fenla_core::http::Address>(
      auth::choose_server("https://fenlameet.com", nullptr)));
}

TEST_F(Account, IdsInRequestPathsStayOneSegment) {
  // A server of its own, so the recorded requests are just those of the two renames.
  support::TestHttpServer recorder;
  recorder.route("/", json_reply(200, "{}"));
  auto s = session_for(recorder.origin());
  s.token = kToken;
  // The store is empty, so neither id is known as somebody else's room, and both renames go to the
  // server.
  store::Store st;
  make_shell(s, st);
  for (const char* id : {"a/b?c", ".."})
    update([id](Shell& sh, kiln::Context<Shell>& cx) { sh.save_room_name(id, "x", cx); });
  ASSERT_TRUE(pump_until([&] { return recorder.requests().size() >= 2; }, "both requests"));
  // A set, because the two requests may arrive in either order.
  std::set<std::string> targets;
  for (const auto& r : recorder.requests()) targets.insert(r.target);
  // An unescaped slash would add a segment, a question mark would start the query, and two dots
  // would mean the parent path. As escaped text, each id stays a single name below /api/rooms.
  EXPECT_EQ(targets, (std::set<std::string>{"/api/rooms/a%2Fb%3Fc", "/api/rooms/%2E%2E"}));
}

TEST(AccountRecords, ReadersRefuseWhatIsOutOfShape) {
  namespace json = base::json;
  struct Row {
    const char* name;
    const char* text;
    std::function<base::Result<void>(const json::Value&)> read;
    // Three cases: empty means that the value reads, "x" means that it is refused with any
    // message, and other text must be part of the message.
    std::string error;  // empty: reads
  };
  // These wrappers drop the value that was read, so three readers with different results fit one
  // column. TRY returns the reader's error to the caller.
  auto principal = [](const json::Value& v) -> base::Result<void> {
    TRY(auth::read_principal(v));
    return {};
  };
  auto live = [](const json::Value& v) -> base::Result<void> {
    TRY(auth::live_from_value(v));
    return {};
  };
  auto rooms = [](const json::Value& v) -> base::Result<void> {
    TRY(auth::rooms_from_value(v));
    return {};
  };
  // A null email and missing names are accepted, while a missing kind is not. In the list of three
  // rooms one bad entry refuses the whole list, even though the first two are good.
  const Row rows[] = {
      {"principal with null email", R"({"id":"a","name":"","kind":"user","email":null})",
       principal, ""},
      {"principal without kind", R"({"id":"a","name":"A"})", principal, "missing field `kind`"},
      {"live count -1", R"({"r":{"count":-1}})", live, "x"},
      {"live count 1.5", R"({"r":{"count":1.5}})", live, "x"},
      {"live without names", R"({"r":{"count":2}})", live, ""},
      {"live names [1]", R"({"r":{"count":2,"names":[1]}})", live, "x"},
      {"live as a list", R"([])", live, "x"},
      {"third room without id",
       R"([{"id":"a","name":"A"},{"id":"b","name":"B"},{"name":"C"}])", rooms,
       "missing field `id`"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto value = json::parse(row.text);
    ASSERT_TRUE(value.ok());
    auto read = row.read(*value);
    if (row.error.empty()) {
      EXPECT_TRUE(read.ok()) << read.error().to_string();
    } else {
      ASSERT_FALSE(read.ok());
      if (row.error != "x") {
        EXPECT_NE(read.error().to_string().find(row.error), std::string::npos)
            << read.error().to_string();
      }
    }
  }
}

}  // namespace
}  // namespace fenla_desktop::testing
