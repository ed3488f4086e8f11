// The media library's audio processing. Each captured 10 ms block is processed at the processing
// rate, min(device rate, maximum internal rate), resampled there and back: first by WebRTC's
// audio-processing library (echo cancellation against what the speakers played, noise
// suppression, gain control, high-pass filter; each only when switched on), then by the custom
// capture post-processing stage. With nothing switched on and no custom stage a block passes
// untouched. If the library does not start, the block passes without it and a line says so.
//
// The library's canceller lets the first few hundred milliseconds of the far end's echo through
// whole, before it has learnt anything: for its first second of the far end's sound, a captured
// block no louder than the far end played is lowered by 10 dB.
//
// The speakers' blocks are queued and handed to the echo canceller on the capture thread, each
// batch just before the next captured block: the canceller sees both streams in one order at one
// cadence, however the two device threads are scheduled, and the playout thread never waits for
// a captured block's processing.
//
// Threads: ProcessCapture on the capture thread, ProcessRender on the playout thread,
// ApplyConfig and config() on any. lock_ is held for a captured block's processing; the render
// queue has its own lock. Both pass their priority on to a slower holder (AudioMutex).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "webrtc/audio_mutex.h"

namespace fenla_apm {
class Engine;
}

struct soxr;

namespace webrtc {

struct AudioProcessingConfig {
  struct Pipeline {
    int maximum_internal_processing_rate = 48000;
    bool multi_channel_render = false;
    bool multi_channel_capture = false;
    int capture_downmix_method = 0;
    int capture_downmix_method_stereo_echo_cancellation = 0;
  } pipeline;
  struct Toggle {
    bool enabled = false;
  };
  Toggle pre_amplifier, capture_level_adjustment, analog_mic_gain_emulation, high_pass_filter,
      echo_canceller, noise_suppression, transient_suppression, gain_controller1,
      clipping_predictor, gain_controller2, input_volume_controller, adaptive_digital_controller;
  float pre_amplifier_fixed_gain_factor = 1.0f;
  float capture_level_adjustment_pre_gain_factor = 1.0f;
  float capture_level_adjustment_post_gain_factor = 1.0f;
  int analog_mic_gain_emulation_initial_level = 255;
  bool high_pass_filter_apply_in_full_band = true;
  bool echo_canceller_export_linear_aec_output = false;
  bool echo_canceller_enforce_high_pass_filtering = true;
  int noise_suppression_level = 1;
  bool noise_suppression_analyze_linear_aec_output = false;
  struct GainController1 {
    int mode = 0;  // adaptive analog, adaptive digital, fixed digital
    int target_level_dbfs = 3;
    int compression_gain_db = 9;
    bool enable_limiter = true;
  } gain_controller1_settings;
  struct AnalogGainController {
    bool enabled = true;
    int startup_min_volume = 0;
    int clipped_level_min = 70;
    bool enable_digital_adaptive = true;
    int clipped_level_step = 15;
    float clipped_ratio_threshold = 0.1f;
    int clipped_wait_frames = 300;
  } analog_gain_controller;
  struct ClippingPredictor {
    int mode = 0;
    int window_length = 5;
    int reference_window_length = 5;
    int reference_window_delay = 5;
    float clipping_threshold = -1.0f;
    float crest_factor_margin = 3.0f;
    bool use_predicted_step = true;
  } clipping_predictor_settings;
  struct AdaptiveDigital {
    float headroom_db = 5;
    float max_gain_db = 50;
    float initial_gain_db = 15;
    float max_gain_change_db_per_second = 6;
    float max_output_noise_level_dbfs = -50;
  } adaptive_digital;
  float fixed_digital_gain_db = 0;
};

// The custom stage: one 10 ms block, interleaved 16-bit, processed in place. `far_end_echo`:
// the echo canceller runs, the far end played within the echo's reach, and by the canceller's
// own estimate (or, in its first second, by the block's level) what is left of its echo may be
// in the block; a gain stage must not take that for the talker and lift it. A talker over a far
// end whose sound does not come back (headphones) is not flagged.
using CapturePostProcessing = std::function<void(std::int16_t* samples, std::size_t frames,
                                                 int channels, int rate, bool far_end_echo)>;

// A stream of equal blocks of interleaved samples from one rate to another, each channel on its
// own (libsoxr), one block out for each block in. The resampler keeps its filter's state from
// block to block, so a block's edges are as smooth as its middle; a few milliseconds of silence
// lead the output, a reserve that soxr's uneven hand-over never drains.
//
// Threads: one at a time.
class BlockResampler {
 public:
  // Null (with a logged reason) when soxr refuses the rates.
  static std::unique_ptr<BlockResampler> Create(int in_rate, std::size_t in_frames, int out_rate,
                                                std::size_t out_frames, int channels);
  ~BlockResampler();
  BlockResampler(const BlockResampler&) = delete;
  BlockResampler& operator=(const BlockResampler&) = delete;

  bool Fits(int in_rate, std::size_t in_frames, int out_rate, std::size_t out_frames,
            int channels) const;
  // One block in, one block out; what the stream has not yet made comes out as silence.
  void Resample(const std::int16_t* in, std::int16_t* out);

 private:
  BlockResampler() = default;
  void Keep(const std::int16_t* frames, std::size_t n);

