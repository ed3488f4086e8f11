// A generic video payload for codecs without a format of their own here (AV1's units): one
// header byte, then a piece of the frame.
//
//   bit 7 S: the payload begins a frame   bit 6 E: it ends the frame   bit 5 K: key frame
//
// Threads: none; functions and a stateless depacketiser.
#pragma once

#include "webrtc/rtp/payload_format.h"

namespace webrtc::rtp {

// Fills `out` with the frame's payloads, each at most `max_payload` bytes. Refuses an empty
// frame and a size with no room after the header byte.
base::Result<void> packetize_generic(std::span<const uint8_t> frame, bool key_frame,
                                     size_t max_payload, PayloadList& out);

class GenericDepacketizer final : public Depacketizer {
 public:
  base::Result<PayloadInfo> inspect(std::span<const uint8_t> payload) const override;
  base::Result<void> append(std::span<const uint8_t> payload,
                            std::vector<uint8_t>& frame) const override;
};

}  // namespace webrtc::rtp
