/*
 * Feeds a resampler a 440 Hz tone in 10 ms blocks across seven rate pairs and checks that the same
 * tone comes out. rms gives the level of each output block, which exposes a padded or partly
 * silent one. residual_db fits a sine to the joined blocks and measures what the fit leaves over.
 * A second test pins down the refusal of a zero rate and its error text.
 */
#include "fenla_rtc/resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace fenla_rtc {
namespace {

double rms(const float* x, std::size_t n) {
  double s = 0;
  for (std::size_t i = 0; i < n; ++i) s += double(x[i]) * x[i];
  return std::sqrt(s / double(n));
}

// Level of what is left after taking out the best-fitting sine of `hz`, relative to the sine, in
// dB: glitches, gaps and aliasing all show up here.
double residual_db(const std::vector<float>& y, double rate, double hz) {
  const double w = 2 * std::numbers::pi * hz / rate;
  double a = 0;
  double b = 0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    a += y[i] * std::sin(w * double(i));
    b += y[i] * std::cos(w * double(i));
  }
  // A sine summed against itself gives half its amplitude per sample, hence the factor 2 / N. The
  // fit relies on y spanning whole periods; otherwise the two sums would leak into each other.
  a *= 2.0 / double(y.size());
  b *= 2.0 / double(y.size());
  double err = 0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    double e = y[i] - (a * std::sin(w * double(i)) + b * std::cos(w * double(i)));
    err += e * e;
  }
  double sine = (a * a + b * b) / 2;
  return 10 * std::log10(err / double(y.size()) / sine);
}

TEST(PushResampler, TenMillisecondBlocksKeepATonePureAndGapless) {
  struct Row {
    const char* name;
    int in_rate;
    int out_rate;
  };
  const Row rows[] = {
      {"16 kHz up to 48 kHz", 16000, 48000},   {"48 kHz down to 16 kHz", 48000, 16000},
      {"32 kHz up to 48 kHz", 32000, 48000},   {"48 kHz down to 32 kHz", 48000, 32000},
      {"44.1 kHz up to 48 kHz", 44100, 48000}, {"48 kHz down to 44.1 kHz", 48000, 44100},
      {"8 kHz up to 48 kHz", 8000, 48000},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t in_frames = static_cast<std::size_t>(row.in_rate / 100);
    const std::size_t out_frames = static_cast<std::size_t>(row.out_rate / 100);
    auto r = PushResampler::create(row.in_rate, in_frames, row.out_rate, out_frames);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_LE((*r)->reserve_frames(), 2 * out_frames) << "the added latency exceeds two blocks";

    const double hz = 440;
    const int blocks = 150;
    std::vector<float> in(in_frames);
    std::vector<float> out(out_frames);
    std::vector<float> all;
    std::vector<double> block_rms;
    for (int b = 0; b < blocks; ++b) {
      for (std::size_t i = 0; i < in_frames; ++i) {
        // The sample index runs on across blocks, so the input has no phase jump at a block edge
        // that could pass for a glitch of the resampler.
        double t = double(b * in_frames + i) / row.in_rate;
        in[i] = static_cast<float>(16000 * std::sin(2 * std::numbers::pi * hz * t));
      }
      (*r)->Resample(in.data(), in.size(), out.data(), out.size());
      all.insert(all.end(), out.begin(), out.end());
      block_rms.push_back(rms(out.data(), out.size()));
    }
    // Once the filter is primed every block carries the tone at full level: no block is padded.
    for (int b = 10; b < blocks; ++b) {
      // A 10 ms block holds 4.4 periods, so even a perfect tone moves the rms by up to about 0.09
      // dB with its phase; the 0.2 dB tolerance leaves room for that.
      ASSERT_NEAR(20 * std::log10(block_rms[b] / (16000 / std::sqrt(2.0))), 0.0, 0.2)
          << "block " << b << " is not a full block of the tone";
    }
    // The steady part, 0.5 s (220 periods), is the tone alone.
    std::vector<float> steady(all.end() - out_frames * 50, all.end());
    // At -60 dB the leftover power is a millionth of the tone's.
    EXPECT_LT(residual_db(steady, row.out_rate, hz), -60.0);
  }
}

TEST(PushResampler, RefusesRatesAndBlocksThatCannotBeResampled) {
  auto r = PushResampler::create(0, 160, 48000, 480);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "cannot resample 160 frames at 0 Hz to 480 frames at 48000 Hz");
}

}  // namespace
}  // namespace fenla_rtc
