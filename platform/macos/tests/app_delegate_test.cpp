/*
 * Calls the application delegate's methods directly and checks which callbacks registered on the
 * platform run as a result. The two ends meet in the platform state: the fixture hands it to the
 * delegate, tests register callbacks through the platform, and a delegate call finds them there.
 * Display, sleep and wake callbacks are delivered on the main queue, so those tests drain it
 * before they count. The last group installs no delegate itself; it enters the real run loop and
 * counts notification observers around the launch.
 */
#include "kiln_macos/app_delegate.h"

#include <gtest/gtest.h>

#include "apple/text_input_sources.h"
#include "kiln/keymap.h"
#include "platform_fixture.h"

KILN_ACTION(app_delegate_test, Quit)
KILN_ACTION(app_delegate_test, Minimize)

namespace kiln_macos::platform {
namespace {

// The delegate as run leaves it while the application loop runs: installed, with the platform.
class DelegateTest : public test::PlatformFixture {
 protected:
  void SetUp() override {
    // The base comes first because the platform must exist before its state can be given to the
    // delegate.
    PlatformFixture::SetUp();
    app = apple::NSApplication::sharedApplication(KilnApplication::class_object());
    delegate = apple::make<KilnApplicationDelegate>();
    delegate->platform = platform->state();
    // AppKit does not retain an application's delegate, so the Ref member is what keeps it alive
    // during the test.
    app->setDelegate(delegate.get());
  }
  void TearDown() override {
    // Undoes SetUp in reverse: the delegate lets go of the platform state, then goes itself, and
    // only then does the base tear the platform down.
    delegate->platform.reset();
    delegate.reset();
    PlatformFixture::TearDown();
  }

  // A menu bar of two items: tags 0 ("Quit") and 1 ("Minimize").
  void set_two_item_menu() {
    platform->set_menus({{"App",
                          {kiln::MenuItem::action_item<app_delegate_test::Quit>("Quit"),
                           kiln::MenuItem::action_item<app_delegate_test::Minimize>("Minimize")}}},
                        keymap);
  }
  apple::NSMenuItem* item(int index) {
    // The menu bar's item 0 holds the "App" submenu. Within it, an item's position equals its tag
    // in these tests.
    return app->mainMenu()->itemAtIndex(0)->submenu()->itemAtIndex(index);
  }

