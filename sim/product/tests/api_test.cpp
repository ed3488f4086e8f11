// The product server's JSON interface through base::http: each endpoint's main path and refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "base/async.h"
#include "fixture.h"
#include "livekit/room.h"
#include "sim_livekit/server.h"

namespace sim::product {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;
namespace async = base::async;

// Runs against a server started with the fixture's default options, where the lobby is not asked
// for. The base SetUp runs before start_product, so what the base class prepares is there when the
// server comes up.
class ApiTest : public ProductTest {
 protected:
  void SetUp() override {
    ProductTest::SetUp();
    start_product(options());
  }
};

TEST_F(ApiTest, RequestsOutsideTheRulesAreRefusedBeforeAnythingElse) {
  // The health path answers the plain text "ok", so the raw body is compared here and no JSON is
  // read from it.
  auto health = exchange("GET", "/health", std::nullopt, std::nullopt, false);
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok");

  // The token is a live one, so a refusal in the table below can't come from the session check.
  auto ann = sign_in("ann@example.com");
  // Only the first row leaves the header out; the others send it and break one rule of path or
  // method. The malformed ids get "Not found", while a well-formed id of no room gets "Room not
  // found" in RoomRequestsCheckTheRoomAndWhoAsks, so the two refusals can be told apart: the first
  // is for the path, the second for the lookup.
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    bool x_fenla;
    int status;
    const char* error;
    const char* allow;
  } cases[] = {
      {"no X-Fenla", "GET", "/rooms", false, 400, "Missing X-Fenla header", ""},
      {"unknown path", "GET", "/nothing/here", true, 404, "Not found", ""},
      {"unknown room action", "POST", "/rooms/abc/dance", true, 404, "Not found", ""},
      {"wrong method on rooms", "PUT", "/rooms", true, 405, "Method not allowed", "GET, POST"},
      {"wrong method on a room", "POST", "/rooms/abc", true, 405, "Method not allowed",
       "GET, PATCH, DELETE"},
      {"wrong method on join", "GET", "/join", true, 405, "Method not allowed", "POST"},
      {"id with a dot-dot", "GET", "/rooms/..", true, 404, "Not found", ""},
      {"percent-escaped dots stay escaped", "GET", "/rooms/%2e%2e", true, 404, "Not found", ""},
      {"id of 65 characters", "GET", "/rooms/" + std::string(65, 'a'), true, 404,
       "Not found", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = call(c.method, c.path, std::nullopt, ann.token, c.x_fenla);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.error(), c.error);
    // A missing Allow header reads as "", so the rows with an empty allow also check that a 400 or
    // 404 names no methods.
    EXPECT_EQ(std::string(a.headers.get("Allow").value_or("")), c.allow);
  }
}

TEST_F(ApiTest, AccountRequestsNeedALiveSession) {
  auto ann = sign_in("ann@example.com", "Ann");
  auto me = call("GET", "/auth/me", std::nullopt, ann.token);
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.json, (Json{{"id", ann.id}, {"name", "Ann"}, {"kind", "user"},
                           {"email", "ann@example.com"}}));

  auto bob = sign_in("bob@example.com");
  // Ends this one session without moving the clock, so Ann's stays alive for the logout that
  // follows.
  server_->expire_session(bob.token);
  // Logging out needs a session that still works, so it comes after Ann's /auth/me check. From
  // here on her token serves as the "logged out" case.
  EXPECT_EQ(call("POST", "/auth/logout", Json::object(), ann.token).json, Json::object());
  struct Case {
    const char* name;
    std::optional<std::string> token;
  } cases[] = {{"no token", std::nullopt},
               {"unknown token", "not-a-token"},
               {"logged out", ann.token},
               {"expired", bob.token}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Four tokens against three paths make twelve requests, all with the same answer: the reply
    // doesn't tell a caller whether a token was unknown, logged out or expired.
    for (const char* path : {"/auth/me", "/rooms", "/rooms/live"}) {
      auto a = call("GET", path, std::nullopt, c.token);
      EXPECT_EQ(a.status, 401) << path;
      EXPECT_EQ(a.error(), "unauthorized") << path;
    }
  }
}

TEST_F(ApiTest, NamesAreTrimmedAndMustHoldOneToSixtyFourCharacters) {
  auto ann = sign_in("ann@example.com");
  // The result column holds the stored name for a 200 and the error text otherwise. The control
  // character row gives its length, 3, because a string built from the bare literal would stop at
  // the NUL and become "a", a valid name.
  struct Case {
    const char* name;
    Json body;
    int status;
    std::string result;  // the stored name, or the error
  } cases[] = {
      {"trimmed", Json{{"name", "  Ann Lee \t"}}, 200, "Ann Lee"},
      {"64 characters of two bytes each", Json{{"name", std::string(128, '\0')}}, 0, ""},
      {"empty", Json{{"name", ""}}, 400, "Enter a name."},
      {"only spaces", Json{{"name", "   "}}, 400, "Enter a name."},
      {"65 characters", Json{{"name", std::string(65, 'x')}}, 400,
       "Names are at most 64 characters long."},
      {"a control character", Json{{"name", std::string("a\0b", 3)}}, 400,
       "Names can't contain control characters."},
      {"not a string", Json{{"name", 5}}, 400, "name must be a string"},
      {"missing", Json::object(), 400, "name is required"},
  };
  // Each "\xc3\xa9" is one character in two bytes of UTF-8, so 64 of them take 128 bytes. The name
  // is accepted only if the limit counts characters; a limit of 64 bytes would refuse it.
  std::string e_acute_64;
  for (int i = 0; i < 64; ++i) e_acute_64 += "\xc3\xa9";
  // Fills in the second row by its index, so that row must stay second: a row put in before it
  // would be overwritten instead.
  cases[1].body = Json{{"name", e_acute_64}};
  cases[1].status = 200;
  cases[1].result = e_acute_64;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = call("PATCH", "/auth/me", c.body, ann.token);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.status == 200 ? a.json.value("name", "") : a.error(), c.result);
  }
}

