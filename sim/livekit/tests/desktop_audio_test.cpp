// A call on the machine's sound: one participant's device is the media library's platform device
// over a private PulseAudio (speakers: the null sink "fenla_out"; microphone: the monitor of
// "fenla_in"), the other's is driven by the test. What the other says must come out of the
// speakers at its pitch, what is played into the microphone must reach the other, and a server
// that goes away mid-call must leave the call going. With a WAV file as the microphone, the same
// call shows the device path: the microphone is the library's device track (muting silences
// it), the library alone plays the other voice, and the device is let go of with the call.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstring>
#include <fstream>

#include "apple/av_player.h"
#include "apple/trial_mic.h"
#include "base/log.h"
#include "fenla_rtc/capture.h"
#include "fenla_rtc/adm_proxy.h"
#include "fenla_rtc/peer_connection_factory.h"
#include "fixture.h"
#include "livekit/internal/room_core.h"
#include "livekit/internal/rtc_session.h"
#include "private_pulse.h"
#include "webrtc/audio_device.h"

namespace livekit_test {
namespace {

using namespace livekit;
constexpr auto kGuard = std::chrono::seconds(30);

// A program of the test's, ended with it.
struct Child {
  pid_t pid;
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Counts the microphone blocks the media library's capture processing hands to the bridge's tap
// (only the machine's device goes through it here), so a test can wait for time to pass on the
// device's own clock.
struct BlockClock {
  std::mutex m;
  std::condition_variable cv;
  uint64_t blocks = 0;
  static BlockClock& the() {
    static BlockClock clock;
    return clock;
  }
  static void tap(const float*, size_t, int32_t) {
    auto& c = the();
    std::lock_guard lock(c.m);
    ++c.blocks;
    c.cv.notify_all();
  }
};

// What a program of the server's writes to its standard output, as 16-bit samples.
class Reader {
 public:
  explicit Reader(int fd) : thread_([this, fd] {
    char buf[4096];
    std::string carry;
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
      carry.append(buf, size_t(n));
      std::lock_guard lock(m_);
      const size_t whole = carry.size() / 2 * 2;
      for (size_t i = 0; i < whole; i += 2) {
        int16_t v;
        std::memcpy(&v, carry.data() + i, 2);
        samples_.push_back(v);
      }
      carry.erase(0, whole);
      cv_.notify_all();
    }
    ::close(fd);
  }) {}
  ~Reader() { thread_.join(); }

  // Waits until `pred(samples)` holds; false after the guard.
  template <class P>
  bool wait(P pred) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, kGuard, [&] { return pred(samples_); });
  }
  std::vector<int16_t> samples() {
    std::lock_guard lock(m_);
    return samples_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<int16_t> samples_;
  std::thread thread_;
};

// Bob joins on a device the test drives, then the process chooses the machine's sound and alice
// joins on it: her device is the media library's platform device, held through her call's
// factory.
class MachineSoundCall : public LiveKitTest {
 protected:
  void join_both() {
    bob_ = &join_with_mic("bob");
    webrtc::control::use_desktop_audio();
    alice_ = &join_with_mic("alice");
    fenla_set_capture_tap(&BlockClock::tap);
  }
  void TearDown() override {
    fenla_set_capture_tap(nullptr);
    LiveKitTest::TearDown();
    webrtc::control::set_platform_audio({});
  }

  // Subscribes `listener` to `speaker`'s microphone; its decoded stream.
  std::unique_ptr<NativeAudioStream> hear(Client& listener, const std::string& speaker) {
    auto sub = next<TrackSubscribed>(listener, track_from(speaker, TrackKind::Audio));
    if (!sub) return nullptr;
    remote_ = std::static_pointer_cast<RemoteAudioTrack>(sub->track);
    return std::make_unique<NativeAudioStream>(remote_->rtc_track(), 48000, 1, 400);
  }

  // Waits until `n` more of alice's microphone blocks pass the library's capture processing.
  bool blocks_pass(uint64_t n) {
    std::unique_lock lock(clock_.m);
    const uint64_t until = clock_.blocks + n;
    return clock_.cv.wait_for(lock, kGuard, [&] { return clock_.blocks >= until; });
  }

