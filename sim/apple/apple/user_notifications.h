// UserNotifications: the centre (there is one only for a program with a bundle identifier), its
// delegate, authorization, categories, requests and their removal. Tests script the answers and
// inject the user's responses.
//
// Threads: the centre may be called from any thread; completion blocks run on a global queue,
// as the system's do; responses are delivered on the thread that injects them.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "apple/foundation.h"

namespace apple {

enum UNAuthorizationOptions : NSUInteger {
  UNAuthorizationOptionBadge = 1,
  UNAuthorizationOptionSound = 2,
  UNAuthorizationOptionAlert = 4,
};
enum UNNotificationPresentationOptions : NSUInteger {
  UNNotificationPresentationOptionBadge = 1,
  UNNotificationPresentationOptionSound = 2,
  UNNotificationPresentationOptionAlert = 4,
  UNNotificationPresentationOptionList = 8,
  UNNotificationPresentationOptionBanner = 16,
};
inline const NSString UNNotificationDefaultActionIdentifier =
    "com.apple.UNNotificationDefaultActionIdentifier";
inline const NSString UNNotificationDismissActionIdentifier =
    "com.apple.UNNotificationDismissActionIdentifier";

class UNNotificationAction : public NSObject {
  APPLE_CLASS(UNNotificationAction)
 public:
  static Ref<UNNotificationAction> actionWithIdentifier_title_options(NSString id, NSString title,
                                                                      NSUInteger options);
  const NSString& identifier() const { return identifier_; }
  const NSString& title() const { return title_; }
  NSUInteger options() const { return options_; }

 private:
  UNNotificationAction() = default;
  NSString identifier_, title_;
  NSUInteger options_ = 0;
};

class UNNotificationCategory : public NSObject {
  APPLE_CLASS(UNNotificationCategory)
 public:
  static Ref<UNNotificationCategory> categoryWithIdentifier_actions_intentIdentifiers_options(
      NSString id, std::vector<Ref<UNNotificationAction>> actions,
      std::vector<NSString> intent_identifiers, NSUInteger options);
  const NSString& identifier() const { return identifier_; }
  const std::vector<Ref<UNNotificationAction>>& actions() const { return actions_; }

 private:
  UNNotificationCategory() = default;
  NSString identifier_;
  std::vector<Ref<UNNotificationAction>> actions_;
  std::vector<NSString> intents_;
  NSUInteger options_ = 0;
};

class UNMutableNotificationContent : public NSObject {
  APPLE_CLASS(UNMutableNotificationContent)
 public:
  UNMutableNotificationContent() = default;
  const NSString& title() const { return title_; }
  void setTitle(NSString t) { title_ = std::move(t); }
  const NSString& body() const { return body_; }
  void setBody(NSString b) { body_ = std::move(b); }
  const NSString& categoryIdentifier() const { return category_; }
  void setCategoryIdentifier(NSString c) { category_ = std::move(c); }

 private:
  NSString title_, body_, category_;
};

class UNNotificationRequest : public NSObject {
  APPLE_CLASS(UNNotificationRequest)
 public:
  // A null trigger delivers at once.
  static Ref<UNNotificationRequest> requestWithIdentifier_content_trigger(
      NSString id, UNMutableNotificationContent* content, NSObject* trigger);
  const NSString& identifier() const { return identifier_; }
  UNMutableNotificationContent* content() const { return content_.get(); }

 private:
  UNNotificationRequest() = default;
  NSString identifier_;
  Ref<UNMutableNotificationContent> content_;
  Ref<NSObject> trigger_;
};

class UNNotification : public NSObject {
  APPLE_CLASS(UNNotification)
 public:
  explicit UNNotification(Ref<UNNotificationRequest> r) : request_(std::move(r)) {}
  UNNotificationRequest* request() const { return request_.get(); }

 private:
  Ref<UNNotificationRequest> request_;
};

class UNNotificationResponse : public NSObject {
  APPLE_CLASS(UNNotificationResponse)
 public:
  UNNotificationResponse(Ref<UNNotification> n, NSString action)
      : notification_(std::move(n)), action_(std::move(action)) {}
  UNNotification* notification() const { return notification_.get(); }
  const NSString& actionIdentifier() const { return action_; }

 private:
  Ref<UNNotification> notification_;
  NSString action_;
};

class UNUserNotificationCenter;

using UNResponseCompletion = std::function<void()>;
using UNPresentationCompletion = std::function<void(NSUInteger options)>;

// A C++ delegate may implement this; a delegate class made at run time instead adds the two
// methods with class_addMethodV, taking (center, response or notification, completion block).
class UNUserNotificationCenterDelegate {
 public:
  virtual ~UNUserNotificationCenterDelegate() = default;
  virtual void userNotificationCenter_didReceiveNotificationResponse_withCompletionHandler(
      UNUserNotificationCenter* center, UNNotificationResponse* response,
      UNResponseCompletion completion) = 0;
  virtual void userNotificationCenter_willPresentNotification_withCompletionHandler(
      UNUserNotificationCenter* center, UNNotification* notification,
      UNPresentationCompletion completion) {
    completion(0);
  }
};

class UNUserNotificationCenter : public NSObject {
  APPLE_CLASS(UNUserNotificationCenter)
 public:
  // Null without a bundle identifier (where Apple's throws).
  static UNUserNotificationCenter* currentNotificationCenter();

  // Held weakly, as Apple's centre holds it.
  void setDelegate(NSObject* delegate);
  Ref<NSObject> delegate() const { return delegate_.lock(); }
  void requestAuthorizationWithOptions_completionHandler(
      NSUInteger options, std::function<void(bool granted, std::optional<NSError>)> handler);
  // Replaces the registered set.
  void setNotificationCategories(std::vector<Ref<UNNotificationCategory>> categories);
  void addNotificationRequest_withCompletionHandler(
      UNNotificationRequest* request, std::function<void(std::optional<NSError>)> handler);
  void removePendingNotificationRequestsWithIdentifiers(const std::vector<NSString>& ids);
  void removeDeliveredNotificationsWithIdentifiers(const std::vector<NSString>& ids);

 private:
  UNUserNotificationCenter() = default;
  WeakRef<NSObject> delegate_;
};

namespace control {

struct Authorization {
  bool granted = true;
  std::optional<NSError> error;
};
// How the next authorization requests are answered (default: granted).
void answer_authorization(Authorization answer);
// The next request's delivery fails with `error`.
void fail_next_delivery(NSError error);
// Options of each authorization request so far.
std::vector<NSUInteger> authorization_requests();
// Identifiers of the registered categories, in registration order, and of their actions.
std::vector<std::pair<std::string, std::vector<std::string>>> registered_categories();
// Delivered notifications by identifier, with their title, body and category.
struct Delivered {
  std::string id, title, body, category;
};
std::vector<Delivered> delivered();
// Removal calls in order: "pending:<id>" or "delivered:<id>".
std::vector<std::string> removals();
// The user clicks the delivered notification `id` (no action: its body). The delegate gets the
// response on this thread; answers whether the delegate called its completion handler.
bool respond(const std::string& id, std::optional<std::string> action = std::nullopt);
// The system asks the delegate how to present `id` while the program is in front; answers the
// options it chose, or none when it never called back.
std::optional<NSUInteger> will_present(const std::string& id);
// Shows delivered notifications on the desktop's notification service too, and turns the user's
// clicks there into responses; false (the notifications stay inside) when no service answers.
bool use_desktop_notifications();
void reset_user_notifications();

}  // namespace control

}  // namespace apple
