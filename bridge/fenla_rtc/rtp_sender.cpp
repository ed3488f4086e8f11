#include "fenla_rtc/rtp_sender.h"

#include "fenla_rtc/rtc_error.h"
#include "fenla_rtc/webrtc.h"

namespace fenla_rtc {

webrtc::RtpTransceiverInit to_native_rtp_transceiver_init(const RtpTransceiverInit& init) {
  webrtc::RtpTransceiverInit out;
  out.direction = webrtc::RtpTransceiverDirection(init.direction);
  out.stream_ids = init.stream_ids;
  for (const auto& e : init.send_encodings) {
    webrtc::RtpEncodingParameters p;
    if (e.has_ssrc) p.ssrc = e.ssrc;
    if (e.has_max_bitrate_bps) p.max_bitrate_bps = e.max_bitrate_bps;
    if (e.has_scale_resolution_down_by) p.scale_resolution_down_by = e.scale_resolution_down_by;
    p.active = e.active;
    p.rid = e.rid;
    out.send_encodings.push_back(p);
  }
  return out;
}

RtpCapabilities to_rtp_capabilities(const webrtc::RtpCapabilities& capabilities) {
  RtpCapabilities out;
  for (const auto& c : capabilities.codecs) {
    RtpCodecCapability cap;
    cap.mime_type = c.mime_type();
    cap.name = c.name;
    cap.kind = MediaType(c.kind);
    cap.has_clock_rate = c.clock_rate > 0;
    cap.clock_rate = c.clock_rate;
    cap.has_preferred_payload_type = true;
    cap.preferred_payload_type = c.preferred_payload_type;
    cap.has_num_channels = c.num_channels.has_value();
    cap.num_channels = c.num_channels.value_or(0);
    for (const auto& [k, v] : c.parameters) cap.parameters.push_back({k, v});
    out.codecs.push_back(std::move(cap));
  }
  return out;
}

namespace {

std::shared_ptr<MediaStreamTrack> track_of(
    const std::shared_ptr<RtcRuntime>& runtime,
    const webrtc::scoped_refptr<webrtc::MediaStreamTrackInterface>& track) {
  if (!track) return nullptr;
  return runtime->get_or_create_media_stream_track(track);
}

}  // namespace

std::shared_ptr<MediaStreamTrack> RtpSender::track() const {
  return track_of(runtime_, sender_->track());
}

std::shared_ptr<MediaStreamTrack> RtpReceiver::track() const {
  return track_of(runtime_, receiver_->track());
}

std::vector<MediaStreamPtr> RtpReceiver::streams() const {
  std::vector<MediaStreamPtr> out;
  for (const auto& s : receiver_->streams())
    out.push_back({std::make_shared<MediaStream>(runtime_, s)});
  return out;
}

std::shared_ptr<RtpSender> RtpTransceiver::sender() const {
  return std::make_shared<RtpSender>(runtime_, transceiver_->sender(), pc_);
}

std::shared_ptr<RtpReceiver> RtpTransceiver::receiver() const {
  return std::make_shared<RtpReceiver>(runtime_, transceiver_->receiver(), pc_);
}

base::Result<void> RtpTransceiver::set_codec_preferences(
    const std::vector<RtpCodecCapability>& codecs) const {
  std::vector<webrtc::RtpCodecCapability> native;
  for (const auto& c : codecs) {
    webrtc::RtpCodecCapability n;
    n.kind = webrtc::MediaType(c.kind);
    n.name = c.name;
    n.clock_rate = c.has_clock_rate ? c.clock_rate : 0;
    if (c.has_num_channels) n.num_channels = c.num_channels;
    for (const auto& p : c.parameters) n.parameters[p.key] = p.value;
    native.push_back(std::move(n));
  }
  auto error = transceiver_->SetCodecPreferences(native);
  if (!error.ok()) return base::Error(serialize_error(to_error(error)));
  return base::ok();
}

}  // namespace fenla_rtc
