#include "webrtc/sctp/packet.h"

#include <array>

#include "webrtc/sctp/wire.h"

namespace webrtc::sctp {
namespace {

constexpr size_t kCommonHeader = 12;
constexpr size_t kChunkHeader = 4;

using wire::read16;
using wire::read32;

// Chunk types whose layout is fixed enough to check here (RFC 4960, 3758, 4895, 6525, 8260).
enum : uint8_t {
  kData = 0,
  kInit = 1,
  kInitAck = 2,
  kSack = 3,
  kHeartbeat = 4,
  kHeartbeatAck = 5,
  kShutdown = 7,
  kShutdownAck = 8,
  kCookieAck = 11,
  kEcne = 12,
  kCwr = 13,
  kShutdownComplete = 14,
  kAuth = 15,
  kIData = 64,
  kForwardTsn = 192,
  kIForwardTsn = 194,
};

// Whether a chunk of this type may have this length (without padding).
bool length_fits_type(uint8_t type, const uint8_t* chunk, size_t length) {
  switch (type) {
    case kData:
      return length > 16;  // a DATA chunk without user data is a protocol violation
    case kIData:
      return length > 20;
    case kInit:
    case kInitAck:
      return length >= 20;
    case kSack: {
      if (length < 16) return false;
      size_t gaps = read16(chunk + 12);
      size_t dups = read16(chunk + 14);
      return length == 16 + 4 * gaps + 4 * dups;
    }
    case kHeartbeat:
    case kHeartbeatAck:
    case kAuth:
      return length >= 8;
    case kShutdown:
    case kEcne:
    case kCwr:
      return length == 8;
    case kShutdownAck:
    case kCookieAck:
    case kShutdownComplete:
      return length == 4;
    case kForwardTsn:
      return length >= 8 && (length - 8) % 4 == 0;
    case kIForwardTsn:
      return length >= 8 && (length - 8) % 8 == 0;
    default:
      return true;  // the stack answers unknown types by their high bits
  }
}

// Hand-written because the stack's own CRC needs a writable copy; this one reads in place.
// Table for the Castagnoli polynomial, reflected.
constexpr std::array<uint32_t, 256> make_crc_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr auto kCrcTable = make_crc_table();

}  // namespace

std::string_view to_string(PacketVerdict verdict) {
  switch (verdict) {
    case PacketVerdict::kOk:
      return "ok";
    case PacketVerdict::kTooShort:
      return "too short";
    case PacketVerdict::kTooLong:
      return "too long";
    case PacketVerdict::kWrongPorts:
      return "wrong ports";
    case PacketVerdict::kBadChecksum:
      return "bad checksum";
    case PacketVerdict::kBadChunkLength:
      return "bad chunk length";
    case PacketVerdict::kBadChunkBundle:
      return "bad chunk bundle";
  }
  return "unknown";
}

uint32_t packet_checksum(std::span<const uint8_t> packet) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < packet.size(); ++i) {
    uint8_t byte = (i >= 8 && i < 12) ? 0 : packet[i];
    crc = kCrcTable[(crc ^ byte) & 0xFF] ^ (crc >> 8);
  }
  return ~crc;
}

PacketVerdict check_packet(std::span<const uint8_t> packet, const PacketChecks& checks) {
  if (packet.size() < kCommonHeader + kChunkHeader) return PacketVerdict::kTooShort;
  if (packet.size() > kMaxPacketSize) return PacketVerdict::kTooLong;
  const uint8_t* p = packet.data();
  if ((checks.source_port && read16(p) != *checks.source_port) ||
      (checks.destination_port && read16(p + 2) != *checks.destination_port)) {
    return PacketVerdict::kWrongPorts;
  }
  uint32_t tag = read32(p + 4);

  size_t offset = kCommonHeader;
  size_t chunks = 0;
  bool lone_chunk = false;  // a chunk that must stand alone in its packet
  while (offset < packet.size()) {
    size_t left = packet.size() - offset;
    if (left < kChunkHeader) return PacketVerdict::kBadChunkLength;
    const uint8_t* chunk = p + offset;
    uint8_t type = chunk[0];
    size_t length = read16(chunk + 2);
    if (length < kChunkHeader || length > left) return PacketVerdict::kBadChunkLength;
    if (!length_fits_type(type, chunk, length)) return PacketVerdict::kBadChunkLength;
    size_t padded = (length + 3) & ~size_t(3);
    // Padding is required between chunks; the last one may end the packet unpadded.
    if (padded > left) {
      if (length != left) return PacketVerdict::kBadChunkLength;
      padded = left;
    }
    lone_chunk |= type == kInit || type == kInitAck || type == kShutdownComplete;
    if (type == kInit && tag != 0) return PacketVerdict::kBadChunkBundle;
    ++chunks;
    offset += padded;
  }
  if (lone_chunk && chunks != 1) return PacketVerdict::kBadChunkBundle;

  if (checks.checksum) {
    // The stack stores the CRC in little-endian byte order of the reflected value.
    uint32_t crc = packet_checksum(packet);
    uint32_t stored =
        uint32_t(p[8]) | (uint32_t(p[9]) << 8) | (uint32_t(p[10]) << 16) | (uint32_t(p[11]) << 24);
    if (crc != stored) return PacketVerdict::kBadChecksum;
  }
  return PacketVerdict::kOk;
}

}  // namespace webrtc::sctp
