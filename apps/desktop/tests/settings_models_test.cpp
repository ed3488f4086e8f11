// The Transcription tab's model rows over real downloads from a loopback model hub: the catalogue's
// models keep their names and sizes, their files come from the hub.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "fenla_core/models.h"
#include "fenla_desktop/call/models.h"
#include "fenla_desktop/settings/settings.h"
#include "model_bytes.h"
#include "settings_harness.h"
#include "support/model_hub.h"

namespace fenla_desktop::settings {
namespace {

using namespace std::chrono_literals;
using testing::hex_sha256;
using testing::random_bytes;
using fenla_stt::catalog::Model;
constexpr const char* kParakeet = "parakeet-tdt-0.6b-v3";

// Where each catalogue file is fetched from in this test: the hub, with the hub's checksum.
struct Served {
  std::string bytes;
  std::string sha;
  std::optional<support::ModelHub> hub;
  std::string url;
  Model model;
};

class ModelRowsTest : public SettingsWindowTest {
 protected:
  void SetUp() override {
    SettingsWindowTest::SetUp();
    serve(speech_, fenla_stt::catalog::for_language("en"), 1);
    serve(vad_, fenla_stt::catalog::vad(), 2);
    models::Models::global(t_->app())
        .update(t_->app(), [this](models::Models& m, kiln::Context<models::Models>&) {
          m.set_downloader([this](const Model& model, std::filesystem::path dir) {
            const Served& s = model.id == vad_.model.id ? vad_ : speech_;
            return fenla_core::models::download(s.model, std::move(dir));
          });
        });
  }
  // No download thread of this test runs on past it.
  void TearDown() override {
    fenla_core::models::stop_all();
    SettingsWindowTest::TearDown();
  }
  void serve(Served& s, const Model& catalogue, unsigned seed) {
    s.bytes = random_bytes(100000, seed);
    s.sha = hex_sha256(s.bytes);
    s.hub.emplace("/fenla/" + std::string(catalogue.id) + "/" + std::string(catalogue.file),
                  s.bytes);
    s.url = s.hub->url();
    s.model = catalogue;
    s.model.url = s.url;
    s.model.sha256 = s.sha;
    s.model.size = s.bytes.size();
  }
  models::ModelState state() {
    return models::Models::global(t_->app())
        .read(t_->app())
        .state(fenla_stt::catalog::for_language("en"));
  }
  std::string status(kiln::test::TestWindow& w) {
    return w.get(std::string("model-status-") + kParakeet).text;
  }
  // Runs the app until the download ends (real seconds, bounded).
  void settle() {
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (std::holds_alternative<models::Downloading>(state())) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the download never ended";
      t_->advance(20ms);
      std::this_thread::sleep_for(1ms);
    }
    t_->run_until_parked();
  }

  Served speech_, vad_;
};

TEST_F(ModelRowsTest, ADownloadCountsTheVoiceModelAndCanBeCancelledAndResumed) {
  speech_.hub->hold(true);  // a quick machine could finish it before the cancel
  auto w = open(std::nullopt);
  w.click(std::string("download-") + kParakeet);
  const auto& parakeet = fenla_stt::catalog::for_language("en");
  ASSERT_TRUE(std::holds_alternative<models::Downloading>(state()));
  const auto total = std::get<models::Downloading>(state()).total;
  EXPECT_EQ(total, parakeet.size + 1241056) << "the missing voice model counts too";
  EXPECT_EQ(status(w), "Downloading · 0%");
  w.snapshot("downloading-hub");

  w.click(std::string("cancel-") + kParakeet);
  EXPECT_EQ(status(w), "Not downloaded");
  speech_.hub->hold(false);
  w.click(std::string("download-") + kParakeet);
  EXPECT_TRUE(std::holds_alternative<models::Downloading>(state())) << "resumed";
  settle();
  EXPECT_TRUE(std::filesystem::exists(store::models_dir() / std::string(parakeet.file)));
}

TEST_F(ModelRowsTest, ADamagedFileFailsInTheWarningColourAndOffersTheDownloadAgain) {
  speech_.sha = hex_sha256("something else");  // the record views the text it keeps
  speech_.model.sha256 = speech_.sha;
  auto w = open(std::nullopt);
  w.click(std::string("download-") + kParakeet);
  settle();
  const std::string prefix = "Download failed: the file is damaged (checksum ";
  EXPECT_EQ(status(w).substr(0, prefix.size()), prefix) << status(w);
  EXPECT_TRUE(status(w).ends_with("); try again")) << status(w);
  EXPECT_EQ(w.get(std::string("model-status-") + kParakeet).text_color(), kiln::rgb(0xFF8A80));
  EXPECT_TRUE(w.find(std::string("download-") + kParakeet));
}

}  // namespace
}  // namespace fenla_desktop::settings
