/*
 * Exercises noise suppression at three levels: a Denoiser called directly, prepare() choosing a
 * mode and installing the bridge hooks, and process_block() working on raw channel pointers. The
 * run-time underneath is steered through deep_filter::control (errors, hop time, local SNR,
 * pass-through), and results are read from the samples, the captured log and testing::snapshot().
 * The loaded denoiser, the hooks and the control settings belong to the whole process, so they are
 * reset around a test and between rows that need a fresh load. Settings meant to influence loading
 * or timing must be made before prepare().
 */
#include "fenla_core/denoise.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <future>
#include <limits>
#include <numbers>
#include <thread>
#include <vector>

#include "base/async.h"
#include "base/log.h"
#include "deep_filter/deep_filter.h"
#include "fenla_rtc/capture.h"
#include "support/scoped_env.h"

namespace fenla_core::denoise {
namespace {

namespace clock = base::async::clock;
namespace control = deep_filter::control;
using base::log::Entry;
using base::log::Level;
using namespace std::chrono_literals;

// Expected entries and lines_of share this target, so a line logged by another module cannot upset
// an ElementsAre check.
constexpr const char* kTarget = "fenla_core::denoise";

using Env = test_support::ScopedEnv;

// ModeSetsTheBridgeHooks starts its rows from these values. Device noise suppression is on here,
// so finding it off after prepare() shows that the setup switched it off.
void reset_hooks() {
  fenla_set_capture_processor(nullptr, nullptr);
  fenla_set_capture_tap(nullptr);
  fenla_set_capture_gain_control(false);
  fenla_set_device_noise_suppression(true);
  fenla_set_device_gain_control(true);
}

// Each test starts as a fresh process would: nothing loaded, no failure remembered, default
// environment, hooks at their initial values, the clock paused (every block at the same instant
// unless a test moves it).
class DenoiseTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_all(); }
  void TearDown() override { reset_all(); }
  // Static and separate from SetUp so that table tests can call it between rows. Without it a
  // second prepare() would reuse the loaded network, or remember the earlier failure, instead of
  // loading again.
  static void reset_all() {
    control::reset();
    testing::reset();
    reset_hooks();
  }

  std::vector<Entry> lines_of(const base::log::Capture& cap) {
    std::vector<Entry> out;
    for (auto& e : cap.lines()) {
      if (e.target == kTarget) out.push_back(e);
    }
    return out;
  }

  // Members are built before SetUp and destroyed after TearDown, so both resets run with the clock
  // paused and the two variables unset. The paused clock is also why setups report 0ns unless a
  // hop time is set.
  clock::PauseGuard paused_;
  Env mode_{"FENLA_DENOISE", nullptr};
  Env limit_{"FENLA_DENOISE_LIMIT", nullptr};
};

// A 10 ms block of a sine at `dbfs` (RMS) on the 16-bit scale.
std::vector<float> sine_block(double dbfs, std::size_t index = 0) {
  std::vector<float> b(480);
  // The square root of 2 turns RMS into peak: at -20 dBFS the amplitude is 32768 * 0.1 * 1.414,
  // about 4634.
  const double amplitude = 32768 * std::pow(10, dbfs / 20) * std::sqrt(2.0);
  for (std::size_t i = 0; i < 480; ++i) {
    // The phase runs on from block to block. Ten whole cycles of 1000 Hz fit into 480 samples, so
    // blocks with different indexes join without a jump and differ by no more than rounding.
    b[i] = static_cast<float>(
        amplitude * std::sin(2 * std::numbers::pi * 1000 * double(index * 480 + i) / 48000));
  }
  return b;
}

// Served by the pass-through run-time: the block comes back up to the rounding of the input and
// output scales (an untouched block is compared exactly instead).
::testing::AssertionResult served(const std::vector<float>& out, const std::vector<float>& in) {
  // The length comes first because the loop indexes `out` up to the size of `in`.
  if (out.size() != in.size()) return ::testing::AssertionFailure() << "length " << out.size();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (std::fabs(out[i] - in[i]) > 0.01f) {
      return ::testing::AssertionFailure()
             << "sample " << i << " is " << out[i] << ", not " << in[i];
    }
  }
  return ::testing::AssertionSuccess();
}

// The comparison is exact, so faint dither already fails it; negative zero passes.
bool all_zero(const std::vector<float>& b) {
  return std::all_of(b.begin(), b.end(), [](float v) { return v == 0.0f; });
}

// Builds a denoiser without prepare(), so the environment, the time budget and the process-wide
// instance play no part. The checks are EXPECT because gtest's fatal assertions need a function
// that returns void.
Denoiser make_denoiser() {
  auto model = deep_filter::DfParams::stock();
  EXPECT_TRUE(model.ok());
  auto d = Denoiser::with(*model, deep_filter::RuntimeParams{});
  EXPECT_TRUE(d.ok()) << d.error().to_string();
  return std::move(d).value();
}

// ---------------------------------------------------------------------------------------------
// Strength from FENLA_DENOISE_LIMIT

