/*
 * Drives a simulated notification centre from both sides: the tests call the UN classes as an app
 * would, while the control functions play the system and the user. A control call sets up an
 * answer or a failure, the app-side call follows, and the recorded lists or the completion
 * handler's arguments are then checked. In the authorization and delivery tests the handlers write
 * into locals by reference, so the queue is run to idle before those locals are read or go out of
 * scope. The fixture supplies the bundle identifier without which there is no centre, and clears
 * the control state after each test.
 */
#include "apple/user_notifications.h"

#include <gtest/gtest.h>

#include "base/async.h"

namespace apple {
namespace {

class UserNotifications : public ::testing::Test {
 protected:
  void SetUp() override { control::set_main_bundle({.identifier = "dev.fenla.app"}); }
  void TearDown() override {
    control::reset_user_notifications();
    control::reset_foundation();
  }
  // As a member it is built before SetUp and destroyed after TearDown, so the clock stays held for
  // the whole test.
  base::async::clock::PauseGuard paused_;
};

TEST_F(UserNotifications, CenterExistsOnlyWithABundleIdentifier) {
  EXPECT_NE(UNUserNotificationCenter::currentNotificationCenter(), nullptr);
  control::set_main_bundle({});
  EXPECT_EQ(UNUserNotificationCenter::currentNotificationCenter(), nullptr);
  EXPECT_FALSE(control::respond("x"));
}

TEST_F(UserNotifications, AuthorizationIsAnsweredAsScripted) {
  struct Row {
    const char* name;
    control::Authorization answer;
    bool granted;
    std::string error;
  };
  // The last row scripts true together with an error and expects false: an error outweighs the
  // grant.
  const Row rows[] = {
      {"granted", {true, std::nullopt}, true, ""},
      {"denied", {false, std::nullopt}, false, ""},
      {"error", {true, NSError::errorWithDomain_code("UNErrorDomain", 1, "not allowed")}, false,
       "not allowed"},
  };
  auto* center = UNUserNotificationCenter::currentNotificationCenter();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    control::answer_authorization(row.answer);
    // Stays empty until the handler runs, which tells "never called" apart from "called with
    // false".
    std::optional<std::pair<bool, std::string>> got;
    center->requestAuthorizationWithOptions_completionHandler(
        UNAuthorizationOptionAlert | UNAuthorizationOptionSound,
        [&](bool granted, std::optional<NSError> e) {
          got.emplace(granted, e ? e->localizedDescription.str() : "");
        });
    control::run_until_idle();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, row.granted);
    EXPECT_EQ(got->second, row.error);
  }
  // One entry per request, in a list that grows across the rows; each is the option mask, alert 4
  // | sound 2 = 6.
  EXPECT_EQ(control::authorization_requests(), (std::vector<NSUInteger>{6, 6, 6}));
}

TEST_F(UserNotifications, RequestsAreDeliveredOrFailAndCanBeRemoved) {
  auto* center = UNUserNotificationCenter::currentNotificationCenter();
  auto send = [&](std::string id, std::string category) {
    auto content = make<UNMutableNotificationContent>();
    content->setTitle("Title " + id);
    content->setBody("Body");
    content->setCategoryIdentifier(category);
    // The outer optional says whether the handler ran, the inner one whether it was given an
    // error.
    std::optional<std::optional<NSError>> result;
    center->addNotificationRequest_withCompletionHandler(
        UNNotificationRequest::requestWithIdentifier_content_trigger(id, content.get(), nullptr)
            .get(),
        [&](std::optional<NSError> e) { result = e; });
    control::run_until_idle();
    return result;
  };
  auto category = UNNotificationCategory::categoryWithIdentifier_actions_intentIdentifiers_options(
      "kiln-system-notification-0",
      {UNNotificationAction::actionWithIdentifier_title_options("join", "Join", 0)}, {}, 0);
  center->setNotificationCategories({category});
  EXPECT_EQ(control::registered_categories(),
            (std::vector<std::pair<std::string, std::vector<std::string>>>{
                {"kiln-system-notification-0", {"join"}}}));

  auto ok = send("a", "kiln-system-notification-0");
  ASSERT_TRUE(ok);
  EXPECT_FALSE(*ok);
  // Set after "a" has gone through, so it is "b" that fails; "b" then leaves no entry among the
  // delivered.
  control::fail_next_delivery(NSError::errorWithDomain_code("UNErrorDomain", 2, "quota"));
  auto failed = send("b", "");
  ASSERT_TRUE(failed && *failed);
  EXPECT_EQ((*failed)->localizedDescription, NSString("quota"));
  ASSERT_EQ(control::delivered().size(), 1u);
  EXPECT_EQ(control::delivered()[0].category, "kiln-system-notification-0");

  center->removePendingNotificationRequestsWithIdentifiers({"a"});
  center->removeDeliveredNotificationsWithIdentifiers({"a"});
  EXPECT_TRUE(control::delivered().empty());
  EXPECT_EQ(control::removals(), (std::vector<std::string>{"pending:a", "delivered:a"}));
}

TEST_F(UserNotifications, ResponsesReachARuntimeDelegateClassWithTheirActionIdentifier) {
  // Class names must be unique within the process, and a registered class outlives the test, so a
  // repeated run needs a fresh number.
  static int round = 0;
  Class cls = objc_allocateClassPair(NSObject::class_object(),
                                     "ResponseDelegate" + std::to_string(++round));
  std::vector<std::pair<std::string, std::string>> seen;
  class_addMethodV(
      cls,
      sel_registerName("userNotificationCenter:didReceiveNotificationResponse:"
                       "withCompletionHandler:"),
      [&](id, SEL, std::vector<std::any>& args) -> std::any {
        // any_cast matches the stored type exactly, so the argument comes out as id first and is
        // then downcast.
        auto* response = static_cast<UNNotificationResponse*>(std::any_cast<id>(args[1]));
        seen.emplace_back(response->notification()->request()->identifier().str(),
                          response->actionIdentifier().str());
        std::any_cast<UNResponseCompletion>(args[2])();
        return {};
      });
  class_addMethodV(
      cls, sel_registerName("userNotificationCenter:willPresentNotification:withCompletionHandler:"),
      [](id, SEL, std::vector<std::any>& args) -> std::any {
        std::any_cast<UNPresentationCompletion>(args[2])(
            UNNotificationPresentationOptionBanner | UNNotificationPresentationOptionList);
        return {};
      });
  objc_registerClassPair(cls);
  // adopt takes over the reference that class_createInstance returns, so the reset below drops the
  // last one and the delegate dies.
  auto delegate = Ref<NSObject>::adopt(class_createInstance(cls));
  auto* center = UNUserNotificationCenter::currentNotificationCenter();
  center->setDelegate(delegate.get());
  auto content = make<UNMutableNotificationContent>();
  center->addNotificationRequest_withCompletionHandler(
      UNNotificationRequest::requestWithIdentifier_content_trigger("n1", content.get(), nullptr)
          .get(),
      nullptr);

  // With no action named, the delegate sees the default action identifier, as the first pair in
  // seen shows.
  EXPECT_TRUE(control::respond("n1"));
  EXPECT_TRUE(control::respond("n1", "join"));
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {"n1", UNNotificationDefaultActionIdentifier.str()}, {"n1", "join"}}));
  // The mask the delegate passed to its completion comes back: banner 16 | list 8 = 24.
  EXPECT_EQ(control::will_present("n1"), 24u);

  // The centre holds its delegate weakly.
  delegate.reset();
  EXPECT_FALSE(control::respond("n1"));
}

}  // namespace
}  // namespace apple
