/*
 * Turns RTCP compounds into typed packet values and back. parse_rtcp walks the buffer header by
 * header, cuts out each body, strips its padding and decodes it by type; the first error discards
 * the packets gathered so far. write_rtcp visits the variant with Writer, whose overloads check
 * their limits, call begin(), append their fields and let finish() pad and set the length. Two
 * clock helpers convert Unix time to NTP and work out a round trip; no state outlives a call.
 */
#include "webrtc/rtp/rtcp.h"

#include <algorithm>

#include "webrtc/rtp/byte_io.h"

namespace webrtc::rtp {
namespace {

constexpr size_t kReportBlockSize = 24;
constexpr uint8_t kFmtNack = 1;
constexpr uint8_t kFmtPli = 1;
constexpr uint8_t kSdesCname = 1;

base::Error rtcp_error(const char* what) { return base::Error(std::string("rtcp: ") + what); }

ReportBlock read_block(const uint8_t* p) {
  ReportBlock b;
  b.source_ssrc = read_u32(p);
  b.fraction_lost = p[4];
  uint32_t lost = read_u24(p + 5);
  // The 24-bit count is signed: when bit 23 is set, the top byte is filled with ones, so 0xFFFFFF
  // reads as -1.
  b.cumulative_lost = (lost & 0x800000) ? static_cast<int32_t>(lost | 0xFF000000u)
                                        : static_cast<int32_t>(lost);
  b.extended_highest_sequence = read_u32(p + 8);
  b.jitter = read_u32(p + 12);
  b.last_sr = read_u32(p + 16);
  b.delay_since_last_sr = read_u32(p + 20);
  return b;
}

void write_block(const ReportBlock& b, std::vector<uint8_t>& out) {
  append_u32(out, b.source_ssrc);
  out.push_back(b.fraction_lost);
  // Without the clamp the mask could flip the sign: 0x800000 would read back as -8388608. It goes
  // out as 0x7FFFFF, the largest count that fits.
  int32_t lost = std::clamp(b.cumulative_lost, -0x800000, 0x7FFFFF);
  append_u24(out, static_cast<uint32_t>(lost) & 0xFFFFFF);
  append_u32(out, b.extended_highest_sequence);
  append_u32(out, b.jitter);
  append_u32(out, b.last_sr);
  append_u32(out, b.delay_since_last_sr);
}

base::Result<std::vector<ReportBlock>> read_blocks(std::span<const uint8_t> body, size_t count) {
  // Bytes beyond the counted blocks are accepted and ignored, so a report with an extension after
  // its blocks still parses.
  if (body.size() < count * kReportBlockSize)
    return rtcp_error("report blocks run past the packet");
  std::vector<ReportBlock> blocks;
  blocks.reserve(count);
  for (size_t i = 0; i < count; ++i) blocks.push_back(read_block(body.data() + i * kReportBlockSize));
  return blocks;
}

base::Result<Sdes> read_sdes(std::span<const uint8_t> body, size_t count) {
  Sdes sdes;
  size_t pos = 0;
  for (size_t c = 0; c < count; ++c) {
    if (body.size() - pos < 4) return rtcp_error("SDES chunk runs past the packet");
    SdesChunk chunk;
    chunk.ssrc = read_u32(body.data() + pos);
    pos += 4;
    for (;;) {
      if (pos >= body.size()) return rtcp_error("SDES items run past the packet");
      uint8_t type = body[pos];
      if (type == 0) {  // end of items, then padding to the next 32-bit boundary
        // The next chunk starts on a multiple of 4. With the zero at 9, (9 + 4) & ~3 gives 12;
        // with it at 8 the result is also 12, a whole word of zeros. Body offsets align like
        // packet offsets because the header is 4 bytes.
        pos = (pos + 4) & ~size_t{3};
        if (pos > body.size()) return rtcp_error("SDES chunk padding runs past the packet");
        break;
      }
      if (body.size() - pos < 2) return rtcp_error("SDES item header cut short");
      size_t len = body[pos + 1];
      if (body.size() - pos - 2 < len) return rtcp_error("SDES item runs past the packet");
      // Other item types are stepped over by their length. If a chunk repeats its CNAME, the last
      // one stays.
      if (type == kSdesCname) chunk.cname.assign(reinterpret_cast<const char*>(&body[pos + 2]), len);
      pos += 2 + len;
    }
    sdes.chunks.push_back(std::move(chunk));
  }
  return sdes;
}

base::Result<Bye> read_bye(std::span<const uint8_t> body, size_t count) {
  if (body.size() < 4 * count) return rtcp_error("BYE sources run past the packet");
  Bye bye;
  for (size_t i = 0; i < count; ++i) bye.ssrcs.push_back(read_u32(body.data() + 4 * i));
  size_t pos = 4 * count;
  if (pos < body.size()) {
    size_t len = body[pos];
    if (body.size() - pos - 1 < len) return rtcp_error("BYE reason runs past the packet");
    bye.reason.assign(reinterpret_cast<const char*>(&body[pos + 1]), len);
  }
  return bye;
}

Nack read_nack(std::span<const uint8_t> body) {
  Nack nack;
  nack.sender_ssrc = read_u32(body.data());
  nack.media_ssrc = read_u32(body.data() + 4);
  for (size_t pos = 8; pos + 4 <= body.size(); pos += 4) {
    uint16_t pid = read_u16(&body[pos]);
    uint16_t blp = read_u16(&body[pos + 2]);
    nack.sequence_numbers.push_back(pid);
    for (int bit = 0; bit < 16; ++bit) {
      // Bit 0 stands for pid + 1 and bit 15 for pid + 16. The cast wraps the sum: pid 65535 with
      // blp 0x0003 gives 65535, 0 and 1.
      if (blp & (1u << bit)) nack.sequence_numbers.push_back(static_cast<uint16_t>(pid + bit + 1));
    }
  }
  return nack;
}

// Writes the common header, with a length to be patched by finish().
size_t begin(std::vector<uint8_t>& out, uint8_t count_or_fmt, uint8_t type) {
  // An offset is kept, not a pointer, because later appends may move the buffer. `count_or_fmt`
  // must not exceed 31, or it would spill into the padding and version bits.
  size_t start = out.size();
  out.push_back(static_cast<uint8_t>(0x80 | count_or_fmt));
  out.push_back(type);
  append_u16(out, 0);
  return start;
}

// Pads to a multiple of 4 from the packet's own start, then stores the length in words minus one:
// a 16-byte NACK gets 3. Must run after the last field is appended.
void finish(std::vector<uint8_t>& out, size_t start) {
  while ((out.size() - start) % 4) out.push_back(0);
  write_u16(&out[start + 2], static_cast<uint16_t>((out.size() - start) / 4 - 1));
}

// One overload per alternative of RtcpPacket, picked by std::visit. Each refusal comes before
// begin(), so a refused packet leaves `out` as it was.
struct Writer {
  std::vector<uint8_t>& out;

