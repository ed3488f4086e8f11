// Updates: the origin update addresses use, the rewritten feed and download addresses, the waits
// before scheduled checks, the menu item, and archives that must carry a valid signature.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cmath>
#include <limits>
#include <mutex>

#include "apple/sparkle.h"
#include "base/json.h"
#include "base/log.h"
#include "fenla_core/failover.h"
#include "fenla_core/http.h"
#include "fenla_desktop/shell/start.h"
#include "fenla_desktop/shell/update.h"
#include "shell_harness.h"
#include "support/product_server.h"

namespace fenla_desktop::update {
namespace {

using namespace std::chrono_literals;
namespace http = fenla_core::http;

TEST(UpdateAddresses, OnlyTheDefaultOriginsDownloadsMove) {
  struct Row {
    const char* address;
    const char* origin;
    std::optional<std::string> want;
  };
  const Row rows[] = {
      {"https://fenlameet.com/download/", "https://fenlameet.app",
       "https://fenlameet.app/download/"},
      {"https://fenlameet.com/download/mac/Fenla-0.8.zip", "https://r.example//",
       "https://r.example/download/mac/Fenla-0.8.zip"},
      {"https://fenlameet.com/download", "https://fenlameet.app", std::nullopt},
      {"https://fenlameet.com/downloads/x", "https://fenlameet.app", std::nullopt},
      {"https://other.example/download/x", "https://fenlameet.app", std::nullopt},
      {"https://FENLAMEET.COM/download/x", "https://fenlameet.app", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.address);
    EXPECT_EQ(rewrite_address(row.address, row.origin), row.want);
  }
}

TEST(UpdateAddresses, TheOriginIsChosenEightSecondsBeforeACheck) {
  struct Row {
    double delay;
    std::chrono::nanoseconds want;
  };
  // The wait is the delay less eight seconds: 3600 gives 3592 s and 8.5 gives 500 ms. Anything at
  // or below eight, negatives included, gives no wait. NaN, infinity and 1e300 have no nanosecond
  // count that fits, so they also give zero and are not converted.
  const Row rows[] = {{5, 0ns},
                      {8, 0ns},
                      {3600, 3592s},
                      {8.5, 500ms},
                      {-3, 0ns},
                      {std::nan(""), 0ns},
                      {std::numeric_limits<double>::infinity(), 0ns},
                      {1e300, 0ns}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.delay);
    EXPECT_EQ(recheck_wait(row.delay), row.want);
  }
}

// Health answers by origin, counted; nothing else is sent.
struct ScriptedHealth : http::Transport {
  base::async::Task<base::Result<base::json::Value>> send(std::string, http::Call) override {
    co_return base::Error("not used");
  }
  // The question is recorded before it is answered, so an unhealthy origin counts as asked too.
  // The lock is held across no suspension point.
  base::async::Task<bool> check_health(std::string origin) override {
    std::lock_guard lock(m);
    asked.push_back(origin);
    // Looks the origin up before indexing, so an unlisted one is unhealthy and is not added to the
    // map.
    co_return healthy.contains(origin) && healthy[origin];
  }
  // Returns a copy made under the lock, so a test can compare it while later checks add to the
  // list.
  std::vector<std::string> asked_now() {
    std::lock_guard lock(m);
    return asked;
  }
  std::mutex m;
  std::map<std::string, bool> healthy;
  std::vector<std::string> asked;
};

// Forwards the product origins' health checks to loopback servers.
struct LoopbackHealth : http::Transport {
  base::async::Task<base::Result<base::json::Value>> send(std::string, http::Call) override {
    co_return base::Error("not used");
  }
  // Anything but the default origin goes to the reserve server. The two addresses therefore have
  // to be filled in before the first check.
  base::async::Task<bool> check_health(std::string origin) override {
    co_return co_await http::http_transport()->check_health(
        origin == kDefaultOrigin ? main_origin : reserve_origin);
  }
  std::string main_origin, reserve_origin;
};

TEST(UpdateOrigin, TheBuiltInPairIsCheckedOnLoopback) {
  auto rt = std::move(http::runtime()).value();
  support::ProductServer main, reserve;
  auto transport = std::make_shared<LoopbackHealth>();
  transport->main_origin = main.origin();
  transport->reserve_origin = reserve.origin();
  // The record is built with the real product origins, and only the transport underneath sends
  // their checks to the local servers.
  auto record =
      http::Failover::make(std::string(kDefaultOrigin), std::string(kReserveOrigin), transport);
  const std::string fallback = "https://fallback.example";
  // The servers are taken down one by one to walk the order of choice: the default origin, then
  // the reserve, then the given fallback.
  EXPECT_EQ(*rt.block_on(update_origin(record, fallback)), kDefaultOrigin);
  main.set_healthy(false);
  EXPECT_EQ(*rt.block_on(update_origin(record, fallback)), kReserveOrigin);
  reserve.set_healthy(false);
  EXPECT_EQ(*rt.block_on(update_origin(record, fallback)), fallback);
}

TEST(UpdateOrigin, AReserveFromTheCommandLineIsNeverUsedNorChecked) {
  auto rt = std::move(http::runtime()).value();
  auto health = std::make_shared<ScriptedHealth>();
  // Marked healthy so that it would win if it were ever asked; only the rule against it keeps it
  // out.
  health->healthy["https://r.example"] = true;
  const struct {
    const char* name;
    std::shared_ptr<http::Failover> record;
  } rows[] = {
      {"--reserve", http::Failover::make(std::string(kDefaultOrigin), "https://r.example", health)},
      {"--server and --reserve",
       http::Failover::make("https://a.example", "https://r.example", health)},
      {"no record", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The same address is also the fallback, and still the default origin comes back. The fallback
    // counts only when the record holds the built-in pair.
    EXPECT_EQ(*rt.block_on(update_origin(row.record, "https://r.example")), kDefaultOrigin);
  }
  // Refusing the answer is not enough: no origin may even be contacted for these records.
  EXPECT_TRUE(health->asked_now().empty());
}

// A key pair made for the test, and signatures with it.
struct Signer {
  // Makes a new Ed25519 pair each time, so two signers never share a key. The raw public key is 32
  // bytes, the form archive_verifies takes.
  Signer() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    size_t len = 32;
    pub.resize(32);
    EVP_PKEY_get_raw_public_key(key, pub.data(), &len);
  }
  ~Signer() { EVP_PKEY_free(key); }
  std::vector<uint8_t> sign(const std::vector<uint8_t>& data) const {
    // An Ed25519 signature is always 64 bytes.
    std::vector<uint8_t> sig(64);
    size_t len = sig.size();
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // Ed25519 hashes the message itself, so no digest is named, and the data must go through the
    // one-shot EVP_DigestSign and not in pieces.
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(md, sig.data(), &len, data.data(), data.size());
    EVP_MD_CTX_free(md);
    return sig;
  }
  EVP_PKEY* key = nullptr;
  std::vector<uint8_t> pub;
};

TEST(UpdateArchive, OnlyASignatureOfTheKeyVerifies) {
  Signer signer, other;
  const std::vector<uint8_t> archive = {'P', 'K', 3, 4, 1, 2, 3};
  auto sig = signer.sign(archive);
  EXPECT_TRUE(archive_verifies(archive, sig, signer.pub));
  auto tampered = archive;
  // Flips a single bit of the last byte, the smallest change that the signature has to notice.
  tampered.back() ^= 1;
  EXPECT_FALSE(archive_verifies(tampered, sig, signer.pub));
  // A well-formed signature over the same bytes, but from another key.
  EXPECT_FALSE(archive_verifies(archive, other.sign(archive), signer.pub));
  EXPECT_FALSE(archive_verifies(archive, sig, {}));
  // One byte short, 63 in place of 64, must be a plain refusal and not an error. The empty key
  // above is treated the same way.
  EXPECT_FALSE(
      archive_verifies(archive, std::vector<uint8_t>(sig.begin(), sig.end() - 1), signer.pub));
}

// The base64 of `bytes`, as a bundle declares its key.
std::string base64(const std::vector<uint8_t>& bytes) {
  // Four characters for each three bytes begun, plus one for the zero byte that EVP_EncodeBlock
  // writes at the end. For a 32-byte key that is 4 * 11 + 1 = 45.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  // The returned length leaves out the closing zero byte, so resizing to it, 44 for a key, drops
  // that byte from the string.
  out.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), int(bytes.size())));
  return out;
}