  Client* bob_ = nullptr;
  Client* alice_ = nullptr;
  std::shared_ptr<RemoteAudioTrack> remote_;  // the last one heard
  BlockClock& clock_ = BlockClock::the();
};

class DesktopAudioCall : public MachineSoundCall {
 protected:
  void SetUp() override {
    // The environment is written before any thread reads it (the media library reads it as a
    // call starts); use_desktop_audio() below then finds PulseAudio's buffer size chosen.
    ::unsetenv("FENLA_FAKE_MIC");
    ::setenv("PULSE_LATENCY_MSEC", "20", 0);
    LiveKitTest::SetUp();
    if (HasFatalFailure()) return;
    pulse_.start();
    if (HasFatalFailure() || IsSkipped()) return;
    join_both();
  }
  void TearDown() override {
    MachineSoundCall::TearDown();
    apple::control::use_live_mic(std::nullopt);
    apple::control::use_live_speaker(std::nullopt);
    pulse_.stop();
  }

  // Starts parec or pacat on the private server; -1 when they are missing.
  pid_t client(std::vector<std::string> argv, int out) { return pulse_.spawn_client(std::move(argv), out); }

  // Waits until alice's platform device records and plays through the machine's sound, with a
  // block through each; false after the guard.
  bool devices_run() {
    std::unique_lock lock(clock_.m);
    return clock_.cv.wait_for(lock, kGuard, [] {
      const auto s = webrtc::control::platform_audio_state();
      return s.desktop_recording && s.desktop_playing && s.recorded_blocks > 0 &&
             s.played_blocks > 0;
    });
  }

  webrtc::test::PulseServer pulse_{/*separate_input=*/true};
};

TEST_F(DesktopAudioCall, TheOtherVoiceIsPlayedAndTheMicrophoneIsHeard) {
  // The speakers, as the server hears them.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const pid_t parec_pid = client({"parec", "-d", "fenla_out.monitor", "--raw", "--format=s16le",
                                  "--rate=48000", "--channels=1", "--latency-msec=20"},
                                 fds[1]);
  ::close(fds[1]);
  Reader monitor(fds[0]);
  Child parec{parec_pid};  // ended first, so the reader sees the end of its output
  ASSERT_GT(parec.pid, 0) << "parec is missing";

  publish_mic(*alice_);
  publish_mic(*bob_);
  auto bob_hears = hear(*bob_, "alice");
  auto alice_hears = hear(*alice_, "bob");
  ASSERT_TRUE(bob_hears && alice_hears);

  // Bob speaks a tone in real time; alice's speakers play it at its pitch. (A starved server
  // drops whole buffers, so the test waits for enough windows that carry it.)
  bob_->audio->set_capture_source(CaptureSource::sine(440, 0.4));
  bob_->audio->start_realtime_pump();
  auto windows_with = [](const std::vector<int16_t>& s, double hz) {
    int n = 0;
    for (size_t at = 0; at + kBlockSamples <= s.size(); at += kBlockSamples) {
      n += carries(std::vector<int16_t>(s.begin() + long(at), s.begin() + long(at + kBlockSamples)), hz);
    }
    return n;
  };
  ASSERT_TRUE(monitor.wait([&](const std::vector<int16_t>& s) { return windows_with(s, 440) >= 20; }))
      << "alice's speakers never played bob; the server said:\n" << pulse_.server_log();
  bob_->audio->stop_realtime_pump();
  EXPECT_EQ(windows_with(monitor.samples(), 880), 0) << "the speakers play at the wrong rate";

  // A tone played into the server's microphone reaches bob.
  std::vector<int16_t> tone;
  for (int i = 0; i < 300; ++i) {
    auto b = tone_block(660, i);
    tone.insert(tone.end(), b.begin(), b.end());
  }
  const std::string path = ::testing::TempDir() + "/fenla-desktop-tone-" + std::to_string(::getpid());
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(tone.data()), std::streamsize(tone.size() * 2));
  }
  Child pacat{client({"pacat", "--playback", "-d", "fenla_in", "--raw", "--format=s16le",
                      "--rate=48000", "--channels=1", path},
                     -1)};
  ASSERT_GT(pacat.pid, 0) << "pacat is missing";
  EXPECT_FALSE(frames_until_tone(*bob_hears, 660, 2000).empty())
      << "the microphone's tone never reached bob";
  std::remove(path.c_str());
}

