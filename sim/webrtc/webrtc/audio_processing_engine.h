// The WebRTC audio-processing library (libwebrtc-audio-processing 0.3) behind the stand-in's
// audio processing: its echo canceller, gain control, noise suppression and high-pass filter on
// 10 ms blocks of float samples at one rate. Kept apart from the stand-in's headers because both
// declare classes in namespace webrtc.
//
// Threads: process_capture, echo_likely and the enhancement on the capture thread,
// analyze_render on the playout thread; the library orders the two itself.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace fenla_apm {

struct Settings {
  int rate = 48000;      // of every stream: 8000, 16000, 32000 or 48000 (else resampled inside)
  int channels = 1;      // capture channels, 1 or 2; the render stream is mono
  bool echo_canceller = false;
  // The canceller's suppression of what its filter leaves: 0 low, 1 moderate, 2 high (more echo
  // taken out, more of a talker over the far end with it).
  int suppression_level = 1;
  bool extended_filter = false;  // a 128 ms echo path instead of 48 ms
  // The canceller finds the delay itself rather than trusting the reported one.
  bool delay_agnostic = true;
  bool noise_suppression = false;
  int noise_suppression_level = 1;  // 0 low … 3 very high
  bool gain_control = false;
  int gain_control_mode = 1;  // 1 adaptive digital, 2 fixed digital
  int target_level_dbfs = 3;
  int compression_gain_db = 9;
  bool limiter = true;
  bool high_pass_filter = false;
};

class Engine {
 public:
  // Null, with `error` saying why, when the library does not start with these settings.
  static std::unique_ptr<Engine> create(const Settings& settings, std::string& error);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // One captured block in place: `channels` planes of rate/100 samples in −1…1. `delay_ms` is
  // the time from a sample played to it coming back in the microphone, as far as it is known.
  bool process_capture(float* const* planes, int delay_ms);
  // Whether the last captured block may hold echo, by the canceller's own estimate (false with
  // the canceller off).
  bool echo_likely() const;
  // How much the canceller took out of the echo lately (dB), once it knows.
  std::optional<float> echo_return_loss_enhancement_db() const;
  // How much quieter the far end's echo reaches the microphone than the far end played it (dB):
  // the room's own loss, lately, once the canceller knows.
  std::optional<float> echo_return_loss_db() const;
  // One block of what the speakers play, mono, rate/100 samples in −1…1.
  bool analyze_render(const float* mono);

  const Settings& settings() const { return settings_; }

 private:
  struct Library;
  explicit Engine(const Settings& settings);
  Settings settings_;
  std::unique_ptr<Library> library_;
};

}  // namespace fenla_apm
