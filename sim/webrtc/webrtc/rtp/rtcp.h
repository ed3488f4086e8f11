// RTCP: compound packets of sender and receiver reports, SDES CNAME, BYE, generic NACK and PLI,
// parsed from and written to bytes, and the round-trip time a report block gives.
//
// RTCP runs a few packets a second, so its records are plain values with vectors; the media
// path (RTP, buffers) is where memory is reused.
//
// Threads: none of its own; values only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"

namespace webrtc::rtp {

inline constexpr uint8_t kRtcpSr = 200;
inline constexpr uint8_t kRtcpRr = 201;
inline constexpr uint8_t kRtcpSdes = 202;
inline constexpr uint8_t kRtcpBye = 203;
inline constexpr uint8_t kRtcpRtpfb = 205;
inline constexpr uint8_t kRtcpPsfb = 206;
// At most this many report blocks fit one SR or RR.
inline constexpr size_t kMaxReportBlocks = 31;

struct ReportBlock {
  uint32_t source_ssrc = 0;
  uint8_t fraction_lost = 0;       // of 256, since the last report
  int32_t cumulative_lost = 0;     // 24-bit signed on the wire
  uint32_t extended_highest_sequence = 0;
  uint32_t jitter = 0;             // in RTP timestamp units
  uint32_t last_sr = 0;            // middle 32 bits of the last SR's NTP time, 0 for none
  uint32_t delay_since_last_sr = 0;  // in 1/65536 s
  bool operator==(const ReportBlock&) const = default;
};

struct SenderReport {
  uint32_t sender_ssrc = 0;
  uint64_t ntp_time = 0;  // NTP 32.32 fixed point
  uint32_t rtp_timestamp = 0;
  uint32_t packet_count = 0;
  uint32_t octet_count = 0;
  std::vector<ReportBlock> report_blocks;
  bool operator==(const SenderReport&) const = default;
};

struct ReceiverReport {
  uint32_t sender_ssrc = 0;
  std::vector<ReportBlock> report_blocks;
  bool operator==(const ReceiverReport&) const = default;
};

struct SdesChunk {
  uint32_t ssrc = 0;
  std::string cname;
  bool operator==(const SdesChunk&) const = default;
};

struct Sdes {
  std::vector<SdesChunk> chunks;
  bool operator==(const Sdes&) const = default;
};

struct Bye {
  std::vector<uint32_t> ssrcs;
  std::string reason;
  bool operator==(const Bye&) const = default;
};

// Generic NACK: the sequence numbers the receiver misses, in the order written.
struct Nack {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  std::vector<uint16_t> sequence_numbers;
  bool operator==(const Nack&) const = default;
};

// Picture loss indication: the receiver asks for a key frame.
struct Pli {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  bool operator==(const Pli&) const = default;
};

using RtcpPacket = std::variant<SenderReport, ReceiverReport, Sdes, Bye, Nack, Pli>;

struct RtcpParseResult {
  std::vector<RtcpPacket> packets;
  // Packets of types this library does not read (XR, APP, other feedback), skipped whole.
  size_t skipped = 0;
};

// Parses a compound packet. Refuses the whole compound when a header's length runs past the
// end, a version is not 2, or a known packet's body is shorter than its counts say.
base::Result<RtcpParseResult> parse_rtcp(std::span<const uint8_t> compound);

// Appends one packet to `out`; a compound is several calls on one buffer. Refuses more than
// kMaxReportBlocks blocks or 31 BYE sources, texts over 255 bytes, and an empty NACK.
base::Result<void> write_rtcp(const RtcpPacket& packet, std::vector<uint8_t>& out);

// NTP time (32.32) from milliseconds on the Unix clock, and its middle 32 bits as LSR uses them.
uint64_t ntp_from_unix_ms(int64_t unix_ms);
inline uint32_t compact_ntp(uint64_t ntp) { return static_cast<uint32_t>(ntp >> 16); }

// The round trip a report block tells its sender, given the compact NTP time the block
// arrived: arrival - LSR - DLSR. Absent when the block names no SR, or the result is negative.
std::optional<double> rtt_ms(const ReportBlock& block, uint32_t arrival_compact_ntp);

}  // namespace webrtc::rtp
