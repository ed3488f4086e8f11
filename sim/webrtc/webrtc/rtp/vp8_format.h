// VP8 over RTP: the payload descriptor with a 15-bit picture id, frames split over packets,
// and the depacketiser that finds frame starts and key frames.
//
// Threads: none of its own; a packetiser belongs to the one sender thread that uses it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "webrtc/rtp/payload_format.h"

namespace webrtc::rtp {

struct Vp8Descriptor {
  bool non_reference = false;  // N
  bool start_of_partition = false;  // S
  uint8_t partition_index = 0;      // PID
  std::optional<uint16_t> picture_id;  // 7 or 15 bits
  std::optional<uint8_t> tl0_pic_idx;
  size_t size = 0;  // bytes before the VP8 payload
};

// Reads the descriptor; refuses one that runs past the payload or leaves no VP8 byte after it.
base::Result<Vp8Descriptor> parse_vp8_descriptor(std::span<const uint8_t> payload);

// Splits encoded VP8 frames into payloads, numbering pictures from a starting id.
class Vp8Packetizer {
 public:
  explicit Vp8Packetizer(uint16_t first_picture_id = 0) : picture_id_(first_picture_id & 0x7FFF) {}
  // Fills `out` with the frame's payloads, each at most `max_payload` bytes. Refuses an empty
  // frame and a size with no room after the descriptor.
  base::Result<void> packetize(std::span<const uint8_t> frame, size_t max_payload,
                               PayloadList& out);
  uint16_t next_picture_id() const { return picture_id_; }

 private:
  uint16_t picture_id_;
};

class Vp8Depacketizer final : public Depacketizer {
 public:
  base::Result<PayloadInfo> inspect(std::span<const uint8_t> payload) const override;
  base::Result<void> append(std::span<const uint8_t> payload,
                            std::vector<uint8_t>& frame) const override;
};

}  // namespace webrtc::rtp
