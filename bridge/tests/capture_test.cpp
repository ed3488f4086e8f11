#include "fenla_rtc/capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include "fenla_rtc/capture_processor.h"
#include "webrtc/audio_processing.h"

namespace fenla_rtc {
namespace {

// What the hooks saw. The hooks are plain C callbacks without a context, so they report here.
struct Seen {
  int process_calls = 0;
  void* instance = nullptr;
  const float* const* channel_array = nullptr;
  std::size_t channels = 0;
  std::size_t frames = 0;
  std::int32_t rate = 0;
  float scale = 1.0f;  // the process callback multiplies every sample by this
  std::function<void()> during_process;

  int destroy_calls = 0;
  void* destroyed = nullptr;

  int tap_calls = 0;
  std::vector<float> tapped;
  std::int32_t tap_rate = 0;
};
Seen* g_seen = nullptr;

void on_process(void* instance, float* const* channels, std::size_t n, std::size_t frames,
                std::int32_t rate) {
  auto& s = *g_seen;
  ++s.process_calls;
  s.instance = instance;
  s.channel_array = channels;
  s.channels = n;
  s.frames = frames;
  s.rate = rate;
  for (std::size_t c = 0; c < n; ++c) {
    for (std::size_t i = 0; i < frames; ++i) channels[c][i] *= s.scale;
  }
  if (s.during_process) s.during_process();
}

void on_destroy(void* instance) {
  ++g_seen->destroy_calls;
  g_seen->destroyed = instance;
}

void on_tap(const float* samples, std::size_t frames, std::int32_t rate) {
  ++g_seen->tap_calls;
  g_seen->tapped.assign(samples, samples + frames);
  g_seen->tap_rate = rate;
}

void reset_hooks() {
  fenla_set_capture_processor(nullptr, nullptr);
  fenla_set_capture_tap(nullptr);
  fenla_set_capture_gain_control(false);
  fenla_set_device_noise_suppression(true);
  fenla_set_device_gain_control(true);
}

class CaptureProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_hooks();
    g_seen = &seen_;
  }
  void TearDown() override {
    reset_hooks();
    g_seen = nullptr;
  }

  // A block of `channels` × rate/100 frames of a sine at `dbfs`, each channel in another phase.
  static void fill_sine(AudioBuffer& buffer, int rate, double dbfs, std::size_t block_index = 0) {
    const double amplitude = 32768 * std::pow(10, dbfs / 20) * std::sqrt(2.0);
    for (std::size_t c = 0; c < buffer.num_channels(); ++c) {
      for (std::size_t i = 0; i < buffer.num_frames(); ++i) {
        double t = double(block_index * buffer.num_frames() + i) / rate;
        buffer.channel(c)[i] =
            static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * 440 * t + double(c)));
      }
    }
  }

  Seen seen_;
};

std::vector<float> copy_of(const AudioBuffer& b) {
  std::vector<float> v;
  for (std::size_t c = 0; c < b.num_channels(); ++c) {
    v.insert(v.end(), b.channel(c), b.channel(c) + b.num_frames());
  }
  return v;
}

TEST_F(CaptureProcessorTest, WithoutHooksABlockPassesBitForBit) {
  struct Row {
    const char* name;
    int rate;
    int channels;
  };
  const Row rows[] = {
      {"48 kHz stereo", 48000, 2}, {"16 kHz stereo", 16000, 2}, {"44.1 kHz mono", 44100, 1}};
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> noise(-32768.0f, 32767.0f);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FenlaCaptureProcessor p;
    p.Initialize(row.rate, row.channels);
    AudioBuffer b(static_cast<std::size_t>(row.rate / 100), static_cast<std::size_t>(row.channels));
    for (int block = 0; block < 5; ++block) {
      for (std::size_t c = 0; c < b.num_channels(); ++c) {
        for (std::size_t i = 0; i < b.num_frames(); ++i) b.channel(c)[i] = noise(rng);
      }
      auto before = copy_of(b);
      p.Process(&b);
      auto after = copy_of(b);
      ASSERT_EQ(0, std::memcmp(before.data(), after.data(), before.size() * sizeof(float)));
    }
  }
  EXPECT_EQ(seen_.process_calls, 0);
  EXPECT_EQ(seen_.tap_calls, 0);
}