TEST_F(ApiTest, RoomsAreCreatedWithCheckedFieldsAndListedForTheirPeople) {
  auto ann = sign_in("ann@example.com", "Ann");
  // Each row has one fault and is otherwise complete, so the error can only be about that field.
  // "Public" shows that kinds are compared with their letter case.
  struct Case {
    const char* name;
    Json body;
    const char* error;
  } bad[] = {
      {"no name", Json{{"kind", "private"}}, "name is required"},
      {"blank name", Json{{"name", " "}, {"kind", "private"}}, "Enter a room name."},
      {"name of the wrong type", Json{{"name", true}, {"kind", "private"}}, "name must be a string"},
      {"no kind", Json{{"name", "A"}}, "kind is required"},
      {"unknown kind", Json{{"name", "A"}, {"kind", "Public"}},
       "kind must be \"direct\", \"public\" or \"private\""},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    auto a = call("POST", "/rooms", c.body, ann.token);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.error(), c.error);
  }
  // The unknown field "extra" is neither refused nor echoed: the comparison below allows no
  // further keys in the reply.
  auto made = call("POST", "/rooms", Json{{"name", "Design"}, {"kind", "private"}, {"extra", 1}},
                   ann.token);
  ASSERT_EQ(made.status, 200) << made.body;
  // The id is chosen by the server, so it is copied from the reply; the other values are fixed.
  // The whole object is compared, which also shows that a private room carries no "expires" and
  // that its owner already counts as one of its people.
  EXPECT_EQ(made.json, (Json{{"icon", nullptr}, {"id", made.json["id"]}, {"name", "Design"},
                             {"kind", "private"}, {"owner", ann.id}, {"people", 1}, {"invited", 0}}));
  std::string id = made.json["id"];
  EXPECT_EQ(id[0], 'r');
  auto listed = call("GET", "/rooms", std::nullopt, ann.token);
  // A size of one also proves that the five refused requests above left no room behind.
  ASSERT_EQ(listed.json.size(), 1u) << listed.body;
  EXPECT_EQ(listed.json[0], made.json);

  auto bob = sign_in("bob@example.com");
  EXPECT_EQ(call("GET", "/rooms", std::nullopt, bob.token).json, Json::array());

  // sign_in makes accounts of kind "user", as /auth/me shows, so a guest has to be added through
  // the control call. The request below is valid in itself, which leaves the kind of account as
  // the reason for the 403.
  auto guest = server_->add_account("guest@example.com", "Guest", "guest");
  ASSERT_TRUE(guest.ok());
  auto refused = call("POST", "/rooms", Json{{"name", "Mine"}, {"kind", "public"}}, guest->token);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.error(), "Guests can't create rooms.");
}

