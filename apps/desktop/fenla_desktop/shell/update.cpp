/*
 * Picks which of the product's two origins serves updates, moves feed and download addresses onto
 * it, and lets an archive install only when its Ed25519 signature verifies. start_updates awaits a
 * first origin, then builds a Delegate and a Sparkle controller and leaves both in a per-thread
 * slot, which the menu item's handler and current_origin read. The chosen origin is one shared
 * string: tasks write it ahead of a scheduled check and ahead of a manual one, and the delegate's
 * address hooks read it whenever Sparkle asks.
 */
#include "fenla_desktop/shell/update.h"

#include <openssl/evp.h>

#include <any>
#include <cmath>
#include <limits>

#include "apple/dispatch.h"
#include "apple/sparkle.h"
#include "base/log.h"
#include "fenla_core/failover.h"
#include "fenla_core/http.h"
#include "fenla_desktop/shell/start.h"

namespace fenla_desktop::update {

namespace {
base::log::Logger log() { return base::log::get("fenla_desktop::update"); }
constexpr std::string_view kDownload = "/download/";
}  // namespace

std::vector<uint8_t> bundle_key() {
  auto value = apple::NSBundle::mainBundle()->objectForInfoDictionaryKey(apple::NSString(kKeyInfoKey));
  // The pointer form of any_cast gives null for a value of another type instead of throwing, so an
  // entry that is not a string counts as no key.
  const auto* text = value ? std::any_cast<apple::NSString>(&*value) : nullptr;
  if (!text) return {};
  const std::string b64 = text->str();
  // A 32-byte key is 44 base64 characters with one "=" of padding.
  if (b64.size() != 44) return {};
  // The decoder turns each 4 characters into 3 bytes and writes padding as a zero byte: 44 / 4 * 3
  // = 33, one more than the key itself.
  std::vector<uint8_t> out(33);
  if (EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(b64.data()), int(b64.size())) != 33)
    return {};
  // Drops the byte that came from the padding.
  out.resize(32);
  return out;
}

base::async::Task<std::string> update_origin(std::shared_ptr<fenla_core::http::Failover> record,
                                             std::string fallback) {
  // A "--reserve" origin must never serve updates: only the product's own pair is checked.
  if (!record || record->main() != kDefaultOrigin || record->reserve() != kReserveOrigin)
    co_return std::string(kDefaultOrigin);
  auto runtime = fenla_core::http::runtime();
  // No runtime and a failed check end the same way: the caller's fallback stands. Re-checks pass
  // the origin in use, so a bad moment on the network changes nothing.
  if (!runtime.ok()) co_return fallback;
  auto checked = runtime->spawn(fenla_core::http::reachable_origin(record, fallback));
  auto origin = co_await std::move(checked);
  if (!origin.ok()) co_return fallback;
  co_return std::move(origin).value();
}

std::optional<std::string> rewrite_address(std::string_view address, std::string_view origin) {
  // The origin has 21 characters and "/download/" has 10, so the first 31 are replaced and the
  // rest, such as "a.zip", is kept as it is. An address already on the reserve origin does not
  // match and yields nothing.
  const size_t prefix = kDefaultOrigin.size() + kDownload.size();
  if (address.size() < prefix || !address.starts_with(kDefaultOrigin) ||
      address.substr(kDefaultOrigin.size(), kDownload.size()) != kDownload)
    return std::nullopt;
  return fenla_core::http::trim_trailing_slashes(origin) + std::string(kDownload) +
         std::string(address.substr(prefix));
}

std::chrono::nanoseconds recheck_wait(double delay_secs) {
  // A delay of 3600 s waits 3592 s; one of 5 s would give -3 and so waits nothing.
  const double wait = delay_secs - double(kRecheckLead.count());
  if (std::isnan(wait) || wait <= 0) return std::chrono::nanoseconds(0);
  const double nanos = wait * 1e9;
  // Converting a double that does not fit int64_t is undefined, so the bound is tested before the
  // cast. It is about 9.2e9 seconds, and infinity fails it too.
  if (!(nanos < double(std::numeric_limits<int64_t>::max()))) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(int64_t(nanos));
}

