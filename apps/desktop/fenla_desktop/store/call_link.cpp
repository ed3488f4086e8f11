/*
 * Takes the room out of a call link by peeling off scheme, verb and tail in turn, and gives up at
 * the first part that does not fit.
 */
#include "fenla_desktop/store/call_link.h"

namespace fenla_desktop {
namespace {

bool room_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace

std::optional<std::string> parse_call_link(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const auto scheme = url.substr(0, sep);
  if (scheme != "fenla" && scheme != "larkmoot") return std::nullopt;
  auto rest = url.substr(sep + 3);
  if (!rest.starts_with("join/") && !rest.starts_with("open/")) return std::nullopt;
  // Both verbs with their slash are five bytes long, so one length serves either.
  rest.remove_prefix(5);
  const auto room = rest.substr(0, rest.find_first_of("/?#"));
  if (room.empty() || room.size() > 64) return std::nullopt;
  for (char c : room) {
    if (!room_char(c)) return std::nullopt;
  }
  return std::string(room);
}

}  // namespace fenla_desktop
