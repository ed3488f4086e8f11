/*
 * Percent-encodes ids byte by byte with one shared encoder, for two places in a URL: a path
 * segment and the query value of a room link. Only the path form needs the extra rule for dot
 * segments.
 */
#include "fenla_desktop/store/url_parts.h"

#include <fmt/format.h>

namespace fenla_desktop {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

std::string percent_encoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that a byte such as 0xC3 prints as "%C3" rather than as a negative number.
  for (unsigned char c : text) {
    if (unreserved(c))
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace

namespace auth {

std::string path_segment(std::string_view id) {
  // "." and ".." are unreserved yet walk the path: spell their dots out.
  if (id == "." || id == "..") return id.size() == 1 ? "%2E" : "%2E%2E";
  return percent_encoded(id);
}

}  // namespace auth

std::string room_link(std::string_view link_origin, std::string_view room_id) {
  while (!link_origin.empty() && link_origin.back() == '/') link_origin.remove_suffix(1);
  // Encoding keeps an id such as "a&b" one value, "a%26b".
  return fmt::format("{}/?room={}", link_origin, percent_encoded(room_id));
}

}  // namespace fenla_desktop
