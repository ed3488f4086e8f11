// Secrets stay in the Keychain: a whole session (signing in by e-mailed code, a call, a
// recording, a summary with a provider's key) with every log line down to trace written to the
// program's log file and the Keychain in its private file there (as the Linux run keeps it), after
// which no file in the data folder holds the session token, the media server's token or the
// provider's key.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "apple/security.h"
#include "base/log.h"
#include "call/app_fixture.h"
#include "fenla_desktop/settings/summaries.h"
#include "fenla_desktop/settings/summarizer.h"
#include "fenla_desktop/shell/keychain.h"
#include "fenla_desktop/sign_in/sign_in_window.h"
#include "sim_product/server.h"
#include "support/providers.h"

namespace fenla_desktop {
namespace {

namespace fs = std::filesystem;

constexpr const char* kProviderKey = "sk-secret-provider-key-5f1c";

class Secrets : public scenario::AppInRoom {
 protected:
  Secrets()
      : AppInRoom({.folder = "fenla-secrets",
                   .guest_email = "ann@example.com",
                   .guest_name = "Ann Lee",
                   .pictures = true,
                   .patience = std::chrono::seconds(60)}) {}

  // Every line at every level goes to the log file in the data folder, as the program's would.
  void before_app() override {
    log_file_ = dir_ / "data" / "Logs" / "fenla.log";
    base::log::Options options;
    options.default_filter = "trace";
    options.terminal = base::log::Terminal::none;
    options.file = log_file_.string();
    ASSERT_TRUE(base::log::init(options).ok());
    keychain_file_ = dir_ / "data" / "keychain";
    fs::create_directories(keychain_file_.parent_path());
    apple::control::use_file(keychain_file_.string());
  }
  void TearDown() override {
    settings::set_provider_base("openai", "");
    AppInRoom::TearDown();
    apple::control::reset_keychain();
    base::log::Options quiet;
    quiet.terminal = base::log::Terminal::none;
    (void)base::log::init(quiet);
    base::log::shutdown();
  }

  std::optional<kiln::WindowId> sign_in_window() {
    for (auto id : t_->app().windows()) {
      auto* w = t_->app().window(id);
      if (w && !w->removed() &&
          std::any_cast<kiln::Entity<sign_in::SignInWindow>>(&w->root().handle))
        return id;
    }
    return std::nullopt;
  }
  const sign_in::SignInWindow& sign_in_view(kiln::WindowId id) {
    return std::any_cast<kiln::Entity<sign_in::SignInWindow>>(&t_->app().window(id)->root().handle)
        ->read(t_->app());
  }
  const Shell& shell() { return shell_.read(t_->app()); }

  fs::path log_file_;
  fs::path keychain_file_;
};

// The regular files under `folder` holding `needle`, by path.
std::vector<std::string> files_holding(const fs::path& folder, const std::string& needle) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    if (bytes.find(needle) != std::string::npos) found.push_back(entry.path().string());
  }
  return found;
}

TEST_F(Secrets, NoTokenOrKeyIsWrittenToTheLogOrTheDataFolder) {
  const std::string first_token = me_.token;
  // Signed out, then in again through the window with the mailed code.
  shell_.update(t_->app(), [](Shell& s, kiln::Context<Shell>& cx) {
    s.sign_out(cx);
    s.request_sign_in(cx);
  });
  t_->run_until_parked();
  const auto window = sign_in_window();
  ASSERT_TRUE(window);
  {
    kiln::test::TestWindow w(*t_, *window);
    w.type_text("me@example.com");
    w.mouse_exit();
    w.click("continue");
  }
  ASSERT_TRUE(pump_until([&] { return sign_in_view(*window).code_step; }, "the code step"));
  const auto code = product_->last_code("me@example.com");
  ASSERT_TRUE(code);
  kiln::test::TestWindow(*t_, *window).type_text(*code);
  ASSERT_TRUE(pump_until([&] { return shell().session.token.has_value(); }, "signed in"));
  const std::string session_token = *shell().session.token;
  ASSERT_NE(session_token, first_token);

  // The call's media token is one the test knows: the server's own answer to this account's
  // join, played back to the app.
  auto joined = request(session_token, "POST", "/join", scenario::Json{{"room", room_}});
  ASSERT_TRUE(joined.ok()) << joined.error().to_string();
  const std::string media_token = (*joined)["token"].get<std::string>();
  product_->script("POST", "/api/join",
                   ::sim::product::Scripted{.body = joined->dump(), .times = 1});

  connected();
  ASSERT_NO_FATAL_FAILURE(record_audio());
  const auto recording = call().recording->path;
  ASSERT_TRUE(recording);
  t_->advance(std::chrono::seconds(2));
  with([](call::Call& c, kiln::Context<call::Call>& cx) { c.leave_now(cx); });
  ASSERT_TRUE(pump_advancing([&] { return !current(); }, "the call finished"));
  ASSERT_TRUE(pump_until([&] { return fs::exists(*recording); }, "the recording on disk"));
  ASSERT_EQ(shell().store.history.size(), 1u);

  // A summary by the provider stand-in with its key from the Keychain.
  support::ChatCompletionsProvider provider;
  provider.answer(support::ChatCompletionsProvider::completion("Agreed on the plan."));
  settings::set_provider_base("openai", provider.base());
  ASSERT_EQ(keychain::write(summaries::kKeyService, summaries::key_account("openai"), kProviderKey),
            keychain::kSuccess);
  shell_.update(t_->app(), [](Shell& s, kiln::Context<Shell>&) {
    s.store.summaries.providers.push_back({"openai", "", {{7, "gpt-test", std::nullopt}}});
    s.store.history[0].transcript = {{5000, "Me Myself", true, "the plan is fine"}};
  });
  const auto& item = shell().store.history[0];
  const summaries::CallKey key{item.room_id, item.started};
  auto jobs = summaries::Summaries::global(t_->app());
  jobs.update(t_->app(), [&](summaries::Summaries& s, kiln::Context<summaries::Summaries>& cx) {
    s.start(key, cx);
  });
  ASSERT_TRUE(pump_until([&] { return !jobs.read(t_->app()).job(key); }, "the summary"));
  ASSERT_TRUE(shell().store.history[0].summary);
  ASSERT_EQ(provider.requests().size(), 1u);
  EXPECT_EQ(provider.requests()[0].header("Authorization"), std::string("Bearer ") + kProviderKey)
      << "the key went where it belongs";

  // Everything written down so far is on disk.
  base::log::shutdown();
  const fs::path data = dir_ / "data";
  ASSERT_GT(fs::file_size(log_file_), 0u);
  EXPECT_FALSE(files_holding(data, "Agreed on the plan.").empty())
      << "the search finds what the store holds";
  struct Secret {
    const char* name;
    std::string value;
  };
  const Secret secrets[] = {
      {"the first session token", first_token},
      {"the session token", session_token},
      {"the media token", media_token},
      {"the provider key", kProviderKey},
  };
  // The Keychain's private file keeps its items encoded, so no raw secret is in it either.
  ASSERT_TRUE(fs::exists(keychain_file_));
  EXPECT_EQ(fs::status(keychain_file_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  for (const auto& secret : secrets) {
    SCOPED_TRACE(secret.name);
    ASSERT_GE(secret.value.size(), 16u);
    EXPECT_EQ(files_holding(data, secret.value), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace fenla_desktop
