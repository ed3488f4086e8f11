// Opus packets from the network: decoded, their FEC taken or their length read, or refused with
// an error, never a crash or a read past the end.
#include <cstdint>
#include <span>

#include "webrtc/codecs/opus.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto mono = webrtc::codecs::OpusDecoder::Create(1);
  static auto stereo = webrtc::codecs::OpusDecoder::Create(2);
  std::span<const std::uint8_t> packet(data, size);
  (void)webrtc::codecs::OpusDecoder::HasFec(packet);
  (void)webrtc::codecs::OpusDecoder::PacketSamples(packet);
  (void)(*mono)->Decode(packet);
  (void)(*stereo)->DecodeFec(packet, 960);
  (void)(*stereo)->Decode(packet);
  return 0;
}
