// Invite in a call: the capsule's card and the call window's header open the room-access window
// of the call's room, served by a loopback product server; nothing is copied on the way.
#include <gtest/gtest.h>

#include "call_fixture.h"
#include "fenla_desktop/capsule/capsule.h"
#include "fenla_desktop/kit/assets.h"
#include "fenla_desktop/regular/regular.h"
#include "fenla_desktop/rooms/room_access.h"
#include "rooms_support.h"
#include "support/product_server.h"

namespace fenla_desktop::testing {
namespace {

namespace ev = fenla_core::event;

constexpr const char* kDetail =
    R"({"room":{"id":"r1","name":"Design","kind":"private","owner":"u1"},
  "members":[],"invites":[],"people":[{"id":"u1","name":"Me Myself"}]})";

class CallInvite : public CallFixture {
 protected:
  CallInvite() {
    t.set_assets(std::make_shared<Assets>());
    shell.update(t.app(), [&](Shell& s, kiln::Context<Shell>&) {
      s.session.server = server.origin();
      s.session.web = "https://x.test";
      s.account = Principal{"u1", "Me Myself", "user", {}};
    });
    server.route("/api/rooms/r1", support::Reply::text(200, kDetail, "application/json"));
  }

  // The room-access windows open now, by the room they show.
  std::vector<std::pair<kiln::WindowId, std::optional<std::string>>> access_windows() {
    std::vector<std::pair<kiln::WindowId, std::optional<std::string>>> out;
    for (kiln::WindowId id : t.app().windows()) {
      auto* w = t.app().window(id);
      if (!w || w->removed()) continue;
      if (auto* root = std::any_cast<kiln::Entity<rooms::RoomAccess>>(&w->root().handle))
        out.emplace_back(id, root->read(t.app()).room);
    }
    return out;
  }
  const rooms::RoomAccess& access(kiln::WindowId id) {
    return std::any_cast<kiln::Entity<rooms::RoomAccess>>(&t.app().window(id)->root().handle)
        ->read(t.app());
  }

  // Presses Invite where `from` says, in a connected call with one other member.
  void press_invite(const std::string& from, const kiln::Entity<call::Call>& c) {
    if (from == "card") {
      kiln::test::TestWindow w(t, *read(c).windows.capsule_window);
      w.resize({480, 420});
      auto capsule = kiln::WindowHandle<capsule::Capsule>(w.window().id()).root(t.app());
      ASSERT_TRUE(capsule.ok());
      capsule->update(t.app(), [](capsule::Capsule& cap, kiln::Context<capsule::Capsule>& cx) {
        cap.open_card(capsule::CardKey::of(capsule::CardKey::Kind::Menu), cx);
      });
      t.run_until_parked();
      ASSERT_TRUE(w.find("invite")) << w.dump();
      w.click("invite");
      t.run_until_parked();
      EXPECT_FALSE(w.find("card")) << "the card closes first";
    } else {
      auto w = open_regular(c);
      w.click("invite");
      t.run_until_parked();
    }
  }

  support::ProductServer server;
};

TEST_F(CallInvite, InviteOpensTheRoomAccessOfTheCallsRoom) {
  for (const char* from : {"card", "header"}) {
    SCOPED_TRACE(from);
    auto c = connected();
    send(ev::ParticipantJoined{"p0:1", "Person 0"});
    const size_t gets = server.count("/api/rooms/r1");
    press_invite(from, c);
    auto windows = access_windows();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].second, std::optional<std::string>("r1"));
    EXPECT_TRUE(testing::pump_until(t, [&] {
      return server.count("/api/rooms/r1") > gets && access(windows[0].first).detail.has_value();
    })) << "the room's details load";
    EXPECT_FALSE(read(c).link_copied_at.has_value()) << "Invite copies nothing";
    EXPECT_FALSE(t.platform().read_from_clipboard().has_value());

    // Pressed again, the same window comes forward.
    press_invite(from, c);
    EXPECT_EQ(access_windows().size(), 1u);

    (void)kiln::WindowHandle<rooms::RoomAccess>(windows[0].first)
        .update(t.app(), [](rooms::RoomAccess&, kiln::Window& w, auto&) { w.remove_window(); });
    with(c, [](call::Call& call, kiln::Context<call::Call>& cx) { call.leave_now(cx); });
    shell.update(t.app(), [](Shell& s, kiln::Context<Shell>& cx) {
      s.call.reset();
      cx.notify();
    });
    t.run_until_parked();
  }
}

// The room was closed on the server while the call went on: the window says so, and the call
// carries on as it was.
TEST_F(CallInvite, InviteForARoomThatIsGoneShowsWhyAndTheCallGoesOn) {
  server.route("/api/rooms/r1",
               support::Reply::text(404, R"({"error":"Room not found"})", "application/json"));
  auto c = connected();
  send(ev::ParticipantJoined{"p0:1", "Person 0"});
  press_invite("header", c);
  auto windows = access_windows();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_TRUE(testing::pump_until(t, [&] { return access(windows[0].first).error.has_value(); }));
  EXPECT_FALSE(access(windows[0].first).detail.has_value());
  EXPECT_FALSE(access(windows[0].first).pending);
  EXPECT_EQ(read(c).phase, call::Phase::connected);
  EXPECT_EQ(read(c).members.size(), 1u);
}

}  // namespace
}  // namespace fenla_desktop::testing
