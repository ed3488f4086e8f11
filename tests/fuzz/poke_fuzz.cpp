// Poke packets arrive from the server side of the room: any bytes, with and without a call's key.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fenla_core/poke.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  (void)fenla_core::poke_event(payload, std::nullopt);
  (void)fenla_core::poke_event(payload, std::optional<std::string>("k1"));
  return 0;
}
