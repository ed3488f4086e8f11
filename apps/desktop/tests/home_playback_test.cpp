// Playing a past call's recordings from its page: a covered line plays from its moment, another
// recording's line switches players, the seek bar, the ticker's redraws and silence on leaving.
#include <gtest/gtest.h>

#include <algorithm>

#include "fenla_core/record_mac.h"
#include "fenla_desktop/home/home.h"
#include "fenla_desktop/home/pages.h"
#include "fenla_desktop/kit/assets.h"
#include "shell_harness.h"

namespace fenla_desktop::home {
namespace {

using namespace std::chrono_literals;

struct HomePlayback : testing::ShellFixture {
  HomePlayback() {
    t.set_assets(std::make_shared<Assets>());
    ::unsetenv("FENLA_NO_MIC");
  }

  // Real ten-second M4As from the recorder, made once before any test pauses the clock.
  static void SetUpTestSuite() {
    // mkdtemp writes the final name into this buffer, so it must be a writable array.
    char pattern[] = "/tmp/fenla-playback-XXXXXX";
    dir() = ::mkdtemp(pattern);
    ten_seconds(dir() + "/a.m4a");
    ten_seconds(dir() + "/b.m4a");
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir()); }
  // One string for the whole suite, created on first use, so the static setup and each test's
  // fixture see the same folder.
  static std::string& dir() {
    static std::string d;
    return d;
  }
  // A hundred chunks of 4800 samples are 480,000 samples, ten seconds at 48,000 a second. finish()
  // consumes the writer, hence the move.
  static void ten_seconds(const std::string& path) {
    auto w = fenla_core::record_mac::MediaWriter::create(path, std::nullopt);
    EXPECT_TRUE(w.ok());
    std::vector<float> chunk(4800, 0.1f);
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(w->append_audio(chunk).ok());
    EXPECT_TRUE(std::move(*w).finish().ok());
  }

