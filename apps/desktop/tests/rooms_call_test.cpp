// The room access window during a call in its room: the people list is loaded again once the
// call is connected (at most three tries per call), and the people not in the call can be poked.
#include <chrono>

#include "base/http_settled.h"
#include "call_fixture.h"
#include "fenla_desktop/kit/assets.h"
#include "fenla_desktop/rooms/room_access.h"
#include "rooms_support.h"
#include "support/product_server.h"

namespace fenla_desktop::testing {
namespace {

constexpr const char* kDetail =
    R"({"room":{"id":"r1","name":"Design","kind":"private","owner":"o1"},
  "members":[],"invites":[],
  "people":[{"id":"u1","name":"Me Myself"},{"id":"u2","name":"Bea Bold"},{"id":"u3","name":"Cy Calm"}]})";

class AccessInCall : public CallFixture {
 protected:
  AccessInCall() {
    t.set_assets(std::make_shared<Assets>());
    shell.update(t.app(), [&](Shell& s, kiln::Context<Shell>&) {
      s.session.server = server.origin();
      s.session.web = "https://x.test";
      s.account = Principal{"u1", "Me Myself", "user", {}};
    });
    answer(true);
  }
  void answer(bool ok) {
    server.route("/api/rooms/r1",
                 ok ? support::Reply::text(200, kDetail, "application/json")
                    : support::Reply::text(500, R"({"error":"busy"})", "application/json"));
  }
  bool pump_until(const std::function<bool()>& done) { return testing::pump_until(t, done); }
  size_t gets() { return server.count("/api/rooms/r1"); }
  kiln::test::TestWindow open_access() {
    rooms::open_room_access(t.app(), std::string("r1"));
    t.run_until_parked();
    kiln::WindowId id{};
    for (kiln::WindowId w : t.app().windows())
      if (std::any_cast<kiln::Entity<rooms::RoomAccess>>(&t.app().window(w)->root().handle)) id = w;
    kiln::test::TestWindow w(t, id);
    EXPECT_TRUE(pump_until([&] { return gets() == 1 && !view(w).pending; }));
    return w;
  }
  const rooms::RoomAccess& view(const kiln::test::TestWindow& w) {
    return std::any_cast<kiln::Entity<rooms::RoomAccess>>(&w.window().root().handle)->read(t.app());
  }
  // Waits for the people request `n` and for its answer to be taken in; a request after it
  // would have been made by then (none may be on its way either).
  void expect_gets(size_t n) {
    auto in_flight = [&] { return base::http::unsettled_transfers(server.origin()); };
    EXPECT_TRUE(pump_until([&] { return gets() >= n && in_flight() == 0; }))
        << "waited for request " << n;
    t.run_until_parked();
    EXPECT_EQ(gets(), n);
    EXPECT_EQ(in_flight(), 0u) << "a request after " << n;
  }

  support::ProductServer server;
};

TEST_F(AccessInCall, OneRequestOnceConnectedAndPokesForThoseNotThere) {
  auto w = open_access();
  EXPECT_FALSE(w.find({"poke", 0})) << "no call, no pokes";
  auto c = start("r1", "Design");
  t.run_until_parked();
  EXPECT_EQ(gets(), 1u) << "nothing while joining";
  answer_join(join_info("u1:dev"));
  send(fenla_core::event::Connected{"room-r1", "u1:dev", {}});
  send(fenla_core::event::ParticipantJoined{"u3:phone", "Cy Calm"});
  expect_gets(2);
  t.advance(std::chrono::seconds(30));
  expect_gets(2);

  // Bea is not in the call; Cy is.
  ASSERT_TRUE(w.find({"poke", 0}));
  EXPECT_FALSE(w.find({"poke", 1}));
  EXPECT_EQ(w.get({"poke", 0}).text, "Poke");

  // What the server answers the poke shows on the row; the row waits for the answer.
  struct Row {
    const char* gate;
    const char* answer;
    const char* label;
    const char* status;
  };
  const Row rows[] = {
      {"reached", R"({"reached":true})", "Poked",
       "Poked. They can join from the card by their call."},
      {"absent", R"({})", "Not reached",
       "Not in a call now, so a poke can't reach them yet. Send them the room address."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    server.route("/api/rooms/r1/poke",
                 support::Reply::text(200, row.answer, "application/json").held_until(row.gate));
    with(c, [&](call::Call& call, kiln::Context<call::Call>& cx) {
      call.poked.erase("u2");
      cx.notify();
    });
    t.run_until_parked();
    w.click({"poke", 0});
    t.run_until_parked();
    EXPECT_EQ(w.get({"poke", 0}).text, "Poking…");
    server.http().release(row.gate);
    EXPECT_TRUE(pump_until([&] { return w.get({"poke", 0}).text == row.label; }))
        << w.get({"poke", 0}).text;
    bool shown = false;
    for (const auto& text : w.texts()) shown = shown || text == row.status;
    EXPECT_TRUE(shown);
  }
  w.snapshot("access-in-call");
}

TEST_F(AccessInCall, ThreeFailuresStopUntilANewCall) {
  auto w = open_access();
  answer(false);
  auto c = start("r1", "Design");
  answer_join(join_info("u1:dev"));
  send(fenla_core::event::Connected{"room-r1", "u1:dev", {}});
  expect_gets(2);
  for (size_t n = 3; n <= 4; ++n) {
    t.advance(std::chrono::seconds(2));
    expect_gets(n);
  }
  t.advance(std::chrono::seconds(2));
  t.advance(std::chrono::seconds(20));
  expect_gets(4);

  // Another call in the room starts over.
  answer(true);
  shell.update(t.app(), [](Shell& s, kiln::Context<Shell>& cx) {
    s.call.reset();
    cx.notify();
  });
  t.run_until_parked();
  auto again = start("r1", "Design");
  answer_join(join_info("u1:dev"));
  send(fenla_core::event::Connected{"room-r1", "u1:dev", {}});
  expect_gets(5);
  t.advance(std::chrono::seconds(10));
  expect_gets(5);
  EXPECT_TRUE(w.find({"poke", 0}));
}

}  // namespace
}  // namespace fenla_desktop::testing
