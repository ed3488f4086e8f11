// Access tokens of the media server: HS256 JSON Web Tokens naming a room, the participant's
// identity and name, with a validity window ("nbf", "exp").
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sim::livekit {

struct TokenClaims {
  std::string identity;  // "sub"
  std::string name;
  std::string room;      // video grant "room"; empty in an admin token means every room
  bool room_join = true;
  bool room_admin = false;
  int64_t not_before = 0;  // Unix seconds
  int64_t expires = 0;     // Unix seconds
};

// Why a token was refused; the server answers the join with HTTP 401.
struct TokenError {
  enum class Kind { Malformed, BadSignature, Expired, NotYetValid, WrongRoom, NoGrant };
  Kind kind;
  std::string detail;
  std::string message() const;
};

// A join token for `identity` in `room`, valid from now for `ttl` (a negative ttl makes a token
// that has already expired).
std::string mint_token(std::string_view secret, std::string_view room, std::string_view identity,
                       std::string_view name, std::chrono::seconds ttl);
// A token for the server-side API: room admin for `room` (every room when empty).
std::string mint_admin_token(std::string_view secret, std::string_view room,
                             std::chrono::seconds ttl);
std::string mint(std::string_view secret, const TokenClaims& claims);

// Checks the signature (constant-time), the algorithm and the validity window at `now`.
base::Result<TokenClaims> verify_token(std::string_view secret, std::string_view token,
                                       std::chrono::system_clock::time_point now);

}  // namespace sim::livekit