TEST_F(DenoiseTest, LimitVariableGivesTheStrength) {
  // An absent limit means unlimited, which is not the same as 0, a real limit of 0 dB.
  const std::optional<float> none;
  struct Row {
    const char* name;
    const char* value;  // null: unset
    std::optional<float> limit;
    std::optional<float> pause;
    bool warned;
  };
  // A single number clears the pause limit instead of keeping the default 30. A rejected value
  // brings back the whole default pair: "12/" gives 12 and 30, not 12 alone. "1e39" is well formed
  // but above the largest float, about 3.4e38.
  const Row rows[] = {
      {"unset: the default", nullptr, 12, 30, false},
      {"none: no limit", "none", none, none, false},
      {"one number: speech limit only", "18", 18, none, false},
      {"two numbers: speech and pause", "10/24", 10, 24, false},
      {"zero", "0", 0, none, false},
      {"minus zero counts as zero", "-0", 0, none, false},
      {"exponent notation", "1e1/2.5E1", 10, 25, false},
      {"a leading plus", "+6", 6, none, false},
      {"fractions", "7.5/.5", 7.5f, 0.5f, false},
      {"not UTF-8: as unset", "\xff\xfe", 12, 30, false},
      {"negative", "-3", 12, 30, true},
      {"infinite", "inf", 12, 30, true},
      {"not a number", "NaN", 12, 30, true},
      {"beyond a 32-bit float", "1e39", 12, 30, true},
      {"a word", "abc", 12, 30, true},
      {"nothing after the slash", "12/", 12, 30, true},
      {"nothing before the slash", "/12", 12, 30, true},
      {"three parts", "1/2/3", 12, 30, true},
      {"blank before", " 12", 12, 30, true},
      {"blank after", "12 ", 12, 30, true},
      {"empty", "", 12, 30, true},
      {"none in capitals", "NONE", 12, 30, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Replaces the fixture's unset variable for this row and must exist before read_strength()
    // looks at it.
    Env limit("FENLA_DENOISE_LIMIT", row.value);
    // Capturing from trace up makes the IsEmpty check below cover lines of lower levels too.
    base::log::Capture cap("trace");
    Strength s = read_strength();
    EXPECT_EQ(s.limit_db, row.limit);
    EXPECT_EQ(s.pause_limit_db, row.pause);
    // The variable has no say in these two values; they stay at their defaults for accepted and
    // rejected text alike.
    EXPECT_EQ(s.noise_only_below_db, -10.0f);
    EXPECT_EQ(s.input_gain_db, 12.0f);
    if (s.limit_db) {
      // -0.0f compares equal to 0, so only the sign bit shows whether "-0" was normalised.
      EXPECT_FALSE(std::signbit(*s.limit_db));
    }
    if (row.warned) {
      EXPECT_THAT(lines_of(cap),
                  ::testing::ElementsAre(Entry{
                      Level::warn, kTarget,
                      fmt::format("FENLA_DENOISE_LIMIT: not none, <dB> or <dB>/<dB> value=\"{}\"",
                                  row.value)}));
    } else {
      EXPECT_THAT(lines_of(cap), ::testing::IsEmpty());
    }
  }
}

// Whole numbers are written without decimals. The strength line logged by prepare() contains this
// same text, so a change of format also breaks NeuralSetupLoadsTimesAndAppliesTheStrength.
TEST(Strength, WritesItselfAsARecordWithAbsentLimits) {
  EXPECT_EQ(
      to_string(default_strength()),
      "Strength { limit_db: 12, pause_limit_db: 30, noise_only_below_db: -10, input_gain_db: 12 }");
  EXPECT_EQ(to_string(Strength{std::nullopt, std::nullopt, -10, 12}),
            "Strength { limit_db: absent, pause_limit_db: absent, noise_only_below_db: -10, "
            "input_gain_db: 12 }");
  EXPECT_EQ(to_string(Strength{7.5f, std::nullopt, -10, 0}),
            "Strength { limit_db: 7.5, pause_limit_db: absent, noise_only_below_db: -10, "
            "input_gain_db: 0 }");
}

TEST(FormatDuration, WritesTheUnit) {
  struct Row {
    std::chrono::nanoseconds d;
    const char* text;
  };
  // The unit is the largest that leaves at least 1, so 999ns stays in nanoseconds. At most two
  // decimals are kept, rounded and without trailing zeros: 412.345678 ms becomes 412.35ms and 3.50
  // ms becomes 3.5ms.
  const Row rows[] = {
      {0ns, "0ns"}, {999ns, "999ns"},  {1500ns, "1.5µs"}, {2410us, "2.41ms"},
      {3ms, "3ms"}, {3500us, "3.5ms"}, {1250ms, "1.25s"}, {412345678ns, "412.35ms"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(format_duration(row.d), row.text);
  }
}

// ---------------------------------------------------------------------------------------------
// Denoiser

TEST_F(DenoiseTest, ConstructionFailsForAnUnusableModel) {
  struct Row {
    const char* name;
    // Spoils one thing: the parameters it is given or, where it ignores them, the next creation of
    // the run-time.
    std::function<void(deep_filter::DfParams&)> change;
    const char* error;
  };
  // The first two rows carry no "load DeepFilterNet" prefix: a wrong rate or hop size has its own
  // message, while errors of the run-time are wrapped.
  const Row rows[] = {
      {"a 44.1 kHz model", [](auto& p) { p.sr = 44100; },
       "model runs at 44100 Hz with 480 sample hops"},
      {"512-sample hops", [](auto& p) { p.hop_size = 512; },
       "model runs at 48000 Hz with 512 sample hops"},
      {"the run-time cannot start", [](auto&) { control::fail_next_create("no ONNX session"); },
       "load DeepFilterNet: no ONNX session"},
      {"a damaged network", [](auto& p) { p.encoder.assign({'x'}); },
       "load DeepFilterNet: enc.onnx: not a enc network"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh model per row keeps one row's damage out of the next.
    auto model = deep_filter::DfParams::stock();
    ASSERT_TRUE(model.ok()) << model.error().to_string();
    row.change(*model);
    auto d = Denoiser::with(*model, deep_filter::RuntimeParams{});
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().to_string(), row.error);
  }
}

// One sample short of a hop. The refusal comes back as an error value, and the comparison
// afterwards proves that no sample was altered on the way.
TEST_F(DenoiseTest, ABlockOf479SamplesIsRefusedAndLeftAlone) {
  Denoiser d = make_denoiser();
  std::vector<float> block(479, 123.0f);
  auto r = d.process(block);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "frame of 479 samples");
  EXPECT_EQ(block, std::vector<float>(479, 123.0f));
}

TEST_F(DenoiseTest, PassThroughRunTimeReturnsTheBlockClamped) {
  control::set_pass_through(true);
  Denoiser d = make_denoiser();
  std::vector<float> block(480, 0.0f);
  // A ramp from -16000 to 16093 in steps of 67: no two samples are equal, so a shifted or swapped
  // sample would show.
  for (std::size_t i = 0; i < 480; ++i) block[i] = static_cast<float>(int(i) * 67 - 16000);
  // Two samples lie outside the 16-bit range and two exactly on its ends. The range is lopsided,
  // 32767 up and -32768 down, and the two end values must survive unchanged.
  block[0] = 40000.0f;
  block[1] = -40000.0f;
  block[2] = 32767.0f;
  block[3] = -32768.0f;
  auto expected = block;
  expected[0] = 32767.0f;
  expected[1] = -32768.0f;
  ASSERT_TRUE(d.process(block).ok());
  EXPECT_EQ(block, expected);
}

TEST_F(DenoiseTest, OnlyNearSilentBlocksAreDithered) {
  control::set_pass_through(true);
  Denoiser d = make_denoiser();
  // Digital silence reaches the run-time as a faint noise.
  std::vector<float> silent(480, 0.0f);
  ASSERT_TRUE(d.process(silent).ok());
  // Pass-through would return zeros for zeros, so anything else proves that noise was added before
  // the run-time.
  EXPECT_FALSE(all_zero(silent));
  // The noise peaks at 0.00173 of full scale, about 56.7 on the 16-bit scale; the extra 1e-3
  // allows for float rounding.
  for (float v : silent) ASSERT_LE(std::fabs(v), 0.00173f * 32768.0f + 1e-3f);
  // A block whose mean square (after scaling) reaches 1e-7 is left as it is: 11 / 32768 squared
  // is about 1.13e-7.
  std::vector<float> quiet(480, 11.0f);
  ASSERT_TRUE(d.process(quiet).ok());
  // 11 sits just above the threshold: a constant 10 has a mean square of about 9.3e-8 and would
  // count as near-silent.
  EXPECT_EQ(quiet, std::vector<float>(480, 11.0f));
}

TEST_F(DenoiseTest, MutedHopsComeOutSilentThenSignalReturns) {
  control::set_pass_through(true);
  Denoiser d = make_denoiser();
  // Set by hand here. A block uses up one muted hop and comes out as zeros although it was
  // processed without error.
  d.mute_hops = 3;
  for (int i = 0; i < 3; ++i) {
    auto b = sine_block(-20, static_cast<std::size_t>(i));
    ASSERT_TRUE(d.process(b).ok());
    EXPECT_TRUE(all_zero(b)) << "block " << i;
  }
  auto b = sine_block(-20, 3);
  ASSERT_TRUE(d.process(b).ok());
  EXPECT_EQ(b, sine_block(-20, 3));
  // The fourth block found the counter at zero and must leave it there; an unsigned counter
  // decremented once more would wrap and mute for a very long time.
  EXPECT_EQ(d.mute_hops, 0u);
}

TEST_F(DenoiseTest, LimitRelaxesDuringAPauseAndSnapsBackOnSpeech) {
  control::set_pass_through(true);
  // -20 is below the strength's noise_only_below_db of -10, so the blocks count as a pause
  // whatever their samples hold.
  control::set_local_snr(-20.0f);
  Denoiser d = make_denoiser();
  d.apply_strength(Strength{12, 30, -10, 12});
  ASSERT_EQ(d.limit_now_db, 12.0f);

  // Checks the limit in dB and the linear factor handed to the network, which must move together:
  // 12 dB is 10^(-0.6), about 0.251, and 30 dB about 0.032. A failed ASSERT leaves this lambda,
  // not the test.
  auto expect_limit = [&](float db, int block) {
    ASSERT_EQ(d.limit_now_db, db) << "after block " << block;
    ASSERT_TRUE(d.df().atten_lim().has_value());
    ASSERT_NEAR(*d.df().atten_lim(), std::pow(10.0f, -db / 20.0f), 1e-6f)
        << "after block " << block;
  };
  int block = 0;
  // The speech limit holds for the first 30 quiet blocks, 300 ms, so short gaps between words do
  // not relax it.
  for (; block < 30; ++block) {
    auto b = sine_block(-60);
    ASSERT_TRUE(d.process(b).ok());
    expect_limit(12.0f, block + 1);
  }
  float expected = 12.0f;
  // From here the limit climbs 0.5 dB per block. 12 to 30 takes 36 blocks, so it arrives at block
  // 66 and the remaining 14 check that it stops there.
  for (; block < 80; ++block) {
    auto b = sine_block(-60);
    ASSERT_TRUE(d.process(b).ok());
    expected = std::min(expected + 0.5f, 30.0f);
    expect_limit(expected, block + 1);
  }
  EXPECT_EQ(d.limit_now_db, 30.0f);

  control::set_local_snr(0.0f);  // speech
  auto b = sine_block(-20);
  // One block of speech is enough: the limit drops from 30 to 12 at once, with no ramp down, and
  // the count of quiet blocks starts over.
  ASSERT_TRUE(d.process(b).ok());
  expect_limit(12.0f, block + 1);
  EXPECT_EQ(d.quiet_hops, 0u);
}

TEST_F(DenoiseTest, APauseLimitWithoutASpeechLimitChangesNothing) {
  control::set_pass_through(true);
  control::set_local_snr(-20.0f);
  Denoiser d = make_denoiser();
  d.apply_strength(Strength{std::nullopt, 30, -10, 12});
  // No limit is infinity in limit_now_db but an absent value in the network's own setting.
  EXPECT_EQ(d.limit_now_db, std::numeric_limits<float>::infinity());
  EXPECT_FALSE(d.df().atten_lim().has_value());
  // 100 quiet blocks outlast the hold and the whole ramp of the previous test, 66 blocks, so a
  // pause limit that did take effect would show by now.
  for (int i = 0; i < 100; ++i) {
    auto b = sine_block(-60);
    ASSERT_TRUE(d.process(b).ok());
  }
  EXPECT_EQ(d.limit_now_db, std::numeric_limits<float>::infinity());
  EXPECT_FALSE(d.df().atten_lim().has_value());
}

TEST_F(DenoiseTest, ARunTimeErrorLeavesTheBlockUntouched) {
  Denoiser d = make_denoiser();
  // Armed after construction; 0 lets no hop succeed, so the very next one fails.
  control::fail_after_hops(0, "inference failed");
  auto b = sine_block(-20);
  auto r = d.process(b);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "inference failed");
  // The caller goes on using this buffer after an error, so a half-written block would be heard.
  EXPECT_EQ(b, sine_block(-20));
}

