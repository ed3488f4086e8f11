#include "fenla_rtc/gain_controller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace fenla_rtc {
namespace {

// The capture processor's settings.
GainController2Config capture_config() {
  GainController2Config c;
  c.enabled = true;
  c.adaptive_digital.enabled = true;
  c.adaptive_digital.headroom_db = 5;
  c.adaptive_digital.max_gain_db = 50;
  c.adaptive_digital.initial_gain_db = 15;
  c.adaptive_digital.max_gain_change_db_per_second = 12;
  c.adaptive_digital.max_output_noise_level_dbfs = -50;
  return c;
}

double level_dbfs(const std::vector<float>& x) {
  double s = 0;
  for (float v : x) s += double(v) * v;
  return 10 * std::log10(s / double(x.size()) / (32768.0 * 32768.0) + 1e-12);
}

// One second of talk: a 400 ms voice-like burst (a 180 Hz tone with harmonics, syllable-rate
// modulation, shallow or as deep as syllables rise and fall) at `speech_dbfs`, then 600 ms of
// white noise at `noise_dbfs`.
class Talk {
 public:
  Talk(double speech_dbfs, double noise_dbfs, bool syllables = false)
      : speech_(32768 * std::pow(10, speech_dbfs / 20)),
        noise_(32768 * std::pow(10, noise_dbfs / 20)),
        syllables_(syllables) {}

  bool speaking(std::size_t block) const { return block % 100 < 40; }

  void fill(std::size_t block, AudioBuffer& b) {
    for (std::size_t i = 0; i < 480; ++i) {
      double t = double(block * 480 + i) / 48000;
      double v = noise_ * normal_(rng_);
      if (speaking(block)) {
        const double s = std::sin(2 * std::numbers::pi * 2 * t);
        // Each envelope divided by its RMS.
        double env = syllables_ ? (0.05 + 0.95 * s * s) / std::sqrt(0.0025 + 0.0475 + 0.95 * 0.95 * 3 / 8)
                                : (0.75 + 0.25 * std::sin(2 * std::numbers::pi * 4 * t)) /
                                      std::sqrt(0.5625 + 0.03125);
        double tone = std::sin(2 * std::numbers::pi * 180 * t) +
                      0.5 * std::sin(2 * std::numbers::pi * 360 * t) +
                      0.25 * std::sin(2 * std::numbers::pi * 540 * t);
        // Normalised by the RMS of the tone too, so the burst is at speech_.
        v += speech_ * env * tone / std::sqrt((1 + 0.25 + 0.0625) / 2);
      }
      b.channel(0)[i] = static_cast<float>(v);
    }
  }

