/*
 * Plays the updater framework from one process-wide record: tests prepare it and act as the
 * framework through control::sparkle, while the application sees the loader and the controller. A
 * load has to succeed before a controller can be created. The newest controller is the one whose
 * delegate gets the schedule and update calls. Nothing here takes a lock.
 */
#include "apple/sparkle.h"

namespace apple {

namespace {

struct State {
  bool present = false;
  std::optional<std::string> frameworks = "/Applications/Fenla.app/Contents/Frameworks";
  bool fail_next = false;
  bool loaded = false;
  bool item_valid = true;
  // Not an owning reference: whoever holds the Ref must keep the controller alive while the
  // control functions below may still reach its delegate.
  SPUStandardUpdaterController* controller = nullptr;
  std::vector<std::string> feeds;
  size_t user_checks = 0;
};

State& st() {
  static State s;
  return s;
}

// A delegate that returns no feed leaves the list as it was.
void ask_feed(SPUUpdaterDelegate* delegate) {
  if (!delegate) return;
  if (auto feed = delegate->feedURLStringForUpdater(nullptr)) st().feeds.push_back(feed->str());
}

}  // namespace

bool sparkle_load_framework(const std::string& path, std::string* error) {
  const auto& frameworks = st().frameworks;
  if (!st().present || !frameworks || path != *frameworks + "/Sparkle.framework") {
    if (error) error->clear();  // no bundle at that path
    return false;
  }
  // Stays set until reset(), even if the framework is later marked as absent.
  st().loaded = true;
  return true;
}

Ref<SPUStandardUpdaterController>
SPUStandardUpdaterController::initWithStartingUpdater_updaterDelegate_userDriverDelegate(
    bool start, SPUUpdaterDelegate* delegate, NSObject*) {
  // The load test comes first, so a requested failure is not used up by an attempt made before
  // loading.
  if (!st().loaded || std::exchange(st().fail_next, false)) return nullptr;
  auto c = make<SPUStandardUpdaterController>();
  c->delegate_ = delegate;
  st().controller = c.get();
  if (start) ask_feed(delegate);
  return c;
}

void SPUStandardUpdaterController::checkForUpdates(id) {
  ++st().user_checks;
  ask_feed(delegate_);
}

bool SPUStandardUpdaterController::validateMenuItem(NSMenuItem*) { return st().item_valid; }

namespace control::sparkle {

void set_framework_present(bool present) { st().present = present; }
void set_private_frameworks_path(std::optional<std::string> path) {
  st().frameworks = std::move(path);
}
std::optional<std::string> private_frameworks_path() { return st().frameworks; }
void fail_next_controller() { st().fail_next = true; }

void schedule_check(double delay) {
  if (auto* c = st().controller; c && c->delegate())
    c->delegate()->updater_willScheduleUpdateCheckAfterDelay(nullptr, delay);
}

void will_not_schedule() {
  if (auto* c = st().controller; c && c->delegate())
    c->delegate()->updaterWillNotScheduleUpdateCheck(nullptr);
}

Outcome offer_update(const std::string& url, const std::vector<uint8_t>& archive,
                     const std::vector<uint8_t>& signature) {
  Outcome out;
  auto* c = st().controller;
  if (!c || !c->delegate()) return out;
  NSMutableURLRequest request(NSURL::URLWithString(url));
  // The request lives on this stack frame, so the delegate may change it only during the call.
  c->delegate()->updater_willDownloadUpdate_withRequest(nullptr, nullptr, &request);
  out.downloaded_from = request.URL() ? request.URL()->absoluteString().str() : "";
  out.installed =
      c->delegate()->updater_shouldInstallArchive_signature(nullptr, archive, signature);
  return out;
}

std::vector<std::string> feeds() { return st().feeds; }
size_t user_checks() { return st().user_checks; }
bool item_valid() { return st().item_valid; }
void set_item_valid(bool valid) { st().item_valid = valid; }
void reset() { st() = State{}; }

}  // namespace control::sparkle

}  // namespace apple
