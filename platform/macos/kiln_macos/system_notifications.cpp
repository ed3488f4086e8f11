/*
 * Posts and removes system notifications and carries the user's responses back to the application.
 * Each public call first goes through ensure_center, which connects the notification centre on the
 * first call and, if it cannot, leaves state.center null so that show and dismiss do nothing. A
 * response arrives at the delegate, crosses the channel, and pump_responses passes it to the
 * callback in the shared cell. The delegate holds the sending end, so its deallocation ends the
 * pump.
 */
#include "kiln_macos/system_notifications.h"

#include <mutex>

#include "base/async.h"
#include "base/channel.h"
#include "base/log.h"

namespace kiln_macos::system_notifications {

using apple::NSString;
using apple::Ref;

namespace {

const base::log::Logger& log() {
  static const base::log::Logger logger = base::log::get("kiln_macos::system_notifications");
  return logger;
}

using ResponseSender = base::async::mpsc::Sender<NotificationResponse>;
using ResponseReceiver = base::async::mpsc::Receiver<NotificationResponse>;

constexpr apple::NSUInteger kAlertAndSound =
    apple::UNAuthorizationOptionAlert | apple::UNAuthorizationOptionSound;  // 6
constexpr apple::NSUInteger kBannerAndList = apple::UNNotificationPresentationOptionBanner |
                                             apple::UNNotificationPresentationOptionList;  // 24

// The centre's delegate. Its two instance variables ("ivars": the sending end, "drop_flag":
// whether they were set) are the members below.
class NotificationResponseDelegate final : public apple::NSObject,
                                           public apple::UNUserNotificationCenterDelegate {
 public:
  // Must run before the object becomes the centre's delegate: until then sender_ is empty and a
  // response would be dropped.
  void init(ResponseSender sender) {
    sender_ = std::move(sender);
    initialised_ = true;
  }

  void userNotificationCenter_didReceiveNotificationResponse_withCompletionHandler(
      apple::UNUserNotificationCenter*, apple::UNNotificationResponse* response,
      apple::UNResponseCompletion completion) override {
    NotificationResponse r;
    if (response && response->notification() && response->notification()->request()) {
      r.identifier = response->notification()->request()->identifier().str();
    }
    // The default action, a click on the notification itself, leaves action_identifier as
    // constructed, so the application can tell it from a button.
    if (response && response->actionIdentifier() != apple::UNNotificationDefaultActionIdentifier) {
      r.action_identifier = response->actionIdentifier().str();
    }
    {
      std::lock_guard lock(m_);
      if (sender_) sender_->send(std::move(r));  // a closed channel drops it
    }
    // Called even for a response that could not be sent, because the system waits for it; the lock
    // is already released here.
    if (completion) completion();
  }

  void userNotificationCenter_willPresentNotification_withCompletionHandler(
      apple::UNUserNotificationCenter*, apple::UNNotification*,
      apple::UNPresentationCompletion completion) override {
    // Without an answer here the system shows nothing while the application is in front; these
    // options ask for banner and list, with no sound.
    if (completion) completion(kBannerAndList);
  }

 protected:
  void dealloc() override {
    if (initialised_) {
      std::lock_guard lock(m_);
      sender_.reset();  // the last sender closes the channel and ends the pump
    }
    NSObject::dealloc();
  }

 private:
  std::mutex m_;  // the system may respond on any thread
  std::optional<ResponseSender> sender_;
  bool initialised_ = false;
};

// The delegate class, once per process; an existing class of the name is used unchanged.
apple::Class response_delegate_class() {
  static apple::Class cls = [] {
    if (apple::Class existing = apple::objc_getClass(kDelegateClassName)) return existing;
    apple::Class c =
        apple::objc_allocateClassPair(apple::NSObject::class_object(), kDelegateClassName);
    apple::class_addIvar(c, "ivars", sizeof(void*), 3, "^v");
    apple::class_addIvar(c, "drop_flag", 1, 0, "C");
    for (const char* sel :
         {"dealloc", "userNotificationCenter:didReceiveNotificationResponse:withCompletionHandler:",
          "userNotificationCenter:willPresentNotification:withCompletionHandler:"}) {
      c->selectors.push_back(apple::sel_registerName(sel));
    }
    c->factory = [] { return static_cast<apple::NSObject*>(new NotificationResponseDelegate()); };
    apple::objc_registerClassPair(c);
    return c;
  }();
  return cls;
}

base::async::Task<void> pump_responses(ResponseReceiver rx,
                                       std::shared_ptr<ResponseCallbackCell> cell) {
  // Responses are handled one at a time; an empty result from recv ends the task.
  while (true) {
    std::optional<NotificationResponse> response = co_await rx.recv();
    if (!response) co_return;
    // The callback is moved out before it is called, so it may register a replacement without
    // destroying the function that is running. With none registered, the response is dropped.
    std::optional<ResponseCallback> callback = std::exchange(cell->callback, std::nullopt);
    if (!callback) continue;
    (*callback)(std::move(*response));
    // A callback registered during the call stays; the one that ran is dropped then.
    if (!cell->callback) cell->callback = std::move(callback);
  }
}

void authorization_done(bool granted, const std::optional<apple::NSError>& error) {
  if (error) {
    log().warn("system notification authorization failed: {}", error->localizedDescription.str());
  } else if (!granted) {
    log().info("system notification authorization denied");
  }
}

void delivery_failed(const std::optional<apple::NSError>& error) {
  if (error)
    log().warn("failed to deliver system notification: {}", error->localizedDescription.str());
}

}  // namespace

void ensure_center(NotificationState& state, const kiln::ForegroundExecutor& foreground) {
  if (state.set_up) return;
  // Set before the checks below, so a failed setup is final: later calls return at once with
  // center still null, and the log line is not repeated.
  state.set_up = true;
  auto [tx, rx] = base::async::mpsc::unbounded<NotificationResponse>();
  if (!apple::NSBundle::mainBundle()->bundleIdentifier()) {
    log().info("system notifications disabled: not running from an app bundle");
    return;
  }
  apple::UNUserNotificationCenter* center =
      apple::UNUserNotificationCenter::currentNotificationCenter();
  if (!center) return;
  apple::Class cls = response_delegate_class();
  Ref<apple::NSObject> delegate = Ref<apple::NSObject>::adopt(apple::class_createInstance(cls));
  auto* responder = dynamic_cast<NotificationResponseDelegate*>(delegate.get());
  if (!responder) {
    // A foreign class took the name: it cannot carry our channel.
    log().warn("system notifications disabled: {} is not ours", kDelegateClassName);
    return;
  }
  responder->init(std::move(tx));
  center->setDelegate(delegate.get());
  state.center = Ref<apple::UNUserNotificationCenter>(center);
  state.delegate = std::move(delegate);
  state.categories.clear();
  state.category_order.clear();
  foreground.spawn(pump_responses(std::move(rx), state.callback_cell)).detach();
}

void show(NotificationState& state, const kiln::ForegroundExecutor& foreground,
          const kiln::SystemNotification& notification) {
  ensure_center(state, foreground);
  if (!state.center) return;
  // Permission is asked for at the first notification shown and once per state. The request below
  // is added without waiting for the user's answer.
  if (!state.authorization_requested) {
    state.authorization_requested = true;
    state.center->requestAuthorizationWithOptions_completionHandler(kAlertAndSound,
                                                                    &authorization_done);
  }
  auto content = apple::make<apple::UNMutableNotificationContent>();
  content->setTitle(notification.title);
  content->setBody(notification.body);
  if (!notification.actions.empty()) {
    NotificationState::ActionList list;
    for (const auto& a : notification.actions) list.emplace_back(a.identifier, a.title);
    // The key is the ordered list of (id, title) pairs, so equal lists share a category. The first
    // distinct list gets "kiln-system-notification-0", the second ends in 1, and a repeat of the
    // first finds 0 again.
    auto it = state.categories.find(list);
    if (it == state.categories.end()) {
      std::string identifier = fmt::format("kiln-system-notification-{}", state.categories.size());
      std::vector<Ref<apple::UNNotificationAction>> actions;
      for (const auto& [id, title] : list) {
        actions.push_back(
            apple::UNNotificationAction::actionWithIdentifier_title_options(id, title, 0));
      }
      auto category =
          apple::UNNotificationCategory::categoryWithIdentifier_actions_intentIdentifiers_options(
              identifier, std::move(actions), {}, 0);
      it = state.categories.emplace(list, NotificationState::Category{identifier, category}).first;
      state.category_order.push_back(category);
      // The centre replaces its whole set on each call, so the full list is passed, not just the
      // new category; leaving out older ones would cost their notifications the buttons.
      state.center->setNotificationCategories(state.category_order);
    }
    content->setCategoryIdentifier(it->second.identifier);
  }
  // A null trigger means delivery at once. A request with an identifier already in use replaces
  // that notification.
  auto request = apple::UNNotificationRequest::requestWithIdentifier_content_trigger(
      notification.identifier, content.get(), nullptr);
  state.center->addNotificationRequest_withCompletionHandler(request.get(), &delivery_failed);
}

void dismiss(NotificationState& state, const kiln::ForegroundExecutor& foreground,
             const std::string& identifier) {
  ensure_center(state, foreground);
  if (!state.center) return;
  // A notification may still be waiting or already be on display, so both lists are cleared of it.
  state.center->removePendingNotificationRequestsWithIdentifiers({NSString(identifier)});
  state.center->removeDeliveredNotificationsWithIdentifiers({NSString(identifier)});
}

void set_response_callback(NotificationState& state, const kiln::ForegroundExecutor& foreground,
                           ResponseCallback callback) {
  ensure_center(state, foreground);
  // Stored even when the centre is off. During a callback the cell is empty, and a value set here
  // then is kept by the pump.
  state.callback_cell->callback = std::move(callback);
}

}  // namespace kiln_macos::system_notifications
