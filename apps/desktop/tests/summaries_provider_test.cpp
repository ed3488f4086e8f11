// Summary jobs on the real request path, against a loopback OpenAI-compatible provider.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "apple/security.h"
#include "data_dir.h"
#include "fenla_desktop/settings/summaries.h"
#include "fenla_desktop/settings/summarizer.h"
#include "fenla_desktop/shell/keychain.h"
#include "fenla_desktop/shell/shell.h"
#include "kiln/test/test_app.h"
#include "support/providers.h"

namespace fenla_desktop::summaries {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::ChatCompletionsProvider;

// Owns the loopback provider, data folder, app and entities of one test. SetUp prepares the
// settings, start_with runs one summary job to its end, and the tests compare what the provider
// received with what the shell stored.
class ProviderJobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_.emplace("fenla-provider-jobs");
    // Emptied first, so the openai key written below is the only one a test can find.
    apple::control::reset_keychain();
    settings::set_provider_base("openai", own_.base());
    ASSERT_EQ(keychain::write(kKeyService, key_account("openai"), "sk-o"), keychain::kSuccess);
    t_.emplace("provider-jobs");
  }
  // Entities go before the app that created them. The provider base and the keychain live outside
  // the fixture, so they are reset here to keep them from reaching the next test.
  void TearDown() override {
    summaries_.reset();
    shell_.reset();
    t_.reset();
    settings::set_provider_base("openai", "");
    apple::control::reset_keychain();
    data_.reset();
  }
  // One past call with a transcript; the provider's address as the store gives it.
  void start_with(std::string base_url) {
    store::Store s;
    // With an empty base_url the request goes to the base set in SetUp, which is own_; any other
    // address is used as it stands.
    s.summaries.providers.push_back({"openai", std::move(base_url), {{7, "gpt-test", std::nullopt}}});
    item_.room_id = "r1";
    item_.room_name = "Weekly";
    item_.started = 1700000700;
    // 3725 s is 1 h 2 min 5 s; the request drops the seconds and says "(1 h 2 min)".
    item_.duration_secs = 3725;
    item_.people = {"Ann Lee", "Bob"};
    item_.transcript = {{5000, "Ann Lee", false, "hi"}};
    s.history.push_back(item_);
    auth::Session session;
    session.name = "Me Myself";
    shell_ = (*t_)->new_entity(Shell(std::move(s), session));
    (*t_)->set_global(GlobalShell{*shell_});
    summaries_ = Summaries::global(t_->app());
    summaries_->update(t_->app(), [&](Summaries& s, kiln::Context<Summaries>& cx) {
      s.start({item_.room_id, item_.started}, cx);
    });
    const auto limit = std::chrono::steady_clock::now() + 20s;
    // The job can be read until it has finished. The answer comes over a real connection, so
    // running the app's tasks once is not enough: the loop alternates them with short sleeps and
    // gives up after 20 s.
    while (summaries_->read(t_->app()).job({item_.room_id, item_.started})) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the summary never came back";
      t_->run_until_parked();
      std::this_thread::sleep_for(2ms);
    }
  }
  const store::HistoryItem& stored() { return shell_->read(t_->app()).store.history.at(0); }
  // Takes either spelling of the header name; nullopt means that no such header was sent.
  static std::optional<std::string> authorization(const support::ReceivedRequest& r) {
    for (const auto& [name, value] : r.headers)
      if (name == "Authorization" || name == "authorization") return value;
    return std::nullopt;
  }

  ChatCompletionsProvider own_;
  std::optional<testing::DataDir> data_;
  std::optional<kiln::test::TestApp> t_;
  std::optional<kiln::Entity<Shell>> shell_;
  std::optional<kiln::Entity<Summaries>> summaries_;
  store::HistoryItem item_;
};

TEST_F(ProviderJobsTest, TheProviderGetsTheCallAndItsAnswerIsStored) {
  own_.answer(ChatCompletionsProvider::completion("Decided things."));
  start_with("");
  const auto requests = own_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(authorization(request), "Bearer sk-o");
  for (const char* part : {"Call: Weekly", "(1 h 2 min)", "People: Me Myself, Ann Lee, Bob",
                           "[22:25] Ann Lee: hi"}) {
    EXPECT_NE(request.body.find(part), std::string::npos) << part << " in " << request.body;
  }
  ASSERT_TRUE(stored().summary);
  EXPECT_EQ(stored().summary->text, "Decided things.");
}

// The stored entry has the same provider id but another address: its request must still arrive
// there, without the key, and own_ must see nothing.
TEST_F(ProviderJobsTest, AnAddressFromTheStoreNeverGetsTheBuiltInKey) {
  ChatCompletionsProvider stranger;
  stranger.answer(ChatCompletionsProvider::completion("Hello."));
  start_with(stranger.base());
  ASSERT_EQ(stranger.requests().size(), 1u);
  EXPECT_EQ(authorization(stranger.requests()[0]), std::nullopt);
  EXPECT_TRUE(own_.requests().empty());
}

}  // namespace
}  // namespace fenla_desktop::summaries
