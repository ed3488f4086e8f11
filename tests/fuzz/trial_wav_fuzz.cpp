// The voice trial plays any file named to it as a WAV: read or refused, never past its end.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fenla_core/trial.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto samples = fenla_core::trial::wav_samples(bytes);
  // Never more samples than the bytes hold.
  if (samples.ok() && samples->size() * 4 > size) std::abort();
  return 0;
}
