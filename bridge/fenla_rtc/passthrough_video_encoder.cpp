/*
 * Carries already encoded frames through WebRTC's encoder interface without touching the picture.
 * The factory lists the codecs and creates encoders; WebRTC then configures one, registers its
 * callback and calls Encode, which passes rate targets and key-frame requests to the frame's
 * producer and the frame's bytes to the callback. AV1 units first go through the av1 functions,
 * which lean on ParseObus, where an empty result means nothing usable. Whether delta frames may go
 * out is kept in chain_intact_: a key frame sets it, and a gap, an empty or unparseable frame or a
 * failed callback clears it.
 */
#include "fenla_rtc/passthrough_video_encoder.h"

#include <algorithm>

#include "fenla_rtc/encoded_video_frame_buffer.h"
#include "webrtc/logging.h"

namespace fenla_rtc {

namespace av1 {

namespace {

struct Leb {
  std::uint64_t value;
  std::size_t length;
};

// At most 8 bytes here (9 for ParseObus, the ninth without a continuation bit).
std::optional<Leb> leb128(std::span<const std::uint8_t> b, std::size_t pos, std::size_t max_bytes) {
  // Seven bits per byte, lowest group first, the top bit saying that more follow: E5 8E 26 gives
  // 0x65 + (0x0E << 7) + (0x26 << 14) = 624485 with length 3. Nothing is returned when the bytes
  // end, or max_bytes is reached, before a byte without the top bit.
  std::uint64_t value = 0;
  for (std::size_t k = 0; k < max_bytes; ++k) {
    if (pos + k >= b.size()) return std::nullopt;
    value |= std::uint64_t(b[pos + k] & 0x7F) << (7 * k);
    if (!(b[pos + k] & 0x80)) return Leb{value, k + 1};
  }
  return std::nullopt;
}

std::uint32_t le32(std::span<const std::uint8_t> b) {
  return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
         std::uint32_t(b[3]) << 24;
}

}  // namespace

// Walks from header to header; one OBU that does not fit discards those already found, so callers
// never act on half a unit.
std::vector<Obu> ParseObus(std::span<const std::uint8_t> bytes) {
  std::vector<Obu> out;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::uint8_t header = bytes[pos];
    std::size_t p = pos + 1;
    // The extension flag means one more header byte, which has to be skipped before the size field
    // is read.
    if (header & 0x04) {
      if (p >= bytes.size()) return {};
      ++p;
    }
    // Without a size field an OBU reaches to the end of the buffer, so it is necessarily the last
    // one found.
    std::size_t end = bytes.size();
    bool has_size = header & 0x02;
    if (has_size) {
      auto size = leb128(bytes, p, 9);
      // Compared against the bytes that remain, not by adding the size to p, so that a huge size
      // cannot wrap around and pass.
      if (!size || size->value > bytes.size() - (p + size->length)) return {};
      end = p + size->length + std::size_t(size->value);
    }
    int type = (header >> 3) & 0x0F;
    if (type != 2 && type != 8 && type != 15) out.push_back({pos, end - pos, type, has_size});
    pos = end;
  }
  return out;
}

// Copies the first sequence header (type 1) whole, header byte and size field included, so that it
// can be put in front of another unit as it is. When there is none, out keeps its old content.
bool ExtractSequenceHeaderObu(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out) {
  for (const auto& obu : ParseObus(bytes)) {
    if (obu.type != 1) continue;
    out.assign(bytes.begin() + std::ptrdiff_t(obu.offset),
               bytes.begin() + std::ptrdiff_t(obu.offset + obu.size));
    return true;
  }
  return false;
}

// A decoder can start at a key frame only if it has the sequence header, so the cached one is put
// first when the frame brings none. The frame stays as it is when either argument is empty.
void EnsureSequenceHeaderOnKeyframe(std::vector<std::uint8_t>& frame,
                                    const std::vector<std::uint8_t>& cached) {
  if (frame.empty() || cached.empty()) return;
  auto obus = ParseObus(frame);
  if (std::any_of(obus.begin(), obus.end(), [](const Obu& o) { return o.type == 1; })) return;
  frame.insert(frame.begin(), cached.begin(), cached.end());
}

// A 32-byte file header is removed on its "DKIF" signature. The 12-byte frame header has no
// signature, so it goes only when its little-endian size accounts for exactly the rest and that
// rest parses: 112 bytes starting with size 100 lose the first 12.
void StripIvfFrameHeaderIfPresent(std::vector<std::uint8_t>& bytes) {
  if (bytes.size() < 12) return;
  if (bytes.size() >= 32 && std::equal(bytes.begin(), bytes.begin() + 4, "DKIF")) {
    bytes.erase(bytes.begin(), bytes.begin() + 32);
    if (bytes.size() < 12) return;
  }
  std::uint32_t size = le32(bytes);
  if (size != 0 && bytes.size() == std::size_t(size) + 12 &&
      !ParseObus(std::span(bytes).subspan(12, size)).empty()) {
    bytes.erase(bytes.begin(), bytes.begin() + 12);
  }
}

// Annex B nests lengths: the temporal unit's, each frame unit's, each OBU's. The input counts as
// Annex B only if all of them add up exactly; the result is built aside, so any mismatch returns
// with the bytes unchanged.
void ConvertAnnexBToLowOverheadIfPresent(std::vector<std::uint8_t>& bytes) {
  std::span<const std::uint8_t> in = bytes;
  auto tu = leb128(in, 0, 8);
  // Tells the two forms apart. A low-overhead unit opening with a temporal delimiter, 12 00, reads
  // as length 18 and is turned away unless it happens to be 19 bytes long; even then the 00 gives
  // a frame unit of length 0, which is refused below.
  if (!tu || tu->value < 1 || tu->value != in.size() - tu->length) return;
  std::vector<std::uint8_t> out;
  std::size_t pos = tu->length;
  while (pos < in.size()) {
    auto fu = leb128(in, pos, 8);
    if (!fu || fu->value < 1 || fu->value > in.size() - pos - fu->length) return;
    std::size_t fu_end = pos + fu->length + std::size_t(fu->value);
    pos += fu->length;
    while (pos < fu_end) {
      auto len = leb128(in, pos, 8);
      if (!len || len->value < 1 || len->value > fu_end - pos - len->length) return;
      std::size_t obu = pos + len->length, obu_end = obu + std::size_t(len->value);
      std::uint8_t header = in[obu];
      std::size_t header_len = (header & 0x04) ? 2 : 1;
      if (obu_end - obu < header_len) return;
      // An OBU with its own size field states its length twice, and both must agree: an outer
      // length of 12 with a one-byte header and a one-byte size field needs a size of 10.
      if (header & 0x02) {
        auto size = leb128(in, obu + header_len, 8);
        if (!size || header_len + size->length + size->value != obu_end - obu) return;
      }
      out.insert(out.end(), in.begin() + std::ptrdiff_t(obu), in.begin() + std::ptrdiff_t(obu_end));
      pos = obu_end;
    }
    if (pos != fu_end) return;
  }
  if (out.empty() || ParseObus(out).empty()) return;
  bytes = std::move(out);
}

// ParseObus leaves out the OBUs that are not to be sent, so they show up as gaps between offsets:
// a two-byte temporal delimiter puts the first kept OBU at 2 instead of 0. The copy is made only
// when there is such a gap or the last kept OBU ends before the buffer does.
void StripNonTransferObusIfPresent(std::vector<std::uint8_t>& bytes) {
  auto obus = ParseObus(bytes);
  if (obus.empty()) return;
  std::uint64_t expected = 0;
  bool back_to_back = true;
  for (const auto& o : obus) {
    back_to_back = back_to_back && o.offset == expected;
    expected = o.offset + o.size;
  }
  if (back_to_back && expected == bytes.size()) return;
  std::vector<std::uint8_t> out;
  for (const auto& o : obus) {
    out.insert(out.end(), bytes.begin() + std::ptrdiff_t(o.offset),
               bytes.begin() + std::ptrdiff_t(o.offset + o.size));
  }
  bytes = std::move(out);
}

// The container header has to go first, because the Annex B check reads its length from byte 0,
// and the last step needs bytes that ParseObus can walk.
void NormalizeForRtp(std::vector<std::uint8_t>& bytes) {
  StripIvfFrameHeaderIfPresent(bytes);
  ConvertAnnexBToLowOverheadIfPresent(bytes);
  StripNonTransferObusIfPresent(bytes);
}

// Also false for a unit holding nothing but delimiters, tile lists or padding, since ParseObus
// returns an empty list for that too.
bool IsWebRtcParseable(std::span<const std::uint8_t> bytes) {
  return !bytes.empty() && !ParseObus(bytes).empty();
}

}  // namespace av1

