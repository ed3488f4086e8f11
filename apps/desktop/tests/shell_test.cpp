// The Shell: the delayed save, quitting when no window is left, the first window, the Home and
// sign-in bookkeeping, keeping a room, the window commands.
#include <gtest/gtest.h>

#include <chrono>

#include "base/log.h"
#include "fenla_core/http.h"
#include "fenla_desktop/shell/views.h"
#include "shell_harness.h"

namespace fenla_desktop::testing {
namespace {

using namespace std::chrono_literals;

using ShellSave = ShellFixture;

TEST_F(ShellSave, RequestsWithinTheDelayGiveOneSaveAfterTheLast) {
  make_shell();
  update([](Shell& s, kiln::Context<Shell>& cx) {
    s.store.name = "first";
    s.save_soon(cx);
  });
  // Half the delay passes before the second request, so the two timers would end at different
  // moments if both were alive.
  t.advance(300ms);
  update([](Shell& s, kiln::Context<Shell>& cx) {
    s.store.name = "second";
    s.save_soon(cx);
  });
  // This is 899 ms after the first request, well past its 600 ms, so a file here would mean the
  // first timer still ran.
  t.advance(599ms);
  EXPECT_FALSE(fs::exists(home.store_file())) << "saved before 0.6 s had passed since the last";
  // The last millisecond completes 600 ms since the second request, so this pins the exact moment
  // of the save.
  t.advance(1ms);
  ASSERT_TRUE(fs::exists(home.store_file()));
  // The save writes the store as it is when the timer ends, so the later name is the one on disk.
  EXPECT_NE(read_file(home.store_file()).find("\"second\""), std::string::npos);
  EXPECT_FALSE(read().pending_save);
  // The timer of the first request was dropped with it: nothing is written again.
  fs::remove(home.store_file());
  t.advance(2s);
  EXPECT_FALSE(fs::exists(home.store_file()));
}

TEST_F(ShellSave, AGoneShellSavesNothing) {
  auto handle = make_shell();
  handle.update(t.app(), [](Shell& s, kiln::Context<Shell>& cx) { s.save_soon(cx); });
  // The global and the local handle both keep the shell alive. Both have to go before the timer
  // ends, or the save would still have a shell to read from.
  t.app().set_global(GlobalShell{});
  handle = {};
  t.run_until_parked();
  // One second is beyond the 600 ms delay, so a timer that outlived the shell would have written
  // the file by now.
  t.advance(1s);
  EXPECT_FALSE(fs::exists(home.store_file()));
}

using ShellQuit = ShellFixture;

TEST_F(ShellQuit, QuitsOnlyWithoutWindowsCallOrOpeningHome) {
  make_shell();
  auto w = t.open_window<testing::BlankView>(
      [](kiln::Window&, kiln::App& a) { return a.new_entity(testing::BlankView{}); });
  ASSERT_TRUE(w.ok());
  Shell::quit_if_windowless(t.app());
  t.run_until_parked();
  EXPECT_FALSE(t.platform().quit_requested()) << "a window is open";

  // The window goes first, so that in the next step the flag alone holds the app back.
  w->request_close();
  t.run_until_parked();
  update([](Shell& s, kiln::Context<Shell>&) { s.home_opening = true; });
  Shell::quit_if_windowless(t.app());
  t.run_until_parked();
  EXPECT_FALSE(t.platform().quit_requested()) << "Home is being opened";

  // With the window closed and the flag down nothing is left to wait for, and the same call now
  // quits.
  update([](Shell& s, kiln::Context<Shell>&) { s.home_opening = false; });
  Shell::quit_if_windowless(t.app());
  t.run_until_parked();
  EXPECT_TRUE(t.platform().quit_requested());
}

using ShellWindows = ShellFixture;

TEST_F(ShellWindows, FirstWindowFollowsRoomTokenAndName) {
  struct Row {
    const char* name;
    bool token;
    bool name_given;
    std::optional<std::string> room;
    bool home;
    bool sign_in;
    std::optional<std::string> sign_in_room;
  };
  // The last row has a room but no token or name: sign-in opens and must carry the room along, so
  // that it is not lost on the way.
  const Row rows[] = {
      {"signed out, nothing given", false, false, std::nullopt, false, true, std::nullopt},
      {"signed out with a name", false, true, std::nullopt, true, false, std::nullopt},
      {"saved token", true, false, std::nullopt, true, false, std::nullopt},
      {"signed out with a room", false, false, "r1", false, true, "r1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh app for each row, as windows left open by the row before would be found by title.
    kiln::test::TestApp app("first-window");
    auto session = session_for();
    if (row.token) session.token = "t";
    session.name_given = row.name_given;
    session.room = row.room;
    // True for the first row only. The row with a room passes false and must still end at sign-in,
    // by the decision inside open_first_window.
    const bool sign_in_first = !row.token && !row.name_given && !row.room;
    auto handle = app.app().new_entity(Shell({}, session));
    // The row has its own app, so the shell is also made its global here and does not come from
    // the fixture.
    app.app().set_global(GlobalShell{handle});
    handle.update(app.app(), [&](Shell& s, kiln::Context<Shell>& cx) {
      s.open_first_window(sign_in_first, cx);
    });
    app.run_until_parked();
    EXPECT_EQ(window_titled(app.app(), kHomeTitle).has_value(), row.home);
    EXPECT_EQ(window_titled(app.app(), kSignInTitle).has_value(), row.sign_in);
    const Shell& s = handle.read(app.app());
    // Counts requests and not windows, so a window opened without a recorded request would fail
    // here.
    EXPECT_EQ(s.sign_in_requests, row.sign_in ? 1u : 0u);
    if (row.sign_in) {
      ASSERT_TRUE(s.sign_in);
      EXPECT_EQ(s.sign_in->room, row.sign_in_room);
    }
    if (row.home) {
      EXPECT_TRUE(s.home_window);
    }
  }
}

TEST_F(ShellWindows, ClosingSignInDropsTheRequestAndASecondOpenBringsItForward) {
  make_shell();
  update([](Shell& s, kiln::Context<Shell>& cx) { s.request_sign_in(cx); });
  t.run_until_parked();
  // The first request is still pending and its window is open, so this one may only raise that
  // window.
  update([](Shell& s, kiln::Context<Shell>& cx) { s.request_sign_in(cx); });
  t.run_until_parked();
  EXPECT_EQ(read().sign_in_requests, 1u) << "a pending request is not counted again";
  EXPECT_EQ(t.platform().windows().size(), 1u) << "the open sign-in window is brought forward";
  auto id = window_titled(t.app(), kSignInTitle);
  ASSERT_TRUE(id);
  // Closes the window the way a user would, which has to clear the request; a request left behind
  // would make the next one look like a repeat.
  kiln::test::TestWindow(t, *id).request_close();
  t.run_until_parked();
  EXPECT_FALSE(read().sign_in);
}

TEST_F(ShellWindows, SignInThatCannotOpenDropsTheRequestAndQuits) {
  make_shell();
  // Arms a single failure, which the sign-in window runs into as the first one opened.
  t.platform().fail_next_open_window(base::Error("no window today"));
  update([](Shell& s, kiln::Context<Shell>& cx) { s.request_sign_in(cx); });
  t.run_until_parked();
  EXPECT_FALSE(read().sign_in);
  // No other window is open, so once sign-in fails the app would be left running with nothing on
  // screen.
  EXPECT_TRUE(t.platform().quit_requested());
}

TEST_F(ShellWindows, ForgetsOnlyTheRememberedHomeWindow) {
  make_shell();
  update([](Shell& s, kiln::Context<Shell>&) {
    s.home_opening = true;
    // Remembering a window also ends the opening state, which otherwise keeps the app from
    // quitting.
    s.remember_home_window(kiln::WindowId{7});
    EXPECT_FALSE(s.home_opening);
    // A late close of some other window must not clear the id of the current one, so the ids are
    // compared before forgetting.
    s.forget_home_window(kiln::WindowId{8});
    EXPECT_EQ(s.home_window, kiln::WindowId{7});
    s.forget_home_window(kiln::WindowId{7});
    EXPECT_FALSE(s.home_window);
  });
}

TEST_F(ShellWindows, HomeIsNotOpenedTwiceNorWhileQuitting) {
  make_shell(session_for());
  update([](Shell& s, kiln::Context<Shell>& cx) {
    // Both calls happen in one update, before the app has run any further, so the second must be
    // refused by what the first one recorded.
    s.open_home(cx);
    s.open_home(cx);
  });
  t.run_until_parked();
  EXPECT_EQ(t.platform().windows().size(), 1u);
  update([](Shell& s, kiln::Context<Shell>& cx) {
    // Clears the remembered window so that only the quitting flag can refuse the call. The real
    // window is still open, which is why the count stays at 1.
    s.home_window.reset();
    s.quitting = true;
    s.open_home(cx);
  });
  t.run_until_parked();
  EXPECT_EQ(t.platform().windows().size(), 1u);
}

TEST_F(ShellWindows, ClosedWindowCommandsWarn) {
  make_shell();
  base::log::Capture log("fenla_desktop::menus=warn");
  // No window has this id. The commands must report that and return, since a window can close
  // between the choice of a command and its running.
  menus::minimize_window(t.app(), kiln::WindowId{42});
  menus::zoom_window(t.app(), kiln::WindowId{42});
  EXPECT_TRUE(log.contains(base::log::Level::warn, "fenla_desktop::menus",
                           "minimizing a window: window not found"));
  EXPECT_TRUE(log.contains(base::log::Level::warn, "fenla_desktop::menus",
                           "zooming a window: window not found"));
}

using ShellKeep = ShellFixture;

store::SavedRoom server_room(std::string id, std::string name) {
  store::SavedRoom r;
  r.id = std::move(id);
  r.name = std::move(name);
  // The owner is the same name that the tests below use as the principal of the stored room list.
  r.owner = "me";
  return r;
}

TEST_F(ShellKeep, SignedOutGetsANoticeAndNoRequest) {
  make_shell();
  // No token has been set, so the call must stop at the notice before anything is asked of a
  // server.
  update([](Shell& s, kiln::Context<Shell>& cx) { s.keep_room("r1", "Room", cx); });
  t.run_until_parked();
  EXPECT_EQ(read().notice, kSignInBeforeSaving);
}

TEST_F(ShellKeep, SuccessUnhidesBookmarksListsAndRenamesPastCalls) {
  auto session = session_for();
  session.token = "t";
  store::Store st;
  // Hidden rooms and bookmarks are kept per principal, so this name decides which entries the call
  // changes.
  st.rooms_principal = "me";
  st.hidden_rooms["me"] = {"r1"};
  store::HistoryItem past;
  past.room_id = "r1";
  past.room_name = "Quick call";
  // A past one-time call to the same room: keeping the room must turn this entry into an ordinary
  // one under the new name.
  past.one_time = true;
  st.history = {past};
  make_shell(session, st);
  update([](Shell& s, kiln::Context<Shell>& cx) {
    s.notice = "old";
    // Hands in the answer directly, with the token its request was made with, so no server is
    // needed.
    s.finish_keep_room("t", "r1", "Standup", server_room("r1", "Standup"), cx);
  });
  const Shell& s = read();
  EXPECT_FALSE(s.store.is_hidden("r1"));
  EXPECT_EQ(s.store.bookmarks.at("me").at("r1"), "Standup");
  ASSERT_EQ(s.store.rooms.size(), 1u);
  EXPECT_EQ(s.store.rooms[0].id, "r1");
  EXPECT_FALSE(s.store.history[0].one_time);
  EXPECT_EQ(s.store.history[0].room_name, "Standup");
  EXPECT_EQ(s.notice, "");
  // The clock was not advanced, so the file cannot come from the delayed save.
  EXPECT_TRUE(fs::exists(home.store_file())) << "saved at once";
}

TEST_F(ShellKeep, AnswersOfAnotherSessionAreDropped) {
  struct Row {
    const char* name;
    std::optional<std::string> current;
    std::optional<std::string> request;
  };
  // The token of the request and the current one must match exactly, and having none counts as a
  // value too: an answer to a signed-out request is dropped once someone has signed in.
  const Row rows[] = {{"signed out since", std::nullopt, "t"},
                      {"someone else signed in", "u", "t"},
                      {"signed in since", "t", std::nullopt}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    kiln::test::TestApp app("keep");
    auto session = session_for();
    session.token = row.current;
    store::Store st;
    st.rooms_principal = "me";
    auto handle = app.app().new_entity(Shell(st, session));
    app.app().set_global(GlobalShell{handle});
    handle.update(app.app(), [&](Shell& s, kiln::Context<Shell>& cx) {
      s.finish_keep_room(row.request, "r1", "N", server_room("r1", "N"), cx);
    });
    EXPECT_TRUE(handle.read(app.app()).store.rooms.empty());
    // The store file belongs to the fixture and is shared by the rows, so a write in one of them
    // would show here.
    EXPECT_FALSE(fs::exists(home.store_file()));
  }
}

TEST_F(ShellKeep, FailuresShowANoticeOrEndTheSession) {
  auto session = session_for();
  session.token = "t";
  store::Store st;
  st.rooms_principal = "me";
  make_shell(session, st);
  update([](Shell& s, kiln::Context<Shell>& cx) {
    // An ordinary failure puts its text into the notice and leaves the room list as it was.
    s.finish_keep_room("t", "r1", "N", base::Error("boom"), cx);
  });
  EXPECT_EQ(read().notice, "Could not save room: boom");
  EXPECT_TRUE(read().store.rooms.empty());

  update([](Shell& s, kiln::Context<Shell>& cx) {
    // A 401 means the token is no longer accepted, so the token and the principal go and sign-in
    // is requested, where other errors only give a notice.
    s.finish_keep_room("t", "r1", "N", fenla_core::http::RequestError(401, "expired"), cx);
  });
  t.run_until_parked();
  EXPECT_EQ(read().notice, kSessionExpired);
  EXPECT_FALSE(read().session.token);
  EXPECT_FALSE(read().store.rooms_principal);
  EXPECT_TRUE(window_titled(t.app(), kSignInTitle)) << "sign-in is asked for";
}

}  // namespace
}  // namespace fenla_desktop::testing
