/*
 * Runs captured microphone blocks through the engine's process callback, the digital gain
 * controller and the tap, in that order. A capture block enters through capture_hook or
 * process_capture and reaches a CaptureStage, either the device's own or the shared one behind a
 * lock. The stage checks the shape, initialises its processor when the format changes, turns the
 * 16-bit samples into floats, calls Process and writes the result back over the input. Initialize
 * has to come before Process for each new format, since the resamplers and the gain controller are
 * built there.
 */
#include "fenla_rtc/capture_processor.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "base/log.h"
#include "fenla_rtc/capture.h"
#include "fenla_rtc/gain_controller.h"
#include "fenla_rtc/resampler.h"

namespace fenla_rtc {
namespace {

constexpr int kCallbackRate = 48000;
constexpr std::size_t kCallbackFrames = 480;

GainController2Config gain_config() {
  GainController2Config c;
  c.enabled = true;
  c.input_volume_controller.enabled = false;
  c.adaptive_digital.enabled = true;
  c.adaptive_digital.headroom_db = 5.0f;
  c.adaptive_digital.max_gain_db = 50.0f;
  c.adaptive_digital.initial_gain_db = 15.0f;
  c.adaptive_digital.max_gain_change_db_per_second = 12.0f;
  c.adaptive_digital.max_output_noise_level_dbfs = -50.0f;
  c.fixed_digital.gain_db = 0.0f;
  return c;
}

}  // namespace

FenlaCaptureProcessor::FenlaCaptureProcessor() = default;

FenlaCaptureProcessor::~FenlaCaptureProcessor() {
  // The hook is read now, not at construction, so the callback set at this moment is the one
  // called. The gain controller and resamplers still exist while it runs.
  if (auto destroy = load_destroy_hook()) destroy(this);
}

void FenlaCaptureProcessor::Initialize(int sample_rate_hz, int num_channels) {
  rate_ = sample_rate_hz;
  // Cleared first, or one bad rate would keep the callback skipped after a change to a good one.
  unusable_rate_ = false;
  if (rate_ == kCallbackRate) {
    to_48k_.reset();
    from_48k_.reset();
  } else {
    // A 10 ms block: 16000 Hz gives 160 frames, which become 480 and then 160 again. A rate of 0
    // or less gives 0 frames.
    const std::size_t frames = rate_ > 0 ? static_cast<std::size_t>(rate_ / 100) : 0;
    auto in = PushResampler::create(rate_, frames, kCallbackRate, kCallbackFrames);
    auto out = PushResampler::create(kCallbackRate, kCallbackFrames, rate_, frames);
    if (in.ok() && out.ok()) {
      to_48k_ = std::move(*in);
      from_48k_ = std::move(*out);
    } else {
      to_48k_.reset();
      from_48k_.reset();
      unusable_rate_ = true;
      base::log::get("fenla_rtc")
          .warn("capture processing at {} Hz: {}", rate_,
                (in.ok() ? out.error() : in.error()).to_string());
    }
  }
  // Built for every rate, even one without resamplers, because gain control does not depend on the
  // callback. The old controller's adapted gain is lost here.
  gain_ = std::make_unique<GainController2>(gain_config(), rate_, num_channels,
                                            /*use_internal_vad=*/true);
}

void FenlaCaptureProcessor::Process(AudioBuffer* audio) {
  const std::size_t frames = audio->num_frames();
  const std::size_t channels = audio->num_channels();

  if (auto process = load_process_hook(); process && channels > 0 && !unusable_rate_) {
    if (to_48k_) {
      // Only the first channel is resampled and processed; the loop below overwrites the others
      // with the result, so stereo comes out as two equal channels.
      float* first = audio->channel(0);
      to_48k_->Resample(first, frames, scratch_.data(), scratch_.size());
      float* mono[1] = {scratch_.data()};
      process(this, mono, 1, kCallbackFrames, kCallbackRate);
      from_48k_->Resample(scratch_.data(), scratch_.size(), first, frames);
      if (frames > 0) {
        for (std::size_t c = 1; c < channels; ++c) std::copy_n(first, frames, audio->channel(c));
      }
    } else {
      // At 48 kHz the callback works on all channels directly in the buffer, with whatever frame
      // count the block has.
      process(this, audio->channels(), channels, frames, kCallbackRate);
    }
  }

  if (load_capture_gain_control() && gain_) {
    gain_->set_stream_has_echo(stream_has_echo_);
    gain_->Process(/*input_volume_changed=*/false, audio);
  }

  if (auto tap = load_tap_hook(); tap && channels > 0) tap(audio->channel(0), frames, rate_);
}

// ---------------------------------------------------------------------------------------------

CaptureStage::CaptureStage() : buffer_(kCallbackFrames, kMaxChannels) {}
CaptureStage::~CaptureStage() = default;

void CaptureStage::process(std::int16_t* samples, std::size_t frames, int channels, int rate,
                           bool far_end_echo) {
  // The rate limit also bounds the buffer: 48000 / 100 is 480 frames, exactly its capacity. At
  // 44100 Hz only blocks of 441 frames are accepted.
  if (!samples || channels <= 0 || channels > kMaxChannels || rate < 8000 || rate > 48000 ||
      frames != static_cast<std::size_t>(rate / 100)) {
    return;
  }
  // Both fields start at 0, which no accepted block has, so the first one always initialises the
  // processor.
  if (rate != rate_ || channels != channels_) {
    processor_.Initialize(rate, channels);
    rate_ = rate;
    channels_ = channels;
  }
  const auto n = static_cast<std::size_t>(channels);
  buffer_.set_shape(frames, n);
  for (std::size_t c = 0; c < n; ++c) {
    float* dst = buffer_.channel(c);
    // Values keep their 16-bit scale. In stereo, frame 3 of channel 1 is sample 3 * 2 + 1 = 7.
    for (std::size_t i = 0; i < frames; ++i) dst[i] = samples[i * n + c];
  }
  processor_.set_stream_has_echo(far_end_echo);
  processor_.Process(&buffer_);
  for (std::size_t c = 0; c < n; ++c) {
    const float* src = buffer_.channel(c);
    for (std::size_t i = 0; i < frames; ++i) {
      // Gain can push a sample past the 16-bit range, and casting such a float is undefined, so
      // 40000 is first clamped to 32767.
      samples[i * n + c] =
          static_cast<std::int16_t>(std::clamp(std::nearbyint(src[i]), -32768.0f, 32767.0f));
    }
  }
}

namespace {

struct SharedStage {
  std::mutex mutex;
  CaptureStage stage;
};

SharedStage& shared_stage() {
  // Lives as long as the process, as the media library's audio processing does: never destroyed,
  // so no capture thread can outlive it at exit.
  static auto* s = new SharedStage;
  return *s;
}

void process_shared(std::int16_t* samples, std::size_t frames, int channels, int rate) {
  auto& s = shared_stage();
  // Waiting here could stall an audio thread. The lock is held for the whole block because the
  // processor keeps state between blocks.
  std::unique_lock lock(s.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;
  s.stage.process(samples, frames, channels, rate);
}

}  // namespace

void capture_hook(void* user, std::int16_t* samples, std::size_t frames,
                  std::uint32_t sample_rate) {
  const int rate = static_cast<int>(sample_rate);
  if (user) {
    static_cast<CaptureStage*>(user)->process(samples, frames, 1, rate);
  } else {
    process_shared(samples, frames, 1, rate);
  }
}

void process_capture(std::int16_t* samples, std::size_t frames, int channels, int rate) {
  process_shared(samples, frames, channels, rate);
}

}  // namespace fenla_rtc
