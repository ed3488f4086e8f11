// Text encodings used on the wire and in URLs: base64 (standard or URL alphabet), percent-encoding,
// random identifiers, the reason phrases of HTTP statuses, and the Unicode helpers (ICU).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// RFC 4648 base64; the URL alphabet ("-_") goes without padding.
std::string base64_encode(std::string_view bytes, bool url = false);
// Strict: the standard alphabet wants its padding, the URL one none; no white space; unused
// trailing bits must be zero, so every text decodes from exactly one encoding.
Result<std::string> base64_decode(std::string_view text, bool url = false);

// Every byte but letters, digits and "-._~" as %XX: safe in a query value or a path segment.
std::string percent_encode(std::string_view text);
// %XX escapes decoded; with `plus_as_space` (query values), "+" is a space. A malformed escape
// is an error.
Result<std::string> percent_decode(std::string_view text, bool plus_as_space = false);

// `prefix` and then `length` random letters and digits: names for rooms, tracks and the like,
// unique in practice but not secrets.
std::string random_id(std::string_view prefix, std::size_t length = 12);

// The reason phrase of an HTTP status ("Not Found"), empty for a code without one.
std::string_view reason_phrase(int status);

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);
// `text` with every byte that starts no well-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);
// `text` without the Unicode white space (U+00A0, U+3000, line separators, ASCII's) at its two
// ends; a byte that starts no well-formed sequence ends the trimming there.
std::string trim_white_space(std::string_view text);

}  // namespace base
