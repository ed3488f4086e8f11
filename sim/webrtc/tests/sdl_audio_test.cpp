// The machine's sound path through SDL's disk driver: a raw file is the microphone, another
// receives what the speakers play. The devices run at 44.1 kHz, so both directions go through
// the resampler to and from the engine's 48 kHz.
#include "webrtc/sdl_audio.h"

#include "counting_transport.h"

#include "apple/av_player.h"
#include "apple/trial_mic.h"
#include "webrtc/audio_device.h"
#include "webrtc/environment.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace webrtc {
namespace {

namespace fs = std::filesystem;
constexpr double kPi = 3.14159265358979;
constexpr int kDeviceRate = 44100;

// Sign changes per second of one channel of interleaved samples, and its peak, over the part
// between the first and last loud sample after `skip` frames (a device writes silence while it
// is still paused, and the resampler's start is quiet), silent gaps left out.
struct Tone {
  double crossings_per_second = 0;
  int peak = 0;
};
Tone tone_of(const std::vector<std::int16_t>& s, int rate, int channels, std::size_t skip) {
  Tone t;
  const std::size_t ch = std::size_t(channels);
  const std::size_t frames = s.size() / ch;
  std::size_t first = frames, last = 0;
  for (std::size_t i = skip; i < frames; ++i) {
    if (std::abs(int(s[i * ch])) < 1000) continue;
    first = std::min(first, i);
    last = i;
  }
  if (first >= last) return t;
  // A starved machine may leave silent gaps (a buffer late): they count for no time.
  int changes = 0;
  std::size_t quiet = 0, gaps = 0;
  bool negative = s[first * ch] < 0;  // the sign of the last loud sample
  for (std::size_t i = first + 1; i <= last; ++i) {
    const int b = s[i * ch];
    if (std::abs(b) < 1000) {
      ++quiet;
      continue;
    }
    if (quiet > 32) gaps += quiet;
    quiet = 0;
    changes += negative != (b < 0);
    negative = b < 0;
    t.peak = std::max(t.peak, std::abs(b));
  }
  t.crossings_per_second = changes * double(rate) / double(last - first - gaps);
  return t;
}

class SdlAudioDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("fenla-sdl-audio-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // One second of 440 Hz at the device's rate, mono, as the microphone hears it.
    std::vector<std::int16_t> in(kDeviceRate);
    for (std::size_t i = 0; i < in.size(); ++i)
      in[i] = std::int16_t(8000 * std::sin(2 * kPi * 440 * double(i) / kDeviceRate));
    std::ofstream(dir_ / "in.raw", std::ios::binary)
        .write(reinterpret_cast<const char*>(in.data()), std::streamsize(in.size() * 2));
    ::setenv("SDL_AUDIODRIVER", "disk", 1);
    ::setenv("SDL_DISKAUDIOFILEIN", (dir_ / "in.raw").c_str(), 1);
    ::setenv("SDL_DISKAUDIOFILE", (dir_ / "out.raw").c_str(), 1);
  }
  void TearDown() override {
    for (const char* v : {"SDL_AUDIODRIVER", "SDL_DISKAUDIOFILEIN", "SDL_DISKAUDIOFILE"})
      ::unsetenv(v);
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(SdlAudioDisk, TheMicrophoneArrivesAt48kAndTheEnginesSoundReachesTheDevice) {
  auto audio = SdlAudio::open(kDeviceRate);
  ASSERT_TRUE(audio) << "SDL's disk driver did not start";

  std::mutex m;
  std::condition_variable cv;
  std::vector<std::int16_t> heard;
  std::size_t played = 0;
  double phase = 0;
  ASSERT_TRUE(audio->start_recording([&](const std::int16_t* mono) {
    std::lock_guard lock(m);
    heard.insert(heard.end(), mono, mono + SdlAudio::kBlock);
    cv.notify_all();
  }));
  ASSERT_TRUE(audio->start_playout([&](std::int16_t* stereo) {
    for (std::size_t i = 0; i < SdlAudio::kBlock; ++i) {
      auto v = std::int16_t(8000 * std::sin(phase));
      phase += 2 * kPi * 1000 / SdlAudio::kRate;
      stereo[2 * i] = stereo[2 * i + 1] = v;
    }
    std::lock_guard lock(m);
    ++played;
    cv.notify_all();
  }));
  EXPECT_EQ(audio->recording_rate(), kDeviceRate);
  EXPECT_EQ(audio->playout_rate(), kDeviceRate);
  {
    // Half a second each way; the test's time limit bounds the wait.
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return heard.size() >= 24000 && played >= 50; });
  }
  audio->stop_recording();
  audio->stop_playout();
  EXPECT_FALSE(audio->recording_lost());