webrtc::VideoCodecType passthrough_codec_type(const std::string& name) {
  if (name == "VP8") return webrtc::kVideoCodecVP8;
  if (name == "VP9") return webrtc::kVideoCodecVP9;
  if (name == "AV1") return webrtc::kVideoCodecAV1;
  if (name == "H264") return webrtc::kVideoCodecH264;
  if (name == "H265" || name == "HEVC") return webrtc::kVideoCodecH265;
  return webrtc::kVideoCodecGeneric;
}

namespace {

webrtc::VideoCodecType buffer_codec_type(EncodedVideoCodec codec) {
  switch (codec) {
    case EncodedVideoCodec::H265:
      return webrtc::kVideoCodecH265;
    case EncodedVideoCodec::VP8:
      return webrtc::kVideoCodecVP8;
    case EncodedVideoCodec::VP9:
      return webrtc::kVideoCodecVP9;
    case EncodedVideoCodec::AV1:
      return webrtc::kVideoCodecAV1;
    // Any codec value not listed above counts as H264.
    default:
      return webrtc::kVideoCodecH264;
  }
}

}  // namespace

std::vector<webrtc::SdpVideoFormat> PassthroughVideoEncoderFactory::GetSupportedFormats() const {
  return {
      webrtc::SdpVideoFormat("VP8"),
      webrtc::SdpVideoFormat("VP9", {{"profile-id", "0"}}),
      webrtc::SdpVideoFormat("AV1", {{"profile", "0"}}, {"L1T1"}),
      webrtc::SdpVideoFormat("H264", {{"profile-level-id", "42e01f"},
                                      {"level-asymmetry-allowed", "1"},
                                      {"packetization-mode", "1"}}),
      webrtc::SdpVideoFormat("H265"),
      webrtc::SdpVideoFormat("HEVC"),
  };
}

