/*
 * Converts between the bytes of a DCEP message and the DcepMessage variant. The first byte picks
 * the form: parse_dcep settles an ACK itself and leaves an OPEN to parse_open, which checks sizes
 * before it reads what they cover. write_dcep lays out the same fields in the same order, so a
 * change to the layout on one side needs the same change on the other. No state is kept between
 * calls.
 */
#include "webrtc/sctp/dcep.h"

#include <algorithm>
#include <string_view>

#include "base/encoding.h"
#include "webrtc/sctp/wire.h"

namespace webrtc::sctp {
namespace {

constexpr uint8_t kAck = 0x02;
constexpr uint8_t kOpen = 0x03;
constexpr size_t kOpenHeader = 12;
constexpr uint8_t kUnorderedBit = 0x80;

using wire::put16;
using wire::put32;
using wire::read16;
using wire::read32;

base::Result<DcepMessage> parse_open(std::span<const uint8_t> bytes) {
  // Covers every fixed-offset read below, the last being the two bytes at p + 10.
  if (bytes.size() < kOpenHeader) return base::Error("DATA_CHANNEL_OPEN shorter than its header");
  const uint8_t* p = bytes.data();
  DcepOpen open;
  uint8_t channel_type = p[1];
  // The top bit carries ordering and the low seven the reliability: 0x81 is unordered with a
  // retransmission limit.
  open.ordered = (channel_type & kUnorderedBit) == 0;
  switch (channel_type & ~kUnorderedBit) {
    case 0x00:
      open.reliability = Reliability::kReliable;
      break;
    case 0x01:
      open.reliability = Reliability::kMaxRetransmits;
      break;
    case 0x02:
      open.reliability = Reliability::kLifetime;
      break;
    default:
      return base::Error("DATA_CHANNEL_OPEN of unknown channel type");
  }
  open.priority = read16(p + 2);
  // The parameter means nothing on a reliable channel; keep it zero so equal channels compare.
  open.reliability_parameter = open.reliability == Reliability::kReliable ? 0 : read32(p + 4);
  size_t label_length = read16(p + 8);
  size_t protocol_length = read16(p + 10);
  // Must pass before the views below are formed, as both lengths come from the peer. A 4-byte
  // label with no protocol needs exactly 16 bytes. The sum is taken in size_t, so two 16-bit
  // lengths cannot wrap it.
  if (bytes.size() != kOpenHeader + label_length + protocol_length) {
    return base::Error("DATA_CHANNEL_OPEN length disagrees with its label and protocol");
  }
  std::string_view label(reinterpret_cast<const char*>(p + kOpenHeader), label_length);
  std::string_view protocol(label.data() + label_length, protocol_length);
  if (!base::is_valid_utf8(label) || !base::is_valid_utf8(protocol)) {
    return base::Error("DATA_CHANNEL_OPEN label or protocol is not UTF-8");
  }
  // Copied because the views point into the caller's buffer.
  open.label = std::string(label);
  open.protocol = std::string(protocol);
  return DcepMessage(std::move(open));
}

}  // namespace

base::Result<DcepMessage> parse_dcep(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return base::Error("empty DCEP message");
  switch (bytes[0]) {
    case kAck:
      if (bytes.size() != 1) return base::Error("DATA_CHANNEL_ACK with trailing bytes");
      return DcepMessage(DcepAck{});
    case kOpen:
      return parse_open(bytes);
    default:
      return base::Error("unknown DCEP message type");
  }
}

void write_dcep(const DcepMessage& message, std::vector<uint8_t>& out) {
  out.clear();
  if (std::holds_alternative<DcepAck>(message)) {
    out.push_back(kAck);
    return;
  }
  const auto& open = std::get<DcepOpen>(message);
  uint8_t type = open.reliability == Reliability::kReliable         ? 0x00
                 : open.reliability == Reliability::kMaxRetransmits ? 0x01
                                                                    : 0x02;
  // Unordered with a lifetime limit gives 0x02 | 0x80 = 0x82.
  if (!open.ordered) type |= kUnorderedBit;
  out.push_back(kOpen);
  out.push_back(type);
  put16(out, open.priority);
  put32(out, open.reliability == Reliability::kReliable ? 0 : open.reliability_parameter);
  // Longer texts do not fit the 16-bit lengths; they are cut rather than sent inconsistent.
  size_t label_length = std::min<size_t>(open.label.size(), 0xFFFF);
  size_t protocol_length = std::min<size_t>(open.protocol.size(), 0xFFFF);
  // Both lengths precede both texts, since parse_open finds the protocol by skipping label_length
  // bytes.
  put16(out, uint16_t(label_length));
  put16(out, uint16_t(protocol_length));
  out.insert(out.end(), open.label.begin(), open.label.begin() + label_length);
  out.insert(out.end(), open.protocol.begin(), open.protocol.begin() + protocol_length);
}

}  // namespace webrtc::sctp