  ::soxr* soxr_ = nullptr;
  int in_rate_ = 0, out_rate_ = 0, channels_ = 0;
  std::size_t in_frames_ = 0, out_frames_ = 0;
  std::vector<std::int16_t> chunk_;  // what one soxr call hands over
  std::vector<std::int16_t> ring_;   // made and not yet taken, `fill_` frames from `head_`
  std::size_t head_ = 0, fill_ = 0;
};

// Resamples one block through `resampler`, made (again) for these rates and sizes when it does
// not fit them; silence when soxr refuses them.
void ResampleBlock(std::unique_ptr<BlockResampler>& resampler, const std::int16_t* in,
                   std::size_t in_frames, int in_rate, std::int16_t* out, std::size_t out_frames,
                   int out_rate, int channels);

namespace control {
// Whether a switched-on echo canceller runs (true at start); the sound measurements switch it
// off to compare.
void allow_echo_canceller(bool allowed);
// The canceller's tuning for cancellers started from now on: its suppression level (0 low, 1
// moderate, 2 high), its extended filter and its delay-agnostic mode. The extended filter is off:
// with it the library's suppressor also takes 6 to 10 dB more of a talker over the far end
// (measured with bench/call_echo.sh), and the delay-agnostic mode finds the bulk delay anyway.
struct EchoTuning {
  int suppression_level = 1;
  bool extended_filter = false;
  bool delay_agnostic = true;
};
void tune_echo_canceller(EchoTuning tuning);
// "LEVEL,EXTENDED,AGNOSTIC" (e.g. "2,1,0"); nothing for text of another form.
std::optional<EchoTuning> parse_echo_tuning(std::string_view text);
}  // namespace control

class AudioProcessing {
 public:
  AudioProcessing(AudioProcessingConfig config, CapturePostProcessing post);
  ~AudioProcessing();
  AudioProcessing(const AudioProcessing&) = delete;
  AudioProcessing& operator=(const AudioProcessing&) = delete;

  AudioProcessingConfig config() const;
  // Takes effect with the next block; the library is started again for it.
  void ApplyConfig(const AudioProcessingConfig& config);
  // One captured block in place. `delay_ms`: from the speakers back into the microphone, as far
  // as the device knows it now (the echo canceller finds it itself otherwise); a move of 30 ms
  // or more is a new echo path, which the canceller learns from scratch.
  void ProcessCapture(std::int16_t* samples, std::size_t frames, int channels, int rate,
                      int delay_ms = 0);
  // One block the speakers play (interleaved 16-bit), the echo canceller's reference: queued for
  // the next captured block. Blocks beyond the queue's half second push out the oldest.
  void ProcessRender(const std::int16_t* samples, std::size_t frames, int channels, int rate);
  int processing_rate(int device_rate) const;
  // Whether the library runs for the last captured block (false: off, or it failed to start).
  bool library_running() const;

 private:
  bool wants_library() const;  // under lock_
  void ensure_engine(int rate, int channels);  // under lock_
  void run_library(std::int16_t* samples, std::size_t frames, int channels, int delay_ms);
  // Hands the queued speakers' blocks to the canceller and notes whether the far end was heard.
  void drain_render();  // under lock_
  void stop_render_queue();  // under lock_ when lock_ is held at all

  mutable AudioMutex lock_;
  AudioProcessingConfig config_;
  CapturePostProcessing post_;
  std::vector<std::int16_t> scratch_;
  // The capture's way to the processing rate and back (capture thread).
  std::unique_ptr<BlockResampler> to_processing_, from_processing_;
  std::vector<float> planes_;
  // Blocks the far end still echoes for after it stops: the sound server's buffers and the room.
  int far_end_hangover_ = 0;  // under lock_
  // The canceller's start (under lock_): far-end blocks it has heard, counted up to its first
  // second; the loudest far-end block lately (mean square, full scale 1); the start-up gain at
  // the end of the last captured block.
  int far_blocks_heard_ = 0;
  double far_loudest_ = 0;
  float cold_gain_ = 1.0f;
  bool canceller_converged_ = false;  // under lock_: it has shown it takes the echo out
  float room_loss_db_ = 0;            // under lock_: the echo return loss it reported then
  // Under lock_: what it takes out of blocks that hold only echo (smoothed mean squares, before
  // and after it), the most it took out since it learnt the path, and the device's delay at the
  // last block (-1: none yet).
  double taken_before_ = 0, taken_after_ = 0, learnt_taken_db_ = 0;
  int last_delay_ms_ = -1;
  // A canceller that lost the echo's path (it takes out far less than it did) learns it again.
  void watch_echo_path(double before, double after, double echo_arrives,
                       bool talker);  // under lock_
  int blocks_without_talker_ = 0;      // under lock_
  void relearn_echo_path();  // under lock_
  // Captured blocks in a row that found no speakers' block queued (under lock_): the speakers
  // stalled or went away; said once in the log past a second, and again when they come back.
  // Counted only once the speakers have played (a call's speakers may open after its microphone).
  int render_missing_ = 0;
  bool render_seen_ = false;
  void fade_cold_start(std::int16_t* s, std::size_t frames, int channels, float to);
  std::deque<std::vector<float>> draining_;  // under lock_; kept so a block allocates nothing

  // The playout thread's side: mono blocks at the canceller's rate, oldest first.
  mutable AudioMutex render_lock_;
  int render_rate_ = 0;  // the canceller's rate; 0: no canceller, nothing is queued
  std::vector<std::int16_t> render_;
  std::unique_ptr<BlockResampler> render_resampler_;  // under render_lock_
  std::deque<std::vector<float>> render_queue_, render_spare_;
  std::unique_ptr<fenla_apm::Engine> engine_;
  bool engine_failed_ = false;  // for the rate and channels below, until the next ApplyConfig
  int engine_rate_ = 0, engine_channels_ = 0;
};

}  // namespace webrtc
