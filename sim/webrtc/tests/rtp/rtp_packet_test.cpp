/*
 * Checks that RTP packets survive writing and parsing, that bad input is refused on both sides,
 * and that sequence numbers and timestamps unwrap to 64 bits. Most parser tests either feed
 * write_rtp output to parse_rtp or append hand-made bytes to a fixed 12-byte header. Header
 * extensions travel as id and byte view, and an ExtensionMap gives the ids their meaning.
 */
#include "webrtc/rtp/rtp_packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace webrtc::rtp {
namespace {

// The view borrows the characters, so the string behind it must outlive each use.
std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

struct RoundTripCase {
  const char* name;
  std::vector<uint32_t> csrcs;
  std::vector<std::pair<uint8_t, std::string>> extensions;
  uint8_t padding;
  uint16_t expected_profile;  // 0 when no block
};

TEST(RtpPacket, WritesAndParsesBackEveryHeaderPart) {
  // The one-byte form (0xBEDE) holds ids 1 to 14 with 1 to 16 bytes, as its length nibble stores
  // the size minus one. A single element outside that moves the whole block to the two-byte form
  // (0x1000): "z" would fit, but the empty element beside it does not.
  const std::vector<RoundTripCase> cases = {
      {"bare", {}, {}, 0, 0},
      {"csrcs", {1, 2, 0xFFFFFFFF}, {}, 0, 0},
      {"fifteen csrcs", std::vector<uint32_t>(15, 7), {}, 0, 0},
      {"one-byte mid and rid", {}, {{1, "0"}, {2, "hi"}}, 0, 0xBEDE},
      {"one-byte 16 bytes", {}, {{14, std::string(16, 'x')}}, 0, 0xBEDE},
      {"two-byte for id 15", {}, {{15, "a"}}, 0, 0x1000},
      {"two-byte for 17 bytes", {}, {{3, std::string(17, 'y')}}, 0, 0x1000},
      {"two-byte for empty element", {}, {{3, ""}, {4, "z"}}, 0, 0x1000},
      {"two-byte for 255 bytes", {}, {{200, std::string(255, 'q')}}, 0, 0x1000},
      {"padding", {}, {}, 7, 0},
      {"everything", {9}, {{1, "audio"}, {5, "abc"}}, 255, 0xBEDE},
  };
  const std::string payload = "opus-frame-bytes";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ExtensionElement> ext;
    // Binding by reference matters: the views must point into the strings of the case, not into
    // copies that die with each iteration.
    for (const auto& [id, data] : c.extensions) ext.push_back({id, bytes_of(data)});
    RtpPacketFields f{.marker = true,
                      .payload_type = 111,
                      .sequence_number = 0xFFFE,
                      .timestamp = 0xDEADBEEF,
                      .ssrc = 0x01020304,
                      .csrcs = c.csrcs,
                      .extensions = ext,
                      .padding_size = c.padding};
    std::vector<uint8_t> out = {0xAA};  // writing appends
    ASSERT_TRUE(write_rtp(f, bytes_of(payload), out).ok());
    ASSERT_EQ(out[0], 0xAA);
    // Skips the 0xAA byte that was there before the write.
    auto parsed = parse_rtp(std::span(out).subspan(1));
    ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
    EXPECT_TRUE(parsed->marker);
    EXPECT_EQ(parsed->payload_type, 111);
    EXPECT_EQ(parsed->sequence_number, 0xFFFE);
    EXPECT_EQ(parsed->timestamp, 0xDEADBEEF);
    EXPECT_EQ(parsed->ssrc, 0x01020304u);
    EXPECT_EQ(std::vector<uint32_t>(parsed->csrc_list().begin(), parsed->csrc_list().end()),
              c.csrcs);
    EXPECT_EQ(parsed->extension_profile, c.expected_profile);
    // Stops here on a mismatch, since the loop below indexes both lists by the same count.
    ASSERT_EQ(parsed->extension_count, c.extensions.size());
    for (size_t i = 0; i < c.extensions.size(); ++i) {
      EXPECT_EQ(parsed->extensions[i].id, c.extensions[i].first);
      EXPECT_EQ(std::string(parsed->extensions[i].data.begin(), parsed->extensions[i].data.end()),
                c.extensions[i].second);
    }
    // Padding must not leak into the payload, even when 255 bytes of it follow.
    EXPECT_EQ(std::string(parsed->payload.begin(), parsed->payload.end()), payload);
    EXPECT_EQ(parsed->padding_size, c.padding);
  }
}

