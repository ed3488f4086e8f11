/*
 * Trims, cuts and replaces in UTF-8 text, moving by whole code points with ICU's macros so that no
 * character is split. The trims and the cut return views into the caller's buffer, which must
 * outlive them. Replacing builds a new string.
 */
#include "fenla_core/summarize_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace fenla_core::summarize::text {

namespace {

const std::uint8_t* bytes(std::string_view s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

// ICU yields a negative code point for malformed bytes, so such bytes end a trim instead of being
// removed.
bool space(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

}  // namespace

std::string_view trim_start(std::string_view s) {
  const auto n = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  while (i < n) {
    std::int32_t next = i;
    UChar32 c;
    U8_NEXT(bytes(s), next, n, c);
    if (!space(c)) break;
    i = next;
  }
  return s.substr(static_cast<std::size_t>(i));
}

std::string_view trim_end(std::string_view s) {
  auto end = static_cast<std::int32_t>(s.size());
  while (end > 0) {
    std::int32_t prev = end;
    UChar32 c;
    U8_PREV(bytes(s), 0, prev, c);
    if (!space(c)) break;
    end = prev;
  }
  return s.substr(0, static_cast<std::size_t>(end));
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string_view cut(std::string_view s, std::size_t n) {
  const auto size = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  for (std::size_t k = 0; k < n && i < size; ++k) U8_FWD_1(bytes(s), i, size);
  return s.substr(0, static_cast<std::size_t>(i));
}

// Inserted text is not searched again: "aaa" with "aa" replaced by "b" gives "ba". An empty `from`
// would match at 0 without ever advancing.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  for (;;) {
    auto at = s.find(from);
    if (at == std::string_view::npos) break;
    out.append(s.substr(0, at));
    out.append(to);
    s.remove_prefix(at + from.size());
  }
  out.append(s);
  return out;
}

}  // namespace fenla_core::summarize::text
