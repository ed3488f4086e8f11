// The noise-suppression strength from the environment: any text gives a strength or nothing.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fenla_core/denoise.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto strength = fenla_core::denoise::parse_limit(text);
  if (!strength) return 0;
  if (strength->limit_db && !std::isfinite(*strength->limit_db)) std::abort();
  if (strength->pause_limit_db && !std::isfinite(*strength->pause_limit_db)) std::abort();
  return 0;
}