TEST(RtpPacket, ReadsMidAndRidThroughTheNegotiatedIds) {
  ExtensionMap map;
  ASSERT_TRUE(map.register_uri(3, kMidUri).ok());
  ASSERT_TRUE(map.register_uri(10, kRidUri).ok());
  EXPECT_FALSE(map.register_uri(4, "urn:example:unknown").ok());
  // Id 0 marks padding inside an extension block. The refused call must also leave the earlier
  // mapping to id 3 intact, as the lookup of the mid below relies on it.
  EXPECT_FALSE(map.register_uri(0, kMidUri).ok());

  std::string mid = "1";
  std::string rid = std::string("q") + '\0';  // zero bytes after the text are padding
  std::vector<ExtensionElement> ext = {{3, bytes_of(mid)}, {10, bytes_of(rid)}};
  std::vector<uint8_t> out;
  ASSERT_TRUE(write_rtp({.extensions = ext}, {}, out).ok());
  auto p = parse_rtp(out);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->mid(map), "1");
  EXPECT_EQ(p->rid(map), "q");
  EXPECT_TRUE(p->payload.empty());

  ExtensionMap other;  // the ids mean nothing without the map
  EXPECT_FALSE(p->mid(other).has_value());
}

TEST(RtpPacket, RefusesWhatTheWriterCannotExpress) {
  // One more than the 4-bit CSRC count can express; likewise 256 bytes is one more than the
  // two-byte form's length byte can.
  std::vector<uint32_t> many(16, 1);
  std::string big(256, 'b');
  std::vector<ExtensionElement> zero_id = {{0, bytes_of("a")}};
  std::vector<ExtensionElement> too_big = {{1, bytes_of(big)}};
  std::vector<uint8_t> out;
  EXPECT_FALSE(write_rtp({.csrcs = many}, {}, out).ok());
  EXPECT_FALSE(write_rtp({.extensions = zero_id}, {}, out).ok());
  EXPECT_FALSE(write_rtp({.extensions = too_big}, {}, out).ok());
  // The payload type has 7 bits; the eighth bit of that byte is the marker.
  EXPECT_FALSE(write_rtp({.payload_type = 128}, {}, out).ok());
}