  base::Result<void> operator()(const SenderReport& sr) {
    if (sr.report_blocks.size() > kMaxReportBlocks) return rtcp_error("too many report blocks");
    size_t s = begin(out, static_cast<uint8_t>(sr.report_blocks.size()), kRtcpSr);
    append_u32(out, sr.sender_ssrc);
    append_u32(out, static_cast<uint32_t>(sr.ntp_time >> 32));
    append_u32(out, static_cast<uint32_t>(sr.ntp_time));
    append_u32(out, sr.rtp_timestamp);
    append_u32(out, sr.packet_count);
    append_u32(out, sr.octet_count);
    for (const auto& b : sr.report_blocks) write_block(b, out);
    finish(out, s);
    return base::ok();
  }
  base::Result<void> operator()(const ReceiverReport& rr) {
    if (rr.report_blocks.size() > kMaxReportBlocks) return rtcp_error("too many report blocks");
    size_t s = begin(out, static_cast<uint8_t>(rr.report_blocks.size()), kRtcpRr);
    append_u32(out, rr.sender_ssrc);
    for (const auto& b : rr.report_blocks) write_block(b, out);
    finish(out, s);
    return base::ok();
  }
  base::Result<void> operator()(const Sdes& sdes) {
    if (sdes.chunks.size() > 31) return rtcp_error("too many SDES chunks");
    for (const auto& c : sdes.chunks) {
      if (c.cname.size() > 255) return rtcp_error("CNAME over 255 bytes");
    }
    size_t s = begin(out, static_cast<uint8_t>(sdes.chunks.size()), kRtcpSdes);
    for (const auto& c : sdes.chunks) {
      size_t chunk_start = out.size();
      append_u32(out, c.ssrc);
      out.push_back(kSdesCname);
      out.push_back(static_cast<uint8_t>(c.cname.size()));
      out.insert(out.end(), c.cname.begin(), c.cname.end());
      // Written even when the chunk already ends on a boundary, since the reader stops at it: a
      // 2-byte CNAME fills 8 bytes, and four zeros bring the chunk to 12.
      out.push_back(0);  // end of items
      while ((out.size() - chunk_start) % 4) out.push_back(0);
    }
    finish(out, s);
    return base::ok();
  }
  base::Result<void> operator()(const Bye& bye) {
    if (bye.ssrcs.size() > 31) return rtcp_error("too many BYE sources");
    if (bye.reason.size() > 255) return rtcp_error("BYE reason over 255 bytes");
    size_t s = begin(out, static_cast<uint8_t>(bye.ssrcs.size()), kRtcpBye);
    for (uint32_t ssrc : bye.ssrcs) append_u32(out, ssrc);
    if (!bye.reason.empty()) {
      out.push_back(static_cast<uint8_t>(bye.reason.size()));
      out.insert(out.end(), bye.reason.begin(), bye.reason.end());
    }
    finish(out, s);
    return base::ok();
  }
  base::Result<void> operator()(const Nack& nack) {
    if (nack.sequence_numbers.empty()) return rtcp_error("empty NACK");
    size_t s = begin(out, kFmtNack, kRtcpRtpfb);
    append_u32(out, nack.sender_ssrc);
    append_u32(out, nack.media_ssrc);
    // Each item covers its PID and the 16 numbers after it; numbers are taken in the order given,
    // a number outside the current item opens a new one.
    const auto& seqs = nack.sequence_numbers;
    size_t i = 0;
    while (i < seqs.size()) {
      // Example: 100, 102, 101, 117 gives pid 100 with blp 0x0003, then pid 117, which is 17 away.
      // Reading that back yields 100, 101, 102, 117.
      uint16_t pid = seqs[i++];
      uint16_t blp = 0;
      while (i < seqs.size()) {
        uint16_t diff = static_cast<uint16_t>(seqs[i] - pid);
        // The distance is modulo 2^16, so 0 is 1 away from 65535 and shares its item, while a
        // number just below pid is 65535 away. A repeated pid opens a new item, as the mask has no
        // bit for it.
        if (diff == 0 || diff > 16) break;
        blp |= static_cast<uint16_t>(1u << (diff - 1));
        ++i;
      }
      append_u16(out, pid);
      append_u16(out, blp);
    }
    finish(out, s);
    return base::ok();
  }
  base::Result<void> operator()(const Pli& pli) {
    size_t s = begin(out, kFmtPli, kRtcpPsfb);
    append_u32(out, pli.sender_ssrc);
    append_u32(out, pli.media_ssrc);
    finish(out, s);
    return base::ok();
  }
};

}  // namespace

base::Result<RtcpParseResult> parse_rtcp(std::span<const uint8_t> compound) {
  RtcpParseResult result;
  size_t pos = 0;
  if (compound.size() < 4) return rtcp_error("compound shorter than one header");
  while (pos < compound.size()) {
    if (compound.size() - pos < 4) return rtcp_error("trailing bytes after the last packet");
    const uint8_t* h = &compound[pos];
    if ((h[0] >> 6) != 2) return rtcp_error("not RTCP version 2");
    const bool padded = h[0] & 0x20;
    const uint8_t count = h[0] & 0x1F;
    const uint8_t type = h[1];
    // The field counts words minus one, header included, so 6 means 28 bytes, an SR without
    // blocks. The result is at least 4, which keeps the loop moving and `length - 4` from
    // wrapping.
    const size_t length = (size_t{read_u16(h + 2)} + 1) * 4;
    if (length > compound.size() - pos) return rtcp_error("packet length runs past the compound");
    auto body = compound.subspan(pos + 4, length - 4);
    pos += length;
    if (padded) {
      // The last byte counts the padding, itself included, so 0 is invalid and a value equal to
      // the body's size leaves an empty body. The empty test must come first, as back() needs an
      // element.
      if (body.empty() || body.back() == 0 || body.back() > body.size()) {
        return rtcp_error("padding runs past the packet");
      }
      body = body.first(body.size() - body.back());
    }
    switch (type) {
      case kRtcpSr: {
        if (body.size() < 24) return rtcp_error("SR shorter than its sender info");
        SenderReport sr;
        sr.sender_ssrc = read_u32(body.data());
        sr.ntp_time = (uint64_t{read_u32(body.data() + 4)} << 32) | read_u32(body.data() + 8);
        sr.rtp_timestamp = read_u32(body.data() + 12);
        sr.packet_count = read_u32(body.data() + 16);
        sr.octet_count = read_u32(body.data() + 20);
        sr.report_blocks = TRY(read_blocks(body.subspan(24), count));
        result.packets.emplace_back(std::move(sr));
        break;
      }
      case kRtcpRr: {
        if (body.size() < 4) return rtcp_error("RR shorter than its sender");
        ReceiverReport rr;
        rr.sender_ssrc = read_u32(body.data());
        rr.report_blocks = TRY(read_blocks(body.subspan(4), count));
        result.packets.emplace_back(std::move(rr));
        break;
      }
      case kRtcpSdes:
        result.packets.emplace_back(TRY(read_sdes(body, count)));
        break;
      case kRtcpBye:
        result.packets.emplace_back(TRY(read_bye(body, count)));
        break;
      case kRtcpRtpfb:
        // For feedback packets the 5-bit count field carries the format. Another format does not
        // end the parse: `pos` has already moved past the packet.
        if (count != kFmtNack) {
          ++result.skipped;
          break;
        }
        if (body.size() < 12) return rtcp_error("NACK without an item");
        result.packets.emplace_back(read_nack(body));
        break;
      case kRtcpPsfb:
        if (count != kFmtPli) {
          ++result.skipped;
          break;
        }
        if (body.size() < 8) return rtcp_error("PLI shorter than its sources");
        result.packets.emplace_back(Pli{read_u32(body.data()), read_u32(body.data() + 4)});
        break;
      default:
        ++result.skipped;
    }
  }
  return result;
}

base::Result<void> write_rtcp(const RtcpPacket& packet, std::vector<uint8_t>& out) {
  return std::visit(Writer{out}, packet);
}

uint64_t ntp_from_unix_ms(int64_t unix_ms) {
  constexpr uint64_t kNtpUnixOffsetSeconds = 2208988800ull;
  uint64_t seconds = static_cast<uint64_t>(unix_ms / 1000) + kNtpUnixOffsetSeconds;
  // Shifting before dividing keeps the fraction: 500 ms gives (500 << 32) / 1000 = 0x80000000, one
  // half. Even 999 << 32 fits in 64 bits.
  uint64_t frac = (static_cast<uint64_t>(unix_ms % 1000) << 32) / 1000;
  return (seconds << 32) | frac;
}

std::optional<double> rtt_ms(const ReportBlock& block, uint32_t arrival_compact_ntp) {
  if (block.last_sr == 0) return std::nullopt;
  // The compact clock wraps every 18 hours: the difference is taken modulo 2^32, and a result in
  // the upper half is a negative one (clocks out of step).
  uint32_t rtt = arrival_compact_ntp - block.last_sr - block.delay_since_last_sr;
  if (rtt & 0x80000000u) return std::nullopt;
  // The unit is 1/65536 s. Arrival 0x00030000, last_sr 0x00010000 and delay 0x00018000 leave
  // 0x8000, which is 500 ms.
  return static_cast<double>(rtt) * 1000.0 / 65536.0;
}

}  // namespace webrtc::rtp
