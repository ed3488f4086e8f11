// Unicode text helpers of the summaries (ICU): white space is Unicode's White_Space property, and
// lengths count scalar values. Invalid UTF-8 bytes count as one non-space character each.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fenla_core::summarize::text {

// `s` without white space at both ends.
std::string_view trim(std::string_view s);
// `s` without white space at its end.
std::string_view trim_end(std::string_view s);
// `s` without white space at its start.
std::string_view trim_start(std::string_view s);
// The first `n` characters of `s`.
std::string_view cut(std::string_view s, std::size_t n);
// Every occurrence of `from` in `s` replaced by `to`; `from` must not be empty.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

}  // namespace fenla_core::summarize::text