TEST_F(CaptureProcessorTest, TheCallbackSeesMono48kBlocksOf480FramesAtEveryOtherRate) {
  struct Row {
    const char* name;
    int rate;
    int channels;
  };
  const Row rows[] = {
      {"16 kHz stereo", 16000, 2},
      {"32 kHz mono", 32000, 1},
      {"44.1 kHz mono", 44100, 1},
      {"8 kHz stereo", 8000, 2},
  };
  fenla_set_capture_processor(on_process, on_destroy);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    seen_.process_calls = 0;
    FenlaCaptureProcessor p;
    p.Initialize(row.rate, row.channels);
    AudioBuffer b(static_cast<std::size_t>(row.rate / 100), static_cast<std::size_t>(row.channels));
    for (int block = 0; block < 3; ++block) {
      fill_sine(b, row.rate, -20, static_cast<std::size_t>(block));
      p.Process(&b);
      ASSERT_EQ(seen_.process_calls, block + 1) << "one call per block";
      EXPECT_EQ(seen_.instance, &p);
      EXPECT_EQ(seen_.channels, 1u);
      EXPECT_EQ(seen_.frames, 480u);
      EXPECT_EQ(seen_.rate, 48000);
      // Only the first channel's content survives, on every channel.
      for (std::size_t c = 1; c < b.num_channels(); ++c) {
        ASSERT_EQ(0, std::memcmp(b.channel(0), b.channel(c), b.num_frames() * sizeof(float)));
      }
    }
  }
}

TEST_F(CaptureProcessorTest, At48kTheCallbackWorksOnTheBuffersOwnChannels) {
  fenla_set_capture_processor(on_process, on_destroy);
  FenlaCaptureProcessor p;
  p.Initialize(48000, 2);
  AudioBuffer b(480, 2);
  fill_sine(b, 48000, -20);
  auto before = copy_of(b);
  seen_.scale = 0.5f;
  p.Process(&b);
  ASSERT_EQ(seen_.process_calls, 1);
  EXPECT_EQ(seen_.channel_array, b.channels()) << "the processor copied the block";
  EXPECT_EQ(seen_.channels, 2u);
  EXPECT_EQ(seen_.frames, 480u);
  EXPECT_EQ(seen_.rate, 48000);
  // Each channel keeps its own (halved) content: channel 0 was not copied over channel 1.
  for (std::size_t i = 0; i < 480; ++i) {
    ASSERT_EQ(b.channel(0)[i], before[i] * 0.5f);
    ASSERT_EQ(b.channel(1)[i], before[480 + i] * 0.5f);
  }
}

TEST_F(CaptureProcessorTest, WhatTheCallbackDoesAt48kComesBackAtTheProcessingRate) {
  // A 16 kHz tone, halved by the callback at 48 kHz: after the resamplers' delay the block
  // carries the same tone 6 dB lower, without gaps or distortion.
  fenla_set_capture_processor(on_process, on_destroy);
  seen_.scale = 0.5f;
  FenlaCaptureProcessor p;
  p.Initialize(16000, 1);
  AudioBuffer b(160, 1);
  std::vector<float> out;
  for (std::size_t block = 0; block < 100; ++block) {
    fill_sine(b, 16000, -12, block);
    p.Process(&b);
    out.insert(out.end(), b.channel(0), b.channel(0) + 160);
  }
  std::vector<float> steady(out.end() - 8000, out.end());  // 0.5 s, 220 periods
  const double w = 2 * std::numbers::pi * 440 / 16000;
  double a = 0;
  double c = 0;
  for (std::size_t i = 0; i < steady.size(); ++i) {
    a += steady[i] * std::sin(w * double(i));
    c += steady[i] * std::cos(w * double(i));
  }
  const double amplitude = 2.0 / double(steady.size()) * std::hypot(a, c);
  const double expected = 32768 * std::pow(10, -12.0 / 20) * std::sqrt(2.0) * 0.5;
  EXPECT_NEAR(20 * std::log10(amplitude / expected), 0.0, 0.1);
  double err = 0;
  for (std::size_t i = 0; i < steady.size(); ++i) {
    double fit =
        (2.0 / double(steady.size())) * (a * std::sin(w * double(i)) + c * std::cos(w * double(i)));
    err += (steady[i] - fit) * (steady[i] - fit);
  }
  const double residual =
      10 * std::log10(err / double(steady.size()) / (amplitude * amplitude / 2));
  EXPECT_LT(residual, -50.0) << "the round trip through 48 kHz distorts the tone";
}

