// Access tokens: what the server accepts and what it refuses.
#include "sim_livekit/token.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace {

using namespace sim::livekit;
using std::chrono::seconds;

// Tokens are minted with a shared secret, altered where a test needs it, and handed to
// verify_token together with the time to judge them by. The tests check the claims that come back,
// the kind of error for each refusal, and both edges of the validity window. Passing the time in
// lets the window be probed without sleeping.
constexpr char kSecret[] = "s3cret";

std::chrono::system_clock::time_point now() { return std::chrono::system_clock::now(); }

TEST(TokenTest, AMintedTokenNamesTheRoomAndTheParticipant) {
  auto t = verify_token(kSecret, mint_token(kSecret, "standup", "alice", "Alice", seconds(60)), now());
  ASSERT_TRUE(t.ok()) << t.error().to_string();
  EXPECT_EQ(t->room, "standup");
  EXPECT_EQ(t->identity, "alice");
  EXPECT_EQ(t->name, "Alice");
  EXPECT_TRUE(t->room_join);
  EXPECT_FALSE(t->room_admin);
  // The two grants exclude each other here: a participant's token joins without administering, an
  // admin's administers without joining.
  auto admin = verify_token(kSecret, mint_admin_token(kSecret, "standup", seconds(60)), now());
  ASSERT_TRUE(admin.ok());
  EXPECT_TRUE(admin->room_admin);
  EXPECT_FALSE(admin->room_join);
}

TEST(TokenTest, BadTokensAreRefusedForTheRightReason) {
  using K = TokenError::Kind;
  std::string good = mint_token(kSecret, "r", "alice", "Alice", seconds(60));
  // Keeps the header with its dot and everything from the last dot on, so only the middle part
  // differs and the old signature no longer covers it.
  auto swap_payload = [&](std::string payload_json) {
    size_t a = good.find('.'), b = good.rfind('.');
    return good.substr(0, a + 1) + base::base64_encode(payload_json, true) + good.substr(b);
  };
  int64_t t = std::chrono::duration_cast<seconds>(now().time_since_epoch()).count();
  // Properly signed, with a window opening an hour from now, so the time alone can be the reason
  // for refusal.
  TokenClaims future;
  future.identity = "alice";
  future.room = "r";
  future.not_before = t + 3600;
  future.expires = t + 7200;
  struct Case {
    const char* name;
    std::string secret;
    std::string token;
    K kind;
  };
  // The swapped payload expires far in the future, so expiry cannot be what refuses it.
  const Case cases[] = {
      {"signed with another secret", "other", good, K::BadSignature},
      {"expired", kSecret, mint_token(kSecret, "r", "alice", "Alice", seconds(-1)), K::Expired},
      {"not valid yet", kSecret, mint(kSecret, future), K::NotYetValid},
      {"payload swapped, signature kept", kSecret,
       swap_payload(R"({"sub":"mallory","exp":99999999999,"video":{"room":"r","roomJoin":true}})"),
       K::BadSignature},
      {"two parts", kSecret, good.substr(0, good.rfind('.')), K::Malformed},
      {"four parts", kSecret, good + ".x", K::Malformed},
      {"signature not base64url", kSecret, good.substr(0, good.rfind('.') + 1) + "!!", K::Malformed},
      {"empty", kSecret, "", K::Malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = verify_token(c.secret, c.token, now());
    ASSERT_FALSE(r.ok());
    // The kind is read through a pointer below, so an error of another type must end the test
    // here.
    ASSERT_TRUE(r.error().is<TokenError>()) << r.error().to_string();
    EXPECT_EQ(r.error().as<TokenError>()->kind, c.kind) << r.error().to_string();
  }
}

TEST(TokenTest, TheValidityWindowIsChecked) {
  // The window is taken from the token itself: minting reads the clock in whole seconds, and a
  // second may turn between minting and the checks.
  std::string token = mint_token(kSecret, "r", "alice", "Alice", seconds(60));
  auto claims = verify_token(kSecret, token, now());
  ASSERT_TRUE(claims.ok()) << claims.error().to_string();
  EXPECT_EQ(claims.value().expires - claims.value().not_before, 60);
  const auto from = std::chrono::system_clock::time_point(seconds(claims.value().not_before));
  EXPECT_TRUE(verify_token(kSecret, token, from).ok());
  // The window is half open: with not_before at 1000 and expires at 1060, 1000 and 1059 pass,
  // while 1060 and 999 are refused.
  EXPECT_TRUE(verify_token(kSecret, token, from + seconds(59)).ok());
  EXPECT_FALSE(verify_token(kSecret, token, from + seconds(60)).ok());
  EXPECT_FALSE(verify_token(kSecret, token, from - seconds(1)).ok());
}

}  // namespace
