// Binary media frames on the media server's connection: decoded or refused, never read past the end.
#include <cstdint>
#include <string_view>

#include "livekit/internal/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)livekit::wire::peek_media(bytes);
  (void)livekit::wire::decode_media(bytes);
  return 0;
}
