#include "webrtc/audio_processing.h"

#include <soxr.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "base/log.h"
#include "webrtc/audio_processing_engine.h"

namespace webrtc {

void ResampleBlock(const std::int16_t* in, std::size_t in_frames, int in_rate, std::int16_t* out,
              std::size_t out_frames, int out_rate, int channels) {
  soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  std::size_t done = 0;
  soxr_oneshot(in_rate, out_rate, unsigned(channels), in, in_frames, nullptr, out, out_frames,
               &done, &io, &quality, nullptr);
  std::fill(out + done * std::size_t(channels), out + out_frames * std::size_t(channels), 0);
}

namespace {

base::log::Logger& logger() {
  static base::log::Logger l = base::log::get("webrtc::audio_processing");
  return l;
}

}  // namespace

AudioProcessing::AudioProcessing(AudioProcessingConfig config, CapturePostProcessing post)
    : config_(config), post_(std::move(post)) {}

AudioProcessing::~AudioProcessing() = default;

AudioProcessingConfig AudioProcessing::config() const {
  std::lock_guard lock(lock_);
  return config_;
}

namespace {
std::atomic<bool> echo_canceller_allowed{true};
// The queue covers the sound server's bursts; more than this waiting means the capture stalled
// and the oldest blocks are stale anyway.
constexpr std::size_t kMostQueuedRenderBlocks = 50;
// A far-end block this loud (mean square, dBFS) may come back as echo.
constexpr double kFarEndHeardDbfs = -55.0;
// How long after the far end's last loud block its echo may still arrive: the sound server's
// buffers (up to some 300 ms) and the room's tail.
constexpr int kFarEndEchoBlocks = 60;
}  // namespace

namespace control {
void allow_echo_canceller(bool allowed) { echo_canceller_allowed = allowed; }
}  // namespace control

void AudioProcessing::ApplyConfig(const AudioProcessingConfig& config) {
  std::lock_guard lock(lock_);
  config_ = config;
  engine_.reset();
  engine_failed_ = false;
  stop_render_queue();
}

int AudioProcessing::processing_rate(int device_rate) const {
  std::lock_guard lock(lock_);
  return std::min(device_rate, config_.pipeline.maximum_internal_processing_rate);
}

bool AudioProcessing::library_running() const {
  std::lock_guard lock(lock_);
  return engine_ != nullptr;
}

bool AudioProcessing::wants_library() const {
  return config_.echo_canceller.enabled || config_.noise_suppression.enabled ||
         config_.gain_controller1.enabled || config_.high_pass_filter.enabled;
}

void AudioProcessing::ensure_engine(int rate, int channels) {
  if (!wants_library()) {
    engine_.reset();
    stop_render_queue();
    return;
  }
  const int wanted_channels = config_.pipeline.multi_channel_capture ? std::min(channels, 2) : 1;
  if (engine_rate_ != rate || engine_channels_ != wanted_channels) {
    engine_.reset();
    engine_failed_ = false;
    engine_rate_ = rate;
    engine_channels_ = wanted_channels;
    stop_render_queue();
  }
  if (engine_ || engine_failed_) return;
  fenla_apm::Settings s;
  s.rate = rate;
  s.channels = wanted_channels;
  s.echo_canceller = config_.echo_canceller.enabled && echo_canceller_allowed.load();
  s.noise_suppression = config_.noise_suppression.enabled;
  s.noise_suppression_level = config_.noise_suppression_level;
  s.gain_control = config_.gain_controller1.enabled;
  // This device has no analog volume to steer: the analog mode works on the digital gain.
  s.gain_control_mode = config_.gain_controller1_settings.mode == 2 ? 2 : 1;
  s.target_level_dbfs = config_.gain_controller1_settings.target_level_dbfs;
  s.compression_gain_db = config_.gain_controller1_settings.compression_gain_db;
  s.limiter = config_.gain_controller1_settings.enable_limiter;
  s.high_pass_filter = config_.high_pass_filter.enabled ||
                       (config_.echo_canceller.enabled &&
                        config_.echo_canceller_enforce_high_pass_filtering);
  std::string error;
  engine_ = fenla_apm::Engine::create(s, error);
  if (!engine_) {
    engine_failed_ = true;
    logger().warn("audio processing did not start ({}); the microphone goes on without it", error);
    return;
  }
  far_end_hangover_ = 0;
  if (s.echo_canceller) {
    std::lock_guard render(render_lock_);
    render_rate_ = rate;
  }
  logger().info("audio processing at {} Hz: echo cancellation {}, noise suppression {}, gain "
                "control {}", rate, s.echo_canceller ? "on" : "off",
                s.noise_suppression ? "on" : "off", s.gain_control ? "on" : "off");
}

void AudioProcessing::run_library(std::int16_t* samples, std::size_t frames, int channels,
                                  int delay_ms) {
  if (!engine_) return;
  const int planes = engine_channels_;
  planes_.resize(frames * std::size_t(planes));
  float* p[2] = {planes_.data(), planes_.data() + frames};
  for (std::size_t i = 0; i < frames; ++i) {
    if (planes == 1) {
      float sum = 0;
      for (int c = 0; c < channels; ++c) sum += samples[i * std::size_t(channels) + std::size_t(c)];
      p[0][i] = sum / float(channels) / 32768.0f;
    } else {
      for (int c = 0; c < 2; ++c) p[c][i] = samples[i * std::size_t(channels) + std::size_t(c)] / 32768.0f;
    }
  }
  if (!engine_->process_capture(p, delay_ms)) return;  // the block passes as it came
  auto to16 = [](float v) { return std::int16_t(std::lround(std::clamp(v * 32768.0f, -32768.0f, 32767.0f))); };
  for (std::size_t i = 0; i < frames; ++i) {
    for (int c = 0; c < channels; ++c) {
      samples[i * std::size_t(channels) + std::size_t(c)] = to16(p[planes == 1 ? 0 : std::min(c, 1)][i]);
    }
  }
}

void AudioProcessing::ProcessCapture(std::int16_t* samples, std::size_t frames, int channels,
                                     int rate, int delay_ms) {
  if (channels <= 0 || rate <= 0 || frames != std::size_t(rate / 100)) return;
  std::lock_guard lock(lock_);
  const int processing = std::min(rate, config_.pipeline.maximum_internal_processing_rate);
  ensure_engine(processing, channels);
  drain_render();
  const bool far_end_echo = engine_ && engine_->settings().echo_canceller && far_end_hangover_ > 0;
  float gain = 1.0f;
  if (config_.pre_amplifier.enabled) gain *= config_.pre_amplifier_fixed_gain_factor;
  if (config_.capture_level_adjustment.enabled) {
    gain *= config_.capture_level_adjustment_pre_gain_factor;
  }
  const bool gained = gain != 1.0f;
  if (!engine_ && !post_ && !gained) return;
  auto apply = [&](std::int16_t* s, std::size_t n) {
    if (gained) {
      for (std::size_t i = 0; i < n * std::size_t(channels); ++i) {
        s[i] = std::int16_t(std::clamp(std::lround(s[i] * gain), -32768L, 32767L));
      }
    }
    run_library(s, n, channels, delay_ms);
    if (post_) post_(s, n, channels, processing, far_end_echo);
  };
  if (processing == rate) return apply(samples, frames);
  std::size_t processing_frames = std::size_t(processing / 100);
  scratch_.resize(processing_frames * std::size_t(channels));
  ResampleBlock(samples, frames, rate, scratch_.data(), processing_frames, processing, channels);
  apply(scratch_.data(), processing_frames);
  ResampleBlock(scratch_.data(), processing_frames, processing, samples, frames, rate, channels);
}

void AudioProcessing::stop_render_queue() {
  std::lock_guard render(render_lock_);
  render_rate_ = 0;
  while (!render_queue_.empty()) {
    render_spare_.push_back(std::move(render_queue_.front()));
    render_queue_.pop_front();
  }
}

void AudioProcessing::drain_render() {
  auto& blocks = draining_;
  {
    std::lock_guard render(render_lock_);
    blocks.swap(render_queue_);
  }
  const bool canceller = engine_ && engine_->settings().echo_canceller;
  for (auto& block : blocks) {
    if (canceller && block.size() == std::size_t(engine_rate_ / 100)) {
      engine_->analyze_render(block.data());
      double e = 0;
      for (float v : block) e += double(v) * v;
      const double dbfs = 10 * std::log10(e / double(block.size()) + 1e-12);
      if (dbfs > kFarEndHeardDbfs) far_end_hangover_ = kFarEndEchoBlocks + 1;
    }
  }
  // One captured block's worth of the hangover passes per call.
  if (far_end_hangover_ > 0) --far_end_hangover_;
  std::lock_guard render(render_lock_);
  for (auto& block : blocks) render_spare_.push_back(std::move(block));
  blocks.clear();
}

void AudioProcessing::ProcessRender(const std::int16_t* samples, std::size_t frames, int channels,
                                    int rate) {
  if (channels <= 0 || rate <= 0 || frames != std::size_t(rate / 100)) return;
  std::lock_guard render(render_lock_);
  const int processing = render_rate_;
  if (processing == 0) return;
  const std::int16_t* block = samples;
  std::size_t n = frames;
  if (processing != rate) {
    n = std::size_t(processing / 100);
    render_.resize(n * std::size_t(channels));
    ResampleBlock(samples, frames, rate, render_.data(), n, processing, channels);
    block = render_.data();
  }
  std::vector<float> mono;
  if (!render_spare_.empty()) {
    mono = std::move(render_spare_.back());
    render_spare_.pop_back();
  }
  mono.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    float sum = 0;
    for (int c = 0; c < channels; ++c) sum += block[i * std::size_t(channels) + std::size_t(c)];
    mono[i] = sum / float(channels) / 32768.0f;
  }
  render_queue_.push_back(std::move(mono));
  while (render_queue_.size() > kMostQueuedRenderBlocks) {
    render_spare_.push_back(std::move(render_queue_.front()));
    render_queue_.pop_front();
  }
}

}  // namespace webrtc
