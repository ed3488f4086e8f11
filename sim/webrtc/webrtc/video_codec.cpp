/*
 * Describes video codecs as SDP formats, matches them against lists, and builds the encoders and
 * decoders for them. A factory first checks the wanted format against its own list, then hands it
 * to a shared creator that picks the implementation by codec name. VP8, VP9 and H.264 go to the
 * codecs namespace, while AV1 and H.265 use a raw codec that carries uncompressed I420 planes
 * behind a six-byte header. Both halves of that raw format live here and have to change together.
 * Three process-wide flags let a test make H.264 decoding unsupported, impossible to create or
 * impossible to configure.
 */
#include "webrtc/video_codec.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>

#include "webrtc/codecs/codec_base.h"
#include "webrtc/codecs/video.h"
#include "webrtc/yuv_buffers.h"

namespace webrtc {

namespace {

std::string lowercase(std::string s) {
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 0x7F can become.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

// Callers pass the codec's default as the fallback, so a missing parameter compares equal to one
// that spells the default out.
std::string param(const SdpVideoFormat& f, const std::string& key, const std::string& fallback) {
  auto it = f.parameters.find(key);
  return it == f.parameters.end() ? fallback : it->second;
}


// First byte of a raw picture. The decoder compares it with the tag of its own type, so a picture
// made for VP8 (1) is refused by an H.265 decoder (5). Types without a case share 0.
std::uint8_t codec_tag(VideoCodecType type) {
  switch (type) {
    case kVideoCodecVP8:
      return 1;
    case kVideoCodecVP9:
      return 2;
    case kVideoCodecH264:
      return 3;
    case kVideoCodecAV1:
      return 4;
    case kVideoCodecH265:
      return 5;
    default:
      return 0;
  }
}

// High byte first, as DecodeRawPicture reads it: 1280 is 0x0500 and becomes 05 00. Only the low 16
// bits are kept, so a picture side must not exceed 65535.
void put16(std::vector<std::uint8_t>& out, int v) {
  out.push_back(std::uint8_t(v >> 8));
  out.push_back(std::uint8_t(v));
}

// Seven bits a byte, lowest first, with the top bit set while more follow: 300 becomes AC 02. The
// loop tests at its end so that zero still writes one byte.
void write_leb128(std::vector<std::uint8_t>& out, std::size_t v) {
  do {
    std::uint8_t b = v & 0x7F;
    v >>= 7;
    out.push_back(v ? b | 0x80 : b);
  } while (v);
}

// The frame OBU's payload of an AV1 temporal unit, or nothing.
std::optional<std::span<const std::uint8_t>> unwrap_av1(std::span<const std::uint8_t> tu) {
  std::size_t pos = 0;
  while (pos < tu.size()) {
    std::uint8_t header = tu[pos];
    // The top bit of an OBU header must be zero, so a set bit means this is not the start of an
    // OBU.
    if (header & 0x80) return std::nullopt;
    // Bit 0x04 announces an extension byte after the header. When that byte would lie beyond the
    // unit, the next check stops the walk before anything is read there.
    std::size_t p = pos + 1 + ((header & 0x04) ? 1 : 0);
    if (p > tu.size()) return std::nullopt;
    // Without a size field the OBU takes all that is left, so `end` starts at the end of the unit
    // and the walk finishes after it.
    std::size_t size = tu.size() - p, end = tu.size();
    if (header & 0x02) {
      std::size_t value = 0;
      int shift = 0;
      for (;; shift += 7) {
        // The shift limit allows eight size bytes (shifts 0 to 49), which keeps the shift within a
        // 64-bit value and ends the loop on a run of continuation bytes.
        if (p >= tu.size() || shift > 49) return std::nullopt;
        std::uint8_t b = tu[p++];
        value |= std::size_t(b & 0x7F) << shift;
        if (!(b & 0x80)) break;
      }
      // Compared with the bytes left instead of adding to `p` first, since a huge size could wrap
      // the sum around and pass.
      if (value > tu.size() - p) return std::nullopt;
      size = value;
      end = p + value;
    }
    // The type sits in bits 3 to 6. The header 0x32 gives 6, a frame, and is returned; 0x12 gives
    // 2 and 0x0A gives 1, so the delimiter and sequence header are stepped over.
    int type = (header >> 3) & 0x0F;
    if (type == 6) return tu.subspan(p, size);
    pos = end;
  }
  return std::nullopt;
}

// Set together by control::set_h264_decoder and read at different moments: the first two when a
// decoder is asked for, the last at each Configure. They are atomic because the readers take no
// lock.
std::atomic<bool> h264_supported{true}, h264_creatable{true}, h264_configurable{true};

// Wraps each picture uncompressed and delivers it through the callback before Encode returns.
// InitEncode only checks the codec type, as the picture size is taken anew from each frame.
class RawEncoder : public VideoEncoder {
 public:
  RawEncoder(VideoCodecType type, std::string name, bool hardware)
      : type_(type), name_(std::move(name)), hardware_(hardware) {}
  int InitEncode(const VideoCodec* codec, const Settings&) override {
    if (!codec || codec->codecType != type_) return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
    return WEBRTC_VIDEO_CODEC_OK;
  }
  int RegisterEncodeCompleteCallback(EncodedImageCallback* callback) override {
    callback_ = callback;
    return WEBRTC_VIDEO_CODEC_OK;
  }
  int Release() override {
    callback_ = nullptr;
    return WEBRTC_VIDEO_CODEC_OK;
  }
  int Encode(const VideoFrame& frame, const std::vector<VideoFrameType>* types) override {
    if (!callback_) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
    auto buffer = frame.video_frame_buffer();
    // Frames in another layout are converted here. A missing buffer and a failed conversion both
    // end as a parameter error, before `sent_` changes, so the next good frame is still a key
    // frame.
    auto picture = buffer ? buffer->ToI420() : nullptr;
    if (!picture) return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
    // The first picture is a key frame whatever was asked, because RawDecoder refuses a delta
    // before its first key. Later ones are key only if some entry of `types` asks for it; `types`
    // may be null.
    bool key = !sent_ || (types && std::find(types->begin(), types->end(),
                                             VideoFrameType::kVideoFrameKey) != types->end());
    sent_ = true;
    auto bytes = EncodedImageBuffer::Create();
    bytes->Assign(EncodeRawPicture(type_, key, *picture));
    EncodedImage image;
    image.data = bytes;
    image.rotation = frame.rotation();
    image.encoded_width = picture->width();
    image.encoded_height = picture->height();
    image.rtp_timestamp = frame.rtp_timestamp();
    image.capture_time_ms = frame.render_time_ms();
    image.frame_type = key ? VideoFrameType::kVideoFrameKey : VideoFrameType::kVideoFrameDelta;
    CodecSpecificInfo info;
    info.codecType = type_;
    return callback_->OnEncodedImage(image, &info).error == EncodedImageCallback::Result::OK
               ? WEBRTC_VIDEO_CODEC_OK
               : WEBRTC_VIDEO_CODEC_ERROR;
  }
  // The size of a raw picture follows from its width and height alone, so a target rate has
  // nothing to act on.
  void SetRates(const RateControlParameters&) override {}
  EncoderInfo GetEncoderInfo() const override {
    EncoderInfo info;
    info.implementation_name = name_;
    info.is_hardware_accelerated = hardware_;
    return info;
  }

 private:
  VideoCodecType type_;
  std::string name_;
  bool hardware_;
  EncodedImageCallback* callback_ = nullptr;
  bool sent_ = false;
};

// Unpacks raw pictures and hands each one to the callback before Decode returns. Every raw picture
// is complete in itself, yet a delta is refused until a key has been seen, so callers meet the
// same start condition as with a predicting codec.
class RawDecoder : public VideoDecoder {
 public:
  RawDecoder(VideoCodecType type, std::string name) : type_(type), name_(std::move(name)) {}
  bool Configure(const Settings& settings) override { return settings.codec_type == type_; }
  std::int32_t Decode(const EncodedImage& image, bool, std::int64_t) override {
    if (!callback_) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
    if (!image.data) return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
    // The bytes must parse for the type given at construction. Configure only compares the type
    // and does not change it.
    auto decoded =
        DecodeRawPicture(type_, std::span<const std::uint8_t>(image.data->data(), image.size()));
    if (!decoded) return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
    if (decoded->key) {
      key_seen_ = true;
    } else if (!key_seen_) {
      // A different code from the one for malformed data: the picture parsed well but came before
      // any key frame.
      return WEBRTC_VIDEO_CODEC_ERROR;
    }
    auto frame = codecs::DecodedFrame(decoded->picture, image);
    callback_->Decoded(frame);
    return WEBRTC_VIDEO_CODEC_OK;
  }
  std::int32_t RegisterDecodeCompleteCallback(DecodedImageCallback* callback) override {
    callback_ = callback;
    return WEBRTC_VIDEO_CODEC_OK;
  }
  std::int32_t Release() override {
    callback_ = nullptr;
    return WEBRTC_VIDEO_CODEC_OK;
  }
  std::string ImplementationName() const override { return name_; }

 private:
  VideoCodecType type_;
  std::string name_;
  DecodedImageCallback* callback_ = nullptr;
  bool key_seen_ = false;
};

// The internal H.264 decoder, whose configuration a test can make fail.
class GatedH264Decoder : public VideoDecoder {
 public:
  GatedH264Decoder() : inner_(codecs::CreateH264Decoder({"FFmpeg"})) {}
  bool Configure(const Settings& settings) override {
    // Read at each call, so clearing the flag also affects decoders that already exist. The inner
    // decoder is not touched when the flag is off.
    return h264_configurable && inner_->Configure(settings);
  }
  std::int32_t Decode(const EncodedImage& image, bool missing, std::int64_t render) override {
    return inner_->Decode(image, missing, render);
  }
  std::int32_t RegisterDecodeCompleteCallback(DecodedImageCallback* callback) override {
    return inner_->RegisterDecodeCompleteCallback(callback);
  }
  std::int32_t Release() override { return inner_->Release(); }
  std::string ImplementationName() const override { return inner_->ImplementationName(); }

 private:
  std::unique_ptr<VideoDecoder> inner_;
};

// Offers VP8, H.264, AV1 and VP9 in that order, which matters to callers that take the first
// fitting entry.
class SoftwareEncoderFactory : public VideoEncoderFactory {
 public:
  std::vector<SdpVideoFormat> GetSupportedFormats() const override {
    std::vector<SdpVideoFormat> out = SupportedVP8Codecs();
    for (auto& f : SupportedH264Codecs()) out.push_back(f);
    out.push_back(SdpVideoFormat("AV1", {{"profile", "0"}}, SupportedAv1ScalabilityModes()));
    for (auto& f : SupportedVP9Codecs()) out.push_back(f);
    return out;
  }
  std::unique_ptr<VideoEncoder> Create(const Environment&, const SdpVideoFormat& format) override {
    // The shared creator would also build H.265, which this list leaves out, so this check is what
    // refuses it. It also refuses profiles that are not listed, such as AV1 with profile 1.
    if (!IsCodecInList(format, GetSupportedFormats())) return nullptr;
    return CreateSoftwareVideoEncoder(format, "software", false);
  }
};

std::vector<SdpVideoFormat> platform_formats() {
  return {
      SdpVideoFormat("H264", {{"level-asymmetry-allowed", "1"},
                              {"packetization-mode", "1"},
                              {"profile-level-id", "640c1f"}}),
      SdpVideoFormat("H264", {{"level-asymmetry-allowed", "1"},
                              {"packetization-mode", "1"},
                              {"profile-level-id", "42e01f"}}),
      SdpVideoFormat("H265"),
  };
}

// Presents the shared creator's encoders under the platform's name and as hardware. H.264 comes
// from the codecs namespace and H.265 from the raw codec.
class PlatformEncoderFactory : public VideoEncoderFactory {
 public:
  std::vector<SdpVideoFormat> GetSupportedFormats() const override { return platform_formats(); }
  CodecSupport QueryCodecSupport(const SdpVideoFormat& format,
                                 std::optional<std::string>) const override {
    // The scalability mode is ignored, and the second field is true where the base class answers
    // false.
    return {IsCodecInList(format, GetSupportedFormats()), true};
  }
  std::unique_ptr<VideoEncoder> Create(const Environment&, const SdpVideoFormat& format) override {
    if (!IsCodecInList(format, GetSupportedFormats())) return nullptr;
    return CreateSoftwareVideoEncoder(format, "VideoToolbox", true);
  }
};

// The full format serves only for the list check; the decoder is then made from the codec type
// alone, so the H.264 profile does not reach it.
class PlatformDecoderFactory : public VideoDecoderFactory {
 public:
  std::vector<SdpVideoFormat> GetSupportedFormats() const override { return platform_formats(); }
  std::unique_ptr<VideoDecoder> Create(const Environment&, const SdpVideoFormat& format) override {
    if (!IsCodecInList(format, GetSupportedFormats())) return nullptr;
    return CreateSoftwareVideoDecoder(PayloadStringToCodecType(format.name), "VideoToolbox");
  }
};

// Puts off creating the real encoder until InitEncode and forwards everything to it afterwards.
// What arrives earlier is either remembered (the callback), ignored (rates) or answered with a
// fixed result.
class AdapterEncoder : public VideoEncoder {
 public:
  AdapterEncoder(const Environment& env, VideoEncoderFactory* factory, SdpVideoFormat format)
      : env_(env), factory_(factory), format_(std::move(format)) {}
  int InitEncode(const VideoCodec* codec, const Settings& settings) override {
    // The inner encoder is made once and kept for later InitEncode calls. If the factory answers
    // null, the next InitEncode tries again.
    if (!inner_) inner_ = factory_->Create(env_, format_);
    if (!inner_) return WEBRTC_VIDEO_CODEC_ERROR;
    // Registered again on every InitEncode, since an inner Release may forget the callback, as
    // RawEncoder's does. The copy kept here survives Release.
    if (callback_) inner_->RegisterEncodeCompleteCallback(callback_);
    return inner_->InitEncode(codec, settings);
  }
  int RegisterEncodeCompleteCallback(EncodedImageCallback* callback) override {
    callback_ = callback;
    return inner_ ? inner_->RegisterEncodeCompleteCallback(callback) : WEBRTC_VIDEO_CODEC_OK;
  }
  int Release() override { return inner_ ? inner_->Release() : WEBRTC_VIDEO_CODEC_OK; }
  int Encode(const VideoFrame& frame, const std::vector<VideoFrameType>* types) override {
    return inner_ ? inner_->Encode(frame, types) : WEBRTC_VIDEO_CODEC_UNINITIALIZED;
  }
  void SetRates(const RateControlParameters& p) override {
    if (inner_) inner_->SetRates(p);
  }
  EncoderInfo GetEncoderInfo() const override {
    return inner_ ? inner_->GetEncoderInfo() : EncoderInfo{"SimulcastEncoderAdapter"};
  }

 private:
  Environment env_;
  // Not owned. It is used only inside InitEncode, so the factory must live until the last such
  // call that still has an encoder to make.
  VideoEncoderFactory* factory_;
  SdpVideoFormat format_;
  EncodedImageCallback* callback_ = nullptr;
  std::unique_ptr<VideoEncoder> inner_;
};

}  // namespace

// Names compare without regard to case, then only the parameters that set a codec's variant count.
// VP8 and H.265 match on the name alone.
bool SdpVideoFormat::IsSameCodec(const SdpVideoFormat& other) const {
  if (lowercase(name) != lowercase(other.name)) return false;
  std::string n = lowercase(name);
  // Four hex digits are two bytes, so the level is left out: 640c1f and 640c2a are the same codec,
  // while 640c1f and 42e01f are not. The packetization mode must agree too, and a missing one
  // counts as 0.
  if (n == "h264") {
    // The profile is the first two bytes of the profile-level-id.
    return param(*this, "profile-level-id", "42e01f").substr(0, 4) ==
               param(other, "profile-level-id", "42e01f").substr(0, 4) &&
           param(*this, "packetization-mode", "0") == param(other, "packetization-mode", "0");
  }
  // A bare VP9 equals profile-id 0 and differs from profile-id 2.
  if (n == "vp9") return param(*this, "profile-id", "0") == param(other, "profile-id", "0");
  if (n == "av1") return param(*this, "profile", "0") == param(other, "profile", "0");
  return true;
}

std::string SdpVideoFormat::ToString() const {
  std::string out = "Codec name: " + name + ", parameters: {";
  for (const auto& [k, v] : parameters) out += " " + k + "=" + v;
  return out + " }";
}

bool IsCodecInList(const SdpVideoFormat& format, const std::vector<SdpVideoFormat>& list) {
  return std::any_of(list.begin(), list.end(),
                     [&](const SdpVideoFormat& f) { return f.IsSameCodec(format); });
}

// Two passes, so an exact match late in the list beats an entry that only shares the name. The
// result is the supported entry, not the request: H.264 with profile 4d001f against
// SupportedH264Codecs yields its first entry, 640c1f in mode 1.
std::optional<SdpVideoFormat> FuzzyMatchSdpVideoFormat(const std::vector<SdpVideoFormat>& supported,
                                                       const SdpVideoFormat& format) {
  for (const auto& f : supported) {
    if (f.IsSameCodec(format)) return f;
  }
  for (const auto& f : supported) {
    if (lowercase(f.name) == lowercase(format.name)) return f;
  }
  return std::nullopt;
}

VideoEncoderFactory::CodecSupport VideoEncoderFactory::QueryCodecSupport(
    const SdpVideoFormat& format, std::optional<std::string> scalability_mode) const {
  for (const auto& f : GetSupportedFormats()) {
    // The first entry of the same codec decides; later ones are not looked at. Asking for L3T3
    // succeeds for VP9 profile 0 in the software factory, but fails for VP8, whose entry lists no
    // modes.
    if (!f.IsSameCodec(format)) continue;
    if (!scalability_mode) return {true, false};
    bool listed = std::find(f.scalability_modes.begin(), f.scalability_modes.end(),
                            *scalability_mode) != f.scalability_modes.end();
    return {listed, false};
  }
  return {false, false};
}

VideoDecoderFactory::CodecSupport VideoDecoderFactory::QueryCodecSupport(
    const SdpVideoFormat& format, bool) const {
  return {IsCodecInList(format, GetSupportedFormats()), false};
}

// Writes tag, key flag, width and height, then the Y, U and V planes without padding. A 640x480
// picture takes 6 + 307200 + 2 * 76800 = 460806 bytes. For AV1 the result is wrapped in OBUs so
// that it looks like a temporal unit.
std::vector<std::uint8_t> EncodeRawPicture(VideoCodecType type, bool key,
                                           const I420BufferInterface& p) {
  std::vector<std::uint8_t> out;
  int w = p.width(), h = p.height(), cw = p.ChromaWidth(), ch = p.ChromaHeight();
  out.reserve(6 + std::size_t(w) * h + 2 * std::size_t(cw) * ch);
  out.push_back(codec_tag(type));
  out.push_back(key ? 1 : 0);
  put16(out, w);
  put16(out, h);
  // Copied row by row because a stride may be wider than the picture, and the padding must not
  // reach the output: the decoder expects the exact size.
  for (int y = 0; y < h; ++y)
    out.insert(out.end(), p.DataY() + y * p.StrideY(), p.DataY() + y * p.StrideY() + w);
  for (int y = 0; y < ch; ++y)
    out.insert(out.end(), p.DataU() + y * p.StrideU(), p.DataU() + y * p.StrideU() + cw);
  for (int y = 0; y < ch; ++y)
    out.insert(out.end(), p.DataV() + y * p.StrideV(), p.DataV() + y * p.StrideV() + cw);
  if (type != kVideoCodecAV1) return out;
  std::vector<std::uint8_t> tu = {0x12, 0x00};                    // temporal delimiter
  if (key) tu.insert(tu.end(), {0x0A, 0x03, 0x00, 0x00, 0x09});  // sequence header
  tu.push_back(0x32);                                             // frame OBU with a size field
  // The size covers the six-byte header as well as the planes, as both form the payload that
  // unwrap_av1 returns.
  write_leb128(tu, out.size());
  tu.insert(tu.end(), out.begin(), out.end());
  return tu;
}

// Reverses EncodeRawPicture and answers nothing for input that does not fit exactly.
std::optional<RawPicture> DecodeRawPicture(VideoCodecType type,
                                           std::span<const std::uint8_t> unit) {
  if (type == kVideoCodecAV1) {
    auto inner = unwrap_av1(unit);
    if (!inner) return std::nullopt;
    unit = *inner;
  }
  // The length is tested first, since the tag and the sizes are read from these six bytes.
  if (unit.size() < 6 || unit[0] != codec_tag(type)) return std::nullopt;
  int w = (unit[2] << 8) | unit[3], h = (unit[4] << 8) | unit[5];
  if (w <= 0 || h <= 0) return std::nullopt;
  // Rounded up so that an odd last column or row keeps its chroma: a width of 5 gives 3. This has
  // to agree with the chroma size the encoder took from its buffer.
  int cw = (w + 1) / 2, ch = (h + 1) / 2;
  std::size_t need = 6 + std::size_t(w) * h + 2 * std::size_t(cw) * ch;
  // An exact match, so both cut-off and overlong units are refused and the copies below stay
  // inside the unit. A 5x3 picture needs 6 + 15 + 2 * 3 * 2 = 33 bytes.
  if (unit.size() != need) return std::nullopt;
  auto picture = I420Buffer::Create(w, h);
  if (!picture) return std::nullopt;
  const std::uint8_t* p = unit.data() + 6;
  // The source advances by the bare width while the target advances by its stride, which may be
  // larger.
  for (int y = 0; y < h; ++y, p += w)
    std::memcpy(picture->MutableDataY() + y * picture->StrideY(), p, std::size_t(w));
  for (int y = 0; y < ch; ++y, p += cw)
    std::memcpy(picture->MutableDataU() + y * picture->StrideU(), p, std::size_t(cw));
  for (int y = 0; y < ch; ++y, p += cw)
    std::memcpy(picture->MutableDataV() + y * picture->StrideV(), p, std::size_t(cw));
  return RawPicture{picture, unit[1] == 1};
}

// Does not check the format's parameters, so factories compare it with their list first. Only
// H.264 receives the whole format; the others are chosen by name, and an unknown name gives null.
std::unique_ptr<VideoEncoder> CreateSoftwareVideoEncoder(const SdpVideoFormat& format,
                                                         std::string implementation,
                                                         bool hardware) {
  codecs::VideoCodecOptions options{std::move(implementation), hardware};
  switch (PayloadStringToCodecType(format.name)) {
    case kVideoCodecVP8:
      return codecs::CreateVp8Encoder(std::move(options));
    case kVideoCodecVP9:
      return codecs::CreateVp9Encoder(std::move(options));
    case kVideoCodecH264:
      return codecs::CreateH264Encoder(format, std::move(options));
    case kVideoCodecAV1:
    case kVideoCodecH265:
      return CreateRawVideoEncoder(PayloadStringToCodecType(format.name),
                                   std::move(options.implementation_name), hardware);
    default:
      return nullptr;
  }
}

// The counterpart of CreateSoftwareVideoEncoder with the same split. AV1 and H.265 must stay on
// the raw codec on both sides, or one could not read the other.
std::unique_ptr<VideoDecoder> CreateSoftwareVideoDecoder(VideoCodecType type,
                                                         std::string implementation) {
  codecs::VideoCodecOptions options{std::move(implementation)};
  switch (type) {
    case kVideoCodecVP8:
      return codecs::CreateVp8Decoder(std::move(options));
    case kVideoCodecVP9:
      return codecs::CreateVp9Decoder(std::move(options));
    case kVideoCodecH264:
      return codecs::CreateH264Decoder(std::move(options));
    case kVideoCodecAV1:
    case kVideoCodecH265:
      return CreateRawVideoDecoder(type, std::move(options.implementation_name));
    default:
      return nullptr;
  }
}

VideoCodecType PayloadStringToCodecType(const std::string& name) {
  std::string n = lowercase(name);
  if (n == "vp8") return kVideoCodecVP8;
  if (n == "vp9") return kVideoCodecVP9;
  if (n == "av1") return kVideoCodecAV1;
  if (n == "h264") return kVideoCodecH264;
  if (n == "h265") return kVideoCodecH265;
  // An unknown name is not an error here; the creators turn this value into null.
  return kVideoCodecGeneric;
}

std::unique_ptr<VideoEncoder> CreateRawVideoEncoder(VideoCodecType type, std::string implementation,
                                                    bool hardware) {
  return std::make_unique<RawEncoder>(type, std::move(implementation), hardware);
}

std::unique_ptr<VideoDecoder> CreateRawVideoDecoder(VideoCodecType type,
                                                    std::string implementation) {
  return std::make_unique<RawDecoder>(type, std::move(implementation));
}

std::vector<SdpVideoFormat> SupportedVP8Codecs() { return {SdpVideoFormat("VP8")}; }

std::vector<SdpVideoFormat> SupportedH264Codecs() {
  std::vector<std::string> modes = {"L1T1", "L1T2", "L1T3"};
  auto h264 = [&](const char* profile, const char* mode) {
    return SdpVideoFormat("H264",
                          {{"level-asymmetry-allowed", "1"},
                           {"packetization-mode", mode},
                           {"profile-level-id", profile}},
                          modes);
  };
  // The order is a preference, as FuzzyMatchSdpVideoFormat falls back to the first entry of that
  // name: profile 640c before 42e0, and mode 1 before mode 0.
  return {h264("640c1f", "1"), h264("640c1f", "0"), h264("42e01f", "1"), h264("42e01f", "0")};
}

std::vector<SdpVideoFormat> SupportedVP9Codecs() {
  std::vector<std::string> modes = {"L1T1", "L1T2", "L1T3", "L2T1", "L2T2", "L3T3"};
  return {SdpVideoFormat("VP9", {{"profile-id", "0"}}, modes),
          SdpVideoFormat("VP9", {{"profile-id", "2"}}, modes)};
}

// Starts from the encoder list, drops the scalability modes and adds profile 1, which can
// therefore be matched for decoding but not for encoding.
std::vector<SdpVideoFormat> SupportedVP9DecoderCodecs() {
  auto out = SupportedVP9Codecs();
  for (auto& f : out) f.scalability_modes.clear();
  out.push_back(SdpVideoFormat("VP9", {{"profile-id", "1"}}));
  return out;
}

std::vector<std::string> SupportedAv1ScalabilityModes() { return {"L1T1", "L1T2", "L1T3"}; }

std::unique_ptr<VideoEncoderFactory> CreateBuiltinSoftwareVideoEncoderFactory() {
  return std::make_unique<SoftwareEncoderFactory>();
}

bool H264Decoder::IsSupported() { return h264_supported; }

std::unique_ptr<VideoDecoder> H264Decoder::Create() {
  // Kept apart from IsSupported, so a test can have H.264 reported as supported and still get null
  // here.
  if (!h264_supported || !h264_creatable) return nullptr;
  return std::make_unique<GatedH264Decoder>();
}

std::unique_ptr<VideoEncoderFactory> ObjCVideoEncoderFactory() {
  return std::make_unique<PlatformEncoderFactory>();
}

std::unique_ptr<VideoDecoderFactory> ObjCVideoDecoderFactory() {
  return std::make_unique<PlatformDecoderFactory>();
}

// Does not call the factory yet, so a format it cannot make shows up as an error from InitEncode
// and not as null here. `primary` stays owned by the caller.
std::unique_ptr<VideoEncoder> CreateSimulcastEncoderAdapter(const Environment& env,
                                                            VideoEncoderFactory* primary,
                                                            const SdpVideoFormat& format) {
  return std::make_unique<AdapterEncoder>(env, primary, format);
}

namespace control {
// Three separate stores, so a thread creating a decoder meanwhile may see a mix of old and new
// values. Set them before decoders are made; existing ones notice only `configurable`.
void set_h264_decoder(bool supported, bool creatable, bool configurable) {
  h264_supported = supported;
  h264_creatable = creatable;
  h264_configurable = configurable;
}
}  // namespace control

}  // namespace webrtc