webrtc::VideoEncoderFactory::CodecSupport PassthroughVideoEncoderFactory::QueryCodecSupport(
    const webrtc::SdpVideoFormat& format, std::optional<std::string> scalability_mode) const {
  auto type = passthrough_codec_type(format.name);
  auto formats = GetSupportedFormats();
  // Formats are matched by codec type alone, so H264 with another profile-level-id than the listed
  // one is accepted as well.
  bool listed = type != webrtc::kVideoCodecGeneric &&
                std::any_of(formats.begin(), formats.end(),
                            [&](const auto& f) { return passthrough_codec_type(f.name) == type; });
  if (!listed) return {false, false};
  if (format.name != "AV1") return {true, true};
  if (!scalability_mode || *scalability_mode == "L1T1") return {true, true};
  return {false, false};
}

std::unique_ptr<webrtc::VideoEncoder> PassthroughVideoEncoderFactory::Create(
    const webrtc::Environment& env, const webrtc::SdpVideoFormat& format) {
  if (!QueryCodecSupport(format, std::nullopt).is_supported) return nullptr;
  return std::make_unique<PassthroughVideoEncoder>(env, format);
}

// type_ is taken from format_, not from the parameter, which has been moved from by then; this
// needs format_ declared before type_ in the class.
PassthroughVideoEncoder::PassthroughVideoEncoder(const webrtc::Environment& env,
                                                 webrtc::SdpVideoFormat format)
    : env_(env), format_(std::move(format)), type_(passthrough_codec_type(format_.name)) {}

