// What the payload formats share: the list of payloads a packetiser fills (its buffers are reused
// from frame to frame), and the depacketiser interface the video frame assembler reads packets
// through.
//
// Threads: none of its own; a packetiser or depacketiser is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"

namespace webrtc::rtp {

// Room for an RTP payload in a packet of at most 1,200 bytes with a plain 12-byte header, a
// one-byte extension block of up to 16 bytes (mid, rid) and room to spare for SRTP's tag.
inline constexpr size_t kMaxPacketSize = 1200;
inline constexpr size_t kDefaultMaxPayload = kMaxPacketSize - 12 - 20 - 16;

// The payloads of one frame, in sending order; the last one carries the RTP marker bit.
class PayloadList {
 public:
  // Forgets the payloads but keeps their buffers.
  void clear() { used_ = 0; }
  // A new, empty payload buffer at the end of the list.
  std::vector<uint8_t>& add();
  size_t size() const { return used_; }
  bool empty() const { return used_ == 0; }
  std::span<const uint8_t> operator[](size_t i) const { return buffers_[i]; }
  // The largest payload of the list, for checks.
  size_t largest() const;

 private:
  std::vector<std::vector<uint8_t>> buffers_;
  size_t used_ = 0;
};

// What one video payload says about its frame.
struct PayloadInfo {
  // The payload certainly begins a frame (VP8: S bit on partition 0; H.264: an access unit
  // delimiter or SPS first; generic: its start bit). When false, the assembler finds
  // the start from the packet before.
  bool frame_start = false;
  // The payload probably begins a frame (H.264: a slice that starts a picture, which SPS and PPS
  // units may still precede); taken as the start only where the packet before is known.
  bool maybe_frame_start = false;
  // The frame is a key frame (read where the payload begins a frame, or carries an IDR/SPS).
  bool key_frame = false;
  // VP8 picture id, when the descriptor carries one.
  std::optional<uint16_t> picture_id;
};

// Reads a video format's payloads back into frames. Implementations are stateless.
class Depacketizer {
 public:
  virtual ~Depacketizer() = default;
  // Reads the payload's descriptor. Refuses a payload that is malformed for the format.
  virtual base::Result<PayloadInfo> inspect(std::span<const uint8_t> payload) const = 0;
  // Appends the payload's share of the frame's bytes to `frame`. Refuses what inspect refuses.
  virtual base::Result<void> append(std::span<const uint8_t> payload,
                                    std::vector<uint8_t>& frame) const = 0;
};

// Splits `size` bytes into the fewest pieces of at most `max_piece` bytes, of near-equal sizes;
// calls piece(offset, length) for each in order.
template <class F>
void split_evenly(size_t size, size_t max_piece, F&& piece) {
  if (size == 0 || max_piece == 0) return;
  size_t count = (size + max_piece - 1) / max_piece;
  size_t base = size / count, extra = size % count, offset = 0;
  for (size_t i = 0; i < count; ++i) {
    size_t len = base + (i < extra ? 1 : 0);
    piece(offset, len);
    offset += len;
  }
}

// Opus (one frame per packet, the payload is the Opus packet as it stands). Refuses an empty
// frame or one over `max_payload`.
base::Result<void> packetize_opus(std::span<const uint8_t> frame, size_t max_payload,
                                  PayloadList& out);

}  // namespace webrtc::rtp
