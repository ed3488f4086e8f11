/*
 * Drives show, dismiss and set_response_callback against a simulated notification centre, then
 * compares what the centre recorded: delivered notes, registered categories, authorization
 * requests, removals and log lines. The calls work on a NotificationState and a foreground
 * executor built over the main-queue dispatcher, so a test runs the queue until idle before it
 * reads the outcome of asynchronous work. A simulated click enters through control::respond and
 * reaches the callback on a later main-queue turn. The last test takes the same route through
 * MacPlatform. The simulated centre is shared by the whole process, which is why the fixture
 * resets it on both sides of a test.
 */
#include "kiln_macos/system_notifications.h"

#include <gtest/gtest.h>

#include "apple/control.h"
#include "apple/dispatch.h"
#include "base/async.h"
#include "base/log.h"
#include "kiln_macos/dispatcher.h"
#include "kiln_macos/platform.h"

namespace kiln_macos::system_notifications {
namespace {

using namespace apple;
using base::log::Entry;
using base::log::Level;
using kiln::NotificationAction;
using kiln::SystemNotification;

constexpr const char* kTarget = "kiln_macos::system_notifications";

class Notifications : public ::testing::Test {
 protected:
  // The members are built before this body runs, so the state already exists when the bundle is
  // set. That works because the bundle is looked at on first use, not when the state is
  // constructed; the test without a bundle relies on the same thing when it swaps the bundle
  // afterwards. An environment value that is already set is kept, since the last argument of
  // setenv is 0.
  Notifications() {
    ::setenv("SIM_APPLE_HEADLESS", "1", 0);
    control::reset_all();
    control::set_main_bundle({.identifier = "com.fenlameet.app"});
  }
  ~Notifications() override {
    control::run_until_idle();
    state.reset();  // the delegate goes, the channel closes, the pump ends
    control::run_until_idle();
    control::reset_all();
  }

  // Title and body are the same for all notes, so tests tell them apart by id and by action list.
  static SystemNotification note(std::string id, std::vector<NotificationAction> actions = {}) {
    return {std::move(id), "Call ended", "Alice left", std::move(actions)};
  }