  std::lock_guard lock(m);
  Tone in = tone_of(heard, SdlAudio::kRate, 1, 2400);
  EXPECT_NEAR(in.crossings_per_second, 880, 20) << "the microphone's 440 Hz, at 48 kHz";
  EXPECT_NEAR(in.peak, 8000, 800);

  std::ifstream f(dir_ / "out.raw", std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), {});
  std::vector<std::int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  ASSERT_GT(out.size(), 2u * kDeviceRate / 4) << "a quarter second reached the device";
  Tone speaker = tone_of(out, kDeviceRate, 2, 2000);
  EXPECT_NEAR(speaker.crossings_per_second, 2000, 40) << "the engine's 1 kHz, at 44.1 kHz";
  EXPECT_NEAR(speaker.peak, 8000, 800);
}

TEST_F(SdlAudioDisk, ThePlatformDeviceOfTheDesktopRecordsAndPlaysThroughSdl) {
  CountingTransport transport;
  auto adm = start_desktop_device(transport);
  ASSERT_TRUE(adm);
  {
    std::unique_lock lock(transport.m);
    transport.cv.wait(lock, [&] { return transport.recorded >= 9600 && transport.played >= 9600; });
    EXPECT_EQ(transport.format, (std::pair<std::uint32_t, std::size_t>{48000, 1}));
    EXPECT_GT(transport.peak, 6000) << "the microphone file's tone did not arrive";
  }
  auto state = control::platform_audio_state();
  EXPECT_TRUE(state.desktop_recording);
  EXPECT_TRUE(state.desktop_playing);
  EXPECT_GT(state.audible_blocks, 0);
  adm->StopRecording();
  adm->StopPlayout();
  adm->Terminate();
  control::set_platform_audio({});
}

}  // namespace

// What a capture session delivers, as 16-bit samples.
class Heard : public apple::NSObject, public apple::AVCaptureAudioDataOutputSampleBufferDelegate {
  APPLE_CLASS(Heard)
 public:
  void captureOutput_didOutputSampleBuffer_fromConnection(apple::AVCaptureAudioDataOutput*,
                                                          const apple::CMSampleBuffer& b,
                                                          apple::AVCaptureAudioConnection*) override {
    std::lock_guard lock(m);
    const std::size_t n = b.bytes.size() / sizeof(float);
    for (std::size_t i = 0; i < n; ++i) {
      float f;
      std::memcpy(&f, b.bytes.data() + i * sizeof(float), sizeof f);
      samples.push_back(std::int16_t(std::lround(f * 32767)));
    }
    cv.notify_all();
  }
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::int16_t> samples;
};
APPLE_DEFINE_CLASS(Heard, apple::NSObject, "captureOutput:didOutputSampleBuffer:fromConnection:")

