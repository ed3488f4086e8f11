/*
 * Adds a user timestamp, a frame id and user bytes to encoded video frames as a trailer, and takes
 * them off again before decoding. On the send side the metadata must be stored before the frame
 * leaves the encoder, because the transform finds it by capture time. On the receive side the
 * trailer's contents are filed under the RTP timestamp, where a later lookup collects them once.
 * AV1 frames carry the trailer in a metadata OBU of its own, other codecs at the very end of the
 * frame. Callbacks, both tables, the observers and the last lookup have separate locks, and
 * callbacks and observers are called with none of them held.
 */
#include "fenla_rtc/packet_trailer.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>

#include "fenla_rtc/peer_connection_factory.h"
#include "fenla_rtc/rtp_sender.h"
#include "webrtc/logging.h"

namespace fenla_rtc {

namespace {

// The tag is written as it stands, while every trailer byte before it is XORed with 0xFF.
constexpr std::uint8_t kTag[4] = {'L', 'K', 'T', 'S'};
// The trailer's whole size is stored in one byte, so it can't exceed 255.
constexpr std::size_t kMaxTrailer = 255;
// Room for elements: the whole trailer less the length byte, the tag and the user-data header.
constexpr std::size_t kUserDataBudget = kMaxTrailer - 1 - 4 - 2;
constexpr std::uint8_t kTimestampType = 1;
constexpr std::uint8_t kFrameIdType = 2;
constexpr std::uint8_t kUserDataType = 3;

// Masks for the OBU header byte; the type sits in bits 3 to 6. For 0x2A, (0x2A >> 3) & 0x0F is 5
// and the size bit is set, with no extension byte.
constexpr std::uint8_t kObuForbidden = 0x80;
constexpr std::uint8_t kObuExtension = 0x04;
constexpr std::uint8_t kObuHasSize = 0x02;
constexpr int kObuSequenceHeader = 1;
constexpr int kObuTemporalDelimiter = 2;
constexpr int kObuMetadata = 5;
constexpr std::uint8_t kTrailerObuHeader = 0x2A;  // metadata, with a size field
// Below 128, so its LEB128 form is a single byte and the writer can push it directly.
constexpr std::uint64_t kUserPrivateMetadata = 31;

// Strictly more than 4 bytes: callers read the length byte at size - 5 straight after this check.
bool ends_in_tag(std::span<const std::uint8_t> data) {
  return data.size() > 4 && std::equal(std::begin(kTag), std::end(kTag), data.end() - 4);
}

struct Leb128 {
  std::uint64_t value;
  // Bytes read, so a caller can step over the number.
  std::size_t length;
};

// At most 8 bytes, seven bits each, low bits first.
std::optional<Leb128> read_leb128(std::span<const std::uint8_t> data, std::size_t pos) {
  std::uint64_t value = 0;
  for (std::size_t k = 0; k < 8; ++k) {
    // Input that ends in the middle of a number is a failure, not a short value.
    if (pos + k >= data.size()) return std::nullopt;
    std::uint8_t byte = data[pos + k];
    // The bytes 0x80 0x01 give 0 + (1 << 7) = 128, with length 2.
    value |= std::uint64_t(byte & 0x7F) << (7 * k);
    if (!(byte & 0x80)) return Leb128{value, k + 1};
  }
  // The eighth byte still asked for another, so the number is refused.
  return std::nullopt;
}

// The top bit marks every byte but the last: 200 becomes 0xC8 0x01. The loop tests at its end so
// that zero still writes one byte.
void write_leb128(std::vector<std::uint8_t>& out, std::uint64_t value) {
  do {
    std::uint8_t byte = value & 0x7F;
    value >>= 7;
    out.push_back(value ? byte | 0x80 : byte);
  } while (value);
}

// One OBU of a temporal unit: where its payload lies and what it is.
struct Obu {
  int type;
  bool has_size;
  // Both offsets count from the start of the temporal unit, not of this OBU; `end` is one past its
  // last byte.
  std::size_t payload_begin;
  std::size_t end;
};

// The OBU at `pos`, or nothing when the unit cannot be walked past it.
std::optional<Obu> read_obu(std::span<const std::uint8_t> data, std::size_t pos) {
  // Needs pos < data.size(), which both walking loops check. The returned end lies beyond pos, so
  // those loops advance on each step.
  std::uint8_t header = data[pos];
  if (header & kObuForbidden) return std::nullopt;
  std::size_t p = pos + 1;
  if (header & kObuExtension) {
    if (p >= data.size()) return std::nullopt;
    ++p;
  }
  // Without a size field the OBU runs to the end of the data; a size field replaces both offsets
  // below.
  Obu obu{(header >> 3) & 0x0F, (header & kObuHasSize) != 0, p, data.size()};
  if (obu.has_size) {
    auto size = read_leb128(data, p);
    // Compared by subtraction because adding a huge declared size could wrap. The subtraction
    // can't go below zero: read_leb128 succeeded, so p + length is within the data.
    if (!size || size->value > data.size() - (p + size->length)) return std::nullopt;
    obu.payload_begin = p + size->length;
    obu.end = obu.payload_begin + size->value;
  }
  return obu;
}

// Most significant byte first, each inverted: 7 in four bytes becomes FF FF FF F8.
void put_inverted_be(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(std::uint8_t(value >> (8 * i)) ^ 0xFF);
}

// Reads `bytes` bytes without a bounds check; the parser has checked the element's length before
// it calls this.
std::uint64_t get_inverted_be(const std::uint8_t* p, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | std::uint8_t(p[i] ^ 0xFF);
  return value;
}

// Wall clock time, which can be set back, so a later stage may carry an earlier time.
std::uint64_t now_us() {
  return std::uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count());
}

const char* direction_word(PacketTrailerTransformer::Direction direction) {
  return direction == PacketTrailerTransformer::Direction::kSend ? "send" : "recv";
}

}  // namespace

