// Errors as they cross the flat call interface: a library error as a record and as the text a
// failing operation reports (22 hexadecimal digits, then the message), and the SDP parse error
// text (the offending line's length in 8 hexadecimal digits, the line, the description).
//
// Threads: any; pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "webrtc/rtc_error.h"

namespace fenla_rtc {

struct RtcError {
  std::uint32_t error_type = 0;  // webrtc::RTCErrorType
  std::string message;
  std::uint32_t error_detail = 0;  // webrtc::RTCErrorDetailType
  bool has_sctp_cause_code = false;
  std::uint16_t sctp_cause_code = 0;

  // The record behind an error text; nothing for a text shorter than 22 bytes or with anything
  // but hexadecimal digits (each field may start with one "+") in its prefix. Out-of-range
  // types and details read as 0, a flag other than 1 as false.
  static std::optional<RtcError> parse(std::string_view text);

  bool operator==(const RtcError&) const = default;
};

RtcError to_error(const webrtc::RTCError& error);
std::string serialize_error(const RtcError& error);
std::string serialize_sdp_error(const webrtc::SdpParseError& error);

// A hexadecimal field of an error text: digits of either case, one leading "+" allowed in place
// of a digit; nothing for anything else.
std::optional<std::uint32_t> hex_field(std::string_view field);

}  // namespace fenla_rtc
