// System notifications through UserNotifications: the centre is set up once per platform (only
// when running from a bundle), action lists become shared categories
// "kiln-system-notification-{n}", and the user's responses travel from the centre's delegate
// over a channel to a main-thread task that hands them to the application's callback.
//
// Thread: main thread, under the platform state's lock (the caller's); the delegate and the
// completion blocks may run on any thread and only send on the channel or log.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apple/user_notifications.h"
#include "kiln/executor.h"
#include "kiln/platform.h"

namespace kiln_macos::system_notifications {

using NotificationResponse = kiln::SystemNotificationResponse;
using ResponseCallback = std::function<void(NotificationResponse)>;

// The application's callback, shared with the pump task; empty while the callback runs.
// Main thread.
struct ResponseCallbackCell {
  std::optional<ResponseCallback> callback;
};

// One per platform, inside the platform state.
struct NotificationState {
  bool set_up = false;
  apple::Ref<apple::UNUserNotificationCenter> center;  // null: notifications are off
  // The centre holds its delegate weakly; this keeps it for the platform's life.
  apple::Ref<apple::NSObject> delegate;
  std::shared_ptr<ResponseCallbackCell> callback_cell = std::make_shared<ResponseCallbackCell>();
  using ActionList = std::vector<std::pair<std::string, std::string>>;  // (id, title)
  struct Category {
    std::string identifier;
    apple::Ref<apple::UNNotificationCategory> category;
  };
  std::map<ActionList, Category> categories;
  std::vector<apple::Ref<apple::UNNotificationCategory>> category_order;  // registration order
  bool authorization_requested = false;
};

// Sets up once: without a bundle identifier logs the disabled line and leaves the centre
// empty; otherwise installs the response delegate and spawns the response pump, detached.
void ensure_center(NotificationState& state, const kiln::ForegroundExecutor& foreground);

void show(NotificationState& state, const kiln::ForegroundExecutor& foreground,
          const kiln::SystemNotification& notification);
void dismiss(NotificationState& state, const kiln::ForegroundExecutor& foreground,
             const std::string& identifier);
// Replaces the application's response callback (dropping the earlier one).
void set_response_callback(NotificationState& state, const kiln::ForegroundExecutor& foreground,
                           ResponseCallback callback);

// The runtime name of the delegate class.
inline constexpr const char* kDelegateClassName =
    "kiln_macos::system_notifications::NotificationResponseDelegate0.3.11";

}  // namespace kiln_macos::system_notifications
