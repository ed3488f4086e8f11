// The platform audio device of a call: a microphone that captures 10 ms blocks (48 kHz mono,
// 16-bit) from a chosen source, and a speaker that mixes the remote audio it plays.
//
// Capture is driven by a pump: tests call capture_blocks(n) on their own thread, so every block
// is produced deterministically; a program starts the real-time 10 ms pump instead. Every captured
// block passes the process-wide capture hook, if one is installed, before it is sent.
// When the process chose the machine's sound (webrtc::control::use_desktop_audio), each device
// acquired stands for the media library's platform device instead: a call connected on it holds
// that device through its media factory's audio device controller (until the call closes or the
// handle goes), publishes the microphone as the library's device track, recorded and run through
// the library's audio processing (echo cancellation against what the speakers play, gain control
// and noise suppression as the bridge's device switches say, then the bridge's capture
// processor), and the library plays the remote voices. Such a device captures and plays nothing
// itself.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/error.h"
#include "livekit/types.h"

namespace livekit {

namespace internal {
struct DeviceCore;
}

struct AudioProcessingOptions {
  bool echo_cancellation = false;
  bool auto_gain_control = false;
  bool noise_suppression = false;
  bool prefer_platform_processing = false;
  bool operator==(const AudioProcessingOptions&) const = default;
};

// Where the microphone's samples come from.
class CaptureSource {
 public:
  enum class Kind { Silence, Sine, Samples, Pushed };

  static CaptureSource silence();
  // A sine tone; `amplitude` is a fraction of full scale.
  static CaptureSource sine(double frequency_hz, double amplitude);
  // A WAV file of 16-bit PCM, any channel count (mixed down) and rate (resampled); it loops.
  static base::Result<CaptureSource> wav_file(const std::string& path);
  // Blocks the caller pushes with PlatformAudio::push_capture(); silence when none is queued.
  static CaptureSource pushed();

  Kind kind() const { return kind_; }

 private:
  friend struct internal::DeviceCore;
  Kind kind_ = Kind::Silence;
  double frequency_ = 0;
  double amplitude_ = 0;
  std::shared_ptr<const std::vector<int16_t>> samples_;  // 48 kHz mono, for Samples
};

// The capture hook: sees every captured block (mono, `sample_rate` Hz) right after capture and may
// change it in place. Process-wide; runs on whichever thread captures (the pump's or a test's), so
// it must not block.
using CaptureHook = void (*)(void* user, int16_t* samples, size_t frames, uint32_t sample_rate);
// Installs `hook` with its `user` pointer, replacing the previous one; nullptr removes it.
void set_capture_hook(CaptureHook hook, void* user);

class PlatformAudio {
 public:
  // A device for one call. Each handle is its own simulated device (own microphone, own speaker),
  // so several clients in one process stay apart. A room connected after this call plays its
  // remote audio on the most recently acquired device that is still held.
  static base::Result<std::shared_ptr<PlatformAudio>> acquire();

  // Test control: the next acquire() (or set_audio_processing()) fails with `message`.
  static void fail_next_acquire(std::string message);
  static void fail_next_configure(std::string message);
  // Handles acquired and not yet released, process-wide.
  static int live_devices();

  ~PlatformAudio();
  PlatformAudio(const PlatformAudio&) = delete;
  PlatformAudio& operator=(const PlatformAudio&) = delete;

  base::Result<void> set_audio_processing(AudioProcessingOptions options);
  AudioProcessingOptions audio_processing() const;

  // --- Microphone
  void set_capture_source(CaptureSource source);
  // Appends samples for a pushed source; they are taken 480 at a time.
  void push_capture(std::vector<int16_t> samples);
  // Captures `n` blocks now, on this thread: each passes the hook and goes to every enabled,
  // unmuted, published microphone track of this device.
  void capture_blocks(size_t n);
  // Captures one block every 10 ms on a thread of its own, until stopped or the device goes.
  void start_realtime_pump();
  void stop_realtime_pump();
  uint64_t captured_blocks() const;

  // --- Speaker
  // Mixes and removes up to `n` blocks from each playing remote track (silence where a track has
  // fewer); the samples played, n * 480 of them.
  std::vector<int16_t> play_blocks(size_t n);
  // Ready once at least `tracks` remote tracks have `blocks` blocks waiting to be played.
  class Queued {
   public:
    Queued(std::shared_ptr<internal::DeviceCore> core, size_t blocks, size_t tracks)
        : core_(std::move(core)), blocks_(blocks), tracks_(tracks) {}
    std::optional<base::async::Unit> poll(base::async::Context& cx);

   private:
    std::shared_ptr<internal::DeviceCore> core_;
    size_t blocks_;
    size_t tracks_;
  };
  Queued queued(size_t blocks, size_t tracks = 1) const { return Queued(core_, blocks, tracks); }
  // Blocks played by the real-time pump, most recent last (at most one second is kept).
  std::vector<int16_t> recent_playout() const;

  const std::shared_ptr<internal::DeviceCore>& core() const { return core_; }

 private:
  explicit PlatformAudio(std::shared_ptr<internal::DeviceCore> core);
  std::shared_ptr<internal::DeviceCore> core_;
};

}  // namespace livekit
