/*
 * Reads an RTP packet into a view, writes one from fields, and maps local extension ids to types.
 * parse_rtp takes header, CSRCs, extension block and padding in turn, since each position depends
 * on the sizes before it; what remains is the payload. The typed getters ask an ExtensionMap for
 * the id, then search the view's elements, so parsing itself needs no map. The unwrappers stand
 * apart: each measures a new number against the last value unwrap() gave.
 */
#include "webrtc/rtp/rtp_packet.h"

#include "webrtc/rtp/byte_io.h"

namespace webrtc::rtp {
namespace {

constexpr uint16_t kOneByteProfile = 0xBEDE;
constexpr uint16_t kTwoByteProfile = 0x1000;  // the low 4 bits are application bits

base::Error rtp_error(const char* what) { return base::Error(std::string("rtp: ") + what); }

// Reads the elements of an extension block into `view`; `body` is the block without its 4-byte
// header.
base::Result<void> parse_extensions(std::span<const uint8_t> body, bool one_byte,
                                    RtpPacketView& view) {
  size_t i = 0;
  while (i < body.size()) {
    uint8_t first = body[i];
    if (first == 0) {  // padding between elements
      ++i;
      continue;
    }
    uint8_t id = 0;
    size_t len = 0;
    if (one_byte) {
      id = first >> 4;
      // The low 4 bits hold the length minus one, so 0x12 is id 1 with 3 bytes; this form cannot
      // carry an empty element.
      len = (first & 0x0F) + 1u;
      if (id == 15) break;  // reserved: stop reading, the rest is ignored
      i += 1;
    } else {
      if (i + 1 >= body.size()) return rtp_error("two-byte extension header cut short");
      id = first;
      len = body[i + 1];
      i += 2;
    }
    if (len > body.size() - i) return rtp_error("extension element runs past its block");
    if (view.extension_count == kMaxExtensions) return rtp_error("too many extension elements");
    view.extensions[view.extension_count++] = {id, body.subspan(i, len)};
    i += len;
  }
  return base::ok();
}

}  // namespace

base::Result<void> ExtensionMap::register_uri(int id, std::string_view uri) {
  // Checked here although register_type() checks too, because that one drops a bad id silently and
  // the caller needs the error.
  if (id < 1 || id > 255) return rtp_error("extension id out of range");
  if (uri == kMidUri) {
    register_type(id, ExtensionType::kMid);
  } else if (uri == kRidUri) {
    register_type(id, ExtensionType::kRid);
  } else if (uri == kAudioLevelUri) {
    register_type(id, ExtensionType::kAudioLevel);
  } else {
    return base::Error("rtp: unknown header extension " + std::string(uri));
  }
  return base::ok();
}

void ExtensionMap::register_type(int id, ExtensionType type) {
  if (id < 1 || id > 255) return;
  // Clearing earlier entries keeps each registered type under one id, so id_of() has a single
  // answer: moving kMid from 3 to 5 leaves 3 as kNone. Whatever type `id` had before is replaced.
  for (auto& t : types_) {
    if (t == type) t = ExtensionType::kNone;
  }
  types_[static_cast<size_t>(id)] = type;
}

ExtensionType ExtensionMap::type_of(int id) const {
  if (id < 0 || id > 255) return ExtensionType::kNone;
  return types_[static_cast<size_t>(id)];
}

int ExtensionMap::id_of(ExtensionType type) const {
  if (type == ExtensionType::kNone) return 0;
  // Slot 0 is skipped because 0 is the answer for a type that is not registered.
  for (size_t i = 1; i < types_.size(); ++i) {
    if (types_[i] == type) return static_cast<int>(i);
  }
  return 0;
}

std::optional<std::span<const uint8_t>> RtpPacketView::extension(int id) const {
  for (const auto& e : extension_list()) {
    if (e.id == id) return e.data;
  }
  return std::nullopt;
}

namespace {
std::optional<std::string_view> text_extension(const RtpPacketView& p, int id) {
  // An unregistered type yields id 0, and a one-byte element starting with 0x03 is stored with id
  // 0, so without this test it could be taken for the text.
  if (id == 0) return std::nullopt;
  auto data = p.extension(id);
  if (!data) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(data->data()), data->size());
  // Trailing zero bytes may pad the text to the element's length.
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  return text;
}
}  // namespace

