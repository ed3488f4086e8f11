// One side of a call on the real engine, for the two-process tests, the helper program and the
// benchmarks: a factory with its network, worker and signalling threads, a synthetic microphone
// and speaker paced by the real clock, a synthetic camera, and one peer connection that carries
// voice, the camera in simulcast layers and a reliable ordered data channel.
//
// Threads: the public operations from any one thread. Callbacks run on the library's threads
// (signalling: descriptions, candidates, states, data; the device thread: audio blocks; the
// network thread: video frames), so they must be quick and guard what they touch.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "webrtc/rtp_parameters.h"

namespace webrtc::tools {

enum class Voice {
  kSpeech,   // a voiced tone whose loudness moves like syllables, never silent
  kBursts,   // 100 ms of tone every 500 ms, silence between: onsets to time
  kSilence,  // digital silence
};

struct PeerOptions {
  bool audio = true;
  bool video = true;
  bool data = true;
  Voice voice = Voice::kSpeech;
  // Voice in RED, each packet carrying the frame before it again.
  bool red = false;
  int width = 320;
  int height = 240;
  int fps = 30;
  // The codec the camera prefers ("VP8", "VP9", "H264").
  std::string video_codec = "VP8";
  // The camera's layers, lowest first; empty sends one layer.
  std::vector<RtpEncodingParameters> layers;
};

// Three layers at a quarter, half and full size with their rids "q", "h", "f", sharing the
// track's maximum bit rate as a camera's simulcast usually does (about 7, 19 and 74 %).
std::vector<RtpEncodingParameters> ThreeLayers(int track_bitrate_bps);

struct PeerCallbacks {
  std::function<void(const std::string& type, const std::string& sdp)> on_description;
  std::function<void(const std::string& mid, int index, const std::string& line)> on_candidate;
  std::function<void(const std::string& state)> on_state;
  std::function<void()> on_channel_open;
  std::function<void(const std::string& text)> on_message;
  // Each 10 ms block handed to the microphone's consumer, and when (steady clock, us).
  std::function<void(int peak, std::int64_t now_us)> on_captured;
  // Each 10 ms block the speaker played: its loudest sample, and when.
  std::function<void(int peak, std::int64_t now_us)> on_played;
  // Each decoded remote frame: its size, its capture time on the sender's steady clock (from
  // the RTP timestamp, good for about 13 hours), and when it arrived.
  std::function<void(int width, int height, std::int64_t capture_us, std::int64_t now_us)>
      on_frame;
};

class EnginePeer {
 public:
  // Null (with a line on stderr) when the factory or the connection cannot be made.
  static std::unique_ptr<EnginePeer> Create(PeerOptions options, PeerCallbacks callbacks);
  ~EnginePeer();

  // Makes an offer and sets it as the local description; on_description tells it.
  void Offer();
  // Sets the remote description ("offer" or "answer"); an offer is answered. False when the
  // text is not a description.
  bool SetRemote(const std::string& type, const std::string& sdp);
  bool AddCandidate(const std::string& mid, int index, const std::string& line);
  // False until the data channel is open.
  bool Send(const std::string& text);
  // The stats report as JSON (one line).
  std::string Stats();
  // The UDP port the connection's candidates point at.
  int port();

  struct Impl;

 private:
  explicit EnginePeer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Escapes newlines and backslashes so that a description fits on one line, and back.
std::string OneLine(const std::string& text);
std::string FromOneLine(const std::string& line);

// The microsecond count of the steady clock every process on the machine shares.
std::int64_t SteadyMicros();

}  // namespace webrtc::tools
