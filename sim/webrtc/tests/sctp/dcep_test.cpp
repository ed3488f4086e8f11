/*
 * Checks the data channel control messages at byte level, without an association. Messages are
 * written and parsed back, one OPEN is compared with its exact bytes, and damaged input must come
 * back from parse_dcep as an error.
 */
#include "webrtc/sctp/dcep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace webrtc::sctp {
namespace {

std::vector<uint8_t> bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(uint8_t(v));
  return out;
}

TEST(Dcep, OpenAndAckSurviveARoundTrip) {
  struct Case {
    const char* name;
    DcepMessage message;
  };
  DcepOpen partial_timed;
  partial_timed.ordered = false;
  partial_timed.reliability = Reliability::kLifetime;
  partial_timed.reliability_parameter = 1500;
  partial_timed.priority = 512;
  partial_timed.label = "transcript";
  partial_timed.protocol = "fenla-v1";
  DcepOpen rexmit;
  rexmit.reliability = Reliability::kMaxRetransmits;
  // Zero is a real limit here, so it must come back together with its reliability kind and not as
  // a reliable channel.
  rexmit.reliability_parameter = 0;
  rexmit.label = "ünïcode ✓";
  const Case cases[] = {
      {"ack", DcepAck{}},
      {"reliable ordered, empty texts", DcepOpen{}},
      {"unordered lifetime with priority", partial_timed},
      {"max retransmits zero, UTF-8 label", rexmit},
  };
  // The buffer is reused without being cleared, so write_dcep has to replace the old content;
  // leftover bytes would make the next parse fail.
  std::vector<uint8_t> wire;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_dcep(c.message, wire);
    auto parsed = parse_dcep(wire);
    ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
    EXPECT_EQ(*parsed, c.message);
  }
}

TEST(Dcep, OpenHasTheStandardLayout) {
  DcepOpen open;
  open.ordered = false;
  open.reliability = Reliability::kMaxRetransmits;
  open.reliability_parameter = 3;
  open.priority = 256;
  open.label = "ab";
  open.protocol = "p";
  std::vector<uint8_t> wire;
  write_dcep(open, wire);
  // 0x03 marks an OPEN. 0x81 joins the unordered bit 0x80 with 0x01 for limited retransmissions.
  // Priority 256 is 01 00, the parameter takes four bytes, then come the lengths 2 and 1 and both
  // texts without terminators.
  EXPECT_EQ(wire, bytes({0x03, 0x81, 0x01, 0x00, 0, 0, 0, 3, 0, 2, 0, 1, 'a', 'b', 'p'}));
}

TEST(Dcep, MalformedMessagesAreRefused) {
  struct Case {
    const char* name;
    std::vector<uint8_t> wire;
  };
  // The fixed OPEN header has 12 bytes, so 11 are too few, and the two lengths must account for
  // exactly the bytes that follow. 0xC3 starts a two-byte UTF-8 sequence that 0x28 cannot
  // continue, and 0xFF does not occur in UTF-8.
  const Case cases[] = {
      {"empty", {}},
      {"unknown message type", bytes({0x04})},
      {"ack with a trailing byte", bytes({0x02, 0x00})},
      {"open shorter than its header", bytes({0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"label length past the end", bytes({0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 'a', 'b'})},
      {"bytes after label and protocol",
       bytes({0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 'a', 'b'})},
      {"protocol length past the end", bytes({0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF})},
      {"unknown channel type", bytes({0x03, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"unknown channel type with unordered bit",
       bytes({0x03, 0x7F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"label not UTF-8", bytes({0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0xC3, 0x28})},
      {"protocol not UTF-8", bytes({0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_dcep(c.wire).ok());
  }
}

}  // namespace
}  // namespace webrtc::sctp
