// Noise suppression of the microphone.
//
// Denoiser wraps one DeepFilterNet3 run-time as a block filter: 480 mono samples at 48 kHz on the
// 16-bit scale in, the same block denoised out, with an input gain, dither on near-silent blocks,
// clamping, silencing after a restart and an attenuation limit that relaxes during pauses.
//
// prepare() chooses the mode for a call (FENLA_DENOISE), loads and times the network once per
// process, reads the strength (FENLA_DENOISE_LIMIT) and sets the bridge's capture hooks;
// process_block() is the capture processor's callback that runs the one process-wide denoiser.
#pragma once

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/thread_checker.h"
#include "deep_filter/deep_filter.h"

namespace fenla_core::denoise {

// How hard the network may work.
struct Strength {
  // Attenuation limit while someone speaks; absent: no limit.
  std::optional<float> limit_db;
  // The limit the filter moves towards once a pause has lasted 31 blocks; absent: no pause
  // behaviour.
  std::optional<float> pause_limit_db;
  // Local SNR below which the run-time treats a block as noise only.
  float noise_only_below_db = -10.0f;
  // Gain before the network, taken off again after it.
  float input_gain_db = 0.0f;

  bool operator==(const Strength&) const = default;
};

// "Strength { limit_db: 12, pause_limit_db: 30, noise_only_below_db: -10, input_gain_db: 12 }",
// an absent limit written as "absent".
std::string to_string(const Strength& s);

// The strength when FENLA_DENOISE_LIMIT says nothing usable.
Strength default_strength();

// Parses FENLA_DENOISE_LIMIT's text: "none", "<dB>" or "<dB>/<dB>"; nothing for anything else.
std::optional<Strength> parse_limit(std::string_view text);

// Reads FENLA_DENOISE_LIMIT (unset or not UTF-8: the default); an unusable value is logged as a
// warning and gives the default.
Strength read_strength();

// Lives on the capture-processing thread; whoever hands it to another thread detaches it.
class Denoiser {
 public:
  static constexpr std::size_t kHop = 480;

  // Creates the run-time; fails with "load DeepFilterNet: …" or when the model does not run at
  // 48 kHz with 480-sample hops.
  static base::Result<Denoiser> with(const deep_filter::DfParams& model,
                                     const deep_filter::RuntimeParams& params);

  // Denoises one block in place and returns its local SNR in dB. A block of another length than
  // 480 fails with "frame of {n} samples"; a run-time error is returned as is. Either way the
  // block is left as it was. Allocates nothing.
  base::Result<float> process(std::span<float> samples);

  // Stores `s`, restarts the pause count, applies the speech limit and the noise-only threshold,
  // and derives the input and output scales from the input gain.
  void apply_strength(const Strength& s);
  // limit_now_db ← max(limit_db, 0) and the run-time's limit to match; no limit when it is absent.
  void apply_limit();

  // The next block may come from another thread (a new capture stream).
  void detach_thread() { capture_thread_.detach(); }

  deep_filter::DfTract& df() { return *df_; }
  const deep_filter::DfTract& df() const { return *df_; }

  // Set by the owner.
  Strength strength;
  std::uint64_t mute_hops = 0;
  float input_scale = 1.0f / 32768.0f;
  float output_scale = 32768.0f;
  std::uint32_t quiet_hops = 0;
  float limit_now_db = 0.0f;

 private:
  Denoiser() = default;
  void set_limit_now(float db);

  std::unique_ptr<deep_filter::DfTract> df_;
  std::array<float, kHop> noisy_{};
  std::array<float, kHop> enhanced_{};
  std::uint32_t dither_state_ = 625341585u;
  // Two threads feeding blocks would interleave two streams in one network state.
  [[no_unique_address]] base::ThreadChecker capture_thread_;
};

enum class Mode {
  // DeepFilterNet3 in the capture processor with its gain controller; the media library's noise
  // suppression and automatic gain control off.
  Neural,
  // The media library's noise suppression and automatic gain control.
  WebRtc,
  // No noise suppression; the media library's automatic gain control.
  Off,
};
std::string_view to_string(Mode mode);

// Sets up noise suppression for a call and returns the mode chosen. Blocking (the first neural
// setup loads and times the network): run it on the blocking pool.
Mode prepare();

// The capture processor's callback (fenla_set_capture_processor). Runs on the capture-processing
// thread, never waits and never throws.
void process_block(void* instance, float* const* channels, std::size_t num_channels,
                   std::size_t num_frames, std::int32_t sample_rate_hz);

// The capture processor's destroy callback: the denoiser forgets that processor.
void forget_processor(void* instance);

// The level in dBFS (0 … −99) reached by `fraction` of the blocks metered since the last report;
// 0 when nothing was metered.
std::int32_t level_percentile(float fraction);

// Durations as the logs write them: "2.41ms", "850µs", "3s".
std::string format_duration(std::chrono::nanoseconds d);

namespace testing {

// A look at the process-wide denoiser, for tests; absent when none is loaded.
struct Snapshot {
  Strength strength;
  float limit_now_db = 0;
  std::optional<float> atten_lim;
  float min_db_thresh = 0;
  float input_scale = 0;
  float output_scale = 0;
  std::uint64_t mute_hops = 0;
  std::uint32_t quiet_hops = 0;
  std::uint64_t blocks = 0;
  bool bound = false;
  bool broken = false;
};
std::optional<Snapshot> snapshot();

// Forgets the loaded denoiser and the failure flag, as in a new process.
void reset();

}  // namespace testing

}  // namespace fenla_core::denoise

template <>
struct fmt::formatter<fenla_core::denoise::Strength> : fmt::formatter<std::string_view> {
  auto format(const fenla_core::denoise::Strength& s, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(fenla_core::denoise::to_string(s), ctx);
  }
};
