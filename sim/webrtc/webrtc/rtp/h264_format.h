// H.264 over RTP in packetization mode 1: single NAL unit packets, STAP-A aggregates of small
// NAL units and FU-A fragments of large ones. Frames go in and come out in Annex B form (start
// codes before every NAL unit).
//
// Threads: none; functions and a stateless depacketiser.
#pragma once

#include <span>
#include <vector>

#include "webrtc/rtp/payload_format.h"

namespace webrtc::rtp {

inline constexpr uint8_t kH264Idr = 5;
inline constexpr uint8_t kH264Sps = 7;
inline constexpr uint8_t kH264Pps = 8;
inline constexpr uint8_t kH264Aud = 9;
inline constexpr uint8_t kH264StapA = 24;
inline constexpr uint8_t kH264FuA = 28;

// The NAL units of an Annex B frame, without their start codes. Refuses bytes that do not
// begin with a start code and empty NAL units.
base::Result<void> split_annex_b(std::span<const uint8_t> frame,
                                 std::vector<std::span<const uint8_t>>& nal_units);

// Fills `out` with the frame's payloads, each at most `max_payload` bytes.
class H264Packetizer {
 public:
  base::Result<void> packetize(std::span<const uint8_t> annex_b_frame, size_t max_payload,
                               PayloadList& out);

 private:
  std::vector<std::span<const uint8_t>> nal_units_;  // reused between frames
};

class H264Depacketizer final : public Depacketizer {
 public:
  base::Result<PayloadInfo> inspect(std::span<const uint8_t> payload) const override;
  base::Result<void> append(std::span<const uint8_t> payload,
                            std::vector<uint8_t>& frame) const override;
};

}  // namespace webrtc::rtp
