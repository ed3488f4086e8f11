/*
 * Packs older frames in front of the current one in a single payload, and unpacks them again at
 * the far end. The encoder keeps recent frames in a ring and picks those that fit; write_red lays
 * them out. The receiver parses the payload and emits each block whose timestamp it does not
 * remember having given out, so a frame that arrives both as primary and as redundancy comes out
 * once while its timestamp is remembered.
 */
#include "webrtc/rtp/red.h"

#include <algorithm>

#include "webrtc/rtp/byte_io.h"

namespace webrtc::rtp {
namespace {
base::Error red_error(const char* what) { return base::Error(std::string("red: ") + what); }
}  // namespace

// The blocks returned are views into `p`, so its bytes must outlive them.
base::Result<RedPayload> parse_red(std::span<const uint8_t> p) {
  RedPayload red;
  std::array<size_t, kMaxRedBlocks> lengths{};
  size_t pos = 0;
  // Headers first: 4 bytes for each redundant block, 1 for the primary.
  for (;;) {
    if (pos >= p.size()) return red_error("headers run past the payload");
    if (red.count == kMaxRedBlocks) return red_error("too many blocks");
    RedBlock& b = red.blocks[red.count++];
    b.payload_type = p[pos] & 0x7F;
    // A clear top bit marks the primary's header, which ends the list.
    if (!(p[pos] & 0x80)) {
      ++pos;
      break;
    }
    if (p.size() - pos < 4) return red_error("block header cut short");
    uint32_t v = read_u24(&p[pos + 1]);
    // The 24 bits hold a 14-bit offset above a 10-bit length: offset 960 with length 50 is 960 *
    // 1024 + 50 = 983090.
    b.timestamp_offset = v >> 10;
    lengths[red.count - 1] = v & 0x3FF;
    pos += 4;
  }
  for (size_t i = 0; i + 1 < red.count; ++i) {
    size_t len = lengths[i];
    if (len > p.size() - pos) return red_error("block runs past the payload");
    red.blocks[i].data = p.subspan(pos, len);
    pos += len;
  }
  // The primary has no length field; it takes whatever is left, possibly nothing.
  red.blocks[red.count - 1].data = p.subspan(pos);
  return red;
}

base::Result<void> write_red(std::span<const RedBlock> redundant, uint8_t primary_payload_type,
                             std::span<const uint8_t> primary, std::vector<uint8_t>& out) {
  if (redundant.size() + 1 > kMaxRedBlocks) return red_error("too many blocks");
  // Every block is checked before the first byte is written, so a refusal leaves `out` unchanged.
  for (const auto& b : redundant) {
    if (b.timestamp_offset > kMaxRedOffset) return red_error("timestamp offset too large");
    if (b.data.size() > kMaxRedBlockSize) return red_error("block too long");
  }
  for (const auto& b : redundant) {
    out.push_back(static_cast<uint8_t>(0x80 | (b.payload_type & 0x7F)));
    append_u24(out, (b.timestamp_offset << 10) | static_cast<uint32_t>(b.data.size()));
  }
  out.push_back(primary_payload_type & 0x7F);
  for (const auto& b : redundant) out.insert(out.end(), b.data.begin(), b.data.end());
  out.insert(out.end(), primary.begin(), primary.end());
  return base::ok();
}

// One block is left for the primary, and at least one slot keeps the ring's modulo valid.
RedEncoder::RedEncoder(size_t depth) : kept_(std::clamp<size_t>(depth, 1, kMaxRedBlocks - 1)) {}

base::Result<void> RedEncoder::encode(uint8_t payload_type, uint32_t timestamp,
                                      std::span<const uint8_t> frame, size_t max_payload,
                                      std::vector<uint8_t>& out) {
  out.clear();
  if (1 + frame.size() > max_payload) return red_error("frame larger than a packet");
  std::array<RedBlock, kMaxRedBlocks> blocks{};
  size_t n = 0, size = 1 + frame.size();
  // Newest first, so the frames most likely needed win the room; written oldest first.
  for (size_t age = 1; age <= count_; ++age) {
    // Adding the ring size first keeps the unsigned index from going below zero: with 3 slots,
    // next_ 0 and age 1, it is 2.
    const Kept& k = kept_[(next_ + kept_.size() - age) % kept_.size()];
    // Unsigned subtraction stays right across a timestamp wrap.
    uint32_t offset = timestamp - k.timestamp;
    if (offset == 0 || offset > kMaxRedOffset || k.data.size() > kMaxRedBlockSize) continue;
    // Skips rather than stops, since an older but smaller frame may still fit.
    if (size + 4 + k.data.size() > max_payload) continue;
    size += 4 + k.data.size();
    blocks[n++] = {k.payload_type, offset, k.data};
  }
  std::reverse(blocks.begin(), blocks.begin() + static_cast<long>(n));
  TRY(write_red(std::span(blocks.data(), n), payload_type, frame, out));
  // Stored only after writing: in a full ring this slot holds the oldest frame, which `blocks` may
  // still point to.
  Kept& slot = kept_[next_];
  slot.payload_type = payload_type;
  slot.timestamp = timestamp;
  slot.data.assign(frame.begin(), frame.end());
  next_ = (next_ + 1) % kept_.size();
  count_ = std::min(count_ + 1, kept_.size());
  return base::ok();
}

bool RedReceiver::seen(uint32_t timestamp) const {
  // Only the first count_ entries have been filled, so the rest must not be compared.
  return std::find(given_.begin(), given_.begin() + static_cast<long>(count_), timestamp) !=
         given_.begin() + static_cast<long>(count_);
}

void RedReceiver::remember(uint32_t timestamp) {
  given_[next_] = timestamp;
  next_ = (next_ + 1) % kRemembered;
  count_ = std::min(count_ + 1, kRemembered);
}

base::Result<size_t> RedReceiver::receive(uint32_t timestamp, std::span<const uint8_t> payload,
                                          const std::function<void(const Frame&)>& emit) {
  auto red = TRY(parse_red(payload));
  size_t recovered = 0;
  for (const RedBlock& b : red.list()) {
    // Told apart by address, so the loop must take the blocks by reference.
    const bool primary = &b == &red.primary();
    // A redundant block at the packet's own time says nothing the primary does not.
    if ((!primary && b.timestamp_offset == 0) || b.data.empty()) continue;
    const uint32_t ts = timestamp - b.timestamp_offset;
    // Also drops a primary that an earlier packet's redundancy, or a repeat of the packet, already
    // supplied.
    if (seen(ts)) continue;
    remember(ts);
    if (!primary) ++recovered;
    emit(Frame{b.payload_type, ts, b.data, !primary});
  }
  return recovered;
}

}  // namespace webrtc::rtp
