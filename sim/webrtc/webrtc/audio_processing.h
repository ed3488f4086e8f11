// The media library's audio processing as far as the stand-in runs it: the configuration is
// kept as given, and each captured 10 ms block passes the custom capture post-processing stage
// at the processing rate, min(device rate, maximum internal rate), resampled there and back.
//
// Threads: ProcessCapture on the capture thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace webrtc {

struct AudioProcessingConfig {
  struct Pipeline {
    int maximum_internal_processing_rate = 48000;
    bool multi_channel_render = false;
    bool multi_channel_capture = false;
    int capture_downmix_method = 0;
  } pipeline;
  struct Toggle {
    bool enabled = false;
  };
  Toggle pre_amplifier, capture_level_adjustment, high_pass_filter, echo_canceller,
      noise_suppression, transient_suppression, gain_controller1, gain_controller2;
  float pre_amplifier_fixed_gain_factor = 1.0f;
  int analog_mic_gain_emulation_initial_level = 255;
  int noise_suppression_level = 1;
  struct GainController1 {
    int mode = 0;
    int target_level_dbfs = 3;
    int compression_gain_db = 9;
    bool enable_limiter = true;
  } gain_controller1_settings;
  struct AdaptiveDigital {
    float headroom_db = 5;
    float max_gain_db = 50;
    float initial_gain_db = 15;
    float max_gain_change_db_per_second = 6;
    float max_output_noise_level_dbfs = -50;
  } adaptive_digital;
  float fixed_digital_gain_db = 0;
};

// The custom stage: one 10 ms block, interleaved 16-bit, processed in place.
using CapturePostProcessing =
    std::function<void(std::int16_t* samples, std::size_t frames, int channels, int rate)>;

// One block of interleaved samples from one rate to another, each channel on its own (libsoxr);
// what does not come out fills `out` with silence.
void ResampleBlock(const std::int16_t* in, std::size_t in_frames, int in_rate, std::int16_t* out,
                   std::size_t out_frames, int out_rate, int channels);

class AudioProcessing {
 public:
  AudioProcessing(AudioProcessingConfig config, CapturePostProcessing post)
      : config_(config), post_(std::move(post)) {}
  const AudioProcessingConfig& config() const { return config_; }
  // One captured block in place; the custom stage sees it at the processing rate.
  void ProcessCapture(std::int16_t* samples, std::size_t frames, int channels, int rate);
  int processing_rate(int device_rate) const;

 private:
  AudioProcessingConfig config_;
  CapturePostProcessing post_;
  std::vector<std::int16_t> scratch_;
};

}  // namespace webrtc
