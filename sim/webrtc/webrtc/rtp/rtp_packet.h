// RTP packets: the fixed header, CSRCs, padding and header extensions in the one-byte and
// two-byte forms, with the mid and rid extensions named by URI. Parsing gives a view into the
// caller's bytes and allocates nothing; writing appends to a caller's buffer, so a sender that
// reuses one buffer allocates nothing in steady state.
//
// Threads: none of its own; a parsed packet is a value on the thread that parsed it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace webrtc::rtp {

inline constexpr size_t kRtpHeaderSize = 12;
inline constexpr size_t kMaxCsrcs = 15;
// Extension elements kept per packet; a packet with more is refused.
inline constexpr size_t kMaxExtensions = 16;

inline constexpr std::string_view kMidUri = "urn:ietf:params:rtp-hdrext:sdes:mid";
inline constexpr std::string_view kRidUri = "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id";
// One byte: the voice flag, then the level in -dBov (0 loudest, 127 silence).
inline constexpr std::string_view kAudioLevelUri = "urn:ietf:params:rtp-hdrext:ssrc-audio-level";

enum class ExtensionType : uint8_t { kNone, kMid, kRid, kAudioLevel };

// Which local id means which extension, as the session description negotiated it. Ids 1-14 fit
// the one-byte form, 1-255 the two-byte form.
class ExtensionMap {
 public:
  // Registers `uri` under `id`; an unknown URI or an id of 0 is refused.
  base::Result<void> register_uri(int id, std::string_view uri);
  void register_type(int id, ExtensionType type);
  ExtensionType type_of(int id) const;
  // The id of `type`, or 0 when it is not registered.
  int id_of(ExtensionType type) const;

 private:
  std::array<ExtensionType, 256> types_{};
};

struct ExtensionElement {
  uint8_t id = 0;
  std::span<const uint8_t> data;
};

// A parsed packet; every span points into the bytes given to parse_rtp.
struct RtpPacketView {
  bool marker = false;
  uint8_t payload_type = 0;
  uint16_t sequence_number = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  uint8_t csrc_count = 0;
  std::array<uint32_t, kMaxCsrcs> csrcs{};
  // The profile of the extension block: 0xBEDE (one-byte), 0x100x (two-byte) or 0 when none.
  uint16_t extension_profile = 0;
  uint8_t extension_count = 0;
  std::array<ExtensionElement, kMaxExtensions> extensions{};
  std::span<const uint8_t> payload;
  uint8_t padding_size = 0;
  size_t header_size = 0;

  std::span<const uint32_t> csrc_list() const { return {csrcs.data(), csrc_count}; }
  std::span<const ExtensionElement> extension_list() const {
    return {extensions.data(), extension_count};
  }
  // The data of extension `id`, if the packet carries it.
  std::optional<std::span<const uint8_t>> extension(int id) const;
  // The mid or rid text, if the packet carries the extension registered for it in `map`.
  std::optional<std::string_view> mid(const ExtensionMap& map) const;
  std::optional<std::string_view> rid(const ExtensionMap& map) const;
  // The level of the audio-level extension (-dBov, without the voice flag), if it came.
  std::optional<uint8_t> audio_level(const ExtensionMap& map) const;
};

// Parses an RTP packet. Refuses a wrong version, a header, CSRC list, extension block or padding
// that runs past the end, and extension elements with ids or lengths the forms do not allow.
base::Result<RtpPacketView> parse_rtp(std::span<const uint8_t> packet);

// What a sender writes. Extensions go out in the one-byte form when every id is 1-14 and every
// element holds 1-16 bytes, else in the two-byte form.
struct RtpPacketFields {
  bool marker = false;
  uint8_t payload_type = 0;
  uint16_t sequence_number = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  std::span<const uint32_t> csrcs;
  std::span<const ExtensionElement> extensions;
  // Padding bytes added at the end, the last of them holding the count; 0 for none.
  uint8_t padding_size = 0;
};

// Appends the packet to `out` (not cleared first). Refuses more than 15 CSRCs, more than
// kMaxExtensions elements, an extension id of 0 or over 255 (15 is reserved in the one-byte form),
// an element over 255 bytes and a payload type over 127.
base::Result<void> write_rtp(const RtpPacketFields& fields, std::span<const uint8_t> payload,
                             std::vector<uint8_t>& out);

// Turns the 16-bit sequence numbers of one stream into an ever-growing count, taking the
// nearest value to the last one seen (so reordering within half the range is understood).
class SequenceUnwrapper {
 public:
  int64_t unwrap(uint16_t seq);
  // The unwrapped value `seq` would get, without remembering it.
  int64_t peek(uint16_t seq) const;
  bool started() const { return last_.has_value(); }

 private:
  std::optional<int64_t> last_;
};

// The same for 32-bit RTP timestamps.
class TimestampUnwrapper {
 public:
  int64_t unwrap(uint32_t ts);
  // The unwrapped value `ts` would get, without remembering it.
  int64_t peek(uint32_t ts) const;
  bool started() const { return last_.has_value(); }

 private:
  std::optional<int64_t> last_;
};

}  // namespace webrtc::rtp