// ---------------------------------------------------------------------------------------------
// Setup

TEST_F(DenoiseTest, ModeSetsTheBridgeHooks) {
  struct Row {
    const char* name;
    const char* value;
    Mode mode;
    bool loads;
    bool processor;
    bool capture_gain;
    bool device_gain;
    bool device_noise_suppression;
  };
  // Names match exactly, and unknown text selects the network just as an unset variable does. In
  // these rows exactly one of the two gain controls is on, and the network and the device's noise
  // suppression are not on together.
  const Row rows[] = {
      {"unset: the network", nullptr, Mode::Neural, true, true, true, false, false},
      {"webrtc", "webrtc", Mode::WebRtc, false, false, false, true, true},
      {"off", "off", Mode::Off, false, false, false, true, false},
      {"WebRTC in mixed case is not recognised", "WebRTC", Mode::Neural, true, true, true, false,
       false},
      {"anything else", "deepfilter", Mode::Neural, true, true, true, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    reset_all();
    Env mode("FENLA_DENOISE", row.value);
    const auto created = control::created();
    base::log::Capture cap("trace");
    EXPECT_EQ(prepare(), row.mode);
    // The difference is compared, not the total, so the check does not depend on networks created
    // earlier.
    EXPECT_EQ(control::created() - created, row.loads ? 1u : 0u);
    EXPECT_EQ(testing::snapshot().has_value(), row.loads);
    auto hooks = fenla_rtc::capture_hooks();
    EXPECT_EQ(hooks.process, row.processor ? &process_block : nullptr);
    // Installed in all modes, also where there is no process hook.
    EXPECT_EQ(hooks.destroy, &forget_processor);
    EXPECT_EQ(hooks.capture_gain_control, row.capture_gain);
    EXPECT_EQ(hooks.device_gain_control, row.device_gain);
    EXPECT_EQ(hooks.device_noise_suppression, row.device_noise_suppression);
    // The mode line is the last one a setup writes, after whatever loading has logged.
    EXPECT_EQ(lines_of(cap).back(),
              (Entry{Level::info, kTarget,
                     fmt::format("noise suppression mode={}", to_string(row.mode))}));
  }
}

TEST_F(DenoiseTest, NeuralSetupLoadsTimesAndAppliesTheStrength) {
  base::log::Capture cap("trace");
  ASSERT_EQ(prepare(), Mode::Neural);
  // The order is load, strength, mode. Both times are 0ns because the clock is paused and no hop
  // time was set.
  EXPECT_THAT(
      lines_of(cap),
      ::testing::ElementsAre(
          Entry{Level::info, kTarget, "DeepFilterNet loaded loaded=0ns per_frame=0ns"},
          Entry{Level::info, kTarget,
                "noise suppression strength strength=Strength { limit_db: 12, pause_limit_db: 30, "
                "noise_only_below_db: -10, input_gain_db: 12 }"},
          Entry{Level::info, kTarget, "noise suppression mode=Neural"}));
  auto s = testing::snapshot();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->strength, default_strength());
  // 12 dB of input gain is a factor of 3.981. On the way in it joins the scaling to floats, 3.981
  // / 32768, and on the way out it is undone, 32768 / 3.981, so the two scales multiply to 1.
  EXPECT_NEAR(s->input_scale, 0.00012149, 1e-8);
  EXPECT_NEAR(s->output_scale, 8230.95, 0.01);
  EXPECT_EQ(s->limit_now_db, 12.0f);
  ASSERT_TRUE(s->atten_lim);
  EXPECT_NEAR(*s->atten_lim, std::pow(10.0f, -12.0f / 20.0f), 1e-6f);
  EXPECT_EQ(s->min_db_thresh, -10.0f);
}

