// Launch: the order of its steps, the store it starts from, the first window, the key bindings
// and menus it leaves behind, the quit guard's monitor, the updater's condition, reopening.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apple/app_kit.h"
#include "apple/foundation.h"
#include "base/log.h"
#include "fenla_desktop/shell/actions.h"
#include "fenla_desktop/shell/launch.h"
#include "fenla_desktop/shell/views.h"
#include "shell_harness.h"

namespace fenla_desktop::testing {
namespace {

struct Launch : ShellFixture {
  // The callbacks are registered first because launch takes over what that returns. Running until
  // parked lets the work launch has queued finish, so tests that need the state in between call
  // the two functions themselves.
  void run(auth::Session session) {
    auto urls = register_platform_callbacks(t.app());
    launch(std::move(session), std::move(urls), t.app());
    t.run_until_parked();
  }
  // Takes the text after the eight characters of "launch: ", so "launch: bindings 4-5" becomes
  // "bindings 4-5". The target must match exactly, which keeps lines of fenla_desktop::update out.
  std::vector<std::string> steps() const {
    std::vector<std::string> out;
    for (const auto& line : log.lines())
      if (line.target == "fenla_desktop" && line.message.starts_with("launch: "))
        out.push_back(line.message.substr(8));
    return out;
  }
  // A member, so capturing begins before a test body can launch. The updater's own target is let
  // through only from warn up, as are targets not named here.
  base::log::Capture log{"fenla_desktop=debug,fenla_desktop::update=warn,warn"};
};

TEST_F(Launch, StepsRunInOrder) {
  run(session_for());
  // The log texts themselves are the contract here: renaming, moving or adding a step in launch
  // means changing this list too.
  const std::vector<std::string> expected = {"store",           "shell",
                                             "refresh account", "bindings 1",
                                             "bindings 2",      "settings handler",
                                             "bindings 3",      "bindings 4-5",
                                             "quit guard",      "bindings 6",
                                             "handlers",        "menus",
                                             "dock menu",       "call window item hidden",
                                             "notifications",   "first window",
                                             "closed observer", "quit hook",
                                             "link task",       "activate"};
  EXPECT_EQ(steps(), expected) << "no updater without a feed";
  EXPECT_FALSE(log.contains(base::log::Level::warn, "fenla_desktop::update",
                            "starting software updates: no update signing key is built in"));

  // What the steps leave behind: the 23 bindings, two menus, the Dock menu, the handlers.
  EXPECT_EQ(t.app().keymap().bindings().size(), 23u);
  // Absent until menus are set, so it is checked before it is read.
  auto menus = t.platform().get_menus();
  ASSERT_TRUE(menus);
  ASSERT_EQ(menus->size(), 2u);
  EXPECT_EQ((*menus)[0].name, "Fenla");
  EXPECT_EQ((*menus)[1].name, "Window");
  ASSERT_EQ(t.platform().dock_menu().size(), 1u);
  EXPECT_EQ(t.platform().dock_menu()[0].name, "Show Home");
  EXPECT_TRUE(t.app().has_app_action_handler(settings::OpenSettings{}));
  EXPECT_TRUE(t.app().has_app_action_handler(fenla::ShowCallWindow{}));
}

TEST_F(Launch, AFeedInTheBundleStartsTheUpdaterWhichNeedsAKey) {
  apple::control::BundleSetup bundle;
  bundle.identifier = "com.fenlameet.desktop";
  bundle.info["SUFeedURL"] = apple::NSString("https://fenlameet.com/download/appcast.xml");
  // Has to be in place before run, since the feed decides during launch whether the updater step
  // happens.
  apple::control::set_main_bundle(bundle);
  run(session_for());
  auto s = steps();
  ASSERT_GE(s.size(), 2u);
  // The updater comes just before the last step, so activation stays last with or without it. The
  // step is logged even though starting the updates then stops at the missing key.
  EXPECT_EQ(s[s.size() - 2], "updater");
  EXPECT_EQ(s.back(), "activate");
  EXPECT_TRUE(log.contains(base::log::Level::warn, "fenla_desktop::update",
                           "starting software updates: the bundle declares no update key "
                           "(SUPublicEDKey)"));
}

TEST_F(Launch, AFeedThatIsNotTextStartsNothing) {
  apple::control::BundleSetup bundle;
  bundle.identifier = "com.fenlameet.desktop";
  // A number where text is expected: the key is present but its type is wrong, and this must count
  // as having no feed.
  bundle.info["SUFeedURL"] = int64_t(7);
  apple::control::set_main_bundle(bundle);
  run(session_for());
  for (const auto& s : steps()) EXPECT_NE(s, "updater");
}

// Calls launch without run, to look at the moment between its return and the queued work: the
// sign-in window is already there while the store file isn't.
TEST_F(Launch, FirstRunOpensSignInThenSavesTheDefaults) {
  auto urls = register_platform_callbacks(t.app());
  launch(session_for(), std::move(urls), t.app());
  EXPECT_TRUE(window_titled(t.app(), kSignInTitle));
  EXPECT_FALSE(fs::exists(home.store_file()))
      << "the durable write waits until the first window is shown";
  t.run_until_parked();
  EXPECT_FALSE(window_titled(t.app(), kHomeTitle));
  EXPECT_EQ(read().sign_in_requests, 1u);
  EXPECT_TRUE(fs::exists(home.store_file())) << "a first run leaves its defaults on disk";
  // Writing the defaults must not alter them: the Shell still holds a store equal to a freshly
  // made one.
  EXPECT_EQ(read().store, store::Store{});
}

TEST_F(Launch, AnUnreadableStoreIsSetAsideUnchanged) {
  // Valid JSON, but not a store that can be read. The exact bytes matter, since the copy set aside
  // is compared with them.
  const std::string bytes = R"({"kind": "team", "rooms": []})";
  write_file(home.store_file(), bytes);
  run(session_for());
  EXPECT_TRUE(window_titled(t.app(), kSignInTitle));
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(home.data()))
    if (e.path().filename().string().starts_with("local.json.bad-")) aside.push_back(e.path());
  // The name is matched by its prefix only, and exactly one such file may exist. The assertion
  // also guards the index below.
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), bytes);
}