TEST_F(CaptureProcessorTest, GainSwitchAloneRunsOnlyTheGainController) {
  fenla_set_capture_gain_control(true);
  FenlaCaptureProcessor p;
  p.Initialize(48000, 1);
  AudioBuffer b(480, 1);
  fill_sine(b, 48000, -40);
  auto before = copy_of(b);
  p.Process(&b);
  EXPECT_EQ(seen_.process_calls, 0);
  // The controller starts at its initial gain of 15 dB.
  double in = 0;
  double out = 0;
  for (std::size_t i = 0; i < 480; ++i) {
    in += double(before[i]) * before[i];
    out += double(b.channel(0)[i]) * b.channel(0)[i];
  }
  EXPECT_NEAR(10 * std::log10(out / in), 15.0, 0.5);
}

TEST_F(CaptureProcessorTest, TheTapSeesTheFinishedBlockAtTheProcessingRate) {
  fenla_set_capture_gain_control(true);
  fenla_set_capture_tap(on_tap);
  FenlaCaptureProcessor p;
  p.Initialize(32000, 1);
  AudioBuffer b(320, 1);
  fill_sine(b, 32000, -40);
  auto before = copy_of(b);
  p.Process(&b);
  ASSERT_EQ(seen_.tap_calls, 1);
  EXPECT_EQ(seen_.tapped.size(), 320u);
  EXPECT_EQ(seen_.tap_rate, 32000);
  EXPECT_EQ(seen_.tapped, copy_of(b)) << "the tap did not get the block after gain control";
  EXPECT_NE(seen_.tapped, before);

  fenla_set_capture_tap(nullptr);
  p.Process(&b);
  EXPECT_EQ(seen_.tap_calls, 1) << "a removed tap was still called";
}

TEST_F(CaptureProcessorTest, DestroyCallbackRunsOnceWithTheProcessingInstance) {
  fenla_set_capture_processor(on_process, on_destroy);
  auto p = std::make_unique<FenlaCaptureProcessor>();
  p->Initialize(48000, 1);
  AudioBuffer b(480, 1);
  p->Process(&b);
  void* instance = seen_.instance;
  EXPECT_EQ(seen_.destroy_calls, 0);
  p.reset();
  EXPECT_EQ(seen_.destroy_calls, 1);
  EXPECT_EQ(seen_.destroyed, instance);

  // Also for a processor that never processed a block.
  auto idle = std::make_unique<FenlaCaptureProcessor>();
  void* idle_address = idle.get();
  idle.reset();
  EXPECT_EQ(seen_.destroy_calls, 2);
  EXPECT_EQ(seen_.destroyed, idle_address);
}

TEST_F(CaptureProcessorTest, DeviceSwitchesLeaveTheProcessorAlone) {
  fenla_set_device_noise_suppression(false);
  fenla_set_device_gain_control(false);
  auto hooks = capture_hooks();
  EXPECT_FALSE(hooks.device_noise_suppression);
  EXPECT_FALSE(hooks.device_gain_control);
  FenlaCaptureProcessor p;
  p.Initialize(48000, 1);
  AudioBuffer b(480, 1);
  fill_sine(b, 48000, -20);
  auto before = copy_of(b);
  p.Process(&b);
  EXPECT_EQ(copy_of(b), before);
}

// ---------------------------------------------------------------------------------------------
// 16-bit interleaved blocks, as the room client's microphone delivers them.

TEST_F(CaptureProcessorTest, StageDeliversInterleavedBlocksAsMono48k) {
  fenla_set_capture_processor(on_process, on_destroy);
  CaptureStage stage;
  std::vector<std::int16_t> block(160 * 2);
  for (int n = 0; n < 3; ++n) {
    for (std::size_t i = 0; i < 160; ++i) {
      block[2 * i] = static_cast<std::int16_t>(1000 * std::sin(0.1 * double(i)));
      block[2 * i + 1] = -7;
    }
    stage.process(block.data(), 160, 2, 16000);
  }
  EXPECT_EQ(seen_.process_calls, 3);
  EXPECT_EQ(seen_.instance, &stage.processor());
  EXPECT_EQ(seen_.channels, 1u);
  EXPECT_EQ(seen_.frames, 480u);
  EXPECT_EQ(seen_.rate, 48000);
  for (std::size_t i = 0; i < 160; ++i) ASSERT_EQ(block[2 * i], block[2 * i + 1]);
}

