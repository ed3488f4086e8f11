// Signing in by e-mailed code, measured on the server's clock seam.
#include <gtest/gtest.h>

#include "fixture.h"

namespace sim::product {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;

// Starts the server with the fixture's options() before each test. ask() and verify() are the two
// halves of a sign-in, joined by the request's id and the code read back from the server.
class SignInTest : public ProductTest {
 protected:
  void SetUp() override {
    ProductTest::SetUp();
    start_product(options());
  }

  // The request's id, with its code from the outbox.
  std::pair<std::string, std::string> ask(const std::string& email) {
    auto a = call("POST", "/auth/request", Json{{"email", email}, {"app", true}});
    // This is an EXPECT because ASSERT_* cannot be used in a function that returns a value. An
    // answer without an id yields an empty one.
    EXPECT_EQ(a.status, 200) << a.body;
    return {a.json.value("id", ""), server_->last_code(email).value_or("")};
  }
  Answer verify(const std::string& id, const std::string& code) {
    return call("POST", "/auth/verify", Json{{"id", id}, {"code", code}, {"app", true}});
  }
};

TEST_F(SignInTest, ACodeIsSixDigitsMailedToTheLogAndMakesAnAccount) {
  auto [id, code] = ask("Ann@Example.com");
  ASSERT_EQ(code.size(), 6u);
  EXPECT_TRUE(std::all_of(code.begin(), code.end(), ::isdigit)) << code;
  auto outbox = server_->outbox();
  ASSERT_EQ(outbox.size(), 1u);
  // The mail keeps the address as it was typed, though accounts are matched without regard to
  // case.
  EXPECT_EQ(outbox[0].text, "sign-in code for Ann@Example.com: " + code);
  auto ok = verify(id, code);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json["principal"]["name"], "");
  EXPECT_EQ(ok.json["principal"]["kind"], "user");
  std::string token = ok.json["token"];
  // 256 bits at 6 bits a character need 43 characters, the last one partly filled. Padding with
  // "=" would make it 44.
  EXPECT_EQ(token.size(), 43u) << "32 bytes in base64url";
  EXPECT_EQ(call("GET", "/auth/me", std::nullopt, token).json["id"], ok.json["principal"]["id"]);
  // A code works once: the right id and code, sent again, get the answer of an expired request.
  auto reused = verify(id, code);
  EXPECT_EQ(reused.status, 400);
  EXPECT_EQ(reused.error(), "This code has expired.");

  // The same address in another case is the same account.
  auto [id2, code2] = ask("ann@EXAMPLE.com");
  EXPECT_EQ(verify(id2, code2).json["principal"]["id"], ok.json["principal"]["id"]);
}

TEST_F(SignInTest, RequestsNeedAnAddress) {
  struct Case {
    const char* name;
    Json body;
    const char* error;
  } cases[] = {
      {"no address", Json{{"app", true}}, "email is required"},
      {"not text", Json{{"email", 3}}, "email must be a string"},
      {"no at sign", Json{{"email", "ann.example.com"}}, "Enter a valid email."},
      {"two at signs", Json{{"email", "a@b@example.com"}}, "Enter a valid email."},
      {"no domain dot", Json{{"email", "ann@localhost"}}, "Enter a valid email."},
      {"a space inside", Json{{"email", "an n@example.com"}}, "Enter a valid email."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = call("POST", "/auth/request", c.body);
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.error(), c.error);
  }
  // None of the refused requests above may have mailed a code.
  EXPECT_TRUE(server_->outbox().empty());
}

TEST_F(SignInTest, CodesLastFifteenMinutes) {
  auto [id, code] = ask("ann@example.com");
  // One second short of the limit still passes, while exactly 15 minutes, below, does not: a code
  // is good only while its age is under the limit.
  server_->advance_clock(14min + 59s);
  EXPECT_EQ(verify(id, code).status, 200);

  auto [late_id, late_code] = ask("bob@example.com");
  server_->advance_clock(15min);
  auto late = verify(late_id, late_code);
  EXPECT_EQ(late.status, 400);
  EXPECT_EQ(late.error(), "This code has expired.");

  // An id that was never given out gets the same text as an expired one.
  auto unknown = verify("cnothing", "123456");
  EXPECT_EQ(unknown.error(), "This code has expired.");
}