TEST_F(Launch, NamesAndRoomsDecideTheFirstWindow) {
  // Written once, before the loop: each row launches a new app on the same data folder and so
  // starts from this name.
  write_file(home.store_file(), store::Store{.name = "Stored"}.to_json());
  struct Row {
    const char* name;
    std::optional<std::string> given_name;
    std::optional<std::string> room;
    std::string display_name;
    bool home;
    bool sign_in;
  };
  // The session starts out as "Ann". Without name_given the stored name replaces it, so the first
  // row ends as "Stored"; with it, "Given" stays and Home opens without a token.
  const Row rows[] = {
      {"stored name replaces the default", std::nullopt, std::nullopt, "Stored", false, true},
      {"--name wins and opens Home", "Given", std::nullopt, "Given", true, false},
      {"--room while signed out asks for sign-in", std::nullopt, "r9", "Stored", false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    kiln::test::TestApp app("launch-names");
    auto session = session_for();
    if (row.given_name) {
      session.name = *row.given_name;
      session.name_given = true;
    }
    session.room = row.room;
    auto urls = register_platform_callbacks(app.app());
    launch(session, std::move(urls), app.app());
    app.run_until_parked();
    const Shell& s = shell(app.app()).read(app.app());
    EXPECT_EQ(s.session.name, row.display_name);
    EXPECT_EQ(window_titled(app.app(), kHomeTitle).has_value(), row.home);
    EXPECT_EQ(window_titled(app.app(), kSignInTitle).has_value(), row.sign_in);
    if (row.room) {
      // The room isn't lost while signed out: it waits in the sign-in request.
      ASSERT_TRUE(s.sign_in);
      EXPECT_EQ(s.sign_in->room, row.room);
    }
    apple::control::reset_all();
  }
}

TEST_F(Launch, ASavedTokenOpensHome) {
  auto session = session_for();
  // A token alone is enough for Home; name_given stays unset here.
  session.token = "saved";
  run(session);
  EXPECT_TRUE(window_titled(t.app(), kHomeTitle));
  EXPECT_FALSE(window_titled(t.app(), kSignInTitle));
}

TEST_F(Launch, ClosingTheLastWindowWithoutACallQuits) {
  auto session = session_for();
  session.name = "N";
  // Opens Home without a token, which gives the test a single window to close.
  session.name_given = true;
  run(session);
  auto id = window_titled(t.app(), kHomeTitle);
  ASSERT_TRUE(id);
  kiln::test::TestWindow(t, *id).request_close();
  t.run_until_parked();
  EXPECT_FALSE(read().home_window);
  EXPECT_TRUE(t.platform().quit_requested());
}

TEST_F(Launch, CommandQNeverReachesTheQuitActionButTheMenuItemQuitsAtOnce) {
  auto session = session_for();
  session.name_given = true;
  run(session);
  // The overlay is recognised by the window count alone, so the count is taken before the key
  // press.
  const size_t windows = t.platform().windows().size();
  auto down = apple::control::key_event(apple::NSEventTypeKeyDown, nullptr, 12, "q", "q",
                                        apple::NSEventModifierFlagCommand);
  // The press goes in as an AppKit event, ahead of the app's key bindings, while the menu action
  // further down goes straight to the quit action. That is why one only warns and the other quits.
  apple::control::send_event(down.get());
  t.run_until_parked();
  EXPECT_FALSE(t.platform().quit_requested()) << "one press only shows the overlay";
  EXPECT_EQ(t.platform().windows().size(), windows + 1) << "the overlay opened";

  t.platform().simulate_menu_action(fenla::Quit{});
  t.run_until_parked();
  EXPECT_TRUE(t.platform().quit_requested());
}

TEST_F(Launch, SwitchingAwayClosesTheQuitOverlay) {
  auto session = session_for();
  session.name_given = true;
  run(session);
  const size_t windows = t.platform().windows().size();
  auto down = apple::control::key_event(apple::NSEventTypeKeyDown, nullptr, 12, "q", "q",
                                        apple::NSEventModifierFlagCommand);
  apple::control::send_event(down.get());
  t.run_until_parked();
  // Asserted, since without an open overlay the final count would match for the wrong reason.
  ASSERT_EQ(t.platform().windows().size(), windows + 1);
  // Posts what AppKit sends when another program comes to the front; the window count must then
  // fall back to where it was.
  apple::NSNotificationCenter::defaultCenter()->postNotificationName_object(
      "NSApplicationDidResignActiveNotification", nullptr);
  t.run_until_parked();
  EXPECT_EQ(t.platform().windows().size(), windows);
}

TEST_F(Launch, QuitLeavesCallsAndWritesThePendingSave) {
  auto session = session_for();
  session.name_given = true;
  run(session);
  update([](Shell& s, kiln::Context<Shell>& cx) {
    s.store.name = "pending";
    // Nothing runs the app between this call and the quit, so the save is still waiting when
    // quitting starts.
    s.save_soon(cx);
  });
  t.app().quit();
  t.run_until_parked();
  EXPECT_TRUE(read().quitting);
  // The first run already wrote a store file, so its existence proves nothing; the new name has to
  // be in it.
  EXPECT_NE(read_file(home.store_file()).find("\"pending\""), std::string::npos);
}

TEST_F(Launch, ReopenWithoutACallDoesNothing) {
  auto session = session_for();
  session.name_given = true;
  run(session);
  auto id = window_titled(t.app(), kHomeTitle);
  ASSERT_TRUE(id);
  kiln::test::TestWindow(t, *id).request_close();
  update([](Shell& s, kiln::Context<Shell>&) { s.home_opening = true; });  // keeps the app up
  t.run_until_parked();
  t.platform().simulate_reopen();
  t.run_until_parked();
  // With no call held, reopening leaves Home closed. The links tests cover the other case, where a
  // held call brings it up.
  EXPECT_FALSE(window_titled(t.app(), kHomeTitle));
}

}  // namespace
}  // namespace fenla_desktop::testing
