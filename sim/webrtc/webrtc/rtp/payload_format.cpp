/*
 * Hands out reusable payload buffers and puts an Opus frame into such a list as its single
 * payload.
 */
#include "webrtc/rtp/payload_format.h"

#include <algorithm>

namespace webrtc::rtp {

std::vector<uint8_t>& PayloadList::add() {
  // Growing buffers_ may move its elements, so a returned reference holds only until the next
  // add().
  if (used_ == buffers_.size()) buffers_.emplace_back().reserve(kMaxPacketSize);
  auto& b = buffers_[used_++];
  b.clear();
  return b;
}

size_t PayloadList::largest() const {
  size_t n = 0;
  for (size_t i = 0; i < used_; ++i) n = std::max(n, buffers_[i].size());
  return n;
}

base::Result<void> packetize_opus(std::span<const uint8_t> frame, size_t max_payload,
                                  PayloadList& out) {
  // Cleared before the checks, so a refused frame leaves an empty list.
  out.clear();
  if (frame.empty()) return base::Error("opus: empty frame");
  if (frame.size() > max_payload) return base::Error("opus: frame larger than a packet");
  auto& b = out.add();
  b.assign(frame.begin(), frame.end());
  return base::ok();
}

}  // namespace webrtc::rtp