TEST_F(ApiTest, RoomRequestsCheckTheRoomAndWhoAsks) {
  auto ann = sign_in("ann@example.com", "Ann");
  auto bob = sign_in("bob@example.com", "Bob");
  std::string priv = create_room(ann, "Private", "private");
  std::string pub = create_room(ann, "Public", "public");
  std::string closed = create_room(ann, "Closed", "private");
  // The owner closes the room before the table runs, so its rows meet a room that did exist and
  // still get the same 404 as an unknown id.
  ASSERT_EQ(call("DELETE", "/rooms/" + closed, std::nullopt, ann.token).status, 200);

  // Bob sends all of these. The owner-only rows use the public room, which he may open, so they
  // fail on ownership and not on access. Removing Ann, the owner, would be a 400 if she asked
  // herself; Bob gets a 403, so the check of who asks comes before the check of who is removed.
  // The poke names Ann, a real person of the room, for the same reason.
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    Json body;
    int status;
    const char* error;
  } cases[] = {
      {"unknown room", "GET", "/rooms/rnothere", Json(), 404, "Room not found"},
      {"closed room", "GET", "/rooms/" + closed, Json(), 404, "Room not found"},
      {"join a closed room", "POST", "/join", Json{{"room", closed}}, 404, "Room not found"},
      {"private room of another", "GET", "/rooms/" + priv, Json(), 403,
       "You don't have access to this room."},
      {"join a private room", "POST", "/join", Json{{"room", priv}}, 403,
       "You don't have access to this room."},
      {"poke in a private room", "POST", "/rooms/" + priv + "/poke", Json{{"principal", ann.id}},
       403, "You don't have access to this room."},
      {"keep another's room", "POST", "/rooms/" + pub + "/keep", Json::object(), 403,
       "Only the room's owner can do that."},
      {"close another's room", "DELETE", "/rooms/" + pub, Json(), 403,
       "Only the room's owner can do that."},
      {"invite to another's room", "POST", "/rooms/" + pub + "/invites",
       Json{{"kind", "member"}, {"email", "c@example.com"}, {"send", true}}, 403,
       "Only the room's owner can do that."},
      {"remove from another's room", "DELETE", "/rooms/" + pub + "/members/" + ann.id, Json(), 403,
       "Only the room's owner can do that."},
      {"join without a room", "POST", "/join", Json::object(), 400, "room is required"},
      {"join with an empty room", "POST", "/join", Json{{"room", ""}}, 400, "room is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Json> body;
    // A null Json in the table means that no body is sent; Json::object() sends an empty object,
    // which is how "join without a room" gets as far as the missing field.
    if (!c.body.is_null()) body = c.body;
    auto a = call(c.method, c.path, body, bob.token);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.error(), c.error);
  }
  // A public room is open to every account; seeing it does not list it, joining does.
  EXPECT_EQ(call("GET", "/rooms/" + pub, std::nullopt, bob.token).status, 200);
  // This has to come between the GET and the join: it shows that opening the room left Bob's own
  // list empty.
  EXPECT_EQ(call("GET", "/rooms", std::nullopt, bob.token).json, Json::array());
  ASSERT_EQ(call("POST", "/join", Json{{"room", pub}}, bob.token).status, 200);
  auto listed = call("GET", "/rooms", std::nullopt, bob.token);
  ASSERT_EQ(listed.json.size(), 1u);
  EXPECT_EQ(listed.json[0]["id"], pub);
  EXPECT_EQ(listed.json[0]["people"], 2);
}

TEST_F(ApiTest, DirectRoomsExpireADayAfterTheirLastJoinUnlessKept) {
  auto ann = sign_in("ann@example.com", "Ann");
  auto bob = sign_in("bob@example.com", "Bob");
  auto cat = sign_in("cat@example.com", "Cat");
  auto made = call("POST", "/rooms", Json{{"name", "Quick call"}, {"kind", "direct"}}, ann.token);
  std::string id = made.json["id"];
  // Read after the request and cut to whole seconds, so it can differ a little from the moment the
  // server used; the checks below allow 2 seconds either way. 86400 is one day in seconds.
  int64_t created = server_->now_ms() / 1000;
  EXPECT_NEAR(made.json["expires"].get<int64_t>(), created + 86400, 2);

  // The first other account to join becomes its guest; nobody after that.
  server_->advance_clock(20h);
  ASSERT_EQ(call("POST", "/join", Json{{"room", id}}, bob.token).status, 200);
  // The room is still open and has its one guest, so this is a 403 and not the 404 of an expired
  // room.
  auto third = call("POST", "/join", Json{{"room", id}}, cat.token);
  EXPECT_EQ(third.status, 403) << third.body;
  auto detail = call("GET", "/rooms/" + id, std::nullopt, ann.token);
  // Read as Ann, since the member list is filled only for the owner. Comparing the whole array
  // also shows that Cat's refused join did not add her.
  EXPECT_EQ(detail.json["members"],
            (Json::array({Json{{"id", bob.id}, {"revoked", false}, {"name", "Bob"}, {"kind", "guest"}}})));
  // The join at 20 hours started the day again: 72,000 + 86,400 puts the end 158,400 seconds after
  // creation, where it had been 86,400.
  EXPECT_NEAR(detail.json["room"]["expires"].get<int64_t>(), created + 20 * 3600 + 86400, 2);

  // Now 43 hours after creation, past the first end, but 23 hours after Bob's join, so the room is
  // still open.
  server_->advance_clock(23h);
  EXPECT_EQ(call("GET", "/rooms/" + id, std::nullopt, bob.token).status, 200);
  // Now 25 hours after the last join. Bob's GET two hours earlier did not push the end back, so
  // reading a room doesn't count as joining it.
  server_->advance_clock(2h);
  EXPECT_EQ(call("GET", "/rooms/" + id, std::nullopt, bob.token).status, 404);
  // Even the owner can't bring an expired room back by keeping it; keeping works only while the
  // room is open.
  EXPECT_EQ(call("POST", "/rooms/" + id + "/keep", Json::object(), ann.token).status, 404);

  std::string other = call("POST", "/rooms", Json{{"name", "Q"}, {"kind", "direct"}}, ann.token)
                          .json["id"];
  auto kept = call("POST", "/rooms/" + other + "/keep", Json::object(), ann.token);
  ASSERT_EQ(kept.status, 200) << kept.body;
  // Keeping takes the field out of the reply instead of moving the end further away. The 48 hours
  // below are twice a direct room's day.
  EXPECT_FALSE(kept.json.contains("expires")) << kept.body;
  server_->advance_clock(48h);
  EXPECT_EQ(call("GET", "/rooms/" + other, std::nullopt, ann.token).status, 200);
}

