/*
 * Makes and checks the HS256 JSON Web Tokens that admit clients and server-side callers.
 * mint_token and mint_admin_token fill in a TokenClaims and pass it to mint, which signs the
 * encoded header and payload. verify_token recomputes that signature over the same text before it
 * reads any claim, then checks the times. It returns the claims without comparing the room or
 * grants with a request, which is up to the caller.
 */
#include "sim_livekit/token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/encoding.h"
#include "base/json.h"

namespace sim::livekit {
namespace {

namespace json = base::json;

// Returns the raw digest, 32 bytes for SHA-256, not hex. It may contain zero bytes, so the string
// is built with an explicit length.
std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TokenError bad(TokenError::Kind kind, std::string detail) { return TokenError{kind, std::move(detail)}; }

}  // namespace

std::string TokenError::message() const {
  // Signature and time errors have fixed texts, which is why verify_token passes an empty detail
  // for them.
  switch (kind) {
    case Kind::Malformed: return "invalid token: " + detail;
    case Kind::BadSignature: return "invalid token: signature mismatch";
    case Kind::Expired: return "invalid token: expired";
    case Kind::NotYetValid: return "invalid token: not valid yet";
    case Kind::WrongRoom: return "invalid token: " + detail;
    case Kind::NoGrant: return "permission denied: " + detail;
  }
  return detail;
}

std::string mint(std::string_view secret, const TokenClaims& c) {
  json::Value header = {{"alg", "HS256"}, {"typ", "JWT"}};
  json::Value video = {{"room", c.room}, {"roomJoin", c.room_join}};
  // Written only when true; verify_token reads a missing roomAdmin as false, so the claim survives
  // the round trip.
  if (c.room_admin) video["roomAdmin"] = true;
  json::Value payload = {{"iss", "fenla-sim"}, {"sub", c.identity}, {"name", c.name},
                         {"nbf", c.not_before}, {"exp", c.expires}, {"video", video}};
  // The signature covers the encoded text including the dot, so the verifier can check the
  // received characters without rebuilding the JSON.
  std::string signing = base::base64_encode(json::to_compact(header), true) + "." +
                        base::base64_encode(json::to_compact(payload), true);
  return signing + "." + base::base64_encode(hmac_sha256(secret, signing), true);
}

std::string mint_token(std::string_view secret, std::string_view room, std::string_view identity,
                       std::string_view name, std::chrono::seconds ttl) {
  int64_t now = unix_now();
  TokenClaims c;
  c.identity = identity;
  c.name = name;
  c.room = room;
  // A negative ttl makes a token that has already expired but was once valid: with -10 it runs
  // from now - 70 to now - 10. A ttl of 0 also gives an expired token, since expiry counts from
  // the exact second.
  c.not_before = ttl.count() < 0 ? now + ttl.count() - 60 : now;
  c.expires = now + ttl.count();
  return mint(secret, c);
}

std::string mint_admin_token(std::string_view secret, std::string_view room,
                             std::chrono::seconds ttl) {
  int64_t now = unix_now();
  TokenClaims c;
  c.identity = "server";
  c.room = room;
  c.room_join = false;
  c.room_admin = true;
  c.not_before = now;
  c.expires = now + ttl.count();
  return mint(secret, c);
}

base::Result<TokenClaims> verify_token(std::string_view secret, std::string_view token,
                                       std::chrono::system_clock::time_point now) {
  using K = TokenError::Kind;
  size_t d1 = token.find('.');
  // When there is no first dot, d1 is npos and is passed on, because npos + 1 would wrap round to
  // 0 and search from the start. For "a.b.c", d1 is 1 and d2 is 3.
  size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) {
    return bad(K::Malformed, "not three dot-separated parts");
  }
  std::string_view signing = token.substr(0, d2);
  auto sig = base::base64_decode(token.substr(d2 + 1), true);
  if (!sig.ok()) return bad(K::Malformed, "signature is not base64url");
  std::string want = hmac_sha256(secret, signing);
  // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // sides. Its running time does not depend on where they differ.
  if (sig->size() != want.size() || CRYPTO_memcmp(sig->data(), want.data(), want.size()) != 0) {
    return bad(K::BadSignature, "");
  }
  auto header_text = base::base64_decode(token.substr(0, d1), true);
  auto payload_text = base::base64_decode(token.substr(d1 + 1, d2 - d1 - 1), true);
  if (!header_text.ok() || !payload_text.ok()) return bad(K::Malformed, "part is not base64url");
  auto header = json::parse(*header_text);
  auto alg = header.ok() && header->is_object() && header->contains("alg")
                 ? json::read<std::string>((*header)["alg"])
                 : base::Result<std::string>(base::Error("no alg"));
  // The signature above is computed with SHA-256 whatever the header says; a token naming another
  // algorithm is refused even if that signature matches.
  if (!alg.ok() || *alg != "HS256") {
    return bad(K::Malformed, "unsupported algorithm");
  }
  auto payload = json::parse(*payload_text);
  if (!payload.ok()) return bad(K::Malformed, "payload is not JSON");
  auto obj = json::object(*payload);
  if (!obj.ok()) return bad(K::Malformed, "payload is not an object");
  TokenClaims c;
  auto sub = obj->optional<std::string>("sub");
  auto name = obj->optional<std::string>("name");
  auto nbf = obj->optional<int64_t>("nbf");
  // Only exp is required. A missing nbf becomes 0, which lies in the past, so the token counts as
  // valid from the start.
  auto exp = obj->required<int64_t>("exp");
  if (!sub.ok() || !name.ok() || !nbf.ok() || !exp.ok()) return bad(K::Malformed, "bad claims");
  c.identity = sub->value_or("");
  c.name = name->value_or("");
  c.not_before = nbf->value_or(0);
  c.expires = *exp;
  // Cleared before the grant is read, so a token without a video grant, or with one that lacks
  // roomJoin, does not allow joining.
  c.room_join = false;
  if (const auto* video = obj->find("video")) {
    auto grant = json::object(*video);
    if (!grant.ok()) return bad(K::Malformed, "video grant is not an object");
    auto room = grant->optional<std::string>("room");
    auto join = grant->optional<bool>("roomJoin");
    auto admin = grant->optional<bool>("roomAdmin");
    if (!room.ok() || !join.ok() || !admin.ok()) return bad(K::Malformed, "bad video grant");
    c.room = room->value_or("");
    c.room_join = join->value_or(false);
    c.room_admin = admin->value_or(false);
  }
  int64_t t = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // The valid range includes not_before and excludes expires: with 100 and 160, seconds 100 to 159
  // pass and 160 is expired.
  if (t >= c.expires) return bad(K::Expired, "");
  if (t < c.not_before) return bad(K::NotYetValid, "");
  return c;
}

}  // namespace sim::livekit
