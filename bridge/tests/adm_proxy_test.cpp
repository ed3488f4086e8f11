/*
 * Checks how AdmProxy moves playout and recording between a silent device and the platform's
 * device, which plays or records only while it is both held and enabled. The fixture drives the
 * proxy directly and through an AudioDeviceController, sets up the simulated platform audio
 * through webrtc::control, and moves a paused clock by hand, so that blocks can be counted against
 * virtual time. Transport stands at the library's end and notes what the devices push and pull.
 * One test leaves the proxy out and runs the timed device alone, beginning on the running clock.
 */
#include "fenla_rtc/adm_proxy.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/async.h"
#include "base/async_clock_testing.h"
#include "fenla_rtc/webrtc.h"
#include "log_lines.h"
#include "webrtc/logging.h"

namespace fenla_rtc {
namespace {

using namespace std::chrono_literals;
namespace clock = base::async::clock;
using testing::HasSubstr;

// Devices call this from threads of their own while the test reads it, so the methods take m.
// Counts and samples add up over the whole test, while the two formats keep only the latest
// block's.
class Transport : public webrtc::AudioTransport {
 public:
  std::int32_t RecordedDataIsAvailable(const void* samples, std::size_t frames, std::size_t bytes,
                                       std::size_t channels, std::uint32_t rate, std::uint32_t,
                                       std::int32_t, std::uint32_t, bool, std::uint32_t&) override {
    std::lock_guard lock(m);
    auto* s = static_cast<const std::int16_t*>(samples);
    // The samples are interleaved and frames counts per channel, so a stereo block of 480 frames
    // holds 960 values.
    recorded.insert(recorded.end(), s, s + frames * channels);
    record_format = {frames, bytes, channels, rate};
    return 0;
  }
  std::int32_t NeedMorePlayData(std::size_t frames, std::size_t bytes, std::size_t channels,
                                std::uint32_t rate, void*, std::size_t& out, std::int64_t*,
                                std::int64_t*) override {
    std::lock_guard lock(m);
    ++pulls;
    pull_format = {frames, bytes, channels, rate};
    // Claims a full block but leaves the buffer untouched: the tests count the pulls and do not
    // look at the sound.
    out = frames;
    return 0;
  }
  int pull_count() {
    std::lock_guard lock(m);
    return pulls;
  }
  std::vector<std::int16_t> recording() {
    std::lock_guard lock(m);
    return recorded;
  }

  std::mutex m;
  int pulls = 0;
  std::vector<std::int16_t> recorded;
  // Both in the order frames, bytes per frame, channels, rate.
  std::vector<std::size_t> pull_format, record_format;
};

using log_testing::LogLines;

// A 48 kHz mono 16-bit WAV of a ramp, in a file of this process's own: tests of this file run
// side by side, and one rewriting a shared file under another's device read it short.
std::string wav_path() {
  return testing::TempDir() + "/adm_proxy_test." + std::to_string(::getpid()) + ".wav";
}
std::string write_wav(int frames) {
  std::string path = wav_path();
  std::vector<std::int16_t> ramp(static_cast<std::size_t>(frames));
  // Each sample holds its own index, so a recording shows which place in the file every value came
  // from. The tests write 4800 frames, 100 ms, whose values fit 16 bits.
  for (int i = 0; i < frames; ++i) ramp[std::size_t(i)] = std::int16_t(i);
  EXPECT_TRUE(webrtc::control::write_wav(path, 48000, 1, ramp));
  return path;
}

class Proxy : public testing::Test {
 protected:
  Proxy() {
    // The platform settings are shared by the whole process, so they are reset before a test as
    // well as after it.
    webrtc::control::set_platform_audio({});
    proxy->RegisterAudioCallback(&transport);
  }
  ~Proxy() override {
    proxy = nullptr;
    webrtc::control::set_platform_audio({});
    std::remove(wav_path().c_str());
  }

  // Lets queued work reach its timers, then moves virtual time.
  void run(std::chrono::milliseconds d) {
    // Without this wait the clock could pass a moment for which a thread has not yet set its
    // timer, and the block would come late.
    clock::wait_idle();
    clock::advance(d);
  }