TEST_F(ApiTest, InvitationsAreListedToTheOwnerAndAcceptedAtSignIn) {
  auto ann = sign_in("ann@example.com", "Ann");
  std::string id = create_room(ann, "Design", "private");
  // An empty address is refused for a member but accepted for a guest further down, where it makes
  // a link that anyone can take up once.
  struct Case {
    const char* name;
    Json body;
    const char* error;
  } bad[] = {
      {"unknown kind", Json{{"kind", "friend"}, {"email", "x@example.com"}}, "kind must be \"member\" or \"guest\""},
      {"member without an address", Json{{"kind", "member"}, {"email", ""}}, "Enter a valid email."},
      {"bad address", Json{{"kind", "member"}, {"email", "nobody"}}, "Enter a valid email."},
      {"send not a boolean", Json{{"kind", "member"}, {"email", "x@example.com"}, {"send", "yes"}},
       "send must be a boolean"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    auto a = call("POST", "/rooms/" + id + "/invites", c.body, ann.token);
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.error(), c.error);
  }

  auto mailed = call("POST", "/rooms/" + id + "/invites",
                     Json{{"kind", "member"}, {"email", " Bob@Example.com "}, {"send", true}},
                     ann.token);
  ASSERT_EQ(mailed.status, 200) << mailed.body;
  std::string url = mailed.json["url"];
  // rfind with position 0 looks only at the start of the string, so this is a prefix check; the
  // secret after "/invite/" differs from run to run.
  EXPECT_EQ(url.rfind(server_->origin() + "/invite/", 0), 0u) << url;
  // The spaces around the address are cut off, but its letter case is kept as typed. Case is
  // ignored only when the address is matched at sign-in.
  EXPECT_EQ(mailed.json["email"], "Bob@Example.com");
  EXPECT_EQ(mailed.json["emailed"], true);
  auto outbox = server_->outbox();
  // Stops the test here if nothing was sent, because back() on an empty vector is undefined.
  ASSERT_FALSE(outbox.empty());
  EXPECT_EQ(outbox.back().text, "invitation for Bob@Example.com: " + url);

  // A failed mail doesn't fail the request: the invitation is stored and its link returned, with
  // "emailed" false. The switch stays on until it is cleared, so it is reset before the next
  // steps.
  server_->set_mail_failing(true);
  auto unsent = call("POST", "/rooms/" + id + "/invites",
                     Json{{"kind", "member"}, {"email", "dan@example.com"}, {"send", true}},
                     ann.token);
  EXPECT_EQ(unsent.json["emailed"], false) << unsent.body;
  server_->set_mail_failing(false);
  auto link = call("POST", "/rooms/" + id + "/invites",
                   Json{{"kind", "guest"}, {"email", ""}, {"send", true}}, ann.token);
  ASSERT_EQ(link.status, 200) << link.body;
  EXPECT_TRUE(link.json["email"].is_null());
  // Asking to send without an address is no error either; there is nobody to mail, so the reply
  // says false.
  EXPECT_EQ(link.json["emailed"], false);

  auto detail = call("GET", "/rooms/" + id, std::nullopt, ann.token);
  // The three are Bob's, Dan's, whose mail failed, and the link without an address. The four
  // refused requests added none.
  EXPECT_EQ(detail.json["invites"].size(), 3u) << detail.body;
  EXPECT_EQ(detail.json["room"]["invited"], 3);

  // The address signs in in another letter case: the invitation is taken up.
  auto bob = sign_in("BOB@example.COM", "Bob");
  auto bobs = call("GET", "/rooms", std::nullopt, bob.token);
  ASSERT_EQ(bobs.json.size(), 1u) << bobs.body;
  EXPECT_EQ(bobs.json[0]["id"], id);
  auto seen_by_bob = call("GET", "/rooms/" + id, std::nullopt, bob.token);
  // Bob gets empty arrays instead of a refusal or missing fields. The people list below is what he
  // may see, with an id and a name for each person and no address.
  EXPECT_EQ(seen_by_bob.json["members"], Json::array()) << "members are the owner's to see";
  EXPECT_EQ(seen_by_bob.json["invites"], Json::array());
  EXPECT_EQ(seen_by_bob.json["people"],
            (Json::array({Json{{"id", ann.id}, {"name", "Ann"}}, Json{{"id", bob.id}, {"name", "Bob"}}})));

  // A one-time link is taken up through the control API.
  auto cat = sign_in("cat@example.com", "Cat");
  ASSERT_TRUE(server_->accept_invitation(link.json["url"].get<std::string>(), cat.id).ok());
  EXPECT_FALSE(server_->accept_invitation(link.json["url"].get<std::string>(), cat.id).ok())
      << "a one-time link works once";
  EXPECT_EQ(call("POST", "/join", Json{{"room", id}}, cat.token).status, 200);

  // The hash in the creation reply is what names an invitation for its removal. It is Dan's, the
  // only one of the three that nobody has taken up by now.
  std::string hash = unsent.json["hash"];
  EXPECT_EQ(call("DELETE", "/rooms/" + id + "/invites/" + hash, Json::object(), ann.token).json,
            Json::object());
  auto again = call("DELETE", "/rooms/" + id + "/invites/" + hash, std::nullopt, ann.token);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.error(), "Invitation not found");
  // Three invitations, less Bob's at sign-in, Cat's link and Dan's withdrawn one, leave none.
  EXPECT_EQ(call("GET", "/rooms/" + id, std::nullopt, ann.token).json["room"]["invited"], 0);
}