TEST_F(CaptureProcessorTest, StageClampsTo16Bits) {
  fenla_set_capture_processor(on_process, on_destroy);
  seen_.scale = 4.0f;
  CaptureStage stage;
  std::vector<std::int16_t> block(480);
  for (std::size_t i = 0; i < 480; ++i) block[i] = i % 2 ? 20000 : -20000;
  block[0] = 100;
  stage.process(block.data(), 480, 1, 48000);
  EXPECT_EQ(block[0], 400);
  EXPECT_EQ(block[1], 32767);
  EXPECT_EQ(block[2], -32768);
}

TEST_F(CaptureProcessorTest, StagePassesBlocksOfAnotherShapeUnchanged) {
  fenla_set_capture_processor(on_process, on_destroy);
  seen_.scale = 0.0f;
  CaptureStage stage;
  std::vector<std::int16_t> block(500, 1234);
  stage.process(block.data(), 500, 1, 48000);  // not 10 ms
  stage.process(block.data(), 480, 1, 96000);  // rate out of range
  stage.process(block.data(), 48, 10, 4800);   // too many channels, rate out of range
  EXPECT_EQ(seen_.process_calls, 0);
  EXPECT_EQ(block, std::vector<std::int16_t>(500, 1234));
}

TEST_F(CaptureProcessorTest, CaptureHookRunsEveryBlockThroughTheProcessor) {
  fenla_set_capture_processor(on_process, on_destroy);
  seen_.scale = 0.5f;
  std::vector<std::int16_t> block(480, 1000);
  capture_hook(nullptr, block.data(), 480, 48000);  // the process-wide stage
  EXPECT_EQ(seen_.process_calls, 1);
  EXPECT_EQ(block, std::vector<std::int16_t>(480, 500));

  CaptureStage own;
  capture_hook(&own, block.data(), 480, 48000);
  EXPECT_EQ(seen_.process_calls, 2);
  EXPECT_EQ(seen_.instance, &own.processor());
  EXPECT_EQ(block, std::vector<std::int16_t>(480, 250));
}

TEST_F(CaptureProcessorTest, SharedStageBusyLetsTheBlockPassUnprocessed) {
  fenla_set_capture_processor(on_process, on_destroy);
  seen_.scale = 0.5f;
  std::vector<std::int16_t> other(480, 1000);
  // While the shared stage is processing a block, a second capture thread comes in.
  seen_.during_process = [&] {
    seen_.during_process = nullptr;
    std::thread([&] { process_capture(other.data(), 480, 1, 48000); }).join();
  };
  std::vector<std::int16_t> block(480, 1000);
  process_capture(block.data(), 480, 1, 48000);
  EXPECT_EQ(seen_.process_calls, 1);
  EXPECT_EQ(block, std::vector<std::int16_t>(480, 500));
  EXPECT_EQ(other, std::vector<std::int16_t>(480, 1000)) << "the second thread waited or processed";
}

}  // namespace
}  // namespace fenla_rtc