std::optional<std::string_view> RtpPacketView::mid(const ExtensionMap& map) const {
  return text_extension(*this, map.id_of(ExtensionType::kMid));
}

std::optional<std::string_view> RtpPacketView::rid(const ExtensionMap& map) const {
  return text_extension(*this, map.id_of(ExtensionType::kRid));
}

std::optional<uint8_t> RtpPacketView::audio_level(const ExtensionMap& map) const {
  int id = map.id_of(ExtensionType::kAudioLevel);
  if (!id) return std::nullopt;
  // Walks the whole array, unused slots included; those keep id 0 and `id` is not 0 here, so they
  // cannot match.
  for (const auto& e : extensions) {
    if (e.id == id && !e.data.empty()) return uint8_t(e.data[0] & 0x7F);
  }
  return std::nullopt;
}

base::Result<RtpPacketView> parse_rtp(std::span<const uint8_t> packet) {
  if (packet.size() < kRtpHeaderSize) return rtp_error("packet shorter than its header");
  if ((packet[0] >> 6) != 2) return rtp_error("not RTP version 2");
  RtpPacketView view;
  const bool has_padding = packet[0] & 0x20;
  const bool has_extension = packet[0] & 0x10;
  view.csrc_count = packet[0] & 0x0F;
  view.marker = packet[1] & 0x80;
  view.payload_type = packet[1] & 0x7F;
  view.sequence_number = read_u16(packet.data() + 2);
  view.timestamp = read_u32(packet.data() + 4);
  view.ssrc = read_u32(packet.data() + 8);
  size_t pos = kRtpHeaderSize;
  if (packet.size() < pos + 4u * view.csrc_count) return rtp_error("CSRC list runs past the end");
  for (size_t i = 0; i < view.csrc_count; ++i) {
    view.csrcs[i] = read_u32(packet.data() + pos);
    pos += 4;
  }
  if (has_extension) {
    if (packet.size() < pos + 4) return rtp_error("extension header runs past the end");
    uint16_t profile = read_u16(packet.data() + pos);
    size_t words = read_u16(packet.data() + pos + 2);
    pos += 4;
    if (packet.size() - pos < words * 4) return rtp_error("extension block runs past the end");
    auto body = packet.subspan(pos, words * 4);
    pos += words * 4;
    view.extension_profile = profile;
    if (profile == kOneByteProfile) {
      TRY(parse_extensions(body, true, view));
    } else if ((profile & 0xFFF0) == kTwoByteProfile) {
      TRY(parse_extensions(body, false, view));
    }
    // Another profile's block is skipped whole.
  }
  size_t end = packet.size();
  if (has_padding) {
    uint8_t pad = packet.back();
    // The count includes its own byte, so 0 is invalid. It is compared with what is left after the
    // extensions: padding may use up the whole payload but not reach into the header.
    if (pad == 0 || pad > end - pos) return rtp_error("padding runs past the payload");
    view.padding_size = pad;
    end -= pad;
  }
  view.header_size = pos;
  view.payload = packet.subspan(pos, end - pos);
  return view;
}

