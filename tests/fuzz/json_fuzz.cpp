// Strict JSON reading: every input parses or is refused; what parses writes back to text that parses
// to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = base::json::parse(text);
  if (!value) return 0;
  auto again = base::json::parse(base::json::to_compact(*value));
  if (!again || *again != *value) std::abort();
  return 0;
}
