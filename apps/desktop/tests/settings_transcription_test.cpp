/*
 * Clicks through the Transcription tab in a test window and checks the store, the texts and the
 * colours that follow. Nothing real runs behind it: the fixture swaps the trial starter for one
 * that hands the test the sending end of a channel, and downloads can be held and fed by hand.
 * Control thus goes from a click to the starter or downloader, and back through events the test
 * sends, each followed by a run of the app so the window can catch up. A trial must have been
 * started before events can be sent to it.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "base/log.h"
#include "fenla_desktop/call/models.h"
#include "fenla_desktop/settings/settings.h"
#include "model_files.h"
#include "settings_harness.h"

namespace fenla_desktop::settings {
namespace {

namespace ev = fenla_core::trial::event;
using fenla_core::trial::TrialEvent;

// Element ids in the tab are built from these, such as "model-", "download-" and "remove-"
// followed by the id.
constexpr const char* kParakeetId = "parakeet-tdt-0.6b-v3";
constexpr const char* kQwenId = "qwen3-asr-0.6b";

class TranscriptionTabTest : public SettingsWindowTest {
 protected:
  void SetUp() override {
    SettingsWindowTest::SetUp();
    // Trials get their events from the test, never from a microphone.
    set_trial_starter(t_->app(), [this](const fenla_stt::catalog::Model& model,
                                        std::filesystem::path, std::optional<std::string>) {
      // Recorded so that a test can tell which model a click started, and that it started just
      // once.
      started_.push_back(std::string(model.id));
      // Each start replaces the sender and the stop flag kept by the fixture, so after a second
      // click on "try-it" they belong to the new trial.
      auto [tx, rx] = base::async::mpsc::unbounded<TrialEvent>();
      trial_tx_.emplace(std::move(tx));
      stop_ = std::make_shared<std::atomic<bool>>(false);
      return fenla_core::trial::Trial{std::move(rx), stop_};
    });
  }
  void TearDown() override {
    // Closes the channel while the app still exists; the harness takes the app apart in the next
    // call.
    trial_tx_.reset();
    SettingsWindowTest::TearDown();
  }
  // Downloads report what the test sends through `downloads_`.
  void hold_downloads() {
    // Call it before the first click on a download, so that the click reaches the held downloader.
    models::Models::global(t_->app())
        .update(t_->app(), [this](models::Models& m, kiln::Context<models::Models>&) {
          m.set_downloader(downloads_.downloader());
        });
  }
  // `file` counts the started files in order, across all models. In the test of the rows, 0 is
  // Parakeet, 1 the voice-activity model and 2 Qwen3-ASR.
  void progress(size_t file, fenla_core::models::Progress p) {
    downloads_.send(file, std::move(p));
    t_->run_until_parked();
  }
  // Needs a trial started by a click on "try-it"; until then there is no sender.
  void send(TrialEvent event) {
    trial_tx_->send(std::move(event));
    t_->run_until_parked();
  }
  static ev::Line line(uint64_t id, std::string text, bool done) {
    fenla_stt::Line l;
    l.id = id;
    l.text = std::move(text);
    l.done = done;
    return ev::Line{l};
  }
  // The cast throws if the window's root is not a Settings view, so a wrong window fails the test
  // at once.
  const Settings& view(kiln::test::TestWindow& w) {
    return std::any_cast<kiln::Entity<Settings>>(w.window().root().handle).read(t_->app());
  }
  static bool has(const std::vector<std::string>& texts, std::string_view text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  }

  std::vector<std::string> started_;
  testing::HeldDownloads downloads_;
  std::optional<base::async::mpsc::Sender<TrialEvent>> trial_tx_;
  std::shared_ptr<std::atomic<bool>> stop_;
};

TEST_F(TranscriptionTabTest, AFreshStoreShowsBothModelsToDownloadAndTheCredits) {
  auto w = open(std::nullopt);
  const auto texts = w.texts();
  EXPECT_TRUE(has(texts, "Download · 739 MB"));
  EXPECT_TRUE(has(texts, "Download · 850 MB"));
  EXPECT_TRUE(has(texts, "Not downloaded"));
  EXPECT_TRUE(has(texts, "Download Parakeet v3 first"));
  EXPECT_TRUE(has(texts,
                  "Parakeet v3 by NVIDIA (CC-BY-4.0) · Qwen3-ASR by Alibaba Qwen (Apache-2.0) · "
                  "Silero VAD by Silero (MIT). Run on this Mac with transcribe.cpp."));
  EXPECT_TRUE(selected(w, "auto"));
  // Auto-detect is selected, so no language rules out a model and neither row is dimmed.
  EXPECT_EQ(w.get(std::string("model-") + kParakeetId).opacity(), 1.0f);
  EXPECT_EQ(w.get(std::string("model-") + kQwenId).opacity(), 1.0f);
  w.snapshot("transcription");
}

TEST_F(TranscriptionTabTest, TheLanguageChoosesTheModelAndDimsOnesThatLackIt) {
  // `model_after` is what the store holds and `chosen` is what the tab marks. They differ when
  // nothing is stored: the tab then marks the model the language calls for.
  struct Row {
    const char* name;
    std::optional<std::string> stored_model;
    const char* chip;
    std::optional<std::string> language;
    std::optional<std::string> model_after;
    const char* chosen;
    const char* dimmed;  // null: neither
  };
  // Without a stored model, German gives Parakeet although both list it, and Japanese gives
  // Qwen3-ASR because Parakeet lacks it. A stored model that lists the language wins over that
  // default, as English with Qwen3-ASR shows.
  const Row rows[] = {
      {"Japanese without a stored model", std::nullopt, "ja", "ja", std::nullopt, kQwenId,
       kParakeetId},
      {"Ukrainian without a stored model", std::nullopt, "uk", "uk", std::nullopt, kParakeetId,
       kQwenId},
      {"English keeps a stored Qwen3-ASR", kQwenId, "en", "en", kQwenId, kQwenId, nullptr},
      {"Ukrainian clears a stored Qwen3-ASR", kQwenId, "uk", "uk", std::nullopt, kParakeetId, kQwenId},
      {"German suits both", std::nullopt, "de", "de", std::nullopt, kParakeetId, nullptr},
      {"Auto-detect keeps a stored Qwen3-ASR", kQwenId, "auto", std::nullopt, kQwenId, kQwenId, nullptr},
  };
  // One window serves all the rows, so each puts the store back to a known state before its click.
  auto w = open(std::nullopt);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    shell_->update(t_->app(), [&](Shell& s, kiln::Context<Shell>& cx) {
      // Written past the setter, which could clear the model the next line is about to put in
      // place.
      s.store.transcription.language = "ja";
      s.store.transcription.model = row.stored_model;
      // Nothing else tells the window that the store was changed by hand.
      cx.notify();
    });
    t_->run_until_parked();
    w.click(row.chip);
    EXPECT_EQ(store().transcription.language, row.language);
    EXPECT_EQ(store().transcription.model, row.model_after);
    EXPECT_TRUE(selected(w, row.chip));
    // The chosen model's circle holds the dot: its row has the accent border.
    EXPECT_EQ(w.get(std::string("model-") + row.chosen).background(), ui::palette::kRaised);
    if (row.dimmed) {
      EXPECT_FLOAT_EQ(w.get(std::string("model-") + row.dimmed).opacity(), 0.45f);
      // A dimmed row ignores clicks.
      auto before = store().transcription.model;
      w.click(std::string("model-") + row.dimmed);
      EXPECT_EQ(store().transcription.model, before);
    }
  }
  w.click("ja");
  w.snapshot("transcription-ja");
  // A suitable row stores its model.
  w.click(std::string("model-") + kQwenId);
  EXPECT_EQ(store().transcription.model, kQwenId);
}

TEST_F(TranscriptionTabTest, RowsFollowTheModelStates) {
  namespace got = fenla_core::models::progress;
  const auto& parakeet = fenla_stt::catalog::for_language("en");
  // A model counts together with the voice-activity model it needs, so the percentages below are
  // shares of this sum.
  const uint64_t total = parakeet.size + fenla_stt::catalog::vad().size;
  hold_downloads();
  auto w = open(std::nullopt);
  const auto status = [&](const char* id) {
    return w.get(std::string("model-status-") + id).text;
  };
  w.click(std::string("download-") + kParakeetId);
  EXPECT_EQ(status(kParakeetId), "Downloading · 0%");
  EXPECT_TRUE(w.find(std::string("cancel-") + kParakeetId));
  // The speech model, then the voice-activity model it needs: the percentage runs over both.
  progress(0, got::Received{parakeet.size});
  // Whole-number division rounds down, so the row shows the share already reached.
  EXPECT_EQ(status(kParakeetId), fmt::format("Downloading · {}%", parakeet.size * 100 / total));
  progress(0, got::Done{});
  ASSERT_EQ(downloads_.files,
            (std::vector<std::string>{kParakeetId, std::string(fenla_stt::catalog::vad().id)}));
  // One byte short of the sum: (total - 1) * 100 / total rounds down to 99, so 100% cannot show
  // while a byte is still to come.
  progress(1, got::Received{fenla_stt::catalog::vad().size - 1});
  EXPECT_EQ(status(kParakeetId), "Downloading · 99%");

  w.click(std::string("download-") + kQwenId);
  // Parakeet and the voice-activity model were started first, which makes Qwen3-ASR the third
  // file, index 2.
  progress(2, got::Failed{"the file is damaged (checksum 00); try again"});
  EXPECT_EQ(status(kQwenId), "Download failed: the file is damaged (checksum 00); try again");
  EXPECT_EQ(w.get(std::string("model-status-") + kQwenId).text_color(), kWarning);
  EXPECT_TRUE(w.find(std::string("download-") + kQwenId)) << "a failure offers the download again";
  w.snapshot("downloading");

  // The last file arrives: the row follows the files on disk.
  testing::install_model_files(parakeet);
  progress(1, got::Done{});
  EXPECT_EQ(status(kParakeetId), "On this Mac");
  EXPECT_TRUE(w.find(std::string("remove-") + kParakeetId));
  EXPECT_TRUE(w.find("try-it"));
}

TEST_F(TranscriptionTabTest, TheTrialShowsItsLinesAndEndsEveryWay) {
  // The files have to be there before the window opens, as the tab offers "try-it" only for a
  // model on disk.
  testing::install_model_files(fenla_stt::catalog::for_language("en"));
  auto w = open(std::nullopt);
  EXPECT_EQ(w.get("trial-status").text,
            "Speak for up to 30 seconds and see what Parakeet v3 makes of it. Nothing is kept.");
  w.click("try-it");
  ASSERT_EQ(started_, (std::vector<std::string>{kParakeetId}));
  EXPECT_EQ(w.get("trial-status").text, "Starting Parakeet v3…");
  EXPECT_TRUE(w.find("try-stop"));

  send(ev::Started{});
  EXPECT_EQ(w.get("trial-status").text, "Listening. Speak now.");
  // Capturing starts before the lines are sent, so that both partial and final texts would be
  // caught if they were logged.
  base::log::Capture log("fenla_desktop::settings=debug");
  send(line(1, "hello", false));
  send(line(2, "maybe", false));
  send(line(1, "Hello there.", true));
  send(line(2, "", true));  // withdrawn
  send(line(3, "", true));  // withdrawn before it was shown
  EXPECT_FALSE(w.find("trial-status"));
  EXPECT_EQ(view(w).trial_lines(), (std::vector<TrialLine>{{1, "Hello there.", true}}));
  // "Nothing is kept": the log names the final lines without their words.
  ASSERT_FALSE(log.lines().empty());
  for (const auto& entry : log.lines())
    EXPECT_EQ(entry.message.find("Hello"), std::string::npos) << entry.message;
  // "Hello there." has 12 characters, counting the space and the full stop; the length is all the
  // log may tell about the words.
  EXPECT_TRUE(log.contains(base::log::Level::debug, "fenla_desktop::settings",
                           "tried: line 1, 12 characters"));
  EXPECT_EQ(w.get(kiln::ElementId("trial-line", 0)).text_color(), ui::palette::kText);
  w.snapshot("trial");

  // A click on stop only raises the flag the trial shares. The tab goes back to "try-it" when the
  // trial answers with Ended, which the test sends in its place.
  w.click("try-stop");
  EXPECT_TRUE(stop_->load());
  send(ev::Ended{});
  EXPECT_TRUE(w.find("try-it"));
  EXPECT_FALSE(w.find("trial-status")) << "the lines stay until the next trial";
  EXPECT_EQ(view(w).trial_lines().size(), 1u);

  // A failure shows its message in the warning colour.
  w.click("try-it");
  // A new trial starts with an empty list, so the lines of the last one cannot be taken for its
  // own.
  EXPECT_TRUE(view(w).trial_lines().empty());
  send(ev::Failed{"microphone access is off"});
  EXPECT_EQ(w.get("trial-status").text, "microphone access is off");
  EXPECT_EQ(w.get("trial-status").text_color(), kWarning);
  // This is the flag of the second trial, not the one raised by "try-stop" above, so the failure
  // itself must have raised it.
  EXPECT_TRUE(stop_->load());

  // A trial whose channel closes without a last word ends, and "Stop" goes.
  w.click("try-it");
  send(ev::Started{});
  // Dropping the only sender closes the channel with neither Ended nor Failed, as if the trial had
  // vanished.
  trial_tx_.reset();
  t_->run_until_parked();
  EXPECT_TRUE(w.find("try-it"));
  EXPECT_FALSE(view(w).trial_running());
  EXPECT_EQ(view(w).trial_status().phase, TrialPhase::Idle);
}

TEST_F(TranscriptionTabTest, TheTranscriptSwitchesFlipTheirSettings) {
  auto w = open(std::nullopt);
  w.resize({560, 1400});  // the switches sit below the fold
  // The starting values are read rather than assumed, so the checks hold whatever the defaults
  // are.
  const bool keep = store().transcription.keep_window_closed;
  const bool accept = store().transcription.accept_asks;
  // The switch's id and the field name say opposite things, but a click still just inverts the
  // stored value.
  w.click("open-by-itself");
  EXPECT_EQ(store().transcription.keep_window_closed, !keep);
  w.click("accept-asks");
  EXPECT_EQ(store().transcription.accept_asks, !accept);
  w.click("accept-asks");
  EXPECT_EQ(store().transcription.accept_asks, accept);
}

}  // namespace
}  // namespace fenla_desktop::settings