TEST_F(DenoiseTest, LaterSetupsReuseTheNetworkAndApplyTheStrengthAnew) {
  ASSERT_EQ(prepare(), Mode::Neural);
  const auto created = control::created();
  float block_storage[480] = {};
  float* channels[] = {block_storage};
  // The first argument serves as an identity, so the test object's own address will do. This call
  // binds the denoiser to it, which the setup below has to undo.
  process_block(this, channels, 1, 480, 48000);
  ASSERT_TRUE(testing::snapshot()->bound);

  // Takes over from the fixture's unset variable, so the second setup must read the strength
  // again, not keep the first one's 12 dB.
  Env limit("FENLA_DENOISE_LIMIT", "none");
  base::log::Capture cap("trace");
  ASSERT_EQ(prepare(), Mode::Neural);
  EXPECT_EQ(control::created(), created) << "the network was loaded again";
  auto s = testing::snapshot();
  EXPECT_FALSE(s->bound) << "the setup did not unbind the processor";
  EXPECT_EQ(s->limit_now_db, std::numeric_limits<float>::infinity());
  EXPECT_FALSE(s->atten_lim);
  EXPECT_THAT(lines_of(cap), ::testing::Not(::testing::Contains(::testing::Field(
                                 &Entry::message, ::testing::HasSubstr("DeepFilterNet loaded")))));
}

