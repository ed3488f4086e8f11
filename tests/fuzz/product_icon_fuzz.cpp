// The product server takes room icons from any client: only a canonical PNG data URL within its
// size passes; anything else is refused with a reason.
#include <cstdint>
#include <string_view>

#include "sim_product/icon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)sim::product::check_icon(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
