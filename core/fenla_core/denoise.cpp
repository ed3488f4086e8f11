/*
 * Removes noise from 10 ms blocks of 48 kHz microphone audio with a DeepFilterNet model, or leaves
 * the job to WebRTC. prepare chooses the mode, loads and times the model if none is held, applies
 * the strength and registers the two capture callbacks. process_block then feeds blocks through
 * one process-wide Active record under the global mutex, which also guards the statistics. A model
 * failure marks that record broken: later blocks pass unchanged until the next prepare drops it
 * and falls back. prepare may hold the mutex through a whole model load, so the capture callback
 * only tries the lock.
 */
#include "fenla_core/denoise.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/async.h"
#include "base/log.h"
#include "fenla_rtc/capture.h"

namespace fenla_core::denoise {

namespace clock = base::async::clock;
using base::async::Duration;
using base::async::Instant;
using namespace std::chrono_literals;

namespace {

const base::log::Logger& log() {
  static const base::log::Logger logger = base::log::get("fenla_core::denoise");
  return logger;
}

constexpr int kRate = 48000;
// Samples are floats on the 16-bit scale, -32768 to 32767; dividing by this brings them to about
// ±1 for the network.
constexpr float kFullScale = 32768.0f;
constexpr std::uint32_t kSeed = 625341585u;
// Measured after input_scale, so it lies 70 dB below a mean square of 1.0.
constexpr float kSilentMeanSquare = 1e-7f;
// Uniform noise of this amplitude has a mean square of 0.00173² / 3, about 1e-6, ten times the
// silence threshold.
constexpr float kDitherAmplitude = 0.00173f;
constexpr float kSpeechSnrDb = -5.0f;
constexpr std::uint32_t kPauseHops = 30;  // the pause limit starts with the 31st quiet block
constexpr float kPauseStepDb = 0.5f;
constexpr Duration kGap = 100ms;
// The most a 10 ms block may cost on average in the timing run; a slower Mac gets WebRTC's
// suppression instead.
constexpr Duration kBudget = 3ms;
constexpr int kTimingRuns = 30;
constexpr std::uint64_t kReportEvery = 6000;  // one minute of 10 ms blocks
constexpr std::size_t kLevels = 100;

// Advances the state in place and returns it. The state must not be 0, because shifts and xors of
// 0 stay 0 for good.
std::uint32_t xorshift32(std::uint32_t& x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

// Maps to 0 … 1 with 1.0 included, since the conversion to float rounds the largest values up to
// 2^32.
float unit(std::uint32_t x) { return static_cast<float>(x) / 4294967296.0f; }

// Settings for creating the model and timing it; apply_strength later replaces the attenuation
// limit and the lower SNR threshold.
deep_filter::RuntimeParams runtime_params() {
  deep_filter::RuntimeParams p;
  p.channels = 1;
  p.post_filter = false;
  p.post_filter_beta = 0.02f;
  p.atten_lim_db = 100.0f;
  p.min_db_thresh = -10.0f;
  p.max_db_erb_thresh = 30.0f;
  p.max_db_df_thresh = 20.0f;
  p.reduce_mask = deep_filter::ReduceMask::none;
  return p;
}

// Environment values are taken only when they are valid UTF-8, like the rest of the program's
// text; a hand check since nothing else here needs a Unicode library.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c >> 5) == 0x6) {
      len = 2;
      cp = c & 0x1f;
    } else if ((c >> 4) == 0xe) {
      len = 3;
      cp = c & 0x0f;
    } else if ((c >> 3) == 0x1e) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Must come before the loop, which would otherwise read past the end of a truncated sequence.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) return false;
      // Each continuation byte adds six bits: for C3 A9, cp starts as 3 and becomes (3 << 6) |
      // 0x29 = 0xE9, "é".
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Smallest code point for each sequence length, indexed by len. It refuses overlong forms: C0
    // 80 decodes to 0, below the 0x80 that two bytes must reach.
    const std::uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

// Unset and invalid text both read as none. The view points into the environment itself, so it
// must be used before anything changes that variable.
std::optional<std::string_view> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string_view text(v);
  if (!valid_utf8(text)) return std::nullopt;
  return text;
}

