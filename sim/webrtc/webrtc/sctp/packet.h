// The checks an SCTP packet from the wire passes before the SCTP stack sees it: the common
// header, and each chunk's length against its type and against what is left of the packet.
// A pure function of its input: safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace webrtc::sctp {

enum class PacketVerdict {
  kOk,
  kTooShort,        // shorter than a common header and one chunk header
  kTooLong,         // longer than any datagram the transport carries
  kWrongPorts,      // not addressed to this association's ports
  kBadChecksum,     // CRC32c mismatch
  kBadChunkLength,  // a chunk's length below its header, past the packet, or wrong for its type
  kBadChunkBundle,  // INIT and friends bundled with other chunks, or a nonzero tag on INIT
};

std::string_view to_string(PacketVerdict verdict);

struct PacketChecks {
  // When set, the packet's source and destination ports must be these.
  std::optional<uint16_t> source_port;
  std::optional<uint16_t> destination_port;
  // CRC32c over the whole packet; off only where a caller checks it elsewhere.
  bool checksum = true;
};

// The largest packet accepted: an SCTP packet rides in one DTLS record.
inline constexpr size_t kMaxPacketSize = 16384;

// Walks the common header and every chunk; kOk only when every length is consistent.
PacketVerdict check_packet(std::span<const uint8_t> packet, const PacketChecks& checks = {});

// CRC32c as SCTP writes it into the common header (the field taken as zero).
uint32_t packet_checksum(std::span<const uint8_t> packet);

}  // namespace webrtc::sctp
