#include <gtest/gtest.h>

#include <algorithm>

#include "base/log.h"
#include "fenla_desktop/call/models.h"
#include "fenla_desktop/settings/settings.h"
#include "models_peer.h"
#include "settings_harness.h"

namespace fenla_desktop::settings {
namespace {

namespace ev = fenla_core::trial::event;
using fenla_core::trial::TrialEvent;

constexpr const char* kParakeet = "parakeet-tdt-0.6b-v3";
constexpr const char* kQwen = "qwen3-asr-0.6b";

class TranscriptionTabTest : public SettingsWindowTest {
 protected:
  void SetUp() override {
    SettingsWindowTest::SetUp();
    // Trials get their events from the test, never from a microphone.
    set_trial_starter(t_->app(), [this](const fenla_stt::catalog::Model& model,
                                        std::filesystem::path, std::optional<std::string>) {
      started_.push_back(std::string(model.id));
      auto [tx, rx] = base::async::mpsc::unbounded<TrialEvent>();
      trial_tx_.emplace(std::move(tx));
      stop_ = std::make_shared<std::atomic<bool>>(false);
      return fenla_core::trial::Trial{std::move(rx), stop_};
    });
  }
  void TearDown() override {
    trial_tx_.reset();
    SettingsWindowTest::TearDown();
  }
  void set_model_state(const char* id, models::ModelState state) {
    models::Models::global(t_->app()).update(
        t_->app(), [&](models::Models& m, kiln::Context<models::Models>& cx) {
          models::ModelsTestPeer::set_state(m, id, std::move(state), cx);
        });
    t_->run_until_parked();
  }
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
  const Settings& view(kiln::test::TestWindow& w) {
    return std::any_cast<kiln::Entity<Settings>>(w.window().root().handle).read(t_->app());
  }
  static bool has(const std::vector<std::string>& texts, std::string_view text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  }