TEST_F(ApiTest, InvitationLinksOpenAPageThatNamesTheRoomAndOpensTheApp) {
  auto ann = sign_in("ann@example.com", "Ann");
  std::string id = create_room(ann, "Design <&> \"Team\"", "private");
  // Makes a new one-time link on each call, with both "email" and "send" left out.
  auto invite = [&] {
    auto a = call("POST", "/rooms/" + id + "/invites", Json{{"kind", "guest"}}, ann.token);
    return a.json["url"].get<std::string>();
  };
  // Made and taken up before the table is built, so that its row meets a spent link. The open
  // invitation comes from a second call, since the first link can't serve for both.
  const std::string used = invite();
  auto cat = sign_in("cat@example.com", "Cat");
  ASSERT_TRUE(server_->accept_invitation(used, cat.id).ok());
  struct Row {
    const char* name;
    std::string url;
    int status;
    std::vector<std::string> shown;
  };
  // The room's name holds the characters that HTML gives a meaning to, so the page has to show
  // them escaped.
  const Row rows[] = {
      {"an open invitation", invite(), 200,
       {"<h1>Design &lt;&amp;&gt; &quot;Team&quot;</h1>",
        "<a href=\"fenla://join/" + id + "\">Open in Fenla</a>"}},
      {"a link taken up already", used, 404, {"This invitation is not valid any more."}},
      {"an unknown link", origin_ + "/invite/not-a-secret", 404,
       {"This invitation is not valid any more."}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto shown = page(row.url);
    EXPECT_EQ(shown.status, row.status) << shown.body;
    for (const auto& text : row.shown) EXPECT_NE(shown.body.find(text), std::string::npos) << shown.body;
    EXPECT_EQ(shown.body.find("<&>"), std::string::npos) << "the room's name went in unescaped";
  }
}

// The lobby is chosen in the options the server starts with. ApiTest's SetUp has already started a
// server without it, so these tests need a fixture of their own.
class RoomPageTest : public ProductTest {
 protected:
  void SetUp() override {
    ProductTest::SetUp();
    auto o = options();
    o.lobby = true;
    start_product(std::move(o));
  }
};

TEST_F(RoomPageTest, RoomAddressesOpenAPageThatNamesTheRoomAndOpensTheApp) {
  auto ann = sign_in("ann@example.com", "Ann");
  auto bob = sign_in("bob@example.com", "Bob");
  const std::string hostile = create_room(ann, "Design <&> \"Team\"", "private");
  // Bob has to join before his rename, which then counts for him alone. The page is asked for
  // without an account, so it must show the owner's name, "Open house".
  const std::string open_room = create_room(ann, "Open house", "public");
  ASSERT_EQ(call("POST", "/join", Json{{"room", open_room}}, bob.token).status, 200);
  ASSERT_EQ(call("PATCH", "/rooms/" + open_room, Json{{"name", "Bob's own name"}}, bob.token).status,
            200);
  const std::string closed = create_room(ann, "Closed", "public");
  ASSERT_EQ(call("DELETE", "/rooms/" + closed, std::nullopt, ann.token).status, 200);
  const std::string quick =
      call("POST", "/rooms", Json{{"name", "Quick call"}, {"kind", "direct"}}, ann.token).json["id"];
  // The order makes the difference between the two quick calls: the first is 25 hours old when the
  // table runs, an hour past its day, while the second is created after the jump and is still
  // open.
  server_->advance_clock(std::chrono::hours(25));
  const std::string later =
      call("POST", "/rooms", Json{{"name", "Later call"}, {"kind", "direct"}}, ann.token).json["id"];

  const std::string gone = "This room is not open.";
  struct Row {
    const char* name;
    std::string target;
    int status;
    std::vector<std::string> shown;
  };
  // "lob%62y" decodes to "lobby", as %62 is the letter b, and is found among other values. "%00"
  // must not cut the id short: "lobby%00x" read as a C string would end at "lobby" and open the
  // lobby. The private room's page is shown to anyone with its address, but only says that joining
  // takes an invitation. Expired, closed, unknown and malformed ids share one text, so the page
  // doesn't tell them apart.
  const Row rows[] = {
      {"the lobby", "/?room=lobby", 200,
       {"<h1>Lobby</h1>", "<a href=\"fenla://join/lobby\">Open in Fenla</a>",
        "Anyone signed in to Fenla can join it."}},
      {"a private room with a hostile name", "/?room=" + hostile, 200,
       {"<h1>Design &lt;&amp;&gt; &quot;Team&quot;</h1>",
        "<title>Design &lt;&amp;&gt; &quot;Team&quot; on Fenla</title>",
        "<a href=\"fenla://join/" + hostile + "\">Open in Fenla</a>",
        "Joining it takes an invitation from its owner."}},
      {"a room a member renamed for himself", "/?room=" + open_room, 200, {"<h1>Open house</h1>"}},
      {"the id escaped, among other values", "/?from=app&room=lob%62y&x", 200, {"<h1>Lobby</h1>"}},
      {"a quick call within its day", "/?room=" + later, 200, {"<h1>Later call</h1>"}},
      {"an expired quick call", "/?room=" + quick, 404, {gone}},
      {"a closed room", "/?room=" + closed, 404, {gone}},
      {"an unknown room", "/?room=nothing-here", 404, {gone}},
      {"no room named", "/", 404, {gone}},
      {"an empty room", "/?room=", 404, {gone}},
      {"a broken escape", "/?room=%zz", 404, {gone}},
      {"an id with a NUL", "/?room=lobby%00x", 404, {gone}},
      {"an id no call link carries", "/?room=lob%22by", 404, {gone}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto shown = page(origin_ + row.target);
    EXPECT_EQ(shown.status, row.status) << shown.body;
    EXPECT_EQ(std::string(shown.headers.get("Content-Type").value_or("")),
              "text/html; charset=utf-8");
    for (const auto& text : row.shown) EXPECT_NE(shown.body.find(text), std::string::npos) << shown.body;
    EXPECT_EQ(shown.body.find("<&>"), std::string::npos) << "the room's name went in unescaped";
    EXPECT_EQ(shown.body.find("Bob's own name"), std::string::npos) << "a member's own name leaked";
  }
  // Other paths off the API keep their plain refusal.
  auto other = page(origin_ + "/elsewhere?room=lobby");
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body.find("Open in Fenla"), std::string::npos);
}

TEST_F(ApiTest, RoomSettingsChangeTheRoomForTheOwnerAndOnlyTheNameForOthers) {
  auto ann = sign_in("ann@example.com", "Ann");
  auto bob = sign_in("bob@example.com", "Bob");
  std::string id = create_room(ann, "Design", "public");
  ASSERT_EQ(call("POST", "/join", Json{{"room", id}}, bob.token).status, 200);

  // 128 × 128 is accepted and 129 × 129 refused below, which pins the limit from both sides.
  std::string icon = png_data_url(128, 128);
  auto set = call("PATCH", "/rooms/" + id, Json{{"name", "Design team"}, {"icon", icon}}, ann.token);
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.json["name"], "Design team");
  EXPECT_EQ(set.json["icon"], icon);

  auto personal = call("PATCH", "/rooms/" + id, Json{{"name", "Ann's room"}}, bob.token);
  ASSERT_EQ(personal.status, 200) << personal.body;
  EXPECT_EQ(personal.json["name"], "Ann's room");
  // The same room now has two names: Ann reads the one she set, and Bob's list shows his own.
  EXPECT_EQ(call("GET", "/rooms/" + id, std::nullopt, ann.token).json["room"]["name"], "Design team");
  EXPECT_EQ(call("GET", "/rooms", std::nullopt, bob.token).json[0]["name"], "Ann's room");
  // The icon is null and the room's icon would only be cleared, yet Bob is refused: having the key
  // in the request is enough to need the owner.
  auto bobs_icon = call("PATCH", "/rooms/" + id, Json{{"name", "X"}, {"icon", nullptr}}, bob.token);
  EXPECT_EQ(bobs_icon.status, 403);
  EXPECT_EQ(bobs_icon.error(), "Only the room's owner can do that.");

  // Drops the prefix of 22 characters, so that the rows below can put the same valid image data
  // behind a different one.
  std::string b64 = icon.substr(std::string("data:image/png;base64,").size());
  // The name is valid in these requests, so the icon is what gets them refused. The padding row
  // cuts the "=" signs off the end, so it needs an icon whose Base64 has some; without them it
  // would send the valid icon again. The long row is 90,022 bytes with its prefix.
  struct Case {
    const char* name;
    Json icon;
  } bad[] = {
      {"129 × 129", png_data_url(129, 129)},
      {"not a PNG", "data:image/png;base64,/9j/4AAQSkZJRgABAQAAAQABAAD/"},
      {"another media type", "data:image/jpeg;base64," + b64},
      {"Base64 without its padding", icon.substr(0, icon.find_last_not_of('=') + 1)},
      {"Base64 with spaces", "data:image/png;base64, " + b64},
      {"over 90,000 bytes", "data:image/png;base64," + std::string(90000, 'A')},
      {"a truncated PNG", icon.substr(0, 60)},
      {"a number", 7},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    auto a = call("PATCH", "/rooms/" + id, Json{{"name", "Design"}, {"icon", c.icon}}, ann.token);
    EXPECT_EQ(a.status, 400) << a.body;
  }
  EXPECT_EQ(call("GET", "/rooms/" + id, std::nullopt, ann.token).json["room"]["icon"], icon)
      << "a refused icon leaves the old one";

  // A null icon from the owner removes the picture, and the field stays in the reply as null. That
  // differs from the older server below, where the field is missing altogether.
  auto removed = call("PATCH", "/rooms/" + id, Json{{"name", "Design"}, {"icon", nullptr}}, ann.token);
  EXPECT_TRUE(removed.json["icon"].is_null()) << removed.body;

  // An older server: {"ok":true}, and rooms come without "icon".
  server_->set_old_server(true);
  auto old = call("PATCH", "/rooms/" + id, Json{{"name", "Renamed"}, {"icon", icon}}, ann.token);
  EXPECT_EQ(old.json, (Json{{"ok", true}}));
  auto room = call("GET", "/rooms/" + id, std::nullopt, ann.token).json["room"];
  EXPECT_FALSE(room.contains("icon")) << room;
  // The older server's short reply doesn't show the new name, so the room is read again to see
  // that the rename was stored.
  EXPECT_EQ(room["name"], "Renamed");
}