namespace fenla_rtc {
namespace {

// The media library's audio processing with this stage after it, as a call runs them: the far
// end talks without a pause while a quiet talker speaks in the room. Over headphones none of the
// far end comes back, and the quiet talker is lifted all the same; with the speakers in the room
// and nobody speaking, what the echo canceller leaves is never lifted back up: not after the echo's
// path steps up (speakers turned up, the machine moved), nor when the far end comes back louder
// after a minute's silence.
// A voice: harmonics of `pitch`, syllables four times a second, talking `on` of every 100 blocks.
struct Voice {
  double pitch, amplitude;
  int on;
  std::int16_t at(std::size_t n) const {
    const double t = double(n) / 48000;
    if (int(n / 480 % 100) >= on) return 0;
    const double syllable = std::sin(2 * std::numbers::pi * 2 * t);
    double v = 0;
    for (int h = 1; h <= 8; ++h) v += std::sin(2 * std::numbers::pi * pitch * h * t) / h;
    return std::int16_t(std::lround(amplitude * syllable * syllable * v));
  }
};

double energy_of(const std::vector<std::int16_t>& b) {
  double e = 0;
  for (auto s : b) e += double(s) * s;
  return e;
}

TEST_F(CaptureProcessorTest, AQuietTalkerOverAFarEndThatDoesNotComeBackIsLifted) {
  struct Row {
    const char* name;
    bool echo_in_the_room, near_talks;
    double lowest_db, highest_db;  // what comes out over the last three seconds, against what went in
    // At block 300, once the canceller has learnt the echo: the echo's path gets this much louder,
    // or the far end falls silent for `silent_blocks` and comes back `back_db` louder.
    double step_db = 0;
    int silent_blocks = 0;
    double back_db = 0;
  } rows[] = {
      {"headphones: the far end talks on, a quiet talker in the room", false, true, 15, 40},
      {"speakers: the far end's echo alone", true, false, -100, -15},
      {"speakers: the echo's path steps up 12 dB, nobody talks", true, false, -100, -15, 12},
      {"speakers: the far end is silent for a minute and comes back 6 dB louder", true, false, -100,
       -15, 0, 6000, 6},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fenla_set_capture_gain_control(true);
    webrtc::AudioProcessingConfig config;
    config.pipeline.maximum_internal_processing_rate = 48000;
    config.echo_canceller.enabled = true;
    auto stage = std::make_shared<CaptureStage>();
    // What the gain stage itself did to the last block: the energy it got and the energy it gave.
    double stage_in = 0, stage_out = 0;
    webrtc::AudioProcessing apm(config, [&, stage](std::int16_t* s, std::size_t frames,
                                                   int channels, int rate, bool far_end_echo) {
      stage_in = energy_of(std::vector<std::int16_t>(s, s + frames * std::size_t(channels)));
      stage->process(s, frames, channels, rate, far_end_echo);
      stage_out = energy_of(std::vector<std::int16_t>(s, s + frames * std::size_t(channels)));
    });
    const Voice far{110, 5000, 100}, near{190, 140, 60};
    std::vector<std::int16_t> echo_line(48000 * 40 / 1000, 0);
    std::size_t echo_at = 0;
    std::mt19937 rng(3);
    std::normal_distribution<double> hiss(0, 3);
    const std::size_t turn = 300, back = turn + std::size_t(row.silent_blocks);
    const std::size_t end = std::max<std::size_t>(1000, back + 700);
    // Over the last three seconds: what went in, what came out, what the far end played; and the
    // gain stage's own gain over the second before the turn and over the last second.
    double in = 0, out = 0, played_e = 0, gain_before[2] = {}, gain_last[2] = {};
    for (std::size_t block = 0; block < end; ++block) {
      const bool silent = block >= turn && block < back;
      const double far_gain = block >= back ? std::pow(10.0, row.back_db / 20) : 1.0;
      const double echo_gain = 0.4 * (block >= turn ? std::pow(10.0, row.step_db / 20) : 1.0);
      std::vector<std::int16_t> played(480), mic(480);
      for (std::size_t i = 0; i < 480; ++i) {
        played[i] = silent ? 0 : std::int16_t(std::lround(far.at(block * 480 + i) * far_gain));
      }
      apm.ProcessRender(played.data(), 480, 1, 48000);
      for (std::size_t i = 0; i < 480; ++i) {
        double v = hiss(rng);
        if (row.near_talks) v += near.at(block * 480 + i);
        if (row.echo_in_the_room) v += echo_line[echo_at] * echo_gain;
        echo_line[echo_at] = played[i];
        echo_at = (echo_at + 1) % echo_line.size();
        mic[i] = std::int16_t(std::clamp(std::lround(v), -32768L, 32767L));
      }
      const double e = energy_of(mic);
      apm.ProcessCapture(mic.data(), 480, 1, 48000, 40);
      if (block >= end - 300) in += e, out += energy_of(mic), played_e += energy_of(played);
      if (block >= turn - 100 && block < turn)
        gain_before[0] += stage_in, gain_before[1] += stage_out;
      if (block >= end - 100) gain_last[0] += stage_in, gain_last[1] += stage_out;
    }
    const double change = 10 * std::log10((out + 1) / (in + 1));
    EXPECT_GE(change, row.lowest_db);
    EXPECT_LE(change, row.highest_db);
    if (row.echo_in_the_room) {
      EXPECT_LE(10 * std::log10((out + 1) / (played_e + 1)), -15) << "the far end hears itself";
      // The gain did not learn the echo as a talker.
      const auto gain_db = [](const double(&e)[2]) {
        return 10 * std::log10((e[1] + 1) / (e[0] + 1));
      };
      EXPECT_LE(gain_db(gain_last), gain_db(gain_before) + 0.5) << "the gain rose on the echo";
    }
  }
}

}  // namespace
}  // namespace fenla_rtc
