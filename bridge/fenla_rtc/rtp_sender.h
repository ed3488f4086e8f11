// RTP senders, receivers and transceivers for the room client, and the records that carry their
// settings across the call interface.
//
// Threads: any; each wrapper holds the runtime and the library peer connection alive.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "fenla_rtc/media_stream.h"
#include "webrtc/peer_connection_interface.h"
#include "webrtc/video_codec.h"

namespace fenla_rtc {

class RtcRuntime;

// The library's numberings.
enum class MediaType : std::int32_t { Audio = 0, Video = 1, Data = 2, Unsupported = 3 };
enum class RtpTransceiverDirection : std::int32_t {
  SendRecv = 0,
  SendOnly = 1,
  RecvOnly = 2,
  Inactive = 3,
  Stopped = 4,
};

// 0 auto, 1 software, 2 hardware, 3 nvenc, 4 vaapi, 5 videotoolbox, 6 preencoded.
enum class VideoEncoderBackend : std::int32_t {
  Auto = 0,
  Software = 1,
  Hardware = 2,
  Nvenc = 3,
  Vaapi = 4,
  VideoToolbox = 5,
  Preencoded = 6,
};

enum class RtcpFeedbackType : std::int32_t { Ccm = 0, Lntf = 1, Nack = 2, Remb = 3, TransportCc = 4 };
enum class RtcpFeedbackMessageType : std::int32_t { GenericNack = 0, Pli = 1, Fir = 2 };
enum class FecMechanism : std::int32_t { Red = 0, RedAndUlpfec = 1, Flexfec = 2 };
enum class Priority : std::int32_t { VeryLow = 0, Low = 1, Medium = 2, High = 3 };
enum class DegradationPreference : std::int32_t {
  Disabled = 0,
  MaintainFramerate = 1,
  MaintainResolution = 2,
  Balanced = 3,
};

// Records shared with the room client: an optional value is a `has_` flag followed by the value,
// which is 0 when the flag is false.

struct RtcpFeedback {
  RtcpFeedbackType feedback_type = RtcpFeedbackType::Ccm;
  bool has_message_type = false;
  RtcpFeedbackMessageType message_type = RtcpFeedbackMessageType::GenericNack;
  bool operator==(const RtcpFeedback&) const = default;
};

struct StringKeyValue {
  std::string key;
  std::string value;
  bool operator==(const StringKeyValue&) const = default;
};

struct RtpCodecCapability {
  std::string mime_type;  // filled when read from the library, ignored when given to it
  std::string name;
  MediaType kind = MediaType::Audio;
  bool has_clock_rate = false;
  std::int32_t clock_rate = 0;
  bool has_preferred_payload_type = false;
  std::int32_t preferred_payload_type = 0;
  bool has_num_channels = false;
  std::int32_t num_channels = 0;
  std::vector<RtcpFeedback> rtcp_feedback;
  std::vector<StringKeyValue> parameters;
  bool operator==(const RtpCodecCapability&) const = default;
};

struct RtpCodecParameters {
  std::string mime_type;
  std::string name;
  MediaType kind = MediaType::Audio;
  std::int32_t payload_type = 0;
  bool has_clock_rate = false;
  std::int32_t clock_rate = 0;
  bool has_num_channels = false;
  std::int32_t num_channels = 0;
  std::vector<RtcpFeedback> rtcp_feedback;
  std::vector<StringKeyValue> parameters;
  bool operator==(const RtpCodecParameters&) const = default;
};

struct RtpExtension {
  std::string uri;
  std::int32_t id = 0;
  bool encrypt = false;
  bool operator==(const RtpExtension&) const = default;
};

struct RtpHeaderExtensionCapability {
  std::string uri;
  bool has_preferred_id = false;
  std::int32_t preferred_id = 0;
  bool preferred_encrypt = false;
  RtpTransceiverDirection direction = RtpTransceiverDirection::SendRecv;
  bool operator==(const RtpHeaderExtensionCapability&) const = default;
};

struct RtpCapabilities {
  std::vector<RtpCodecCapability> codecs;
  std::vector<RtpHeaderExtensionCapability> header_extensions;
  std::vector<FecMechanism> fec;
};

struct RtpEncodingParameters {
  bool has_ssrc = false;
  std::uint32_t ssrc = 0;
  double bitrate_priority = 1.0;
  Priority network_priority = Priority::Low;
  bool has_max_bitrate_bps = false;
  std::int32_t max_bitrate_bps = 0;
  bool has_min_bitrate_bps = false;
  std::int32_t min_bitrate_bps = 0;
  bool has_max_framerate = false;
  double max_framerate = 0;
  bool has_num_temporal_layers = false;
  std::int32_t num_temporal_layers = 0;
  bool has_scale_resolution_down_by = false;
  double scale_resolution_down_by = 0;
  bool has_scalability_mode = false;
  std::string scalability_mode;
  bool active = true;
  std::string rid;
  bool adaptive_ptime = false;
  bool operator==(const RtpEncodingParameters&) const = default;
};

struct RtcpParameters {
  bool has_ssrc = false;
  std::uint32_t ssrc = 0;
  std::string cname;
  bool reduced_size = false;
  bool mux = true;
  bool operator==(const RtcpParameters&) const = default;
};

struct RtpParameters {
  std::string transaction_id;
  std::string mid;
  std::vector<RtpCodecParameters> codecs;
  std::vector<RtpExtension> header_extensions;
  std::vector<RtpEncodingParameters> encodings;
  RtcpParameters rtcp;
  bool has_degradation_preference = false;
  DegradationPreference degradation_preference = DegradationPreference::Disabled;
};

struct RtpTransceiverInit {
  RtpTransceiverDirection direction = RtpTransceiverDirection::SendRecv;
  std::vector<std::string> stream_ids;
  std::vector<RtpEncodingParameters> send_encodings;
};

// Conversions between the records and the library's structures: every field the records name,
// flagged optionals set only when flagged; every other library field keeps its default. A
// parameter key given twice keeps its first value; read back, parameters come sorted by key.
webrtc::RtpTransceiverInit to_native_rtp_transceiver_init(const RtpTransceiverInit& init);
webrtc::RtpParameters to_native_rtp_parameters(const RtpParameters& parameters);
webrtc::RtpCodecParameters to_native_rtp_codec_parameters(const RtpCodecParameters& codec);
webrtc::RtpEncodingParameters to_native_rtp_encoding_paramters(
    const RtpEncodingParameters& encoding);
webrtc::RtpCodecCapability to_native_rtp_codec_capability(const RtpCodecCapability& codec);
RtpParameters from_native_rtp_parameters(const webrtc::RtpParameters& parameters);
RtpCodecParameters from_native_rtp_codec_parameters(const webrtc::RtpCodecParameters& codec);
RtpEncodingParameters from_native_rtp_encoding_parameters(
    const webrtc::RtpEncodingParameters& encoding);
RtpCodecCapability from_native_rtp_codec_capability(const webrtc::RtpCodecCapability& codec);
RtpCapabilities from_native_rtp_capabilities(const webrtc::RtpCapabilities& capabilities);

// The encoder selector a sender gets for a backend other than auto: it writes
// "x-fenla-video-encoder-backend" into the format and asks the library, at most once after each
// encoder report that did not match, to switch onto that backend.
//
// Threads: the library calls it from one thread at a time.
std::unique_ptr<webrtc::VideoEncoderFactory::EncoderSelectorInterface>
make_fixed_video_encoder_selector(VideoEncoderBackend backend);

class RtpSender {
 public:
  RtpSender(std::shared_ptr<RtcRuntime> runtime,
            webrtc::scoped_refptr<webrtc::RtpSenderInterface> sender,
            webrtc::scoped_refptr<webrtc::PeerConnectionInterface> pc)
      : runtime_(std::move(runtime)), sender_(std::move(sender)), pc_(std::move(pc)) {}

