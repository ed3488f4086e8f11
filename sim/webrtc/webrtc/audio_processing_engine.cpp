#include "webrtc/audio_processing_engine.h"

#include <algorithm>

#include "webrtc/modules/audio_processing/include/audio_processing.h"

// The canceller's own switches, reached on its core: the library's options object keys its
// entries by addresses private to the library's copy, so ours would never be found there.
extern "C" {
void WebRtcAec_enable_delay_agnostic(AecCore* self, int enable);
void WebRtcAec_enable_extended_filter(AecCore* self, int enable);
}

namespace fenla_apm {

struct Engine::Library {
  std::unique_ptr<webrtc::AudioProcessing> apm;
  webrtc::StreamConfig capture;
};

Engine::Engine(const Settings& settings) : settings_(settings) {}
Engine::~Engine() = default;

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
  if (int e = apm->noise_suppression()->set_level(
          webrtc::NoiseSuppression::Level(std::clamp(s.noise_suppression_level, 0, 3)))) {
    return fail("noise suppression level", e);
  }
  if (int e = apm->noise_suppression()->Enable(s.noise_suppression)) return fail("noise suppression", e);
  auto* gc = apm->gain_control();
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
  if (int e = ec->enable_drift_compensation(false)) return fail("echo canceller drift", e);
  if (int e = ec->set_suppression_level(webrtc::EchoCancellation::kModerateSuppression)) {
    return fail("echo canceller level", e);
  }
  if (int e = ec->Enable(s.echo_canceller)) return fail("echo canceller", e);
  const webrtc::AudioProcessing::ChannelLayout capture_layout =
      s.channels == 2 ? webrtc::AudioProcessing::kStereo : webrtc::AudioProcessing::kMono;
  if (int e = apm->Initialize(s.rate, s.rate, s.rate, capture_layout, capture_layout,
                              webrtc::AudioProcessing::kMono)) {
    return fail("the audio processing did not start", e);
  }
  // The delay between the speakers and the microphone is not known well on this machine (the
  // sound server's buffers): the canceller finds it itself, over a longer echo path.
  if (s.echo_canceller) {
    AecCore* core = ec->aec_core();
    if (!core) return fail("no echo canceller core", -1);
    WebRtcAec_enable_delay_agnostic(core, 1);
    WebRtcAec_enable_extended_filter(core, 1);
  }
  return engine;
}

bool Engine::process_capture(float* const* planes, int delay_ms) {
  auto* apm = library_->apm.get();
  if (settings_.echo_canceller) apm->set_stream_delay_ms(std::clamp(delay_ms, 0, 500));
  return apm->ProcessStream(planes, library_->capture, library_->capture, planes) ==
         webrtc::AudioProcessing::kNoError;
}

bool Engine::analyze_render(const float* mono) {
  const float* planes[1] = {mono};
  return library_->apm->AnalyzeReverseStream(planes, std::size_t(settings_.rate / 100),
                                             settings_.rate, webrtc::AudioProcessing::kMono) ==
         webrtc::AudioProcessing::kNoError;
}

}  // namespace fenla_apm
