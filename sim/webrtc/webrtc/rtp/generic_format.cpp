/*
 * Splits an encoded video frame into payloads that each carry one flag byte, and undoes that on
 * the receiving side. The flags let inspect() report a frame's start and key status without
 * touching the frame bytes, while append() strips the flag byte and adds the rest to the caller's
 * frame. Nothing is remembered between payloads, so the caller must append them in order.
 */
#include "webrtc/rtp/generic_format.h"

namespace webrtc::rtp {
namespace {
constexpr uint8_t kStart = 0x80;
constexpr uint8_t kEnd = 0x40;
constexpr uint8_t kKey = 0x20;
}  // namespace

base::Result<void> packetize_generic(std::span<const uint8_t> frame, bool key_frame,
                                     size_t max_payload, PayloadList& out) {
  out.clear();
  if (frame.empty()) return base::Error("generic: empty frame");
  // One byte goes to the header, so 2 is the smallest size that still moves frame data.
  if (max_payload < 2) return base::Error("generic: no room after the header");
  split_evenly(frame.size(), max_payload - 1, [&](size_t offset, size_t len) {
    auto& b = out.add();
    uint8_t h = key_frame ? kKey : 0;
    // A frame that fits one payload gets both marks: 0xC0, or 0xE0 for a key frame.
    if (offset == 0) h |= kStart;
    if (offset + len == frame.size()) h |= kEnd;
    b.push_back(h);
    b.insert(b.end(), frame.begin() + static_cast<long>(offset),
             frame.begin() + static_cast<long>(offset + len));
  });
  return base::ok();
}

base::Result<PayloadInfo> GenericDepacketizer::inspect(std::span<const uint8_t> payload) const {
  if (payload.size() < 2) return base::Error("generic: payload without frame bytes");
  PayloadInfo info;
  info.frame_start = payload[0] & kStart;
  info.key_frame = payload[0] & kKey;
  return info;
}

base::Result<void> GenericDepacketizer::append(std::span<const uint8_t> payload,
                                               std::vector<uint8_t>& frame) const {
  if (payload.size() < 2) return base::Error("generic: payload without frame bytes");
  frame.insert(frame.end(), payload.begin() + 1, payload.end());
  return base::ok();
}

}  // namespace webrtc::rtp