  // The track's one wrapper; empty without a track.
  std::shared_ptr<MediaStreamTrack> track() const;
  RtpParameters get_parameters() const;
  // Fails with the error text.
  base::Result<void> set_parameters(const RtpParameters& parameters) const;
  // Auto clears the sender's encoder selector; any other backend installs a fixed one. A sender
  // that is not a video sender only logs a warning.
  void set_video_encoder_backend(VideoEncoderBackend backend) const;
  const webrtc::scoped_refptr<webrtc::RtpSenderInterface>& get() const { return sender_; }
  const std::shared_ptr<RtcRuntime>& runtime() const { return runtime_; }

 private:
  std::shared_ptr<RtcRuntime> runtime_;
  webrtc::scoped_refptr<webrtc::RtpSenderInterface> sender_;
  webrtc::scoped_refptr<webrtc::PeerConnectionInterface> pc_;
};

struct MediaStreamPtr {
  std::shared_ptr<MediaStream> ptr;
};

class RtpReceiver {
 public:
  RtpReceiver(std::shared_ptr<RtcRuntime> runtime,
              webrtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver,
              webrtc::scoped_refptr<webrtc::PeerConnectionInterface> pc)
      : runtime_(std::move(runtime)), receiver_(std::move(receiver)), pc_(std::move(pc)) {}

  std::shared_ptr<MediaStreamTrack> track() const;
  std::vector<MediaStreamPtr> streams() const;
  RtpParameters get_parameters() const;
  const webrtc::scoped_refptr<webrtc::RtpReceiverInterface>& get() const { return receiver_; }
  const std::shared_ptr<RtcRuntime>& runtime() const { return runtime_; }

 private:
  std::shared_ptr<RtcRuntime> runtime_;
  webrtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver_;
  webrtc::scoped_refptr<webrtc::PeerConnectionInterface> pc_;
};

class RtpTransceiver {
 public:
  RtpTransceiver(std::shared_ptr<RtcRuntime> runtime,
                 webrtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver,
                 webrtc::scoped_refptr<webrtc::PeerConnectionInterface> pc)
      : runtime_(std::move(runtime)), transceiver_(std::move(transceiver)), pc_(std::move(pc)) {}

  // Empty while it has none.
  std::string mid() const { return transceiver_->mid().value_or(""); }
  std::shared_ptr<RtpSender> sender() const;
  std::shared_ptr<RtpReceiver> receiver() const;
  RtpTransceiverDirection direction() const {
    return RtpTransceiverDirection(transceiver_->direction());
  }
  // Fails with the error text.
  base::Result<void> set_codec_preferences(const std::vector<RtpCodecCapability>& codecs) const;
  const webrtc::scoped_refptr<webrtc::RtpTransceiverInterface>& get() const { return transceiver_; }

 private:
  std::shared_ptr<RtcRuntime> runtime_;
  webrtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver_;
  webrtc::scoped_refptr<webrtc::PeerConnectionInterface> pc_;
};

struct RtpSenderPtr {
  std::shared_ptr<RtpSender> ptr;
};
struct RtpTransceiverPtr {
  std::shared_ptr<RtpTransceiver> ptr;
};

}  // namespace fenla_rtc