  // Declared first, so the clock is already paused when the runtime and the proxy are made, and
  // stays so until the fixture's other members are gone.
  clock::PauseGuard paused;
  std::shared_ptr<RtcRuntime> runtime = RtcRuntime::create();
  webrtc::scoped_refptr<AdmProxy> proxy = webrtc::make_ref_counted<AdmProxy>(
      webrtc::EnvironmentFactory().Create(), runtime->worker_thread());
  AudioDeviceController controller{runtime, proxy};
  Transport transport;
};

// The silent device keeps the library's playout going while it plays, and takes no timer while
// it does not: most of a call it stands by while the platform's device plays.
TEST_F(Proxy, WithoutThePlatformDeviceAsilentDeviceIsPulledEvery10Ms) {
  run(30ms);
  // The tests compare with this number instead of zero, since the set-up may keep timers of its
  // own.
  const auto idle_timers = clock::deadlines().size();
  EXPECT_EQ(transport.pull_count(), 0);
  EXPECT_EQ(proxy->PlayoutDevices(), 0);
  EXPECT_EQ(proxy->StartPlayout(), 0);
  run(100ms);
  int pulls = transport.pull_count();
  // 100 ms hold ten blocks of 10 ms; the margin allows for a block at either edge.
  EXPECT_GE(pulls, 9);
  EXPECT_LE(pulls, 12);
  // 480 frames are 10 ms at 48000 Hz, and 4 bytes are two channels of 16 bits.
  EXPECT_EQ(transport.pull_format, (std::vector<std::size_t>{480, 4, 2, 48000}));
  EXPECT_TRUE(proxy->Playing());
  EXPECT_GT(clock::deadlines().size(), idle_timers);
  proxy->StopPlayout();
  // Lets a block already under way finish before the count is taken as final.
  run(20ms);
  int stopped = transport.pull_count();
  run(50ms);
  EXPECT_EQ(transport.pull_count(), stopped);
  EXPECT_EQ(clock::deadlines().size(), idle_timers) << "a stopped device still wakes";
  // Started again, it goes on at its pace, with no burst for the time it stood by.
  EXPECT_EQ(proxy->StartPlayout(), 0);
  run(100ms);
  EXPECT_GE(transport.pull_count() - stopped, 9);
  // A device that caught up on the 70 ms it was stopped would add about seven pulls and break this
  // limit.
  EXPECT_LE(transport.pull_count() - stopped, 12);
  proxy->StopPlayout();

  bool stereo = false;
  proxy->StereoPlayout(&stereo);
  EXPECT_TRUE(stereo);
  proxy->StereoRecording(&stereo);
  EXPECT_FALSE(stereo);
  std::uint32_t volume = 0;
  // No platform device is held here, so requests that need a real one are refused, with -1 by the
  // proxy and false by the controller.
  EXPECT_EQ(proxy->SpeakerVolume(&volume), -1);
  EXPECT_EQ(proxy->EnableBuiltInAEC(true), -1);
  EXPECT_FALSE(controller.enable_builtin_ns(true));
  char name[128], guid[128];
  EXPECT_EQ(proxy->PlayoutDeviceName(0, name, guid), -1);
  webrtc::AudioDeviceModule::AudioLayer layer;
  proxy->ActiveAudioLayer(&layer);
  EXPECT_EQ(layer, 10);
}

TEST_F(Proxy, RecordingStartsOnlyOnTheHeldAndEnabledPlatformDevice) {
  webrtc::control::set_platform_audio({.wav_path = write_wav(4800)});
  // Starting succeeds even though nothing can record yet; the checks below show that no samples
  // come and no platform device is created.
  EXPECT_EQ(proxy->StartRecording(), 0);
  run(50ms);
  EXPECT_TRUE(transport.recording().empty());
  EXPECT_EQ(webrtc::control::platform_audio_state().created, 0);

  ASSERT_TRUE(controller.acquire_platform_adm());
  controller.set_adm_recording_enabled(true);
  EXPECT_FALSE(proxy->Recording());  // enabling starts nothing by itself
  EXPECT_EQ(proxy->StartRecording(), 0);
  run(30ms);
  auto recorded = transport.recording();
  // 30 ms should give three blocks; two are enough to check the content.
  ASSERT_GE(recorded.size(), 480u * 2);
  // The device begins the file again at its end, so sample 4800 must be 0 again.
  for (std::size_t i = 0; i < recorded.size(); ++i) ASSERT_EQ(recorded[i], std::int16_t(i % 4800));
  EXPECT_EQ(transport.record_format, (std::vector<std::size_t>{480, 2, 1, 48000}));

  controller.set_adm_recording_enabled(false);
  // No time has passed since the switch, so disabling must stop the device at once, without a
  // StopRecording.
  EXPECT_FALSE(webrtc::control::platform_audio_state().recording);
}

// Without the desktop's sound, the platform device times its own blocks: playout and recording
// each get one block per 10 ms, on one timer, and a restart inside a block keeps one beat.
TEST_F(Proxy, ThePlatformDevicesTimedPlayoutAndRecordingShareOneBeat) {
  webrtc::control::set_platform_audio({.wav_path = write_wav(4800)});
  run(30ms);
  const auto idle_timers = clock::deadlines().size();
  ASSERT_TRUE(controller.acquire_platform_adm());
  controller.set_adm_recording_enabled(true);
  controller.set_adm_playout_enabled(true);
  EXPECT_EQ(proxy->StartPlayout(), 0);
  // Recording thus starts in the middle of a playout block, where a beat of its own would show as
  // a second timer.
  run(5ms);
  EXPECT_EQ(proxy->StartRecording(), 0);
  run(100ms);
  auto state = webrtc::control::platform_audio_state();
  // Playout has run for 105 ms and recording for 100 ms, hence the slightly different limits.
  EXPECT_GE(state.played_blocks, 10);
  EXPECT_LE(state.played_blocks, 12);
  EXPECT_GE(state.recorded_blocks, 9);
  EXPECT_LE(state.recorded_blocks, 11);
  EXPECT_EQ(clock::deadlines().size(), idle_timers + 1) << "one timer for both";
  // Stopped and started again before the next block: still one beat, not two.
  proxy->StopPlayout();
  EXPECT_EQ(proxy->StartPlayout(), 0);
  run(100ms);
  state = webrtc::control::platform_audio_state();
  // After some 205 ms about 20 blocks are due. A second beat left over from the restart would
  // bring the count near 30.
  EXPECT_LE(state.played_blocks, 23);
  EXPECT_EQ(clock::deadlines().size(), idle_timers + 1);
  proxy->StopPlayout();
  proxy->StopRecording();
  run(20ms);
  EXPECT_EQ(clock::deadlines().size(), idle_timers) << "a stopped device still wakes";
  controller.release_platform_adm();
}

// On the running clock the timed device keeps its beat on a thread of its own; a pause that
// comes mid-call hands the beat over to the paused clock, which then moves it block by block.
TEST(TimedDevice, ABeatBegunOnTheRunningClockFollowsAPauseThatComesMidway) {
  // Not a fixture test: Proxy would pause the clock before the device starts.
  webrtc::control::set_platform_audio({.wav_path = write_wav(4800)});
  Transport transport;
  auto adm = webrtc::CreateAudioDeviceModule(webrtc::EnvironmentFactory().Create(),
                                             webrtc::AudioDeviceModule::kPlatformDefaultAudio);
  ASSERT_TRUE(adm);
  adm->RegisterAudioCallback(&transport);
  ASSERT_EQ(adm->Init(), 0);
  ASSERT_EQ(adm->InitRecording(), 0);
  ASSERT_EQ(adm->StartRecording(), 0);
  // Bounded waits for what each step checks, on the running clock.
  auto within = [](auto done) {
    // At most 2000 waits of 5 ms, ten seconds in all; the condition is tried once more at the end,
    // and that result counts.
    for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(5ms);
    return done();
  };
  ASSERT_TRUE(within([&] { return transport.recording().size() >= 3 * 480; }));
  {
    clock::PauseGuard paused;
    const auto idle_timers = clock::deadlines().size();
    // The one extra timer is the sign that the device has left its thread and waits on the paused
    // clock.
    ASSERT_TRUE(within([&] { return clock::deadlines().size() == idle_timers + 1; }))
        << "the beat never went over to the paused clock";
    clock::wait_idle();
    const auto before = transport.recording().size();
    clock::advance(100ms);
    // The recording is mono, so 480 samples make one block.
    const auto blocks = (transport.recording().size() - before) / 480;
    EXPECT_GE(blocks, 9u);
    EXPECT_LE(blocks, 11u);
    adm->StopRecording();
    clock::advance(20ms);
    EXPECT_EQ(clock::deadlines().size(), idle_timers) << "a stopped device still wakes";
  }
  const auto ramp = transport.recording();
  // The ramp runs over the whole recording, so a sample lost or repeated at the handover would
  // break it.
  for (std::size_t i = 0; i < ramp.size(); ++i) ASSERT_EQ(ramp[i], std::int16_t(i % 4800)) << i;
  adm->Terminate();
  webrtc::control::set_platform_audio({});
  std::remove(wav_path().c_str());
}

TEST_F(Proxy, PlayoutMovesBetweenDevicesWithTheHolders) {
  controller.set_adm_playout_enabled(true);
  proxy->StartPlayout();
  ASSERT_TRUE(controller.acquire_platform_adm());
  // Holds are counted, so the device must outlast the first release below and stop at the second.
  ASSERT_TRUE(controller.acquire_platform_adm());
  EXPECT_EQ(controller.platform_adm_ref_count(), 2);
  EXPECT_TRUE(webrtc::control::platform_audio_state().playing);
  controller.release_platform_adm();
  EXPECT_TRUE(webrtc::control::platform_audio_state().playing);
  controller.release_platform_adm();
  EXPECT_FALSE(webrtc::control::platform_audio_state().playing);
  int before = transport.pull_count();
  run(30ms);
  EXPECT_GT(transport.pull_count(), before);  // the silent device again

  LogLines log;
  // One release too many is logged and leaves the count at 0 instead of taking it below.
  controller.release_platform_adm();
  EXPECT_THAT(log.all(), HasSubstr("AdmProxy::ReleasePlatformAdm() called with ref_count=0"));
  EXPECT_EQ(controller.platform_adm_ref_count(), 0);
}

TEST_F(Proxy, DisablingPlayoutHandsItBackToTheSilentDevice) {
  controller.set_adm_playout_enabled(true);
  proxy->StartPlayout();
  ASSERT_TRUE(controller.acquire_platform_adm());
  EXPECT_TRUE(webrtc::control::platform_audio_state().playing);
  // The device is still held, so this shows that holding alone does not keep playout on it.
  controller.set_adm_playout_enabled(false);
  EXPECT_FALSE(webrtc::control::platform_audio_state().playing);
  int before = transport.pull_count();
  run(30ms);
  EXPECT_GT(transport.pull_count(), before);
}

TEST_F(Proxy, ChoicesMadeBeforeAcquiringReachThePlatformDevice) {
  // There is no platform device yet: the proxy has to remember these three choices and apply them
  // when it acquires one.
  proxy->SetPlayoutDevice(std::uint16_t(1));
  proxy->SetRecordingDevice(webrtc::AudioDeviceModule::kDefaultCommunicationDevice);
  proxy->SetStereoPlayout(true);
  ASSERT_TRUE(controller.acquire_platform_adm());
  auto state = webrtc::control::platform_audio_state();
  EXPECT_EQ(state.playout_device, 1);
  EXPECT_EQ(state.recording_device, -1);
  EXPECT_TRUE(state.stereo_playout);
  EXPECT_EQ(controller.playout_devices(), 2);
  EXPECT_EQ(controller.recording_devices(), 1);
  EXPECT_TRUE(controller.builtin_aec_is_available());
  EXPECT_TRUE(controller.enable_builtin_aec(true));
}

TEST_F(Proxy, APlatformDeviceThatCannotBeMadeOrStartedIsNotHeld) {
  struct Row {
    const char* name;
    webrtc::control::PlatformAudio audio;
    const char* log;
  } rows[] = {
      {"create fails", {.fail_create = true}, "AdmProxy: CreateAudioDeviceModule returned nullptr"},
      {"init fails", {.init_error = -5}, "AdmProxy: Platform ADM Init() failed with error=-5"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    webrtc::control::set_platform_audio(row.audio);
    // Made anew for each row, so that a message from one row cannot satisfy the next.
    LogLines log;
    EXPECT_FALSE(controller.acquire_platform_adm());
    EXPECT_EQ(controller.platform_adm_ref_count(), 0);
    EXPECT_THAT(log.all(), HasSubstr(row.log));
    EXPECT_THAT(log.all(),
                HasSubstr("AdmProxy::AcquirePlatformAdm() - Failed to create Platform ADM"));
  }
  webrtc::control::set_platform_audio({});
  // A failed attempt must leave nothing behind that stops a later one from working.
  EXPECT_TRUE(controller.acquire_platform_adm());
}

}  // namespace
}  // namespace fenla_rtc
