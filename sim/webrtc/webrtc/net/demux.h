// What a packet on the transport's socket is, by its first byte: STUN 0-3, DTLS 20-63, RTP and
// RTCP 128-191 (RTCP where the second byte, the packet type, is 192-223).
//
// Threads: a pure function.
#pragma once

#include <cstdint>
#include <span>

namespace webrtc::net {

enum class PacketKind { kStun, kDtls, kRtp, kRtcp, kUnknown };

inline PacketKind Classify(std::span<const std::uint8_t> p) {
  if (p.empty()) return PacketKind::kUnknown;
  std::uint8_t b = p[0];
  if (b <= 3) return PacketKind::kStun;
  if (b >= 20 && b <= 63) return PacketKind::kDtls;
  if (b >= 128 && b <= 191) {
    if (p.size() < 2) return PacketKind::kUnknown;
    std::uint8_t type = p[1];
    return type >= 192 && type <= 223 ? PacketKind::kRtcp : PacketKind::kRtp;
  }
  return PacketKind::kUnknown;
}

}  // namespace webrtc::net
