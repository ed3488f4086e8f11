/*
 * Copies RTP settings field by field between the flat records of the call interface and the
 * library's structures, and builds the sender, receiver and transceiver wrappers on those copies.
 * Settings read from the library pass through the from_native functions, settings written to it
 * through the to_native ones, and a refusal comes back as serialized error text. Sender, receiver
 * and stream wrappers are made anew on each call, while tracks are looked up in the shared
 * runtime. A selector installed on a video sender steers it to one encoder backend by marking the
 * current format.
 */
#include "fenla_rtc/rtp_sender.h"

#include "fenla_rtc/rtc_error.h"
#include "fenla_rtc/video_encoder_factory.h"
#include "fenla_rtc/webrtc.h"
#include "webrtc/logging.h"

namespace fenla_rtc {

namespace {

// The value is dropped when the flag is false, so a number left over in a record never reaches the
// library: flagged(false, 5) is empty, flagged(true, 5) holds 5.
template <class T>
std::optional<T> flagged(bool has, T value) {
  return has ? std::optional<T>(value) : std::nullopt;
}

// The casts carry the bare number across, so the record enums must keep the library's numbering.
// The same holds for the other enum casts here.
webrtc::RtcpFeedback to_native_feedback(const RtcpFeedback& f) {
  webrtc::RtcpFeedback out;
  out.type = webrtc::RtcpFeedbackType(f.feedback_type);
  out.message_type = flagged(f.has_message_type, webrtc::RtcpFeedbackMessageType(f.message_type));
  return out;
}

RtcpFeedback from_native_feedback(const webrtc::RtcpFeedback& f) {
  RtcpFeedback out;
  out.feedback_type = RtcpFeedbackType(f.type);
  out.has_message_type = f.message_type.has_value();
  // GENERIC_NACK only fills the field when there is no message type; has_message_type tells the
  // two cases apart.
  out.message_type = RtcpFeedbackMessageType(f.message_type.value_or(webrtc::RtcpFeedbackMessageType::GENERIC_NACK));
  return out;
}

// The parts every codec record shares, to the library: the first occurrence of a key wins.
template <class Record>
void to_native_codec(const Record& c, webrtc::RtpCodec& out) {
  // The record's mime_type is not copied, since the library offers it through a method,
  // mime_type(), and has no field set here.
  out.name = c.name;
  out.kind = webrtc::MediaType(c.kind);
  out.clock_rate = flagged(c.has_clock_rate, int(c.clock_rate));
  out.num_channels = flagged(c.has_num_channels, int(c.num_channels));
  for (const auto& f : c.rtcp_feedback) out.rtcp_feedback.push_back(to_native_feedback(f));
  for (const auto& p : c.parameters) out.parameters.emplace(p.key, p.value);
}

// Serves both codec records because they share these field names. The payload type is left to the
// callers, as one record holds it plainly and the other as a flagged optional.
template <class Record>
void from_native_codec(const webrtc::RtpCodec& c, Record& out) {
  out.mime_type = c.mime_type();
  out.name = c.name;
  out.kind = MediaType(c.kind);
  out.has_clock_rate = c.clock_rate.has_value();
  out.clock_rate = c.clock_rate.value_or(0);
  out.has_num_channels = c.num_channels.has_value();
  out.num_channels = c.num_channels.value_or(0);
  // Both lists are appended to, so the record must come in empty, as both callers pass it.
  for (const auto& f : c.rtcp_feedback) out.rtcp_feedback.push_back(from_native_feedback(f));
  for (const auto& [k, v] : c.parameters) out.parameters.push_back({k, v});
}

}  // namespace

webrtc::RtpEncodingParameters to_native_rtp_encoding_paramters(const RtpEncodingParameters& e) {
  webrtc::RtpEncodingParameters p;
  p.ssrc = flagged(e.has_ssrc, e.ssrc);
  p.bitrate_priority = e.bitrate_priority;
  p.network_priority = webrtc::Priority(e.network_priority);
  p.max_bitrate_bps = flagged(e.has_max_bitrate_bps, int(e.max_bitrate_bps));
  p.min_bitrate_bps = flagged(e.has_min_bitrate_bps, int(e.min_bitrate_bps));
  p.max_framerate = flagged(e.has_max_framerate, e.max_framerate);
  p.num_temporal_layers = flagged(e.has_num_temporal_layers, int(e.num_temporal_layers));
  p.scale_resolution_down_by = flagged(e.has_scale_resolution_down_by, e.scale_resolution_down_by);
  p.scalability_mode = flagged(e.has_scalability_mode, e.scalability_mode);
  p.active = e.active;
  p.rid = e.rid;
  p.adaptive_ptime = e.adaptive_ptime;
  return p;
}

RtpEncodingParameters from_native_rtp_encoding_parameters(const webrtc::RtpEncodingParameters& p) {
  RtpEncodingParameters e;
  e.has_ssrc = p.ssrc.has_value();
  e.ssrc = p.ssrc.value_or(0);
  e.bitrate_priority = p.bitrate_priority;
  e.network_priority = Priority(p.network_priority);
  e.has_max_bitrate_bps = p.max_bitrate_bps.has_value();
  e.max_bitrate_bps = p.max_bitrate_bps.value_or(0);
  e.has_min_bitrate_bps = p.min_bitrate_bps.has_value();
  e.min_bitrate_bps = p.min_bitrate_bps.value_or(0);
  e.has_max_framerate = p.max_framerate.has_value();
  e.max_framerate = p.max_framerate.value_or(0);
  e.has_num_temporal_layers = p.num_temporal_layers.has_value();
  e.num_temporal_layers = p.num_temporal_layers.value_or(0);
  e.has_scale_resolution_down_by = p.scale_resolution_down_by.has_value();
  // 0 here means unset and is no usable scale. It does no harm on the way back, because the false
  // flag makes to_native_rtp_encoding_paramters leave the optional empty.
  e.scale_resolution_down_by = p.scale_resolution_down_by.value_or(0);
  e.has_scalability_mode = p.scalability_mode.has_value();
  e.scalability_mode = p.scalability_mode.value_or("");
  e.active = p.active;
  e.rid = p.rid;
  e.adaptive_ptime = p.adaptive_ptime;
  return e;
}

webrtc::RtpCodecParameters to_native_rtp_codec_parameters(const RtpCodecParameters& codec) {
  webrtc::RtpCodecParameters out;
  to_native_codec(codec, out);
  out.payload_type = codec.payload_type;
  return out;
}

RtpCodecParameters from_native_rtp_codec_parameters(const webrtc::RtpCodecParameters& codec) {
  RtpCodecParameters out;
  from_native_codec(codec, out);
  out.payload_type = codec.payload_type;
  return out;
}

webrtc::RtpCodecCapability to_native_rtp_codec_capability(const RtpCodecCapability& codec) {
  webrtc::RtpCodecCapability out;
  to_native_codec(codec, out);
  // Unlike the payload type of RtpCodecParameters, this one is only a wish and may be absent.
  out.preferred_payload_type =
      flagged(codec.has_preferred_payload_type, int(codec.preferred_payload_type));
  return out;
}

RtpCodecCapability from_native_rtp_codec_capability(const webrtc::RtpCodecCapability& codec) {
  RtpCodecCapability out;
  from_native_codec(codec, out);
  out.has_preferred_payload_type = codec.preferred_payload_type.has_value();
  out.preferred_payload_type = codec.preferred_payload_type.value_or(0);
  return out;
}

webrtc::RtpParameters to_native_rtp_parameters(const RtpParameters& p) {
  webrtc::RtpParameters out;
  // The library compares this id with the one from its latest GetParameters, so a caller has to
  // read the parameters, change that record and write it back rather than build one from nothing.
  out.transaction_id = p.transaction_id;
  out.mid = p.mid;
  for (const auto& c : p.codecs) out.codecs.push_back(to_native_rtp_codec_parameters(c));
  // Filled by position: uri, id, encrypt must stay in this order here and in
  // from_native_rtp_parameters.
  for (const auto& h : p.header_extensions) out.header_extensions.push_back({h.uri, h.id, h.encrypt});
  for (const auto& e : p.encodings) out.encodings.push_back(to_native_rtp_encoding_paramters(e));
  out.rtcp.ssrc = flagged(p.rtcp.has_ssrc, p.rtcp.ssrc);
  out.rtcp.cname = p.rtcp.cname;
  out.rtcp.reduced_size = p.rtcp.reduced_size;
  out.rtcp.mux = p.rtcp.mux;
  out.degradation_preference = flagged(p.has_degradation_preference,
                                       webrtc::DegradationPreference(p.degradation_preference));
  return out;
}

RtpParameters from_native_rtp_parameters(const webrtc::RtpParameters& p) {
  RtpParameters out;
  out.transaction_id = p.transaction_id;
  out.mid = p.mid;
  for (const auto& c : p.codecs) out.codecs.push_back(from_native_rtp_codec_parameters(c));
  for (const auto& h : p.header_extensions) out.header_extensions.push_back({h.uri, h.id, h.encrypt});
  for (const auto& e : p.encodings) out.encodings.push_back(from_native_rtp_encoding_parameters(e));
  out.rtcp.has_ssrc = p.rtcp.ssrc.has_value();
  out.rtcp.ssrc = p.rtcp.ssrc.value_or(0);
  out.rtcp.cname = p.rtcp.cname;
  out.rtcp.reduced_size = p.rtcp.reduced_size;
  out.rtcp.mux = p.rtcp.mux;
  out.has_degradation_preference = p.degradation_preference.has_value();
  // DISABLED is a filler for the unset case, so check has_degradation_preference before reading it
  // as a choice.
  out.degradation_preference = DegradationPreference(p.degradation_preference.value_or(webrtc::DegradationPreference::DISABLED));
  return out;
}

RtpCapabilities from_native_rtp_capabilities(const webrtc::RtpCapabilities& capabilities) {
  RtpCapabilities out;
  for (const auto& c : capabilities.codecs) out.codecs.push_back(from_native_rtp_codec_capability(c));
  for (const auto& h : capabilities.header_extensions) {
    RtpHeaderExtensionCapability ext;
    ext.uri = h.uri;
    ext.has_preferred_id = h.preferred_id.has_value();
    ext.preferred_id = h.preferred_id.value_or(0);
    ext.preferred_encrypt = h.preferred_encrypt;
    ext.direction = RtpTransceiverDirection(h.direction);
    out.header_extensions.push_back(std::move(ext));
  }
  for (auto f : capabilities.fec) out.fec.push_back(FecMechanism(f));
  return out;
}

webrtc::RtpTransceiverInit to_native_rtp_transceiver_init(const RtpTransceiverInit& init) {
  webrtc::RtpTransceiverInit out;
  out.direction = webrtc::RtpTransceiverDirection(init.direction);
  out.stream_ids = init.stream_ids;
  for (const auto& e : init.send_encodings)
    out.send_encodings.push_back(to_native_rtp_encoding_paramters(e));
  return out;
}

namespace {

// Remembers the last reported format and whether there is still something to ask for. Say the
// backend is VideoToolbox and a plain H264 format is reported: matched_ becomes false, the next
// bitrate or resolution callback returns that format marked "videotoolbox", and later callbacks
// return nothing until another encoder is reported.
class FixedVideoEncoderSelector : public webrtc::VideoEncoderFactory::EncoderSelectorInterface {
 public:
  explicit FixedVideoEncoderSelector(VideoEncoderBackend backend) : backend_(backend) {}