base::Result<void> write_rtp(const RtpPacketFields& f, std::span<const uint8_t> payload,
                             std::vector<uint8_t>& out) {
  if (f.csrcs.size() > kMaxCsrcs) return rtp_error("too many CSRCs");
  if (f.extensions.size() > kMaxExtensions) return rtp_error("too many extension elements");
  if (f.payload_type > 127) return rtp_error("payload type over 127");
  bool one_byte = true;
  size_t ext_bytes = 0;
  for (const auto& e : f.extensions) {
    if (e.id == 0) return rtp_error("extension id 0");
    if (e.data.size() > 255) return rtp_error("extension element over 255 bytes");
    if (e.id > 14 || e.data.empty() || e.data.size() > 16) one_byte = false;
  }
  // Needs its own loop, as the form is settled once the last element has been seen. Elements of 3
  // and 1 bytes take 4 + 2 = 6 bytes in the one-byte form, so 2 words with 2 zero bytes of fill.
  for (const auto& e : f.extensions) ext_bytes += (one_byte ? 1 : 2) + e.data.size();
  const size_t ext_words = (ext_bytes + 3) / 4;

  const size_t start = out.size();
  // The refusals are behind this point, so they leave `out` untouched. `payload` and the elements
  // must not point into `out`, as growing it may move its storage.
  out.reserve(start + kRtpHeaderSize + 4 * f.csrcs.size() + 4 + ext_words * 4 + payload.size() +
              f.padding_size);
  out.push_back(static_cast<uint8_t>(0x80 | (f.padding_size ? 0x20 : 0) |
                                     (f.extensions.empty() ? 0 : 0x10) | f.csrcs.size()));
  out.push_back(static_cast<uint8_t>((f.marker ? 0x80 : 0) | f.payload_type));
  append_u16(out, f.sequence_number);
  append_u32(out, f.timestamp);
  append_u32(out, f.ssrc);
  for (uint32_t c : f.csrcs) append_u32(out, c);
  if (!f.extensions.empty()) {
    append_u16(out, one_byte ? kOneByteProfile : kTwoByteProfile);
    append_u16(out, static_cast<uint16_t>(ext_words));
    for (const auto& e : f.extensions) {
      if (one_byte) {
        out.push_back(static_cast<uint8_t>((e.id << 4) | (e.data.size() - 1)));
      } else {
        out.push_back(e.id);
        out.push_back(static_cast<uint8_t>(e.data.size()));
      }
      out.insert(out.end(), e.data.begin(), e.data.end());
    }
    out.resize(out.size() + ext_words * 4 - ext_bytes, 0);
  }
  out.insert(out.end(), payload.begin(), payload.end());
  if (f.padding_size) {
    // The last byte counts itself: a size of 4 writes 0, 0, 0, 4.
    out.resize(out.size() + f.padding_size - 1, 0);
    out.push_back(f.padding_size);
  }
  return base::ok();
}

int64_t SequenceUnwrapper::peek(uint16_t seq) const {
  if (!last_) return seq;
  uint16_t last16 = static_cast<uint16_t>(*last_);
  // Reading the 16-bit difference as signed picks the shorter way round: after 65535, 0 is +1 and
  // gives 65536; a late 65535 is then -1 and gives 65535 again. A gap of exactly 32768 counts as
  // backwards.
  int16_t delta = static_cast<int16_t>(static_cast<uint16_t>(seq - last16));
  return *last_ + delta;
}

int64_t SequenceUnwrapper::unwrap(uint16_t seq) {
  int64_t v = peek(seq);
  // Stored even when lower than before, so a late packet moves the reference back. Values can be
  // negative: 0 first and then 65535 gives -1.
  last_ = v;
  return v;
}

int64_t TimestampUnwrapper::peek(uint32_t ts) const {
  if (!last_) return ts;
  uint32_t last32 = static_cast<uint32_t>(*last_);
  // The same rule over 32 bits: after 0xFFFFFFFF, 0 gives 4294967296, and a gap of exactly 2^31
  // counts as backwards.
  return *last_ + static_cast<int32_t>(ts - last32);
}

int64_t TimestampUnwrapper::unwrap(uint32_t ts) {
  int64_t v = peek(ts);
  last_ = v;
  return v;
}

}  // namespace webrtc::rtp
