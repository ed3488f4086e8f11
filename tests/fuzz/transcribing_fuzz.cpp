// A peer's transcribing attribute: any value parses to a claim or to none.
#include <cstdint>
#include <string_view>

#include "fenla_core/claims.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view value(reinterpret_cast<const char*>(data), size);
  (void)fenla_core::parse_transcribing(value);
  return 0;
}
