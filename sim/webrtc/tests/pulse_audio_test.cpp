// The machine's sound path on a real sound server: a private PulseAudio of the test's own (its
// own runtime folder and socket) with a null sink as the speakers and the sink's monitor as the
// microphone. What the speakers play must come back out of the monitor; a sink that goes away
// mid-call must be reported and the call must go on silent. Skipped where PulseAudio is missing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "counting_transport.h"
#include "private_pulse.h"
#include "webrtc/audio_device.h"
#include "webrtc/environment.h"
#include "webrtc/sdl_audio.h"

extern char** environ;

namespace webrtc {
namespace {

namespace fs = std::filesystem;
// Against a hang only: every wait here is for an event.
constexpr auto kGuard = std::chrono::seconds(20);

class PrivatePulse : public ::testing::Test {
 protected:
  void SetUp() override { pulse_.start(); }
  void TearDown() override { pulse_.stop(); }
  std::string server_log() { return pulse_.server_log(); }
  int pactl(std::vector<std::string> args) { return pulse_.pactl(std::move(args)); }

  test::PulseServer pulse_;
};

// A repeatable noise: every stretch of it looks like no other, so a match says where it was.
std::int16_t noise(std::size_t i) {
  std::uint32_t x = std::uint32_t(i) * 2654435761u;
  x ^= x >> 15;
  x *= 2246822519u;
  x ^= x >> 13;
  return std::int16_t(int(x % 16001) - 8000);
}

// Whether `window` samples of `heard` (from `from`) are sound without a silent stretch (the
// noise is quieter than 200 for 2.5 % of its samples, never for 32 in a row).
bool unbroken(const std::vector<std::int16_t>& heard, std::size_t from, std::size_t window) {
  std::size_t quiet = 0;
  for (std::size_t j = 0; j < window; ++j) {
    quiet = std::abs(int(heard[from + j])) < 200 ? quiet + 1 : 0;
    if (quiet >= 32) return false;
  }
  return true;
}

// Whether `window` samples of `heard` (from `from`) are a stretch of the first `played` samples
// of the noise: a start whose first samples agree, confirmed by a normalised correlation above
// 0.95 over the whole window.
bool found_in_noise(const std::vector<std::int16_t>& heard, std::size_t from, std::size_t window,
                    std::size_t played) {
  double hh = 0;
  for (std::size_t j = 0; j < window; ++j) hh += double(heard[from + j]) * heard[from + j];
  if (hh == 0) return false;
  for (std::size_t start = 0; start + window <= played; ++start) {
    bool close = true;
    for (std::size_t j = 0; j < 4 && close; ++j) close = std::abs(noise(start + j) - heard[from + j]) <= 64;
    if (!close) continue;
    double hn = 0, nn = 0;
    for (std::size_t j = 0; j < window; ++j) {
      const double n = noise(start + j);
      hn += heard[from + j] * n;
      nn += n * n;
    }
    if (hn / std::sqrt(hh * nn) > 0.95) return true;
  }
  return false;
}

TEST_F(PrivatePulse, WhatTheSpeakersPlayComesOutOfTheSinksMonitor) {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::int16_t> heard;
  std::size_t played = 0;
  int whole = 0;  // windows of unbroken sound heard
  // After what its callbacks use: an early return closes it first.
  auto audio = SdlAudio::open();
  ASSERT_TRUE(audio) << "SDL's PulseAudio driver did not start";
  ASSERT_TRUE(audio->start_playout([&](std::int16_t* stereo) {
    std::lock_guard lock(m);
    for (std::size_t i = 0; i < SdlAudio::kBlock; ++i)
      stereo[2 * i] = stereo[2 * i + 1] = noise(played + i);
    played += SdlAudio::kBlock;
  }));
  ASSERT_TRUE(audio->start_recording([&](const std::int16_t* mono) {
    std::lock_guard lock(m);
    heard.insert(heard.end(), mono, mono + SdlAudio::kBlock);
    whole += unbroken(heard, heard.size() - SdlAudio::kBlock, SdlAudio::kBlock);
    cv.notify_all();
  }));
  EXPECT_EQ(audio->playout_rate(), 48000) << "the null sink's rate";
  {
    // A starved machine leaves silent gaps (the server plays silence when a buffer comes late):
    // the monitor is heard until it has given 200 ms in whole 10 ms windows of sound.
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 3 * kGuard, [&] { return whole >= 20; }))
        << whole << " windows of sound in " << heard.size() / SdlAudio::kBlock
        << "; the server said:\n" << server_log();
  }
  audio->stop_recording();
  audio->stop_playout();
  EXPECT_FALSE(audio->playout_lost());
  std::lock_guard lock(m);
  // Every window of sound, looked for in what was played: nearly all are found (a broken path
  // finds none).
  int sound = 0, matched = 0;
  for (std::size_t at = 0; at + SdlAudio::kBlock <= heard.size(); at += SdlAudio::kBlock) {
    if (!unbroken(heard, at, SdlAudio::kBlock)) continue;
    ++sound;
    matched += found_in_noise(heard, at, SdlAudio::kBlock, played);
  }
  EXPECT_GE(matched, sound * 9 / 10) << "windows found in what was played, of " << sound;
}