TEST_F(SignInTest, TheFifthWrongCodeVoidsTheRequest) {
  auto [id, code] = ask("ann@example.com");
  // The guess must differ from the real code, which may itself happen to be "000000".
  std::string wrong = code == "000000" ? "111111" : "000000";
  for (int i = 1; i <= 4; ++i) {
    SCOPED_TRACE(i);
    auto a = verify(id, wrong);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.error(), "Wrong code.");
  }
  // The fifth wrong guess is itself answered with 429, not with another "Wrong code."
  EXPECT_EQ(verify(id, wrong).status, 429);
  auto right = verify(id, code);
  EXPECT_EQ(right.status, 400) << "the request is void after five wrong codes";
  EXPECT_EQ(right.error(), "This code has expired.");
}

TEST_F(SignInTest, AnAddressGetsFiveCodesPerFifteenMinutes) {
  // The spellings alternate, three in capitals and two in small letters. The sixth request is
  // refused only if both count towards one address; counted by spelling, it would be just the
  // third of its kind.
  for (int i = 0; i < 5; ++i) ask(i % 2 ? "ann@example.com" : "ANN@example.com");
  auto sixth = call("POST", "/auth/request", Json{{"email", "ann@example.com"}, {"app", true}});
  EXPECT_EQ(sixth.status, 429);
  EXPECT_EQ(call("POST", "/auth/request", Json{{"email", "bob@example.com"}}).status, 200)
      << "another address is not held back";
  server_->advance_clock(15min + 1s);
  EXPECT_EQ(call("POST", "/auth/request", Json{{"email", "ann@example.com"}}).status, 200);
}

TEST_F(SignInTest, ExpiredSessionsAndLogoutsEndAtOnce) {
  auto ann = sign_in("ann@example.com");
  // A session lasts 30 days, the last instant excluded: it holds one second before and is refused
  // on the mark. The successful call in between does not prolong it.
  server_->advance_clock(std::chrono::hours(24 * 30) - 1s);
  EXPECT_EQ(call("GET", "/auth/me", std::nullopt, ann.token).status, 200);
  server_->advance_clock(1s);
  EXPECT_EQ(call("GET", "/auth/me", std::nullopt, ann.token).status, 401);
  // The ended session is still a row here, so the 401 above came without the row being deleted;
  // sweep() is what removes it.
  auto before = server_->row_counts();
  server_->sweep();
  auto after = server_->row_counts();
  ASSERT_TRUE(before.ok() && after.ok());
  EXPECT_EQ((*before)["sessions"], 1);
  EXPECT_EQ((*after)["sessions"], 0) << "the sweep drops ended sessions";
  EXPECT_EQ((*after)["codes"], 0);
}

class InviteOnlyTest : public SignInTest {
 protected:
  void SetUp() override {
    // Calls the grandparent's SetUp, since SignInTest's would start a server without invite_only
    // before this one.
    ProductTest::SetUp();
    auto o = options();
    o.invite_only = true;
    start_product(o);
  }
};

TEST_F(InviteOnlyTest, OnlyKnownAndInvitedAddressesGetCodes) {
  auto refused = call("POST", "/auth/request", Json{{"email", "new@example.com"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.error(), "Fenla is invite-only for now.");
  EXPECT_TRUE(server_->outbox().empty());

  // The account is made directly on the server, without a code. Its address then counts as known
  // and gets one, in any case of letters.
  auto owner = server_->add_account("owner@example.com", "Owner");
  ASSERT_TRUE(owner.ok());
  EXPECT_EQ(call("POST", "/auth/request", Json{{"email", "OWNER@example.com"}}).status, 200);
  std::string room = create_room(Signed{owner->id, owner->token}, "Team", "private");
  // The invitation goes to the address refused above, which is what lets sign_in() below succeed
  // for it.
  ASSERT_EQ(call("POST", "/rooms/" + room + "/invites",
                 Json{{"kind", "member"}, {"email", "new@example.com"}, {"send", true}},
                 owner->token)
                .status,
            200);
  auto newcomer = sign_in("new@example.com");
  auto rooms = call("GET", "/rooms", std::nullopt, newcomer.token);
  // Signing in is enough to join: the newcomer accepts nothing, yet already has the invited room
  // and no other.
  ASSERT_EQ(rooms.json.size(), 1u) << rooms.body;
  EXPECT_EQ(rooms.json[0]["id"], room);
}

}  // namespace
}  // namespace sim::product
