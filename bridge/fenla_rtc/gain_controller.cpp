#include "fenla_rtc/gain_controller.h"

#include <algorithm>
#include <cmath>

namespace fenla_rtc {
namespace {

constexpr float kFullScale = 32768.0f;
constexpr float kMaxSample = 32767.0f;
// The noise floor falls quickly towards a quieter block and rises slowly, so that speech does not
// lift it but a lasting louder noise is learned within seconds.
constexpr float kNoiseFall = 0.3f;  // fraction of the distance per block
constexpr float kNoiseRiseDbPerSecond = 2.0f;
// A block is speech when it stands this far above the noise floor.
constexpr float kSpeechAboveNoiseDb = 9.0f;
constexpr float kSpeechFloorDbfs = -70.0f;
constexpr float kSpeechLevelSmoothing = 0.05f;  // about 200 ms
constexpr float kLimiterReleaseDbPerSecond = 50.0f;
// Speech peaks stand some 15 dB above its mean level: the gain aims the mean level this far
// below the headroom, so speech keeps its peaks rather than leaning on the limiter.
constexpr float kSpeechCrestDb = 15.0f;
constexpr int kYoungSpeechBlocks = 50;  // the first half second of speech

float db_to_linear(float db) { return std::pow(10.0f, db / 20.0f); }

}  // namespace

GainController2::GainController2(const GainController2Config& config, int sample_rate_hz,
                                 int num_channels, bool use_internal_vad)
    : config_(config),
      sample_rate_hz_(sample_rate_hz > 0 ? sample_rate_hz : 48000),
      use_vad_(use_internal_vad),
      gain_db_(config.adaptive_digital.enabled ? config.adaptive_digital.initial_gain_db : 0.0f) {
  applied_ = db_to_linear(gain_db_ + config_.fixed_digital.gain_db);
}

void GainController2::Process(bool input_volume_changed, AudioBuffer* audio) {
  if (!config_.enabled || !audio || audio->num_frames() == 0 || audio->num_channels() == 0) {
    return;
  }
  const std::size_t frames = audio->num_frames();
  const std::size_t channels = audio->num_channels();
  const float seconds = static_cast<float>(frames) / static_cast<float>(sample_rate_hz_);

  if (config_.adaptive_digital.enabled) {
    if (input_volume_changed) speech_level_.reset();
    double energy = 0;
    for (std::size_t c = 0; c < channels; ++c) {
      const float* x = audio->channel(c);
      for (std::size_t i = 0; i < frames; ++i) energy += double(x[i]) * x[i];
    }
    const double mean = energy / double(frames * channels) / (double(kFullScale) * kFullScale);
    const float level = static_cast<float>(10.0 * std::log10(mean + 1e-10));

    if (!noise_level_) {
      noise_level_ = level;
    } else if (level < *noise_level_) {
      *noise_level_ += (level - *noise_level_) * kNoiseFall;
    } else {
      *noise_level_ += std::min(level - *noise_level_, kNoiseRiseDbPerSecond * seconds);
    }
    const bool speech =
        !stream_has_echo_ &&
        (!use_vad_ || (level > *noise_level_ + kSpeechAboveNoiseDb && level > kSpeechFloorDbfs));
    if (!speech_level_) speech_blocks_ = 0;
    const bool young = speech && speech_blocks_ < kYoungSpeechBlocks;
    if (speech) {
      // Smoothed as power, not in dB: the soft ends of syllables would pull a mean of dB far
      // below the level the voice is heard at, and the gain would lift a voice already loud. The
      // first blocks are averaged alike, so the estimate does not hang on the first one.
      speech_blocks_ = std::min(speech_blocks_ + 1, kYoungSpeechBlocks);
      const double weight = std::max(double(kSpeechLevelSmoothing), 1.0 / speech_blocks_);
      speech_power_ = speech_level_ ? speech_power_ + (mean - speech_power_) * weight : mean;
      speech_level_ = static_cast<float>(10.0 * std::log10(speech_power_ + 1e-10));
    }

    const auto& ad = config_.adaptive_digital;
    float target =
        speech_level_
            ? std::clamp(-ad.headroom_db - kSpeechCrestDb - *speech_level_, 0.0f, ad.max_gain_db)
            : ad.initial_gain_db;
    // Never lift the noise floor above the allowed output noise.
    target = std::min(target, std::max(ad.max_output_noise_level_dbfs - *noise_level_, 0.0f));
    if (stream_has_echo_ && !speech_level_) {
      // The initial gain is a guess for a talker not yet heard; on the far end's residual echo
      // it would only send the echo back louder.
      gain_db_ = 0.0f;
    } else if (young && target < gain_db_) {
      // The initial gain was a guess for speech not yet heard: while the first speech is
      // measured, a voice already louder than it guessed is not lifted for the seconds a slow
      // fall would take, nor faded into from it.
      gain_db_ = target;
      applied_ = std::min(applied_, db_to_linear(gain_db_ + config_.fixed_digital.gain_db));
    } else {
      const float step = ad.max_gain_change_db_per_second * seconds;
      float change = std::clamp(target - gain_db_, -step, step);
      if (change > 0 && !speech) change = 0;
      gain_db_ += change;
    }
  }

  // Fade from the last block's gain to this block's, then limit the peaks.
  const float to = db_to_linear(gain_db_ + config_.fixed_digital.gain_db);
  const float from = applied_;
  float peak = 0;
  for (std::size_t c = 0; c < channels; ++c) {
    const float* x = audio->channel(c);
    for (std::size_t i = 0; i < frames; ++i) peak = std::max(peak, std::fabs(x[i]));
  }
  const float loudest = peak * std::max(from, to);
  const float release = db_to_linear(kLimiterReleaseDbPerSecond * seconds);
  const float limit_from = limiter_;
  float limit_to = std::min(1.0f, limiter_ * release);
  if (loudest > kMaxSample) limit_to = std::min(limit_to, kMaxSample / loudest);
  // A limiter that has to close more does so at once for this block; it opens again gradually.
  const float limit_start = std::min(limit_from, limit_to);

  for (std::size_t c = 0; c < channels; ++c) {
    float* x = audio->channel(c);
    for (std::size_t i = 0; i < frames; ++i) {
      const float t = static_cast<float>(i + 1) / static_cast<float>(frames);
      const float g = (from + (to - from) * t) * (limit_start + (limit_to - limit_start) * t);
      x[i] = std::clamp(x[i] * g, -kFullScale, kMaxSample);
    }
  }
  applied_ = to;
  limiter_ = limit_to;
}

}  // namespace fenla_rtc
