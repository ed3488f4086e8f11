/*
 * Chooses a video encoder or decoder for an SDP format from software codecs, the platform's codecs
 * and, for encoding, a pass-through for frames that are already encoded. A format parameter may
 * name the wanted encoder backend; it is read first and stripped before formats are compared.
 * VideoEncoderFactory::Create checks the advertised list and builds a simulcast adapter, which
 * obtains its encoders from the internal factory. Outside the pass-through case a guard wraps the
 * adapter and drops pre-encoded frames. Decoders are sought on the platform first and then among
 * the built-in ones.
 */
#include "fenla_rtc/video_encoder_factory.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>

#include "fenla_rtc/encoded_video_frame_buffer.h"
#include "fenla_rtc/passthrough_video_encoder.h"
#include "webrtc/logging.h"

namespace fenla_rtc {

namespace {

// Shared by all guard encoders in the process, so the warning appears once however many of them
// drop frames; atomic because they may run on different threads.
std::atomic<bool> dropped_pre_encoded{false};

std::string lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char may hold.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

// Codec names as the pass-through formats are matched: any case, H265 and HEVC alike.
std::string canonical_name(const std::string& name) {
  std::string n = lower(name);
  return n == "hevc" ? "h265" : n;
}

// Relies on the enum's numbers: Hardware 2 to VideoToolbox 5 count, while Software 1 and
// Preencoded 6 fall outside. A new hardware backend has to be numbered within the range or be
// added here.
bool is_hardware(VideoEncoderBackend kind) {
  return kind >= VideoEncoderBackend::Hardware && kind <= VideoEncoderBackend::VideoToolbox;
}

// A wish for Hardware is met by any hardware kind, but a wish for Nvenc is met by Nvenc alone, not
// by a listed VideoToolbox.
bool kind_matches(VideoEncoderBackend listed, VideoEncoderBackend wanted) {
  return wanted == VideoEncoderBackend::Hardware ? is_hardware(listed) : listed == wanted;
}

webrtc::SdpVideoFormat with_backend(webrtc::SdpVideoFormat format, const char* name) {
  format.parameters[kEncoderBackendParameter] = name;
  return format;
}

}  // namespace

// Names are matched exactly, in lower case. An unknown name, "auto" included, gives the same empty
// result as a missing parameter, so callers treat it as no preference.
std::optional<VideoEncoderBackend> encoder_backend_of(const webrtc::SdpVideoFormat& format) {
  auto it = format.parameters.find(kEncoderBackendParameter);
  if (it == format.parameters.end()) return std::nullopt;
  static const std::pair<const char*, VideoEncoderBackend> kNames[] = {
      {"nvenc", VideoEncoderBackend::Nvenc},
      {"vaapi", VideoEncoderBackend::Vaapi},
      {"videotoolbox", VideoEncoderBackend::VideoToolbox},
      {"software", VideoEncoderBackend::Software},
      {"hardware", VideoEncoderBackend::Hardware},
      {"preencoded", VideoEncoderBackend::Preencoded},
  };
  for (const auto& [name, backend] : kNames) {
    if (it->second == name) return backend;
  }
  return std::nullopt;
}

// The reverse of encoder_backend_of for every backend but Auto; a name added to one must be added
// to the other.
const char* encoder_backend_name(VideoEncoderBackend backend) {
  switch (backend) {
    case VideoEncoderBackend::Software:
      return "software";
    case VideoEncoderBackend::Hardware:
      return "hardware";
    case VideoEncoderBackend::Nvenc:
      return "nvenc";
    case VideoEncoderBackend::Vaapi:
      return "vaapi";
    case VideoEncoderBackend::VideoToolbox:
      return "videotoolbox";
    case VideoEncoderBackend::Preencoded:
      return "preencoded";
    default:
      return "auto";
  }
}

// Works on its own copy, so the caller's format keeps the parameter; without the parameter nothing
// changes.
webrtc::SdpVideoFormat strip_backend(webrtc::SdpVideoFormat format) {
  format.parameters.erase(kEncoderBackendParameter);
  return format;
}

std::unique_ptr<webrtc::VideoEncoderFactory> CreateObjCVideoEncoderFactory() {
  // RTCVideoEncoderFactorySimulcast over the default factory, as the platform builds it.
  return webrtc::ObjCVideoEncoderFactory();
}

std::unique_ptr<webrtc::VideoDecoderFactory> CreateObjCVideoDecoderFactory() {
  return webrtc::ObjCVideoDecoderFactory();
}

int EncodedFrameGuardEncoder::Encode(const webrtc::VideoFrame& frame,
                                     const std::vector<webrtc::VideoFrameType>* types) {
  // Tests whether the buffer holds an already encoded frame, which the wrapped encoder is not to
  // receive.
  if (EncodedVideoFrameBuffer::FromNative(frame.video_frame_buffer())) {
    if (!dropped_pre_encoded.exchange(true)) {
      RTC_LOG(LS_WARNING) << "Dropping pre-encoded access unit sent to a non pass-through "
                             "encoder; waiting for the sender to switch onto the pass-through "
                             "backend";
    }
    // Reports success so that the caller does not see a failed encoder; the frame just produces no
    // output.
    return webrtc::WEBRTC_VIDEO_CODEC_OK;
  }
  return inner_->Encode(frame, types);
}

// --- the internal factory ---------------------------------------------------------------------

VideoEncoderFactory::InternalFactory::InternalFactory()
    : software_(webrtc::CreateBuiltinSoftwareVideoEncoderFactory()) {
  // The list order is the order in which Create and QueryCodecSupport try factories. The
  // pass-through may stand first because the loops that look for a real encoder skip it.
  factories_.push_back(
      {VideoEncoderBackend::Preencoded, std::make_unique<PassthroughVideoEncoderFactory>()});
  factories_.push_back({VideoEncoderBackend::VideoToolbox, CreateObjCVideoEncoderFactory()});
  // The variable only leads to a log line; the list of factories is the same whatever its value.
  if (const char* value = std::getenv("FENLA_PREFERRED_HW_ENCODER")) {
    std::string v = value;
    if (v == "nvenc") {
      RTC_LOG(LS_WARNING) << "FENLA_PREFERRED_HW_ENCODER=nvenc requested, but NVENC support is "
                             "not compiled in; falling back to other encoders.";
    } else if (v == "vaapi") {
      RTC_LOG(LS_WARNING) << "FENLA_PREFERRED_HW_ENCODER=vaapi requested, but VAAPI support is "
                             "not compiled in; falling back to other encoders.";
    } else {
      RTC_LOG(LS_WARNING) << "Ignoring invalid FENLA_PREFERRED_HW_ENCODER=\"" << v
                          << "\"; expected \"nvenc\" or \"vaapi\".";
    }
  }
}

bool VideoEncoderFactory::InternalFactory::serves(const Listed& listed,
                                                  const webrtc::SdpVideoFormat& stripped) const {
  for (const auto& f : listed.factory->GetSupportedFormats()) {
    // The pass-through is matched by codec name alone, so "HEVC" finds "H265" and the profile
    // plays no part. Real encoders must also agree on the codec parameters that IsSameCodec
    // compares.
    if (listed.kind == VideoEncoderBackend::Preencoded
            ? canonical_name(f.name) == canonical_name(stripped.name)
            : f.IsSameCodec(stripped)) {
      return true;
    }
  }
  return false;
}

std::vector<webrtc::SdpVideoFormat> VideoEncoderFactory::InternalFactory::GetSupportedFormats()
    const {
  std::vector<webrtc::SdpVideoFormat> out;
  for (const auto& f : software_->GetSupportedFormats()) {
    // Only repeated software formats are removed; those of the other factories are appended below
    // without this check.
    bool taken = std::any_of(out.begin(), out.end(), [&](const auto& o) {
      return o.name == f.name && o.parameters == f.parameters;
    });
    if (!taken) out.push_back(f);
  }
  for (const auto& listed : factories_) {
    if (listed.kind == VideoEncoderBackend::Preencoded) continue;
    for (const auto& f : listed.factory->GetSupportedFormats()) out.push_back(f);
  }
  if (out.empty()) return out;
  // A snapshot of the real encoders' formats. Pass-through formats are checked against it and not
  // against the growing list, so one pass-through entry cannot justify another.
  std::vector<webrtc::SdpVideoFormat> gathered = out;
  for (const auto& listed : factories_) {
    if (listed.kind != VideoEncoderBackend::Preencoded) continue;
    for (const auto& f : listed.factory->GetSupportedFormats()) {
      // A pass-through format is offered only if a real encoder names the same codec.
      bool named = std::any_of(gathered.begin(), gathered.end(), [&](const auto& g) {
        return canonical_name(g.name) == canonical_name(f.name);
      });
      if (named) out.push_back(f);
    }
  }
  return out;
}

std::vector<webrtc::SdpVideoFormat> VideoEncoderFactory::InternalFactory::GetImplementations()
    const {
  std::vector<webrtc::SdpVideoFormat> out;
  for (const auto& listed : factories_) {
    if (listed.kind == VideoEncoderBackend::Preencoded) continue;
    for (const auto& f : listed.factory->GetImplementations()) {
      // A VideoToolbox format is listed twice, marked "videotoolbox" and then "hardware", so that
      // either wish finds it. Software formats follow at the end.
      out.push_back(with_backend(f, encoder_backend_name(listed.kind)));
      if (listed.kind == VideoEncoderBackend::Nvenc || listed.kind == VideoEncoderBackend::Vaapi ||
          listed.kind == VideoEncoderBackend::VideoToolbox) {
        out.push_back(with_backend(f, "hardware"));
      }
    }
  }
  for (const auto& f : software_->GetSupportedFormats()) out.push_back(with_backend(f, "software"));
  return out;
}

webrtc::VideoEncoderFactory::CodecSupport VideoEncoderFactory::InternalFactory::QueryCodecSupport(
    const webrtc::SdpVideoFormat& format, std::optional<std::string> scalability_mode) const {
  auto backend = encoder_backend_of(format);
  auto stripped = strip_backend(format);
  // Finds the software factory's own entry closest to the request; the query then uses that entry
  // instead of the caller's format.
  auto software_match =
      webrtc::FuzzyMatchSdpVideoFormat(software_->GetSupportedFormats(), stripped);
  std::optional<CodecSupport> software_answer;
  if (software_match) {
    auto answer = software_->QueryCodecSupport(*software_match, scalability_mode);
    software_answer = CodecSupport{answer.is_supported, answer.is_power_efficient};
  }
  if (backend == VideoEncoderBackend::Software && software_answer &&
      software_answer->is_supported) {
    return *software_answer;
  }
  if (backend && *backend != VideoEncoderBackend::Software) {
    for (const auto& listed : factories_) {
      // Answers from the format alone; the scalability mode is looked at only in the software
      // query.
      if (kind_matches(listed.kind, *backend) && serves(listed, stripped)) return {true, true};
    }
  }
  if (software_answer && software_answer->is_supported) return *software_answer;
  for (const auto& listed : factories_) {
    if (listed.kind == VideoEncoderBackend::Preencoded) continue;
    for (const auto& f : listed.factory->GetSupportedFormats()) {
      if (f.IsSameCodec(stripped)) return {true, true};
    }
  }
  // Reached when software has no matching entry or has said no; in the second case its own answer
  // is returned.
  return software_answer.value_or(CodecSupport{false, false});
}

std::unique_ptr<webrtc::VideoEncoder> VideoEncoderFactory::InternalFactory::Create(
    const webrtc::Environment& env, const webrtc::SdpVideoFormat& format) {
  auto backend = encoder_backend_of(format);
  auto stripped = strip_backend(format);
  // Dereferences backend, so it may be called only in the branches where one was named.
  auto fallback_warning = [&] {
    RTC_LOG(LS_WARNING) << "Requested video encoder backend " << encoder_backend_name(*backend)
                        << " is unavailable for " << stripped.name
                        << "; falling back to another compatible encoder.";
  };
  if (backend == VideoEncoderBackend::Software) {
    if (auto match = webrtc::FuzzyMatchSdpVideoFormat(software_->GetSupportedFormats(), stripped)) {
      if (auto encoder = software_->Create(env, *match)) return encoder;
    }
    fallback_warning();
  } else if (backend) {
    // A wish for nvenc matches no kind in the list built by the constructor, so it ends in the
    // warning and goes on to the general search, where VideoToolbox comes before software.
    for (const auto& listed : factories_) {
      if (!kind_matches(listed.kind, *backend) || !serves(listed, stripped)) continue;
      if (auto encoder = listed.factory->Create(env, stripped)) return encoder;
    }
    // VideoEncoderFactory::Create leaves out the guard for this backend, so a real encoder made
    // here would be handed encoded frames instead of pictures.
    if (backend == VideoEncoderBackend::Preencoded) {
      RTC_LOG(LS_ERROR) << "Pre-encoded pass-through encoder is unavailable for " << stripped.name
                        << "; refusing to fall back to a real encoder.";
      return nullptr;
    }
    fallback_warning();
  }
  // Serves requests without a backend as well as those whose named backend failed. The platform's
  // encoder is preferred to software when it lists the codec.
  for (const auto& listed : factories_) {
    if (listed.kind == VideoEncoderBackend::Preencoded) continue;
    for (const auto& f : listed.factory->GetSupportedFormats()) {
      if (f.IsSameCodec(stripped)) return listed.factory->Create(env, stripped);
    }
  }
  if (auto match = webrtc::FuzzyMatchSdpVideoFormat(software_->GetSupportedFormats(), stripped)) {
    return software_->Create(env, *match);
  }
  RTC_LOG(LS_ERROR) << "No VideoEncoder found for " << stripped.name;
  return nullptr;
}

std::unique_ptr<webrtc::VideoEncoder> VideoEncoderFactory::Create(
    const webrtc::Environment& env, const webrtc::SdpVideoFormat& format) {
  if (!webrtc::IsCodecInList(format, internal_->GetSupportedFormats())) return nullptr;
  // The format goes in with its backend parameter, which InternalFactory::Create needs to read.
  // The adapter gets a bare pointer to internal_, so this factory must outlive the encoders it
  // makes.
  auto adapter = webrtc::CreateSimulcastEncoderAdapter(env, internal_.get(), format);
  // Returned without the guard, which would drop the very frames this backend exists for.
  if (encoder_backend_of(format) == VideoEncoderBackend::Preencoded) return adapter;
  return std::make_unique<EncodedFrameGuardEncoder>(std::move(adapter));
}

// --- decoders ---------------------------------------------------------------------------------

VideoDecoderFactory::VideoDecoderFactory() { platform_.push_back(CreateObjCVideoDecoderFactory()); }

// Configuring the internal H.264 decoder loads FFmpeg's tree of codec libraries: asked on first
// need, not when the factory is made, so a call that never meets H.264 never loads them.
bool VideoDecoderFactory::internal_h264() const {
  // Runs once per factory, and concurrent callers wait for it; later calls return the stored
  // result, a failure included.
  std::call_once(h264_checked_, [this] {
    if (webrtc::H264Decoder::IsSupported()) {
      auto decoder = webrtc::H264Decoder::Create();
      if (!decoder) {
        RTC_LOG(LS_WARNING) << "H264Decoder::Create() returned null";
      } else {
        // Creating a decoder does not prove that FFmpeg has the codec, so a trial decoder is
        // configured and then thrown away.
        h264_ = decoder->Configure({1, webrtc::kVideoCodecH264});
        if (!h264_) {
          RTC_LOG(LS_WARNING)
              << "Internal H264 decoder failed to configure; FFmpeg likely lacks the H.264 codec";
        }
      }
    } else {
      RTC_LOG(LS_WARNING) << "Internal H264 decoder not compiled in (WEBRTC_USE_H264 off)";
    }
    if (!h264_) {
      RTC_LOG(LS_WARNING) << "Internal H264 decoder is unavailable, not advertising its formats";
    }
  });
  return h264_;
}

std::vector<webrtc::SdpVideoFormat> VideoDecoderFactory::GetSupportedFormats() const {
  std::vector<webrtc::SdpVideoFormat> out;
  for (const auto& p : platform_) {
    for (const auto& f : p->GetSupportedFormats()) out.push_back(f);
  }
  out.push_back(webrtc::SdpVideoFormat("VP8"));
  for (const auto& f : webrtc::SupportedVP9DecoderCodecs()) out.push_back(f);
  // Asking for the list is enough to run the one-time H.264 check.
  if (internal_h264()) {
    for (auto f : webrtc::SupportedH264Codecs()) {
      // The loop variable is a copy, so clearing its modes leaves the library's entry alone; H.264
      // is listed here without scalability modes.
      f.scalability_modes.clear();
      out.push_back(f);
    }
  }
  out.push_back(
      webrtc::SdpVideoFormat("AV1", {{"profile", "0"}}, webrtc::SupportedAv1ScalabilityModes()));
  return out;
}

webrtc::VideoDecoderFactory::CodecSupport VideoDecoderFactory::QueryCodecSupport(
    const webrtc::SdpVideoFormat& format, bool reference_scaling) const {
  std::string n = lower(format.name);
  // Reference scaling is accepted only for VP9 and AV1; other codecs are turned down before the
  // format list is built. The second value, power efficiency, is false in either answer.
  if (reference_scaling && n != "vp9" && n != "av1") return {false, false};
  return {webrtc::IsCodecInList(format, GetSupportedFormats()), false};
}

std::unique_ptr<webrtc::VideoDecoder> VideoDecoderFactory::Create(
    const webrtc::Environment& env, const webrtc::SdpVideoFormat& format) {
  for (const auto& p : platform_) {
    for (const auto& f : p->GetSupportedFormats()) {
      if (f.IsSameCodec(format)) return p->Create(env, format);
    }
  }
  std::string n = lower(format.name);
  // A second try for H.264 that disregards the packetization mode. If the request says "0" and the
  // platform lists "1", the copy takes "1" and matches when the profile agrees; if the platform
  // lists none, the copy drops it as well. The decoder is then made from the copy.
  if (n == "h264") {
    for (const auto& p : platform_) {
      for (const auto& f : p->GetSupportedFormats()) {
        if (lower(f.name) != "h264") continue;
        webrtc::SdpVideoFormat copy = format;
        auto mode = f.parameters.find("packetization-mode");
        if (mode != f.parameters.end()) {
          copy.parameters["packetization-mode"] = mode->second;
        } else {
          copy.parameters.erase("packetization-mode");
        }
        if (copy.IsSameCodec(f)) return p->Create(env, copy);
      }
    }
  }
  // From here on the codec name alone decides, in any case; the profile is not compared.
  if (n == "vp8") return webrtc::CreateSoftwareVideoDecoder(webrtc::kVideoCodecVP8, "libvpx");
  if (n == "vp9") return webrtc::CreateSoftwareVideoDecoder(webrtc::kVideoCodecVP9, "libvpx");
  // The name is tested first, so requests for other codecs do not start the H.264 check.
  if (n == "h264" && internal_h264()) return webrtc::H264Decoder::Create();
  if (n == "av1") return webrtc::CreateSoftwareVideoDecoder(webrtc::kVideoCodecAV1, "dav1d");
  RTC_LOG(LS_ERROR) << "No VideoDecoder found for " << format.name;
  return nullptr;
}

}  // namespace fenla_rtc