TEST_F(DesktopAudioCall, DevicesLostMidCallLeaveTheCallGoing) {
  base::log::Capture logs("webrtc=info");
  publish_mic(*alice_);
  publish_mic(*bob_);
  auto bob_hears = hear(*bob_, "alice");
  auto alice_hears = hear(*alice_, "bob");
  ASSERT_TRUE(bob_hears && alice_hears);
  // The machine's devices are what the loss below takes away: both must be running on it first.
  // Playout starts on its own schedule, which on a loaded machine can lag the microphone by many
  // blocks, so this waits for the device to say so (every microphone block wakes the wait).
  ASSERT_TRUE(devices_run()) << "alice's device never recorded and played through the machine:\n"
                             << pulse_.server_log();

  // The sound server goes, and with it the speakers and the microphone. (Unloading both sinks
  // instead crashes SDL 2.26's hot-plug thread now and then, with none of our threads running:
  // its server-information callback copies the default sink's name, which is null once the
  // last sink has gone.)
  pulse_.crash();
  {
    std::unique_lock lock(clock_.m);
    ASSERT_TRUE(clock_.cv.wait_for(lock, kGuard, [&] {
      return webrtc::control::platform_audio_state().devices_lost == 2;
    })) << pulse_.server_log();
  }
  EXPECT_TRUE(logs.contains(base::log::Level::warn, "webrtc::audio_device",
                            "the sound output went away; the call goes on silent"));

  // Alice's microphone goes on (silent), and she still hears bob.
  const auto recorded = webrtc::control::platform_audio_state().recorded_blocks;
  ASSERT_TRUE(blocks_pass(50)) << "alice's microphone stopped";
  {
    // The device counts a block after the engine has taken it: the last may still be on its way.
    std::unique_lock lock(clock_.m);
    EXPECT_TRUE(clock_.cv.wait_for(lock, kGuard, [&] {
      return webrtc::control::platform_audio_state().recorded_blocks >= recorded + 50;
    })) << "alice's device did not record what her microphone sent";
  }
  EXPECT_TRUE(hear_within(*bob_hears)) << "bob no longer gets alice's voice";
  speak_tone(*bob_, 440, 30);
  EXPECT_FALSE(frames_until_tone(*alice_hears, 440, 2000).empty()) << "alice no longer hears bob";
}

// A call on the machine's sound with a WAV file as the microphone (as FENLA_FAKE_MIC gives).
class FakeMicCall : public MachineSoundCall {
 protected:
  void SetUp() override {
    wav_ = ::testing::TempDir() + "/fenla-fake-mic-" + std::to_string(::getpid()) + ".wav";
    std::vector<int16_t> tone;
    for (int i = 0; i < 100; ++i) {
      auto b = tone_block(660, i);
      tone.insert(tone.end(), b.begin(), b.end());
    }
    ASSERT_TRUE(webrtc::control::write_wav(wav_, 48000, 1, tone));
    // Written before any thread reads the environment.
    ::setenv("FENLA_FAKE_MIC", wav_.c_str(), 1);
    LiveKitTest::SetUp();
    if (HasFatalFailure()) return;
    join_both();
  }
  void TearDown() override {
    MachineSoundCall::TearDown();
    ::unsetenv("FENLA_FAKE_MIC");
    std::remove(wav_.c_str());
  }

  // The controller of the factory under alice's call; null once it closed.
  std::shared_ptr<fenla_rtc::AudioDeviceController> alice_device() {
    auto core = alice_->room->core();
    std::lock_guard lock(core->m);
    if (!core->rtc) return nullptr;
    auto bridge = core->rtc->bridge();
    return bridge.factory ? bridge.factory->audio_device() : nullptr;
  }
  // Whether the tone leaves the stream within `limit` frames.
  static bool tone_stops(NativeAudioStream& stream, double hz, int limit = 300) {
    for (int i = 0; i < limit; ++i) {
      auto f = hear_within(stream);
      if (!f) return false;
      if (amplitude_at(f->data, hz) < 0.01) return true;
    }
    return false;
  }

  std::string wav_;
};