  std::vector<std::string> started_;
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
  EXPECT_EQ(w.get(std::string("model-") + kParakeet).opacity(), 1.0f);
  EXPECT_EQ(w.get(std::string("model-") + kQwen).opacity(), 1.0f);
  w.snapshot("transcription");
}

TEST_F(TranscriptionTabTest, TheLanguageChoosesTheModelAndDimsOnesThatLackIt) {
  struct Row {
    const char* name;
    std::optional<std::string> stored_model;
    const char* chip;
    std::optional<std::string> language;
    std::optional<std::string> model_after;
    const char* chosen;
    const char* dimmed;  // null: neither
  };
  const Row rows[] = {
      {"Japanese without a stored model", std::nullopt, "ja", "ja", std::nullopt, kQwen,
       kParakeet},
      {"Ukrainian without a stored model", std::nullopt, "uk", "uk", std::nullopt, kParakeet,
       kQwen},
      {"English keeps a stored Qwen3-ASR", kQwen, "en", "en", kQwen, kQwen, nullptr},
      {"Ukrainian clears a stored Qwen3-ASR", kQwen, "uk", "uk", std::nullopt, kParakeet, kQwen},
      {"German suits both", std::nullopt, "de", "de", std::nullopt, kParakeet, nullptr},
      {"Auto-detect keeps a stored Qwen3-ASR", kQwen, "auto", std::nullopt, kQwen, kQwen, nullptr},
  };
  auto w = open(std::nullopt);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    shell_->update(t_->app(), [&](Shell& s, kiln::Context<Shell>& cx) {
      s.store.transcription.language = "ja";
      s.store.transcription.model = row.stored_model;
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
  w.click(std::string("model-") + kQwen);
  EXPECT_EQ(store().transcription.model, kQwen);
}

TEST_F(TranscriptionTabTest, RowsFollowTheModelStates) {
  auto w = open(std::nullopt);
  set_model_state(kParakeet, models::Downloading{0, 1000});
  EXPECT_EQ(w.get(std::string("model-status-") + kParakeet).text, "Downloading · 0%");
  set_model_state(kParakeet, models::Downloading{999, 1000});
  EXPECT_EQ(w.get(std::string("model-status-") + kParakeet).text, "Downloading · 99%");
  EXPECT_TRUE(w.find(std::string("cancel-") + kParakeet));
  set_model_state(kQwen, models::Failed{"the file is damaged (checksum 00); try again"});
  EXPECT_EQ(w.get(std::string("model-status-") + kQwen).text,
            "Download failed: the file is damaged (checksum 00); try again");
  EXPECT_EQ(w.get(std::string("model-status-") + kQwen).text_color(), kWarning);
  EXPECT_TRUE(w.find(std::string("download-") + kQwen)) << "a failure offers the download again";
  w.snapshot("downloading");
  set_model_state(kParakeet, models::Installed{});
  EXPECT_EQ(w.get(std::string("model-status-") + kParakeet).text, "On this Mac");
  EXPECT_TRUE(w.find(std::string("remove-") + kParakeet));
  EXPECT_TRUE(w.find("try-it"));
}

TEST_F(TranscriptionTabTest, TheTrialShowsItsLinesAndEndsEveryWay) {
  set_model_state(kParakeet, models::Installed{});
  auto w = open(std::nullopt);
  EXPECT_EQ(w.get("trial-status").text,
            "Speak for up to 30 seconds and see what Parakeet v3 makes of it. Nothing is kept.");
  w.click("try-it");
  ASSERT_EQ(started_, (std::vector<std::string>{kParakeet}));
  EXPECT_EQ(w.get("trial-status").text, "Starting Parakeet v3…");
  EXPECT_TRUE(w.find("try-stop"));

  send(ev::Started{});
  EXPECT_EQ(w.get("trial-status").text, "Listening. Speak now.");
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
  EXPECT_TRUE(log.contains(base::log::Level::debug, "fenla_desktop::settings",
                           "tried: line 1, 12 characters"));
  EXPECT_EQ(w.get(kiln::ElementId("trial-line", 0)).text_color(), ui::palette::kText);
  w.snapshot("trial");

  w.click("try-stop");
  EXPECT_TRUE(stop_->load());
  send(ev::Ended{});
  EXPECT_TRUE(w.find("try-it"));
  EXPECT_FALSE(w.find("trial-status")) << "the lines stay until the next trial";
  EXPECT_EQ(view(w).trial_lines().size(), 1u);

  // A failure shows its message in the warning colour.
  w.click("try-it");
  EXPECT_TRUE(view(w).trial_lines().empty());
  send(ev::Failed{"microphone access is off"});
  EXPECT_EQ(w.get("trial-status").text, "microphone access is off");
  EXPECT_EQ(w.get("trial-status").text_color(), kWarning);
  EXPECT_TRUE(stop_->load());

  // A trial whose channel closes without a last word ends, and "Stop" goes.
  w.click("try-it");
  send(ev::Started{});
  trial_tx_.reset();
  t_->run_until_parked();
  EXPECT_TRUE(w.find("try-it"));
  EXPECT_FALSE(view(w).trial_running());
  EXPECT_EQ(view(w).trial_status().phase, TrialPhase::Idle);
}

TEST_F(TranscriptionTabTest, TheTranscriptSwitchesFlipTheirSettings) {
  auto w = open(std::nullopt);
  w.resize({560, 1400});  // the switches sit below the fold
  const bool keep = store().transcription.keep_window_closed;
  const bool accept = store().transcription.accept_asks;
  w.click("open-by-itself");
  EXPECT_EQ(store().transcription.keep_window_closed, !keep);
  w.click("accept-asks");
  EXPECT_EQ(store().transcription.accept_asks, !accept);
  w.click("accept-asks");
  EXPECT_EQ(store().transcription.accept_asks, accept);
}

}  // namespace
}  // namespace fenla_desktop::settings