int PassthroughVideoEncoder::InitEncode(const webrtc::VideoCodec* codec, const Settings&) {
  if (!codec || codec->codecType != type_) return webrtc::WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
  settings_ = *codec;
  // A header cached under the earlier configuration must not end up in front of the new stream's
  // key frames.
  sequence_header_.clear();
  if (type_ == webrtc::kVideoCodecAV1 && !settings_.scalability_mode) {
    settings_.scalability_mode = "L1T1";
  }
  return webrtc::WEBRTC_VIDEO_CODEC_OK;
}

int PassthroughVideoEncoder::RegisterEncodeCompleteCallback(
    webrtc::EncodedImageCallback* callback) {
  callback_ = callback;
  return webrtc::WEBRTC_VIDEO_CODEC_OK;
}

int PassthroughVideoEncoder::Release() {
  callback_ = nullptr;
  return webrtc::WEBRTC_VIDEO_CODEC_OK;
}

// Only stores the targets, as the producer is reached through a frame. Encode delivers them with
// the next one, and of several calls in between only the last counts.
void PassthroughVideoEncoder::SetRates(const RateControlParameters& parameters) {
  std::lock_guard lock(rate_lock_);
  bitrate_bps_ = parameters.bitrate_bps;
  framerate_fps_ = parameters.framerate_fps;
  rates_pending_ = true;
}