namespace {

TEST_F(SdlAudioDisk, TheVoiceTrialsCaptureSessionHearsTheDesktopMicrophone) {
  ::unsetenv("FENLA_FAKE_MIC");
  control::use_desktop_audio();
  auto device = apple::AVCaptureAudioDevice::defaultDeviceWithMediaType(apple::AVMediaTypeAudio);
  auto input = apple::AVCaptureDeviceInput::deviceInputWithDevice(device, nullptr);
  auto output = apple::AVCaptureAudioDataOutput::make();
  output->setAudioSettings({apple::kAudioFormatLinearPCM, 48000, 1, 32, true, false, false});
  auto heard = apple::make<Heard>();
  output->setSampleBufferDelegate_queue(heard.get(), "test.trial-mic");
  auto session = apple::AVCaptureSession::make();
  session->addInput(input);
  session->addOutput(output);
  session->startRunning();
  ASSERT_TRUE(session->isRunning());
  {
    // Half a second; the test's time limit bounds the wait.
    std::unique_lock lock(heard->m);
    heard->cv.wait(lock, [&] { return heard->samples.size() >= 24000; });
  }
  session->stopRunning();
  std::lock_guard lock(heard->m);
  // The device runs at 48 kHz here, so the file's samples play 48/44.1 times faster.
  Tone in = tone_of(heard->samples, SdlAudio::kRate, 1, 2400);
  EXPECT_NEAR(in.crossings_per_second, 2 * 440.0 * 48000 / kDeviceRate, 25);
  EXPECT_NEAR(in.peak, 8000, 800);
  EXPECT_EQ(apple::control::live_mic_dropped(), 0);
  apple::control::reset_mic();
  control::set_platform_audio({});
}

TEST_F(SdlAudioDisk, ARecordingPlaysOnTheSpeakersAndItsClockFollowsWhatTheyPlayed) {
  ::unsetenv("FENLA_FAKE_MIC");
  control::use_desktop_audio();
  // Half a second of 1 kHz at 48 kHz.
  std::vector<std::int16_t> tone(24000);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = std::int16_t(8000 * std::sin(2 * kPi * 1000 * double(i) / 48000));
  const auto path = (dir_ / "recording.wav").string();
  ASSERT_TRUE(control::write_wav(path, 48000, 1, tone));
  auto player = apple::AVPlayer::playerWithURL(apple::NSURL::fileURLWithPath(apple::NSString(path)));
  ASSERT_NEAR(apple::CMTimeGetSeconds(player->currentItem()->duration()), 0.5, 0.01);
  player->play();
  // The list of recordings polls the position; so does this (10 s at most, against a hang).
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (apple::CMTimeGetSeconds(player->currentTime()) < 0.5 && std::chrono::steady_clock::now() < limit)
    std::this_thread::yield();
  const double reached = apple::CMTimeGetSeconds(player->currentTime());
  player->pause();  // the device closes: its file is complete
  EXPECT_NEAR(reached, 0.5, 1e-3) << "the position reaches the end";

  std::ifstream f(dir_ / "out.raw", std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), {});
  std::vector<std::int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  // Mono goes to both channels 3 dB down; such a sine is above 1000 for 89% of its samples. By
  // the time the position reached the end the speakers had all but their last blocks.
  const double peak = 8000 / std::sqrt(2.0);
  std::size_t loud = 0;
  for (std::size_t i = 0; i < out.size(); i += 2) loud += std::abs(int(out[i])) > 1000;
  const double expected = 24000 * (1 - 2 / kPi * std::asin(1000 / peak));
  EXPECT_GT(double(loud), 0.9 * expected) << "the whole recording was played";
  EXPECT_LT(double(loud), 1.02 * expected);
  Tone speaker = tone_of(out, 48000, 2, 0);
  EXPECT_NEAR(speaker.crossings_per_second, 2000, 40);
  EXPECT_NEAR(speaker.peak, peak, 400);
  apple::control::use_live_speaker(std::nullopt);
  apple::control::reset_mic();
  control::set_platform_audio({});
}

// Left to the server, PulseAudio hands a microphone over in bursts up to a second late on a busy
// machine; the desktop's sound asks for 20 ms, unless the user set a latency or the microphone
// is a file.
TEST(DesktopAudio, AsksPulseAudioForShortBuffersUnlessTheUserSetOne) {
  struct Case {
    const char* users;     // PULSE_LATENCY_MSEC before, or null
    const char* fake_mic;  // FENLA_FAKE_MIC, or null
    const char* after;     // PULSE_LATENCY_MSEC after, or null
  };
  for (const Case& c : {Case{nullptr, nullptr, "20"}, Case{"60", nullptr, "60"},
                        Case{nullptr, "/nonexistent.wav", nullptr}}) {
    SCOPED_TRACE(testing::Message() << (c.users ? c.users : "unset") << (c.fake_mic ? " fake" : ""));
    ::unsetenv("PULSE_LATENCY_MSEC");
    if (c.users) ::setenv("PULSE_LATENCY_MSEC", c.users, 1);
    if (c.fake_mic) {
      ::setenv("FENLA_FAKE_MIC", c.fake_mic, 1);
    } else {
      ::unsetenv("FENLA_FAKE_MIC");
    }
    control::use_desktop_audio();
    const char* after = std::getenv("PULSE_LATENCY_MSEC");
    if (c.after) {
      EXPECT_STREQ(after, c.after);
    } else {
      EXPECT_EQ(after, nullptr);
    }
    apple::control::use_live_mic(std::nullopt);
    apple::control::use_live_speaker(std::nullopt);
    control::set_platform_audio({});
  }
  ::unsetenv("PULSE_LATENCY_MSEC");
  ::unsetenv("FENLA_FAKE_MIC");
}

}  // namespace
}  // namespace webrtc
