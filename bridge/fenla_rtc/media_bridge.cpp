/*
 * Splits an SDP error text, whose first eight characters give in hexadecimal the byte length of
 * the line preceding the description.
 */
#include "fenla_rtc/media_bridge.h"

namespace media_bridge::jsep {

std::optional<SdpParseError> SdpParseError::from(std::string_view text) {
  if (text.size() < 8) return std::nullopt;
  auto length = fenla_rtc::hex_field(text.substr(0, 8));
  if (!length) return std::nullopt;
  // "00000003abcde" yields "abc" and "de"; the size check above keeps this subtraction from
  // wrapping.
  if (text.size() - 8 < *length) return std::nullopt;
  return SdpParseError{std::string(text.substr(8, *length)), std::string(text.substr(8 + *length))};
}

}  // namespace media_bridge::jsep
