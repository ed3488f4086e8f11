// The media server's wire format, shared by the room client and the server.
//
// Signalling travels as JSON text messages tagged by "type"; media travels as binary messages:
//   byte 0      'A' (audio) or 'V' (video)
//   byte 1      length L of the track sid, then L bytes of sid
//   8 bytes     capture timestamp in microseconds (little-endian, signed)
//   audio:      u32 sample rate, u16 channels, u32 samples per channel, then int16 samples
//   video:      u32 width, u32 height, u16 rotation, then the Y, U and V planes of an I420 image
// Every integer is little-endian. The server forwards a publisher's message to its subscribers as
// it came, having checked that the track belongs to the sending connection.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "livekit/types.h"

namespace livekit::wire {

inline constexpr char kAudio = 'A';
inline constexpr char kVideo = 'V';

std::string encode_audio(std::string_view track_sid, const AudioFrame& frame);
std::string encode_video(std::string_view track_sid, const VideoFrame& frame);

struct Media {
  char kind = 0;
  std::string track_sid;
  AudioFrame audio;  // kind 'A'
  VideoFrame video;  // kind 'V'
};
base::Result<Media> decode_media(std::string_view bytes);

// The kind and track sid of a media message without decoding its samples; nullopt when malformed.
struct MediaHead {
  char kind;
  std::string_view track_sid;
};
std::optional<MediaHead> peek_media(std::string_view bytes);

// Root-mean-square level of 16-bit samples, 0 for none.
double rms(std::span<const int16_t> samples);

// A smaller image, 1/`factor` of each side, each pixel the mean of those it covers (the
// server's lower simulcast layers).
std::shared_ptr<I420Buffer> decimate(const I420Buffer& in, uint32_t factor);

}  // namespace livekit::wire
