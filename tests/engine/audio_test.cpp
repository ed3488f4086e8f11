// A voice across a call: Alice's microphone, cleaned by noise suppression, reaches Bob's audio
// tap once per block, through the codec.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "apple/av_foundation.h"
#include "deep_filter/deep_filter.h"
#include "fenla_core/denoise.h"
#include "fenla_core/engine.h"
#include "fenla_rtc/capture.h"
#include "sim_livekit/server.h"
#include "sim_livekit/token.h"
#include "engine/fixture.h"

namespace fenla_core {
namespace {

using namespace std::chrono_literals;
namespace async = base::async;
namespace sim = ::sim::livekit;
using namespace testing_support;

constexpr const char* kVoicesRoom = "voices";
constexpr int kRate = 48000;
constexpr int kBlock = 480;
constexpr int kBurstBlocks = 40;  // 400 ms of voice, then 400 ms of pause
constexpr int kSeconds = 8;
// Silence captured after the voice, and how much of it is read back: a silent stream under DTX
// sends a packet only every 400 ms or so, and the time since the last one comes with the next.
constexpr int kTailBlocks = 100;
constexpr int kTailRead = 20;

// Voice-like bursts (a 140 Hz buzz with formant-ish harmonics and a syllable envelope) over
// steady white noise at about -45 dBFS.
std::vector<int16_t> speech_over_noise() {
  std::vector<int16_t> out(kRate * kSeconds);
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0.0, 0.0056 * 32768);
  for (size_t i = 0; i < out.size(); ++i) {
    const double t = double(i) / kRate;
    const size_t block = i / kBlock;
    const bool voiced = (block / kBurstBlocks) % 2 == 0;
    double v = 0;
    if (voiced) {
      const double pos = double(block % kBurstBlocks) / kBurstBlocks;
      const double envelope = std::sin(M_PI * pos) * (0.75 + 0.25 * std::sin(2 * M_PI * 4 * t));
      for (int h = 1; h <= 12; ++h) {
        const double formant = std::exp(-std::pow((h * 140.0 - 700.0) / 600.0, 2.0)) +
                               0.5 * std::exp(-std::pow((h * 140.0 - 1200.0) / 500.0, 2.0));
        v += formant * std::sin(2 * M_PI * 140.0 * h * t) / h;
      }
      v *= 0.25 * envelope * 32768;
    }
    v += noise(rng);
    out[i] = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
  }
  return out;
}

void write_wav(const std::filesystem::path& path, const std::vector<int16_t>& samples) {
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  const uint32_t bytes = samples.size() * 2;
  f.write("RIFF", 4);
  u32(36 + bytes);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(kRate);
  u32(kRate * 2);
  u16(2);
  u16(16);
  f.write("data", 4);
  u32(bytes);
  f.write(reinterpret_cast<const char*>(samples.data()), bytes);
}

double rms_db(const float* s, size_t n) {
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += double(s[i]) * s[i];
  return 10 * std::log10(sum / n + 1e-20);
}

// The median of per-block levels over the blocks `pick` selects.
double median_level(const std::vector<double>& levels, const std::function<bool(size_t)>& pick) {
  std::vector<double> chosen;
  for (size_t i = 0; i < levels.size(); ++i) {
    if (pick(i)) chosen.push_back(levels[i]);
  }
  if (chosen.empty()) return 0;
  std::nth_element(chosen.begin(), chosen.begin() + chosen.size() / 2, chosen.end());
  return chosen[chosen.size() / 2];
}

class VoiceTest : public RoomTest {
 protected:
  void SetUp() override {
    RoomTest::SetUp();
    // The neural suppressor is loaded here, its cost per block measured on the paused shared
    // clock: timed by the wall clock on a machine busy with other tests it would be found too
    // slow, and the call would go without it. An earlier setup found too slow is forgotten.
    denoise::testing::reset();
    {
      base::async::clock::PauseGuard paused;
      deep_filter::control::set_hop_time(1ms);
      const denoise::Mode mode = denoise::prepare();
      deep_filter::control::set_hop_time(0ns);
      ASSERT_EQ(mode, denoise::Mode::Neural);
    }
    wav_ = std::filesystem::temp_directory_path() /
           ("fenla-voice-" + std::to_string(::getpid()) + ".wav");
    input_ = speech_over_noise();
    write_wav(wav_, input_);
  }
  void TearDown() override {
    std::filesystem::remove(wav_);
    RoomTest::TearDown();
  }

