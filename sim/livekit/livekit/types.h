// Plain values of the room client: enumerations in LiveKit's numbering, errors a caller can branch
// on, media frames, publish options and statistics.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace fenla_rtc {
class VideoFrameBuffer;
}

namespace livekit {

enum class ConnectionState { Disconnected = 0, Connected = 1, Reconnecting = 2 };
std::string_view to_string(ConnectionState state);

enum class TrackKind { Audio = 0, Video = 1 };

// LiveKit's track-source numbering.
enum class TrackSource : int {
  Unknown = 0,
  Camera = 1,
  Microphone = 2,
  Screenshare = 3,
  ScreenshareAudio = 4,
};

// LiveKit's disconnect reasons, numbered as the media server sends them.
enum class DisconnectReason : int {
  UnknownReason = 0,
  ClientInitiated = 1,
  DuplicateIdentity = 2,
  ServerShutdown = 3,
  ParticipantRemoved = 4,
  RoomDeleted = 5,
  StateMismatch = 6,
  JoinFailure = 7,
  Migration = 8,
  SignalClose = 9,
  RoomClosed = 10,
  UserUnavailable = 11,
  UserRejected = 12,
  SipTrunkFailure = 13,
  ConnectionTimeout = 14,
  MediaFailure = 15,
  AgentError = 16,
};
inline constexpr int kDisconnectReasonCount = 17;
// "UnknownReason", "ClientInitiated", ...; "UnknownReason" for a value out of range.
std::string_view to_string(DisconnectReason reason);
// The reason with this numeric value; UnknownReason for a value out of range.
DisconnectReason disconnect_reason_from(int value);

enum class DataPacketKind { Lossy = 0, Reliable = 1 };

// Simulcast layer a subscriber asks for.
enum class VideoQuality { Low = 0, Medium = 1, High = 2 };

enum class VideoCodec { VP8, H264, VP9, AV1, H265 };
std::string_view to_string(VideoCodec codec);

enum class DegradationPreference { Balanced, MaintainFramerate, MaintainResolution, Disabled };

// The bridge's encoder backend numbering (0 auto ... 6 pre-encoded).
enum class VideoEncoderBackend {
  Auto = 0,
  Software = 1,
  Hardware = 2,
  Nvenc = 3,
  Vaapi = 4,
  VideoToolbox = 5,
  Preencoded = 6,
};

// ---------------------------------------------------------------------------------------------
// Errors

// A failure of the signalling connection while joining or resuming. `status` is the HTTP status of
// the server's answer to the join, when it answered with one.
struct SignalError {
  enum class Kind {
    InvalidUrl,        // the server URL cannot be parsed or has an unsupported scheme
    InvalidToken,      // "access token has invalid characters"
    NoTransport,       // "no network transport registered" (e.g. wss:// here)
    Client,            // an HTTP 4xx answer to the join
    Server,            // an HTTP 5xx answer to the join
    Unreachable,       // the server could not be reached (resolve, connect)
    Handshake,         // the WebSocket handshake failed without an HTTP answer
    Decode,            // the server sent something we cannot read
    Timeout,           // no answer to the join within the limit
    Closed,            // the connection closed before the join was answered
    SendFailed,        // a write to the server failed
    LeaveReconnecting, // the server sent a leave while we were resuming
  };
  Kind kind;
  std::optional<int> status;
  std::string detail;

  std::string message() const;
};

// Any other failure of the room client: a request refused or unanswered, a closed room.
struct RoomError {
  enum class Kind {
    RequestTimeout,  // "request timeout": no answer from the server in time
    Refused,         // the server refused the request; `detail` is its reason
    Closed,          // the room is closed or the connection went away
    InvalidArgument, // the call itself was wrong (unknown track, track of another room)
    Device,          // the platform audio device failed
  };
  Kind kind;
  std::string detail;

  std::string message() const;
};

// ---------------------------------------------------------------------------------------------
// Media frames

// Interleaved 16-bit PCM. The server carries 48 kHz mono blocks of 480 samples (10 ms).
struct AudioFrame {
  std::vector<int16_t> data;
  uint32_t sample_rate = 48000;
  uint32_t num_channels = 1;
  uint32_t samples_per_channel = 0;
  // Capture instant on the publisher's steady clock, in microseconds.
  int64_t timestamp_us = 0;
};

inline constexpr uint32_t kSampleRate = 48000;
inline constexpr uint32_t kBlockSamples = 480;  // 10 ms at 48 kHz

// A planar 4:2:0 image; the chroma planes are ceil(width/2) x ceil(height/2).
struct I420Buffer {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> y, u, v;

  uint32_t chroma_width() const { return (width + 1) / 2; }
  uint32_t chroma_height() const { return (height + 1) / 2; }
  // A black image of the given size.
  static std::shared_ptr<I420Buffer> create(uint32_t width, uint32_t height);
};

enum class VideoRotation { R0 = 0, R90 = 90, R180 = 180, R270 = 270 };

// A frame carries planar pixels, or the media bridge's buffer as captured (a native buffer
// wrapping a platform pixel buffer reaches local views uncopied; the wire sends its I420 form).
struct VideoFrame {
  VideoRotation rotation = VideoRotation::R0;
  int64_t timestamp_us = 0;
  std::shared_ptr<const I420Buffer> buffer;
  std::shared_ptr<const fenla_rtc::VideoFrameBuffer> native;
};

struct VideoResolution {
  uint32_t width = 0;
  uint32_t height = 0;
};

// ---------------------------------------------------------------------------------------------
// Publishing and data

struct VideoEncoding {
  uint64_t max_bitrate = 0;
  double max_framerate = 0;
};

struct AudioEncoding {
  uint64_t max_bitrate = 0;
};

struct TrackPublishOptions {
  std::optional<VideoEncoding> video_encoding;
  std::optional<AudioEncoding> audio_encoding;
  VideoCodec video_codec = VideoCodec::VP8;
  bool simulcast = true;
  TrackSource source = TrackSource::Unknown;
  bool dtx = true;
  bool red = true;
  std::optional<DegradationPreference> degradation_preference;
  VideoEncoderBackend video_encoder_backend = VideoEncoderBackend::Auto;
  bool preconnect_buffer = false;
  std::string stream;
};

// A data packet to send: to everyone when `destination_identities` is empty.
struct DataPacket {
  std::vector<uint8_t> payload;
  bool reliable = true;
  std::optional<std::string> topic;
  std::vector<std::string> destination_identities;
};

// ---------------------------------------------------------------------------------------------
// Statistics, in WebRTC's vocabulary: entries of several types, of which "transport" entries
// carry the byte counts of a connection.

struct RtcStats {
  std::string type;  // "transport", "candidate-pair", "codec", ...
  std::string id;
  int64_t timestamp_us = 0;
  std::string local_certificate_id;  // "transport" only; may be empty
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
};

struct SessionStats {
  std::vector<RtcStats> publisher_stats;
  std::vector<RtcStats> subscriber_stats;
};

// What a test makes a client's get_stats() answer instead of its real counts.
struct StatsScript {
  std::optional<std::vector<RtcStats>> publisher;   // replaces the publisher's entries when set
  std::optional<std::vector<RtcStats>> subscriber;  // replaces the subscriber's entries when set
  bool fail = false;  // get_stats() fails
  bool hang = false;  // get_stats() does not answer until the script changes or the room closes
};

// ---------------------------------------------------------------------------------------------

struct RoomInfo {
  std::string sid;
  std::string name;
  std::string metadata;
};

using Attributes = std::map<std::string, std::string>;

}  // namespace livekit