TEST_F(FakeMicCall, TheMicrophoneIsTheFactorysDeviceTrackAndMuteSilencesIt) {
  auto device = alice_device();
  ASSERT_TRUE(device);
  EXPECT_EQ(device->platform_adm_ref_count(), 1) << "the call does not hold the platform device";
  EXPECT_FALSE(device->builtin_aec_is_available()) << "the stand-in device has no echo canceller";

  publish_mic(*alice_);
  auto bob_hears = hear(*bob_, "alice");
  ASSERT_TRUE(bob_hears);
  EXPECT_FALSE(frames_until_tone(*bob_hears, 660, 2000).empty()) << "the WAV never reached bob";
  ASSERT_TRUE(blocks_pass(10)) << "the library's capture processing never saw the microphone";
  EXPECT_EQ(alice_->audio->captured_blocks(), 0u) << "the room client captured beside the library";
  {
    auto core = alice_->room->core();
    std::lock_guard lock(core->m);
    ASSERT_TRUE(core->rtc);
    const auto options = core->rtc->bridge().factory->last_device_audio_options();
    EXPECT_EQ(options.echo_cancellation, std::optional<bool>(true));
  }

  // Muted, bob hears silence; unmuted, the tone again.
  auto track = std::static_pointer_cast<LocalAudioTrack>(
      alice_->room->local_participant()->track_publications().begin()->second->track());
  ASSERT_TRUE(track);
  track->mute();
  EXPECT_TRUE(tone_stops(*bob_hears, 660)) << "alice's muted microphone is still heard";
  track->unmute();
  EXPECT_FALSE(frames_until_tone(*bob_hears, 660, 2000).empty()) << "unmuted, alice is not heard";
}

TEST_F(FakeMicCall, TheLibraryPlaysTheOtherVoiceAndTheDeviceIsLetGoOnce) {
  base::log::Capture logs("libwebrtc=warn");
  publish_mic(*alice_);  // her microphone's blocks are the test's clock
  publish_mic(*bob_);
  auto alice_hears = hear(*alice_, "bob");
  ASSERT_TRUE(alice_hears);
  bob_->audio->set_capture_source(CaptureSource::sine(440, 0.4));
  bob_->audio->start_realtime_pump();
  ASSERT_FALSE(frames_until_tone(*alice_hears, 440, 2000).empty());
  {
    std::unique_lock lock(clock_.m);
    ASSERT_TRUE(clock_.cv.wait_for(lock, kGuard, [] {
      return webrtc::control::platform_audio_state().audible_blocks > 20;
    })) << "alice's device never played bob";
  }
  {
    std::lock_guard lock(alice_->audio->core()->m);
    EXPECT_TRUE(alice_->audio->core()->playing.empty()) << "bob is played a second time";
  }

  // Switched off, bob's voice leaves alice's speakers (what is on its way may still play).
  remote_->rtc_track().set_enabled(false);
  ASSERT_TRUE(blocks_pass(30));
  const auto audible = webrtc::control::platform_audio_state().audible_blocks;
  ASSERT_TRUE(blocks_pass(50));
  EXPECT_EQ(webrtc::control::platform_audio_state().audible_blocks, audible)
      << "a switched-off voice is still played";
  remote_->rtc_track().set_enabled(true);
  {
    std::unique_lock lock(clock_.m);
    EXPECT_TRUE(clock_.cv.wait_for(lock, kGuard, [&] {
      return webrtc::control::platform_audio_state().audible_blocks > audible;
    })) << "switched on again, bob is not played";
  }
  bob_->audio->stop_realtime_pump();

  // The call closes, then the handle goes: the device is let go of once, with the call.
  auto device = alice_device();
  ASSERT_TRUE(device);
  EXPECT_EQ(device->platform_adm_ref_count(), 1);
  (void)run(alice_->room->close());
  EXPECT_EQ(device->platform_adm_ref_count(), 0);
  alice_->room.reset();
  alice_->audio.reset();
  EXPECT_EQ(device->platform_adm_ref_count(), 0);
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.message.find("ReleasePlatformAdm() called"), std::string::npos)
        << "the device was let go of twice: " << line.message;
  }
}

}  // namespace
}  // namespace livekit_test
