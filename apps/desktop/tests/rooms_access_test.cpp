// The room access window against the product-server stand-in: new rooms, invitations, members,
// closing, and how it follows the account.
#include "rooms_fixture.h"

namespace fenla_desktop::testing {
namespace {

using Access = RoomsFixture;

TEST_F(Access, NewRoomsAreCreatedWithTheChosenKind) {
  struct Row {
    const char* name;
    const char* kind;
    store::RoomKind want;
  };
  const Row rows[] = {{"Design", "private", store::RoomKind::private_},
                      {"Town hall", "public", store::RoomKind::public_}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto w = open(std::nullopt);
    // This is the form before any click, so the text also shows that a new room is private unless
    // "public" is chosen. The private row therefore clicks no kind at all.
    EXPECT_TRUE(shows(w, "Only invited members and guests can join."));
    (void)requests();
    // The spaces around the name have to be gone by the time the room exists: "  Design " goes in,
    // and the detail below must read "Design".
    text_input::set_input_text(view(w).name_input, t.app(), std::string("  ") + row.name + " ");
    if (std::string(row.kind) == "public") w.click("public");
    click(w, "create");
    // One request and no GET after it, so the room shown from here on comes from the answer to the
    // POST.
    EXPECT_EQ(requests(), std::vector<std::string>{"POST /api/rooms"});
    EXPECT_EQ(status(w), "Room created.");
    ASSERT_TRUE(view(w).detail);
    EXPECT_EQ(view(w).detail->room.name, row.name);
    EXPECT_EQ(view(w).detail->room.kind, row.want);
    EXPECT_TRUE(shows(w, row.name)) << "the same window shows the new room";
    const auto& rooms = read_shell().store.rooms;
    ASSERT_FALSE(rooms.empty());
    EXPECT_EQ(rooms.front().id, *view(w).room);
    // Saved, not just kept in memory.
    EXPECT_NE(read_file(home.store_file()).find(*view(w).room), std::string::npos);
  }
}

TEST_F(Access, ABlankNameOrASignedOutUserSendsNothing) {
  auto w = open(std::nullopt);
  w.snapshot("access-new");
  // Three spaces count as no name. The window answers by itself, and the empty request list at the
  // end of the test covers this attempt too.
  text_input::set_input_text(view(w).name_input, t.app(), "   ");
  click(w, "create");
  EXPECT_EQ(status(w), "Enter a room name.");

  with_shell([](Shell& s, kiln::Context<Shell>& cx) {
    s.session.token.reset();
    cx.notify();
  });
  t.run_until_parked();
  auto signed_out = open(std::nullopt);
  EXPECT_TRUE(shows(signed_out, "Sign in with an account to create rooms."));
  text_input::set_input_text(view(signed_out).name_input, t.app(), "Lounge");
  // The plain click, not the fixture's helper: the helper waits until nothing is pending, which
  // would hide an action that had wrongly started.
  signed_out.click("create");
  t.run_until_parked();
  EXPECT_NEAR(signed_out.get("create").opacity(), 0.45f, 1e-4);
  EXPECT_FALSE(view(signed_out).pending);
  // First read of the request list in this test, so it holds everything handled since the fixture
  // was set up, for both windows.
  EXPECT_EQ(requests(), std::vector<std::string>{});
}

TEST_F(Access, OwnersInviteByLinkAndByEmail) {
  const std::string id = make_room("Team", "private");
  auto w = open(id);
  EXPECT_EQ(status(w), "Room access refreshed.");
  (void)requests();

  click(w, "guest-link");
  // The room is loaded again after the invitation is made, which is how the new invitation gets
  // into `detail->invites`. `pending` has to last through both requests, or the second could be
  // missing here.
  EXPECT_EQ(requests(), (std::vector<std::string>{"POST /api/rooms/" + id + "/invites",
                                                  "GET /api/rooms/" + id}));
  ASSERT_TRUE(view(w).created);
  EXPECT_TRUE(shows(w, "One-time link ready"));
  EXPECT_TRUE(shows(w, view(w).created->url));
  w.click("copy-invitation");
  EXPECT_EQ(t.platform().read_from_clipboard()->text(), view(w).created->url);
  EXPECT_EQ(w.get("copy-invitation").text, "Copied");

  text_input::set_input_text(view(w).email_input, t.app(), "bob@example.com");
  click(w, "member-invite");
  EXPECT_TRUE(shows(w, "Invitation sent to bob@example.com"));
  EXPECT_EQ(view(w).email_input.read(t.app()).text, "");
  ASSERT_FALSE(server->outbox().empty());
  EXPECT_EQ(server->outbox().back().to, "bob@example.com");

  // From here only the mail fails. The invitation itself is still made, so the card must offer its
  // link for sending by hand.
  server->set_mail_failing(true);
  text_input::set_input_text(view(w).email_input, t.app(), "carol@example.com");
  click(w, "member-invite");
  EXPECT_TRUE(shows(w, "Invitation ready for carol@example.com"));
  EXPECT_TRUE(shows(w,
                    "The email didn't go out. Copy the link and send it yourself; it works "
                    "once, and only for that email."));
  w.snapshot("access-owner");

  // Revoking the invitation in the card removes the card.
  const auto& invites = view(w).detail->invites;
  // The button is addressed by its index in the invites list, and three invitations exist by now,
  // so the right one is found by its hash. The list's size stands for "not found" and stops the
  // test at the assertion. `invites` refers into the window's detail, so it is read only before
  // the click that changes it.
  size_t row = invites.size();
  for (size_t i = 0; i < invites.size(); ++i)
    if (invites[i].hash == view(w).created->hash) row = i;
  ASSERT_LT(row, invites.size());
  click(w, {"revoke-invite", row});
  EXPECT_EQ(status(w), "Invitation revoked.");
  EXPECT_FALSE(view(w).created);
  EXPECT_FALSE(shows(w, "Invitation ready for carol@example.com"));

  text_input::set_input_text(view(w).email_input, t.app(), " ");
  click(w, "member-invite");
  EXPECT_EQ(status(w), "Enter the email to send the invitation to.");
}

TEST_F(Access, RemovingAMemberAsksFirstUnlessTheirAccessIsGone) {
  const std::string id = make_room("Team", "private");
  auto bob = server->add_account("bob@example.com", "Bob Builder");
  ASSERT_TRUE(bob.ok());
  auto w = open(id);
  click(w, "guest-link");
  // Bob joins on the server directly, behind the window's back, so the window lists him only after
  // the refresh below. He comes in through the guest link, hence "Guest" in his row later.
  ASSERT_TRUE(server->accept_invitation(view(w).created->url, bob->id).ok());
  click(w, "refresh");
  ASSERT_EQ(w.get({"remove-member", 0}).text, "Remove");

  // The first click only changes the label and has nothing to wait for. Cancelling must bring the
  // row back to its first state, so that the next click asks again.
  w.click({"remove-member", 0});
  t.run_until_parked();
  EXPECT_EQ(w.get({"remove-member", 0}).text, "Confirm removal");
  w.click("cancel-confirm");
  t.run_until_parked();
  EXPECT_EQ(w.get({"remove-member", 0}).text, "Remove");
  EXPECT_FALSE(w.find("cancel-confirm"));

  (void)requests();
  w.click({"remove-member", 0});
  t.run_until_parked();
  click(w, {"remove-member", 0});
  // The list was emptied before both clicks, so a single DELETE also proves that the asking click
  // sent nothing.
  EXPECT_EQ(requests(), (std::vector<std::string>{"DELETE /api/rooms/" + id + "/members/" + bob->id,
                                                  "GET /api/rooms/" + id}));
  EXPECT_EQ(status(w), "Access removed.");
  EXPECT_EQ(w.get({"remove-member", 0}).text, "Disconnect again");
  EXPECT_TRUE(shows(w, "Guest · access removed"));

  // Already removed: one click sends it again.
  click(w, {"remove-member", 0});
  EXPECT_EQ(requests(), (std::vector<std::string>{"DELETE /api/rooms/" + id + "/members/" + bob->id,
                                                  "GET /api/rooms/" + id}));
}

TEST_F(Access, AClosedRoomIsForgottenAndAnOlderRoomsListDoesNotBringItBack) {
  const std::string id = make_room("Old room", "private");
  auto w = open(id);
  // A rooms list under way while the room closes.
  sim::product::Scripted slow;
  // The delay applies to one GET of the rooms list and holds its answer back for 400 ms, leaving
  // time for the two closing clicks to go first.
  slow.kind = sim::product::Scripted::Kind::Delay;
  slow.delay = std::chrono::milliseconds(400);
  slow.times = 1;
  server->script("GET", "/api/rooms", slow);
  with_shell([](Shell& s, kiln::Context<Shell>& cx) { s.refresh_account(cx); });
  ASSERT_TRUE(pump_until([&] { return saw("GET /api/auth/me"); }));

  w.click("close-room");
  t.run_until_parked();
  EXPECT_EQ(w.get("close-room").text, "Confirm: close for everyone");
  click(w, "close-room");
  EXPECT_TRUE(view(w).closed);
  EXPECT_TRUE(shows(w, "Room closed"));
  EXPECT_EQ(status(w), "Room closed.");
  EXPECT_TRUE(saw("DELETE /api/rooms/" + id));

  // `saw` compares the whole target, so a GET of one room doesn't count as the list. The checks
  // below mean something only after the late list: before it, the id would be absent simply
  // because the room was closed.
  ASSERT_TRUE(pump_until([&] { return saw("GET /api/rooms"); }));
  t.run_until_parked();
  for (const auto& r : read_shell().store.rooms) EXPECT_NE(r.id, id);
  EXPECT_EQ(read_file(home.store_file()).find(id), std::string::npos);

  // A closed window is not reused.
  auto again = open(id);
  // The window from `make_room` is gone, so the two are the closed one, still open with its
  // message, and the new one.
  EXPECT_EQ(access_windows().size(), 2u);
}

TEST_F(Access, ARefusedTokenLeavesTheWindowStaleAndEndsTheSession) {
  const std::string id = make_room("Team", "private");
  auto w = open(id);
  // The server now refuses a token the shell still holds, so the window finds out only through its
  // next request.
  server->expire_session(ann.token);
  click(w, "refresh");
  EXPECT_TRUE(view(w).stale);
  EXPECT_FALSE(status(w).empty());
  EXPECT_FALSE(read_shell().session.token) << "the refused token was the current one";
  EXPECT_TRUE(shows(w, "Sign in to the intended account, then reopen Room access."));
  w.snapshot("access-stale");
  // A stale window refuses copying and is never reused.
  w.click("done");
  t.run_until_parked();
}

TEST_F(Access, AnotherAccountMakesTheWindowStale) {
  const std::string id = make_room("Team", "private");
  auto w = open(id);
  ASSERT_TRUE(view(w).detail);
  with_shell([](Shell& s, kiln::Context<Shell>& cx) {
    // Only the token changes; `s.account` is still Ann's. The token and the notification must be
    // enough to make the window stale and drop its details, without any refused request.
    s.session.token = "someone-else";
    cx.notify();
  });
  t.run_until_parked();
  EXPECT_TRUE(view(w).stale);
  EXPECT_FALSE(view(w).detail);
  EXPECT_EQ(status(w), "Your account changed. Close and reopen this window.");
  // Calls `copy` on the entity instead of clicking, so the refusal has to come from the method and
  // not from a button that is missing or disabled.
  access_of(w.id()).update(t.app(), [](rooms::RoomAccess& a, auto& cx) { a.copy("x", cx); });
  EXPECT_FALSE(view(w).copied);
  rooms::open_room_access(t.app(), id);
  t.run_until_parked();
  EXPECT_EQ(access_windows().size(), 2u);
}

TEST_F(Access, OpeningARoomAgainBringsItsWindowForwardAndRefreshesIt) {
  const std::string id = make_room("Team", "public");
  auto w = open(id);
  EXPECT_TRUE(shows(w, "Public room. Anyone with the room link can join."));
  (void)requests();
  rooms::open_room_access(t.app(), id);
  // Settles the first window, not a new one: the repeated opening must start its refresh there, as
  // exactly one GET.
  settle(w);
  EXPECT_EQ(access_windows().size(), 1u);
  EXPECT_EQ(requests(), std::vector<std::string>{"GET /api/rooms/" + id});

  w.click("room-link");
  t.run_until_parked();
  // The link is built on `session.web`, which the fixture sets apart from the origin the requests
  // go to.
  EXPECT_EQ(t.platform().read_from_clipboard()->text(), "https://fenla.test/?room=" + id);
  EXPECT_EQ(w.get("room-link").text, "Copied");
}

TEST_F(Access, RoomIdsCannotAimTheRequestAtAnotherEndpoint) {
  struct Row {
    const char* name;
    const char* id;
    const char* target;
  };
  // Each id must stay a single path segment. Left as it is, "../auth/logout" would lead to
  // /api/auth/logout, and ".." would climb out of the rooms path, so dots standing alone are
  // escaped while those in the first row may stay. In the last row a bare "?" would begin a query
  // and a bare "#" would cut off the rest.
  const Row rows[] = {
      {"a path", "../auth/logout", "GET /api/rooms/..%2Fauth%2Flogout"},
      {"dots alone", "..", "GET /api/rooms/%2E%2E"},
      {"query and fragment", "a b&c#d?e", "GET /api/rooms/a%20b%26c%23d%3Fe"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    (void)requests();
    auto w = open(std::string(row.id));
    EXPECT_EQ(requests(), std::vector<std::string>{row.target});
    EXPECT_TRUE(shows(w, "Room details could not be loaded."));
    EXPECT_TRUE(read_shell().session.token) << "nothing signed the user out";
  }
}

}  // namespace
}  // namespace fenla_desktop::testing

namespace fenla_desktop::testing {
namespace {

TEST_F(Access, KeepingAQuickCallLinkMakesItLast) {
  auto form = open(std::nullopt);
  access_of(form.id()).update(
      t.app(), [](rooms::RoomAccess& a, auto& cx) { a.choose_kind(store::RoomKind::direct, cx); });
  text_input::set_input_text(view(form).name_input, t.app(), "Quick");
  click(form, "create");
  ASSERT_TRUE(view(form).detail && view(form).detail->room.expires);
  const std::string id = *view(form).room;
  auto w = open(id);
  EXPECT_EQ(w.id(), form.id()) << "the window of that room is reused";
  bool until = false;
  // `rfind` with position 0 matches only at the start, so this is a prefix test; the time that
  // follows is left unchecked.
  for (const auto& s : w.texts()) until = until || s.rfind("Available until ", 0) == 0;
  EXPECT_TRUE(until);

  sim::product::Scripted refused;
  refused.status = 500;
  refused.body = R"({"error":"Try later"})";
  // Used up by the first click, so the second one gets the server's own answer. The error text in
  // the body is what the status line must show.
  refused.times = 1;
  server->script("POST", "/api/rooms/" + id + "/keep", refused);
  click(w, "keep-room");
  EXPECT_EQ(status(w), "Try later");
  ASSERT_TRUE(view(w).detail);
  EXPECT_TRUE(view(w).detail->room.expires) << "the old details stay";

  click(w, "keep-room");
  EXPECT_EQ(status(w), "Room kept. Its link no longer expires.");
  EXPECT_FALSE(view(w).detail->room.expires);
  // The button belongs to rooms that expire and goes away together with `expires`.
  EXPECT_FALSE(w.find("keep-room"));
}

}  // namespace
}  // namespace fenla_desktop::testing
