// Call links come from other programs: a room is named only by the link's strict form.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fenla_desktop/store/call_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view url(reinterpret_cast<const char*>(data), size);
  auto room = fenla_desktop::parse_call_link(url);
  if (!room) return 0;
  if (room->empty() || room->size() > 64) std::abort();
  for (char c : *room) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!allowed) std::abort();
  }
  return 0;
}
