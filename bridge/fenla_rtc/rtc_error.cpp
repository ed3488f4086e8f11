/*
 * Turns library errors into flat records and fixed-width hexadecimal text, and reads that text
 * back. An error goes through to_error and then serialize_error; RtcError::parse takes the same
 * layout apart, with hex_field decoding each prefix field. The field widths 8, 8, 2 and 4 are
 * written out in both directions, so the two must change together.
 */
#include "fenla_rtc/rtc_error.h"

#include <fmt/format.h>

namespace fenla_rtc {

RtcError to_error(const webrtc::RTCError& error) {
  RtcError out;
  out.error_type = std::uint32_t(error.type());
  out.message = error.message();
  out.error_detail = std::uint32_t(error.error_detail());
  if (auto code = error.sctp_cause_code()) {
    out.has_sctp_cause_code = true;
    out.sctp_cause_code = *code;
  }
  return out;
}

// Type 5 with no detail, no cause and the message "x" becomes "00000005", "00000000", "00", "0000"
// and "x" run together.
std::string serialize_error(const RtcError& error) {
  return fmt::format("{:08x}{:08x}{:02x}{:04x}{}", error.error_type, error.error_detail,
                     error.has_sctp_cause_code ? 1 : 0, error.sctp_cause_code, error.message);
}

std::string serialize_sdp_error(const webrtc::SdpParseError& error) {
  return fmt::format("{:08x}{}{}", std::uint32_t(error.line.size()), error.line, error.description);
}

}  // namespace fenla_rtc

namespace fenla_rtc {

// Parse passes at most eight digits, which just fill 32 bits. "+1f" gives 1 * 16 + 15 = 31, and a
// lone "+" gives nothing.
std::optional<std::uint32_t> hex_field(std::string_view field) {
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : field) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = value * 16 + std::uint32_t(digit);
  }
  return value;
}

std::optional<RtcError> RtcError::parse(std::string_view text) {
  // 22 is 8 + 8 + 2 + 4; an empty message passes.
  if (text.size() < 22) return std::nullopt;
  auto type = hex_field(text.substr(0, 8));
  auto detail = hex_field(text.substr(8, 8));
  auto flag = hex_field(text.substr(16, 2));
  auto cause = hex_field(text.substr(18, 4));
  if (!type || !detail || !flag || !cause) return std::nullopt;
  RtcError error;
  error.error_type = *type >= 1 && *type <= 11 ? *type : 0;
  error.error_detail = *detail >= 1 && *detail <= 7 ? *detail : 0;
  error.has_sctp_cause_code = *flag == 1;
  error.sctp_cause_code = std::uint16_t(*cause);
  error.message = std::string(text.substr(22));
  return error;
}

}  // namespace fenla_rtc