// A fixed header with payload type 96, sequence number 1, timestamp 2 and SSRC 3. In the first
// byte 0x80 is version 2, 0x20 the padding bit, 0x10 the extension bit, and the low four bits
// count CSRCs.
std::vector<uint8_t> header(uint8_t first_byte) {
  return {first_byte, 96, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};
}

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(RtpPacket, RefusesHostileHeaders) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // In "one-byte element past its block", 0x1F means id 1 with 15 + 1 = 16 bytes, while 3 remain.
  // The seventeen elements take 34 bytes and fit their 36-byte block, so only their number can get
  // them refused.
  const std::vector<Case> cases = {
      {"empty", {}},
      {"eleven bytes", std::vector<uint8_t>(11, 0x80)},
      {"version 1", header(0x40)},
      {"csrc count past the end", concat(header(0x83), {0, 0, 0, 1, 0, 0, 0, 2})},
      {"extension header cut", concat(header(0x90), {0xBE, 0xDE})},
      {"extension words past the end", concat(header(0x90), {0xBE, 0xDE, 0, 2, 0x10, 0, 0, 0})},
      {"one-byte element past its block", concat(header(0x90), {0xBE, 0xDE, 0, 1, 0x1F, 0, 0, 0})},
      {"two-byte element past its block", concat(header(0x90), {0x10, 0x00, 0, 1, 1, 9, 0, 0})},
      {"two-byte header cut", concat(header(0x90), {0x10, 0x00, 0, 1, 0, 0, 0, 7})},
      {"padding zero", concat(header(0xA0), {1, 2, 0})},
      {"padding past the payload", concat(header(0xA0), {1, 2, 9})},
      {"padding with no payload byte", concat(header(0xA0), {})},
      {"seventeen elements",
       concat(header(0x90), {0xBE, 0xDE, 0, 9, 0x10, 1, 0x10, 1, 0x10, 1, 0x10, 1, 0x10, 1, 0x10,
                             1, 0x10, 1, 0x10, 1, 0x10, 1, 0x10, 1, 0x10, 1, 0x10, 1, 0x10, 1,
                             0x10, 1, 0x10, 1, 0x10, 1, 0x10, 1, 0, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_rtp(c.bytes).ok());
  }
}

TEST(RtpPacket, EveryTruncationOfAFullPacketIsRefusedOrStaysInside) {
  std::vector<uint32_t> csrcs = {5, 6};
  std::vector<ExtensionElement> ext = {{1, bytes_of("mid")}, {2, bytes_of("r")}};
  std::vector<uint8_t> full;
  ASSERT_TRUE(write_rtp({.csrcs = csrcs, .extensions = ext, .padding_size = 4},
                        bytes_of("payload"), full)
                  .ok());
  // The header still announces CSRCs, extensions and padding after the cut, and the last byte left
  // is then read as the padding count. Some cuts may therefore parse, and the sizes reported must
  // still add up to no more than n.
  for (size_t n = 0; n < full.size(); ++n) {
    // A copy of exactly n bytes, so a read past it would be seen by the sanitizers.
    std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<long>(n));
    auto p = parse_rtp(cut);
    if (p.ok()) {
      EXPECT_LE(p->header_size + p->payload.size() + p->padding_size, n);
    }
  }
}

TEST(RtpPacket, SkipsTheBlockOfAnotherProfileAndStopsAtReservedId) {
  // The length word is enough to step over a block of unknown profile: one word, the four 9s, then
  // "p" as payload.
  auto other = concat(header(0x90), {0x12, 0x34, 0, 1, 9, 9, 9, 9, 'p'});
  auto p = parse_rtp(other);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->extension_count, 0);
  EXPECT_EQ(p->payload.size(), 1u);

  // 0x10 7 is id 1 with one byte. 0xF0 carries id 15, which ends the reading of elements without
  // failing the packet.
  auto reserved = concat(header(0x90), {0xBE, 0xDE, 0, 1, 0x10, 7, 0xF0, 0, 'p'});
  p = parse_rtp(reserved);
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(p->extension_count, 1);
  EXPECT_EQ(p->extensions[0].id, 1);
}

TEST(SequenceUnwrapper, FollowsWrapsAndReordering) {
  struct Step {
    uint16_t seq;
    int64_t expected;
  };
  // Each number lands on the nearest value, less than half the 16-bit range away: after 65535,
  // 32000 is 32001 ahead and becomes 97536, and the 0 after it is 32000 back, at 65536.
  const std::vector<Step> steps = {{65534, 65534}, {65535, 65535}, {0, 65536},    {2, 65538},
                                   {1, 65537},     {65535, 65535}, {32000, 97536}, {0, 65536}};
  SequenceUnwrapper u;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.seq);
    // Has to run before unwrap, which moves the state on. Before the first packet, peek returns
    // the number as it is.
    EXPECT_EQ(u.peek(s.seq), u.started() ? s.expected : s.seq);
    EXPECT_EQ(u.unwrap(s.seq), s.expected);
  }
  TimestampUnwrapper t;
  EXPECT_EQ(t.unwrap(0xFFFFFF00u), 0xFFFFFF00);
  // 0x200 past the first timestamp, so it crosses the 32-bit wrap; the next one is 0x110 back and
  // returns below it.
  EXPECT_EQ(t.unwrap(0x100), 0x100000100);
  EXPECT_EQ(t.unwrap(0xFFFFFFF0u), 0xFFFFFFF0);
}

}  // namespace
}  // namespace webrtc::rtp