  apple::NSApplication* app = nullptr;
  apple::Ref<KilnApplicationDelegate> delegate;
  kiln::Keymap keymap;
};

TEST_F(DelegateTest, MenuCommandsRunTheActionOfTheirTag) {
  set_two_item_menu();
  std::vector<std::string> ran;
  platform->on_app_menu_action([&](const kiln::Action& a) { ran.emplace_back(a.name()); });
  platform->on_validate_app_menu_command(
      [](const kiln::Action& a) { return a.name() == app_delegate_test::Minimize::kName; });
  // Goes through the menu's own dispatch instead of calling the delegate, so the item's selector
  // is covered as well. Tag 1 selects the second action, Minimize.
  app->mainMenu()->itemAtIndex(0)->submenu()->performActionForItemAtIndex(1);
  EXPECT_EQ(ran, std::vector<std::string>{"app_delegate_test::Minimize"});
  // The validation callback accepts only Minimize, so tag 0 (Quit) is refused and tag 1 passes.
  EXPECT_FALSE(delegate->validateMenuItem(item(0)));
  EXPECT_TRUE(delegate->validateMenuItem(item(1)));
}

TEST_F(DelegateTest, ANilSenderOrAForeignTagRunsNothingAndValidatesNo) {
  set_two_item_menu();
  // The validation callback below says yes to everything, so a refusal has to come from the
  // delegate. Counting its calls shows that it was not even asked.
  int ran = 0, validated = 0;
  platform->on_app_menu_action([&](const kiln::Action&) { ++ran; });
  platform->on_validate_app_menu_command([&](const kiln::Action&) {
    ++validated;
    return true;
  });
  // The edit selectors reach the delegate along the responder chain with a nil sender; the first
  // menu action (here "Quit") must not run.
  for (const char* selector : {"copy:", "cut:", "paste:", "selectAll:", "undo:", "redo:"}) {
    SCOPED_TRACE(selector);
    // True means that some responder took the selector. Together with ran staying 0 further down,
    // this shows the edit commands are accepted without running an action.
    EXPECT_TRUE(app->sendAction_to_from(apple::sel_registerName(selector), nullptr, nullptr));
  }
  auto foreign =
      apple::make<apple::NSMenuItem>("Other", apple::sel_registerName("handleKilnMenuItem:"), "");
  // Two actions make 0 and 1 the valid tags, so 7 lies past the end and -1 before the start. Both
  // bounds must be checked before the tag is used as an index.
  foreign->setTag(7);
  delegate->handle_menu_item(foreign.get());
  foreign->setTag(-1);
  delegate->handle_menu_item(foreign.get());
  EXPECT_FALSE(delegate->validateMenuItem(foreign.get()));
  EXPECT_FALSE(delegate->validateMenuItem(nullptr));
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(validated, 0);
  // The callbacks stay registered.
  delegate->handle_menu_item(item(0));
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(delegate->validateMenuItem(item(0)));
}

TEST_F(DelegateTest, EveryItemValidatesNoUntilAValidationCallbackExists) {
  set_two_item_menu();
  EXPECT_FALSE(delegate->validateMenuItem(item(0)));
  EXPECT_FALSE(delegate->validateMenuItem(item(1)));
}

TEST_F(DelegateTest, ACallbackThatRegistersAReplacementKeepsTheReplacement) {
  int old_runs = 0, new_runs = 0;
  // The callback replaces itself while it is running. When it returns, the delegate must not put
  // the old one back over the new one.
  platform->on_reopen([&] {
    ++old_runs;
    platform->on_reopen([&] { ++new_runs; });
  });
  EXPECT_TRUE(delegate->applicationShouldHandleReopen_hasVisibleWindows(app, false));
  // Only the replacement runs now, which leaves both counters at 1. The visible-windows flag
  // differs between the two calls and affects neither the answer nor the callback.
  EXPECT_TRUE(delegate->applicationShouldHandleReopen_hasVisibleWindows(app, true));
  EXPECT_EQ(old_runs, 1);
  EXPECT_EQ(new_runs, 1);
  // Without a callback reopen still answers YES.
  platform->on_reopen(nullptr);
  EXPECT_TRUE(delegate->applicationShouldHandleReopen_hasVisibleWindows(app, false));
}

TEST_F(DelegateTest, DockMenuIsTheStoredOneOrNil) {
  EXPECT_EQ(apple::control::dock_menu(), nullptr);
  platform->set_dock_menu({kiln::MenuItem::action_item<app_delegate_test::Quit>("Show Home")},
                          keymap);
  apple::NSMenu* dock = apple::control::dock_menu();
  ASSERT_NE(dock, nullptr);
  ASSERT_EQ(dock->numberOfItems(), 1);
  EXPECT_EQ(dock->itemAtIndex(0)->title(), "Show Home");
  EXPECT_EQ(dock->itemAtIndex(0)->tag(), 0);
}

TEST_F(DelegateTest, OpenedUrlsArriveInOrder) {
  std::vector<std::string> got;
  platform->on_open_urls([&](std::vector<std::string> urls) { got = std::move(urls); });
  auto a = apple::NSURL::URLWithString("fenla://join/abc");
  auto b = apple::NSURL::URLWithString("https://fenla.example/x");
  // Parsing can fail, so this check guards the dereferences below.
  ASSERT_TRUE(a && b);
  delegate->application_openURLs(app, {*a, *b});
  EXPECT_EQ(got, (std::vector<std::string>{"fenla://join/abc", "https://fenla.example/x"}));
}

TEST_F(DelegateTest, KeyboardLayoutChangeRebuildsTheMapperThenCallsBack) {
  // Holding the old mapper also keeps its address from being reused, so the later inequality
  // really means a new object.
  auto before = platform->keyboard_mapper();
  std::shared_ptr<const kiln::PlatformKeyboardMapper> seen;
  // The mapper is read inside the callback, which proves that it was replaced before the callback
  // ran and not afterwards.
  platform->on_keyboard_layout_change([&] { seen = platform->keyboard_mapper(); });
  delegate->applicationDidFinishLaunching(nullptr);  // observes the selection from here on
  apple::control::select_keyboard_layout("com.apple.keylayout.German");
  apple::control::run_until_idle();
  ASSERT_TRUE(seen);
  EXPECT_NE(seen, before);
  ASSERT_NE(seen->key_equivalents(), nullptr);
  EXPECT_EQ(seen->key_equivalents()->at(U'/'), U'ß');
}

TEST_F(DelegateTest, ScreenSleepAndWakeCallbacksWaitForTheMainQueue) {
  int displays = 0, sleeps = 0, wakes = 0;
  platform->on_displays_changed([&] { ++displays; });
  platform->on_system_sleep([&] { ++sleeps; });
  platform->on_system_wake([&] { ++wakes; });
  delegate->onScreenParametersChange(nullptr);
  delegate->onSystemSleep(nullptr);
  delegate->onSystemWake(nullptr);
  // The counters only go up, so a zero sum means that none of the three callbacks ran inside the
  // delegate's methods.
  EXPECT_EQ(displays + sleeps + wakes, 0);
  apple::control::run_until_idle();
  EXPECT_EQ(displays, 1);
  EXPECT_EQ(sleeps, 1);
  EXPECT_EQ(wakes, 1);
}

TEST_F(DelegateTest, AutoFillDefaultIsSetToNoOnlyWhenUnset) {
  auto* defaults = apple::NSUserDefaults::standardUserDefaults();
  delegate->applicationWillFinishLaunching(nullptr);
  // boolForKey answers NO for a missing key too, so the object is fetched first to prove that a
  // value was written.
  auto value = defaults->objectForKey("NSAutoFillHeuristicControllerEnabled");
  ASSERT_TRUE(value);
  EXPECT_FALSE(defaults->boolForKey("NSAutoFillHeuristicControllerEnabled"));
  // A value that is already present, here YES, has to survive the next launch call.
  defaults->setBool_forKey(true, "NSAutoFillHeuristicControllerEnabled");
  delegate->applicationWillFinishLaunching(nullptr);
  EXPECT_TRUE(defaults->boolForKey("NSAutoFillHeuristicControllerEnabled"));
}

TEST(DelegateDeathTest, AMethodWithoutThePlatformStops) {
  // The statement runs in a child process, so its abort does not end the test program. The
  // expected text is a regular expression, which is why the parentheses are escaped.
  EXPECT_DEATH(
      {
        auto d = apple::make<KilnApplicationDelegate>();
        d->applicationWillTerminate(nullptr);
      },
      "assertion failed: !platform_ptr.is_null\\(\\)");
}

// ---------------------------------------------------------------------------------------------
// Sleep and wake observers: installed once, and only once there is a callback for them.

class SleepWakeTest : public test::PlatformFixture {
 protected:
  std::size_t workspace_observers() {
    // The workspace's notification center is shared, so tests compare with a count taken at their
    // start instead of with zero.
    return apple::NSWorkspace::sharedWorkspace()->notificationCenter()->observer_count();
  }
};

TEST_F(SleepWakeTest, ACallbackBeforeLaunchIsObservedFromLaunchOnAndOnlyOnce) {
  std::size_t before = workspace_observers();
  int sleeps = 0;
  platform->on_system_sleep([&] { ++sleeps; });
  EXPECT_EQ(workspace_observers(), before);  // no delegate yet
  platform->run([&] {
    // Both observers are installed together, although only a sleep callback exists so far.
    // Registering the wake callback next must therefore add none.
    EXPECT_EQ(workspace_observers(), before + 2);
    platform->on_system_wake([] {});
    EXPECT_EQ(workspace_observers(), before + 2);
    apple::NSWorkspace::sharedWorkspace()->notificationCenter()->postNotificationName_object(
        apple::NSWorkspaceWillSleepNotification, nullptr);
    platform->quit();
  });
  // Checked after the loop has ended because delivery waits for the main queue. One posted
  // notification gives exactly 1; a second set of observers would have made it 2.
  EXPECT_EQ(sleeps, 1);
}

TEST_F(SleepWakeTest, ACallbackAfterLaunchInstallsThemThen) {
  std::size_t before = workspace_observers();
  platform->run([&] {
    EXPECT_EQ(workspace_observers(), before);
    platform->on_system_wake([] {});
    // The first callback of either kind installs the pair at once when the application is already
    // running; the second one finds it in place.
    EXPECT_EQ(workspace_observers(), before + 2);
    platform->on_system_sleep([] {});
    EXPECT_EQ(workspace_observers(), before + 2);
    platform->quit();
  });
}

TEST_F(SleepWakeTest, NeitherCallbackNeverInstallsThem) {
  std::size_t before = workspace_observers();
  platform->run([&] { platform->quit(); });
  EXPECT_EQ(workspace_observers(), before);
  EXPECT_FALSE(platform->state()->sleep_wake_observers_installed);
}

}  // namespace
}  // namespace kiln_macos::platform
