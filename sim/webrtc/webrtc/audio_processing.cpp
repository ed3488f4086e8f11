#include "webrtc/audio_processing.h"

#include <soxr.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "base/log.h"
#include "webrtc/audio_processing_engine.h"

namespace webrtc {

namespace {

base::log::Logger& logger() {
  static base::log::Logger l = base::log::get("webrtc::audio_processing");
  return l;
}

}  // namespace

namespace {

soxr_t MakeSoxr(int in_rate, int out_rate, int channels, soxr_error_t* error) {
  soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
  // 16-bit quality (a windowed sinc with 96 dB of alias rejection) matches the samples, and its
  // short filter with small transforms hands the output over in small chunks, so the lead (the
  // latency added) stays a few milliseconds.
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_LQ, 0);
  soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  runtime.log2_min_dft_size = 6;
  runtime.log2_large_dft_size = 8;
  return soxr_create(in_rate, out_rate, unsigned(channels), error, &io, &quality, &runtime);
}

}  // namespace

std::unique_ptr<BlockResampler> BlockResampler::Create(int in_rate, std::size_t in_frames,
                                                       int out_rate, std::size_t out_frames,
                                                       int channels) {
  if (in_rate <= 0 || out_rate <= 0 || in_frames == 0 || out_frames == 0 || channels <= 0 ||
      channels > 8) {
    return nullptr;
  }
  const std::size_t ch = std::size_t(channels);
  // soxr hands its output over in chunks of its own. A twin run on silence shows how far the
  // output falls behind the blocks' schedule and how large a chunk gets; the pattern repeats, so
  // a few hundred blocks show all of it.
  soxr_error_t error = nullptr;
  soxr_t probe = MakeSoxr(in_rate, out_rate, channels, &error);
  if (!probe) {
    logger().warn("cannot resample {} Hz to {} Hz: {}", in_rate, out_rate,
                  error ? error : "soxr refused");
    return nullptr;
  }
  std::vector<std::int16_t> silence(in_frames * ch, 0);
  std::vector<std::int16_t> chunk((out_frames * 8 + 4096) * ch);
  long long fill = 0, lowest = 0;
  std::size_t largest = 0;
  for (int block = 0; block < 300; ++block) {
    std::size_t used = 0, made = 0;
    soxr_process(probe, silence.data(), in_frames, &used, chunk.data(), chunk.size() / ch, &made);
    largest = std::max(largest, made);
    fill += (long long)made - (long long)out_frames;
    lowest = std::min(lowest, fill);
  }
  soxr_delete(probe);

  std::unique_ptr<BlockResampler> r(new BlockResampler);
  r->soxr_ = MakeSoxr(in_rate, out_rate, channels, &error);
  if (!r->soxr_) return nullptr;
  r->in_rate_ = in_rate;
  r->out_rate_ = out_rate;
  r->channels_ = channels;
  r->in_frames_ = in_frames;
  r->out_frames_ = out_frames;
  r->chunk_ = std::move(chunk);
  const std::size_t reserve = std::size_t(-lowest);
  r->ring_.assign((reserve + largest + r->chunk_.size() / ch + 2 * out_frames) * ch, 0);
  r->fill_ = reserve;  // the reserve starts as silence
  return r;
}

BlockResampler::~BlockResampler() {
  if (soxr_) soxr_delete(soxr_);
}

bool BlockResampler::Fits(int in_rate, std::size_t in_frames, int out_rate,
                          std::size_t out_frames, int channels) const {
  return in_rate == in_rate_ && in_frames == in_frames_ && out_rate == out_rate_ &&
         out_frames == out_frames_ && channels == channels_;
}

void BlockResampler::Keep(const std::int16_t* frames, std::size_t n) {
  const std::size_t ch = std::size_t(channels_);
  const std::size_t cap = ring_.size() / ch;
  if (n > cap) {
    frames += (n - cap) * ch;
    n = cap;
  }
  if (fill_ + n > cap) {  // never on the schedule the probe saw; the oldest go
    const std::size_t drop = fill_ + n - cap;
    head_ = (head_ + drop) % cap;
    fill_ -= drop;
  }
  std::size_t tail = (head_ + fill_) % cap;
  for (std::size_t i = 0; i < n; ++i) {
    std::copy_n(frames + i * ch, ch, ring_.begin() + std::ptrdiff_t(tail * ch));
    if (++tail == cap) tail = 0;
  }
  fill_ += n;
}

