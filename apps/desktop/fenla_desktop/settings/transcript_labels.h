// Labels of times and names in transcripts and call views.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace fenla_desktop::transcript {

// A line's time: the local clock time ("14:05") when the call's start is known (not 0), else
// the offset as "1:05" or, from an hour, "1:00:05".
std::string time_label(std::uint64_t call_start, std::int64_t at_ms);
// The first run of characters between white space (Unicode's), or all of `name` when it has none.
std::string first_word(std::string_view name);

}  // namespace fenla_desktop::transcript

namespace fenla_desktop::capsule {

// "59:59", then "1:00:00" from an hour.
std::string elapsed_label(std::uint64_t seconds);

}  // namespace fenla_desktop::capsule
