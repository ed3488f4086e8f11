// Notifications shown by the desktop's notification service (org.freedesktop.Notifications on
// the session bus): posted, replaced, closed, and the user's clicks on them heard.
//
// Threads: any caller; one thread of its own ("notifications") serves the bus's signals and
// calls the action callback there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace apple::desktop_notifications {

class Service {
 public:
  // The user clicked: the service's number of the notification and the action's key ("default"
  // for the notification itself).
  using OnAction = std::function<void(std::uint32_t id, const std::string& action)>;

  // A connection to the session bus's notification service; null when none answers.
  static std::unique_ptr<Service> connect(OnAction on_action);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Shows a notification (replacing `replaces` when not 0) with buttons of (key, title); its
  // number, or an error when the service refused.
  base::Result<std::uint32_t> notify(const std::string& title, const std::string& body,
                                     const std::vector<std::pair<std::string, std::string>>& actions,
                                     std::uint32_t replaces = 0);
  void close(std::uint32_t id);

 private:
  struct Impl;
  explicit Service(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One notification, no buttons, for a program that has nothing else to tell the user with.
base::Result<void> notify_failure(const std::string& title, const std::string& body);

}  // namespace apple::desktop_notifications