// A room client on the media server with the token of a join.
struct Client {
  std::shared_ptr<::livekit::Room> room;
  std::optional<async::mpsc::Receiver<::livekit::RoomEvent>> events;

  // Waits for the room's end; its reason.
  ::livekit::DisconnectReason disconnected() {
    // Takes events in order and drops the others until the end of the call, so it uses up the
    // stream. It has no time limit of its own: call it only after the step that should end the
    // call. A stream that stops without a Disconnected event gives UnknownReason.
    for (;;) {
      auto e = async::block_on(events->recv());
      if (!e) return ::livekit::DisconnectReason::UnknownReason;
      if (auto* d = std::get_if<::livekit::Disconnected>(&*e)) return d->reason;
    }
  }
};

// Takes the JSON of a successful join, which must hold "url" and "token". A refused connection
// comes back as the error instead of failing the test, since one caller expects it.
base::Result<Client> connect(const Json& join) {
  auto c = TRY(async::block_on(::livekit::Room::connect(join["url"], join["token"], {})));
  return Client{std::move(c.first), std::move(c.second)};
}

TEST_F(ApiTest, JoinTokensLetTheAccountIntoThatRoomOnly) {
  auto ann = sign_in("ann@example.com", "Ann");
  auto bob = sign_in("bob@example.com", "Bob");
  std::string id = create_room(ann, "Design", "private");
  std::string other = create_room(ann, "Other", "private");

  auto join = call("POST", "/join", Json{{"room", id}}, ann.token);
  ASSERT_EQ(join.status, 200) << join.body;
  EXPECT_EQ(join.json["url"], media_->url());
  EXPECT_EQ(join.json["room_name"], "Design");
  std::string identity = join.json["identity"];
  // The identity is the account's id, a colon and eight more characters, hence a length of the
  // id's plus 9. The part after the colon keeps several joins of one account apart.
  EXPECT_EQ(identity.substr(0, ann.id.size() + 1), ann.id + ":");
  EXPECT_EQ(identity.size(), ann.id.size() + 9);
  EXPECT_FALSE(join.json["poke_key"].get<std::string>().empty());

  auto client = connect(join.json);
  ASSERT_TRUE(client.ok()) << client.error().to_string();
  // The media server is asked with the product's own room id, so the two servers share one name
  // for the room.
  auto seen = media_->room(id);
  ASSERT_TRUE(seen);
  ASSERT_EQ(seen->participants.size(), 1u);
  EXPECT_EQ(seen->participants[0].identity, identity);
  EXPECT_EQ(seen->participants[0].name, "Ann");

  // Keeps the token and changes only the address, to the other room. Ann owns that room too, so
  // the refusal comes from the token and not from her rights.
  Json elsewhere = join.json;
  elsewhere["url"] = media_->url() + "/" + other;
  EXPECT_FALSE(connect(elsewhere).ok()) << "a token names its own room only";

  auto second = call("POST", "/join", Json{{"room", id}}, ann.token);
  EXPECT_NE(second.json["identity"], identity);
  EXPECT_NE(second.json["poke_key"], join.json["poke_key"]);

  // A member whose access is removed leaves the call and may not come back.
  auto invite = call("POST", "/rooms/" + id + "/invites",
                     Json{{"kind", "member"}, {"email", "bob@example.com"}, {"send", false}},
                     ann.token);
  ASSERT_TRUE(server_->accept_invitation(invite.json["url"].get<std::string>(), bob.id).ok());
  auto bob_join = call("POST", "/join", Json{{"room", id}}, bob.token);
  auto bob_client = connect(bob_join.json);
  ASSERT_TRUE(bob_client.ok());
  // Run before the real removal, to show that neither refusal disturbs the members: Bob is still
  // in the call afterwards.
  struct Bad {
    const char* name;
    std::string member;
    int status;
    const char* error;
  } bad[] = {{"unknown member", "unobody", 404, "Member not found"},
             {"the owner", ann.id, 400, "The owner can't be removed."}};
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    auto a = call("DELETE", "/rooms/" + id + "/members/" + c.member, Json::object(), ann.token);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.error(), c.error);
  }
  // One request does two things: it takes away Bob's access and puts him out of the running call.
  // Waiting for his Disconnected event makes a sleep unnecessary.
  ASSERT_EQ(call("DELETE", "/rooms/" + id + "/members/" + bob.id, Json::object(), ann.token).status,
            200);
  EXPECT_EQ(bob_client->disconnected(), ::livekit::DisconnectReason::ParticipantRemoved);
  EXPECT_EQ(call("POST", "/join", Json{{"room", id}}, bob.token).status, 403);
  auto members = call("GET", "/rooms/" + id, std::nullopt, ann.token).json["members"];
  // A removed member stays in the owner's list, marked as revoked, so the list doesn't shrink.
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0]["revoked"], true);

  // Closing the room ends its call for everyone.
  ASSERT_EQ(call("DELETE", "/rooms/" + id, std::nullopt, ann.token).json, Json::object());
  // Ann's client has been connected since the first join, so it sees the room itself end, with a
  // different reason than Bob's removal gave.
  EXPECT_EQ(client->disconnected(), ::livekit::DisconnectReason::RoomDeleted);
  EXPECT_EQ(call("POST", "/join", Json{{"room", id}}, ann.token).status, 404);
}

