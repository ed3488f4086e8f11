// The product's origins as texts: apart from the rest of the requests' code, so that what files
// data by server (the desktop's store) needs nothing of the engine.
#include "fenla_core/http.h"

namespace fenla_core::http {

std::string trim_trailing_slashes(std::string_view origin) {
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  return std::string(origin);
}

std::string storage_origin(std::string_view address) {
  auto trimmed = trim_trailing_slashes(address);
  for (auto origin : kProductOrigins) {
    if (trimmed == origin) return std::string(kStorageOrigin);
  }
  return std::string(address);
}

}  // namespace fenla_core::http