bool archive_verifies(std::span<const uint8_t> archive, std::span<const uint8_t> signature,
                      std::span<const uint8_t> key) {
  // The raw key call takes a pointer and a length, so wrong sizes, an empty key among them, are
  // turned away before OpenSSL sees them.
  if (key.size() != 32 || signature.size() != 64) return false;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (!pkey) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 hashes internally: the digest argument must be null and the whole archive goes in one
  // call. Only a result of exactly 1 is a match, since errors can be 0 or negative.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, signature.data(), signature.size(), archive.data(),
                             archive.size()) == 1;
  // Reached on failure as well; freeing a null context does nothing.
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

namespace {

bool on_main_thread() { return apple::CFRunLoopGetCurrent() == apple::CFRunLoopGetMain(); }

// The program's side of the updater: the addresses it hands out, the origin re-checks and the
// signature check before an install. Main thread.
class Delegate final : public apple::SPUUpdaterDelegate {
 public:
  Delegate(std::string feed_url, kiln::AsyncApp app, std::string origin,
           std::shared_ptr<fenla_core::http::Failover> record, std::vector<uint8_t> key)
      : feed_url_(std::move(feed_url)),
        app_(std::move(app)),
        origin_(std::make_shared<std::string>(std::move(origin))),
        checking_(std::make_shared<bool>(false)),
        record_(std::move(record)),
        key_(std::move(key)) {}

  // Read anew at each request, so an origin chosen since the last check takes effect here. A feed
  // outside the default origin's "/download/" is used unchanged.
  std::optional<apple::NSString> feedURLStringForUpdater(apple::SPUUpdater*) override {
    return apple::NSString(rewrite_address(feed_url_, *origin_).value_or(feed_url_));
  }

  // The feed may name archives on the default origin even when it was fetched from the reserve, so
  // the download is moved separately. Addresses that do not match keep their request untouched.
  void updater_willDownloadUpdate_withRequest(apple::SPUUpdater*, apple::NSObject*,
                                              apple::NSMutableURLRequest* request) override {
    if (!request->URL()) return;
    auto moved = rewrite_address(request->URL()->absoluteString().str(), *origin_);
    if (!moved) return;
    if (auto url = apple::NSURL::URLWithString(*moved)) request->setURL(*url);
  }

  // Chooses the origin shortly before the scheduled check, so that feedURLStringForUpdater finds a
  // fresh answer. A newly scheduled check replaces the task held for the previous one.
  void updater_willScheduleUpdateCheckAfterDelay(apple::SPUUpdater*, double delay) override {
    auto app = app_.app();
    if (!app) return;
    // The task gets its own share of the origin string and never touches the delegate, which may
    // be gone when the timer fires.
    recheck_ = app->spawn([wait = recheck_wait(delay), origin = origin_,
                           record = record_](kiln::AsyncApp cx) -> base::async::Task<void> {
      co_await cx.timer(wait);
      *origin = co_await update_origin(record, *origin);
    });
  }

  // With no check ahead there is no origin to prepare, so the held task is let go.
  void updaterWillNotScheduleUpdateCheck(apple::SPUUpdater*) override { recheck_.reset(); }

  bool updater_shouldInstallArchive_signature(apple::SPUUpdater*,
                                              const std::vector<uint8_t>& archive,
                                              const std::vector<uint8_t>& signature) override {
    if (archive_verifies(archive, signature, key_)) return true;
    log().warn("refusing an update whose signature does not verify");
    return false;
  }

  // "Check for Updates…": the origin first, then the framework's own check.
  void check_now(apple::SPUStandardUpdaterController* controller);
  bool checking() const { return *checking_; }
  const std::string& origin() const { return *origin_; }