TEST_F(DenoiseTest, OffAfterNeuralKeepsTheNetworkButInstallsNoProcessing) {
  ASSERT_EQ(prepare(), Mode::Neural);
  Env mode("FENLA_DENOISE", "off");
  ASSERT_EQ(prepare(), Mode::Off);
  // The network stays loaded, but with a null process hook no block reaches it. The device's
  // suppression is off too, so this mode has none at all.
  EXPECT_TRUE(testing::snapshot().has_value());
  auto hooks = fenla_rtc::capture_hooks();
  EXPECT_EQ(hooks.process, nullptr);
  EXPECT_FALSE(hooks.device_noise_suppression);
  EXPECT_TRUE(hooks.device_gain_control);
  EXPECT_FALSE(hooks.capture_gain_control);
}

TEST_F(DenoiseTest, FailedLoadFallsBackToWebRtcForTheRestOfTheProcess) {
  struct Row {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> lines;
  };
  // fail_after_hops(5) shows that the setup runs more than five hops to time the network. The slow
  // Mac has two lines because the load itself succeeded and was logged before the time per block
  // was judged.
  const Row rows[] = {
      {"the run-time cannot start",
       [] { control::fail_next_create("no ONNX session"); },
       {"noise suppression: load DeepFilterNet: no ONNX session; using WebRTC's"}},
      {"a model at another rate",
       [] { control::report_next_sample_rate(44100); },
       {"noise suppression: model runs at 44100 Hz with 480 sample hops; using WebRTC's"}},
      {"an error while timing",
       [] { control::fail_after_hops(5, "inference failed"); },
       {"noise suppression: inference failed; using WebRTC's"}},
      {"a Mac slower than 3 ms per block",
       [] { control::set_hop_time(3500us); },
       {"DeepFilterNet loaded loaded=0ns per_frame=3.5ms",
        "noise suppression: this Mac needs 3.5ms per 10 ms frame; using WebRTC's"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    reset_all();
    row.arrange();
    base::log::Capture cap("trace");
    EXPECT_EQ(prepare(), Mode::WebRtc);
    std::vector<std::string> messages;
    for (auto& e : lines_of(cap)) {
      // rfind with position 0 tests for a prefix. The mode line is the same in these rows and is
      // left out.
      if (e.message.rfind("noise suppression mode=", 0) != 0) messages.push_back(e.message);
    }
    EXPECT_EQ(messages, row.lines);
    // Holds for the slow Mac as well, where a working denoiser existed and had to be dropped.
    EXPECT_FALSE(testing::snapshot().has_value());
    auto hooks = fenla_rtc::capture_hooks();
    EXPECT_EQ(hooks.process, nullptr);
    EXPECT_TRUE(hooks.device_noise_suppression);

    // Lifts the fault but not the remembered failure, which only testing::reset() clears. The
    // network could load now, so an unchanged count proves that it was not tried.
    control::reset();
    const auto created = control::created();
    EXPECT_EQ(prepare(), Mode::WebRtc);
    EXPECT_EQ(control::created(), created) << "a later setup tried the network again";
  }
}

TEST_F(DenoiseTest, TheBudgetIsThreeMillisecondsPerBlock) {
  struct Row {
    const char* name;
    std::chrono::nanoseconds per_block;
    Mode mode;
  };
  // The budget includes its end point. The paused clock makes the measured time exact, so a single
  // nanosecond can decide.
  const Row rows[] = {{"exactly 3 ms", 3ms, Mode::Neural},
                      {"one nanosecond more", 3ms + 1ns, Mode::WebRtc}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    reset_all();
    // Must come before prepare(), which does the measuring.
    control::set_hop_time(row.per_block);
    EXPECT_EQ(prepare(), row.mode);
  }
}

// ---------------------------------------------------------------------------------------------
// Processing blocks

class ProcessBlockTest : public DenoiseTest {
 protected:
  void SetUp() override {
    // Comes first, since its reset would undo the pass-through set next.
    DenoiseTest::SetUp();
    control::set_pass_through(true);
    ASSERT_EQ(prepare(), Mode::Neural);
  }

  // Runs `block` through process_block as processor `instance`; returns what came out.
  std::vector<float> run(std::vector<float> block, void* instance = kFirst, int rate = 48000) {
    // Points into the by-value copy: process_block works in place, and the caller's block stays
    // available for comparison.
    float* channels[] = {block.data()};
    process_block(instance, channels, 1, block.size(), rate);
    return block;
  }
  // Runs blocks until the restart's silence is over.
  void run_past_restart() {
    for (int i = 0; i < 3; ++i) run(sine_block(-20));
  }

  // Only the addresses matter: two distinct objects give two distinct processors.
  static inline int first_ = 0;
  static inline int second_ = 0;
  static inline void* kFirst = &first_;
  static inline void* kSecond = &second_;
};

TEST_F(ProcessBlockTest, FirstThreeBlocksAfterASetupAreSilent) {
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(all_zero(run(sine_block(-20, i)))) << i;
  EXPECT_TRUE(served(run(sine_block(-20, 3)), sine_block(-20, 3)));
}

TEST_F(ProcessBlockTest, EveryChannelGetsTheDenoisedFirstChannel) {
  run_past_restart();
  auto first = sine_block(-20);
  // Filled unlike the first channel, so equality at the end can only come from copying. What the
  // second channel held is lost.
  std::vector<float> second(480, 5.0f);
  float* channels[] = {first.data(), second.data()};
  control::set_pass_through(false);  // the real suppressor changes the block
  process_block(kFirst, channels, 2, 480, 48000);
  EXPECT_NE(first, sine_block(-20));
  EXPECT_EQ(second, first);
}

TEST_F(ProcessBlockTest, ASecondProcessorIsServedOnlyAfterTheFirstIsForgotten) {
  base::log::Capture cap("trace");
  run_past_restart();
  // Exact equality, not served(): a refused block must not even pass through the scaling, which
  // leaves rounding behind.
  EXPECT_EQ(run(sine_block(-20), kSecond), sine_block(-20)) << "the second processor was served";
  EXPECT_EQ(run(sine_block(-20), kSecond), sine_block(-20));
  EXPECT_TRUE(served(run(sine_block(-20), kFirst), sine_block(-20)))
      << "the first processor lost its turn";
  // Two refused blocks but a single warning, so a persistent second stream does not flood the log.
  EXPECT_THAT(lines_of(cap),
              ::testing::ElementsAre(Entry{Level::warn, kTarget,
                                           "noise suppression skipped: unexpected audio stream "
                                           "sample_rate_hz=48000 num_frames=480"}));

  forget_processor(kSecond);  // not the bound one: nothing changes
  EXPECT_TRUE(testing::snapshot()->bound);
  forget_processor(kFirst);
  EXPECT_FALSE(testing::snapshot()->bound);
  // The counter shows that the block was taken, whatever its samples came out as.
  const auto blocks = testing::snapshot()->blocks;
  run(sine_block(-20), kSecond);
  EXPECT_EQ(testing::snapshot()->blocks, blocks + 1) << "the next caller was not served";
}

TEST_F(ProcessBlockTest, BlocksOfAnotherFormatPassUntouchedWithOneWarning) {
  base::log::Capture cap("trace");
  // 441 samples at 44100 Hz are also 10 ms; the length in time is right and only the format is
  // not.
  std::vector<float> odd(441, 100.0f);
  EXPECT_EQ(run(odd, kFirst, 44100), odd);
  EXPECT_EQ(run(odd, kFirst, 44100), odd);
  EXPECT_THAT(lines_of(cap),
              ::testing::ElementsAre(Entry{Level::warn, kTarget,
                                           "noise suppression skipped: unexpected audio stream "
                                           "sample_rate_hz=44100 num_frames=441"}));
}

TEST_F(ProcessBlockTest, AGapOfMoreThan100MsRestartsTheDenoiser) {
  struct Row {
    const char* name;
    std::chrono::nanoseconds gap;
    bool restarts;
  };
  const Row rows[] = {{"99 ms", 99ms, false},
                      {"exactly 100 ms", 100ms, false},
                      {"101 ms", 101ms, true},
                      {"150 ms", 150ms, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one denoiser. These blocks get past a restart and, with the local SNR no
    // longer forced, bring the limit left raised by the previous row back to 12.
    run_past_restart();
    // A long quiet stretch raises the limit above the speech limit.
    control::set_local_snr(-20.0f);
    for (int i = 0; i < 40; ++i) run(sine_block(-60));
    // 30 blocks hold at 12, then ten steps of 0.5 add 5.
    ASSERT_EQ(testing::snapshot()->limit_now_db, 17.0f);

    clock::advance(row.gap);
    // The forced SNR is still -20, so this loud block counts as quiet. Without a restart it adds
    // one more step, 17 to 17.5.
    auto after = run(sine_block(-20));
    if (row.restarts) {
      EXPECT_TRUE(all_zero(after));
      EXPECT_TRUE(all_zero(run(sine_block(-20))));
      EXPECT_TRUE(all_zero(run(sine_block(-20))));
      EXPECT_EQ(testing::snapshot()->limit_now_db, 12.0f) << "the limit did not return";
      EXPECT_TRUE(served(run(sine_block(-20)), sine_block(-20)));
    } else {
      EXPECT_TRUE(served(after, sine_block(-20)));
      EXPECT_EQ(testing::snapshot()->limit_now_db, 17.5f);
    }
    control::set_local_snr(std::nullopt);
  }
}

TEST_F(ProcessBlockTest, AFailureStopsNoiseSuppressionUntilTheNextSetupFallsBack) {
  struct Row {
    const char* name;
    std::function<void()> arrange;
    const char* error;
  };
  // An error value and an exception must end alike; the exception must not leave process_block on
  // the capture thread.
  const Row rows[] = {
      {"an error", [] { control::fail_after_hops(2, "inference failed"); },
       "noise suppression stopped: inference failed"},
      {"a crash in the network", [] { control::throw_after_hops(2); },
       "noise suppression stopped: the model panicked"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    reset_all();
    // reset_all() has just discarded the fixture's setup, pass-through included, so both are made
    // again.
    control::set_pass_through(true);
    ASSERT_EQ(prepare(), Mode::Neural);
    run_past_restart();
    // Armed after the restart's silent blocks: the next two hops succeed and the third fails.
    row.arrange();
    base::log::Capture cap("trace");
    run(sine_block(-20));
    run(sine_block(-20));
    auto failed = run(sine_block(-20, 1));
    EXPECT_EQ(failed, sine_block(-20, 1)) << "the failed block lost its samples";
    // Removes the fault and pass-through. A block that still reached the network could now be
    // processed and changed, so exact equality shows that it is bypassed.
    control::reset();
    control::set_local_snr(0.0f);
    for (std::size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(run(sine_block(-20, i)), sine_block(-20, i)) << "a block after the failure";
    }
    // One line for the failed block and the five after it.
    EXPECT_THAT(lines_of(cap), ::testing::ElementsAre(Entry{Level::error, kTarget, row.error}));
    EXPECT_TRUE(testing::snapshot()->broken);

    EXPECT_EQ(prepare(), Mode::WebRtc);
    EXPECT_FALSE(testing::snapshot().has_value()) << "the broken denoiser was kept";
    // Asked twice, because the first setup discards the broken denoiser and the second has to
    // remember why.
    EXPECT_EQ(prepare(), Mode::WebRtc);
  }
}

TEST_F(ProcessBlockTest, ReportsTimeAndLevelsOnceAMinute) {
  EXPECT_EQ(level_percentile(0.5f), 0) << "nothing metered yet";
  // Set after the fixture's prepare(), so it affects the reported times and not the setup's own
  // measurement.
  control::set_hop_time(1ms);
  base::log::Capture cap("trace");
  // 600 full-scale blocks (3.01 dB below full scale) and 5400 at 40.5 dB below.
  const double full_scale_rms_dbfs = 20 * std::log10(32767.0 / 32768.0 / std::sqrt(2.0));
  // 6000 blocks of 10 ms make a minute, and this stops one short. The 600 loud blocks are a tenth
  // of it, which puts the loudest 10 percent at -3 while the median falls among the quiet ones.
  for (std::size_t i = 0; i < 5999; ++i) run(sine_block(i < 600 ? full_scale_rms_dbfs : -40.5, i));
  EXPECT_EQ(level_percentile(0.1f), -3);
  EXPECT_EQ(level_percentile(0.5f), -40);
  EXPECT_THAT(lines_of(cap), ::testing::IsEmpty());
  run(sine_block(-40.5, 5999));
  EXPECT_THAT(
      lines_of(cap),
      ::testing::ElementsAre(
          Entry{Level::info, kTarget,
                "noise suppression, time per 10 ms frame average=1ms slowest=1ms"},
          Entry{Level::info, kTarget,
                "microphone level into noise suppression loudest_10pct_dbfs=-3 median_dbfs=-40"}));
  EXPECT_EQ(level_percentile(0.5f), 0) << "the levels were not reset after the report";
}

TEST_F(ProcessBlockTest, SamplesThatAreNotNumbersCountAsSilenceInTheLevels) {
  constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Row {
    const char* name;
    float value;
  } rows[] = {{"NaN", kNan}, {"-NaN", -kNan}, {"infinity", kInf}, {"-infinity", -kInf}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    reset_all();
    control::set_pass_through(true);
    ASSERT_EQ(prepare(), Mode::Neural);
    std::vector<float> broken(480, row.value);
    // Ten broken blocks are the whole meter so far, so the percentile shows directly where they
    // were filed: at -99.
    for (int i = 0; i < 10; ++i) run(broken);
    EXPECT_EQ(level_percentile(0.1f), -99) << "a broken block was metered as sound";
    // The meter goes on working for the blocks after it.
    for (std::size_t i = 0; i < 90; ++i) run(sine_block(-20.5, i));
    // 90 of 100 blocks are sound, so the median is theirs, unless a NaN had stuck in the running
    // figures.
    EXPECT_EQ(level_percentile(0.5f), -20);
  }
}

// The thread in `tid` is inside write(2) (here: a log line into a full pipe).
bool writing(pid_t tid) {
  // Linux shows a blocked thread's system call number as the first field. For a running thread
  // there is a word instead, the number does not parse, and the answer is false.
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return (in >> number) && number == SYS_write;
}

TEST_F(ProcessBlockTest, ALogLineThatStallsHoldsNobodyElseUp) {
  // A log file that is a pipe nobody reads: once it is full, writing a line blocks, as a stuck
  // disk or terminal would.
  const std::string path = ::testing::TempDir() + "/denoise-log-" + std::to_string(getpid());
  ::unlink(path.c_str());
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  // The reading end is opened first and without blocking: a non-blocking open for writing fails
  // while a pipe has no reader.
  const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  // init() replaces the filter, so it is kept here and restored for the tests that follow.
  const base::log::Filter filter_before = base::log::filter();
  ASSERT_TRUE(base::log::init({.default_filter = "fenla_core=info",
                               .terminal = base::log::Terminal::none,
                               .file = path})
                  .ok());
  // A descriptor of its own, so the non-blocking mode applies to the filling only. The loop below
  // ends at the first write that is refused, with the pipe full.
  const int filler = open(path.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(filler, 0);
  const std::string chunk(4096, 'x');
  while (write(filler, chunk.data(), chunk.size()) > 0) {
  }

  // The capture thread meets a block it cannot use and warns about it.
  std::atomic<pid_t> audio_tid{0};
  std::thread audio([&] {
    // Published before the block is run, so the test thread can watch for the write.
    audio_tid = static_cast<pid_t>(syscall(SYS_gettid));
    run(std::vector<float>(441, 100.0f), kFirst, 44100);
  });
  // Uses the real steady clock, because the fixture has paused the one in base::async.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((audio_tid == 0 || !writing(audio_tid)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  // Asked again because the loop also ends at the deadline.
  const bool stalled = audio_tid != 0 && writing(audio_tid);

  // Meanwhile the level meter, as a setup would, needs the denoiser's lock.
  auto meter = std::async(std::launch::async, [] { return level_percentile(0.5f); });
  // Must be settled before the pipe is drained; afterwards the meter would answer even if it had
  // been waiting for the log line.
  const bool answered = meter.wait_for(10s) == std::future_status::ready;

  // Let the log line through and put logging back.
  char sink[4096];
  // Keeps draining until the meter is done, then joins. Both threads must be finished before the
  // checks, since destroying a joinable std::thread ends the process.
  while (audio.joinable()) {
    while (read(reader, sink, sizeof sink) > 0) {
    }
    if (meter.wait_for(1ms) == std::future_status::ready) {
      audio.join();
    }
  }
  // Logging stops before the reader closes, since writing to a pipe without a reader raises
  // SIGPIPE.
  base::log::shutdown();
  base::log::set_filter(filter_before);
  close(filler);
  close(reader);
  ::unlink(path.c_str());

  EXPECT_TRUE(stalled) << "the capture thread never reached its log line";
  EXPECT_TRUE(answered) << "the level meter waited for a log line of the capture thread";
}

}  // namespace
}  // namespace fenla_core::denoise
