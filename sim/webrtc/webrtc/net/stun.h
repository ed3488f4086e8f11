// STUN binding messages as ICE uses them: USERNAME, MESSAGE-INTEGRITY (HMAC-SHA1 keyed with the
// ICE password), FINGERPRINT, XOR-MAPPED-ADDRESS, PRIORITY, USE-CANDIDATE, ICE-CONTROLLING,
// ICE-CONTROLLED and ERROR-CODE. The parser takes outside input: it checks every length and the
// fingerprint, and gives an error rather than reading past the packet.
//
// Threads: plain functions and values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "webrtc/net/address.h"

namespace webrtc::net::stun {

inline constexpr std::uint16_t kBindingRequest = 0x0001;
inline constexpr std::uint16_t kBindingIndication = 0x0011;
inline constexpr std::uint16_t kBindingSuccess = 0x0101;
inline constexpr std::uint16_t kBindingError = 0x0111;
inline constexpr std::uint32_t kMagicCookie = 0x2112A442;

using TransactionId = std::array<std::uint8_t, 12>;

struct Message {
  std::uint16_t type = kBindingRequest;
  TransactionId transaction{};
  std::string username;
  std::optional<std::uint32_t> priority;
  std::optional<std::uint64_t> ice_controlling;
  std::optional<std::uint64_t> ice_controlled;
  bool use_candidate = false;
  std::optional<SocketAddress> xor_mapped;
  std::optional<int> error_code;
  // Filled by Parse: where MESSAGE-INTEGRITY starts (0 when there is none) and whether a
  // FINGERPRINT was there (it is checked by Parse).
  std::size_t integrity_at = 0;
  bool has_fingerprint = false;
};

// True when the packet has the shape of a STUN message (first two bits zero, the magic cookie,
// a length that matches).
bool Looks(std::span<const std::uint8_t> packet);

// Reads a message; an error for a truncated or inconsistent one or a wrong fingerprint.
base::Result<Message> Parse(std::span<const std::uint8_t> packet);

// True when the message parsed from `packet` carries a MESSAGE-INTEGRITY made with `key`.
bool IntegrityOk(std::span<const std::uint8_t> packet, const Message& message,
                 std::string_view key);

// Writes the message into `out` (cleared first), with MESSAGE-INTEGRITY keyed with `key` unless
// it is empty, and a FINGERPRINT.
void Write(const Message& message, std::string_view key, std::vector<std::uint8_t>* out);

TransactionId RandomTransaction();

}  // namespace webrtc::net::stun
