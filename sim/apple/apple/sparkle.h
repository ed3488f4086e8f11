// The updater framework as a stand-in: loading it from the bundle, its standard controller, and
// the delegate calls it makes. The framework's own side (fetching the feed, downloading, asking
// before installing) is driven by tests through apple::control::sparkle.
//
// Threads: main thread, as the framework calls its delegate there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apple/app_kit.h"
#include "apple/foundation.h"
#include "apple/objc.h"

namespace apple {

class SPUUpdater;

// A download request whose address the delegate may replace.
class NSMutableURLRequest {
 public:
  explicit NSMutableURLRequest(std::optional<NSURL> url) : url_(std::move(url)) {}
  const std::optional<NSURL>& URL() const { return url_; }
  void setURL(NSURL url) { url_ = std::move(url); }

 private:
  std::optional<NSURL> url_;
};

// What the controller asks of its delegate.
class SPUUpdaterDelegate {
 public:
  virtual ~SPUUpdaterDelegate() = default;
  virtual std::optional<NSString> feedURLStringForUpdater(SPUUpdater* updater) = 0;
  virtual void updater_willDownloadUpdate_withRequest(SPUUpdater* updater, NSObject* item,
                                                      NSMutableURLRequest* request) {}
  virtual void updater_willScheduleUpdateCheckAfterDelay(SPUUpdater* updater, double delay) {}
  virtual void updaterWillNotScheduleUpdateCheck(SPUUpdater* updater) {}
  // Asked with the downloaded archive and its detached signature; false refuses the install.
  virtual bool updater_shouldInstallArchive_signature(SPUUpdater* updater,
                                                      const std::vector<uint8_t>& archive,
                                                      const std::vector<uint8_t>& signature) {
    return false;
  }
};

class SPUStandardUpdaterController : public NSObject {
 public:
  // Null when the framework is not loaded or the controller cannot start. Starting asks the
  // delegate for the feed at once. The delegate is not retained.
  static Ref<SPUStandardUpdaterController>
  initWithStartingUpdater_updaterDelegate_userDriverDelegate(bool start,
                                                             SPUUpdaterDelegate* delegate,
                                                             NSObject* user_driver_delegate);
  void checkForUpdates(id sender);
  bool validateMenuItem(NSMenuItem* item);
  SPUUpdaterDelegate* delegate() const { return delegate_; }

 private:
  SPUUpdaterDelegate* delegate_ = nullptr;
};

// Loads the framework at `path`: false, with an empty reason, when no bundle is there.
bool sparkle_load_framework(const std::string& path, std::string* error);

namespace control::sparkle {
// Whether the bundle holds the framework (at "{private frameworks}/Sparkle.framework").
void set_framework_present(bool present);
// The bundle's private frameworks folder; none: the bundle has none.
void set_private_frameworks_path(std::optional<std::string> path);
std::optional<std::string> private_frameworks_path();
// Makes the next controller fail to start.
void fail_next_controller();
// The framework plans a check `delay` seconds away, or plans none.
void schedule_check(double delay);
void will_not_schedule();
// The framework offers an update at `url`: the delegate may move the download, then decides
// whether the downloaded archive is installed.
struct Outcome {
  std::string downloaded_from;
  bool installed = false;
};
Outcome offer_update(const std::string& url, const std::vector<uint8_t>& archive,
                     const std::vector<uint8_t>& signature);
// The feed addresses the framework was given, in order; checks the user started.
std::vector<std::string> feeds();
size_t user_checks();
bool item_valid();
void set_item_valid(bool valid);
void reset();
}  // namespace control::sparkle

}  // namespace apple
