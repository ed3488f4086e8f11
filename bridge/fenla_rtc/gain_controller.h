// The capture processor's digital gain controller: it brings speech to a steady level below full
// scale, moving its gain slowly, never lifting the noise above a set level, and limiting peaks so
// that nothing clips.
//
// Per 10 ms block: a voice-activity detector compares the block's level with a tracked noise
// floor; speech blocks update the speech level estimate; the gain moves towards
// (−headroom − 15 dB − speech level), which puts speech's mean level 15 dB below the headroom so
// its peaks fit under it, within 0 … max gain (speech already that loud is left alone, never
// lowered) and at most as high as keeps the noise floor at or below the maximum output noise
// level, by at most the maximum change per second (rises only during speech). During the first
// half second of speech a lower target is taken at once. The gain is faded across the block, and
// a peak limiter follows.
#pragma once

#include <optional>

#include "fenla_rtc/audio_buffer.h"

namespace fenla_rtc {

struct GainController2Config {
  bool enabled = false;
  struct InputVolumeController {
    bool enabled = false;
  } input_volume_controller;
  struct AdaptiveDigital {
    bool enabled = false;
    float headroom_db = 5.0f;
    float max_gain_db = 50.0f;
    float initial_gain_db = 15.0f;
    float max_gain_change_db_per_second = 6.0f;
    float max_output_noise_level_dbfs = -50.0f;
  } adaptive_digital;
  struct FixedDigital {
    float gain_db = 0.0f;
  } fixed_digital;
};

// Runs on the capture-processing thread; allocates nothing after construction.
class GainController2 {
 public:
  // Without the internal voice-activity detector every block counts as speech.
  GainController2(const GainController2Config& config, int sample_rate_hz, int num_channels,
                  bool use_internal_vad);

  // Processes one block in place, all channels. The input volume is the platform's, which this
  // controller does not steer; a change of it only resets the speech level estimate.
  void Process(bool input_volume_changed, AudioBuffer* audio);
  // While the far end's echo may be in the blocks (by the echo canceller's own estimate, so not
  // over headphones, where nothing comes back), they neither count as speech nor raise the gain
  // (it may still fall; before any speech was measured it is 0 dB, not the initial guess): what
  // the echo canceller leaves would otherwise be taken for a quiet talker and lifted back
  // towards full level.
  void set_stream_has_echo(bool has_echo) { stream_has_echo_ = has_echo; }

  // The adaptive gain applied at the end of the last block.
  float gain_db() const { return gain_db_; }
  std::optional<float> speech_level_dbfs() const { return speech_level_; }
  std::optional<float> noise_level_dbfs() const { return noise_level_; }

 private:
  GainController2Config config_;
  int sample_rate_hz_;
  bool use_vad_;
  bool stream_has_echo_ = false;
  float gain_db_;
  float applied_ = 1.0f;  // linear gain at the end of the last block
  float limiter_ = 1.0f;  // linear limiter gain at the end of the last block
  std::optional<float> speech_level_;
  double speech_power_ = 0;
  int speech_blocks_ = 0;  // speech blocks measured, counted up to the first half second  // the speech level's mean square, relative to full scale
  std::optional<float> noise_level_;
};

}  // namespace fenla_rtc
