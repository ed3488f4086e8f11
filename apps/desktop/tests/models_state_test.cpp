/*
 * Follows one speech model through its states, from not downloaded to downloading and then to
 * installed or failed, with real files and loopback HTTP. A test asks Models for an operation
 * through update, reads the state at once to see the immediate effect, and calls settle when it
 * needs the download's outcome. The catalogue entries are built from the served bytes, so their
 * sizes and hashes match what the hubs send. The models folder follows an environment variable,
 * which is shared by the whole process, so setup and teardown must set and clear it around the
 * app's life.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "base/log.h"
#include "fenla_core/models.h"
#include "fenla_desktop/call/models.h"
#include "fenla_desktop/store/store.h"
#include "kiln/test/test_app.h"
#include "model_bytes.h"
#include "support/model_hub.h"

namespace fenla_desktop::models {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::hex_sha256;
using testing::random_bytes;
using fenla_stt::catalog::Model;

// A speech model and a voice-activity model served by two loopback hubs, and the app whose
// models folder is a folder of this test.
class ModelsStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs apart; removing the folder first clears what
    // an earlier process with the same id may have left.
    dir_ = fs::temp_directory_path() /
           ("fenla-model-states-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    setenv("FENLA_DATA_DIR", dir_.c_str(), 1);
    // Fixed seeds give the same bytes on each run. The sizes differ, so the total in Downloading
    // tells which files are counted: 230000 for both, 200000 for the speech model alone.
    speech_bytes_ = random_bytes(200000, 1);
    vad_bytes_ = random_bytes(30000, 2);
    speech_hub_.emplace("/fenla/speech/resolve/r/speech.gguf", speech_bytes_);
    vad_hub_.emplace("/fenla/vad/resolve/r/vad.gguf", vad_bytes_);
    speech_url_ = speech_hub_->url();
    vad_url_ = vad_hub_->url();
    speech_sha_ = hex_sha256(speech_bytes_);
    vad_sha_ = hex_sha256(vad_bytes_);
    speech_ = Model{"speech", "Speech", "us", "MIT", "small", {}, "speech.gguf",
                    speech_url_, speech_sha_, speech_bytes_.size()};
    vad_ = Model{"vad", "VAD", "us", "MIT", "vad", {}, "vad.gguf",
                 vad_url_, vad_sha_, vad_bytes_.size()};
    t_.emplace("models");
    models_ = Models::global(t_->app());
    // The voice-activity model must be replaced before the first download, or that download would
    // ask for the catalogue's own file instead of the one served here.
    models_->update(t_->app(), [&](Models& m, kiln::Context<Models>&) { m.set_vad_model(vad_); });
  }
  // No download thread of this test outlives it, as none outlives the program (main stops them).
  void TearDown() override {
    fenla_core::models::stop_all();
    // The entity handle goes before the app that owns its state, and the folder goes last, once no
    // download can still write to it.
    models_.reset();
    t_.reset();
    unsetenv("FENLA_DATA_DIR");
    fs::remove_all(dir_);
  }

  ModelState state() { return models_->read(t_->app()).state(speech_); }
  template <class F>
  void update(F f) {
    models_->update(t_->app(), [&](Models& m, kiln::Context<Models>& cx) { f(m, cx); });
  }
  // Runs the app until the speech model leaves Downloading (real seconds, bounded).
  ModelState settle() {
    const auto limit = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      // Advancing the app handles progress that has arrived, while the short real sleep below
      // gives the download thread time to produce more.
      t_->advance(20ms);
      auto s = state();
      if (!std::holds_alternative<Downloading>(s)) return s;
      if (std::chrono::steady_clock::now() > limit) {
        ADD_FAILURE() << "the download never ended";
        return s;
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  void put_vad() {
    fs::create_directories(store::models_dir());
    std::ofstream(store::models_dir() / "vad.gguf", std::ios::binary) << vad_bytes_;
  }

  fs::path dir_;
  std::string speech_bytes_, vad_bytes_, speech_url_, vad_url_, speech_sha_, vad_sha_;
  std::optional<support::ModelHub> speech_hub_, vad_hub_;
  Model speech_, vad_;
  std::optional<kiln::test::TestApp> t_;
  std::optional<kiln::Entity<Models>> models_;
};

TEST_F(ModelsStateTest, ADownloadFetchesTheMissingVoiceModelToo) {
  EXPECT_EQ(state(), ModelState(NotDownloaded{}));
  update([&](Models& m, auto& cx) { m.download(speech_, cx); });
  // Read before the app is advanced, so no bytes have been counted yet.
  EXPECT_EQ(state(), ModelState(Downloading{0, speech_bytes_.size() + vad_bytes_.size()}));
  EXPECT_EQ(settle(), ModelState(Installed{}));
  EXPECT_TRUE(fs::exists(store::models_dir() / "vad.gguf"));

  update([&](Models& m, auto& cx) { m.download(speech_, cx); });
  EXPECT_EQ(state(), ModelState(Installed{})) << "an installed model starts nothing";

  // The file is cut behind the back of Models, with no update, so the state has to come from the
  // file's size on disk.
  fs::resize_file(store::models_dir() / "speech.gguf", 10);
  EXPECT_EQ(state(), ModelState(NotDownloaded{})) << "a file of the wrong size is no model";
}

TEST_F(ModelsStateTest, WithTheVoiceModelThereOnlyTheSpeechModelCounts) {
  put_vad();
  update([&](Models& m, auto& cx) { m.download(speech_, cx); });
  EXPECT_EQ(state(), ModelState(Downloading{0, speech_bytes_.size()}));
  EXPECT_EQ(settle(), ModelState(Installed{}));

  update([&](Models& m, auto& cx) { m.remove(speech_, cx); });
  EXPECT_EQ(state(), ModelState(NotDownloaded{}));
  EXPECT_FALSE(fs::exists(store::models_dir() / "speech.gguf"));
  EXPECT_TRUE(fs::exists(store::models_dir() / "vad.gguf")) << "the voice model stays";
}

TEST_F(ModelsStateTest, AFailureIsShownUntilTheNextTryAndACancelLeavesNone) {
  put_vad();
  speech_hub_->fail_with({404});
  update([&](Models& m, auto& cx) { m.download(speech_, cx); });
  auto failed = settle();
  ASSERT_TRUE(std::holds_alternative<Failed>(failed));
  EXPECT_FALSE(std::get<Failed>(failed).message.empty());

  update([&](Models& m, auto& cx) { m.download(speech_, cx); });
  EXPECT_TRUE(std::holds_alternative<Downloading>(state())) << "a new try forgets the failure";
  update([&](Models& m, auto& cx) { m.cancel("speech", cx); });
  EXPECT_EQ(state(), ModelState(NotDownloaded{}));
  // Gives late progress from the cancelled download a chance to arrive; without it the second
  // check would repeat the first.
  t_->advance(100ms);
  EXPECT_EQ(state(), ModelState(NotDownloaded{})) << "nothing arrives after a cancel";
}

}  // namespace
}  // namespace fenla_desktop::models
