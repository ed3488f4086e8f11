// The microphone's whole path below the engine: captured 16-bit blocks through the bridge's
// capture processor, the noise suppression and the capture tap, to a listener of the audio tap.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "base/async.h"
#include "deep_filter/deep_filter.h"
#include "fenla_core/audio_tap.h"
#include "fenla_core/denoise.h"
#include "fenla_rtc/capture.h"
#include "fenla_rtc/capture_processor.h"

namespace fenla_core {
namespace {

namespace clock = base::async::clock;

// Eight seconds of talk over a steady noise: every second a 400 ms voice-like burst (a 150 Hz
// voice with falling harmonics, modulated at syllable rate) at −20 dBFS, then 600 ms of only the
// noise, white at −45 dBFS.
std::vector<std::int16_t> talk_in_noise(int rate) {
  const std::size_t n = static_cast<std::size_t>(rate) * 8;
  std::vector<std::int16_t> out(n);
  std::mt19937 rng(11);
  std::normal_distribution<double> normal(0.0, 1.0);
  const double noise = 32768 * std::pow(10, -45.0 / 20);
  const double voice = 32768 * std::pow(10, -20.0 / 20);
  double harmonics_rms = 0;
  for (int h = 1; h <= 8; ++h) harmonics_rms += 0.5 / (h * h);
  harmonics_rms = std::sqrt(harmonics_rms);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = double(i) / rate;
    const double in_second = std::fmod(t, 1.0);
    double v = noise * normal(rng);
    if (in_second < 0.4) {
      const double edge = std::min(1.0, std::min(in_second, 0.4 - in_second) / 0.02);
      // Syllable-rate modulation, normalised to its own RMS.
      const double syllables =
          (1.0 + 0.25 * std::sin(2 * std::numbers::pi * 4 * t)) / std::sqrt(1.0 + 0.25 * 0.25 / 2);
      double tone = 0;
      for (int h = 1; h <= 8; ++h) tone += std::sin(2 * std::numbers::pi * 150 * h * t) / h;
      v += voice * edge * syllables * tone / harmonics_rms;
    }
    out[i] = static_cast<std::int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
  }
  return out;
}

// Level of the stretches [begin, end) seconds into each of seconds 3 … 7 (the suppressor has long
// learned the noise by then).
template <class T>
double stretches_db(const std::vector<T>& x, double rate, double begin, double end) {
  double s = 0;
  std::size_t count = 0;
  for (int second = 3; second < 8; ++second) {
    auto from = static_cast<std::size_t>((second + begin) * rate);
    auto to = static_cast<std::size_t>((second + end) * rate);
    for (std::size_t i = from; i < to; ++i) s += double(x[i]) * double(x[i]);
    count += to - from;
  }
  return 10 * std::log10(s / double(count) + 1e-20);
}

class CapturePathTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override {
    audio_tap::set_mic_live(hub_, false);
    reset();
  }
  static void reset() {
    deep_filter::control::reset();
    denoise::testing::reset();
    fenla_set_capture_processor(nullptr, nullptr);
    fenla_set_capture_tap(nullptr);
    fenla_set_capture_gain_control(false);
  }

  clock::PauseGuard paused_;  // no block ever arrives late: no restart after the first
  std::shared_ptr<audio_tap::Hub> hub_ = std::make_shared<audio_tap::Hub>();
};

TEST_F(CapturePathTest, NoiseSuppressionLowersTheNoiseBetweenBurstsAndKeepsTheVoice) {
  struct Row {
    const char* name;
    int rate;
  };
  const Row rows[] = {{"captured at 48 kHz", 48000}, {"captured at 16 kHz", 16000}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    reset();
    ASSERT_EQ(denoise::prepare(), denoise::Mode::Neural);
    // The gain controller would change the voice's level on purpose; this measures the
    // suppressor.
    fenla_set_capture_gain_control(false);
    audio_tap::Listener listener = audio_tap::listen(hub_);
    audio_tap::set_mic_live(hub_, true);

    const auto input = talk_in_noise(row.rate);
    auto output = input;
    std::vector<float> tapped;
    const std::size_t block = static_cast<std::size_t>(row.rate / 100);
    fenla_rtc::CaptureStage stage;
    std::size_t frames = 0;
    for (std::size_t at = 0; at + block <= output.size(); at += block) {
      stage.process(output.data() + at, block, 1, row.rate);
      while (auto f = listener.frames().try_recv()) {
        ++frames;
        ASSERT_EQ(f->samples.size(), 480u);
        ASSERT_EQ(f->speaker, audio_tap::Speaker::local());
        tapped.insert(tapped.end(), f->samples.begin(), f->samples.end());
      }
    }
    EXPECT_EQ(frames, output.size() / block) << "a block did not reach the tap's listener";
    ASSERT_EQ(denoise::testing::snapshot()->blocks, output.size() / block)
        << "the noise suppression did not see every block";

    // Bursts are measured inside [0.1, 0.3) s, gaps inside [0.6, 0.95) s of each second: away
    // from the edges by more than the path's delay.
    const double rate = row.rate;
    const double burst_in = stretches_db(input, rate, 0.1, 0.3);
    const double burst_out = stretches_db(output, rate, 0.1, 0.3);
    const double gap_in = stretches_db(input, rate, 0.6, 0.95);
    const double gap_out = stretches_db(output, rate, 0.6, 0.95);
    RecordProperty(std::string(row.name) + " noise drop dB", std::to_string(gap_in - gap_out));
    RecordProperty(std::string(row.name) + " voice change dB",
                   std::to_string(burst_out - burst_in));
    EXPECT_GE(gap_in - gap_out, 10.0) << "the noise between bursts was not lowered enough";
    EXPECT_LT(std::fabs(burst_out - burst_in), 3.0) << "the voice changed level";

    // The tap heard what was sent, on the ±1 scale at 48 kHz.
    const double tapped_burst = stretches_db(tapped, 48000, 0.1, 0.3) + 20 * std::log10(32768.0);
    EXPECT_NEAR(tapped_burst, burst_out, 0.5);
    audio_tap::set_mic_live(hub_, false);
  }
}

}  // namespace
}  // namespace fenla_core
