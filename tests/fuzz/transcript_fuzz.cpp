// Transcript messages from any participant: read or refused; what is read writes back readably.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fenla_protocol/transcript.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  auto message = fenla_protocol::read_message(payload);
  if (!message) return 0;
  auto again = fenla_protocol::read_message(fenla_protocol::write_message(*message));
  if (!again || !(*again == *message)) std::abort();
  return 0;
}
