/*
 * Builds SCTP packets byte by byte, well formed or broken in a chosen way, and compares the
 * verdict of check_packet with the expected one. Chunk descriptions go through make_packet, which
 * lays them out and seals the result with a checksum. A last test feeds the checker a packet
 * written by the SCTP stack itself, so the rules are not tested against these helpers alone.
 */
#include "webrtc/sctp/packet.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "webrtc/sctp/association.h"

namespace webrtc::sctp {
namespace {

// Describes one chunk for make_packet. The last two fields keep their defaults in a well-formed
// chunk and are changed to produce a false length or a missing padding.
struct Chunk {
  uint8_t type;
  uint8_t flags;
  std::vector<uint8_t> body;  // after the 4-byte chunk header
  int length_delta = 0;       // added to the true length to make it lie
  bool pad = true;
};

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

// Stores the checksum in bytes 8 to 11, lowest byte first. It has to follow the last change to the
// packet, so cases that alter a finished packet and still want a matching checksum call it again.
void seal(std::vector<uint8_t>& packet) {
  uint32_t crc = packet_checksum(packet);
  for (int i = 0; i < 4; ++i) packet[8 + i] = uint8_t(crc >> (8 * i));
}

std::vector<uint8_t> make_packet(std::vector<Chunk> chunks, uint32_t tag = 0x01020304,
                                 uint16_t source = 5000, uint16_t destination = 5000) {
  std::vector<uint8_t> p;
  put16(p, source);
  put16(p, destination);
  // The tag goes out highest byte first, unlike the checksum: 0x01020304 becomes 1, 2, 3, 4.
  for (int i = 3; i >= 0; --i) p.push_back(uint8_t(tag >> (8 * i)));
  // Holds the checksum's place until seal() fills it in.
  p.insert(p.end(), 4, 0);
  for (const Chunk& c : chunks) {
    p.push_back(c.type);
    p.push_back(c.flags);
    // The length covers header and body but no padding. The sum is done as int so that a negative
    // delta works: 4 + 4 - 6 gives 2, less than the header itself.
    put16(p, uint16_t(int(4 + c.body.size()) + c.length_delta));
    p.insert(p.end(), c.body.begin(), c.body.end());
    // The common header is 12 bytes, so rounding the whole packet also aligns the chunk. A DATA
    // chunk with 5 bytes of payload has length 21 and takes up 24.
    if (c.pad) p.resize((p.size() + 3) & ~size_t(3), 0);
  }
  seal(p);
  return p;
}

std::vector<uint8_t> data_body(size_t payload) {
  std::vector<uint8_t> body(12 + payload, 0);  // TSN, stream, SSN, PPID, user data
  return body;
}

// Gap blocks and duplicate TSNs take one 4-byte word each, so the body is consistent when
// extra_words equals gaps + dups: (1, 1, 2) fits and (2, 0, 1) is one word short.
std::vector<uint8_t> sack_body(uint16_t gaps, uint16_t dups, size_t extra_words) {
  std::vector<uint8_t> body(8, 0);
  put16(body, gaps);
  put16(body, dups);
  body.resize(body.size() + 4 * extra_words, 0);
  return body;
}

TEST(PacketCheck, VerdictsForBuiltPackets) {
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    PacketVerdict verdict;
  };
  auto corrupt_crc = make_packet({{0, 3, data_body(5)}});
  // Changed without sealing again, so the checksum is what fails.
  corrupt_crc[8] ^= 0xFF;
  auto truncated = make_packet({{0, 3, data_body(8)}});
  // The packet shrinks from 36 to 32 bytes. Its chunk still claims 24 while 20 remain, and the new
  // seal makes the length the fault that is reported.
  truncated.resize(truncated.size() - 4);
  seal(truncated);
  // An INIT must travel alone and with tag 0, so the bundled case passes tag 0 and the other sends
  // a lone INIT with tag 7. FORWARD TSN has a 4-byte TSN and 4-byte stream entries, so a 6-byte
  // body ends inside an entry.
  const Case cases[] = {
      {"one DATA chunk", make_packet({{0, 3, data_body(5)}}), PacketVerdict::kOk},
      {"DATA then SACK bundled", make_packet({{0, 3, data_body(1)}, {3, 0, sack_body(1, 1, 2)}}),
       PacketVerdict::kOk},
      {"last chunk unpadded", make_packet({{0, 3, data_body(5), 0, false}}), PacketVerdict::kOk},
      {"unknown chunk type passes on", make_packet({{0x81, 0, {1, 2, 3, 4}}}), PacketVerdict::kOk},
      {"header only", std::vector<uint8_t>(12, 0), PacketVerdict::kTooShort},
      {"larger than a record", std::vector<uint8_t>(kMaxPacketSize + 1, 0),
       PacketVerdict::kTooLong},
      {"wrong destination port", make_packet({{0, 3, data_body(5)}}, 1, 5000, 6000),
       PacketVerdict::kWrongPorts},
      {"checksum flipped", corrupt_crc, PacketVerdict::kBadChecksum},
      {"chunk length past the packet", make_packet({{0, 3, data_body(5), 40}}),
       PacketVerdict::kBadChunkLength},
      {"chunk cut short", truncated, PacketVerdict::kBadChunkLength},
      {"chunk length below its header", make_packet({{0x81, 0, {1, 2, 3, 4}, -6}}),
       PacketVerdict::kBadChunkLength},
      {"DATA without user data", make_packet({{0, 3, data_body(0)}}),
       PacketVerdict::kBadChunkLength},
      {"SACK counts disagree with its length", make_packet({{3, 0, sack_body(2, 0, 1)}}),
       PacketVerdict::kBadChunkLength},
      {"SHUTDOWN ACK with a body", make_packet({{8, 0, {0, 0, 0, 0}}}),
       PacketVerdict::kBadChunkLength},
      {"FORWARD TSN with half a stream entry", make_packet({{192, 0, {0, 0, 0, 1, 0, 0}}}),
       PacketVerdict::kBadChunkLength},
      {"a stray byte after the last chunk",
       [] {
         auto p = make_packet({{0, 3, data_body(4)}});
         p.push_back(0);
         seal(p);
         return p;
       }(),
       PacketVerdict::kBadChunkLength},
      {"INIT bundled with DATA",
       make_packet({{1, 0, std::vector<uint8_t>(16, 0)}, {0, 3, data_body(4)}}, 0),
       PacketVerdict::kBadChunkBundle},
      {"INIT with a verification tag", make_packet({{1, 0, std::vector<uint8_t>(16, 0)}}, 7),
       PacketVerdict::kBadChunkBundle},
  };
  PacketChecks checks;
  checks.source_port = 5000;
  checks.destination_port = 5000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the names makes a failure print readable verdicts.
    EXPECT_EQ(to_string(check_packet(c.packet, checks)), to_string(c.verdict));
  }
}

