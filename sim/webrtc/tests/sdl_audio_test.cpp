// The machine's sound path through SDL's disk driver: a raw file is the microphone, another
// receives what the speakers play. The devices run at 44.1 kHz, so both directions go through
// the resampler to and from the engine's 48 kHz.
#include "webrtc/sdl_audio.h"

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
#include <vector>

namespace webrtc {
namespace {

namespace fs = std::filesystem;
constexpr double kPi = 3.14159265358979;
constexpr int kDeviceRate = 44100;

// Sign changes per second of one channel of interleaved samples, and its peak, over the part
// between the first and last loud sample after `skip` frames (a device writes silence while it
// is still paused, and the resampler's start is quiet).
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
  int changes = 0;
  for (std::size_t i = first + 1; i <= last; ++i) {
    int a = s[(i - 1) * ch], b = s[i * ch];
    changes += (a < 0) != (b < 0);
    t.peak = std::max(t.peak, std::abs(b));
  }
  t.crossings_per_second = changes * double(rate) / double(last - first);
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

// The engine's side of the device: counts what it is handed and plays a tone.
class Transport : public AudioTransport {
 public:
  std::int32_t RecordedDataIsAvailable(const void* samples, std::size_t frames, std::size_t,
                                       std::size_t channels, std::uint32_t rate, std::uint32_t,
                                       std::int32_t, std::uint32_t, bool,
                                       std::uint32_t&) override {
    std::lock_guard lock(m);
    auto* s = static_cast<const std::int16_t*>(samples);
    for (std::size_t i = 0; i < frames * channels; ++i) peak = std::max(peak, std::abs(int(s[i])));
    recorded += frames;
    format = {rate, channels};
    cv.notify_all();
    return 0;
  }
  std::int32_t NeedMorePlayData(std::size_t frames, std::size_t, std::size_t channels,
                                std::uint32_t, void* audio, std::size_t& out, std::int64_t*,
                                std::int64_t*) override {
    auto* s = static_cast<std::int16_t*>(audio);
    for (std::size_t i = 0; i < frames * channels; ++i) s[i] = (i / 8) % 2 ? 6000 : -6000;
    out = frames;
    std::lock_guard lock(m);
    played += frames;
    cv.notify_all();
    return 0;
  }
  std::mutex m;
  std::condition_variable cv;
  std::size_t recorded = 0, played = 0;
  int peak = 0;
  std::pair<std::uint32_t, std::size_t> format;
};

TEST_F(SdlAudioDisk, ThePlatformDeviceOfTheDesktopRecordsAndPlaysThroughSdl) {
  control::PlatformAudio config;
  config.desktop = true;
  control::set_platform_audio(config);
  auto adm = CreateAudioDeviceModule(EnvironmentFactory().Create(), AudioDeviceModule::kPlatformDefaultAudio);
  ASSERT_TRUE(adm);
  Transport transport;
  adm->RegisterAudioCallback(&transport);
  ASSERT_EQ(adm->Init(), 0);
  adm->InitRecording();
  adm->InitPlayout();
  adm->StartRecording();
  adm->StartPlayout();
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

// What a capture session delivers, as 16-bit samples.
class Heard : public apple::AVCaptureAudioDataOutputSampleBufferDelegate {
 public:
  void captureOutput(const apple::CMSampleBuffer& b) override {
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

TEST_F(SdlAudioDisk, TheVoiceTrialsCaptureSessionHearsTheDesktopMicrophone) {
  ::unsetenv("FENLA_FAKE_MIC");
  control::use_desktop_audio();
  auto device = apple::AVCaptureAudioDevice::defaultDeviceWithMediaType(apple::AVMediaTypeAudio);
  auto input = apple::AVCaptureDeviceInput::deviceInputWithDevice(device, nullptr);
  auto output = apple::AVCaptureAudioDataOutput::make();
  output->setAudioSettings({apple::kAudioFormatLinearPCM, 48000, 1, 32, true, false, false});
  auto heard = std::make_shared<Heard>();
  output->setSampleBufferDelegate(heard, "test.trial-mic");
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

}  // namespace
}  // namespace webrtc
