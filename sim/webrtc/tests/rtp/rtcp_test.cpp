/*
 * Checks the RTCP writer and parser against each other, the parser against hand-built bytes, and
 * the round-trip and NTP arithmetic. write_rtcp appends to its output, so repeated calls build the
 * compound that parse_rtcp then splits into packets and a count of skipped ones.
 */
#include "webrtc/rtp/rtcp.h"

#include <gtest/gtest.h>

#include <vector>

namespace webrtc::rtp {
namespace {

// Callers pass 0x7FFFFF, the largest signed 24-bit value, and -5, which survives only if the
// parser extends the sign from 24 bits.
ReportBlock block(uint32_t ssrc, int32_t lost) {
  return {.source_ssrc = ssrc,
          .fraction_lost = 25,
          .cumulative_lost = lost,
          .extended_highest_sequence = 0x0001FFFF,
          .jitter = 123,
          .last_sr = 0x12345678,
          .delay_since_last_sr = 65536};
}

TEST(Rtcp, CompoundOfEveryKindRoundTrips) {
  // The first NACK needs three items: 10 also covers 11 and 26, but 27 is 17 past it and starts
  // the next. The second crosses the wrap, where 0 is 6 past 65530.
  const std::vector<RtcpPacket> packets = {
      SenderReport{.sender_ssrc = 1,
                   .ntp_time = 0x0102030405060708ull,
                   .rtp_timestamp = 48000,
                   .packet_count = 50,
                   .octet_count = 6000,
                   .report_blocks = {block(2, 10), block(3, -5)}},
      SenderReport{.sender_ssrc = 9},
      ReceiverReport{.sender_ssrc = 4, .report_blocks = {block(5, 0x7FFFFF)}},
      ReceiverReport{.sender_ssrc = 6},
      Sdes{.chunks = {{1, "user@host"}, {2, ""}, {3, "abc"}}},
      Bye{.ssrcs = {1, 2}, .reason = "left"},
      Bye{.ssrcs = {7}},
      Nack{.sender_ssrc = 1, .media_ssrc = 2, .sequence_numbers = {10, 11, 26, 27, 100}},
      Nack{.sender_ssrc = 1, .media_ssrc = 2, .sequence_numbers = {65530, 65535, 0, 5}},
      Pli{.sender_ssrc = 8, .media_ssrc = 9},
  };
  std::vector<uint8_t> compound;
  for (const auto& p : packets) ASSERT_TRUE(write_rtcp(p, compound).ok());
  // RTCP lengths count 32-bit words, so texts such as "abc" have to be padded.
  EXPECT_EQ(compound.size() % 4, 0u);
  auto parsed = parse_rtcp(compound);
  ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
  EXPECT_EQ(parsed->packets, packets);
  EXPECT_EQ(parsed->skipped, 0u);
}

TEST(Rtcp, NackItemsPackFollowersIntoTheBitmask) {
  std::vector<uint16_t> seqs = {100, 101, 116, 117, 200};
  std::vector<uint8_t> out;
  ASSERT_TRUE(write_rtcp(Nack{1, 2, seqs}, out).ok());
  // Header, two SSRCs, then items (100, bits for 101 and 116), (117, 0), (200, 0).
  ASSERT_EQ(out.size(), 12u + 3 * 4);
  // The base number is in network order. In the mask after it, bit n stands for base + n + 1, so
  // 116 sets bit 15 and 101 sets bit 0.
  EXPECT_EQ(out[12], 0);
  EXPECT_EQ(out[13], 100);
  EXPECT_EQ(out[14], 0x80);  // 116 = 100 + 16
  EXPECT_EQ(out[15], 0x01);  // 101 = 100 + 1
  EXPECT_FALSE(write_rtcp(Nack{1, 2, {}}, out).ok());
}

TEST(Rtcp, SkipsUnknownPacketsAndHonoursPadding) {
  std::vector<uint8_t> compound;
  ASSERT_TRUE(write_rtcp(ReceiverReport{.sender_ssrc = 1}, compound).ok());
  // An APP packet and a FIR (payload-specific feedback, format 4): skipped whole.
  std::vector<uint8_t> app = {0x80, 204, 0, 2, 0, 0, 0, 1, 'n', 'a', 'm', 'e'};
  std::vector<uint8_t> fir = {0x84, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2};
  compound.insert(compound.end(), app.begin(), app.end());
  compound.insert(compound.end(), fir.begin(), fir.end());
  // A PLI with four bytes of padding.
  std::vector<uint8_t> pli = {0xA1, 206, 0, 3, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0, 4};
  // 0xA1 is version 2, the padding bit and format 1. Length 3 means 16 bytes; the final 4 counts
  // itself too, which leaves the 12 bytes of a PLI.
  compound.insert(compound.end(), pli.begin(), pli.end());
  auto parsed = parse_rtcp(compound);
  ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
  EXPECT_EQ(parsed->skipped, 2u);
  ASSERT_EQ(parsed->packets.size(), 2u);
  EXPECT_EQ(std::get<Pli>(parsed->packets[1]), (Pli{5, 6}));
}

TEST(Rtcp, RefusesHostileCompounds) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // A count or length promises more than the bytes hold in many of these. In "RR count lies", 0x81
  // announces one report block, but length 1 leaves room for the sender's SSRC alone.
  const std::vector<Case> cases = {
      {"empty", {}},
      {"three bytes", {0x80, 201, 0}},
      {"version 1", {0x40, 201, 0, 1, 0, 0, 0, 1}},
      {"length past the end", {0x80, 201, 0, 5, 0, 0, 0, 1}},
      {"trailing bytes", {0x80, 201, 0, 1, 0, 0, 0, 1, 0x80}},
      {"RR count lies", {0x81, 201, 0, 1, 0, 0, 0, 1}},
      {"SR without sender info", {0x80, 200, 0, 1, 0, 0, 0, 1}},
      {"SDES item past the end", {0x81, 202, 0, 2, 0, 0, 0, 1, 1, 200, 'a', 'b'}},
      {"SDES without end of items", {0x81, 202, 0, 2, 0, 0, 0, 1, 1, 2, 'a', 'b'}},
      {"SDES count lies", {0x82, 202, 0, 2, 0, 0, 0, 1, 1, 1, 'a', 0}},
      // Packet padding cuts the chunk's own padding short, then a second chunk is promised.
      {"SDES chunk padding past a padded packet", {0xA2, 202, 0, 2, 0, 0, 0, 1, 0, 0, 0, 3}},
      {"BYE count lies", {0x82, 203, 0, 1, 0, 0, 0, 1}},
      {"BYE reason past the end", {0x81, 203, 0, 2, 0, 0, 0, 1, 9, 'a', 'b', 'c'}},
      {"NACK without items", {0x81, 205, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2}},
      {"PLI cut", {0x81, 206, 0, 1, 0, 0, 0, 1}},
      {"padding zero", {0xA0, 201, 0, 1, 0, 0, 0, 0}},
      {"padding past the packet", {0xA0, 201, 0, 1, 0, 0, 0, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_rtcp(c.bytes).ok());
  }
}

TEST(Rtcp, RoundTripTimeFromTheReportBlock) {
  struct Case {
    const char* name;
    uint32_t lsr, dlsr, arrival;
    std::optional<double> rtt;
  };
  // Times are in units of 1/65536 s and the result is arrival - lsr - dlsr modulo 2^32: 6554 units
  // give 100.006 ms. In the last case the difference is -0x8000, which must give no value rather
  // than a huge one.
  const std::vector<Case> cases = {
      {"no SR yet", 0, 0, 1000, std::nullopt},
      {"100 ms", 0x10000, 0x8000, 0x10000 + 0x8000 + 6554, 100.006},
      {"across the wrap", 0xFFFF0000u, 0x8000, 0xFFFF0000u + 0x8000u + 65536u, 1000.0},
      {"clocks out of step", 0x20000, 0x8000, 0x20000, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReportBlock b{.last_sr = c.lsr, .delay_since_last_sr = c.dlsr};
    auto rtt = rtt_ms(b, c.arrival);
    // Stops on a mismatch, so *c.rtt below is read only when it holds a value.
    ASSERT_EQ(rtt.has_value(), c.rtt.has_value());
    if (rtt) {
      EXPECT_NEAR(*rtt, *c.rtt, 0.01);
    }
  }
  // 1500 ms is 1 s past the Unix epoch, which is 2208988800 s after the NTP one, plus half a
  // second in the low 32 bits.
  uint64_t ntp = ntp_from_unix_ms(1500);
  EXPECT_EQ(ntp >> 32, 2208988801ull);
  EXPECT_NEAR(static_cast<double>(ntp & 0xFFFFFFFF) / 4294967296.0, 0.5, 1e-9);
}

}  // namespace
}  // namespace webrtc::rtp
