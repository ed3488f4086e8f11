/*
 * Tests opening, muting, seeking and timing a Player, and the conversion of platform times to
 * durations. The fixture gives each test a temporary directory and an environment without the
 * microphone switches. Playback is measured on a real file written by MediaWriter, with the async
 * clock paused so that positions can be compared almost exactly.
 */
#include "fenla_core/player.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/async.h"
#include "fenla_core/record_mac.h"

namespace fenla_core::player {
namespace {

namespace fs = std::filesystem;
namespace async = base::async;
using namespace std::chrono_literals;

class PlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("FENLA_NO_MIC");
    ::unsetenv("LARKMOOT_NO_MIC");
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/fenla-player-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    ::unsetenv("FENLA_NO_MIC");
    fs::remove_all(dir_);
  }
  // 100 chunks of 4800 samples make 480000 samples, ten seconds at 48 kHz. The checks are EXPECT
  // because ASSERT cannot be used in a function that returns a value.
  std::string ten_seconds() {
    const std::string path = dir_ + "/ten.m4a";
    auto w = record_mac::MediaWriter::create(path, std::nullopt);
    EXPECT_TRUE(w.ok());
    std::vector<float> chunk(4800, 0.1f);
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(w->append_audio(chunk).ok());
    EXPECT_TRUE(std::move(*w).finish().ok());
    return path;
  }
  std::string dir_;
};

// The file is never created, so opening does not depend on it, and the thread is the only
// difference between the two calls. The flag starts as true so that false can only come from open.
TEST_F(PlayerTest, OnlyTheMainThreadOpensAPlayer) {
  bool opened = true;
  std::thread([&] { opened = Player::open(dir_ + "/x.m4a").has_value(); }).join();
  EXPECT_FALSE(opened);
  EXPECT_TRUE(Player::open(dir_ + "/x.m4a").has_value());
}

TEST_F(PlayerTest, NoMicrophoneMutesItEvenWhenEmpty) {
  EXPECT_FALSE(Player::open(dir_ + "/x.m4a")->player()->isMuted());
  ::setenv("FENLA_NO_MIC", "", 1);
  // The variable is looked up at each open, and being present is enough.
  EXPECT_TRUE(Player::open(dir_ + "/x.m4a")->player()->isMuted());
}

TEST_F(PlayerTest, ARecordingPlaysOnTheSharedClock) {
  const std::string path = ten_seconds();
  // Paused only once the file is written, so that the encoder's work runs in normal time.
  async::clock::PauseGuard paused;
  auto p = Player::open(path);
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE(p->duration().has_value());
  EXPECT_NEAR(p->duration()->count(), 10.0, 0.05);
  EXPECT_EQ(p->position().count(), 0.0);
  // Starting at 4 s, 1.5 s of play gives 5.5 s; the further second passes while paused and must
  // add nothing.
  p->player()->seekToTime(apple::CMTimeMake(4, 1));
  p->player()->play();
  async::clock::advance(1500ms);
  EXPECT_NEAR(p->position().count(), 5.5, 1e-6);
  p->player()->pause();
  async::clock::advance(1s);
  EXPECT_NEAR(p->position().count(), 5.5, 1e-6);
}

// A time converts only if it is valid, finite and not negative, with a nonzero timescale to divide
// by. The rounded flag does not disqualify it: 1 / 4 still gives 0.25.
TEST(PlayerTimes, OnlyValidFiniteTimesConvert) {
  using namespace apple;
  struct Row {
    const char* name;
    CMTime time;
    std::optional<double> seconds;
  };
  for (const Row& row : {
           Row{"plain", CMTimeMake(3, 2), 1.5},
           Row{"rounded still converts", CMTime{1, 4, kCMTimeFlags_Valid | kCMTimeFlags_HasBeenRounded, 0}, 0.25},
           Row{"zero", CMTimeMake(0, 600), 0.0},
           Row{"invalid", kCMTimeInvalid, std::nullopt},
           Row{"indefinite", kCMTimeIndefinite, std::nullopt},
           Row{"positive infinity", kCMTimePositiveInfinity, std::nullopt},
           Row{"negative infinity", CMTime{0, 1, kCMTimeFlags_Valid | kCMTimeFlags_NegativeInfinity, 0}, std::nullopt},
           Row{"timescale 0", CMTime{5, 0, kCMTimeFlags_Valid, 0}, std::nullopt},
           Row{"negative value", CMTimeMake(-1, 1), std::nullopt},
       }) {
    SCOPED_TRACE(row.name);
    auto d = to_duration(row.time);
    ASSERT_EQ(d.has_value(), row.seconds.has_value());
    if (d) {
      EXPECT_DOUBLE_EQ(d->count(), *row.seconds);
    }
  }
}

}  // namespace
}  // namespace fenla_core::player