  base::async::clock::PauseGuard paused_;
  kiln::ForegroundExecutor foreground{
      std::make_shared<kiln::DispatcherMainThread>(std::make_shared<MacDispatcher>())};
  // Held by pointer so that the destructor and the pump test can drop it early, while the executor
  // that runs its tasks still exists.
  std::unique_ptr<NotificationState> state = std::make_unique<NotificationState>();
};

// A category stands for one exact action list, order included. Notes a and b share number 0, the
// swapped list in c gets number 1, d has no actions and so gets an empty category without using up
// a number, and e therefore gets 2, not 3.
TEST_F(Notifications, ActionListsBecomeSharedCategoriesRegisteredTogether) {
  const std::vector<NotificationAction> join = {{"join", "Join"}, {"dismiss", "Dismiss"}};
  const std::vector<NotificationAction> swapped = {{"dismiss", "Dismiss"}, {"join", "Join"}};
  const std::vector<NotificationAction> open = {{"open", "Open"}};
  show(*state, foreground, note("a", join));
  show(*state, foreground, note("b", join));
  show(*state, foreground, note("c", swapped));
  show(*state, foreground, note("d"));
  show(*state, foreground, note("e", open));
  control::run_until_idle();

  auto delivered = control::delivered();
  ASSERT_EQ(delivered.size(), 5u);
  std::vector<std::string> categories;
  for (const auto& d : delivered) categories.push_back(d.category);
  EXPECT_EQ(categories, (std::vector<std::string>{
                            "kiln-system-notification-0", "kiln-system-notification-0",
                            "kiln-system-notification-1", "", "kiln-system-notification-2"}));
  EXPECT_EQ(delivered[0].title, "Call ended");
  EXPECT_EQ(delivered[0].body, "Alice left");
  // After the third distinct list the centre holds all three.
  using Cat = std::pair<std::string, std::vector<std::string>>;
  EXPECT_EQ(control::registered_categories(),
            (std::vector<Cat>{{"kiln-system-notification-0", {"join", "dismiss"}},
                              {"kiln-system-notification-1", {"dismiss", "join"}},
                              {"kiln-system-notification-2", {"open"}}}));
  // Authorization is asked once, for alert and sound.
  EXPECT_EQ(control::authorization_requests(), (std::vector<NSUInteger>{6}));
}

// Four calls in a row meet the missing bundle, yet the log holds a single line: the first call
// reports it and the later ones return silently. The centre pointer stays null throughout, and no
// authorization is requested.
TEST_F(Notifications, OutsideABundleEverythingIsQuietAfterOneInfoLine) {
  control::set_main_bundle({});
  // Capturing from debug level upward makes the exact comparison below fail on any additional line
  // from this target, not just on warnings.
  base::log::Capture capture("kiln_macos::system_notifications=debug");
  int called = 0;
  set_response_callback(*state, foreground, [&](NotificationResponse) { ++called; });
  show(*state, foreground, note("a", {{"join", "Join"}}));
  dismiss(*state, foreground, "a");
  show(*state, foreground, note("b"));
  control::run_until_idle();
  EXPECT_EQ(
      capture.lines(),
      (std::vector<Entry>{{Level::info, kTarget,
                           "system notifications disabled: not running from an app bundle"}}));
  EXPECT_TRUE(control::delivered().empty());
  EXPECT_TRUE(control::removals().empty());
  EXPECT_TRUE(control::authorization_requests().empty());
  EXPECT_FALSE(state->center);
}

TEST_F(Notifications, AuthorizationAndDeliveryProblemsAreOnlyLogged) {
  struct Row {
    const char* name;
    control::Authorization answer;
    std::vector<Entry> lines;
  };
  const Row rows[] = {
      {"granted", {true, std::nullopt}, {}},
      {"denied",
       {false, std::nullopt},
       {{Level::info, kTarget, "system notification authorization denied"}}},
      {"failed",
       {false, NSError::errorWithDomain_code("UNErrorDomain", 1, "Notifications are not allowed")},
       {{Level::warn, kTarget,
         "system notification authorization failed: Notifications are not allowed"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Authorization is asked once per state, so each row needs a new one to get its own answer.
    // The two shows on it must still produce at most one line.
    NotificationState fresh;
    base::log::Capture capture("kiln_macos::system_notifications=debug");
    control::answer_authorization(row.answer);
    show(fresh, foreground, note("a"));
    show(fresh, foreground, note("b"));  // asks no second time
    control::run_until_idle();
    EXPECT_EQ(capture.lines(), row.lines);
  }

  // Back to the default answer, which logs nothing. The fixture's state was not used in the loop
  // and asks for authorization here, so a leftover "failed" answer would add a second line to the
  // capture.
  control::answer_authorization({});
  base::log::Capture capture("kiln_macos::system_notifications=debug");
  control::fail_next_delivery(NSError::errorWithDomain_code("UNErrorDomain", 2, "quota reached"));
  show(*state, foreground, note("c"));
  control::run_until_idle();
  EXPECT_EQ(capture.lines(),
            (std::vector<Entry>{
                {Level::warn, kTarget, "failed to deliver system notification: quota reached"}}));
}

TEST_F(Notifications, ResponsesReachTheCallbackOnTheMainThread) {
  show(*state, foreground, note("call-1", {{"join", "Join"}, {"dismiss", "Dismiss"}}));
  control::run_until_idle();
  // Before any callback is registered a response is lost.
  EXPECT_TRUE(control::respond("call-1", "join"));
  control::run_until_idle();

  std::vector<NotificationResponse> seen;
  std::vector<bool> on_main;
  // The lambda writes to seen and on_main without a lock. That holds because it runs on the main
  // queue, which this same thread drains in run_until_idle, and not on the thread that clicks.
  set_response_callback(*state, foreground, [&](NotificationResponse r) {
    seen.push_back(std::move(r));
    on_main.push_back(is_main_thread());
  });
  // The system clicks come from another thread.
  std::thread system([] {
    control::respond("call-1");
    control::respond("call-1", "dismiss");
  });
  system.join();
  EXPECT_TRUE(seen.empty());  // not inside the delegate: on a later main-queue turn
  control::run_until_idle();
  // A click on the note itself carries no action, hence nullopt, while a button click carries the
  // button's id. The earlier "join" is absent: it was dropped, not kept for a callback registered
  // later.
  EXPECT_EQ(seen,
            (std::vector<NotificationResponse>{{"call-1", std::nullopt}, {"call-1", "dismiss"}}));
  EXPECT_EQ(on_main, (std::vector<bool>{true, true}));
  // While the application is in front the banner still shows, in the list too.
  EXPECT_EQ(control::will_present("call-1"), 24u);
}

TEST_F(Notifications, ACallbackThatRegistersAnotherWhileRunningIsReplaced) {
  show(*state, foreground, note("x"));
  std::vector<std::string> calls;
  // The replacement is registered while the first callback is still on the stack. It must survive
  // that callback's return: putting the first one back afterwards would give "first x" twice.
  set_response_callback(*state, foreground, [&](NotificationResponse r) {
    calls.push_back("first " + r.identifier);
    set_response_callback(*state, foreground, [&](NotificationResponse r2) {
      calls.push_back("second " + r2.identifier);
    });
  });
  control::respond("x");
  control::run_until_idle();
  control::respond("x");
  control::run_until_idle();
  EXPECT_EQ(calls, (std::vector<std::string>{"first x", "second x"}));
}

// Nothing runs the queue between the calls and the check, so dismiss has to issue both removals
// before it returns. Both are needed because a note may still be waiting or may already be on
// display.
TEST_F(Notifications, DismissRemovesPendingThenDelivered) {
  show(*state, foreground, note("call-7"));
  dismiss(*state, foreground, "call-7");
  EXPECT_EQ(control::removals(), (std::vector<std::string>{"pending:call-7", "delivered:call-7"}));
}

TEST_F(Notifications, TheDelegateClassIsRegisteredOnceAndDroppingTheStateEndsThePump) {
  set_response_callback(*state, foreground, [](NotificationResponse) {});
  NotificationState second;
  set_response_callback(second, foreground, [](NotificationResponse) {});
  Class cls = objc_getClass(kDelegateClassName);
  ASSERT_TRUE(cls);
  ASSERT_TRUE(state->delegate);
  EXPECT_EQ(state->delegate->class_(), cls);
  EXPECT_EQ(second.delegate->class_(), cls);
  EXPECT_TRUE(state->delegate->respondsToSelector(sel_registerName(
      "userNotificationCenter:didReceiveNotificationResponse:withCompletionHandler:")));
  control::run_until_idle();

  // The second state's delegate is the centre's now; once both are gone their channels close
  // and the pumps finish, leaving no task behind.
  std::weak_ptr<ResponseCallbackCell> cell = state->callback_cell;
  // The weak pointer taken above does not keep the cell alive, so its expiry shows that no pump
  // task still holds it.
  state.reset();
  // Assigning an empty state destroys the old contents, delegate included, while the variable
  // itself stays in scope.
  second = NotificationState{};
  control::run_until_idle();
  EXPECT_TRUE(cell.expired());
}

// The same through kiln's platform interface, as the application uses it.
TEST_F(Notifications, AButtonClickReachesThePlatformsCallbackOnTheMainThread) {
  auto platform = platform::MacPlatform::create(true);
  std::vector<kiln::SystemNotificationResponse> seen;
  bool on_main = false;
  platform->on_system_notification_response([&](kiln::SystemNotificationResponse r) {
    on_main = is_main_thread();
    seen.push_back(std::move(r));
  });
  // Three different action lists give three categories. The click then goes to the middle note, so
  // an implementation that answered with the first or the latest note would be caught.
  platform->show_system_notification(note("poke-1", {{"answer", "Answer"}}));
  platform->show_system_notification(note("poke-2", {{"answer", "Answer"}, {"later", "Later"}}));
  platform->show_system_notification(note("poke-3", {{"open", "Open"}}));
  control::run_until_idle();
  ASSERT_EQ(control::registered_categories().size(), 3u);

  std::thread system([] { EXPECT_TRUE(control::respond("poke-2", "later")); });
  system.join();
  control::run_until_idle();
  EXPECT_EQ(seen, (std::vector<kiln::SystemNotificationResponse>{{"poke-2", "later"}}));
  EXPECT_TRUE(on_main);

  platform->dismiss_system_notification("poke-2");
  EXPECT_EQ(control::removals(), (std::vector<std::string>{"pending:poke-2", "delivered:poke-2"}));
}

}  // namespace
}  // namespace kiln_macos::system_notifications
