// The data channel establishment messages (RFC 8832): DATA_CHANNEL_OPEN and DATA_CHANNEL_ACK,
// carried on the channel's own stream with PPID 50. Pure functions: safe on any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"

namespace webrtc::sctp {

// Payload protocol identifiers of data channel messages (RFC 8831).
enum Ppid : uint32_t {
  kPpidDcep = 50,
  kPpidString = 51,
  kPpidBinary = 53,
  kPpidStringEmpty = 56,
  kPpidBinaryEmpty = 57,
};

enum class Reliability : uint8_t {
  kReliable,
  kMaxRetransmits,  // parameter: retransmissions at most
  kLifetime,        // parameter: milliseconds a message may wait for delivery
};

struct DcepOpen {
  bool ordered = true;
  Reliability reliability = Reliability::kReliable;
  uint32_t reliability_parameter = 0;
  uint16_t priority = 0;
  std::string label;
  std::string protocol;
  bool operator==(const DcepOpen&) const = default;
};

struct DcepAck {
  bool operator==(const DcepAck&) const = default;
};

using DcepMessage = std::variant<DcepOpen, DcepAck>;

// Strict: the exact length the header announces, a known message and channel type, UTF-8 label
// and protocol. Anything else is an error naming what is wrong.
base::Result<DcepMessage> parse_dcep(std::span<const uint8_t> bytes);

// Appends the encoded message to `out` (cleared first).
void write_dcep(const DcepMessage& message, std::vector<uint8_t>& out);

}  // namespace webrtc::sctp
