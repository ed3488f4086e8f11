// What the room client's log lines say for a failing bridge operation: the library error behind
// its text (its type's name and message) or the SDP error's description and line, instead of the
// text's hexadecimal prefix.
//
// Threads: any; pure functions.
#pragma once

#include <string>

#include "base/error.h"

namespace livekit {

// "INVALID_PARAMETER: no such codec", with " (SCTP cause 12)" when one came along; the error's
// own text when it is not a library error's.
std::string bridge_error_text(const base::Error& error);
// "Expect line: v=" as "Expect line: v= (at \"x=1\")"; the error's own text when it is not an
// SDP error's.
std::string sdp_error_text(const base::Error& error);

}  // namespace livekit