void BlockResampler::Resample(const std::int16_t* in, std::int16_t* out) {
  const std::size_t ch = std::size_t(channels_);
  std::size_t offered = 0;
  while (offered < in_frames_) {
    std::size_t used = 0, made = 0;
    soxr_process(soxr_, in + offered * ch, in_frames_ - offered, &used, chunk_.data(),
                 chunk_.size() / ch, &made);
    Keep(chunk_.data(), made);
    offered += used;
    if (used == 0 && made == 0) break;
  }
  const std::size_t cap = ring_.size() / ch;
  const std::size_t take = std::min(fill_, out_frames_);
  for (std::size_t i = 0; i < take; ++i) {
    std::copy_n(ring_.begin() + std::ptrdiff_t(head_ * ch), ch, out + i * ch);
    if (++head_ == cap) head_ = 0;
  }
  fill_ -= take;
  std::fill(out + take * ch, out + out_frames_ * ch, std::int16_t{0});
}

void ResampleBlock(std::unique_ptr<BlockResampler>& resampler, const std::int16_t* in,
                   std::size_t in_frames, int in_rate, std::int16_t* out, std::size_t out_frames,
                   int out_rate, int channels) {
  if (!resampler || !resampler->Fits(in_rate, in_frames, out_rate, out_frames, channels)) {
    resampler = BlockResampler::Create(in_rate, in_frames, out_rate, out_frames, channels);
  }
  if (resampler) {
    resampler->Resample(in, out);
  } else {
    std::fill(out, out + out_frames * std::size_t(std::max(channels, 0)), std::int16_t{0});
  }
}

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
// A block the canceller took this much out of (energy, a quarter: 6 dB) was mostly echo.
constexpr double kEchoTakenOut = 0.25;
// A canceller whose echo return loss enhancement reached this has learnt the echo's path; one
// that fell below the second has lost it (the room or the device changed).
constexpr float kConvergedErleDb = 10.0f;
constexpr float kLostErleDb = 3.0f;
// A block counts as a talker's in the room only when it is at least as loud as the loudest echo
// lately as it reaches the microphone: the far end's loudest block less the room's loss (the echo
// return loss), which is more than a canceller leaves of a typical block, even one that lost the
// echo's path (a bound 10 dB under it let such an echo pass as a talker). The loss is
// the one the canceller reported while it took the echo out well (the microphone then held
// little but echo: a talker lowers the reported loss as much as louder speakers do), and is
// taken within these bounds (dB); below the last the canceller has none to report yet, and the
// far end's own level stands for the echo.
constexpr double kTalkerOverEcho = 1.0;
constexpr float kLeastEchoLossDb = -20.0f;
constexpr float kMostEchoLossDb = 40.0f;
constexpr float kUnknownEchoLossDb = -50.0f;
// The echo's path lost: over blocks that hold echo, 300 ms and more after the last talker's,
// what the canceller took out (smoothed over some 100 ms) fell below this while it had taken out
// at least the second (dB). It starts over as at its start, the echo held down while it learns
// the path again.
constexpr double kLostPathTakenOutDb = 6.0;
constexpr double kLearntTakenOutDb = 16.0;
constexpr double kTakenOutSmoothing = 0.1;
constexpr int kLostPathAfterBlocks = 30;
// A device latency that moves by this much (ms) is a new echo path: the canceller learns it
// from scratch rather than by drifting over to it.
constexpr int kDelayJumpMs = 30;
// The canceller's start: for its first second of the far end's sound, a block that may be echo
// is lowered by 10 dB (in amplitude 0.3); a block up to 3 dB louder than the loudest the far end
// played lately may be echo.
constexpr int kColdStartBlocks = 100;
constexpr float kColdStartGain = 0.3f;
constexpr double kColdStartMargin = 2.0;
// How fast the loudest far-end block is forgotten, per block: 13 dB over the echo's reach.
constexpr double kFarLoudestDecay = 0.95;
// Captured blocks without a speakers' block before the speakers count as stalled or gone: the
// sound server's turns hand blocks over a few at a time, never a second apart.
constexpr int kRenderMissingBlocks = 100;

double block_energy(const std::int16_t* s, std::size_t frames, int channels) {
  double e = 0;
  for (std::size_t i = 0; i < frames * std::size_t(channels); ++i) e += double(s[i]) * s[i];
  return e;
}
}  // namespace

namespace {
std::mutex tuning_lock;
control::EchoTuning tuning;  // under tuning_lock
}  // namespace

