// Big-endian reads and writes shared by the packet formats of this library (internal).
#pragma once

#include <cstdint>
#include <vector>

namespace webrtc::rtp {

inline uint16_t read_u16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
// Needs three readable bytes at p; the result's top byte is zero, so 01 02 03 gives 0x010203.
inline uint32_t read_u24(const uint8_t* p) {
  return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
}
// Each byte is widened before its shift: as a plain int, a first byte of 0x80 or more would
// overflow the sign bit at << 24.
inline uint32_t read_u32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline void append_u16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
// Bits above the low 24 are dropped: 0x01020304 appends 02 03 04.
inline void append_u24(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 16));
  append_u16(out, static_cast<uint16_t>(v));
}
inline void append_u32(std::vector<uint8_t>& out, uint32_t v) {
  append_u16(out, static_cast<uint16_t>(v >> 16));
  append_u16(out, static_cast<uint16_t>(v));
}
// Overwrites two bytes that must already exist at p.
inline void write_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

}  // namespace webrtc::rtp
