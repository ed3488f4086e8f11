// The room client's side of the flat call interface: reading the error texts that failing
// operations report.
//
// Threads: any; pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "fenla_rtc/rtc_error.h"

namespace media_bridge {

using RtcError = fenla_rtc::RtcError;

namespace jsep {

struct SdpParseError {
  std::string line;
  std::string description;

  // The two texts of an SDP parse error text; nothing for a text its writer never makes (a
  // length field that is not hexadecimal, or fewer bytes than it announces).
  static std::optional<SdpParseError> from(std::string_view text);
};

}  // namespace jsep

}  // namespace media_bridge
