/*
 * Checks how provider keys are stored in the Keychain, read back and matched to addresses, with
 * the Keychain replaced by a controllable one that can be emptied or told to fail. An item's
 * account is built from the provider and the data directory override, and its value is a key,
 * optionally preceded by an origin and a newline. Reading splits that value, the address check
 * decides whether the key may be sent, and Summaries caches the resulting state. The fixture
 * clears the Keychain and the override variables around each test, because both outlive a single
 * test in the process.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "apple/security.h"
#include "fenla_desktop/settings/summaries.h"
#include "fenla_desktop/shell/keychain.h"
#include "kiln/test/test_app.h"

namespace fenla_desktop::summaries {
namespace {

class ProviderKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    apple::control::reset_keychain();
    unsetenv("FENLA_DATA_DIR");
    unsetenv("LARKMOOT_DATA_DIR");
  }
  void TearDown() override {
    apple::control::reset_keychain();
    unsetenv("FENLA_DATA_DIR");
    unsetenv("LARKMOOT_DATA_DIR");
  }
  static void store(std::string_view provider, std::string_view value) {
    // Writes the raw value past write_key, so that tests can store malformed items and ones with
    // an origin.
    ASSERT_EQ(keychain::write(kKeyService, key_account(provider), value), keychain::kSuccess);
  }
};

TEST_F(ProviderKeysTest, TheAccountFollowsTheDataDirectoryOverride) {
  struct Row {
    const char* name;
    const char* fenla;     // null: unset
    const char* larkmoot;  // null: unset
    std::string account;
  };
  const Row rows[] = {
      {"no override", nullptr, nullptr, "openai:"},
      {"an empty override still wins", "", "/old", "openai:"},
      {"the override", "/d", "/old", "openai:/d"},
      {"the former override", nullptr, "/old", "openai:/old"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.fenla ? setenv("FENLA_DATA_DIR", row.fenla, 1) : unsetenv("FENLA_DATA_DIR");
    row.larkmoot ? setenv("LARKMOOT_DATA_DIR", row.larkmoot, 1) : unsetenv("LARKMOOT_DATA_DIR");
    EXPECT_EQ(key_account("openai"), row.account);
  }
}

TEST_F(ProviderKeysTest, StoredValuesReadAsKeysAndStates) {
  struct Row {
    const char* name;
    std::optional<std::string> value;  // none: no item
    std::optional<StoredKey> read;
    KeyState state;
  };
  // The part before the newline is the origin, the part after it the key. So "k\n" is an origin
  // without a key and counts as absent, whereas an empty origin still differs from having none.
  const Row rows[] = {
      {"no item", std::nullopt, std::nullopt, Absent{}},
      {"empty", "", std::nullopt, Absent{}},
      {"a key alone", "k", StoredKey{"k", std::nullopt}, Unbound{}},
      {"an origin and a key", "o\nk", StoredKey{"k", "o"}, BoundTo{"o"}},
      {"an empty origin", "\nk", StoredKey{"k", ""}, BoundTo{""}},
      {"nothing after the newline", "k\n", std::nullopt, Absent{}},
      {"not UTF-8", std::string("k\xff", 2), std::nullopt, Absent{}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    apple::control::reset_keychain();
    if (row.value) store("openai", *row.value);
    EXPECT_EQ(read_key("openai"), row.read);
    // A new object for each row, because one that has already been asked would answer from its
    // cache.
    Summaries fresh;
    EXPECT_EQ(fresh.key("openai"), row.state);
  }
  apple::control::reset_keychain();
  store("openai", "k");
  apple::control::inject_status(apple::control::SecCall::copy_matching, -25308);
  EXPECT_EQ(read_key("openai"), std::nullopt) << "a read error counts as no key";
}

TEST_F(ProviderKeysTest, ACustomKeyGoesOnlyToItsOrigin) {
  store("custom", "http://127.0.0.1:8080\nsk-custom");
  store("openai", "https://elsewhere.example\nsk-openai");
  struct Row {
    const char* name;
    const char* provider;
    const char* address;
    std::optional<std::string> key;
  };
  // An origin is scheme, host and port; the path does not matter. The comparison applies to the
  // custom provider, while the openai item is used although its stored origin differs from the
  // address.
  const Row rows[] = {
      {"its origin", "custom", "http://127.0.0.1:8080/v1", "sk-custom"},
      {"another path of the same origin", "custom", "http://127.0.0.1:8080/other/", "sk-custom"},
      {"another host", "custom", "http://127.0.0.2:8080/v1", std::nullopt},
      {"another port", "custom", "http://127.0.0.1:8081/v1", std::nullopt},
      {"no address", "custom", "", std::nullopt},
      {"a built-in provider whatever its item says", "openai", "https://api.openai.com/v1",
       "sk-openai"},
      {"no key saved", "anthropic", "https://api.anthropic.com", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(key_for_address(row.provider, row.address), row.key);
  }
  apple::control::reset_keychain();
  store("custom", "sk-unbound");
  EXPECT_EQ(key_for_address("custom", "http://127.0.0.1:8080/v1"), std::nullopt)
      << "a custom key without an origin goes nowhere";
}

TEST_F(ProviderKeysTest, ARemovalThatFailedLeavesTheKeySaved) {
  store("openai", "sk-1");
  // The injected status is used up by one call: this removal fails, and the next one below goes
  // through.
  apple::control::inject_status(apple::control::SecCall::delete_item, keychain::kUserCanceled);
  auto removed = delete_key("openai");
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().to_string(), keychain::message(keychain::kUserCanceled));
  EXPECT_EQ(key_for_address("openai", "https://api.openai.com/v1"), "sk-1")
      << "the key is still there and still sent";

  EXPECT_TRUE(delete_key("openai").ok());
  EXPECT_EQ(read_key("openai"), std::nullopt);
  EXPECT_TRUE(delete_key("openai").ok()) << "a missing item counts as removed";

  // The item was removed above, yet the status injected for the update comes back: a write tries
  // to update even when there is nothing to replace.
  apple::control::inject_status(apple::control::SecCall::update, keychain::kUserCanceled);
  auto written = write_key("openai", "sk-2");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().to_string(), keychain::message(keychain::kUserCanceled));
  EXPECT_TRUE(write_key("openai", "sk-3").ok());
  EXPECT_TRUE(write_key("openai", "sk-4").ok()) << "a second save replaces the first";
  // write_key was given no origin, so the item reads back with none.
  EXPECT_EQ(read_key("openai"), (StoredKey{"sk-4", std::nullopt}));
}

TEST_F(ProviderKeysTest, TheCacheReadsOnceAndFollowsSavesAndRemovals) {
  kiln::test::TestApp t("summaries-keys");
  store("openai", "sk");
  auto summaries = t->new_entity(Summaries{});
  int notified = 0;
  auto watch = t->observe(summaries, [&](kiln::Entity<Summaries>, kiln::App&) { ++notified; });
  summaries.update(t.app(), [&](Summaries& s, kiln::Context<Summaries>& cx) {
    EXPECT_EQ(s.key("openai"), KeyState(Unbound{}));
    EXPECT_EQ(s.key("custom"), KeyState(Absent{}));
    // Empties the Keychain behind the cache's back; the answer below can then come from memory
    // alone.
    apple::control::reset_keychain();
    EXPECT_EQ(s.key("openai"), KeyState(Unbound{})) << "the Keychain is read once a run";
    // Changes the remembered state and not the Keychain, which is still empty when BoundTo is read
    // further down.
    s.remember_key("custom", "http://127.0.0.1:1", cx);
    s.forget_key("openai", cx);
  });
  t.run_until_parked();
  // At least one, since the two changes in a single update may be reported together.
  EXPECT_GE(notified, 1);
  summaries.update(t.app(), [&](Summaries& s, kiln::Context<Summaries>&) {
    EXPECT_EQ(s.key("custom"), KeyState(BoundTo{"http://127.0.0.1:1"}));
    EXPECT_EQ(s.key("openai"), KeyState(Absent{}));
  });
}

}  // namespace
}  // namespace fenla_desktop::summaries