// A finite, non-negative 32-bit float in decimal or exponent notation, nothing around it.
std::optional<float> parse_db(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);  // a leading "+" is standard notation
  if (t.empty() || t.front() == '+') return std::nullopt;
  float v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  // from_chars also accepts "inf" and "nan", which would otherwise pass as limits.
  if (!std::isfinite(v) || v < 0.0f) return std::nullopt;
  return v + 0.0f;  // −0 becomes 0
}

// Walks the histogram from the loudest level, index 0, until `fraction` of the blocks is covered,
// and returns that level as a negative dBFS value. With 15 blocks at index 20 and 85 at index 60,
// 0.1 gives -20 and 0.5 gives -60. An empty histogram gives 0, because the threshold 0 is met at
// once.
std::int32_t percentile(const std::array<std::uint32_t, kLevels>& levels, float fraction) {
  std::uint64_t n = 0;
  for (auto c : levels) n += c;
  const float threshold = fraction * static_cast<float>(n);
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < kLevels; ++i) {
    seen += levels[i];
    if (threshold <= static_cast<float>(seen)) return -static_cast<std::int32_t>(i);
  }
  return -99;
}

// The process-wide denoiser with its statistics.
struct Active {
  explicit Active(Denoiser d) : denoiser(std::move(d)) {}

  Denoiser denoiser;
  // total and slowest cover the blocks since the last timing report.
  Duration total{0};
  Duration slowest{0};
  std::optional<Instant> last_block;
  // The capture instance being served, null until one sends a block. It is only compared, not
  // dereferenced.
  void* processor = nullptr;
  std::uint64_t blocks = 0;
  // Blocks counted by input level: index i holds those i dB below full scale, since the last
  // report.
  std::array<std::uint32_t, kLevels> levels{};
  bool broken = false;
  // Limits the warning to one for the life of the record; prepare does not clear it.
  bool warned_unexpected = false;
};

struct Global {
  std::mutex mutex;
  std::optional<Active> active;
  // Outlives the Active record, so a model that failed to load or run is not tried again by later
  // setups.
  bool neural_failed = false;  // touched only with `mutex` held
};

Global& global() {
  // Never destroyed: the capture thread may still call in while the process exits.
  static auto* g = new Global;
  return *g;
}

// Measures the model on this Mac before a call depends on it. A model that loads but runs too
// slowly is an error just like one that does not load.
base::Result<Denoiser> load_and_time() {
  const Instant t0 = clock::now();
  auto model = deep_filter::DfParams::stock();
  if (!model.ok()) return std::move(model).error().context("load DeepFilterNet");
  auto denoiser = Denoiser::with(*model, runtime_params());
  if (!denoiser.ok()) return std::move(denoiser).error();
  const Duration loaded = clock::now() - t0;

  std::array<float, Denoiser::kHop> block{};
  std::uint32_t x = kSeed;
  const Instant t1 = clock::now();
  for (int run = 0; run < kTimingRuns; ++run) {
    // Refilled for each run because process overwrites the block with its output. The values lie
    // within ±1000 on the 16-bit scale.
    for (auto& v : block) v = (unit(xorshift32(x)) - 0.5f) * 2000.0f;
    if (auto r = denoiser->process(block); !r.ok()) return std::move(r).error();
  }
  // 30 runs in 60 ms average 2 ms and pass; 120 ms would average 4 ms and fail the budget.
  const Duration per_block = (clock::now() - t1) / kTimingRuns;
  log().info("DeepFilterNet loaded loaded={} per_frame={}", format_duration(loaded),
             format_duration(per_block));
  if (per_block > kBudget) {
    return base::Error(
        fmt::format("this Mac needs {} per 10 ms frame", format_duration(per_block)));
  }
  return denoiser;
}