  // Opens a 40-second call with one recording from its start and one from 20 s, ten seconds each.
  // The lines at 5 s and 25 s fall inside them; the one at 12 s lies beyond the first, even with
  // the extra second recording_covers allows.
  kiln::test::TestWindow open_call() {
    store::HistoryItem call;
    call.room_id = "r";
    call.room_name = "R";
    call.started = 1'750'000'000;
    call.ended_ms = 1;
    call.duration_secs = 40;
    store::RecordingFile a;
    a.path = dir() + "/a.m4a";
    a.duration_secs = 10;
    store::RecordingFile b;
    // A copy in the test's own home, because one test deletes this file and the suite's original
    // must survive for the others.
    std::filesystem::copy_file(dir() + "/b.m4a", home.home() / "b.m4a");
    b.path = (home.home() / "b.m4a").string();
    b.at = 20;
    b.duration_secs = 10;
    call.recordings = {a, b};
    call.transcript = {{5000, "Ada", false, "in the first"}, {25'000, "Ada", false, "in the second"},
                       {12'000, "Ada", false, "between"}};
    store::Store st;
    st.history = {call};
    make_shell(testing::session_for(), st);
    update([](Shell& s, kiln::Context<Shell>& cx) { s.open_home(cx); });
    t.run_until_parked();
    return kiln::test::TestWindow(t, *read().home_window);
  }
  const Home& view(kiln::test::TestWindow& w) {
    return std::any_cast<kiln::Entity<Home>>(w.window().root().handle).read(t.app());
  }
  // Reads through playback without a check, so a test must first know that a player exists.
  double position(kiln::test::TestWindow& w) { return view(w).playback->player.position().count(); }
};

TEST_F(HomePlayback, LinesPlayTheirRecordingFromTheirMoment) {
  auto w = open_call();
  // The index follows time, not the stored order: 1 is the line at 12 s, though it was stored
  // last, and 2 is the one at 25 s.
  ASSERT_FALSE(w.find({"said", 1})) << "a line between the recordings is not clickable";
  w.click({"said", 0});
  ASSERT_TRUE(view(w).playback);
  EXPECT_TRUE(view(w).playback->playing);
  EXPECT_NEAR(position(w), 5.0, 0.01);
  EXPECT_EQ(w.get({"play"}).text, "");
  t.advance(2s);
  EXPECT_NEAR(position(w), 7.0, 0.01);
  bool shown = false;
  for (const auto& x : w.texts()) shown = shown || x == "0:07 / 0:10";
  EXPECT_TRUE(shown) << "the ticker redrew the time";
  w.snapshot("call-playing");

  // Kept so its rate can still be read after the view has moved on to the other recording's
  // player.
  auto first = view(w).playback->player.player();
  w.click({"said", 2});
  EXPECT_EQ(view(w).playback->player.path(), (home.home() / "b.m4a").string());
  EXPECT_EQ(first->rate(), 0.0f) << "the first recording fell silent";
  // The line is at 25 s and the recording begins at 20 s, so it plays from 5 s.
  EXPECT_NEAR(position(w), 5.0, 0.01);

  // The seek index is a percentage of the length: 37 of ten seconds is 3.7 s.
  w.click({"seek", 50});
  EXPECT_NEAR(position(w), 5.0, 0.01) << "the middle of the second recording";
  w.click({"seek", 0});
  EXPECT_NEAR(position(w), 0.0, 0.01);
  w.click({"seek", 37});
  EXPECT_NEAR(position(w), 3.7, 0.05) << "an exact seek, not to the sync point before it";

  // The play button pauses without dropping the player, so the next click resumes it.
  w.click({"play"});
  EXPECT_FALSE(view(w).playback->playing);
  EXPECT_EQ(view(w).playback->player.player()->rate(), 0.0f);
  w.click({"play"});
  EXPECT_TRUE(view(w).playback->playing);

  // Opening another page clears playback, so the player is held here to check that it really
  // stopped.
  auto second = view(w).playback->player.player();
  w.click({"tab-summary"});
  w.click({"tab-transcript"});
  ASSERT_TRUE(view(w).playback) << "a tab is not a new page";
  std::any_cast<kiln::Entity<Home>>(w.window().root().handle)
      .update(t.app(), [](Home& h, kiln::Context<Home>& cx) { h.open_page("r", PageKind::room, 0, cx); });
  t.run_until_parked();
  EXPECT_FALSE(view(w).playback);
  EXPECT_EQ(second->rate(), 0.0f) << "leaving the page silences it";
}

TEST_F(HomePlayback, TheEndOfARecordingRedrawsOnceAndThenTheTickerRests) {
  auto w = open_call();
  w.click({"said", 0});  // 5 s into the ten-second recording
  ASSERT_TRUE(view(w).playback);
  t.advance(3s);
  EXPECT_TRUE(view(w).playback->playing);
  const auto playing = w.texts();
  EXPECT_NE(std::find(playing.begin(), playing.end(), "0:08 / 0:10"), playing.end());

  // The recording runs out: one more redraw shows it stopped at its end.
  t.advance(3s);
  // 8 + 3 would be 11 s; the position stops at the recording's length, so the text reads 0:10.
  EXPECT_FALSE(view(w).playback->playing);
  EXPECT_EQ(view(w).playback->player.player()->rate(), 0.0f);
  const auto stopped = w.texts();
  EXPECT_NE(std::find(stopped.begin(), stopped.end(), "0:10 / 0:10"), stopped.end())
      << "the last redraw shows the end";
  // Taken after the stop has been drawn, so any later frame would come from a ticker still
  // running.
  const size_t frames = w.window().frame_count();
  t.advance(5s);
  EXPECT_EQ(w.window().frame_count(), frames) << "an idle player costs no redraws";

  // Playing again wakes the ticker.
  w.click({"play"});
  EXPECT_TRUE(view(w).playback->playing);
  t.advance(1s);
  EXPECT_GT(w.window().frame_count(), frames);
}

TEST_F(HomePlayback, PlayWithoutAPlayerStartsAtTheFirstRecording) {
  auto w = open_call();
  w.click({"play"});
  ASSERT_TRUE(view(w).playback);
  EXPECT_EQ(view(w).playback->player.path(), dir() + "/a.m4a");
  EXPECT_NEAR(position(w), 0.0, 0.01);
  w.click({"tab-recordings"});
  EXPECT_EQ(w.get({"recording", 0}).text.find("moved or deleted"), std::string::npos);
  // The notify below brings a redraw, and with it the row finds the file gone and loses its open
  // button. The first recording keeps its own.
  std::filesystem::remove(home.home() / "b.m4a");
  std::any_cast<kiln::Entity<Home>>(w.window().root().handle)
      .update(t.app(), [](Home&, kiln::Context<Home>& cx) { cx.notify(); });
  t.run_until_parked();
  EXPECT_NE(w.get({"recording", 1}).text.find("moved or deleted"), std::string::npos);
  EXPECT_FALSE(w.find({"open", 1}));
  EXPECT_TRUE(w.find({"open", 0}));
  w.snapshot("call-recordings");
}

}  // namespace
}  // namespace fenla_desktop::home