  void OnCurrentEncoder(const webrtc::SdpVideoFormat& format) override {
    current_ = format;
    // The comparison is exact. A format without the parameter gives an empty optional, which
    // equals no backend and so counts as unmatched.
    matched_ = encoder_backend_of(format) == backend_;
  }
  std::optional<webrtc::SdpVideoFormat> OnAvailableBitrate(const webrtc::DataRate&) override {
    return ask_once();
  }
  std::optional<webrtc::SdpVideoFormat> OnResolutionChange(
      const webrtc::RenderResolution&) override {
    return ask_once();
  }
  std::optional<webrtc::SdpVideoFormat> OnEncoderBroken() override {
    // Before the first report there is no format to mark. After it, this answers even when
    // matched_ is already set, unlike ask_once, and sets the flag so that the bitrate and
    // resolution callbacks stay quiet.
    if (!current_) return std::nullopt;
    matched_ = true;
    return backend_format();
  }

 private:
  std::optional<webrtc::SdpVideoFormat> ask_once() {
    if (matched_ || !current_) return std::nullopt;
    // Set before the switch has happened, so a stream of bitrate updates does not repeat the
    // request. A later OnCurrentEncoder computes it afresh.
    matched_ = true;
    return backend_format();
  }
  // Dereferences current_, so callers must check it first, as both do. The other parameters of the
  // format are kept, so the codec's settings survive the switch.
  webrtc::SdpVideoFormat backend_format() const {
    webrtc::SdpVideoFormat format = *current_;
    format.parameters[kEncoderBackendParameter] = encoder_backend_name(backend_);
    return format;
  }