// --- format -----------------------------------------------------------------------------------

std::optional<TrailerPayload> ParseTrailerPayload(std::span<const std::uint8_t> trailer) {
  // Expects exactly one trailer, from its first element to the tag. Elements are a type byte, a
  // length byte and the value, all inverted.
  if (!ends_in_tag(trailer)) return std::nullopt;
  std::uint8_t length_byte = trailer[trailer.size() - 5];
  // A length byte above 250 would mean a trailer under 5 bytes, too short for its own length byte
  // and tag. The stored length must equal the whole span: an 11-byte trailer stores 0xF4.
  if (length_byte > 250 || std::size_t(length_byte ^ 0xFF) != trailer.size()) return std::nullopt;
  std::size_t region = trailer.size() - 5;
  // An element needs at least its type and length bytes.
  if (region < 2) return std::nullopt;

  TrailerPayload payload;
  bool found = false;
  for (std::size_t i = 0; i + 2 <= region;) {
    std::uint8_t type = trailer[i] ^ 0xFF;
    std::size_t n = trailer[i + 1] ^ 0xFF;
    // An element that claims more than is left ends the parse, but those read before it still
    // count.
    if (i + 2 + n > region) break;
    const std::uint8_t* value = trailer.data() + i + 2;
    // An unknown type, or a known one with an unexpected length, is stepped over by its length, so
    // new element types don't break this reader. If a type occurs twice, the later one wins.
    if (type == kTimestampType && n == 8) {
      payload.user_timestamp = get_inverted_be(value, 8);
      found = true;
    } else if (type == kFrameIdType && n == 4) {
      payload.frame_id = std::uint32_t(get_inverted_be(value, 4));
      found = true;
    } else if (type == kUserDataType) {
      // User data of length zero is accepted and also counts as found.
      payload.user_data.resize(n);
      for (std::size_t k = 0; k < n; ++k) payload.user_data[k] = value[k] ^ 0xFF;
      found = true;
    }
    i += 2 + n;
  }
  if (!found) return std::nullopt;
  return payload;
}

