// Big-endian reads and writes of the SCTP and DCEP wire formats; private to this library.
#pragma once

#include <cstdint>
#include <vector>

namespace webrtc::sctp::wire {

inline uint16_t read16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t read32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}
inline void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, uint16_t(v >> 16));
  put16(out, uint16_t(v));
}

}  // namespace webrtc::sctp::wire