  const VideoEncoderBackend backend_;
  bool matched_ = false;
  std::optional<webrtc::SdpVideoFormat> current_;
};

std::shared_ptr<MediaStreamTrack> track_of(
    const std::shared_ptr<RtcRuntime>& runtime,
    const webrtc::scoped_refptr<webrtc::MediaStreamTrackInterface>& track) {
  // The runtime is asked only for a real track; a sender or receiver without one yields an empty
  // pointer.
  if (!track) return nullptr;
  return runtime->get_or_create_media_stream_track(track);
}

}  // namespace

// Not meant for Auto: its name "auto" is one that encoder_backend_of does not recognise, so no
// reported format could match.
std::unique_ptr<webrtc::VideoEncoderFactory::EncoderSelectorInterface>
make_fixed_video_encoder_selector(VideoEncoderBackend backend) {
  return std::make_unique<FixedVideoEncoderSelector>(backend);
}

std::shared_ptr<MediaStreamTrack> RtpSender::track() const {
  return track_of(runtime_, sender_->track());
}

RtpParameters RtpSender::get_parameters() const {
  return from_native_rtp_parameters(sender_->GetParameters());
}

base::Result<void> RtpSender::set_parameters(const RtpParameters& parameters) const {
  auto error = sender_->SetParameters(to_native_rtp_parameters(parameters));
  // The text keeps type, detail and cause code in its prefix, so RtcError::parse can rebuild the
  // record from it.
  if (!error.ok()) return base::Error(serialize_error(to_error(error)));
  return base::ok();
}

void RtpSender::set_video_encoder_backend(VideoEncoderBackend backend) const {
  // Checked ahead of the Auto case, so even a request to clear the selector leaves a non-video
  // sender untouched.
  if (sender_->media_type() != webrtc::MediaType::VIDEO) {
    RTC_LOG(LS_WARNING) << "Ignoring video encoder backend preference on non-video sender.";
    return;
  }
  if (backend == VideoEncoderBackend::Auto) {
    sender_->SetEncoderSelector(nullptr);
    return;
  }
  // Ownership passes to the sender. A new selector knows no format yet, so it asks for nothing
  // until the library reports the current encoder.
  sender_->SetEncoderSelector(make_fixed_video_encoder_selector(backend));
}

std::shared_ptr<MediaStreamTrack> RtpReceiver::track() const {
  return track_of(runtime_, receiver_->track());
}

// Each call wraps the streams again, so wrappers from two calls are different objects even for the
// same library stream.
std::vector<MediaStreamPtr> RtpReceiver::streams() const {
  std::vector<MediaStreamPtr> out;
  for (const auto& s : receiver_->streams())
    out.push_back({std::make_shared<MediaStream>(runtime_, s)});
  return out;
}

RtpParameters RtpReceiver::get_parameters() const {
  return from_native_rtp_parameters(receiver_->GetParameters());
}

// The new wrapper shares the runtime and peer connection, so it stays usable after this
// transceiver wrapper is gone. Two calls return different wrappers around the same library sender.
std::shared_ptr<RtpSender> RtpTransceiver::sender() const {
  return std::make_shared<RtpSender>(runtime_, transceiver_->sender(), pc_);
}

std::shared_ptr<RtpReceiver> RtpTransceiver::receiver() const {
  return std::make_shared<RtpReceiver>(runtime_, transceiver_->receiver(), pc_);
}

base::Result<void> RtpTransceiver::set_codec_preferences(
    const std::vector<RtpCodecCapability>& codecs) const {
  std::vector<webrtc::RtpCodecCapability> native;
  // The order is kept because it is the order of preference. An empty list is passed on too, which
  // the library takes as a return to its defaults.
  for (const auto& c : codecs) native.push_back(to_native_rtp_codec_capability(c));
  auto error = transceiver_->SetCodecPreferences(native);
  if (!error.ok()) return base::Error(serialize_error(to_error(error)));
  return base::ok();
}

}  // namespace fenla_rtc
