// Call links reaching the Shell through the opened-URL channel, from the program itself or handed
// over by a second start, and keeping a room against the
// loopback product server.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/http_settled.h"
#include "base/log.h"
#include "fenla_desktop/call/call.h"
#include "fenla_desktop/shell/launch.h"
#include "fenla_desktop/shell/link_handover.h"
#include "fenla_desktop/shell/room_tasks.h"
#include "fenla_desktop/shell/views.h"
#include "shell_harness.h"
#include "support/product_server.h"

namespace fenla_desktop::testing {
namespace {

using Links = ShellFixture;

// Feeds call links and room requests to a Shell and checks what becomes of them. A link goes into
// an unbounded channel, open_links takes it out as a task of the app, and the outcome shows in the
// Shell's sign-in request, its call and the log. The links tests queue their links before the task
// is spawned, so the order is fixed. The KeepRoom tests use a real loopback server on another
// thread, so they poll until an answer has been taken in instead of running the app just once.
TEST_F(Links, ThreeAtOnceTheMiddleBad) {
  make_shell();
  std::vector<std::optional<std::string>> asked;
  // Records the sign-in room at each notification of the Shell, so the list shows how many links
  // had an effect and in which order, not only the last one.
  auto watching = t.app().observe(shell(t.app()), [&](kiln::Entity<Shell> s, kiln::App& app) {
    const auto& req = s.read(app).sign_in;
    asked.push_back(req ? req->room : std::nullopt);
  });
  // Starts after the Shell is made and before the task runs, so that only the links' own warnings
  // are counted.
  base::log::Capture log("fenla_desktop=warn");
  auto [tx, rx] = base::async::mpsc::unbounded<std::string>();
  // Sent before the task runs: they wait in the channel.
  send_opened_urls(tx, {"fenla://join/first", "fenla://call/bad", "larkmoot://open/third?x=1"});
  t.app()
      .spawn([rx = std::move(rx)](kiln::AsyncApp cx) mutable {
        return open_links(std::move(rx), std::move(cx));
      })
      .detach();
  t.run_until_parked();
  EXPECT_EQ(asked, (std::vector<std::optional<std::string>>{"first", "third"}));
  size_t warnings = 0;
  for (const auto& line : log.lines()) warnings += line.level == base::log::Level::warn;
  EXPECT_EQ(warnings, 1u);
  EXPECT_TRUE(
      log.contains(base::log::Level::warn, "fenla_desktop", "not a call link: fenla://call/bad"));
}

TEST_F(Links, AClosedChannelDropsTheRest) {
  auto [tx, rx] = base::async::mpsc::unbounded<std::string>();
  { auto gone = std::move(rx); }
  // The receiver was moved into an inner scope and destroyed there, so both sends meet a closed
  // channel and must simply return.
  send_opened_urls(tx, {"fenla://join/a", "fenla://join/b"});  // nothing to see, nothing breaks
  SUCCEED();
}

TEST_F(Links, ASecondStartsLinksReachTheCallLinkTask) {
  make_shell();
  std::vector<std::optional<std::string>> asked;
  auto watching = t.app().observe(shell(t.app()), [&](kiln::Entity<Shell> s, kiln::App& app) {
    const auto& req = s.read(app).sign_in;
    asked.push_back(req ? req->room : std::nullopt);
  });
  // The running program: its inbox sends what it takes on to the channel its task reads.
  auto [tx, rx] = base::async::mpsc::unbounded<std::string>();
  auto inbox = std::make_shared<links::LinkInbox>();
  // Captures a copy of the sender, so the inbox can go on sending for as long as it lives. It is
  // opened before the owner starts, and so is ready for the first link that is handed over.
  inbox->open([tx = tx](std::vector<std::string> urls) mutable { send_opened_urls(tx, urls); },
              [] {});
  const fs::path socket = home.home() / "links.sock";
  // Started without links and first on the folder, so it becomes the owner.
  auto first = links::start_on_folder(home.data(), socket, {});
  ASSERT_TRUE(first.owner);
  first.owner->start(inbox);

  // The second start: what main does with its command line.
  const std::vector<std::string> args = {"--server", "http://127.0.0.1:1", "fenla://join/room-1",
                                         "larkmoot://open/room.2#x"};
  auto split = links::split_link_arguments(args);
  // Same folder and socket as the first start. The links must be handed to the owner, with no
  // second owner made.
  auto second = links::start_on_folder(home.data(), socket, split.links);
  EXPECT_TRUE(second.handed);
  EXPECT_FALSE(second.owner) << "a second program took the folder";

  // The answer comes once the link was delivered: the channel holds both.
  t.app()
      .spawn([rx = std::move(rx)](kiln::AsyncApp cx) mutable {
        return open_links(std::move(rx), std::move(cx));
      })
      .detach();
  t.run_until_parked();
  EXPECT_EQ(asked, (std::vector<std::optional<std::string>>{"room-1", "room.2"}));
}

TEST_F(Links, ALinkDuringACallIsDroppedSilently) {
  auto session = session_for();
  session.token = "t";
  make_shell(session);
  auto held = t.app().new_entity(call::Call{});
  // Putting a call entity into the Shell is enough to count as being in a call; no connection is
  // made.
  update([&](Shell& s, kiln::Context<Shell>&) { s.call = held; });
  base::log::Capture log("fenla_desktop=debug");
  auto [tx, rx] = base::async::mpsc::unbounded<std::string>();
  send_opened_urls(tx, {"fenla://join/other"});
  t.app()
      .spawn([rx = std::move(rx)](kiln::AsyncApp cx) mutable {
        return open_links(std::move(rx), std::move(cx));
      })
      .detach();
  t.run_until_parked();
  // Compared by entity id, so a new call put in the old one's place would be noticed.
  EXPECT_EQ(read().call->entity_id(), held.entity_id());
  EXPECT_FALSE(read().sign_in);
  // Silent means down to debug level, the lowest the capture lets through for this target.
  EXPECT_TRUE(log.lines().empty());

  // Reopening while a call is held brings Home up.
  on_reopen(t.shared());
  t.run_until_parked();
  EXPECT_TRUE(window_titled(t.app(), kHomeTitle));
  update([](Shell& s, kiln::Context<Shell>&) { s.call.reset(); });
}

// Keeping a room: the requests against the loopback server and what the Shell makes of them.
struct KeepRoom : ShellFixture {
  // Members are built before this body runs, so the server already has an origin to give. The
  // principal "me" is what the tests use as the owner of the user's own rooms.
  KeepRoom() {
    session = session_for(server.origin());
    session.token = std::string(support::ProductServer::kSessionToken);
    store::Store st;
    st.rooms_principal = "me";
    make_shell(session, st);
  }
  // For example, ("r1", "me", false) gives {"id":"r1","name":"Room
  // r1","kind":"private","owner":"me"}. With expires set, the expiry goes in before the closing
  // brace; leaving the key out is how a lasting room is written.
  static std::string room_json(const char* id, const char* owner, bool expires) {
    std::string j = std::string(R"({"id":")") + id + R"(","name":"Room )" + id +
                    R"(","kind":"private","owner":")" + owner + "\"";
    if (expires) j += R"(,"expires":1900000000)";
    return j + "}";
  }
  // Runs the app until `done` holds, for at most 10 s of real time (the server is a thread).
  bool pump_until(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      // Parking returns as soon as the app has nothing to do, even with an answer still on its way
      // from the server's thread. Hence the loop and the short sleep.
      t.run_until_parked();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  support::ProductServer server;
  auth::Session session;
};

TEST_F(KeepRoom, FetchesAndKeepsOnlyExpiringRoomsOfTheUser) {
  struct Row {
    const char* name;
    const char* owner;
    bool expires;
    bool kept;
  };
  // Only the last row meets both conditions, being the user's own and expiring. Each of the others
  // misses exactly one.
  const Row rows[] = {{"lasting room of mine", "me", false, false},
                      {"expiring link of someone else", "other", true, false},
                      {"expiring link of mine", "me", true, true}};
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = "r" + std::to_string(++n);
    // The lookup wraps the room in a "room" object, while the keep answer below is the bare room.
    server.route("/api/rooms/" + id,
                 support::Reply::text(
                     200, "{\"room\":" + room_json(id.c_str(), row.owner, row.expires) + "}",
                     "application/json"));
    // Routed for every row, also those that must not use it, so that a wrong keep request would be
    // answered and counted. Its room has no expiry.
    server.route(
        "/api/rooms/" + id + "/keep",
        support::Reply::text(200, room_json(id.c_str(), row.owner, false), "application/json"));
    update([&](Shell& s, kiln::Context<Shell>& cx) { s.keep_room(id, "Kept " + id, cx); });
    ASSERT_TRUE(pump_until([&] {
      for (const auto& r : read().store.rooms)
        if (r.id == id) return true;
      return false;
    })) << "the room never reached the store";
    EXPECT_EQ(server.count("/api/rooms/" + id), 1u);
    const auto keeps = server.seen("/api/rooms/" + id + "/keep");
    ASSERT_EQ(keeps.size(), row.kept ? 1u : 0u);
    if (row.kept) {
      EXPECT_EQ(keeps[0].request.method, "POST");
      EXPECT_EQ(keeps[0].request.body, "{}");
    }
    const auto& rooms = read().store.rooms;
    auto it = std::find_if(rooms.begin(), rooms.end(), [&](const auto& r) { return r.id == id; });
    // Row two still expires, as nobody kept it. Row three came with an expiry but has none now, so
    // the Shell stored the keep answer and not the first one.
    EXPECT_EQ(it->expires.has_value(), row.expires && !row.kept);
    // The user's own rooms are bookmarked under the server's name, others under theirs.
    const std::string shown = std::string(row.owner) == "me" ? "Room " + id : "Kept " + id;
    EXPECT_EQ(read().store.bookmarks.at("me").at(id), shown);
    EXPECT_EQ(it->name, shown);
  }
}

// The status is 200 and the JSON is valid, but it has "rooms" where "room" is needed, so a good
// status alone must not count as success.
TEST_F(KeepRoom, AnAnswerWithoutARoomIsAnErrorAndNothingIsKept) {
  server.route("/api/rooms/r1", support::Reply::text(200, R"({"rooms":[]})", "application/json"));
  update([](Shell& s, kiln::Context<Shell>& cx) { s.keep_room("r1", "N", cx); });
  ASSERT_TRUE(pump_until([&] { return !read().notice.empty(); }));
  EXPECT_TRUE(read().notice.starts_with("Could not save room: ")) << read().notice;
  EXPECT_EQ(server.count("/api/rooms/r1/keep"), 0u);
  EXPECT_TRUE(read().store.rooms.empty());
}

TEST_F(KeepRoom, ARejectedSessionEndsIt) {
  server.route("/api/rooms/r1",
               support::Reply::text(401, R"({"error":"expired"})", "application/json"));
  update([](Shell& s, kiln::Context<Shell>& cx) { s.keep_room("r1", "N", cx); });
  // The dropped token is the sign to wait for; the notice and the sign-in window are checked after
  // it.
  ASSERT_TRUE(pump_until([&] { return !read().session.token; }));
  EXPECT_EQ(read().notice, kSessionExpired);
  EXPECT_TRUE(window_titled(t.app(), kSignInTitle));
}

TEST_F(KeepRoom, AGoneShellDropsTheAnswer) {
  server.route("/api/rooms/r1",
               support::Reply::text(200, "{\"room\":" + room_json("r1", "me", false) + "}",
                                    "application/json"));
  update([](Shell& s, kiln::Context<Shell>& cx) { s.keep_room("r1", "N", cx); });
  // Replaces the global with an empty handle while the request is under way. From here on read()
  // and update() can't be used, so the test watches the server and the file system.
  t.app().set_global(GlobalShell{});
  // The answer taken in and its task run to the end: a live shell would have saved by now.
  ASSERT_TRUE(pump_until([&] {
    // Both conditions are needed: before the request has begun, nothing is unsettled either. The
    // room is lasting, so this one answer would be enough to save it.
    return server.count("/api/rooms/r1") == 1 &&
           base::http::unsettled_transfers(server.origin()) == 0;
  }));
  // The answer may have settled just after the last parked run inside pump_until, so the app runs
  // once more before the file is looked for.
  t.run_until_parked();
  EXPECT_FALSE(fs::exists(home.store_file()));
}

}  // namespace
}  // namespace fenla_desktop::testing
