// RED for audio: earlier frames carried again, in short, ahead of the current one in the same
// packet, so a single lost packet costs nothing.
//
// Threads: none of its own; a RedEncoder belongs to the one sender thread that uses it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/error.h"

namespace webrtc::rtp {

// Blocks one RED payload may carry; a payload with more is refused.
inline constexpr size_t kMaxRedBlocks = 8;
// The largest timestamp offset and block length the 4-byte block header can say.
inline constexpr uint32_t kMaxRedOffset = 0x3FFF;
inline constexpr size_t kMaxRedBlockSize = 0x3FF;

struct RedBlock {
  uint8_t payload_type = 0;
  // How far before the packet's timestamp this block's frame starts; 0 for the primary.
  uint32_t timestamp_offset = 0;
  std::span<const uint8_t> data;
};

// A parsed RED payload: redundant blocks oldest first, the primary last. Spans point into the
// parsed bytes.
struct RedPayload {
  std::array<RedBlock, kMaxRedBlocks> blocks{};
  size_t count = 0;
  std::span<const RedBlock> list() const { return {blocks.data(), count}; }
  const RedBlock& primary() const { return blocks[count - 1]; }
};

// Refuses headers that run past the payload, block lengths that overrun it, more than
// kMaxRedBlocks blocks and a payload with no primary block.
base::Result<RedPayload> parse_red(std::span<const uint8_t> payload);

// Appends a RED payload: `redundant` (oldest first) and then the primary. Refuses offsets and
// lengths the header cannot hold and too many blocks.
base::Result<void> write_red(std::span<const RedBlock> redundant, uint8_t primary_payload_type,
                             std::span<const uint8_t> primary, std::vector<uint8_t>& out);

// Keeps the last `depth` frames and wraps each new frame with them. A remembered frame that no
// longer fits (offset too large, packet over the size limit) is left out.
class RedEncoder {
 public:
  explicit RedEncoder(size_t depth = 1);
  // Writes the RED payload for `frame` at `timestamp` into `out` (cleared first) and remembers
  // the frame.
  base::Result<void> encode(uint8_t payload_type, uint32_t timestamp,
                            std::span<const uint8_t> frame, size_t max_payload,
                            std::vector<uint8_t>& out);

 private:
  struct Kept {
    uint8_t payload_type = 0;
    uint32_t timestamp = 0;
    std::vector<uint8_t> data;
  };
  std::vector<Kept> kept_;  // ring of `depth` frames, buffers reused
  size_t count_ = 0;        // frames kept so far, up to depth
  size_t next_ = 0;
};

// Unwraps the RED payloads of one stream into the frames they carry, each once: a redundant
// block whose own packet never came (or has not come yet) is given as recovered, before the
// primary, so frames come out oldest first; blocks of frames already given are skipped.
//
// Threads: none of its own; used on the one thread that receives the stream.
class RedReceiver {
 public:
  struct Frame {
    uint8_t payload_type = 0;
    uint32_t timestamp = 0;
    std::span<const uint8_t> data;  // into the payload, valid during the call
    bool recovered = false;
  };
  // Calls `emit` for each frame of the payload of a packet at `timestamp` not given before;
  // returns how many were recovered. A payload that does not parse gives nothing.
  base::Result<size_t> receive(uint32_t timestamp, std::span<const uint8_t> payload,
                               const std::function<void(const Frame&)>& emit);

 private:
  bool seen(uint32_t timestamp) const;
  void remember(uint32_t timestamp);

  // The timestamps of the frames given last, a ring: a frame arrives again at most once per
  // redundant block, and blocks reach back a few frames only.
  static constexpr size_t kRemembered = 32;
  std::array<uint32_t, kRemembered> given_{};
  size_t count_ = 0;
  size_t next_ = 0;
};

}  // namespace webrtc::rtp