TEST(UpdateKey, IsTheBundlesDeclaredEd25519Key) {
  Signer signer;
  // An absent value leaves the entry out of the bundle altogether. The faulty rows expect an empty
  // key, which start_updates takes as none declared. The row that is not base64 has the 44
  // characters of a real key, so its length alone cannot give it away.
  struct Row {
    const char* name;
    std::optional<std::any> value;
    std::vector<uint8_t> key;
  } rows[] = {
      {"declared", std::any(apple::NSString(base64(signer.pub))), signer.pub},
      {"none", std::nullopt, {}},
      {"not text", std::any(true), {}},
      {"too short", std::any(apple::NSString(base64({1, 2, 3}))), {}},
      {"not base64", std::any(apple::NSString(std::string(43, '*') + "=")), {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    apple::control::BundleSetup bundle;
    bundle.identifier = "com.fenla.desktop";
    if (row.value) bundle.info[kKeyInfoKey] = *row.value;
    apple::control::set_main_bundle(bundle);
    EXPECT_EQ(bundle_key(), row.key);
  }
  // The main bundle is shared by the whole process, so the last row's bundle is removed for the
  // tests that follow.
  apple::control::reset_foundation();
}

// Runs the updater against a scripted Sparkle, with the default origin down and the reserve up, so
// that a rewritten address can be told from an untouched one. State is reset on both sides of a
// test because the updater, Sparkle and the menu bar are global.
struct Updater : testing::ShellFixture {
  Updater() {
    apple::control::sparkle::reset();
    reset_updater();
    apple::NSApplication::sharedApplication()->setMainMenu(nullptr);
    health->healthy[std::string(kDefaultOrigin)] = false;
    health->healthy[std::string(kReserveOrigin)] = true;
  }
  ~Updater() override {
    apple::NSApplication::sharedApplication()->setMainMenu(nullptr);
    reset_updater();
    apple::control::sparkle::reset();
  }
  // Starts the updater as a task of the app and returns once it has nothing more to do. The key is
  // captured by value, and the task is detached so that it is not dropped with its handle. An
  // empty key stands for a bundle without one.
  void start(std::vector<uint8_t> key) {
    t.app()
        .spawn([this, key](kiln::AsyncApp cx) {
          return start_updates("https://fenlameet.com/download/appcast.xml", cx, record, key);
        })
        .detach();
    t.run_until_parked();
  }
  // Gives null when there is no menu bar or it is empty, which is how tests see that no updater
  // was started.
  apple::NSMenu* app_menu() {
    auto* bar = apple::NSApplication::sharedApplication()->mainMenu();
    return bar && bar->numberOfItems() ? bar->itemAtIndex(0)->submenu() : nullptr;
  }
  std::shared_ptr<ScriptedHealth> health = std::make_shared<ScriptedHealth>();
  // Has to stay below health, which its initialiser uses: members are built in the order they are
  // declared.
  std::shared_ptr<http::Failover> record =
      http::Failover::make(std::string(kDefaultOrigin), std::string(kReserveOrigin), health);
  Signer signer;
  base::log::Capture log{"fenla_desktop::update=warn"};
};

TEST_F(Updater, FeedAndDownloadsMoveToTheHealthyOriginAndOnlySignedArchivesInstall) {
  apple::control::sparkle::set_framework_present(true);
  start(signer.pub);
  // The feed was given on the default origin, which is down, so Sparkle must see it on the
  // reserve.
  EXPECT_EQ(apple::control::sparkle::feeds(),
            (std::vector<std::string>{"https://fenlameet.app/download/appcast.xml"}));
  const std::vector<uint8_t> archive = {'P', 'K', 3, 4, 9};
  auto good = apple::control::sparkle::offer_update("https://fenlameet.com/download/Fenla-0.8.zip",
                                                    archive, signer.sign(archive));
  EXPECT_EQ(good.downloaded_from, "https://fenlameet.app/download/Fenla-0.8.zip");
  EXPECT_TRUE(good.installed);

  // Pairs a changed first byte with the signature of the unchanged archive. The host is a foreign
  // one, so this offer also shows that its address is not rewritten and that the signature counts
  // wherever the archive came from.
  auto tampered = archive;
  tampered[0] = 'X';
  auto bad = apple::control::sparkle::offer_update("https://cdn.example/Fenla-0.8.zip", tampered,
                                                   signer.sign(archive));
  EXPECT_EQ(bad.downloaded_from, "https://cdn.example/Fenla-0.8.zip")
      << "another host is left alone";
  EXPECT_FALSE(bad.installed);
  EXPECT_TRUE(log.contains(base::log::Level::warn, "fenla_desktop::update",
                           "refusing an update whose signature does not verify"));
}

TEST_F(Updater, TheMenuItemTopsABuiltApplicationMenu) {
  apple::control::sparkle::set_framework_present(true);
  start(signer.pub);
  auto* menu = app_menu();
  ASSERT_TRUE(menu);
  // The fixture removed the menu bar, so the updater has to build one: its own item, a separator
  // and Quit.
  ASSERT_EQ(menu->numberOfItems(), 3);
  EXPECT_EQ(menu->itemAtIndex(0)->title(), apple::NSString("Check for Updates\u2026"));
  EXPECT_TRUE(menu->itemAtIndex(1)->isSeparatorItem());
  EXPECT_EQ(menu->itemAtIndex(2)->title(), apple::NSString("Quit Fenla"));
  EXPECT_EQ(menu->itemAtIndex(2)->keyEquivalent(), apple::NSString("q"));
  EXPECT_EQ(apple::NSApplication::sharedApplication()->mainMenu()->itemAtIndex(0)->title(),
            apple::NSString("Fenla"));

  // A click while the first one still chooses its origin does nothing; the menu shows the item
  // greyed meanwhile (it asks the item's target).
  health->healthy[std::string(kDefaultOrigin)] = true;
  apple::control::open_menu(menu);
  EXPECT_TRUE(menu->itemAtIndex(0)->isEnabled());
  // The click only begins the choice of an origin. The app has not run since, so the item must
  // already be disabled here.
  menu->performActionForItemAtIndex(0);
  EXPECT_FALSE(menu_item_enabled());
  apple::control::open_menu(menu);
  EXPECT_FALSE(menu->itemAtIndex(0)->isEnabled());
  // Sent although the item is grey; together with the count of one below it shows that the second
  // click starts no check of its own.
  menu->performActionForItemAtIndex(0);
  t.run_until_parked();
  EXPECT_EQ(apple::control::sparkle::user_checks(), 1u);
  EXPECT_TRUE(menu_item_enabled());
  apple::control::open_menu(menu);
  EXPECT_TRUE(menu->itemAtIndex(0)->isEnabled());
  // The updater started on the reserve, so the default origin here comes from the choice made by
  // the click.
  EXPECT_EQ(current_origin(), std::string(kDefaultOrigin));
}

TEST_F(Updater, ABundleDeclaringAFeedAndAKeyGetsUpdatesSignedForThatKey) {
  apple::control::sparkle::set_framework_present(true);
  apple::control::BundleSetup bundle;
  bundle.identifier = "com.fenla.desktop";
  bundle.info["SUFeedURL"] = apple::NSString("https://fenlameet.com/download/appcast.xml");
  bundle.info[kKeyInfoKey] = apple::NSString(base64(signer.pub));
  // The bundle must be in place before the start, since the call below passes neither a key nor a
  // failover record and the key can only come from here.
  apple::control::set_main_bundle(bundle);
  t.app()
      .spawn([](kiln::AsyncApp cx) {
        return start_updates("https://fenlameet.com/download/appcast.xml", std::move(cx));
      })
      .detach();
  t.run_until_parked();
  ASSERT_TRUE(app_menu()) << "the bundle's key starts the updater";
  const std::vector<uint8_t> archive = {'P', 'K', 3, 4, 7};
  // A second valid key pair: the refusal below is then about whose key it is and not about a
  // malformed signature.
  Signer other;
  EXPECT_TRUE(apple::control::sparkle::offer_update("https://fenlameet.com/download/Fenla-0.9.zip",
                                                    archive, signer.sign(archive))
                  .installed);
  EXPECT_FALSE(apple::control::sparkle::offer_update("https://fenlameet.com/download/Fenla-0.9.zip",
                                                     archive, other.sign(archive))
                   .installed)
      << "an archive signed with another key is refused";
  apple::control::reset_foundation();
}

TEST_F(Updater, AScheduledCheckRechoosesTheOriginEightSecondsBefore) {
  apple::control::sparkle::set_framework_present(true);
  start(signer.pub);
  // The choice made at the start, while the default origin was down.
  EXPECT_EQ(current_origin(), std::string(kReserveOrigin));
  health->healthy[std::string(kDefaultOrigin)] = true;
  // The number of checks so far, start included, as the base for seeing when the next one is sent.
  const size_t asked = health->asked_now().size();
  apple::control::sparkle::schedule_check(3600);
  // A check in 3600 s gives a wait of 3592 s, so one second earlier nothing may have been asked.
  // The next second completes the wait, and the origin moves.
  t.advance(3591s);
  EXPECT_EQ(health->asked_now().size(), asked);
  t.advance(1s);
  EXPECT_EQ(current_origin(), std::string(kDefaultOrigin));

  // A newer plan replaces the pending one, and no plan cancels it.
  health->healthy[std::string(kDefaultOrigin)] = false;
  apple::control::sparkle::schedule_check(100);
  // The plan for 100 s would have chosen again after 92 s and moved to the reserve, as the default
  // origin is down. The origin staying put 200 s later shows that the wait was cancelled.
  apple::control::sparkle::will_not_schedule();
  t.advance(200s);
  EXPECT_EQ(current_origin(), std::string(kDefaultOrigin));
}

TEST_F(Updater, WithoutTheFrameworkOrAKeyThereIsNoUpdater) {
  // The fixture has reset Sparkle and the framework was not marked present, so this start fails
  // although the key is good.
  start(signer.pub);
  EXPECT_TRUE(log.contains(base::log::Level::warn, "fenla_desktop::update",
                           "starting software updates: missing Sparkle.framework"));
  EXPECT_FALSE(app_menu());

  apple::control::sparkle::set_framework_present(true);
  // The framework now counts as present but the path to it is unknown, which is reported as a
  // cause of its own.
  apple::control::sparkle::set_private_frameworks_path(std::nullopt);
  start(signer.pub);
  EXPECT_TRUE(log.contains(base::log::Level::warn, "fenla_desktop::update",
                           "starting software updates: missing app Frameworks path"));

  // Resetting undoes the missing path, so the empty key is the only thing wrong in the last start.
  apple::control::sparkle::reset();
  apple::control::sparkle::set_framework_present(true);
  start({});
  EXPECT_TRUE(log.contains(base::log::Level::warn, "fenla_desktop::update",
                           "starting software updates: the bundle declares no update key "
                           "(SUPublicEDKey)"));
  EXPECT_FALSE(app_menu());
  // Covers the failed start without a key: Sparkle must not even have been given a feed, since its
  // archives could not be checked.
  EXPECT_TRUE(apple::control::sparkle::feeds().empty());
}

}  // namespace
}  // namespace fenla_desktop::update