 private:
  std::string feed_url_;
  kiln::AsyncApp app_;
  // Shared with the running tasks, which write their result through it; replacing the pointer
  // instead of the string would cut them off.
  std::shared_ptr<std::string> origin_;
  // True from the moment check_now starts choosing an origin until it has one; shared for the same
  // reason as the origin.
  std::shared_ptr<bool> checking_;
  std::shared_ptr<fenla_core::http::Failover> record_;
  std::vector<uint8_t> key_;
  std::optional<kiln::Task<base::async::Unit>> recheck_;
};

// The controller, the delegate and the menu item's target, kept for the thread's life.
struct Slot {
  apple::Ref<apple::SPUStandardUpdaterController> controller;
  std::unique_ptr<Delegate> delegate;
  apple::Ref<apple::NSObject> target;
};
// One slot per thread: from any other thread it looks empty, as if no updater had started.
Slot& updater_slot() {
  static thread_local Slot slot;
  return slot;
}

void Delegate::check_now(apple::SPUStandardUpdaterController*) {
  // A second click while the origin is still being chosen is ignored, so two checks never overlap
  // here.
  if (*checking_) return;
  auto app = app_.app();
  // Leaves before the flag is set; otherwise nothing would clear it and the menu item would stay
  // disabled.
  if (!app) return;
  *checking_ = true;
  app->spawn([origin = origin_, checking = checking_,
              record = record_](kiln::AsyncApp) -> base::async::Task<void> {
       *origin = co_await update_origin(record, *origin);
       *checking = false;
       // The origin is stored and the flag cleared before Sparkle starts, because it asks for the
       // feed address during the check. The slot is looked up again since reset_updater may have
       // emptied it during the wait.
       if (auto& slot = updater_slot(); slot.controller) slot.controller->checkForUpdates(nullptr);
     })
      .detach();
}

// Builds the Objective-C class once per process, as a class name can be registered only once.
apple::Class menu_target_class() {
  static apple::Class cls = [] {
    apple::Class c =
        apple::objc_allocateClassPair(apple::NSObject::class_object(), "FenlaUpdateDelegate");
    // Null means the name is already taken, so the registered class is used.
    if (!c) return apple::objc_getClass("FenlaUpdateDelegate");
    apple::class_addMethod(c, apple::sel_registerName("checkForUpdates:"),
                           [](apple::id, apple::SEL, apple::id) -> apple::id {
                             auto& slot = updater_slot();
                             if (slot.delegate) slot.delegate->check_now(slot.controller.get());
                             return nullptr;
                           });
    // The menu asks the target: greyed while a check still chooses its origin.
    apple::class_addMethod(c, apple::sel_registerName("validateMenuItem:"),
                           [](apple::id self, apple::SEL, apple::id) -> apple::id {
                             return menu_item_enabled() ? self : nullptr;
                           });
    apple::objc_registerClassPair(c);
    return c;
  }();
  return cls;
}

void install_menu_item(apple::Ref<apple::SPUStandardUpdaterController> controller,
                       std::unique_ptr<Delegate> delegate) {
  auto& slot = updater_slot();
  // The first updater of the thread stays; a later controller and delegate are released when this
  // call returns.
  if (!slot.controller) {
    slot.controller = std::move(controller);
    slot.delegate = std::move(delegate);
    slot.target =
        apple::Ref<apple::NSObject>::adopt(apple::class_createInstance(menu_target_class()));
  }
  auto item = apple::make<apple::NSMenuItem>();
  item->setTitle(kMenuTitle);
  // A menu item does not retain its target, so the slot's reference is what keeps it alive.
  item->setTarget(slot.target.get());
  item->setAction(apple::sel_registerName("checkForUpdates:"));
  auto* app = apple::NSApplication::sharedApplication();
  apple::Ref<apple::NSMenu> main_menu(app->mainMenu());
  if (!main_menu) main_menu = apple::make<apple::NSMenu>();
  apple::NSMenu* app_menu = nullptr;
  // By macOS convention the first item's submenu is the application menu.
  if (main_menu->numberOfItems() > 0) app_menu = main_menu->itemAtIndex(0)->submenu();
  if (!app_menu) {
    auto built = apple::make<apple::NSMenu>();
    built->addItem(apple::NSMenuItem::separatorItem().get());
    built->addItem(apple::NSMenuItem::initWithTitle_action_keyEquivalent(
                       "Quit Fenla", apple::sel_registerName("terminate:"), "q")
                       .get());
    auto top = apple::make<apple::NSMenuItem>();
    top->setTitle("Fenla");
    top->setSubmenu(built.get());
    main_menu->insertItem_atIndex(top.get(), 0);
    app->setMainMenu(main_menu.get());
    // The raw pointer outlives `built` because the top item retains its submenu and the main menu
    // retains the top item.
    app_menu = built.get();
  }
  // Index 0 puts the item above whatever is there; in the menu built here the order becomes the
  // update item, the separator, Quit.
  app_menu->insertItem_atIndex(item.get(), 0);
}

}  // namespace