std::string format_limit(const std::optional<float>& v) {
  return v ? fmt::format("{}", *v) : std::string("absent");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Strength

std::string to_string(const Strength& s) {
  return fmt::format(
      "Strength {{ limit_db: {}, pause_limit_db: {}, noise_only_below_db: {}, input_gain_db: {} }}",
      format_limit(s.limit_db), format_limit(s.pause_limit_db), s.noise_only_below_db,
      s.input_gain_db);
}

Strength default_strength() { return Strength{12.0f, 30.0f, -10.0f, 12.0f}; }

std::optional<Strength> parse_limit(std::string_view text) {
  // Both limits start absent, meaning no cap, while the threshold and the gain keep their default
  // values. "6" then sets a speech limit alone, and "12/30" equals default_strength. A missing
  // side, as in "/30", is refused because parse_db rejects empty text.
  Strength s{std::nullopt, std::nullopt, -10.0f, 12.0f};
  if (text == "none") return s;
  auto slash = text.find('/');
  if (slash == std::string_view::npos) {
    auto v = parse_db(text);
    if (!v) return std::nullopt;
    s.limit_db = v;
    return s;
  }
  auto speech = parse_db(text.substr(0, slash));
  auto pause = parse_db(text.substr(slash + 1));
  if (!speech || !pause) return std::nullopt;
  s.limit_db = speech;
  s.pause_limit_db = pause;
  return s;
}

// Only a value that is readable text but malformed is logged; an unset or non-UTF-8 one gives the
// default silently.
Strength read_strength() {
  auto text = env_text("FENLA_DENOISE_LIMIT");
  if (!text) return default_strength();
  if (auto s = parse_limit(*text)) return *s;
  log().warn("FENLA_DENOISE_LIMIT: not none, <dB> or <dB>/<dB> value={:?}", *text);
  return default_strength();
}

// ---------------------------------------------------------------------------------------------
// Denoiser

base::Result<Denoiser> Denoiser::with(const deep_filter::DfParams& model,
                                      const deep_filter::RuntimeParams& params) {
  auto df = deep_filter::DfTract::create(model, params);
  if (!df.ok()) return std::move(df).error().context("load DeepFilterNet");
  // process works on fixed blocks of kHop samples, so a model with another rate or hop size cannot
  // be used.
  if ((*df)->sample_rate() != kRate || (*df)->hop_size() != kHop) {
    return base::Error(fmt::format("model runs at {} Hz with {} sample hops", (*df)->sample_rate(),
                                   (*df)->hop_size()));
  }
  Denoiser d;
  d.df_ = std::move(*df);
  // Only records neutral values; neither the model nor the scales change until apply_strength
  // runs.
  d.strength = Strength{std::nullopt, std::nullopt, -10.0f, 0.0f};
  return d;
}

// Denoises one block in place and returns the model's SNR estimate in dB. Both error returns come
// before `samples` is written, so a failed block keeps its captured sound.
base::Result<float> Denoiser::process(std::span<float> samples) {
  BASE_DCHECK_RUN_ON(capture_thread_);
  if (samples.size() != kHop)
    return base::Error(fmt::format("frame of {} samples", samples.size()));
  float sum = 0;
  for (std::size_t i = 0; i < kHop; ++i) {
    noisy_[i] = samples[i] * input_scale;
    sum += noisy_[i] * noisy_[i];
  }
  // A near-silent block gets a faint dither, so the network never sees digital silence.
  if (sum / static_cast<float>(kHop) < kSilentMeanSquare) {
    for (auto& v : noisy_) v += kDitherAmplitude * (2.0f * unit(xorshift32(dither_state_)) - 1.0f);
  }
  auto snr = df_->process(noisy_, enhanced_);
  if (!snr.ok()) return std::move(snr).error();

  for (std::size_t i = 0; i < kHop; ++i) {
    // The network's output can exceed the 16-bit range, whose positive end is 32767, one less than
    // kFullScale.
    samples[i] = std::clamp(output_scale * enhanced_[i], -kFullScale, kFullScale - 1.0f);
  }
  // Muting comes after the network has run, so the hidden blocks still build up its state for the
  // first audible one.
  if (mute_hops > 0) {
    --mute_hops;
    std::fill(samples.begin(), samples.end(), 0.0f);
  }
  // The limit moves only when both values are set; otherwise it stays where apply_limit put it.
  if (strength.limit_db && strength.pause_limit_db) {
    if (*snr > kSpeechSnrDb) {
      quiet_hops = 0;
    } else if (quiet_hops < std::numeric_limits<std::uint32_t>::max()) {
      ++quiet_hops;
    }
    // In a pause the limit climbs by 0.5 dB a block: from 12 to 30 dB takes 36 blocks, or 360 ms,
    // starting with the 31st quiet one. A single block above the speech SNR brings it straight
    // back to the speech limit.
    const float target = quiet_hops > kPauseHops
                             ? std::min(limit_now_db + kPauseStepDb, *strength.pause_limit_db)
                             : *strength.limit_db;
    if (target != limit_now_db) set_limit_now(target);
  }
  return *snr;
}

// Keeps limit_now_db and the model in step, so other code should not set the model's limit
// directly. The model takes a linear factor: 20 dB becomes 0.1. Any non-finite value means no
// limit and is stored as infinity.
void Denoiser::set_limit_now(float db) {
  if (std::isfinite(db)) {
    limit_now_db = std::max(db, 0.0f);
    df_->set_atten_lim(std::pow(10.0f, -limit_now_db / 20.0f));
  } else {
    limit_now_db = std::numeric_limits<float>::infinity();
    df_->set_atten_lim(std::nullopt);
  }
}

void Denoiser::apply_limit() {
  set_limit_now(strength.limit_db.value_or(std::numeric_limits<float>::infinity()));
}

// Replaces the whole strength and drops any pause in progress, so the limit starts again from its
// speech value.
void Denoiser::apply_strength(const Strength& s) {
  strength = s;
  quiet_hops = 0;
  apply_limit();
  df_->set_min_db_thresh(s.noise_only_below_db);
  // The gain only makes the network hear a louder voice: 12 dB is a factor of about 3.98, and
  // output_scale divides it out again, so the two scales multiply to 1.
  const float gain = std::pow(10.0f, s.input_gain_db / 20.0f);
  input_scale = gain / kFullScale;
  output_scale = kFullScale / gain;
}

// ---------------------------------------------------------------------------------------------
// Setup and the capture callbacks

std::string_view to_string(Mode mode) {
  switch (mode) {
    case Mode::Neural:
      return "Neural";
    case Mode::WebRtc:
      return "WebRtc";
    case Mode::Off:
      return "Off";
  }
  return "?";
}

// Settles the mode for the next capture. The environment is read on every call, so a changed
// setting takes effect at the next setup without a reload of the model.
Mode prepare() {
  auto& g = global();
  std::optional<Active> dropped;  // a broken record, let go after the lock
  Mode mode = Mode::Neural;
  {
    std::lock_guard lock(g.mutex);
    bool took_broken = false;
    if (g.active && g.active->broken) {
      dropped = std::move(g.active);
      g.active.reset();
      took_broken = true;
    }
    auto choice = env_text("FENLA_DENOISE");
    // "off" and "webrtc" leave a loaded, working model in place, so a later neural setup need not
    // load it again.
    if (choice == "off") {
      mode = Mode::Off;
    } else if (choice == "webrtc") {
      mode = Mode::WebRtc;
    } else if (took_broken || g.neural_failed) {
      mode = Mode::WebRtc;
    } else {
      if (!g.active) {
        // Runs with the lock held; blocks that arrive meanwhile find it taken and pass through
        // unprocessed.
        auto loaded = load_and_time();
        if (loaded.ok()) {
          g.active.emplace(std::move(*loaded));
        } else {
          log().warn("noise suppression: {}; using WebRTC's", loaded.error().to_string());
          g.neural_failed = true;
          mode = Mode::WebRtc;
        }
      }
      if (mode == Mode::Neural) {
        auto& a = *g.active;
        // Timed on this thread, or fed by the last call's capture thread: the new call's
        // capture thread takes it over.
        a.denoiser.detach_thread();
        a.processor = nullptr;
        // Makes the first block count as following a gap, which mutes the look-ahead and hides
        // what is left of the timing noise or the last call.
        a.last_block.reset();
        const Strength s = read_strength();
        a.denoiser.apply_strength(s);
        log().info("noise suppression strength strength={}", s);
      }
    }
  }
  dropped.reset();

  // At most one suppressor is on: the device's in WebRtc mode, the callback in Neural, neither in
  // Off. Gain control moves with it, at the device except in Neural mode, where the capture side
  // does it. The release callback is registered in every mode.
  fenla_set_device_noise_suppression(mode == Mode::WebRtc);
  fenla_set_device_gain_control(mode != Mode::Neural);
  fenla_set_capture_gain_control(mode == Mode::Neural);
  fenla_set_capture_processor(mode == Mode::Neural ? &process_block : nullptr, &forget_processor);
  log().info("noise suppression mode={}", to_string(mode));
  return mode;
}

namespace {

// What a block has to say. It is written only after the denoiser's lock is let go: a log sink
// can stall (a slow disk, a full pipe), and a setup or the level meter must not wait on that.
struct Notes {
  std::optional<std::pair<std::int32_t, std::size_t>> unexpected;  // rate, frames
  std::optional<std::string> stopped;
  std::optional<std::pair<Duration, Duration>> timing;  // average, slowest
  std::int32_t loudest_dbfs = 0;
  std::int32_t median_dbfs = 0;

  void write() const {
    if (unexpected) {
      log().warn(
          "noise suppression skipped: unexpected audio stream sample_rate_hz={} num_frames={}",
          unexpected->first, unexpected->second);
    }
    if (stopped) log().error("noise suppression stopped: {}", *stopped);
    if (timing) {
      log().info("noise suppression, time per 10 ms frame average={} slowest={}",
                 format_duration(timing->first), format_duration(timing->second));
      log().info("microphone level into noise suppression loudest_10pct_dbfs={} median_dbfs={}",
                 loudest_dbfs, median_dbfs);
    }
  }
};

// The mean level of a block in dBFS below full scale (0 … 99); a sample that is not a finite
// number counts as silence, so a broken source cannot push the meter outside its range.
std::size_t level_of(const float* samples) {
  double energy = 0;
  for (std::size_t i = 0; i < Denoiser::kHop; ++i) {
    const double v = std::isfinite(samples[i]) ? samples[i] : 0.0;
    energy += v * v;
  }
  const double mean = energy / double(Denoiser::kHop);
  // 1073741824 is 32768², the mean square at full scale. A steady amplitude of 1000 gives 30.3,
  // stored as 30. The added 1e-10 keeps the logarithm finite for silence, which comes out as 100
  // and is clamped to 99, the last histogram index.
  const double level = std::clamp(-10.0 * std::log10(mean / 1073741824.0 + 1e-10), 0.0, 99.0);
  return static_cast<std::size_t>(level);
}

// process_block's work with the denoiser's lock held.
void process_locked(Global& g, void* instance, float* const* channels, std::size_t num_channels,
                    std::size_t num_frames, std::int32_t sample_rate_hz, Notes& notes) {
  if (!g.active || g.active->broken) return;
  Active& a = *g.active;
  // The first instance to send a block claims the denoiser, since the network's state can follow
  // only one stream. Blocks from others pass unchanged.
  if (!a.processor) a.processor = instance;
  if (instance != a.processor || sample_rate_hz != kRate || num_frames != Denoiser::kHop) {
    if (!a.warned_unexpected) {
      a.warned_unexpected = true;
      notes.unexpected.emplace(sample_rate_hz, num_frames);
    }
    return;
  }

  float* first = channels[0];
  // Counted before process overwrites the block, so the meter shows the microphone and not the
  // cleaned sound.
  ++a.levels[level_of(first)];

  const Instant now = clock::now();
  if (!a.last_block || now - *a.last_block > kGap) {
    // After a gap the network's state belongs to old sound: restart, silent for its look-ahead.
    auto& df = a.denoiser.df();
    // Hops needed to fill one FFT window, rounded up. A window of 960 with a hop of 480 gives 2;
    // with a look-ahead of 2 hops, 2 + 2 - 1 = 3 blocks are muted.
    const std::size_t steps = (df.fft_size() + df.hop_size() - 1) / df.hop_size();
    a.denoiser.mute_hops = std::max(df.conv_lookahead(), df.df_lookahead()) + steps - 1;
    a.denoiser.quiet_hops = 0;
    // Puts back the speech limit in case the sound broke off during a pause with the limit raised.
    a.denoiser.apply_limit();
  }
  a.last_block = now;

  try {
    auto r = a.denoiser.process(std::span<float>(first, Denoiser::kHop));
    if (!r.ok()) {
      notes.stopped = r.error().to_string();
      g.neural_failed = true;
      a.broken = true;
      return;
    }
  } catch (...) {
    // An exception ends the model's use just like a returned error, instead of escaping into the
    // capture thread's caller.
    notes.stopped = "the model panicked";
    g.neural_failed = true;
    a.broken = true;
    return;
  }
  // Only the first channel is analysed; the others receive its result, which replaces their own
  // sound.
  for (std::size_t c = 1; c < num_channels; ++c) {
    std::copy_n(first, Denoiser::kHop, channels[c]);
  }

  const Duration took = clock::now() - now;
  a.total += took;
  a.slowest = std::max(a.slowest, took);
  ++a.blocks;
  // blocks keeps counting across calls, while the sums and the histogram restart here, so each
  // report describes its own 6000 blocks.
  if (a.blocks % kReportEvery == 0) {
    notes.timing.emplace(a.total / kReportEvery, a.slowest);
    notes.loudest_dbfs = percentile(a.levels, 0.1f);
    notes.median_dbfs = percentile(a.levels, 0.5f);
    a.total = Duration(0);
    a.slowest = Duration(0);
    a.levels.fill(0);
  }
}

}  // namespace

void process_block(void* instance, float* const* channels, std::size_t num_channels,
                   std::size_t num_frames, std::int32_t sample_rate_hz) {
  if (!channels || num_channels == 0) return;
  Notes notes;
  {
    auto& g = global();
    std::unique_lock lock(g.mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;  // a setup is running: this block passes as captured
    process_locked(g, instance, channels, num_channels, num_frames, sample_rate_hz, notes);
  }
  notes.write();
}

// Frees the denoiser for the next instance that sends a block. Without this, a new instance would
// be turned away until the next prepare. It waits for the lock, so it can block while a model
// loads.
void forget_processor(void* instance) {
  auto& g = global();
  std::lock_guard lock(g.mutex);
  if (g.active && g.active->processor == instance) g.active->processor = nullptr;
}

// Covers the blocks since the last report. 0 can mean no model, no blocks yet or full-scale sound.
std::int32_t level_percentile(float fraction) {
  auto& g = global();
  std::lock_guard lock(g.mutex);
  if (!g.active) return 0;
  return percentile(g.active->levels, fraction);
}

// The unit is chosen before rounding, so 999999 ns prints as "1000µs" and not "1ms". Trailing
// zeros go, then a bare point: 1500000 ns gives "1.5ms" and 2000 ns gives "2µs". The point stops
// the stripping before it reaches zeros of the whole number.
std::string format_duration(std::chrono::nanoseconds d) {
  const auto ns = d.count();
  double value;
  const char* unit;
  if (ns >= 1'000'000'000) {
    value = double(ns) / 1e9;
    unit = "s";
  } else if (ns >= 1'000'000) {
    value = double(ns) / 1e6;
    unit = "ms";
  } else if (ns >= 1'000) {
    value = double(ns) / 1e3;
    unit = "µs";
  } else {
    return fmt::format("{}ns", ns);
  }
  std::string text = fmt::format("{:.2f}", value);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text + unit;
}

namespace testing {

// Copies the values under one lock, so they all belong to the same moment between blocks.
std::optional<Snapshot> snapshot() {
  auto& g = global();
  std::lock_guard lock(g.mutex);
  if (!g.active) return std::nullopt;
  const auto& a = *g.active;
  const auto& d = a.denoiser;
  return Snapshot{d.strength,
                  d.limit_now_db,
                  d.df().atten_lim(),
                  d.df().min_db_thresh(),
                  d.input_scale,
                  d.output_scale,
                  d.mute_hops,
                  d.quiet_hops,
                  a.blocks,
                  a.processor != nullptr,
                  a.broken};
}

void reset() {
  auto& g = global();
  // Declared before the lock so that it is destroyed after it: the model is freed once the mutex
  // has been released.
  std::optional<Active> dropped;
  std::lock_guard lock(g.mutex);
  dropped = std::move(g.active);
  g.active.reset();
  g.neural_failed = false;
}

}  // namespace testing

}  // namespace fenla_core::denoise