TEST_F(ApiTest, LiveRoomsShowWhoIsInTheCallsOfTheAccountsRooms) {
  auto ann = sign_in("ann@example.com", "Ann");
  auto bob = sign_in("bob@example.com", "Bob");
  std::string id = create_room(ann, "Design", "public");
  // This room has a call of its own below, so its absence from Ann's answer shows that the list is
  // cut to her rooms and not merely empty for want of calls.
  std::string hidden = create_room(bob, "Bob's", "private");
  // The call starts when the first one joins: its start lies between these two readings of the
  // media server's clock, however long the joins take.
  const auto unix_seconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const int64_t before = unix_seconds();
  // The clients are held until the end of the test so that they stay in their calls while the list
  // is read. Bob's join also makes him a person of the room, which the poke at the end relies on.
  auto a = connect(call("POST", "/join", Json{{"room", id}}, ann.token).json);
  auto b = connect(call("POST", "/join", Json{{"room", id}}, bob.token).json);
  auto c = connect(call("POST", "/join", Json{{"room", hidden}}, bob.token).json);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  auto live = call("GET", "/rooms/live", std::nullopt, ann.token);
  ASSERT_EQ(live.status, 200) << live.body;
  ASSERT_EQ(live.json.size(), 1u) << live.body;
  const Json& room = live.json[id];
  EXPECT_EQ(room["count"], 2);
  auto names = room["names"].get<std::vector<std::string>>();
  // The order of the names is not part of the interface, so they are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Ann", "Bob"}));
  EXPECT_GE(room["since"].get<int64_t>(), before);
  EXPECT_LE(room["since"].get<int64_t>(), unix_seconds());

  media_.reset();
  server_->advance_clock(2s);  // past the live cache's second
  auto down = call("GET", "/rooms/live", std::nullopt, ann.token);
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(down.error(), "The call server is not answering.");
  // Bob is a person of the room, so the request passes the 404 check and gets as far as the call
  // server that is gone.
  auto poke = call("POST", "/rooms/" + id + "/poke", Json{{"principal", bob.id}}, ann.token);
  EXPECT_EQ(poke.status, 502);
  EXPECT_EQ(poke.error(), "The call server is not answering.");
}

