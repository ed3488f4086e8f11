// The microphone's capture path per 10 ms block: 16-bit block in, the capture processor
// (resampling to 48 kHz and back when the capture runs at another rate), the noise suppression,
// the gain controller, and the capture tap handing the block to two listeners.
//
// BM_CaptureBlock runs the noise suppressor's own DSP (speexdsp behind the DeepFilterNet stand-in);
// BM_CaptureBlockOwnWork lets the stand-in pass hops through, leaving only the project's own work
// in that path. Each reports the median time per block over repetitions.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "deep_filter/deep_filter.h"
#include "fenla_core/audio_tap.h"
#include "fenla_core/denoise.h"
#include "fenla_rtc/capture.h"
#include "fenla_rtc/capture_processor.h"

namespace {

using namespace fenla_core;

// One second of a voice-like tone over noise, looped.
std::vector<std::int16_t> signal(int rate) {
  std::vector<std::int16_t> s(static_cast<std::size_t>(rate));
  std::mt19937 rng(5);
  std::normal_distribution<double> noise(0.0, 180.0);
  for (std::size_t i = 0; i < s.size(); ++i) {
    double t = double(i) / rate;
    double v = noise(rng) + 3000 * std::sin(2 * std::numbers::pi * 150 * t) +
               1500 * std::sin(2 * std::numbers::pi * 300 * t);
    s[i] = static_cast<std::int16_t>(std::lround(v));
  }
  return s;
}

void capture_path(benchmark::State& state, bool pass_through) {
  const int rate = static_cast<int>(state.range(0));
  deep_filter::control::reset();
  deep_filter::control::set_pass_through(pass_through);
  if (denoise::prepare() != denoise::Mode::Neural) {
    state.SkipWithError("noise suppression did not start");
    return;
  }
  auto hub = std::make_shared<audio_tap::Hub>();
  audio_tap::Listener transcription = audio_tap::listen(hub);
  audio_tap::Listener recording = audio_tap::listen(hub);
  audio_tap::set_mic_live(hub, true);

  const auto source = signal(rate);
  const std::size_t frames = static_cast<std::size_t>(rate / 100);
  std::vector<std::int16_t> block(frames);
  fenla_rtc::CaptureStage stage;
  std::size_t at = 0;
  for (auto _ : state) {
    std::copy_n(source.data() + at, frames, block.data());
    at = (at + frames) % source.size();
    stage.process(block.data(), frames, 1, rate);
    benchmark::DoNotOptimize(block.data());
    // The listeners keep up, as transcription and recording do.
    benchmark::DoNotOptimize(transcription.frames().try_recv());
    benchmark::DoNotOptimize(recording.frames().try_recv());
  }
  audio_tap::set_mic_live(hub, false);
  deep_filter::control::reset();
}

void BM_CaptureBlock(benchmark::State& state) { capture_path(state, false); }
void BM_CaptureBlockOwnWork(benchmark::State& state) { capture_path(state, true); }

BENCHMARK(BM_CaptureBlock)
    ->Arg(48000)
    ->Arg(16000)
    ->Arg(44100)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_CaptureBlockOwnWork)
    ->Arg(48000)
    ->Arg(16000)
    ->Arg(44100)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

}  // namespace
