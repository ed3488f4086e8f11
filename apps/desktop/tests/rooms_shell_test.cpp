// The Shell's room updates: storing and forgetting a room, the reaction to refused tokens, and
// renaming a room for the owner or for this user alone.
#include <chrono>
#include <thread>

#include "base/json.h"
#include "fenla_core/http.h"
#include "rooms_support.h"
#include "shell_harness.h"
#include "support/product_server.h"

namespace fenla_desktop::testing {
namespace {

// The owner defaults to "me", the principal the fixture's store is kept for. A call with two names
// makes the user's own room, and a third argument makes someone else's.
store::SavedRoom room(std::string id, std::string name, std::string owner = "me") {
  store::SavedRoom r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.owner = std::move(owner);
  return r;
}

struct ShellRooms : ShellFixture {
  ShellRooms() {
    auth::Session session = session_for(server.origin());
    session.token = std::string(support::ProductServer::kSessionToken);
    store::Store st;
    st.rooms_principal = "me";
    st.rooms = {room("a", "Alpha"), room("b", "Beta", "other")};
    st.bookmarks["me"] = {{"a", "Alpha"}, {"b", "Beta"}};
    // A second principal holds room "a" too, so the forgetting test can show that a room leaves
    // the records of users who are not signed in.
    st.bookmarks["you"] = {{"a", "Alpha"}};
    st.hidden_rooms["me"] = {"z"};
    st.hidden_rooms["you"] = {"a"};
    make_shell(session, st);
  }
  bool pump_until(const std::function<bool()>& done) { return testing::pump_until(t, done); }
  // Built before the constructor's body runs, so its origin is known when the session is made, and
  // destroyed before the base fixture.
  support::ProductServer server;
};

TEST_F(ShellRooms, StoreAndForgetARoomEverywhereAndSave) {
  update([](Shell& s, kiln::Context<Shell>& cx) { s.store_room(room("c", "Gamma"), cx); });
  EXPECT_EQ(read().store.rooms.front().id, "c");
  EXPECT_NE(read_file(home.store_file()).find("Gamma"), std::string::npos);

  // Read after the room was stored, so the rise checked below comes from forgetting alone.
  const uint64_t before = read().store.rooms_changes;
  update([](Shell& s, kiln::Context<Shell>& cx) { s.forget_room("a", cx); });
  const auto& st = read().store;
  EXPECT_GT(st.rooms_changes, before) << "rooms lists under way are void";
  for (const auto& r : st.rooms) EXPECT_NE(r.id, "a");
  EXPECT_FALSE(st.bookmarks.at("me").count("a"));
  EXPECT_FALSE(st.bookmarks.at("you").count("a"));
  EXPECT_FALSE(st.hidden_rooms.at("you").count("a"));
  EXPECT_TRUE(st.hidden_rooms.at("me").count("z"));
  // Parsing the file again shows that the removal reached the disk and not just the memory.
  auto saved = store::Store::from_json(read_file(home.store_file()));
  ASSERT_TRUE(saved.ok());
  EXPECT_FALSE(saved->bookmarks.at("you").count("a"));
}

// The rows share one Shell and run in order. The row that ends the session has to be last, because
// the token is gone after it and a row expecting a live session would fail.
TEST_F(ShellRooms, OnlyA401ForTheCurrentTokenEndsTheSession) {
  const std::string current(support::ProductServer::kSessionToken);
  struct Row {
    const char* name;
    int status;
    std::optional<std::string> token;
    // What check_unauthorized returns: true for a 401 even with an older token, although the
    // session then lives on, and false for the 500.
    bool answer;
    bool ends;
  };
  const Row rows[] = {
      {"500", 500, current, false, false},
      {"401 for an older token", 401, "older", true, false},
      {"401 for the current token", 401, current, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    base::Error error(fenla_core::http::RequestError(static_cast<uint16_t>(row.status), "refused"));
    const bool answered = update([&](Shell& s, kiln::Context<Shell>& cx) {
      return s.check_unauthorized(error, row.token, cx);
    });
    t.run_until_parked();
    EXPECT_EQ(answered, row.answer);
    EXPECT_EQ(!read().session.token, row.ends);
    EXPECT_EQ(read().sign_in.has_value(), row.ends);
  }
  EXPECT_EQ(read().notice, kSessionExpired);
}

TEST_F(ShellRooms, RenamesGoToTheServerOnlyForRoomsOfTheUser) {
  // Someone else's room kept as a bookmark: renamed here alone.
  update([](Shell& s, kiln::Context<Shell>& cx) { s.save_room_name("b", "My Beta", cx); });
  t.run_until_parked();
  EXPECT_EQ(read().store.bookmarks.at("me").at("b"), "My Beta");
  EXPECT_EQ(read().store.rooms.at(1).name, "My Beta");
  EXPECT_TRUE(server.seen().empty());

  server.route("/api/rooms/a",
               support::Reply::text(200, R"({"id":"a","name":"New Alpha"})", "application/json"));
  update([](Shell& s, kiln::Context<Shell>& cx) { s.save_room_name("a", "New Alpha", cx); });
  // The reply comes from the server's thread, so parking once is not enough and the new name is
  // polled for.
  ASSERT_TRUE(pump_until([&] { return read().store.rooms.at(0).name == "New Alpha"; }));
  auto seen = server.seen("/api/rooms/a");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].request.method, "PATCH");
  EXPECT_EQ(base::json::Value::parse(seen[0].request.body),
            base::json::Value::parse(R"({"name":"New Alpha"})"));

  // The owner's saved room: its name and record.
  auto saved = room("a", "Alpha 2");
  // The icon makes the comparison below cover the whole record: replacing just the name would fail
  // it.
  saved.icon = "data:image/png;base64,AAAA";
  update([&](Shell& s, kiln::Context<Shell>& cx) { s.room_saved("a", saved, cx); });
  EXPECT_EQ(read().store.rooms.at(0), saved);
  EXPECT_EQ(read().store.bookmarks.at("me").at("a"), "Alpha 2");
}

}  // namespace
}  // namespace fenla_desktop::testing