// Tells when the device says its devices changed.
// Another 100 ms of blocks each way reach the engine; then the device stops.
void ExpectBlocksBothWaysThenStop(CountingTransport& transport, AudioDeviceModule& adm) {
  {
    std::unique_lock lock(transport.m);
    const std::size_t played = transport.played, recorded = transport.recorded;
    ASSERT_TRUE(transport.cv.wait_for(lock, kGuard, [&] {
      return transport.played >= played + 4800 && transport.recorded >= recorded + 4800;
    }));
  }
  EXPECT_EQ(adm.StopRecording(), 0);
  EXPECT_EQ(adm.StopPlayout(), 0);
  EXPECT_EQ(adm.Terminate(), 0);
  control::set_platform_audio({});
}

class Observer : public AudioDeviceObserver {
 public:
  void OnDevicesUpdated() override {
    std::lock_guard lock(m);
    ++updates;
    cv.notify_all();
  }
  std::mutex m;
  std::condition_variable cv;
  int updates = 0;
};

TEST_F(PrivatePulse, ASinkThatGoesAwayMidCallIsReportedAndTheCallGoesOnSilent) {
  base::log::Capture logs("webrtc=info");
  CountingTransport transport;
  Observer observer;
  auto adm = start_desktop_device(transport, &observer);
  ASSERT_TRUE(adm);
  {
    std::unique_lock lock(transport.m);
    ASSERT_TRUE(transport.cv.wait_for(lock, kGuard, [&] {
      return transport.recorded >= 4800 && transport.played >= 4800;
    })) << server_log();
  }
  auto before = control::platform_audio_state();
  ASSERT_TRUE(before.desktop_playing);
  ASSERT_TRUE(before.desktop_recording);

  // The sink and its monitor go: both the speakers and the microphone are gone.
  ASSERT_EQ(pactl({"unload-module", "module-null-sink"}), 0);
  {
    std::unique_lock lock(observer.m);
    ASSERT_TRUE(observer.cv.wait_for(lock, kGuard, [&] {
      return observer.updates > 0 && control::platform_audio_state().devices_lost == 2;
    })) << server_log();
  }
  auto after = control::platform_audio_state();
  EXPECT_FALSE(after.desktop_playing);
  EXPECT_FALSE(after.desktop_recording);
  EXPECT_TRUE(logs.contains(base::log::Level::warn, "webrtc::audio_device",
                            "the sound output went away; the call goes on silent"));
  EXPECT_TRUE(logs.contains(base::log::Level::warn, "webrtc::audio_device",
                            "the microphone went away; the call goes on silent"));
  // The engine is still asked for sound and handed (silent) microphone blocks.
  ExpectBlocksBothWaysThenStop(transport, *adm);
}

// The desktop's sound server restarted mid-call: the call goes on silent, and the speakers and
// the microphone come back on the new server by themselves.
TEST_F(PrivatePulse, TheSoundComesBackAfterTheSoundServerRestarts) {
  base::log::Capture logs("webrtc=info");
  CountingTransport transport;
  Observer observer;
  auto adm = start_desktop_device(transport, &observer);
  ASSERT_TRUE(adm);
  {
    std::unique_lock lock(transport.m);
    ASSERT_TRUE(transport.cv.wait_for(lock, kGuard, [&] {
      return transport.recorded >= 4800 && transport.played >= 4800;
    })) << server_log();
  }
  pulse_.restart();
  {
    std::unique_lock lock(observer.m);
    ASSERT_TRUE(observer.cv.wait_for(lock, kGuard, [&] {
      const auto st = control::platform_audio_state();
      return st.devices_lost == 2 && st.desktop_playing && st.desktop_recording;
    })) << server_log();
  }
  EXPECT_TRUE(logs.contains(base::log::Level::info, "webrtc::audio_device",
                            "the sound output is back"));
  EXPECT_TRUE(logs.contains(base::log::Level::info, "webrtc::audio_device",
                            "the microphone is back"));
  // The new server's sound reaches the engine both ways.
  ExpectBlocksBothWaysThenStop(transport, *adm);
}

}  // namespace
}  // namespace webrtc
