/*
 * Follows a stored summarizer id on its way to a request: effective_summarizer chooses which setup
 * counts, resolve_summarizer joins it with its provider's address, and request_setup turns the
 * result into a connection. The functions are called directly, with no window or Shell. The key
 * tests write to a keychain that is reset before and after, then look at the headers of a request
 * that is built but not sent. The rule they guard is that a key goes out only to the address it
 * was given for.
 */
#include "fenla_desktop/settings/summarizer.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "apple/security.h"
#include "base/http.h"
#include "fenla_desktop/settings/summaries.h"

namespace fenla_desktop::settings {
namespace {

using store::ConnectedProvider;
using store::ModelSetup;

TEST(SummarizerTest, TheMarkedSetupFallsBackToTheFirstThereIs) {
  struct Row {
    const char* name;
    std::vector<ConnectedProvider> providers;
    std::optional<std::uint64_t> stored;
    std::optional<std::uint64_t> marked;
  };
  // The first provider has no setups, so the fallback has to pass over it and land on 4, the first
  // setup of the second one. That is neither the first provider nor the last setup.
  const std::vector<ConnectedProvider> two = {{"openai", "", {}},
                                              {"anthropic", "", {{4, "a", {}}, {5, "b", {}}}},
                                              {"gemini", "", {{9, "g", {}}}}};
  const Row rows[] = {
      {"the stored one", two, 9, 9},
      {"none stored: the first of the first with any", two, std::nullopt, 4},
      {"a removed one stored", two, 77, 4},
      {"no setups", {{"openai", "", {}}}, 3, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    store::SummarySettings s;
    s.providers = row.providers;
    s.summarizer = row.stored;
    EXPECT_EQ(effective_summarizer(s), row.marked);
  }
}

TEST(SummarizerTest, ASetupResolvesWithItsAddress) {
  // The address of "openai" ends in two slashes and a space, so the spaces must be trimmed before
  // the slashes or the slashes would stay. "mystery" has an address and a setup, yet must not
  // resolve, because its provider is not built in.
  const std::vector<ConnectedProvider> providers = {
      {"mystery", "http://x", {{1, "m", {}}}},
      {"openai", "  http://127.0.0.1:9/v1// ", {{2, " gpt-5 ", "high"}}},
      {"anthropic", "", {{3, "claude", {}}}},
      {"custom", "", {{4, "local", {}}}},
  };
  struct Row {
    const char* name;
    std::uint64_t id;
    std::optional<std::string> address;  // none: does not resolve
  };
  const Row rows[] = {
      {"a provider that is not built in is skipped", 1, std::nullopt},
      {"the stored address, trimmed, without trailing slashes", 2, "http://127.0.0.1:9/v1"},
      {"the provider's own address", 3, "https://api.anthropic.com"},
      {"custom without an address", 4, ""},
      {"no such setup", 5, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = resolve_summarizer(providers, row.id);
    ASSERT_EQ(r.has_value(), row.address.has_value());
    // Rows that do not resolve have nothing more to compare, and going on would read an empty
    // optional.
    if (!r) continue;
    EXPECT_EQ(r->address, *row.address);
    EXPECT_EQ(r->id, row.id);
  }
  // Resolving leaves the model name as it was typed, spaces included; only request_setup trims it,
  // from " gpt-5 " to "gpt-5".
  auto gpt = resolve_summarizer(providers, 2);
  EXPECT_EQ(gpt->model, " gpt-5 ") << "kept as stored";
  EXPECT_EQ(gpt->effort, "high");
  EXPECT_EQ(request_setup(*gpt).model, "gpt-5");
}

class RequestSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keys written by an earlier test would otherwise count as given here.
    apple::control::reset_keychain();
    // Both may be set in the environment the tests are started from, and must not steer them.
    unsetenv("FENLA_DATA_DIR");
    unsetenv("LARKMOOT_DATA_DIR");
  }
  void TearDown() override { apple::control::reset_keychain(); }
  // Whether a request the connection makes to its own address carries the key.
  static bool sends_key(const fenla_core::summarize::Connection& c) {
    base::http::Request r;
    r.url = c.base_url + "/models";
    auto out = fenla_core::summarize::authorized(std::move(r), c);
    return out.headers.contains("Authorization") || out.headers.contains("x-api-key") ||
           out.headers.contains("x-goog-api-key");
  }
};

TEST_F(RequestSetupTest, AKeyGoesOnlyWhereItWasGivenFor) {
  ASSERT_TRUE(summaries::write_key("openai", "sk-openai").ok());
  // The custom provider has no fixed address, so its entry holds the origin the key was given for,
  // a newline, and then the key.
  ASSERT_TRUE(summaries::write_key("custom", "http://127.0.0.1:8080\nsk-custom").ok());
  struct Row {
    const char* name;
    ConnectedProvider provider;
    bool key_sent;
  };
  const Row rows[] = {
      {"a built-in provider at its own address", {"openai", "", {{1, "m", {}}}}, true},
      {"a built-in provider sent elsewhere by the settings file",
       {"openai", "http://127.0.0.1:9/v1", {{1, "m", {}}}}, false},
      {"custom at the origin of its key", {"custom", "http://127.0.0.1:8080/v1", {{1, "m", {}}}},
       true},
      {"custom moved to another host", {"custom", "http://127.0.0.2:8080/v1", {{1, "m", {}}}},
       false},
      {"a provider without a key", {"anthropic", "", {{1, "m", {}}}}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row's provider holds one setup with id 1, so resolving must succeed before the key is
    // looked at.
    auto resolved = resolve_summarizer({row.provider}, 1);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(sends_key(request_setup(*resolved)), row.key_sent);
  }
}

// Ids are matched with their case, and one without a label is shown as it is: "high" becomes
// "High", while "HIGH" and "turbo" come back unchanged.
TEST(SummarizerTest, EffortLabels) {
  const std::pair<const char*, const char*> rows[] = {
      {"minimal", "Minimal"}, {"low", "Low"},           {"medium", "Medium"}, {"high", "High"},
      {"xhigh", "Extra high"}, {"max", "Max"},          {"none", "No thinking"},
      {"turbo", "turbo"},      {"HIGH", "HIGH"},
  };
  for (const auto& [id, label] : rows) EXPECT_EQ(effort_label(id), label) << id;
}

}  // namespace
}  // namespace fenla_desktop::settings