// The checksum and layout rules agree with what the SCTP stack itself writes.
TEST(PacketCheck, AcceptsTheStacksOwnInit) {
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> sent;
  std::vector<Task> tasks;  // never run: only the INIT matters here
  AssociationOptions options;
  // The two ports differ, so a mix-up of source and destination would fail the check.
  options.local_port = 5000;
  options.remote_port = 5001;
  options.send_packet = [&](std::span<const uint8_t> p) {
    std::lock_guard lock(mutex);
    sent.emplace_back(p.begin(), p.end());
  };
  options.post = [&](Task t) {
    std::lock_guard lock(mutex);
    tasks.push_back(std::move(t));
  };
  auto association = Association::create(options, nullptr);
  ASSERT_TRUE(association.ok()) << association.error().to_string();
  ASSERT_TRUE((*association)->connect().ok());
  std::vector<uint8_t> init;
  {
    // No loop runs in this test, so connect() itself must have sent the INIT by now. The packet is
    // copied under the lock because the send callback may still append to the list.
    std::lock_guard lock(mutex);
    ASSERT_FALSE(sent.empty());
    init = sent.front();
  }
  EXPECT_EQ(init[12], 1) << "the first packet is an INIT";
  PacketChecks checks;
  checks.source_port = 5000;
  checks.destination_port = 5001;
  EXPECT_EQ(to_string(check_packet(init, checks)), to_string(PacketVerdict::kOk));
  // The callbacks refer to the locals above, so the association has to end before they do.
  association->reset();
}

}  // namespace
}  // namespace webrtc::sctp
