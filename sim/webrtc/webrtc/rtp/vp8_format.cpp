/*
 * Reads and writes the VP8 payload descriptor, the few bytes ahead of the codec data in each RTP
 * packet. Vp8Packetizer cuts a frame into payloads with a four-byte descriptor each.
 * Vp8Depacketizer goes the other way through parse_vp8_descriptor(): inspect() tells whether a
 * packet starts a frame and a key frame, and append() strips the descriptor and joins the rest.
 */
#include "webrtc/rtp/vp8_format.h"

namespace webrtc::rtp {
namespace {
constexpr size_t kDescriptorSize = 4;  // X byte, then I with a 15-bit picture id
}

base::Result<Vp8Descriptor> parse_vp8_descriptor(std::span<const uint8_t> p) {
  if (p.empty()) return base::Error("vp8: empty payload");
  Vp8Descriptor d;
  d.non_reference = p[0] & 0x20;
  d.start_of_partition = p[0] & 0x10;
  d.partition_index = p[0] & 0x07;
  size_t pos = 1;
  if (p[0] & 0x80) {
    if (p.size() <= pos) return base::Error("vp8: descriptor cut short");
    const uint8_t x = p[pos++];
    if (x & 0x80) {  // I: picture id
      if (p.size() <= pos) return base::Error("vp8: picture id cut short");
      // The top bit selects the long form: 0x81 0x02 gives (0x01 << 8) | 0x02 = 258, while 0x05
      // alone is id 5.
      if (p[pos] & 0x80) {
        if (p.size() <= pos + 1) return base::Error("vp8: picture id cut short");
        d.picture_id = static_cast<uint16_t>(((p[pos] & 0x7F) << 8) | p[pos + 1]);
        pos += 2;
      } else {
        d.picture_id = p[pos] & 0x7F;
        pos += 1;
      }
    }
    if (x & 0x40) {  // L: TL0PICIDX
      if (p.size() <= pos) return base::Error("vp8: TL0PICIDX cut short");
      d.tl0_pic_idx = p[pos++];
    }
    // Either bit brings the same single byte, so it is skipped once; its fields are not kept.
    if (x & 0x30) {  // T or K: TID/Y/KEYIDX byte
      if (p.size() <= pos) return base::Error("vp8: TID byte cut short");
      ++pos;
    }
  }
  // At least one byte must follow, which lets inspect() read payload[d.size] unchecked.
  if (p.size() <= pos) return base::Error("vp8: no payload after the descriptor");
  d.size = pos;
  return d;
}

base::Result<void> Vp8Packetizer::packetize(std::span<const uint8_t> frame, size_t max_payload,
                                            PayloadList& out) {
  out.clear();
  if (frame.empty()) return base::Error("vp8: empty frame");
  if (max_payload <= kDescriptorSize) return base::Error("vp8: no room after the descriptor");
  // Taken only after the checks, so a refused frame uses up no id; 0x7FFF is followed by 0.
  const uint16_t pid = picture_id_;
  picture_id_ = (picture_id_ + 1) & 0x7FFF;
  split_evenly(frame.size(), max_payload - kDescriptorSize, [&](size_t offset, size_t len) {
    auto& b = out.add();
    b.push_back(static_cast<uint8_t>(0x80 | (offset == 0 ? 0x10 : 0)));  // X, S, PID 0
    b.push_back(0x80);                                                   // I
    // pid stays below 0x8000, so its high part never touches the M bit: 300 is written as 0x81
    // 0x2C.
    b.push_back(static_cast<uint8_t>(0x80 | (pid >> 8)));                // M, 15-bit id
    b.push_back(static_cast<uint8_t>(pid));
    b.insert(b.end(), frame.begin() + static_cast<long>(offset),
             frame.begin() + static_cast<long>(offset + len));
  });
  return base::ok();
}

base::Result<PayloadInfo> Vp8Depacketizer::inspect(std::span<const uint8_t> payload) const {
  auto d = TRY(parse_vp8_descriptor(payload));
  PayloadInfo info;
  info.frame_start = d.start_of_partition && d.partition_index == 0;
  // The frame tag's P bit is 0 on a key frame; it is only in the frame's first bytes.
  info.key_frame = info.frame_start && (payload[d.size] & 0x01) == 0;
  info.picture_id = d.picture_id;
  return info;
}

base::Result<void> Vp8Depacketizer::append(std::span<const uint8_t> payload,
                                           std::vector<uint8_t>& frame) const {
  auto d = TRY(parse_vp8_descriptor(payload));
  frame.insert(frame.end(), payload.begin() + static_cast<long>(d.size), payload.end());
  return base::ok();
}

}  // namespace webrtc::rtp
