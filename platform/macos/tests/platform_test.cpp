/*
 * Drives the platform object through its life against recorded AppKit calls: creation, running,
 * quitting, restart, bundle paths, system notifications, windows and menus. A test calls the
 * platform, lets deferred work finish with run_until_idle where there is any, and then looks at
 * which messages were sent and in what order. Quitting and observer callbacks are deferred to the
 * main queue, so several tests check that nothing has happened yet before they let it run. The
 * restart tests replace the process launcher and run the recorded command themselves.
 */
#include "kiln_macos/platform.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "apple/foundation.h"
#include "base/log.h"
#include "kiln/app.h"
#include "kiln/keymap.h"
#include "kiln_macos/app_delegate.h"
#include "platform_fixture.h"

extern char** environ;

KILN_ACTION(platform_test, First)
KILN_ACTION(platform_test, Second)

namespace kiln_macos::platform {
namespace {

using test::PlatformFixture;

// EXPECT_DEATH runs the block in a child process and matches the text on its standard error. If
// creation did not abort, the join would return, the block would end normally and the test would
// fail. GoogleTest runs suites whose names end in DeathTest ahead of the others.
TEST(MacPlatformDeathTest, CreatedOffTheMainThreadStops) {
  EXPECT_DEATH(
      {
        std::thread t([] { (void)MacPlatform::create(false); });
        t.join();
      },
      "Mac platform not created on main thread");
}

TEST_F(PlatformFixture, CreationLeavesTheStateAsTheWindowsAndDelegateExpectIt) {
  auto& s = *platform->state();
  // The state is shared behind this mutex, so the fields are read with it held.
  std::lock_guard lock(s.mutex);
  EXPECT_EQ(s.instance_buffers->buffer_size(), 2'097'152u);
  EXPECT_EQ(s.instance_buffers->idle(), 0u);
  EXPECT_EQ(s.general_pasteboard->native(), apple::NSPasteboard::generalPasteboard());
  EXPECT_EQ(s.find_pasteboard->native()->name(), apple::NSPasteboardNameFind);
  EXPECT_TRUE(s.cursor_visible->load());
  EXPECT_FALSE(s.headless);
  EXPECT_EQ(s.activation_policy, 0);
  EXPECT_FALSE(s.running);
  EXPECT_FALSE(s.sleep_wake_observers_installed);
  EXPECT_TRUE(s.menu_actions.empty());
  EXPECT_FALSE(s.menus);
  EXPECT_TRUE(s.keyboard_mapper);
  EXPECT_TRUE(s.dispatcher->is_main_thread());
}

TEST_F(PlatformFixture, InstanceBuffersComeBackToThePool) {
  auto& pool = *platform->state()->instance_buffers;
  auto a = pool.acquire();
  EXPECT_EQ(a.size(), kInstanceBufferSize);
  // Taken before the move. Moving a vector hands its storage on, so finding the same address again
  // proves that the buffer was reused and not allocated anew.
  const auto* bytes = a.data();
  pool.release(std::move(a));
  EXPECT_EQ(pool.idle(), 1u);
  // The buffer acquired here is a temporary that is destroyed without being released, so the pool
  // is empty again. The zero below therefore shows that the 16-byte buffer was refused.
  EXPECT_EQ(pool.acquire().data(), bytes);
  // A buffer of another size is not the pool's.
  pool.release(std::vector<std::uint8_t>(16));
  EXPECT_EQ(pool.idle(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Running and quitting

TEST_F(PlatformFixture, AccessoryPolicyIsSentBeforeTheDelegateAndLaunchRunsOnce) {
  platform->set_activation_policy(1);
  // Before run only the stored value changes.
  EXPECT_TRUE(calls_of("setActivationPolicy:").empty());
  int launched = 0;
  // run() does not return until the platform has quit, so the checks made while it is running have
  // to sit inside the launch callback.
  platform->run([&] {
    ++launched;
    EXPECT_TRUE(platform->state()->running);
    // Launching reported again runs nothing more.
    auto* d = dynamic_cast<KilnApplicationDelegate*>(apple::NSApp()->delegate());
    ASSERT_NE(d, nullptr);
    // Simulates a second launch notification; the count of 1 after run() shows that the callback
    // was used up by the first.
    d->applicationDidFinishLaunching(nullptr);
    platform->quit();
  });
  EXPECT_EQ(launched, 1);
  long accessory = index_of("setActivationPolicy:", "1");
  long delegate = index_of("setDelegate:");
  // index_of answers -1 for a message that was never sent, and -1 would pass the comparison below,
  // so both are checked first.
  ASSERT_GE(accessory, 0);
  ASSERT_GE(delegate, 0);
  EXPECT_LT(accessory, delegate);
  EXPECT_EQ(apple::NSApp()->className(), "KilnApplication");
  EXPECT_FALSE(platform->state()->running);
  auto* d = dynamic_cast<KilnApplicationDelegate*>(apple::NSApp()->delegate());
  // The delegate may be gone by now. If it is still there, it must no longer hold the platform
  // after run() has returned.
  if (d) {
    EXPECT_FALSE(d->platform);
  }
}

TEST_F(PlatformFixture, QuitTerminatesOnALaterTurnAndRunsTheQuitHooks) {
  auto app = kiln::App::create(platform);
  bool hook_ran = false;
  auto sub = app->on_app_quit([&](kiln::App&) -> base::async::Task<void> {
    hook_ran = true;
    co_return;
  });
  // Quit hooks run inside quit() itself, while the terminate message is posted for a later turn.
  // That lets the code calling quit() finish before AppKit begins to shut down.
  platform->run([&] {
    app->quit();
    EXPECT_TRUE(hook_ran);
    // Not inside the call: the terminate job waits for the main queue.
    EXPECT_EQ(index_of("terminate:"), -1);
  });
  EXPECT_GE(index_of("terminate:"), 0);
  EXPECT_TRUE(app->is_quitting());
}

TEST_F(PlatformFixture, TerminationFromOutsideRunsKilnsQuit) {
  auto app = kiln::App::create(platform);
  int hooks = 0;
  auto sub = app->on_app_quit([&](kiln::App&) -> base::async::Task<void> {
    ++hooks;
    co_return;
  });
  platform->run([&] {
    // Stands for a quit that does not start in Kiln: terminate arrives straight at the application
    // object from a main queue job.
    apple::dispatch_async(apple::dispatch_get_main_queue(),
                          [] { apple::NSApp()->terminate(nullptr); });
  });
  // Exactly one run: the quit that termination sets off must not go round and run the hooks again.
  EXPECT_EQ(hooks, 1);
  EXPECT_TRUE(app->is_quitting());
}

TEST(HeadlessPlatform, LaunchesAtOnceAndRunsTheRunLoopUntilQuit) {
  // The shared fixture creates a platform that is not headless, so this test resets the simulated
  // AppKit by hand, before and after.
  test::reset_stand_ins();
  auto platform = MacPlatform::create(true);
  int launched = 0;
  platform->run([&] {
    ++launched;
    EXPECT_EQ(apple::NSApp(), nullptr);  // no application object is configured first
    platform->quit();
  });
  EXPECT_EQ(launched, 1);
  EXPECT_FALSE(platform->graphical_environment());
  // Without an application object there is no mode to switch, so the request comes back as an
  // error and is not ignored.
  auto windowing = platform->request_windowing(kiln::WindowingMode::Windowed);
  ASSERT_FALSE(windowing.ok());
  EXPECT_EQ(windowing.error().to_string(),
            "a platform created headless has no application to switch windowing modes");
  // The platform goes before the reset, in the same order as the fixture's TearDown, so its
  // destructor still meets the state it was using.
  platform.reset();
  test::reset_stand_ins();
}

TEST_F(PlatformFixture, RequestWindowingRefusesTheModeInForceWithoutTellingAppKit) {
  platform->run([&] {
    // Starting up may already have sent an activation policy. Clearing the record here lets the
    // counts below start from zero.
    apple::control::clear_appkit_calls();
    auto same = platform->request_windowing(kiln::WindowingMode::Windowed);
    ASSERT_FALSE(same.ok());
    EXPECT_EQ(same.error().to_string(), "already windowed");
    EXPECT_TRUE(calls_of("setActivationPolicy:").empty());

    ASSERT_TRUE(platform->request_windowing(kiln::WindowingMode::Headless).ok());
    EXPECT_EQ(calls_of("setActivationPolicy:").size(), 1u);
    // Going headless sends policy 1, the accessory policy that the launch test also sets.
    EXPECT_EQ(calls_of("setActivationPolicy:")[0].args, "1");
    EXPECT_FALSE(platform->graphical_environment());

    auto again = platform->request_windowing(kiln::WindowingMode::Headless);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().to_string(), "already headless");
    // Still one message in all: the refused request was stopped before it reached AppKit.
    EXPECT_EQ(calls_of("setActivationPolicy:").size(), 1u);
    platform->quit();
  });
}

// ---------------------------------------------------------------------------------------------
// Restart

class RestartTest : public PlatformFixture {
 protected:
  void SetUp() override {
    PlatformFixture::SetUp();
    // The launcher now records the command instead of starting it, and reports an error when fail
    // is set. It captures this, so TearDown has to remove it before the fixture goes away.
    testing::set_restart_spawner(
        [this](const std::vector<std::string>& argv) -> base::Result<void> {
          spawned.push_back(argv);
          if (fail) return base::Error("No such file or directory");
          return {};
        });
    // Process id and test name together keep test processes that run side by side out of each
    // other's folders.
    dir = std::filesystem::temp_directory_path() /
          ("kiln-restart-" + std::to_string(getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    // A stand-in `open` that records its arguments, one per line.
    std::ofstream(dir / "open") << "#!/bin/bash\nprintf '%s\\n' \"$@\" > \""
                                << (dir / "record").string() << "\"\n";
    // The stream above was a temporary, so the script is already written and closed; it still
    // needs the execute bit to be found and run through PATH.
    std::filesystem::permissions(dir / "open", std::filesystem::perms::owner_all);
  }
  void TearDown() override {
    testing::set_restart_spawner(nullptr);
    std::filesystem::remove_all(dir);
    PlatformFixture::TearDown();
  }

  // Runs the spawned command as the system would, with `open` from our folder and a process id
  // that has already exited; answers what `open` recorded.
  std::string run_spawned(std::vector<std::string> argv) {
    // The child exits at once and is waited for, which leaves the id of a process that is
    // certainly gone. _exit skips exit handlers and buffered output that belong to the test
    // process.
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    // With bash -c, the word after the script becomes $0, so the process id to wait for is $0 and
    // the path is $1. argv is a copy, so the recorded command keeps the real id.
    argv[3] = std::to_string(gone);
    std::string path_env = "PATH=" + dir.string() + ":/usr/bin:/bin";
    std::vector<char*> args, env = {path_env.data(), nullptr};
    for (auto& a : argv) args.push_back(a.data());
    // posix_spawn takes no length; the argument list ends at a null pointer, as env does.
    args.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, argv[0].c_str(), nullptr, nullptr, args.data(), env.data()), 0);
    // Bounded: the script sees a dead process and goes straight to `open`.
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // With WNOHANG, waitpid answers 0 while the child is still running and its id once it has
    // ended.
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        // Reaps the killed child so that no zombie process is left behind.
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "the restart script did not end within 10 s";
        return {};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::ifstream in(dir / "record");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::vector<std::vector<std::string>> spawned;
  bool fail = false;
  std::filesystem::path dir;
};

TEST_F(RestartTest, RunsTheExactScriptWithPidPathAndArgumentsThenTerminates) {
  // Pins the length of the script, so an accidental change to its text shows up here.
  EXPECT_EQ(kRestartScript.size(), 284u);
  platform->restart(std::filesystem::path("/p"), {"a", "b"});
  ASSERT_EQ(spawned.size(), 1u);
  // A reference into spawned: the second restart below appends to that vector and may move its
  // elements, so argv must not be used after it.
  const auto& argv = spawned[0];
  ASSERT_EQ(argv.size(), 7u);
  EXPECT_EQ(argv[0], "/bin/bash");
  EXPECT_EQ(argv[1], "-c");
  EXPECT_EQ(argv[2], kRestartScript);
  EXPECT_EQ(argv[3], std::to_string(getpid()));
  EXPECT_EQ(argv[4], "/p");
  EXPECT_EQ(argv[5], "a");
  EXPECT_EQ(argv[6], "b");
  // Termination waits for a later turn of the main queue.
  EXPECT_EQ(index_of("terminate:"), -1);
  apple::control::run_until_idle();
  EXPECT_GE(index_of("terminate:"), 0);

  // With arguments the script puts --args between the path and them; the run below, without
  // arguments, leaves it out.
  EXPECT_EQ(run_spawned(argv), "/p\n--args\na\nb\n");
  platform->restart(std::filesystem::path("/p"), {});
  ASSERT_EQ(spawned.size(), 2u);
  EXPECT_EQ(run_spawned(spawned[1]), "/p\n");
}

TEST_F(RestartTest, ChoosesTheBundleOnlyWhenItIsAnApp) {
  struct Row {
    const char* name;
    std::optional<std::string> identifier;
    std::string bundle_path;
    bool expect_bundle;
  } rows[] = {
      {"inside an .app bundle", "com.fenla.desktop", "/Applications/Fenla.app", true},
      {"a bundle of another kind", "com.fenla.desktop", "/Library/Fenla.bundle", false},
      {"outside a bundle", std::nullopt, "/Applications/Fenla.app", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each pass expects exactly one command, so the previous one is removed.
    spawned.clear();
    apple::control::set_main_bundle({row.identifier, row.bundle_path, {}, {}});
    platform->restart(std::nullopt, {});
    ASSERT_EQ(spawned.size(), 1u);
    if (row.expect_bundle) {
      EXPECT_EQ(spawned[0][4], row.bundle_path);
    } else {
      // Without an application bundle, restart falls back to the running executable. Both an
      // identifier and a path ending in .app are needed: the second row lacks the ending and the
      // third the identifier.
      EXPECT_EQ(spawned[0][4], std::filesystem::read_symlink("/proc/self/exe").string());
    }
  }
}

TEST_F(RestartTest, AFailedSpawnIsLoggedAndTheApplicationKeepsRunning) {
  base::log::Capture capture;
  fail = true;
  platform->restart(std::filesystem::path("/p"), {});
  // Gives a wrongly posted terminate the chance to run; without this the check below would pass
  // too early.
  apple::control::run_until_idle();
  EXPECT_EQ(index_of("terminate:"), -1);
  EXPECT_TRUE(capture.contains(base::log::Level::error, "kiln_macos::platform",
                               "failed to spawn restart script: No such file or directory"));
}

// ---------------------------------------------------------------------------------------------
// Bundle paths, thermal state, power, appearance

TEST_F(PlatformFixture, BundlePathsAndTheirErrors) {
  auto app = platform->app_path();
  // The simulated main bundle starts out with no identifier, as for a program started outside a
  // bundle.
  ASSERT_FALSE(app.ok());
  EXPECT_EQ(app.error().to_string(), "app is not running inside a bundle");
  EXPECT_EQ(platform->path_for_auxiliary_executable("helper").error().to_string(),
            "app is not running inside a bundle");

  // The last list names the auxiliary executables the bundle has, so helper is found under
  // Contents/MacOS and other is not.
  apple::control::set_main_bundle({"com.fenla.desktop", "/Applications/Fenla.app", {}, {"helper"}});
  ASSERT_TRUE(platform->app_path().ok());
  EXPECT_EQ(*platform->app_path(), "/Applications/Fenla.app");
  auto helper = platform->path_for_auxiliary_executable("helper");
  ASSERT_TRUE(helper.ok()) << helper.error().to_string();
  EXPECT_EQ(*helper, "/Applications/Fenla.app/Contents/MacOS/helper");
  EXPECT_EQ(platform->path_for_auxiliary_executable("other").error().to_string(),
            "resource not found");
}

TEST_F(PlatformFixture, ThermalStateOutOfRangeIsNominal) {
  struct Row {
    int system;
    kiln::ThermalState want;
  } rows[] = {{0, kiln::ThermalState::Nominal}, {1, kiln::ThermalState::Fair},
              {2, kiln::ThermalState::Serious}, {3, kiln::ThermalState::Critical},
              {7, kiln::ThermalState::Nominal}, {-1, kiln::ThermalState::Nominal}};
  for (auto row : rows) {
    SCOPED_TRACE(row.system);
    // The cast lets through values the enumeration does not have. Both 7 and -1 must read as
    // nominal rather than as the nearest known state, critical in the case of 7.
    apple::control::set_thermal_state(apple::NSProcessInfoThermalState(row.system));
    EXPECT_EQ(platform->thermal_state(), row.want);
  }
}

TEST_F(PlatformFixture, ThermalAndPowerCallbacksRunOnTheMainQueueAndReplaceTheirObserver) {
  auto* center = apple::NSNotificationCenter::defaultCenter();
  // Counted first because the center may already have observers of its own, so the checks compare
  // differences.
  std::size_t before = center->observer_count();
  int first = 0, second = 0, power = 0;
  platform->on_thermal_state_change([&] { ++first; });
  platform->on_thermal_state_change([&] { ++second; });
  platform->on_power_mode_change([&] { ++power; });
  // Three registrations but two observers: the second thermal callback replaced the first, while
  // the power callback is kept separately.
  EXPECT_EQ(center->observer_count(), before + 2);

  apple::control::set_thermal_state(apple::NSProcessInfoThermalStateSerious);
  apple::control::set_low_power_mode(true);
  // The observers only schedule: nothing has run yet.
  EXPECT_EQ(second + power, 0);
  apple::control::run_until_idle();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(power, 1);
  EXPECT_TRUE(platform->power_mode());
  platform.reset();
  // Destroying the platform has to remove its observers, or a later notification would call into
  // an object that is gone.
  EXPECT_EQ(center->observer_count(), before);
}

TEST_F(PlatformFixture, AppearanceIsSetByNameOrFollowsTheSystem) {
  struct Row {
    kiln::AppearanceChoice choice;
    kiln::WindowAppearance want;
  } rows[] = {{kiln::AppearanceChoice::Dark, kiln::WindowAppearance::Dark},
              {kiln::AppearanceChoice::VibrantLight, kiln::WindowAppearance::VibrantLight},
              {kiln::AppearanceChoice::VibrantDark, kiln::WindowAppearance::VibrantDark},
              {kiln::AppearanceChoice::Light, kiln::WindowAppearance::Light}};
  for (auto row : rows) {
    platform->set_window_appearance(row.choice);
    EXPECT_EQ(platform->window_appearance(), row.want);
  }
  // Light was the last choice in the loop, so reading Dark afterwards proves that the system's
  // setting has taken over again.
  apple::control::set_system_appearance(apple::NSAppearanceNameDarkAqua);
  platform->set_window_appearance(kiln::AppearanceChoice::System);
  // Following the system means clearing the application's own appearance, not copying the system's
  // current one into it.
  EXPECT_EQ(apple::NSApp()->appearance(), nullptr);
  EXPECT_EQ(platform->window_appearance(), kiln::WindowAppearance::Dark);
}

// ---------------------------------------------------------------------------------------------
// Windows

TEST_F(PlatformFixture, WindowStackListsKilnWindowsFrontToBackWithoutPanels) {
  kiln::WindowOptions normal;
  kiln::WindowOptions floating;
  floating.kind = kiln::WindowKind::Floating;
  auto a = platform->open_window(kiln::WindowId{1}, normal);
  auto panel = platform->open_window(kiln::WindowId{2}, floating);
  auto b = platform->open_window(kiln::WindowId{3}, normal);
  ASSERT_TRUE(a.ok() && panel.ok() && b.ok());
  apple::control::run_until_idle();
  auto stack = platform->window_stack();
  // Windows were opened in the order 1, 2, 3, so 3 is at the front. Window 2 is a floating panel
  // and is left out, although it lies between the other two.
  EXPECT_EQ(stack, (std::vector<kiln::WindowId>{kiln::WindowId{3}, kiln::WindowId{1}}));
  EXPECT_EQ(platform->active_window(), kiln::WindowId{3});
  // Makes sure that the panel is really missing by choice: AppKit's own list still contains it.
  bool panel_listed = false;
  for (auto& w : apple::NSApp()->orderedWindows()) panel_listed |= w->className() == "KilnPanel";
  EXPECT_TRUE(panel_listed);  // AppKit has it; the platform leaves it out
}

TEST_F(PlatformFixture, NoActiveWindowWithoutAKilnWindow) {
  EXPECT_EQ(platform->active_window(), std::nullopt);
  EXPECT_TRUE(platform->window_stack().empty());
}

// ---------------------------------------------------------------------------------------------
// Menus

TEST_F(PlatformFixture, MenusBecomeTheMainMenuAndOnlyWindowIsTheWindowsMenu) {
  EXPECT_FALSE(platform->get_menus());
  kiln::Keymap keymap;
  // The lower-case name is there to show that the match is exact: the third menu becomes the
  // windows menu, not the second.
  std::vector<kiln::Menu> menus = {
      {"Fenla", {kiln::MenuItem::action_item<platform_test::First>("One")}},
      {"window", {kiln::MenuItem::action_item<platform_test::Second>("Two")}},
      {"Window",
       {kiln::MenuItem::separator(), kiln::MenuItem::action_item<platform_test::First>("Three")}},
  };
  platform->set_menus(menus, keymap);
  auto* main = apple::NSApp()->mainMenu();
  ASSERT_NE(main, nullptr);
  ASSERT_EQ(main->numberOfItems(), 3);
  EXPECT_EQ(main->itemAtIndex(0)->title(), "Fenla");
  EXPECT_EQ(apple::NSApp()->windowsMenu(), main->itemAtIndex(2)->submenu());
  auto* window_menu = main->itemAtIndex(2)->submenu();
  // One, Two and Three get tags 0, 1 and 2 across all menus. The separator takes no tag, so Three
  // has tag 2 at position 1.
  EXPECT_EQ(window_menu->itemAtIndex(1)->tag(), 2);
  ASSERT_TRUE(platform->get_menus());
  EXPECT_EQ(platform->get_menus()->size(), 3u);
  EXPECT_EQ((*platform->get_menus())[1].name, "window");

  // A second menu bar appends to the action list: its tags go on from 3.
  platform->set_menus({{"Fenla", {kiln::MenuItem::action_item<platform_test::Second>("Again")}}},
                      keymap);
  EXPECT_EQ(apple::NSApp()->mainMenu()->itemAtIndex(0)->submenu()->itemAtIndex(0)->tag(), 3);
  // The first three actions stay in the list next to the new one, so a tag from the replaced menu
  // bar still points at its own action.
  EXPECT_EQ(platform->state()->menu_actions.size(), 4u);
}

}  // namespace
}  // namespace kiln_macos::platform
