// The media server's forwarding core fed what clients send: RTP from a publisher and RTCP from
// both sides, as records of a kind byte, a 16-bit length and the packet. Whatever comes, packets
// are forwarded, dropped or answered without reading past an end or growing without bound.
#include <cstdint>
#include <span>

#include "sim_livekit/forwarder.h"
#include "webrtc/rtp/rtp_packet.h"

namespace {

using namespace sim::livekit;

struct NullSink : ForwarderSink {
  bool SendRtp(ParticipantId, std::span<const uint8_t> p) override { return !p.empty(); }
  void SendRtcpToSubscriber(ParticipantId, std::span<const uint8_t>) override {}
  void SendRtcpToPublisher(ParticipantId, std::span<const uint8_t>) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  NullSink sink;
  Forwarder f(&sink);
  webrtc::rtp::ExtensionMap map;
  (void)map.register_uri(1, webrtc::rtp::kMidUri);
  (void)map.register_uri(10, webrtc::rtp::kRidUri);
  f.SetPublisherExtensions(1, map);
  PublishedTrack camera{1,     ForwardKind::kVideo,
                        "0",   PayloadFormat::kVp8,
                        90000, {{"q", 0}, {"h", 0x2000}, {"f", 0x3000}}};
  PublishedTrack screen{1, ForwardKind::kVideo, "1", PayloadFormat::kH264, 90000, {{"", 0x4000}}};
  PublishedTrack other{1, ForwardKind::kVideo, "2", PayloadFormat::kGeneric, 90000, {{"", 0x5000}}};
  PublishedTrack mic{1, ForwardKind::kAudio, "3", PayloadFormat::kGeneric, 48000, {{"", 0x6000}}};
  f.AddTrack(1, camera);
  f.AddTrack(2, screen);
  f.AddTrack(3, other);
  f.AddTrack(4, mic);
  for (TrackId t = 1; t <= 4; ++t) {
    DownTrackConfig c;
    c.ssrc = 0x100 + t;
    c.mid = "m";
    c.mid_extension_id = 1;
    f.Subscribe(2, t, c, {true, 1}, 0);
  }
  int64_t now = 0;
  size_t pos = 0;
  while (pos + 3 <= size) {
    const uint8_t kind = data[pos];
    const size_t len = std::min<size_t>((data[pos + 1] << 8) | data[pos + 2], size - pos - 3);
    std::span<const uint8_t> packet(data + pos + 3, len);
    pos += 3 + len;
    now += kind >> 4;
    switch (kind & 0x03) {
      case 0:
        f.OnPublisherRtp(1, packet, now);
        break;
      case 1:
        f.OnPublisherRtcp(1, packet, now);
        break;
      case 2:
        f.OnSubscriberRtcp(2, packet, now);
        break;
      case 3:
        f.SetWish(2, 1 + (kind >> 2 & 0x03), {(kind & 0x08) != 0, kind >> 4 & 0x03}, now);
        break;
    }
  }
  return 0;
}
