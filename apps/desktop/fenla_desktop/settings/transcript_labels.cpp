/*
 * Builds short display strings for call times and names, with no state kept between calls.
 */
#include "fenla_desktop/settings/transcript_labels.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "fenla_desktop/store/store.h"

namespace fenla_desktop::transcript {

std::string time_label(std::uint64_t call_start, std::int64_t at_ms) {
  if (call_start != 0) {
    // Whole seconds toward negative infinity.
    std::int64_t secs = at_ms >= 0 ? at_ms / 1000 : -((-at_ms + 999) / 1000);
    // With at_ms of -1500 the rounding gives -2, where plain division would give -1. The sum is
    // held at 0 so that time_of_day never gets a negative time.
    const std::int64_t t = std::max<std::int64_t>(0, secs + static_cast<std::int64_t>(call_start));
    return store::time_of_day(t);
  }
  const std::int64_t ms = std::max<std::int64_t>(0, at_ms);
  const std::int64_t s = ms / 1000;
  if (ms < 3'600'000) return fmt::format("{}:{:02}", s / 60, s % 60);
  return fmt::format("{}:{:02}:{:02}", ms / 3'600'000, (ms / 60'000) % 60, s % 60);
}

std::string first_word(std::string_view name) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(name.data());
  const auto length = static_cast<int32_t>(name.size());
  int32_t i = 0, start = -1, end = -1;
  while (i < length) {
    const int32_t at = i;
    UChar32 c;
    // U8_NEXT moves i past a whole code point, so `at` keeps where it began. Ill-formed bytes give
    // a negative c and count as part of the word.
    U8_NEXT(bytes, i, length, c);
    const bool space = c >= 0 && u_isUWhiteSpace(c);
    if (!space && start < 0) start = at;
    if (space && start >= 0) {
      end = at;
      break;
    }
  }
  if (start < 0) return std::string(name);
  // A word that runs to the end never sets `end`, so `length` is used instead.
  return std::string(name.substr(static_cast<size_t>(start),
                                 static_cast<size_t>((end < 0 ? length : end) - start)));
}

}  // namespace fenla_desktop::transcript

namespace fenla_desktop::capsule {

std::string elapsed_label(std::uint64_t seconds) {
  if (seconds < 3600) return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
  return fmt::format("{}:{:02}:{:02}", seconds / 3600, (seconds / 60) % 60, seconds % 60);
}

}  // namespace fenla_desktop::capsule
