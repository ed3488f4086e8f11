// RTP packets from the network: parsed or refused, never read past the end; whatever payload a
// packet carries goes through every depacketiser and the RED parser and receiver the same way.
#include <cstdint>
#include <vector>

#include "webrtc/rtp/generic_format.h"
#include "webrtc/rtp/h264_format.h"
#include "webrtc/rtp/red.h"
#include "webrtc/rtp/rtp_packet.h"
#include "webrtc/rtp/vp8_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto packet = webrtc::rtp::parse_rtp({data, size});
  if (!packet.ok()) return 0;
  webrtc::rtp::ExtensionMap map;
  map.register_type(1, webrtc::rtp::ExtensionType::kMid);
  map.register_type(2, webrtc::rtp::ExtensionType::kRid);
  (void)packet->mid(map);
  (void)packet->rid(map);
  static const webrtc::rtp::Vp8Depacketizer vp8;
  static const webrtc::rtp::H264Depacketizer h264;
  static const webrtc::rtp::GenericDepacketizer generic;
  std::vector<uint8_t> frame;
  const webrtc::rtp::Depacketizer* all[] = {&vp8, &h264, &generic};
  for (const auto* d : all) {
    (void)d->inspect(packet->payload);
    (void)d->append(packet->payload, frame);
  }
  (void)webrtc::rtp::parse_red(packet->payload);
  // Unwrapped as a receiving stream would, the same packet again and a later one: every block
  // given stays inside the payload.
  webrtc::rtp::RedReceiver red;
  size_t given = 0;
  for (uint32_t ts : {packet->timestamp, packet->timestamp, packet->timestamp + 960}) {
    (void)red.receive(ts, packet->payload, [&](const auto& f) { given += f.data.size(); });
  }
  if (given > 3 * packet->payload.size()) __builtin_trap();
  return 0;
}