  Member make(const std::string& identity) {
    auto [engine, rx] = std::move(Engine::create()).value();
    engine->connect(JoinInfo{server_->url(),
                             sim::mint_token(kSecret, kVoicesRoom, identity, identity, 1h), kVoicesRoom,
                             identity, std::nullopt});
    return Member{std::move(engine), std::move(rx), identity, {}};
  }

  std::filesystem::path wav_;
  std::vector<int16_t> input_;
};

TEST_F(VoiceTest, AMicrophoneReachesTheOtherTapOnceAndCleaned) {
  Member bob = make("bob");
  bob.expect<event::Connected>();
  // The capture hook is the process's: Bob's microphone goes live first, so that the blocks
  // captured later belong to Alice's, the last one made live.
  ASSERT_TRUE(bob.expect<event::MicrophoneChanged>().on);
  // Two listeners on Bob's tap, the second registered while the first already feeds Alice's
  // voice: each must still get every block once.
  auto first = listen(bob.engine->state(), bob.engine->task_registry());
  ASSERT_TRUE(first.has_value());

  Member alice = make("alice");
  alice.expect<event::Connected>();
  ASSERT_TRUE(alice.expect<event::MicrophoneChanged>().on);
  for (;;) {
    auto muted = bob.expect<event::MicMuted>();
    if (muted.identity == "alice" && !muted.muted) break;
  }
  std::shared_ptr<livekit::PlatformAudio> mic;
  {
    auto lock = alice.engine->state()->lock();
    mic = alice.engine->state()->get(lock).platform_audio;
  }
  ASSERT_NE(mic, nullptr);
  auto source = livekit::CaptureSource::wav_file(wav_.string());
  ASSERT_TRUE(source.ok()) << source.error().to_string();
  mic->set_capture_source(std::move(source).value());
  // Noise suppression alone: the capture gain controller changes levels on purpose.
  fenla_set_capture_gain_control(false);

  // Alice's unmute reaches Bob as her track's state, which may come before his side has
  // subscribed to the track: the feeder starts with the subscription.
  auto feeders = [&] {
    auto lock = bob.engine->state()->lock();
    return bob.engine->state()->get(lock).voice_feeders.size();
  };
  ASSERT_TRUE(eventually([&] { return feeders() > 0; })) << "no feeder took Alice's voice";
  ASSERT_EQ(feeders(), 1u);
  auto second = listen(bob.engine->state(), bob.engine->task_registry());
  ASSERT_TRUE(second.has_value());
  {
    auto lock = bob.engine->state()->lock();
    EXPECT_EQ(bob.engine->state()->get(lock).voice_feeders.size(), 1u) << "a second feeder started";
  }

  // Captured in steps that fit the queues on the way (200 blocks each), read as they arrive.
  const size_t blocks = input_.size() / kBlock;
  constexpr size_t kStep = 50;
  std::vector<float> heard;
  for (size_t done = 0; done < blocks; done += kStep) {
    const size_t n = std::min(kStep, blocks - done);
    mic->capture_blocks(n);
    for (size_t i = 0; i < n; ++i) {
      auto frame = recv_within(first->frames(), "block " + std::to_string(done + i) + " of Alice's voice");
      ASSERT_TRUE(frame.has_value());
      ASSERT_EQ(frame->speaker, audio_tap::Speaker::remote("alice"));
      ASSERT_EQ(frame->samples.size(), size_t(kBlock));
      heard.insert(heard.end(), frame->samples.begin(), frame->samples.end());
      // The second listener sees the same blocks.
      auto copy = recv_within(second->frames(), "the second listener's copy of that block");
      ASSERT_TRUE(copy.has_value());
      ASSERT_EQ(copy->samples, frame->samples);
    }
  }
  // Silence after the voice: what arrives next is the voice's quiet end and the silence (the
  // codec's frames and the receiver's buffer hold a few blocks back), never a repeat of the voice.
  mic->set_capture_source(livekit::CaptureSource::silence());
  mic->capture_blocks(kTailBlocks);
  for (int i = 0; i < kTailRead; ++i) {
    auto after = recv_within(first->frames(), "block " + std::to_string(i) + " after the voice");
    ASSERT_TRUE(after.has_value());
    EXPECT_LT(rms_db(after->samples.data(), after->samples.size()), -50)
        << "block " << i << " after the voice: Alice's voice reached Bob's tap more than once";
  }

  // Levels per block, before and after; the pipeline's delay is found by matching the bursts.
  std::vector<double> in_levels, out_levels;
  std::vector<float> in_float(input_.begin(), input_.end());
  for (auto& v : in_float) v /= 32768.0f;
  for (size_t b = 0; b < blocks; ++b) {
    in_levels.push_back(rms_db(&in_float[b * kBlock], kBlock));
    out_levels.push_back(rms_db(&heard[b * kBlock], kBlock));
  }
  auto voiced = [](long b) { return b >= 0 && (b / kBurstBlocks) % 2 == 0; };
  int best_delay = 0;
  double best = -1e300;
  for (int d = 0; d < 10; ++d) {
    double score = 0;
    for (size_t b = 100; b < blocks; ++b) score += voiced(long(b) - d) ? out_levels[b] : -out_levels[b];
    if (score > best) best = score, best_delay = d;
  }
  // Skip the first second (the suppressor settles) and the blocks near each edge.
  auto steady = [&](size_t b, bool want_voice, int delay) {
    long at = long(b) - delay;
    if (b < 100 || at < 0) return false;
    long pos = at % kBurstBlocks;
    if (pos < 8 || pos >= kBurstBlocks - 8) return false;
    return voiced(at) == want_voice;
  };
  const double noise_in = median_level(in_levels, [&](size_t b) { return steady(b, false, 0); });
  const double noise_out =
      median_level(out_levels, [&](size_t b) { return steady(b, false, best_delay); });
  const double voice_in = median_level(in_levels, [&](size_t b) { return steady(b, true, 0); });
  const double voice_out =
      median_level(out_levels, [&](size_t b) { return steady(b, true, best_delay); });
  std::printf("voice across the call: delay %d blocks, noise %.1f -> %.1f dBFS, voice %.1f -> %.1f dBFS\n",
              best_delay, noise_in, noise_out, voice_in, voice_out);
  SCOPED_TRACE(testing::Message() << "delay " << best_delay << " blocks; noise " << noise_in
                                  << " -> " << noise_out << " dB; voice " << voice_in << " -> "
                                  << voice_out << " dB");
  EXPECT_LE(noise_out, noise_in - 10) << "the noise between words did not drop by 10 dB";
  EXPECT_LT(std::abs(voice_out - voice_in), 3) << "the voice's level changed by 3 dB or more";
}

// A listener that registers while the last one is being released (its release callback waiting
// for the call state) keeps the remote voices: the callback finds it and leaves the feeders.
TEST_F(VoiceTest, AListenerArrivingAsTheLastGoesKeepsTheRemoteVoices) {
  Member bob = make("bob");
  bob.expect<event::Connected>();
  ASSERT_TRUE(bob.expect<event::MicrophoneChanged>().on);
  auto first = listen(bob.engine->state(), bob.engine->task_registry());
  ASSERT_TRUE(first.has_value());
  Member alice = make("alice");
  alice.expect<event::Connected>();
  ASSERT_TRUE(alice.expect<event::MicrophoneChanged>().on);
  const auto state = bob.engine->state();
  auto feeders = [&] {
    auto lock = state->lock();
    return state->get(lock).voice_feeders.size();
  };
  ASSERT_TRUE(eventually([&] { return feeders() == 1; })) << "no feeder took Alice's voice";
  std::shared_ptr<audio_tap::Hub> hub;
  std::shared_ptr<livekit::PlatformAudio> mic;
  {
    auto lock = state->lock();
    hub = state->get(lock).hub;
  }
  {
    auto lock = alice.engine->state()->lock();
    mic = alice.engine->state()->get(lock).platform_audio;
  }
  ASSERT_TRUE(hub && mic);

  std::optional<audio_tap::Listener> second;
  {
    // The call state is held: the release below leaves the hub and then waits in its callback.
    auto lock = state->lock();
    std::thread release([l = std::move(*first)]() mutable { audio_tap::Listener gone = std::move(l); });
    first.reset();
    const bool left = eventually([&] { return hub->listener_count() == 0; });
    second.emplace(listen_to(state->get(lock), bob.engine->task_registry(), state));
    lock = {};
    release.join();
    ASSERT_TRUE(left) << "the first listener never left the hub";
  }
  EXPECT_EQ(feeders(), 1u) << "the release callback stopped the voices a new listener needs";
  mic->set_capture_source(livekit::CaptureSource::sine(440, 0.3));
  mic->capture_blocks(50);
  auto frame = recv_within(second->frames(), "Alice's voice at the listener that came last");
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->speaker, audio_tap::Speaker::remote("alice"));
}

}  // namespace
}  // namespace fenla_core
