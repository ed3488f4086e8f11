// RTP parameters and capabilities of the media library: codecs with their feedback and format
// parameters, header extensions, encodings (one per simulcast layer), RTCP settings. Optional
// values are optionals; enumerations use the library's numbering.
//
// Threads: any; plain values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace webrtc {

enum class MediaType { AUDIO = 0, VIDEO = 1, DATA = 2, UNSUPPORTED = 3 };

// Values are implicit, kSendRecv 0 to kStopped 4, so inserting or reordering a name shifts the
// ones after it; the same holds for the enumerations below.
enum class RtpTransceiverDirection { kSendRecv, kSendOnly, kRecvOnly, kInactive, kStopped };

enum class RtcpFeedbackType { CCM, LNTF, NACK, REMB, TRANSPORT_CC };
enum class RtcpFeedbackMessageType { GENERIC_NACK, PLI, FIR };
enum class FecMechanism { RED, RED_AND_ULPFEC, FLEXFEC };
enum class Priority { kVeryLow, kLow, kMedium, kHigh };
enum class DegradationPreference { DISABLED, MAINTAIN_FRAMERATE, MAINTAIN_RESOLUTION, BALANCED };

struct RtcpFeedback {
  RtcpFeedbackType type = RtcpFeedbackType::CCM;
  // Empty for feedback without a message kind, such as REMB. In comparisons an empty value equals
  // only another empty one.
  std::optional<RtcpFeedbackMessageType> message_type;
  bool operator==(const RtcpFeedback&) const = default;
};

struct RtpCodec {
  std::string name;
  // Set this along with the name: left at the default, a codec named VP8 reports "audio/VP8" from
  // mime_type.
  MediaType kind = MediaType::AUDIO;
  std::optional<int> clock_rate;
  std::optional<int> num_channels;
  // Keyed by parameter name, so iteration is in name order, not the order of insertion, and a name
  // holds one value.
  std::map<std::string, std::string> parameters;
  std::vector<RtcpFeedback> rtcp_feedback;
  // "audio/opus", "video/VP8": the kind, a slash, the name.
  std::string mime_type() const { return (kind == MediaType::AUDIO ? "audio/" : "video/") + name; }
};

struct RtpCodecCapability : RtpCodec {
  std::optional<int> preferred_payload_type;
};

struct RtpCodecParameters : RtpCodec {
  // 0 is itself a valid RTP payload type (PCMU), so the default cannot be told from a value that
  // was set.
  int payload_type = 0;
};

struct RtpExtension {
  std::string uri;
  int id = 0;
  bool encrypt = false;
  // Compares uri, id and encrypt together: the same uri under another id is unequal.
  bool operator==(const RtpExtension&) const = default;
};

struct RtpHeaderExtensionCapability {
  std::string uri;
  std::optional<int> preferred_id;
  bool preferred_encrypt = false;
  RtpTransceiverDirection direction = RtpTransceiverDirection::kSendRecv;
};

struct RtpEncodingParameters {
  std::optional<std::uint32_t> ssrc;
  double bitrate_priority = 1.0;
  Priority network_priority = Priority::kLow;
  std::optional<int> max_bitrate_bps;
  std::optional<int> min_bitrate_bps;
  std::optional<double> max_framerate;
  std::optional<int> num_temporal_layers;
  // A divisor for width and height: 2.0 turns 1280x720 into 640x360.
  std::optional<double> scale_resolution_down_by;
  std::optional<std::string> scalability_mode;
  bool active = true;
  std::string rid;
  bool adaptive_ptime = false;
};

struct RtcpParameters {
  std::optional<std::uint32_t> ssrc;
  std::string cname;
  bool reduced_size = false;
  // RTCP shares the RTP port when true.
  bool mux = true;
};

struct RtpParameters {
  std::string transaction_id;
  std::string mid;
  std::vector<RtpCodecParameters> codecs;
  std::vector<RtpExtension> header_extensions;
  std::vector<RtpEncodingParameters> encodings;
  RtcpParameters rtcp;
  // Unset means no preference was stated, which differs from an explicit DISABLED.
  std::optional<DegradationPreference> degradation_preference;
};

struct RtpCapabilities {
  std::vector<RtpCodecCapability> codecs;
  std::vector<RtpHeaderExtensionCapability> header_extensions;
  std::vector<FecMechanism> fec;
};

}  // namespace webrtc
