/*
 * Checks and converts text by hand where broken input must be reported: decode_at validates one
 * UTF-8 sequence for first_scalar, and utf16_to_utf8 joins surrogate pairs and gives up on an
 * unpaired one.
 */
#include "kiln_macos/unicode.h"

#include "base/encoding.h"
#include "kiln/platform.h"

namespace kiln_macos::unicode {
namespace {

// Decodes one scalar at `i`; answers its length, or 0 for a bad sequence.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& out) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    out = c;
    return 1;
  }
  std::size_t len;
  char32_t v, min;
  // 0xc0 and 0xc1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2, v = c & 0x1f, min = 0x80;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3, v = c & 0x0f, min = 0x800;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3f);
  }
  // Refuses overlong forms, surrogates and values past Unicode's end: e0 80 80 decodes to 0, below
  // the 0x800 minimum for three bytes.
  if (v < min || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return 0;
  out = v;
  return len;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) { return base::utf8_lossy(bytes); }

std::optional<char32_t> first_scalar(std::string_view utf8) {
  char32_t c;
  if (utf8.empty() || decode_at(utf8, 0, c) == 0) return std::nullopt;
  return c;
}

std::optional<std::string> utf16_to_utf8(std::u16string_view units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t u = units[i];
    if (u >= 0xd800 && u <= 0xdbff) {
      if (i + 1 >= units.size() || units[i + 1] < 0xdc00 || units[i + 1] > 0xdfff) {
        return std::nullopt;
      }
      // For d83d de00 this is 0x10000 + 0xf400 + 0x200 = 0x1f600; the low unit is consumed too.
      u = 0x10000 + ((u - 0xd800) << 10) + (char32_t(units[i + 1]) - 0xdc00);
      ++i;
    } else if (u >= 0xdc00 && u <= 0xdfff) {
      return std::nullopt;
    }
    out += kiln::encode_utf8(u);
  }
  return out;
}

}  // namespace kiln_macos::unicode