namespace av1 {

// Matches without regard to case. The lambda takes unsigned char because tolower is undefined for
// negative char values.
bool IsAv1Frame(const webrtc::TransformableFrameInterface& frame) {
  std::string mime = frame.GetMimeType();
  std::transform(mime.begin(), mime.end(), mime.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return mime.find("av1") != std::string::npos;
}

std::vector<std::uint8_t> InsertTrailerObu(std::span<const std::uint8_t> frame,
                                           std::span<const std::uint8_t> trailer) {
  std::vector<std::uint8_t> obu;
  // The extra 4 bytes are the header, a size of at most two bytes (1 + 255 = 256 needs two) and
  // the metadata type.
  obu.reserve(trailer.size() + 4);
  obu.push_back(kTrailerObuHeader);
  // The size covers the metadata type byte as well as the trailer: 12 for an 11-byte trailer.
  write_leb128(obu, 1 + trailer.size());
  obu.push_back(std::uint8_t(kUserPrivateMetadata));
  obu.insert(obu.end(), trailer.begin(), trailer.end());

  // The trailer goes behind the last sequence header in the leading run of sequence headers and
  // temporal delimiters, or to the front if there is none.
  std::size_t insert = 0;
  for (std::size_t pos = 0; pos < frame.size();) {
    auto unit = read_obu(frame, pos);
    if (!unit) {
      // Once the walk fails, the offsets found so far are given up and the front is used.
      insert = 0;
      break;
    }
    if (unit->type == kObuSequenceHeader) {
      // An OBU without a size runs to the end of the unit: what came behind it would be read as
      // its payload, so the trailer goes before it.
      if (!unit->has_size) break;
      insert = unit->end;
    } else if (unit->type != kObuTemporalDelimiter) {
      // The first OBU of any other type ends the search; sequence headers further back are not
      // looked for.
      break;
    }
    pos = unit->end;
  }

  std::vector<std::uint8_t> out;
  out.reserve(frame.size() + obu.size());
  out.insert(out.end(), frame.begin(), frame.begin() + std::ptrdiff_t(insert));
  out.insert(out.end(), obu.begin(), obu.end());
  out.insert(out.end(), frame.begin() + std::ptrdiff_t(insert), frame.end());
  return out;
}

std::optional<TrailerPayload> ExtractTrailer(std::span<const std::uint8_t> frame,
                                             std::vector<std::uint8_t>& payload) {
  // Searches the whole unit, not just the place where InsertTrailerObu puts the trailer. The first
  // matching OBU is cut out with its header and size field. `payload` is filled in either case.
  for (std::size_t pos = 0; pos < frame.size();) {
    auto unit = read_obu(frame, pos);
    if (!unit) break;
    if (unit->type == kObuMetadata) {
      auto body = frame.subspan(unit->payload_begin, unit->end - unit->payload_begin);
      auto kind = read_leb128(body, 0);
      if (kind && kind->value == kUserPrivateMetadata) {
        // Private metadata that doesn't parse as a trailer belongs to someone else: it stays in
        // the frame and the search goes on.
        if (auto metadata = ParseTrailerPayload(body.subspan(kind->length))) {
          payload.assign(frame.begin(), frame.begin() + std::ptrdiff_t(pos));
          payload.insert(payload.end(), frame.begin() + std::ptrdiff_t(unit->end), frame.end());
          return metadata;
        }
      }
    }
    pos = unit->end;
  }
  // Nothing found, or the unit could not be walked to its end: the frame is handed back whole.
  payload.assign(frame.begin(), frame.end());
  return std::nullopt;
}

}  // namespace av1

// Zero means "absent" for the timestamp and the id, so a real zero is not sent. With only frame id
// 7, the trailer is FD FB FF FF FF F8 F4 and the tag, 11 bytes. The result is a new buffer;
// `frame` is left alone.
std::vector<std::uint8_t> PacketTrailerTransformer::AppendTrailer(
    std::span<const std::uint8_t> frame, std::uint64_t user_timestamp, std::uint32_t frame_id,
    std::span<const std::uint8_t> user_data, bool av1) {
  std::size_t fixed = (user_timestamp ? 10 : 0) + (frame_id ? 6 : 0);
  // `fixed` is at most 16, so at least 232 bytes remain and the subtraction can't wrap.
  std::size_t budget = kUserDataBudget - fixed;
  bool with_user_data = !user_data.empty();
  if (user_data.size() > budget) {
    RTC_LOG(LS_WARNING) << "BuildTrailerPayload dropping user_data: " << user_data.size()
                        << " bytes exceeds remaining trailer budget (" << budget << " bytes)";
    // User data that is too long is dropped whole, never cut; the timestamp and the id still go
    // out.
    with_user_data = false;
  }
  std::size_t elements = fixed + (with_user_data ? 2 + user_data.size() : 0);
  // With nothing to send, the frame gets no trailer at all, not an empty one.
  if (elements == 0) return {frame.begin(), frame.end()};

  std::size_t trailer_size = elements + 1 + 4;
  std::vector<std::uint8_t> out;
  out.reserve(frame.size() + trailer_size + 4);
  // For AV1, `out` holds the trailer alone, since InsertTrailerObu joins it with the frame.
  if (!av1) out.assign(frame.begin(), frame.end());
  if (user_timestamp) {
    out.push_back(kTimestampType ^ 0xFF);
    out.push_back(8 ^ 0xFF);
    put_inverted_be(out, user_timestamp, 8);
  }
  if (frame_id) {
    out.push_back(kFrameIdType ^ 0xFF);
    out.push_back(4 ^ 0xFF);
    put_inverted_be(out, frame_id, 4);
  }
  if (with_user_data) {
    out.push_back(kUserDataType ^ 0xFF);
    out.push_back(std::uint8_t(user_data.size()) ^ 0xFF);
    for (std::uint8_t byte : user_data) out.push_back(byte ^ 0xFF);
  }
  // At most 255: the budget caps elements at 250, plus 5 for this byte and the tag.
  out.push_back(std::uint8_t(trailer_size) ^ 0xFF);
  out.insert(out.end(), std::begin(kTag), std::end(kTag));
  if (av1) return av1::InsertTrailerObu(frame, out);
  return out;
}

// `payload` receives the frame without its trailer, or a full copy when none is found.
std::optional<TrailerPayload> PacketTrailerTransformer::ExtractTrailer(
    std::span<const std::uint8_t> frame, std::vector<std::uint8_t>& payload, bool av1) {
  if (av1) return av1::ExtractTrailer(frame, payload);
  if (ends_in_tag(frame)) {
    std::uint8_t length_byte = frame[frame.size() - 5];
    std::size_t length = length_byte ^ 0xFF;
    // The first test ensures a length of at least 5, the second keeps last() inside the frame.
    if (length_byte <= 250 && length <= frame.size()) {
      // Picture data may end in the tag by chance; unless the rest parses too, the frame stays
      // whole.
      if (auto metadata = ParseTrailerPayload(frame.last(length))) {
        payload.assign(frame.begin(), frame.end() - std::ptrdiff_t(length));
        return metadata;
      }
    }
  }
  payload.assign(frame.begin(), frame.end());
  return std::nullopt;
}

// --- transformer ------------------------------------------------------------------------------

PacketTrailerTransformer::~PacketTrailerTransformer() = default;

void PacketTrailerTransformer::RegisterTransformedFrameCallback(
    webrtc::scoped_refptr<webrtc::TransformedFrameCallback> callback) {
  std::lock_guard lock(callback_lock_);
  callback_ = std::move(callback);
}

void PacketTrailerTransformer::RegisterTransformedFrameSinkCallback(
    webrtc::scoped_refptr<webrtc::TransformedFrameCallback> callback, std::uint32_t ssrc) {
  std::lock_guard lock(callback_lock_);
  sink_callbacks_[ssrc] = std::move(callback);
}

void PacketTrailerTransformer::UnregisterTransformedFrameCallback() {
  // Declared before the lock, so it is destroyed after the unlock: if this was the last reference,
  // the callback's destructor runs without callback_lock_ held.
  webrtc::scoped_refptr<webrtc::TransformedFrameCallback> old;
  std::lock_guard lock(callback_lock_);
  old = std::move(callback_);
  callback_ = nullptr;
}

void PacketTrailerTransformer::UnregisterTransformedFrameSinkCallback(std::uint32_t ssrc) {
  std::lock_guard lock(callback_lock_);
  sink_callbacks_.erase(ssrc);
}

// A callback registered for this SSRC comes before the general one; the result is null when
// neither exists. The returned reference keeps the callback alive outside the lock, even if it is
// unregistered meanwhile.
webrtc::scoped_refptr<webrtc::TransformedFrameCallback> PacketTrailerTransformer::callback_for(
    std::uint32_t ssrc) {
  std::lock_guard lock(callback_lock_);
  auto it = sink_callbacks_.find(ssrc);
  return it != sink_callbacks_.end() ? it->second : callback_;
}

void PacketTrailerTransformer::Transform(
    std::unique_ptr<webrtc::TransformableFrameInterface> frame) {
  if (!frame) return;
  // Sending takes its own path even when disabled, because publish timing is reported either way.
  // A disabled receiver forwards the frame as it came, with any trailer still in it.
  if (direction_ == Direction::kSend) return TransformSend(std::move(frame));
  if (enabled()) return TransformReceive(std::move(frame));
  std::uint32_t ssrc = frame->GetSsrc();
  if (auto callback = callback_for(ssrc)) {
    callback->OnTransformedFrame(std::move(frame));
    return;
  }
  // Without a callback the frame is dropped here, with only this log line to show for it.
  RTC_LOG(LS_WARNING) << "PacketTrailerTransformer::Transform (disabled) has no callback"
                      << " direction=" << direction_word(direction_) << " ssrc=" << ssrc
                      << " rtp_ts=" << frame->GetTimestamp();
}

TrailerPayload PacketTrailerTransformer::LookupSendMetadata(
    const webrtc::TransformableFrameInterface& frame, std::uint32_t ssrc,
    std::uint32_t rtp_timestamp) {
  auto capture_time = frame.CaptureTime();
  if (!capture_time) {
    RTC_LOG(LS_WARNING) << "PacketTrailerTransformer::TransformSend CaptureTime() not available"
                        << " ssrc=" << ssrc << " rtp_ts=" << rtp_timestamp;
    return {};
  }
  std::lock_guard lock(send_lock_);
  // The entry is not removed, so several encodings of one captured frame can each find it. Keys
  // are whole milliseconds, so a capture time with a finer part finds nothing.
  auto it = send_table_.find(capture_time->us());
  return it != send_table_.end() ? it->second : TrailerPayload{};
}

void PacketTrailerTransformer::TransformSend(
    std::unique_ptr<webrtc::TransformableFrameInterface> frame) {
  std::uint32_t rtp_timestamp = frame->GetTimestamp();
  std::uint32_t ssrc = frame->GetSsrc();
  bool av1 = av1::IsAv1Frame(*frame);
  TrailerPayload metadata = LookupSendMetadata(*frame, ssrc, rtp_timestamp);
  emit_publish_timing(VideoPublishTimingStage::kEncoded, metadata.user_timestamp,
                      metadata.frame_id);
  if (enabled()) {
    // AppendTrailer reads the frame's own bytes, so the new buffer is complete before it replaces
    // them.
    auto data = AppendTrailer(frame->GetData(), metadata.user_timestamp, metadata.frame_id,
                              metadata.user_data, av1);
    webrtc::MoveData(*frame, std::move(data));
  }
  if (auto callback = callback_for(ssrc)) {
    // Reported before the hand-over, so the time doesn't include the callback's work.
    emit_publish_timing(VideoPublishTimingStage::kPacketizing, metadata.user_timestamp,
                        metadata.frame_id);
    callback->OnTransformedFrame(std::move(frame));
    return;
  }
  RTC_LOG(LS_WARNING) << "PacketTrailerTransformer::TransformSend has no callback"
                      << " ssrc=" << ssrc << " rtp_ts=" << rtp_timestamp;
}

void PacketTrailerTransformer::TransformReceive(
    std::unique_ptr<webrtc::TransformableFrameInterface> frame) {
  std::uint32_t ssrc = frame->GetSsrc();
  std::uint32_t rtp_timestamp = frame->GetTimestamp();
  bool av1 = av1::IsAv1Frame(*frame);
  std::vector<std::uint8_t> payload;
  auto metadata = ExtractTrailer(frame->GetData(), payload, av1);
  // Without a trailer the frame keeps its own data and `payload` is discarded; the frame is still
  // forwarded.
  if (metadata) {
    metadata->ssrc = ssrc;
    {
      std::lock_guard lock(receive_lock_);
      // The table is keyed by RTP timestamp alone, and each SSRC counts its own, so entries of an
      // earlier stream could be mistaken for the new one's. Zero stands for no SSRC seen yet.
      if (last_ssrc_ != 0 && last_ssrc_ != ssrc) {
        // The predicate also erases from the table, so key and entry go together; erase_if calls
        // it once for each key.
        std::erase_if(receive_keys_, [&](std::uint32_t key) {
          auto it = receive_table_.find(key);
          if (it == receive_table_.end() || it->second.ssrc == ssrc) return false;
          receive_table_.erase(it);
          return true;
        });
      }
      last_ssrc_ = ssrc;
      bool known = receive_table_.contains(rtp_timestamp);
      while (receive_table_.size() >= kMaxEntries && !receive_keys_.empty()) {
        receive_table_.erase(receive_keys_.front());
        receive_keys_.pop_front();
      }
      if (!known) receive_keys_.push_back(rtp_timestamp);
      receive_table_[rtp_timestamp] = *metadata;
    }
    // Gives the decoder the frame without the trailer bytes.
    webrtc::MoveData(*frame, std::move(payload));
  }
  std::uint64_t user_timestamp = metadata ? metadata->user_timestamp : 0;
  std::uint32_t frame_id = metadata ? metadata->frame_id : 0;
  // emit_subscribe_timing checks for an observer itself; asking first spares reading the clock.
  if (has_subscribe_timing_observer()) {
    emit_subscribe_timing(VideoSubscribeTimingStage::kTrailerExtracted, user_timestamp, frame_id,
                          now_us());
  }
  // Comes after the table is filled, so a lookup made once the frame is decoded can find its
  // metadata.
  if (auto callback = callback_for(ssrc)) {
    if (has_subscribe_timing_observer()) {
      emit_subscribe_timing(VideoSubscribeTimingStage::kToDecoder, user_timestamp, frame_id,
                            now_us());
    }
    callback->OnTransformedFrame(std::move(frame));
    return;
  }
  RTC_LOG(LS_WARNING) << "PacketTrailerTransformer::TransformReceive has no callback"
                      << " ssrc=" << ssrc << " rtp_ts=" << rtp_timestamp;
}

void PacketTrailerTransformer::store_frame_metadata(std::int64_t capture_time_us,
                                                    std::uint64_t user_timestamp,
                                                    std::uint32_t frame_id,
                                                    std::span<const std::uint8_t> user_data) {
  // Cut to whole milliseconds: 12345678 is stored as 12345000. Two captures within one millisecond
  // share a key, and the later one replaces the earlier.
  std::int64_t key = capture_time_us / 1000 * 1000;
  std::lock_guard lock(send_lock_);
  // Entries on this side leave only by age, oldest first, because sending doesn't consume them.
  while (send_table_.size() >= kMaxEntries && !send_keys_.empty()) {
    send_table_.erase(send_keys_.front());
    send_keys_.pop_front();
  }
  // Asked after the eviction, so a key that was just evicted is queued again, while one still
  // present isn't queued twice.
  if (!send_table_.contains(key)) send_keys_.push_back(key);
  send_table_[key] =
      TrailerPayload{user_timestamp, frame_id, 0, {user_data.begin(), user_data.end()}};
}

// Takes the entry out: a second lookup for the same timestamp finds nothing.
std::optional<TrailerPayload> PacketTrailerTransformer::lookup_frame_metadata(
    std::uint32_t rtp_timestamp) {
  std::lock_guard lock(receive_lock_);
  auto it = receive_table_.find(rtp_timestamp);
  if (it == receive_table_.end()) return std::nullopt;
  TrailerPayload found = std::move(it->second);
  receive_table_.erase(it);
  // A key left behind would later evict a newer entry that reused its timestamp.
  auto key = std::find(receive_keys_.begin(), receive_keys_.end(), rtp_timestamp);
  if (key != receive_keys_.end()) receive_keys_.erase(key);
  return found;
}

void PacketTrailerTransformer::set_publish_timing_observer(
    std::unique_ptr<VideoPublishTimingObserverWrapper> observer) {
  std::lock_guard lock(publish_lock_);
  // The observer is in place before the flag is raised. A null observer raises the flag too, so
  // the emitter tests the pointer as well.
  publish_observer_ = std::move(observer);
  publish_set_.store(true, std::memory_order_release);
}

// A report already under way holds its own reference, so the old observer may still be called
// shortly after this returns.
void PacketTrailerTransformer::clear_publish_timing_observer() {
  std::lock_guard lock(publish_lock_);
  publish_observer_.reset();
  publish_set_.store(false, std::memory_order_release);
}

void PacketTrailerTransformer::set_subscribe_timing_observer(
    std::unique_ptr<VideoSubscribeTimingObserverWrapper> observer) {
  std::lock_guard lock(subscribe_lock_);
  subscribe_observer_ = std::move(observer);
  subscribe_set_.store(true, std::memory_order_release);
}

void PacketTrailerTransformer::clear_subscribe_timing_observer() {
  std::lock_guard lock(subscribe_lock_);
  subscribe_observer_.reset();
  subscribe_set_.store(false, std::memory_order_release);
}

void PacketTrailerTransformer::emit_publish_timing(VideoPublishTimingStage stage,
                                                   std::uint64_t user_timestamp,
                                                   std::uint32_t frame_id) {
  // With no observer set, a frame costs one atomic read and no lock.
  if (!publish_set_.load(std::memory_order_acquire)) return;
  std::shared_ptr<VideoPublishTimingObserverWrapper> observer;
  {
    std::lock_guard lock(publish_lock_);
    observer = publish_observer_;
  }
  // Called outside the lock, so an observer may set or clear observers from within the call
  // without a deadlock.
  if (observer) observer->on_publish_timing({stage, now_us(), user_timestamp, frame_id});
}

// The caller supplies the time; otherwise it works like emit_publish_timing.
void PacketTrailerTransformer::emit_subscribe_timing(VideoSubscribeTimingStage stage,
                                                     std::uint64_t user_timestamp,
                                                     std::uint32_t frame_id,
                                                     std::uint64_t timestamp_us) {
  if (!subscribe_set_.load(std::memory_order_acquire)) return;
  std::shared_ptr<VideoSubscribeTimingObserverWrapper> observer;
  {
    std::lock_guard lock(subscribe_lock_);
    observer = subscribe_observer_;
  }
  if (observer) observer->on_subscribe_timing({stage, timestamp_us, user_timestamp, frame_id});
}

// --- handler ----------------------------------------------------------------------------------

PacketTrailerHandler::PacketTrailerHandler(PacketTrailerTransformer::Direction direction)
    : transformer_(webrtc::make_ref_counted<PacketTrailerTransformer>(direction)) {}

// Returns -1 when nothing is filed under this timestamp, and then leaves the last frame id and
// user data as they were. A hit uses up the entry, so its other fields are kept here for the two
// getters below.
std::int64_t PacketTrailerHandler::lookup_timestamp(std::uint32_t rtp_timestamp) {
  auto found = transformer_->lookup_frame_metadata(rtp_timestamp);
  if (!found) return -1;
  std::lock_guard lock(lookup_lock_);
  last_frame_id_ = found->frame_id;
  last_user_data_ = std::move(found->user_data);
  return std::int64_t(found->user_timestamp);
}

// Belongs to the latest successful lookup by any thread, so lookups and their getters should stay
// on one thread.
std::uint32_t PacketTrailerHandler::last_lookup_frame_id() const {
  std::lock_guard lock(lookup_lock_);
  return last_frame_id_;
}

std::vector<std::uint8_t> PacketTrailerHandler::last_lookup_user_data() const {
  std::lock_guard lock(lookup_lock_);
  return last_user_data_;
}

// Stamps the stage with the current time, for stages reached outside the transformer.
void PacketTrailerHandler::emit_subscribe_timing(VideoSubscribeTimingStage stage,
                                                 std::uint64_t user_timestamp,
                                                 std::uint32_t frame_id) {
  if (!transformer_->has_subscribe_timing_observer()) return;
  transformer_->emit_subscribe_timing(stage, user_timestamp, frame_id, now_us());
}

std::shared_ptr<PacketTrailerHandler> new_packet_trailer_sender(
    webrtc::scoped_refptr<webrtc::RtpSenderInterface> sender) {
  if (!sender) return nullptr;
  auto handler = std::make_shared<PacketTrailerHandler>(PacketTrailerTransformer::Direction::kSend);
  // Attached before `sender` is moved into the handler, since the move leaves it empty.
  sender->SetEncoderToPacketizerFrameTransformer(handler->transformer());
  handler->sender_ = std::move(sender);
  return handler;
}

std::shared_ptr<PacketTrailerHandler> new_packet_trailer_receiver(
    webrtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver) {
  if (!receiver) return nullptr;
  auto handler =
      std::make_shared<PacketTrailerHandler>(PacketTrailerTransformer::Direction::kReceive);
  receiver->SetDepacketizerToDecoderFrameTransformer(handler->transformer());
  // Moved only after the transformer is attached, as on the send side.
  handler->receiver_ = std::move(receiver);
  return handler;
}

// Attaches through the overload above, then gives the handler the factory's runtime; a null
// handler is passed on as it is.
std::shared_ptr<PacketTrailerHandler> new_packet_trailer_sender(
    const std::shared_ptr<PeerConnectionFactory>& factory,
    const std::shared_ptr<RtpSender>& sender) {
  if (!factory || !sender) return nullptr;
  auto handler = new_packet_trailer_sender(sender->get());
  if (handler) handler->runtime_ = factory->runtime();
  return handler;
}

std::shared_ptr<PacketTrailerHandler> new_packet_trailer_receiver(
    const std::shared_ptr<PeerConnectionFactory>& factory,
    const std::shared_ptr<RtpReceiver>& receiver) {
  if (!factory || !receiver) return nullptr;
  auto handler = new_packet_trailer_receiver(receiver->get());
  if (handler) handler->runtime_ = factory->runtime();
  return handler;
}

}  // namespace fenla_rtc
