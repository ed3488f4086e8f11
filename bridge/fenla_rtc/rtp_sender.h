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

struct StringKeyValue {
  std::string key;
  std::string value;
  bool operator==(const StringKeyValue&) const = default;
};

struct RtpCodecCapability {
  std::string mime_type;
  std::string name;
  MediaType kind = MediaType::Audio;
  bool has_clock_rate = false;
  std::int32_t clock_rate = 0;
  bool has_preferred_payload_type = false;
  std::int32_t preferred_payload_type = 0;
  bool has_num_channels = false;
  std::int32_t num_channels = 0;
  std::vector<StringKeyValue> parameters;
};

struct RtpCapabilities {
  std::vector<RtpCodecCapability> codecs;
};

struct RtpEncodingParameters {
  bool has_ssrc = false;
  std::uint32_t ssrc = 0;
  bool has_max_bitrate_bps = false;
  std::int32_t max_bitrate_bps = 0;
  bool has_scale_resolution_down_by = false;
  double scale_resolution_down_by = 0;
  bool active = true;
  std::string rid;
};

struct RtpTransceiverInit {
  RtpTransceiverDirection direction = RtpTransceiverDirection::SendRecv;
  std::vector<std::string> stream_ids;
  std::vector<RtpEncodingParameters> send_encodings;
};

webrtc::RtpTransceiverInit to_native_rtp_transceiver_init(const RtpTransceiverInit& init);
RtpCapabilities to_rtp_capabilities(const webrtc::RtpCapabilities& capabilities);

class RtpSender {
 public:
  RtpSender(std::shared_ptr<RtcRuntime> runtime,
            webrtc::scoped_refptr<webrtc::RtpSenderInterface> sender,
            webrtc::scoped_refptr<webrtc::PeerConnectionInterface> pc)
      : runtime_(std::move(runtime)), sender_(std::move(sender)), pc_(std::move(pc)) {}

  // The track's one wrapper; empty without a track.
  std::shared_ptr<MediaStreamTrack> track() const;
  void set_video_encoder_backend(VideoEncoderBackend backend) { backend_ = backend; }
  VideoEncoderBackend video_encoder_backend() const { return backend_; }
  const webrtc::scoped_refptr<webrtc::RtpSenderInterface>& get() const { return sender_; }

 private:
  std::shared_ptr<RtcRuntime> runtime_;
  webrtc::scoped_refptr<webrtc::RtpSenderInterface> sender_;
  webrtc::scoped_refptr<webrtc::PeerConnectionInterface> pc_;
  VideoEncoderBackend backend_ = VideoEncoderBackend::Auto;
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
  const webrtc::scoped_refptr<webrtc::RtpReceiverInterface>& get() const { return receiver_; }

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