TEST_F(ApiTest, PokesNeedAPersonOfTheRoomAndWaitTenSecondsPerPair) {
  auto ann = sign_in("ann@example.com", "Ann");
  auto bob = sign_in("bob@example.com", "Bob");
  auto cat = sign_in("cat@example.com", "Cat");
  std::string id = create_room(ann, "Design", "public");
  // This asks for a token but connects no client: Bob becomes a person of the room without being
  // in its call. Cat has done neither, and a public room doesn't make her one of its people.
  ASSERT_EQ(call("POST", "/join", Json{{"room", id}}, bob.token).status, 200);

  auto stranger = call("POST", "/rooms/" + id + "/poke", Json{{"principal", cat.id}}, ann.token);
  EXPECT_EQ(stranger.status, 404);
  EXPECT_EQ(stranger.error(), "Not a person of this room.");
  auto nobody = call("POST", "/rooms/" + id + "/poke", Json{{"principal", bob.id}}, ann.token);
  EXPECT_EQ(nobody.json, (Json{{"reached", false}, {"here", false}}));
  // The wait starts with the first poke even though it reached nobody. The refused poke to Cat
  // didn't start it, because the wait is kept for each pair of sender and receiver.
  auto again = call("POST", "/rooms/" + id + "/poke", Json{{"principal", bob.id}}, ann.token);
  EXPECT_EQ(again.status, 429);
  // Moving the service's clock by the full ten seconds is enough to end the wait, without the test
  // sleeping.
  server_->advance_clock(10s);
  auto bob_in = connect(call("POST", "/join", Json{{"room", id}}, bob.token).json);
  ASSERT_TRUE(bob_in.ok());
  auto here = call("POST", "/rooms/" + id + "/poke", Json{{"principal", bob.id}}, ann.token);
  // Bob is connected to the call this time, so "here" is true and there is nobody to reach
  // elsewhere.
  EXPECT_EQ(here.json, (Json{{"reached", false}, {"here", true}}));
}

}  // namespace
}  // namespace sim::product
