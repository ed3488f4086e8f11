// The capture processor: the last stage of the audio processing of every captured microphone
// block. It hands the block to the engine's process callback (as mono 48 kHz blocks of 480
// frames, resampling when the processing rate is another), runs the digital gain controller when
// that switch is on, and shows the finished block to the capture tap. See fenla_rtc/capture.h for
// the hooks it reads.
//
// The media library creates one processor per audio processing and calls Initialize, Process and
// the destructor on its capture-processing thread. Without it, CaptureStage plays that part for
// 16-bit interleaved blocks, and capture_hook is the function the room client's microphone
// capture calls for every block.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fenla_rtc/audio_buffer.h"

namespace fenla_rtc {

class GainController2;
class PushResampler;

// Runs on the capture-processing thread; Process allocates nothing and takes no lock.
class FenlaCaptureProcessor {
 public:
  // An audio-processing setting handed on at run time; this stage takes none.
  struct RuntimeSetting {};

  FenlaCaptureProcessor();
  // Calls the destroy callback (when one is set) with this processor's address.
  ~FenlaCaptureProcessor();
  FenlaCaptureProcessor(const FenlaCaptureProcessor&) = delete;
  FenlaCaptureProcessor& operator=(const FenlaCaptureProcessor&) = delete;

  // A new processing format: keeps the rate, builds the resamplers (none at 48 kHz) and a new
  // gain controller.
  void Initialize(int sample_rate_hz, int num_channels);
  // One 10 ms block at the processing rate, in place.
  void Process(AudioBuffer* audio);
  // Whether the blocks from now on may carry what the echo canceller left of the far end's
  // echo: the gain controller then does not raise its gain on them.
  void set_stream_has_echo(bool has_echo) { stream_has_echo_ = has_echo; }
  std::string ToString() const { return "FenlaCaptureProcessor"; }
  void SetRuntimeSetting(RuntimeSetting) {}

  int sample_rate_hz() const { return rate_; }

 private:
  std::unique_ptr<GainController2> gain_;
  std::unique_ptr<PushResampler> to_48k_;
  std::unique_ptr<PushResampler> from_48k_;
  std::array<float, 480> scratch_{};
  int rate_ = 48000;
  bool stream_has_echo_ = false;
  // Resamplers were needed but could not be built: the process callback is skipped.
  bool unusable_rate_ = false;
};

// Feeds 16-bit interleaved capture blocks through a FenlaCaptureProcessor of its own, the way the
// audio processing does: the processor is initialised again whenever the rate or the channel
// count changes. Used by one capture thread at a time.
class CaptureStage {
 public:
  CaptureStage();
  ~CaptureStage();
  CaptureStage(const CaptureStage&) = delete;
  CaptureStage& operator=(const CaptureStage&) = delete;

  // Processes one 10 ms block in place: `frames` per channel, `channels` interleaved, at `rate`
  // Hz (8000 … 48000, frames = rate / 100). Blocks of another shape pass unchanged.
  // `far_end_echo`: the block may hold the far end's residual echo (see set_stream_has_echo).
  void process(std::int16_t* samples, std::size_t frames, int channels, int rate,
               bool far_end_echo = false);

  FenlaCaptureProcessor& processor() { return processor_; }

  static constexpr int kMaxChannels = 8;

 private:
  FenlaCaptureProcessor processor_;
  AudioBuffer buffer_;
  int rate_ = 0;
  int channels_ = 0;
};

// The room client's microphone capture calls this for every captured block (mono, 16-bit, at
// `sample_rate` Hz, in place); its shape is the room client's capture hook. `user` is the
// CaptureStage of the capturing device, or null for one stage shared by the whole process. The
// shared stage is tried once: a block arriving while another thread holds it passes unchanged.
void capture_hook(void* user, std::int16_t* samples, std::size_t frames, std::uint32_t sample_rate);

// The same for interleaved blocks of any channel count, on the shared stage.
void process_capture(std::int16_t* samples, std::size_t frames, int channels, int rate);

}  // namespace fenla_rtc
