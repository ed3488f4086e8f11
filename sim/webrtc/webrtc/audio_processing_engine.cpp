/*
 * Wraps one instance of WebRTC's audio-processing library behind an engine whose settings are
 * applied once, when it is created. Creation checks the stream format, configures each stage,
 * initializes the library and only then sets the two switches on the canceller's core. After that,
 * far-end blocks go in through the render call and captured blocks are processed in place, with
 * the render blocks handed over first so that the canceller has its reference. The echo queries
 * read what the library worked out from those blocks. No lock is taken here, so the caller must
 * keep the calls in order.
 */
#include "webrtc/audio_processing_engine.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>

#include "base/log.h"
#include "webrtc/modules/audio_processing/include/audio_processing.h"

namespace fenla_apm {

namespace {

// The canceller's extended filter and delay-agnostic mode: the library's options object
// (SetExtraOptions) keys its entries by addresses private to the library's copy of the header's
// template, which the program's copy never matches, so the switches on the canceller's core are
// looked up in the loaded library instead. A library without them leaves the canceller at its
// defaults, said once in the log.
using CoreSwitch = void (*)(AecCore*, int);
struct CoreSwitches {
  CoreSwitch delay_agnostic = nullptr, extended_filter = nullptr;
};

// The static is filled on the first call, once even with several threads, and the library handle
// is never closed, so the looked-up pointers stay valid.
CoreSwitches core_switches() {
  static const CoreSwitches switches = [] {
    CoreSwitches s;
    // RTLD_NOLOAD finds the library only if it is already loaded; loading another copy would give
    // switches that don't belong to the code that made the core. The fallback searches the
    // program's own global symbols.
    void* library = dlopen("libwebrtc_audio_processing.so.1", RTLD_LAZY | RTLD_NOLOAD);
    if (!library) library = dlopen(nullptr, RTLD_LAZY);
    if (library) {
      // A missing symbol leaves a null pointer, which callers test before use. The cast is
      // unchecked: the signature must match the library's.
      s.delay_agnostic = reinterpret_cast<CoreSwitch>(dlsym(library, "WebRtcAec_enable_delay_agnostic"));
      s.extended_filter = reinterpret_cast<CoreSwitch>(dlsym(library, "WebRtcAec_enable_extended_filter"));
    }
    return s;
  }();
  return switches;
}

// Both switches share one flag, so if both are missing only the first one asked for is named.
void say_missing(const char* what) {
  static std::atomic<bool> said{false};
  if (!said.exchange(true)) {
    base::log::get("webrtc::audio_processing")
        .warn("the audio-processing library offers no switch for the echo canceller's {}; it "
              "runs with its defaults",
              what);
  }
}

}  // namespace

struct Engine::Library {
  std::unique_ptr<webrtc::AudioProcessing> apm;
  webrtc::StreamConfig capture;
};

Engine::Engine(const Settings& settings) : settings_(settings) {}
Engine::~Engine() = default;

// Returns null with `error` filled on failure; the half-built engine is freed on the way out.
std::unique_ptr<Engine> Engine::create(const Settings& s, std::string& error) {
  auto fail = [&](const char* what, int code) {
    error = std::string(what) + " (error " + std::to_string(code) + ")";
    return nullptr;
  };
  if (s.rate < 8000 || s.rate > 48000 || s.channels < 1 || s.channels > 2) {
    return fail("unsupported stream", webrtc::AudioProcessing::kBadParameterError);
  }
  std::unique_ptr<Engine> engine(new Engine(s));
  engine->library_ = std::make_unique<Library>();
  auto& lib = *engine->library_;
  lib.apm.reset(webrtc::AudioProcessing::Create());
  if (!lib.apm) return fail("the audio processing was not created", -1);
  lib.capture = webrtc::StreamConfig(s.rate, size_t(s.channels));
  auto* apm = lib.apm.get();
  // Settings first: each change configures the canceller's core again, undoing the switches
  // set on it below.
  if (int e = apm->high_pass_filter()->Enable(s.high_pass_filter)) return fail("high-pass filter", e);
  // Clamped before the cast so that the enum gets a level the library knows: 7 becomes 3.
  if (int e = apm->noise_suppression()->set_level(
          webrtc::NoiseSuppression::Level(std::clamp(s.noise_suppression_level, 0, 3)))) {
    return fail("noise suppression level", e);
  }
  if (int e = apm->noise_suppression()->Enable(s.noise_suppression)) return fail("noise suppression", e);
  auto* gc = apm->gain_control();
  // Modes 0 and 1 both become adaptive digital; the library's analog mode would need the
  // microphone level with each block.
  if (int e = gc->set_mode(s.gain_control_mode == 2 ? webrtc::GainControl::kFixedDigital
                                                     : webrtc::GainControl::kAdaptiveDigital)) {
    return fail("gain control mode", e);
  }
  if (int e = gc->set_target_level_dbfs(std::clamp(s.target_level_dbfs, 0, 31))) {
    return fail("gain control target", e);
  }
  if (int e = gc->set_compression_gain_db(std::clamp(s.compression_gain_db, 0, 90))) {
    return fail("gain control compression", e);
  }
  if (int e = gc->enable_limiter(s.limiter)) return fail("gain control limiter", e);
  if (int e = gc->Enable(s.gain_control)) return fail("gain control", e);
  auto* ec = apm->echo_cancellation();
  // With drift compensation on, the library would expect a drift figure before each captured
  // block.
  if (int e = ec->enable_drift_compensation(false)) return fail("echo canceller drift", e);
  if (int e = ec->set_suppression_level(webrtc::EchoCancellation::SuppressionLevel(
          std::clamp(s.suppression_level, 0, 2)))) {
    return fail("echo canceller level", e);
  }
  // The two echo return loss getters depend on these metrics.
  if (int e = ec->enable_metrics(s.echo_canceller)) return fail("echo canceller metrics", e);
  if (int e = ec->Enable(s.echo_canceller)) return fail("echo canceller", e);
  const webrtc::AudioProcessing::ChannelLayout capture_layout =
      s.channels == 2 ? webrtc::AudioProcessing::kStereo : webrtc::AudioProcessing::kMono;
  // Input, output and far end share one rate; the far end is mono even when the capture is stereo.
  if (int e = apm->Initialize(s.rate, s.rate, s.rate, capture_layout, capture_layout,
                              webrtc::AudioProcessing::kMono)) {
    return fail("the audio processing did not start", e);
  }
  if (s.echo_canceller) {
    AecCore* core = ec->aec_core();
    if (!core) return fail("no echo canceller core", -1);
    const CoreSwitches switches = core_switches();
    // An available switch is set even to 0, so the library's default doesn't decide; a missing one
    // is reported only when its mode was wanted.
    if (switches.extended_filter) {
      switches.extended_filter(core, s.extended_filter ? 1 : 0);
    } else if (s.extended_filter) {
      say_missing("extended filter");
    }
    if (switches.delay_agnostic) {
      switches.delay_agnostic(core, s.delay_agnostic ? 1 : 0);
    } else if (s.delay_agnostic) {
      say_missing("delay-agnostic mode");
    }
  }
  return engine;
}

bool Engine::process_capture(float* const* planes, int delay_ms) {
  auto* apm = library_->apm.get();
  // The library wants the delay set anew for each block while the canceller runs; 620 ms is passed
  // as 500.
  if (settings_.echo_canceller) apm->set_stream_delay_ms(std::clamp(delay_ms, 0, 500));
  return apm->ProcessStream(planes, library_->capture, library_->capture, planes) ==
         webrtc::AudioProcessing::kNoError;
}

bool Engine::echo_likely() const {
  return settings_.echo_canceller && library_->apm->echo_cancellation()->stream_has_echo();
}

namespace {
// The canceller's metrics lately, once it knows them.
std::optional<webrtc::EchoCancellation::Metrics> metrics(webrtc::AudioProcessing& apm, bool on) {
  // Empty when the canceller is off or the library returns an error, so callers can tell "not
  // known" from 0 dB.
  webrtc::EchoCancellation::Metrics m;
  if (!on || apm.echo_cancellation()->GetMetrics(&m) != webrtc::AudioProcessing::kNoError) {
    return std::nullopt;
  }
  return m;
}
}  // namespace

std::optional<float> Engine::echo_return_loss_enhancement_db() const {
  auto m = metrics(*library_->apm, settings_.echo_canceller);
  if (!m) return std::nullopt;
  return float(m->echo_return_loss_enhancement.instant);
}

std::optional<float> Engine::echo_return_loss_db() const {
  auto m = metrics(*library_->apm, settings_.echo_canceller);
  if (!m) return std::nullopt;
  return float(m->echo_return_loss.instant);
}

// `mono` must hold 10 ms at the engine's rate, 480 samples at 48000.
bool Engine::analyze_render(const float* mono) {
  const float* planes[1] = {mono};
  return library_->apm->AnalyzeReverseStream(planes, std::size_t(settings_.rate / 100),
                                             settings_.rate, webrtc::AudioProcessing::kMono) ==
         webrtc::AudioProcessing::kNoError;
}

}  // namespace fenla_apm