std::optional<std::string> current_origin() {
  auto& slot = updater_slot();
  if (!slot.delegate) return std::nullopt;
  return slot.delegate->origin();
}

bool menu_item_enabled() {
  auto& slot = updater_slot();
  // Also keeps the item disabled before start_updates has finished and after a reset.
  if (!slot.controller || !slot.delegate) return false;
  if (slot.delegate->checking()) return false;
  return slot.controller->validateMenuItem(nullptr);
}

// Members are assigned in order, so the controller's reference goes before the delegate it was
// given as a raw pointer.
void reset_updater() { updater_slot() = Slot{}; }

base::async::Task<void> start_updates(std::string feed_url, kiln::AsyncApp cx) {
  co_await start_updates(std::move(feed_url), std::move(cx), fenla_core::http::failover(),
                         bundle_key());
}

base::async::Task<void> start_updates(std::string feed_url, kiln::AsyncApp cx,
                                      std::shared_ptr<fenla_core::http::Failover> record,
                                      std::vector<uint8_t> key) {
  // Without a key nothing downloaded could be trusted: no updater at all.
  if (key.size() != 32) {
    log().warn("starting software updates: the bundle declares no update key ({})", kKeyInfoKey);
    co_return;
  }
  // Awaited before the controller exists, since Sparkle may ask the delegate for the feed address
  // as soon as it starts.
  std::string origin = co_await update_origin(record, std::string(kDefaultOrigin));
  // Run at once; the lambda only gathers every failure into one result, logged below. Capturing by
  // reference is fine because nothing in it suspends.
  auto started = [&]() -> base::Result<void> {
    if (!on_main_thread()) return base::Error("Sparkle must run on the main thread");
    auto frameworks = apple::control::sparkle::private_frameworks_path();
    if (!frameworks) return base::Error("missing app Frameworks path");
    std::string why;
    if (!apple::sparkle_load_framework(fmt::format("{}/Sparkle.framework", *frameworks), &why))
      return base::Error(why.empty() ? "missing Sparkle.framework"
                                     : "load Sparkle.framework: " + why);
    auto delegate = std::make_unique<Delegate>(feed_url, cx, origin, record, std::move(key));
    // `true` starts the updater during construction, so the delegate must be complete by now.
    // Sparkle gets a bare pointer, and ownership moves to the slot next.
    auto controller = apple::SPUStandardUpdaterController::
        initWithStartingUpdater_updaterDelegate_userDriverDelegate(true, delegate.get(), nullptr);
    if (!controller) return base::Error("could not initialize Sparkle updater controller");
    install_menu_item(std::move(controller), std::move(delegate));
    return {};
  }();
  if (!started.ok()) log().warn("starting software updates: {}", started.error().to_string());
}

}  // namespace fenla_desktop::update
