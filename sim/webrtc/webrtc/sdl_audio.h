// Sound through SDL2's audio (PulseAudio, PipeWire or ALSA beneath it): the default input and
// the default output, each at the device's own rate, resampled by soxr to and from the engine's
// 48 kHz in 10 ms blocks. A device that disappears is noticed through lost().
//
// Threads: open, start and stop on the owner's thread; the callbacks run on SDL's audio threads
// and must not block.
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace webrtc {

class SdlAudio {
 public:
  static constexpr int kRate = 48000;
  static constexpr std::size_t kBlock = kRate / 100;  // frames in 10 ms

  // 10 ms of mono at 48 kHz from the microphone.
  using Recorded = std::function<void(const std::int16_t* mono)>;
  // Fills 10 ms of stereo at 48 kHz for the speakers.
  using Play = std::function<void(std::int16_t* stereo)>;

  // SDL's audio started; null otherwise. `preferred_rate` (0: 48 kHz) is what the devices are
  // asked for; each takes its own rate all the same where it has one.
  static std::unique_ptr<SdlAudio> open(int preferred_rate = 0);
  ~SdlAudio();

  bool start_recording(Recorded recorded);
  void stop_recording();
  bool start_playout(Play play);
  void stop_playout();
  // Whether a started input or output has stopped on its own (unplugged, server gone).
  bool recording_lost() const;
  bool playout_lost() const;
  // The device's own rates (0 while not open).
  int recording_rate() const;
  int playout_rate() const;
  // How long a block waits between the engine and the device, each way, as far as SDL and the
  // sound server tell it: SDL's buffer, the server's (PULSE_LATENCY_MSEC where set, else one
  // more SDL buffer) and what waits in ours now, updated with every block. 0 while not open.
  // The echo canceller is handed their sum with every captured block; callable from the audio
  // threads (atomics only).
  int recording_latency_ms() const;
  int playout_latency_ms() const;
  int echo_delay_ms() const { return in_latency_ms_.load() + out_latency_ms_.load(); }

 private:
  struct Stream;
  SdlAudio();
  int preferred_rate_ = kRate;
  std::unique_ptr<Stream> in_, out_;
  std::atomic<int> in_latency_ms_{0}, out_latency_ms_{0};
};

}  // namespace webrtc