int PassthroughVideoEncoder::Encode(const webrtc::VideoFrame& frame,
                                    const std::vector<webrtc::VideoFrameType>* frame_types) {
  if (!callback_) {
    RTC_LOG(LS_ERROR) << "PassthroughVideoEncoder callback is not registered";
    return webrtc::WEBRTC_VIDEO_CODEC_UNINITIALIZED;
  }
  auto* unit = EncodedVideoFrameBuffer::FromNative(frame.video_frame_buffer());
  if (!unit) {
    RTC_LOG(LS_ERROR) << "PassthroughVideoEncoder received a non-encoded frame buffer";
    return webrtc::WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
  }
  if (buffer_codec_type(unit->codec()) != type_) {
    RTC_LOG(LS_ERROR) << "PassthroughVideoEncoder frame codec does not match sender codec";
    return webrtc::WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
  }
  // Copied out so that the rate lock is free again before the call into the frame's producer. This
  // comes before the gap check, so the targets arrive even when the frame itself is dropped.
  std::optional<std::pair<std::uint32_t, double>> rates;
  {
    std::lock_guard lock(rate_lock_);
    if (rates_pending_) {
      rates = {bitrate_bps_, framerate_fps_};
      rates_pending_ = false;
    }
  }
  if (rates) unit->set_rate_control_request(rates->first, rates->second);
  bool key_asked =
      frame_types && std::find(frame_types->begin(), frame_types->end(),
                               webrtc::VideoFrameType::kVideoFrameKey) != frame_types->end();
  // A delta frame cannot be turned into a key frame here, so the request goes back to the
  // producer; the delta frame still goes out if the chain is intact.
  if (key_asked && unit->delta()) unit->request_keyframe();

  // Sequence numbers count per source, so a change of source is a gap too. The last-seen values
  // are updated for dropped frames as well. After key frame 5 and delta 6, delta 8 breaks the
  // chain; delta 9 follows 8 directly but is still held, because only a key frame restores the
  // chain.
  bool contiguous =
      have_last_ && last_source_ == unit->source() && unit->sequence() == last_sequence_ + 1;
  have_last_ = true;
  last_source_ = unit->source();
  last_sequence_ = unit->sequence();
  if (!unit->delta()) {
    chain_intact_ = true;
  } else if (chain_intact_ && !contiguous) {
    RTC_LOG(LS_INFO)
        << "PassthroughVideoEncoder: frame gap before encoder; holding delta frames until the "
           "next keyframe";
    chain_intact_ = false;
  }
  // Also the state before the first key frame. Each held frame asks again for a key frame and is
  // reported as dropped, and the result is OK because holding it is no encoder failure.
  if (!chain_intact_) {
    unit->request_keyframe();
    callback_->OnFrameDropped(frame.rtp_timestamp(), 0, true);
    return webrtc::WEBRTC_VIDEO_CODEC_OK;
  }

  const auto& data = unit->data();
  if (!data || data->size() == 0) {
    RTC_LOG(LS_ERROR) << "PassthroughVideoEncoder received an empty frame";
    // The receiver will miss this frame, so the delta frames that build on it must be held too.
    chain_intact_ = false;
    return webrtc::WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
  }
  webrtc::scoped_refptr<webrtc::EncodedImageBufferInterface> bytes = data;
  if (type_ == webrtc::kVideoCodecAV1) {
    // The AV1 steps rewrite the bytes, so they work on a copy and leave the producer's buffer
    // alone; the other codecs pass that buffer on directly.
    std::vector<std::uint8_t> tu(data->data(), data->data() + data->size());
    av1::NormalizeForRtp(tu);
    std::vector<std::uint8_t> header;
    if (av1::ExtractSequenceHeaderObu(tu, header)) {
      sequence_header_ = std::move(header);
    } else if (!unit->delta()) {
      av1::EnsureSequenceHeaderOnKeyframe(tu, sequence_header_);
    }
    if (!av1::IsWebRtcParseable(tu)) {
      RTC_LOG(LS_ERROR) << "PassthroughVideoEncoder received an AV1 frame that WebRTC cannot "
                           "packetize";
      chain_intact_ = false;
      return webrtc::WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
    }
    bytes = webrtc::EncodedImageBuffer::Create(tu.data(), tu.size());
  }

  webrtc::EncodedImage image;
  image.data = bytes;
  image.encoded_width = unit->width();
  image.encoded_height = unit->height();
  image.rtp_timestamp = frame.rtp_timestamp();
  image.capture_time_ms = frame.render_time_ms();
  image.rotation = frame.rotation();
  image.frame_type = unit->delta() ? webrtc::VideoFrameType::kVideoFrameDelta
                                   : webrtc::VideoFrameType::kVideoFrameKey;
  image.qp = -1;
  webrtc::CodecSpecificInfo info;
  info.codecType = type_;
  if (type_ == webrtc::kVideoCodecAV1) info.scalability_mode = "L1T1";
  auto result = callback_->OnEncodedImage(image, &info);
  if (result.error != webrtc::EncodedImageCallback::Result::OK) {
    RTC_LOG(LS_ERROR) << "PassthroughVideoEncoder callback failed " << int(result.error);
    // The frame did not get through, so later delta frames would refer to a picture the receiver
    // lacks.
    chain_intact_ = false;
    return webrtc::WEBRTC_VIDEO_CODEC_ERROR;
  }
  return webrtc::WEBRTC_VIDEO_CODEC_OK;
}

webrtc::VideoEncoder::EncoderInfo PassthroughVideoEncoder::GetEncoderInfo() const {
  EncoderInfo info;
  info.implementation_name = "LiveKit pre-encoded passthrough";
  // Native handles must be accepted, or WebRTC would try to convert the encoded buffer to pixels
  // before Encode. The trusted rate controller flag keeps WebRTC's own frame dropper out, whose
  // drops would appear here as gaps.
  info.supports_native_handle = true;
  info.quality_scaling = false;
  info.has_trusted_rate_controller = true;
  info.is_hardware_accelerated = false;
  info.preferred_pixel_formats = {webrtc::VideoFrameBuffer::Type::kNative};
  return info;
}

}  // namespace fenla_rtc