namespace control {
void allow_echo_canceller(bool allowed) { echo_canceller_allowed = allowed; }

void tune_echo_canceller(EchoTuning t) {
  std::lock_guard lock(tuning_lock);
  tuning = t;
}

std::optional<EchoTuning> parse_echo_tuning(std::string_view text) {
  int v[3];
  for (int i = 0; i < 3; ++i) {
    if (text.size() < 1 || text[0] < '0' || text[0] > (i == 0 ? '2' : '1')) return std::nullopt;
    v[i] = text[0] - '0';
    text.remove_prefix(1);
    if (i < 2) {
      if (text.empty() || text[0] != ',') return std::nullopt;
      text.remove_prefix(1);
    }
  }
  if (!text.empty()) return std::nullopt;
  return EchoTuning{v[0], v[1] == 1, v[2] == 1};
}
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
  {
    std::lock_guard lock(tuning_lock);
    s.suppression_level = tuning.suppression_level;
    s.extended_filter = tuning.extended_filter;
    s.delay_agnostic = tuning.delay_agnostic;
  }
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
  far_blocks_heard_ = 0;
  far_loudest_ = 0;
  canceller_converged_ = false;
  room_loss_db_ = 0;
  learnt_taken_db_ = 0;
  taken_before_ = taken_after_ = 0;
  last_delay_ms_ = -1;
  render_missing_ = 0;
  render_seen_ = false;
  cold_gain_ = 1.0f;
  if (s.echo_canceller) {
    std::lock_guard render(render_lock_);
    render_rate_ = rate;
  }
  logger().info("audio processing at {} Hz: echo cancellation {} (suppression level {}, extended "
                "filter {}, delay-agnostic {}), noise suppression {}, gain control {}",
                rate, s.echo_canceller ? "on" : "off", s.suppression_level,
                s.extended_filter ? "on" : "off", s.delay_agnostic ? "on" : "off",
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
  if (engine_ && engine_->settings().echo_canceller) {
    if (last_delay_ms_ >= 0 && std::abs(delay_ms - last_delay_ms_) >= kDelayJumpMs) {
      logger().info("echo canceller: the device's delay moved from {} to {} ms; learning the "
                    "echo's path again",
                    last_delay_ms_, delay_ms);
      relearn_echo_path();
    }
    last_delay_ms_ = delay_ms;
  }
  // The far end was heard lately: whether its echo is in this block is the canceller's call.
  const bool far_end_heard =
      engine_ && engine_->settings().echo_canceller && far_end_hangover_ > 0;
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
    const double before = far_end_heard ? block_energy(s, n, channels) : 0.0;
    run_library(s, n, channels, delay_ms);
    bool far_end_echo = false;
    const bool cold = far_end_heard && far_blocks_heard_ < kColdStartBlocks;
    if (cold) {
      // The canceller has not heard enough of the far end to know its echo: it lets the first
      // few hundred milliseconds through whole. A block no louder than the far end played may
      // be that echo and is held down until the canceller has learnt it.
      const double mean_square = before / double(n * std::size_t(channels)) / (32768.0 * 32768.0);
      far_end_echo = mean_square <= far_loudest_ * kColdStartMargin;
    } else if (far_end_heard) {
      // Residual echo: the canceller took out much of the block, or it says the block may hold
      // echo and the block is no louder than the echo itself. A block clearly above the echo as
      // the room returns it holds a talker over the far end, whatever the canceller did with the
      // echo. A talker over a far end that does not come back (headphones) passes both untouched.
      if (const auto erle = engine_->echo_return_loss_enhancement_db()) {
        if (*erle >= kConvergedErleDb) {
          canceller_converged_ = true;
          if (const auto erl = engine_->echo_return_loss_db(); erl && *erl > kUnknownEchoLossDb) {
            room_loss_db_ = std::clamp(*erl, kLeastEchoLossDb, kMostEchoLossDb);
          }
        }
        if (*erle < kLostErleDb) canceller_converged_ = false;
      }
      const double scale = double(n * std::size_t(channels)) * (32768.0 * 32768.0);
      const double after = block_energy(s, n, channels);
      const double echo_arrives = far_loudest_ * std::pow(10.0, -room_loss_db_ / 10);
      const bool talker = after / scale >= echo_arrives * kTalkerOverEcho;
      far_end_echo = after < before * kEchoTakenOut || (engine_->echo_likely() && !talker);
      watch_echo_path(before / scale, after / scale, echo_arrives, talker);
    }
    fade_cold_start(s, n, channels, cold && far_end_echo ? kColdStartGain : 1.0f);
    if (post_) post_(s, n, channels, processing, far_end_echo);
  };
  if (processing == rate) return apply(samples, frames);
  std::size_t processing_frames = std::size_t(processing / 100);
  scratch_.resize(processing_frames * std::size_t(channels));
  ResampleBlock(to_processing_, samples, frames, rate, scratch_.data(), processing_frames,
                processing, channels);
  apply(scratch_.data(), processing_frames);
  ResampleBlock(from_processing_, scratch_.data(), processing_frames, processing, samples, frames,
                rate, channels);
}

