// Access tokens presented to the media server: any text is refused unless signed with the secret.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sim_livekit/token.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view token(reinterpret_cast<const char*>(data), size);
  // No input made without the secret may pass the signature check.
  if (sim::livekit::verify_token("fuzz-secret", token, std::chrono::system_clock::now())) std::abort();
  return 0;
}
