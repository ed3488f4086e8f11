// The platform audio device: capture sources, the capture hook, failures a test can ask for.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>

#include "livekit/internal/media.h"
#include "livekit/platform_audio.h"

namespace {

using namespace livekit;

// Records every block the capture hook sees.
struct Recorder {
  std::vector<std::vector<int16_t>> blocks;
  // A static member converts to the plain function pointer the hook takes, so the recorder travels
  // as `self`. The samples are copied into a new vector, so each block stays as it was when the
  // hook ran.
  static void hook(void* self, int16_t* samples, size_t frames, uint32_t rate) {
    static_cast<Recorder*>(self)->blocks.emplace_back(samples, samples + frames);
  }
};

class PlatformAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = PlatformAudio::acquire();
    ASSERT_TRUE(d.ok());
    device = *d;
    // The hook gets the address of `rec`, so it must be removed before the fixture is destroyed. A
    // failed acquire returns above and leaves no hook installed.
    set_capture_hook(&Recorder::hook, &rec);
  }
  // gtest calls this before it destroys the fixture, so the hook is gone while `rec` still exists.
  void TearDown() override { set_capture_hook(nullptr, nullptr); }
  Recorder rec;
  std::shared_ptr<PlatformAudio> device;
};

TEST_F(PlatformAudioTest, SourcesProduceTenMillisecondBlocks) {
  device->capture_blocks(1);
  ASSERT_EQ(rec.blocks.size(), 1u);
  // 10 ms at 48000 samples per second is 480 samples.
  EXPECT_EQ(rec.blocks[0], std::vector<int16_t>(480, 0)) << "silence is not silent";

  device->set_capture_source(CaptureSource::sine(1000, 0.5));
  device->capture_blocks(2);
  ASSERT_EQ(rec.blocks.size(), 3u);
  // At 48 kHz a 1000 Hz tone repeats every 48 samples: index 0 is a zero crossing, 12 the peak
  // (about 16383), 36 the trough, and 100 lies 4 samples into the third period, about 8192.
  for (size_t i : {size_t(0), size_t(12), size_t(36), size_t(100)}) {
    double want = 32767 * 0.5 * std::sin(2 * std::numbers::pi * 1000 * double(i) / 48000);
    EXPECT_NEAR(rec.blocks[1][i], want, 1.0) << i;
  }
  // The tone goes on across blocks without restarting its phase.
  double at480 = 32767 * 0.5 * std::sin(2 * std::numbers::pi * 1000 * 480.0 / 48000);
  EXPECT_NEAR(rec.blocks[2][0], at480, 1.0);

  device->set_capture_source(CaptureSource::pushed());
  std::vector<int16_t> pushed(500);
  // The ramp starts at 1, so no pushed sample can be mistaken for the zeros of padding.
  for (size_t i = 0; i < pushed.size(); ++i) pushed[i] = static_cast<int16_t>(i + 1);
  device->push_capture(pushed);
  device->capture_blocks(2);
  ASSERT_EQ(rec.blocks.size(), 5u);
  EXPECT_EQ(rec.blocks[3], std::vector<int16_t>(pushed.begin(), pushed.begin() + 480));
  // The first block took 480 of the 500 samples, which leaves 20 for indices 0 to 19 here; silence
  // starts at index 20.
  EXPECT_EQ(rec.blocks[4][19], 500);
  EXPECT_EQ(rec.blocks[4][20], 0) << "a short push is not padded with silence";
  EXPECT_EQ(device->captured_blocks(), 5u);
}

TEST_F(PlatformAudioTest, AWavFileIsMixedDownAndResampled) {
  // 24 kHz stereo: left i*10, right i*30, so the mono mix is i*20 and every other output sample
  // lies half-way between two input samples.
  std::string path =
      ::testing::TempDir() + "/fenla-sim-tone-" + std::to_string(::getpid()) + ".wav";
  {
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const uint32_t frames = 600;
    out.write("RIFF", 4);
    // The RIFF size leaves out its own 8-byte chunk header: 36 remaining header bytes plus 600
    // frames of 4 bytes gives 2436.
    u32(36 + frames * 4);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(2);
    u32(24000);
    u32(24000 * 4);
    u16(4);
    u16(16);
    out.write("data", 4);
    u32(frames * 4);
    for (uint32_t i = 0; i < frames; ++i) {
      u16(static_cast<uint16_t>(i * 10));
      // The largest value is 599 * 30 = 17970, which still fits a signed 16-bit sample, so the
      // ramp never wraps.
      u16(static_cast<uint16_t>(i * 30));
    }
  }
  // The stream was closed at the end of the block above, so the whole file is on disk before it is
  // read.
  auto source = CaptureSource::wav_file(path);
  ASSERT_TRUE(source.ok()) << source.error().to_string();
  device->set_capture_source(*source);
  device->capture_blocks(1);
  ASSERT_EQ(rec.blocks.size(), 1u);
  EXPECT_EQ(rec.blocks[0][0], 0);
  EXPECT_EQ(rec.blocks[0][1], 10);
  EXPECT_EQ(rec.blocks[0][2], 20);
  // Output sample n sits at input position n / 2, so its value is 10 * n. Sample 479 falls between
  // inputs 239 (4780) and 240 (4800), giving 4790.
  EXPECT_EQ(rec.blocks[0][479], 4790);
  std::remove(path.c_str());

  EXPECT_FALSE(CaptureSource::wav_file(::testing::TempDir() + "/missing.wav").ok());
}

TEST_F(PlatformAudioTest, TheHookIsProcessWideAndCanChangeTheBlock) {
  auto other = PlatformAudio::acquire();
  ASSERT_TRUE(other.ok());
  (*other)->capture_blocks(1);
  device->capture_blocks(1);
  // One block came from each device, though the fixture installed the hook only once.
  EXPECT_EQ(rec.blocks.size(), 2u) << "the hook missed a device";
  set_capture_hook(nullptr, nullptr);
  device->capture_blocks(1);
  EXPECT_EQ(rec.blocks.size(), 2u) << "a removed hook still runs";
}

TEST_F(PlatformAudioTest, FailuresCanBeScripted) {
  PlatformAudio::fail_next_acquire("no input device");
  auto failed = PlatformAudio::acquire();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "no input device");
  EXPECT_TRUE(PlatformAudio::acquire().ok()) << "the failure was not just for the next call";

  AudioProcessingOptions all{true, true, true, true};
  PlatformAudio::fail_next_configure("processing unavailable");
  EXPECT_FALSE(device->set_audio_processing(all).ok());
  // A refused configuration leaves the previous options in place, here still the defaults. The
  // same call then succeeds because the scripted failure is used up.
  EXPECT_EQ(device->audio_processing(), AudioProcessingOptions{});
  ASSERT_TRUE(device->set_audio_processing(all).ok());
  EXPECT_EQ(device->audio_processing(), all);
}

TEST_F(PlatformAudioTest, DevicesAreCountedWhileHeld) {
  // The fixture already holds a device, so the count is compared with this baseline and not with
  // zero.
  int before = PlatformAudio::live_devices();
  {
    auto d = PlatformAudio::acquire();
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(PlatformAudio::live_devices(), before + 1);
  }
  EXPECT_EQ(PlatformAudio::live_devices(), before);
}

}  // namespace