void AudioProcessing::watch_echo_path(double before, double after, double echo_arrives,
                                      bool talker) {
  // Only a stretch without a talker, and in it blocks that hold the echo and nothing above it: a
  // talker is not the canceller's to take out.
  if (talker) {
    blocks_without_talker_ = 0;
    taken_before_ = taken_after_ = 0;
    return;
  }
  if (++blocks_without_talker_ < kLostPathAfterBlocks) return;
  if (before > echo_arrives || before < echo_arrives * 0.1) return;
  taken_before_ += (before - taken_before_) * kTakenOutSmoothing;
  taken_after_ += (after - taken_after_) * kTakenOutSmoothing;
  const double taken_db = 10 * std::log10((taken_before_ + 1e-15) / (taken_after_ + 1e-15));
  if (canceller_converged_) learnt_taken_db_ = std::max(learnt_taken_db_, taken_db);
  if (learnt_taken_db_ < kLearntTakenOutDb || taken_db >= kLostPathTakenOutDb) return;
  logger().warn("echo canceller: it took {:.0f} dB out of the echo and now {:.0f}; the echo's path "
                "changed, learning it again",
                learnt_taken_db_, taken_db);
  relearn_echo_path();
}

void AudioProcessing::relearn_echo_path() {
  // The library's canceller started afresh, as at the call's start: started again in place, it
  // did not find a path 50 ms or more away from the one it had. A rare turn, the one in which
  // the capture thread allocates. The echo is held down while it learns, as at the start.
  const int delay_ms = last_delay_ms_;
  engine_.reset();
  ensure_engine(engine_rate_, engine_channels_);
  last_delay_ms_ = delay_ms;
}

void AudioProcessing::fade_cold_start(std::int16_t* s, std::size_t frames, int channels,
                                      float to) {
  const float from = cold_gain_;
  cold_gain_ = to;
  if (from == 1.0f && to == 1.0f) return;
  const std::size_t ch = std::size_t(channels);
  for (std::size_t i = 0; i < frames; ++i) {
    const float g = from + (to - from) * float(i + 1) / float(frames);
    for (std::size_t c = 0; c < ch; ++c) s[i * ch + c] = std::int16_t(std::lround(s[i * ch + c] * g));
  }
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
  if (canceller && blocks.empty() && render_seen_) {
    if (++render_missing_ == kRenderMissingBlocks) {
      logger().warn("echo canceller: the speakers' sound has not come for a second (stalled or "
                    "gone); the microphone goes on, with nothing to take out");
    }
  } else if (!blocks.empty()) {
    if (render_missing_ >= kRenderMissingBlocks) {
      logger().info("echo canceller: the speakers' sound comes again after {} ms",
                    render_missing_ * 10);
    }
    render_missing_ = 0;
    render_seen_ = true;
  }
  for (auto& block : blocks) {
    if (canceller && block.size() == std::size_t(engine_rate_ / 100)) {
      engine_->analyze_render(block.data());
      double e = 0;
      for (float v : block) e += double(v) * v;
      const double mean_square = e / double(block.size());
      far_loudest_ = std::max(far_loudest_ * kFarLoudestDecay, mean_square);
      if (10 * std::log10(mean_square + 1e-12) > kFarEndHeardDbfs) {
        far_end_hangover_ = kFarEndEchoBlocks + 1;
        far_blocks_heard_ = std::min(far_blocks_heard_ + 1, kColdStartBlocks);
      }
    }
  }
  // One captured block's worth of the hangover passes per call. Once the far end has been silent
  // beyond its echo's reach, the canceller shows again that it takes the echo out before a block
  // counts as a talker's: the room or the far end's level may have changed meanwhile.
  if (far_end_hangover_ > 0 && --far_end_hangover_ == 0) canceller_converged_ = false;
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
    ResampleBlock(render_resampler_, samples, frames, rate, render_.data(), n, processing,
                  channels);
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
