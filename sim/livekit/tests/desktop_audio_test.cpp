// A call on the machine's sound: one participant's device is the media library's platform device
// over a private PulseAudio (speakers: the null sink "fenla_out"; microphone: the monitor of
// "fenla_in"), the other's is driven by the test. What the other says must come out of the
// speakers at its pitch, what is played into the microphone must reach the other, and a server
// that goes away mid-call must leave the call going.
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
#include "fixture.h"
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

// Counts the blocks the capture hook sees (every device's), so a test can wait for time to pass
// on the devices' own clock.
struct BlockClock {
  std::mutex m;
  std::condition_variable cv;
  uint64_t blocks = 0;
  static void hook(void* self, int16_t*, size_t, uint32_t) {
    auto* c = static_cast<BlockClock*>(self);
    std::lock_guard lock(c->m);
    ++c->blocks;
    c->cv.notify_all();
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

class DesktopAudioCall : public LiveKitTest {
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
    bob_ = &join_with_mic("bob");
    webrtc::control::use_desktop_audio();
    alice_ = &join_with_mic("alice");
    set_capture_hook(&BlockClock::hook, &clock_);
  }
  void TearDown() override {
    set_capture_hook(nullptr, nullptr);
    LiveKitTest::TearDown();
    webrtc::control::set_platform_audio({});
    apple::control::use_live_mic(std::nullopt);
    apple::control::use_live_speaker(std::nullopt);
    pulse_.stop();
  }

  // Subscribes `listener` to `speaker`'s microphone; its decoded stream.
  std::unique_ptr<NativeAudioStream> hear(Client& listener, const std::string& speaker) {
    auto sub = next<TrackSubscribed>(listener, track_from(speaker, TrackKind::Audio));
    if (!sub) return nullptr;
    auto audio = std::static_pointer_cast<RemoteAudioTrack>(sub->track);
    return std::make_unique<NativeAudioStream>(audio->rtc_track(), 48000, 1, 400);
  }

  // Waits until `n` more blocks pass the capture hook.
  bool blocks_pass(uint64_t n) {
    std::unique_lock lock(clock_.m);
    const uint64_t until = clock_.blocks + n;
    return clock_.cv.wait_for(lock, kGuard, [&] { return clock_.blocks >= until; });
  }

  // Starts parec or pacat on the private server; -1 when they are missing.
  pid_t client(std::vector<std::string> argv, int out) { return pulse_.spawn_client(std::move(argv), out); }

  webrtc::test::PulseServer pulse_{/*separate_input=*/true};
  Client* bob_ = nullptr;
  Client* alice_ = nullptr;
  BlockClock clock_;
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
  ASSERT_TRUE(blocks_pass(20));
  auto before = webrtc::control::platform_audio_state();
  ASSERT_TRUE(before.desktop_recording && before.desktop_playing) << pulse_.server_log();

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
  const uint64_t captured = alice_->audio->captured_blocks();
  ASSERT_TRUE(blocks_pass(50));
  EXPECT_GT(alice_->audio->captured_blocks(), captured) << "alice's microphone stopped";
  EXPECT_TRUE(hear_within(*bob_hears)) << "bob no longer gets alice's voice";
  speak_tone(*bob_, 440, 30);
  EXPECT_FALSE(frames_until_tone(*alice_hears, 440, 2000).empty()) << "alice no longer hears bob";
}

}  // namespace
}  // namespace livekit_test