 private:
  double speech_;
  double noise_;
  bool syllables_;
  std::mt19937 rng_{3};
  std::normal_distribution<double> normal_{0.0, 1.0};
};

// Speech after a pause, at a level in: quiet speech is brought up to 15 dB below the headroom
// (−20 dBFS), speech at or above it keeps its level from the first syllable on (the initial 15 dB
// would have made it three to six times louder, leaning on the limiter), also when its syllables
// rise and fall by 25 dB.
TEST(GainController2, BringsSpeechToItsTargetAndNeverLiftsLoudSpeech) {
  struct Case {
    double in_dbfs, gain_db, out_dbfs;
    bool syllables = false;
  };
  for (const Case& c : {Case{-40, 20, -20}, Case{-20, 0, -20}, Case{-10, 0, -10},
                        Case{-20, 0, -20, true}}) {
    SCOPED_TRACE(testing::Message() << c.in_dbfs << (c.syllables ? " in syllables" : ""));
    GainController2 gc(capture_config(), 48000, 1, true);
    Talk talk(c.in_dbfs, -85, c.syllables);
    AudioBuffer b(480, 1);
    std::vector<float> late_out, burst_in, burst_out;
    double most_lift = -100;
    float peak_in = 0, peak_out = 0;
    // From the pause: the first burst starts at block 100.
    for (std::size_t block = 40; block < 1240; ++block) {
      talk.fill(block, b);
      std::vector<float> in(b.channel(0), b.channel(0) + 480);
      gc.Process(false, &b);
      if (!talk.speaking(block)) continue;
      for (std::size_t i = 0; i < 480; ++i) {
        peak_in = std::max(peak_in, std::fabs(in[i]));
        peak_out = std::max(peak_out, std::fabs(b.channel(0)[i]));
      }
      // Each burst away from its edges.
      if (block % 100 < 5 || block % 100 >= 35) continue;
      burst_in.insert(burst_in.end(), in.begin(), in.end());
      burst_out.insert(burst_out.end(), b.channel(0), b.channel(0) + 480);
      if (block % 100 == 34) {
        most_lift = std::max(most_lift, level_dbfs(burst_out) - level_dbfs(burst_in));
        burst_in.clear();
        burst_out.clear();
      }
      if (block >= 1040) late_out.insert(late_out.end(), b.channel(0), b.channel(0) + 480);
    }
    EXPECT_NEAR(gc.gain_db(), c.gain_db, 1.5);
    EXPECT_NEAR(level_dbfs(late_out), c.out_dbfs, 1.5);
    EXPECT_LE(most_lift, c.gain_db + 2.0) << "a burst came out louder than the target";
    EXPECT_LE(peak_out, peak_in * std::pow(10.0, (c.gain_db + 2.0) / 20)) << "peaks were lifted";
  }
}

TEST(GainController2, NeverMovesTheGainFasterThanTwelveDbPerSecond) {
  GainController2 gc(capture_config(), 48000, 1, true);
  Talk talk(-50, -90);
  AudioBuffer b(480, 1);
  float last = gc.gain_db();
  EXPECT_FLOAT_EQ(last, 15.0f);
  float highest_step = 0;
  for (std::size_t block = 0; block < 800; ++block) {
    talk.fill(block, b);
    gc.Process(false, &b);
    highest_step = std::max(highest_step, std::fabs(gc.gain_db() - last));
    last = gc.gain_db();
  }
  EXPECT_LE(highest_step, 0.12f + 1e-4f);
  EXPECT_GT(last, 25.0f) << "the gain did not rise for quiet speech";
}

// What the echo canceller leaves of the far end sounds like a quiet talker; lifted by the gain it
// would reach the far end again. The same quiet voice with no far end playing is lifted as ever.
TEST(GainController2, DoesNotRaiseItsGainOnTheFarEndsResidualEcho) {
  struct Row {
    const char* name;
    bool has_echo;
    float lowest_gain_db, highest_gain_db;
  } rows[] = {
      {"residual echo while the far end plays", true, 0, 0},
      {"a quiet voice in the room alone", false, 25, 50},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    GainController2 gc(capture_config(), 48000, 1, true);
    gc.set_stream_has_echo(row.has_echo);
    Talk talk(-50, -90);
    AudioBuffer b(480, 1);
    for (std::size_t block = 0; block < 800; ++block) {
      talk.fill(block, b);
      gc.Process(false, &b);
    }
    EXPECT_GE(gc.gain_db(), row.lowest_gain_db);
    EXPECT_LE(gc.gain_db(), row.highest_gain_db);
    EXPECT_EQ(gc.speech_level_dbfs().has_value(), !row.has_echo)
        << "the echo was measured as the talker's level";
  }
}

TEST(GainController2, KeepsSteadyNoiseBelowTheMaximumOutputNoiseLevel) {
  // Noise alone at −45 dBFS: any gain would lift it above −50 dBFS, so the initial 15 dB go away
  // at 12 dB/s and the noise comes out as it went in.
  GainController2 gc(capture_config(), 48000, 1, true);
  Talk noise_only(-200, -45);
  AudioBuffer b(480, 1);
  std::vector<float> first;
  std::vector<float> first_in;
  std::vector<float> late_in;
  std::vector<float> late_out;
  for (std::size_t block = 0; block < 300; ++block) {
    noise_only.fill(block, b);  // its bursts lie 200 dB down: noise alone
    std::vector<float> in(b.channel(0), b.channel(0) + 480);
    gc.Process(false, &b);
    if (block == 0) {
      first_in = in;
      first.assign(b.channel(0), b.channel(0) + 480);
    }
    if (block >= 200) {
      late_in.insert(late_in.end(), in.begin(), in.end());
      late_out.insert(late_out.end(), b.channel(0), b.channel(0) + 480);
    }
  }
  EXPECT_NEAR(level_dbfs(first) - level_dbfs(first_in), 15.0, 0.3) << "the initial gain";
  EXPECT_FLOAT_EQ(gc.gain_db(), 0.0f);
  EXPECT_NEAR(level_dbfs(late_out), level_dbfs(late_in), 0.05);
}

TEST(GainController2, LimitsPeaksSoNothingClips) {
  GainController2 gc(capture_config(), 48000, 1, true);
  AudioBuffer b(480, 1);
  float peak = 0;
  for (std::size_t block = 0; block < 50; ++block) {
    for (std::size_t i = 0; i < 480; ++i) {
      b.channel(0)[i] = static_cast<float>(
          20000 * std::sin(2 * std::numbers::pi * 1000 * double(block * 480 + i) / 48000));
    }
    gc.Process(false, &b);
    for (std::size_t i = 0; i < 480; ++i) {
      ASSERT_TRUE(std::isfinite(b.channel(0)[i]));
      peak = std::max(peak, std::fabs(b.channel(0)[i]));
    }
  }
  EXPECT_LE(peak, 32768.0f);
  EXPECT_GT(peak, 30000.0f) << "the limiter closed far more than needed";
}

TEST(GainController2, OffLeavesTheBlockAlone) {
  auto config = capture_config();
  config.enabled = false;
  GainController2 gc(config, 48000, 1, true);
  AudioBuffer b(480, 1);
  for (std::size_t i = 0; i < 480; ++i) b.channel(0)[i] = float(i);
  gc.Process(false, &b);
  for (std::size_t i = 0; i < 480; ++i) ASSERT_EQ(b.channel(0)[i], float(i));
}

}  // namespace
}  // namespace fenla_rtc
