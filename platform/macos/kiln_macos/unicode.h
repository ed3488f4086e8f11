// Small UTF-8 and UTF-16 conversions for text that crosses the AppKit boundary.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kiln_macos::unicode {

// Each byte that starts no well-formed sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// The first scalar of well-formed UTF-8 text; none for empty or broken text.
std::optional<char32_t> first_scalar(std::string_view utf8);
// Strict: unpaired surrogates give none.
std::optional<std::string> utf16_to_utf8(std::u16string_view units);

}  // namespace kiln_macos::unicode
