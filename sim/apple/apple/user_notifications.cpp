/*
 * Simulates the user notification center over one process-wide record: requests a program adds go
 * straight to a delivered list, and the control functions script the answers and read back what
 * was asked. When a desktop service is connected, each delivered request is also shown there, and
 * a click comes back through a table of numbers to respond(), which calls the delegate. Completion
 * handlers for authorization and delivery run on a global dispatch queue, while delegate calls run
 * on the thread of whoever calls respond() or will_present(). The record's lock is released before
 * a handler or delegate runs, so these can call the center again.
 */
#include "apple/user_notifications.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "apple/desktop_notifications.h"
#include "base/log.h"

namespace apple {

APPLE_DEFINE_CLASS(UNNotificationAction, NSObject, "identifier", "title", "options")
APPLE_DEFINE_CLASS(UNNotificationCategory, NSObject, "identifier", "actions")
APPLE_DEFINE_CLASS(UNMutableNotificationContent, NSObject, "setTitle:", "setBody:",
                   "setCategoryIdentifier:")
APPLE_DEFINE_CLASS(UNNotificationRequest, NSObject, "identifier", "content")
APPLE_DEFINE_CLASS(UNNotification, NSObject, "request")
APPLE_DEFINE_CLASS(UNNotificationResponse, NSObject, "notification", "actionIdentifier")
APPLE_DEFINE_CLASS(UNUserNotificationCenter, NSObject, "setDelegate:",
                   "requestAuthorizationWithOptions:completionHandler:",
                   "setNotificationCategories:", "addNotificationRequest:withCompletionHandler:",
                   "removePendingNotificationRequestsWithIdentifiers:",
                   "removeDeliveredNotificationsWithIdentifiers:")

namespace {

// Everything the center remembers, guarded by m. The next_delivery_error is used up by one
// request, while answer stays until it is changed or reset; removals holds entries such as
// "pending:a" and "delivered:a" in call order.
struct UNState {
  std::mutex m;
  control::Authorization answer;
  std::optional<NSError> next_delivery_error;
  std::vector<NSUInteger> auth_requests;
  std::vector<Ref<UNNotificationCategory>> categories;
  std::vector<Ref<UNNotification>> delivered;
  std::vector<std::string> removals;
  // The desktop's notification service, when the Linux run connected it, and the numbers it
  // gave to each request identifier.
  std::shared_ptr<desktop_notifications::Service> desktop;
  std::map<std::string, std::uint32_t> desktop_ids;
};

// Allocated once and not destroyed, so a handler or desktop callback that runs during process exit
// still finds a valid mutex.
UNState& notes() {
  static UNState* s = new UNState();
  return *s;
}

// Returns its own reference, so the notification stays valid after the lock is released even if it
// is removed meanwhile. Empty when the identifier is not in the list.
Ref<UNNotification> find_delivered(const std::string& id) {
  std::lock_guard lock(notes().m);
  for (auto& n : notes().delivered) {
    if (n->request()->identifier().str() == id) return n;
  }
  return {};
}

base::log::Logger& notifications_logger() {
  static base::log::Logger l = base::log::get("sim_apple::notifications");
  return l;
}

// Shows the request on the desktop too, with its category's actions as buttons.
void show_on_desktop(UNNotificationRequest* request) {
  std::shared_ptr<desktop_notifications::Service> desktop;
  // The "default" entry stands for a click on the notification itself; use_desktop_notifications()
  // turns it back into a response without an action. With a category holding "yes" titled "Yes",
  // the list becomes {"default", ""}, {"yes", "Yes"}; without a matching category it stays at the
  // first entry.
  std::vector<std::pair<std::string, std::string>> actions = {{"default", ""}};
  std::uint32_t replaces = 0;
  const std::string id = request->identifier().str();
  auto* content = request->content();
  {
    std::lock_guard lock(notes().m);
    // The copy keeps the service alive through notify() below, which runs without the lock, even
    // if another service is connected in between.
    desktop = notes().desktop;
    if (!desktop || !content) return;
    for (auto& c : notes().categories) {
      if (c->identifier() != content->categoryIdentifier()) continue;
      for (auto& a : c->actions()) actions.emplace_back(a->identifier().str(), a->title().str());
    }
    // A number from an earlier showing makes the desktop replace that notification; 0 means there
    // is none yet.
    if (auto it = notes().desktop_ids.find(id); it != notes().desktop_ids.end())
      replaces = it->second;
  }
  auto shown = desktop->notify(content->title().str(), content->body().str(), actions, replaces);
  // A desktop failure is logged and goes no further: the request stays in the delivered list and
  // the program's handler gets no error.
  if (!shown) {
    notifications_logger().warn("{}", shown.error().to_string());
    return;
  }
  std::lock_guard lock(notes().m);
  // Stored for two later uses: replacing or closing this notification, and finding the identifier
  // when the desktop reports a click by number.
  notes().desktop_ids[id] = *shown;
}

}  // namespace

Ref<UNNotificationAction> UNNotificationAction::actionWithIdentifier_title_options(
    NSString id, NSString title, NSUInteger options) {
  auto a = Ref<UNNotificationAction>::adopt(new UNNotificationAction());
  a->identifier_ = std::move(id);
  a->title_ = std::move(title);
  a->options_ = options;
  return a;
}

Ref<UNNotificationCategory>
UNNotificationCategory::categoryWithIdentifier_actions_intentIdentifiers_options(
    NSString id, std::vector<Ref<UNNotificationAction>> actions, std::vector<NSString> intents,
    NSUInteger options) {
  auto c = Ref<UNNotificationCategory>::adopt(new UNNotificationCategory());
  c->identifier_ = std::move(id);
  c->actions_ = std::move(actions);
  c->intents_ = std::move(intents);
  c->options_ = options;
  return c;
}

Ref<UNNotificationRequest> UNNotificationRequest::requestWithIdentifier_content_trigger(
    NSString id, UNMutableNotificationContent* content, NSObject* trigger) {
  auto r = Ref<UNNotificationRequest>::adopt(new UNNotificationRequest());
  r->identifier_ = std::move(id);
  // Wrapping the raw pointers retains them. respond() depends on this, as its own reference to the
  // content ends before the request is used.
  r->content_ = Ref<UNMutableNotificationContent>(content);
  r->trigger_ = Ref<NSObject>(trigger);
  return r;
}

// Null for a program without a bundle identifier, so callers must check. The identifier is looked
// up on every call, but the center is made once.
UNUserNotificationCenter* UNUserNotificationCenter::currentNotificationCenter() {
  if (!NSBundle::mainBundle()->bundleIdentifier()) return nullptr;
  static UNUserNotificationCenter* c = new UNUserNotificationCenter();
  return c;
}

void UNUserNotificationCenter::setDelegate(NSObject* delegate) {
  // Held weakly, so the program must keep its delegate alive; once it is gone, respond() answers
  // false and will_present() nothing.
  delegate_ = WeakRef<NSObject>(delegate);
}

void UNUserNotificationCenter::requestAuthorizationWithOptions_completionHandler(
    NSUInteger options, std::function<void(bool, std::optional<NSError>)> handler) {
  control::Authorization answer;
  {
    std::lock_guard lock(notes().m);
    notes().auth_requests.push_back(options);
    // The answer is fixed at the time of the request; a later answer_authorization() does not
    // alter a handler already waiting.
    answer = notes().answer;
  }
  dispatch_async(dispatch_get_global_queue(0, 0), [handler = std::move(handler), answer] {
    // An error overrides the grant: an answer with granted true and an error reaches the handler
    // as false plus that error.
    handler(answer.error ? false : answer.granted, answer.error);
  });
}

void UNUserNotificationCenter::setNotificationCategories(
    std::vector<Ref<UNNotificationCategory>> categories) {
  std::lock_guard lock(notes().m);
  // Replaces the whole set, so categories from an earlier call are gone unless they are passed
  // again.
  notes().categories = std::move(categories);
}

void UNUserNotificationCenter::addNotificationRequest_withCompletionHandler(
    UNNotificationRequest* request, std::function<void(std::optional<NSError>)> handler) {
  std::optional<NSError> error;
  {
    std::lock_guard lock(notes().m);
    // Takes the scripted error and clears it in one step, so one request fails and the following
    // one succeeds. A failed request leaves the delivered list and the desktop untouched.
    error = std::exchange(notes().next_delivery_error, std::nullopt);
    if (!error) {
      // A request with an identifier already delivered replaces that notification.
      std::erase_if(notes().delivered, [&](const Ref<UNNotification>& n) {
        return n->request()->identifier() == request->identifier();
      });
      // Delivered at once, whatever the request's trigger. A replaced notification moves to the
      // end: with a and b delivered, adding a again gives b, a.
      notes().delivered.push_back(make<UNNotification>(Ref<UNNotificationRequest>(request)));
    }
  }
  // Must come after the lock is released, because show_on_desktop() takes the same non-recursive
  // mutex.
  if (!error) show_on_desktop(request);
  if (!handler) return;
  dispatch_async(dispatch_get_global_queue(0, 0),
                 [handler = std::move(handler), error] { handler(error); });
}

// Just records the call: requests are delivered as soon as they are added, so none is ever
// waiting.
void UNUserNotificationCenter::removePendingNotificationRequestsWithIdentifiers(
    const std::vector<NSString>& ids) {
  std::lock_guard lock(notes().m);
  for (auto& id : ids) notes().removals.push_back("pending:" + id.str());
}

void UNUserNotificationCenter::removeDeliveredNotificationsWithIdentifiers(
    const std::vector<NSString>& ids) {
  std::lock_guard lock(notes().m);
  for (auto& id : ids) {
    // Recorded even when no such notification exists, so removals() shows what the program asked
    // for, not what was found.
    notes().removals.push_back("delivered:" + id.str());
    if (auto it = notes().desktop_ids.find(id.str()); it != notes().desktop_ids.end()) {
      if (notes().desktop) notes().desktop->close(it->second);
      // With the number forgotten, a late click on this notification finds no identifier and is
      // ignored.
      notes().desktop_ids.erase(it);
    }
    std::erase_if(notes().delivered,
                  [&](const Ref<UNNotification>& n) { return n->request()->identifier() == id; });
  }
}

namespace control {

void answer_authorization(Authorization answer) {
  std::lock_guard lock(notes().m);
  notes().answer = std::move(answer);
}

void fail_next_delivery(NSError error) {
  std::lock_guard lock(notes().m);
  notes().next_delivery_error = std::move(error);
}

std::vector<NSUInteger> authorization_requests() {
  std::lock_guard lock(notes().m);
  return notes().auth_requests;
}

std::vector<std::pair<std::string, std::vector<std::string>>> registered_categories() {
  std::lock_guard lock(notes().m);
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (auto& c : notes().categories) {
    std::vector<std::string> actions;
    for (auto& a : c->actions()) actions.push_back(a->identifier().str());
    out.emplace_back(c->identifier().str(), std::move(actions));
  }
  return out;
}

std::vector<Delivered> delivered() {
  std::lock_guard lock(notes().m);
  std::vector<Delivered> out;
  for (auto& n : notes().delivered) {
    // A request may have null content; its texts are then reported as empty strings.
    auto* c = n->request()->content();
    out.push_back({n->request()->identifier().str(), c ? c->title().str() : "",
                   c ? c->body().str() : "", c ? c->categoryIdentifier().str() : ""});
  }
  return out;
}

std::vector<std::string> removals() {
  std::lock_guard lock(notes().m);
  return notes().removals;
}

// Hands a user's response to the delegate and answers whether the delegate called its completion
// before returning. False therefore also covers a missing center, a missing delegate and a
// delegate that completes later.
bool respond(const std::string& id, std::optional<std::string> action) {
  auto* center = UNUserNotificationCenter::currentNotificationCenter();
  if (!center) return false;
  auto notification = find_delivered(id);
  if (!notification) {
    // A notification of an earlier run of the program: the system still knows it.
    auto content = make<UNMutableNotificationContent>();
    notification = make<UNNotification>(
        UNNotificationRequest::requestWithIdentifier_content_trigger(id, content.get(), nullptr));
  }
  auto response = make<UNNotificationResponse>(
      notification, action ? NSString(*action) : UNNotificationDefaultActionIdentifier);
  auto delegate = center->delegate();
  if (!delegate) return false;
  // Shared with the completion, so a delegate that keeps it and calls it after respond() has
  // returned still writes to live memory; atomic because that may happen on another thread.
  auto completed = std::make_shared<std::atomic<bool>>(false);
  UNResponseCompletion done = [completed] { completed->store(true); };
  if (auto* d = dynamic_cast<UNUserNotificationCenterDelegate*>(delegate.get())) {
    d->userNotificationCenter_didReceiveNotificationResponse_withCompletionHandler(
        center, response.get(), done);
  } else {
    // A delegate without the C++ interface gets the message by selector. The object arguments are
    // cast to apple::id so that each std::any holds that type; the name is qualified because the
    // parameter id hides it.
    objc_msgSendv(
        delegate.get(),
        sel_registerName("userNotificationCenter:didReceiveNotificationResponse:"
                         "withCompletionHandler:"),
        {std::any(static_cast<apple::id>(center)), std::any(static_cast<apple::id>(response.get())),
         std::any(done)});
  }
  return completed->load();
}

// Asks the delegate how to present a delivered notification. An unknown identifier gives no value
// here, whereas respond() builds a notification for it. No value also means that the delegate did
// not complete before returning, which differs from a completed choice of 0.
std::optional<NSUInteger> will_present(const std::string& id) {
  auto* center = UNUserNotificationCenter::currentNotificationCenter();
  auto notification = find_delivered(id);
  if (!center || !notification) return std::nullopt;
  auto delegate = center->delegate();
  if (!delegate) return std::nullopt;
  auto chosen = std::make_shared<std::optional<NSUInteger>>();
  UNPresentationCompletion done = [chosen](NSUInteger options) { *chosen = options; };
  if (auto* d = dynamic_cast<UNUserNotificationCenterDelegate*>(delegate.get())) {
    d->userNotificationCenter_willPresentNotification_withCompletionHandler(
        center, notification.get(), done);
  } else {
    objc_msgSendv(
        delegate.get(),
        sel_registerName("userNotificationCenter:willPresentNotification:withCompletionHandler:"),
        {std::any(static_cast<apple::id>(center)), std::any(static_cast<apple::id>(notification.get())),
         std::any(done)});
  }
  return *chosen;
}

bool use_desktop_notifications() {
  auto desktop = desktop_notifications::Service::connect([](std::uint32_t number,
                                                            const std::string& action) {
    std::string id;
    {
      std::lock_guard lock(notes().m);
      // The table runs from identifier to number, so a click needs a search by value. The
      // identifier is copied out and the lock released before respond(), which takes it again.
      for (auto& [request, n] : notes().desktop_ids) {
        if (n == number) id = request;
      }
    }
    if (id.empty()) return;  // another program's notification, or one already removed
    respond(id, action == "default" ? std::nullopt : std::optional<std::string>(action));
  });
  std::shared_ptr<desktop_notifications::Service> shared(std::move(desktop));
  // Declared outside the locked block so that the previous service is let go with the lock free;
  // its action callback takes the same lock.
  std::shared_ptr<desktop_notifications::Service> old;
  {
    std::lock_guard lock(notes().m);
    // Also runs when the connection failed: the previous service is then dropped, nothing replaces
    // it, and the answer is false.
    old = std::exchange(notes().desktop, shared);
    // The numbers came from the previous service and mean nothing to the new one.
    notes().desktop_ids.clear();
  }
  return shared != nullptr;
}

// Clears the delegate, the scripted answers and the recorded calls. The desktop connection and its
// numbers are kept.
void reset_user_notifications() {
  auto* center = UNUserNotificationCenter::currentNotificationCenter();
  if (center) center->setDelegate(nullptr);
  std::lock_guard lock(notes().m);
  notes().answer = {};
  notes().next_delivery_error.reset();
  notes().auth_requests.clear();
  notes().categories.clear();
  notes().delivered.clear();
  notes().removals.clear();
}

}  // namespace control

}  // namespace apple
