// SCTP packets arrive from the peer through DTLS: any bytes, checked before the SCTP stack sees
// them. The checks must never read past the packet, whatever its lengths claim.
#include <cstdint>
#include <span>

#include "webrtc/sctp/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> packet(data, size);
  webrtc::sctp::PacketChecks lenient;
  lenient.checksum = false;  // reach the chunk walk without a matching CRC
  (void)webrtc::sctp::check_packet(packet, lenient);
  webrtc::sctp::PacketChecks strict;
  strict.source_port = 5000;
  strict.destination_port = 5000;
  (void)webrtc::sctp::check_packet(packet, strict);
  return 0;
}
