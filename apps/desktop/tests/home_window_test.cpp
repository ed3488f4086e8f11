// The home window over the real Shell and store: what it opens on, how it follows the Shell, its
// periodic requests against the product-server stand-in, the sidebar and the pages.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/json.h"
#include "fenla_desktop/call/call.h"
#include "fenla_desktop/home/home.h"
#include "fenla_desktop/home/pages.h"
#include "fenla_desktop/kit/assets.h"
#include "fenla_desktop/room_settings/room_settings.h"
#include "kiln/text.h"
#include "shell_harness.h"
#include "support/product_server.h"

namespace fenla_desktop::home {
namespace {

using testing::ShellFixture;
namespace fs = std::filesystem;

// This moment is 54,400 seconds into its UTC day, so a call 900 seconds earlier still counts as
// today.
constexpr std::int64_t kNow = 1'750'000'000;  // a Sunday afternoon, UTC

// The default owner is "me", the account id the signed-in tests use, so a room is the user's own
// unless a test says otherwise.
store::SavedRoom room(std::string id, std::string name, std::string owner = "me") {
  store::SavedRoom r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.owner = std::move(owner);
  return r;
}

// `ended_ms` is what tells one call from another here: pages carry it as their `call_key`, so the
// tests pass small distinct numbers that need not agree with `started`. A `started` of 0 makes a
// call that never connected.
store::HistoryItem call_in(std::string room_id, std::uint64_t started, std::uint64_t ended_ms,
                           std::vector<std::string> people = {}) {
  store::HistoryItem h;
  h.room_id = room_id;
  h.room_name = room_id + " room";
  h.started = started;
  h.ended_ms = ended_ms;
  h.duration_secs = 600;
  h.people = std::move(people);
  return h;
}

// The base for tests over one Shell: it fixes the time zone, lets a test set the time through
// `now`, and offers ways to open Home and to wait for the server.
struct HomeWindow : ShellFixture {
  HomeWindow() {
    if (const char* tz = std::getenv("TZ")) saved_tz = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    t.set_assets(std::make_shared<Assets>());
  }
  ~HomeWindow() override {
    if (saved_tz)
      ::setenv("TZ", saved_tz->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

  // Opens Home through the Shell and answers its window.
  kiln::test::TestWindow open() {
    update([](Shell& s, kiln::Context<Shell>& cx) { s.open_home(cx); });
    // A shell on the server nobody answers hears its refusal at once: let it land before any
    // click, as a notice it shows moves the rows.
    settle_requests(testing::kNoServer);
    // The id is checked without stopping, since this function returns a value; a missing window
    // falls back to a default id and the failure is already on record.
    auto id = read().home_window;
    EXPECT_TRUE(id) << "the Shell knows the Home window";
    return kiln::test::TestWindow(t, id.value_or(kiln::WindowId{}));
  }
  kiln::Entity<Home> view(const kiln::test::TestWindow& w) {
    // The root is held as an any. The cast throws if the window's root is not Home, so a wrong
    // window ends the test here.
    return std::any_cast<kiln::Entity<Home>>(w.window().root().handle);
  }
  const Home& home(const kiln::test::TestWindow& w) { return view(w).read(t.app()); }

  // Signed in as "me" with the room "a", against `server`, which answers the live rooms with
  // `live`; then Home opens.
  kiln::test::TestWindow open_signed_in(support::ProductServer& server, std::string live) {
    const auto json = [](std::string body) {
      return support::Reply::text(200, std::move(body), "application/json");
    };
    // The routes come before the Shell, because opening Home sends its first requests at once.
    server.route("/api/auth/me", json(R"({"id":"me","name":"Ann","kind":"user"})"));
    server.route("/api/rooms", json(R"([{"id":"a","name":"Alpha","owner":"me"}])"));
    server.route("/api/rooms/live", json(std::move(live)));
    auth::Session session = testing::session_for(server.origin());
    session.token = std::string(support::ProductServer::kSessionToken);
    store::Store st;
    st.rooms = {room("a", "Alpha")};
    // The stored rooms are marked as belonging to the same id that `/api/auth/me` answers with, so
    // the account's arrival is not taken for a change of user.
    st.rooms_principal = "me";
    make_shell(session, st);
    return open();
  }

  // Runs the app until `n` requests for `path` reached the server (bounded real wait: the server
  // answers on its own thread, and some requests follow answers handled here).
  bool arrived(const support::ProductServer& server, std::string_view path, std::size_t n) {
    // The limit is on real time, which neither `now` nor `t.advance` moves.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      t.run_until_parked();
      if (server.count(path) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ADD_FAILURE() << "waited for " << n << " requests for " << path << ", got " << server.count(path);
    return false;
  }

  // The hook reads `now` afresh at each call, so assigning to `now` changes the time the store
  // code sees. It fires no timers: those follow `t.advance`, and a test about both age and ticks
  // must move both.
  store::ScopedHooks clock{{.now = [this] { return now; }, .utc_offset = [] { return std::int64_t{0}; }}};
  std::int64_t now = kNow;
  std::optional<std::string> saved_tz;
};

// The first page follows the newest call: its room if that is saved, or the call itself if it was
// a quick one. Without calls the first room is shown, and without rooms the empty state.
TEST_F(HomeWindow, OpensOnTheRightPage) {
  struct Row {
    const char* name;
    std::vector<store::SavedRoom> rooms;
    std::vector<store::HistoryItem> history;
    std::optional<Page> page;
    uint8_t list;
    const char* text;
  };
  store::HistoryItem quick = call_in("q1", kNow - 600, 1, {"Ada Lovelace"});
  quick.one_time = true;
  // A Page holds its kind, the room id, the call's index among that room's calls, and the call's
  // key. The quick call ended at 1, so its page is index 0 with key 1. In the `list` column 0 is
  // the Rooms list and 1 the history.
  const Row rows[] = {
      {"nothing at all", {}, {}, std::nullopt, 0, "No calls yet"},
      {"rooms but no calls", {room("a", "Alpha"), room("b", "Beta")}, {},
       Page{PageKind::room, "a", 0, std::nullopt}, 0, "Alpha"},
      {"newest call in a saved room", {room("a", "Alpha"), room("b", "Beta")},
       {call_in("b", kNow - 60, 5), call_in("a", kNow - 600, 4)},
       Page{PageKind::room, "b", 0, std::nullopt}, 0, "Beta"},
      {"newest call a quick call", {room("a", "Alpha")}, {quick, call_in("a", kNow - 900, 4)},
       Page{PageKind::call, "q1", 0, 1}, 1, "Quick call with Ada"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The page is chosen when Home opens, so each row gets an app and a Shell of its own and no
    // selection carries over. The fixture's app is not used here.
    kiln::test::TestApp app{"home"};
    app.set_assets(std::make_shared<Assets>());
    store::Store st;
    st.rooms = row.rooms;
    st.history = row.history;
    auto handle = app.app().new_entity(Shell(std::move(st), testing::session_for()));
    // The Shell is made by hand, so it must also be made the global one before Home opens and
    // looks for it.
    app.app().set_global(GlobalShell{handle});
    handle.update(app.app(), [](Shell& s, kiln::Context<Shell>& cx) { s.open_home(cx); });
    app.run_until_parked();
    auto id = handle.read(app.app()).home_window;
    ASSERT_TRUE(id);
    kiln::test::TestWindow w(app, *id);
    const Home& h = std::any_cast<kiln::Entity<Home>>(w.window().root().handle).read(app.app());
    EXPECT_EQ(h.selection, row.page);
    EXPECT_EQ(h.list_tab, row.list);
    bool shown = false;
    for (const auto& text : w.texts()) shown = shown || text.find(row.text) != std::string::npos;
    EXPECT_TRUE(shown) << row.text << "\n" << w.dump();
    if (std::string(row.name) == "nothing at all") w.snapshot("home-empty");
    if (std::string(row.name) == "rooms but no calls") w.snapshot("home-rooms");
    if (std::string(row.name) == "newest call a quick call") w.snapshot("home-history");
  }
}

TEST_F(HomeWindow, ACallPageKeepsItsCallAsNewerOnesCome) {
  store::Store st;
  st.rooms = {room("a", "Alpha")};
  st.history = {call_in("a", kNow - 100, 30), call_in("a", kNow - 900, 20), call_in("a", kNow - 1900, 10)};
  make_shell(testing::session_for(), st);
  auto w = open();
  // Index 1 is the second newest call, the one that ended at 20; the key is what the page holds on
  // to when the index shifts.
  view(w).update(t.app(), [](Home& h, kiln::Context<Home>& cx) { h.open_page("a", PageKind::call, 1, cx); });
  ASSERT_EQ(home(w).selection->call_key, 20u);
  // The new call goes to the front: the keys 30, 20, 10 become 40, 30, 20, 10, so key 20 moves
  // from index 1 to 2.
  update([](Shell& s, kiln::Context<Shell>& cx) { s.finish_call(call_in("a", kNow, 40), cx); });
  t.run_until_parked();
  EXPECT_EQ(home(w).selection->index, 2u) << "the same call, one further down";
  EXPECT_EQ(home(w).selection->call_key, 20u);
  // The index counts only calls of the page's own room, so one in "other" leaves it alone although
  // the whole history grew.
  update([](Shell& s, kiln::Context<Shell>& cx) { s.finish_call(call_in("other", kNow, 50), cx); });
  t.run_until_parked();
  EXPECT_EQ(home(w).selection->index, 2u) << "a call elsewhere moves nothing";

  // The call leaves the history: its room's page instead.
  update([](Shell& s, kiln::Context<Shell>& cx) {
    // The history is changed directly, so the notify after it is what makes Home look at its
    // selection again.
    std::erase_if(s.store.history, [](const auto& h) { return h.ended_ms == 20; });
    cx.notify();
  });
  t.run_until_parked();
  EXPECT_EQ(home(w).selection, (Page{PageKind::room, "a", 0, std::nullopt}));
}

// Removing a room takes two clicks, and the first only arms the button. The armed state belongs to
// the page: a click that leads nowhere new keeps it, and a real change of page drops it.
TEST_F(HomeWindow, OpenPageOfTheShownPageChangesNothing) {
  store::Store st;
  st.rooms = {room("a", "Alpha"), room("b", "Beta")};
  make_shell(testing::session_for(), st);
  auto w = open();
  w.click({"remove-room"});
  EXPECT_EQ(home(w).remove_armed, "a");
  w.snapshot("room-remove-armed");
  w.click({"room", 0});
  EXPECT_EQ(home(w).remove_armed, "a") << "the same page: still armed";
  w.click({"room", 1});
  EXPECT_EQ(home(w).remove_armed, std::nullopt) << "another page disarms";
  w.click({"room", 0});
  // Coming back to the room did not bring the armed state back, so it takes two clicks again to
  // remove it.
  w.click({"remove-room"});
  w.click({"remove-room"});
  EXPECT_EQ(read().store.rooms.size(), 1u);
  EXPECT_EQ(read().store.rooms.front().id, "b");
  EXPECT_EQ(home(w).selection, (Page{PageKind::room, "b", 0, std::nullopt}))
      << "the room's page went; the first room is shown";
}

TEST_F(HomeWindow, HidingARoomIsLocalAndRestorable) {
  support::ProductServer server;
  auto w = open_signed_in(server, "{}");
  // Opening asks for the live rooms (the first tick) and, being active, the account and rooms.
  ASSERT_TRUE(arrived(server, "/api/rooms/live", 1));
  ASSERT_TRUE(arrived(server, "/api/rooms", 1));
  t.run_until_parked();
  // Counted once the opening requests have arrived, so that a further request could only come from
  // the removal.
  const auto before = server.seen().size();
  w.click({"remove-room"});
  w.click({"remove-room"});
  // Removing leaves a mark as well as taking the room off the list; the mark is what makes a
  // restore possible.
  EXPECT_TRUE(read().store.is_hidden("a"));
  EXPECT_TRUE(read().store.rooms.empty());
  EXPECT_EQ(server.seen().size(), before) << "hiding asks nothing of the server";
  ASSERT_TRUE(w.find({"restore-rooms"}));
  w.click({"restore-rooms"});
  EXPECT_FALSE(read().store.is_hidden("a"));
  // Restoring clears the mark locally, but the room's record is gone from the store, so the rooms
  // are asked for a second time to bring it back.
  ASSERT_TRUE(arrived(server, "/api/rooms", 2));
}

// A tick comes every 20 seconds. Each tick of an active window asks for the live rooms, and each
// fifteenth also for the rooms. Tick 0 runs at opening, so after tick n the server has seen n + 1
// live requests.
TEST_F(HomeWindow, TicksAskForLiveRoomsAndRoomsOnlyWhileActive) {
  support::ProductServer server;
  auto w = open_signed_in(server, R"({"a":{"count":2,"names":["Ada","Bob"]}})");
  ASSERT_TRUE(arrived(server, "/api/rooms/live", 1)) << "tick 0 at once";
  ASSERT_TRUE(arrived(server, "/api/rooms", 1)) << "the window became active";
  // Each tick's request is awaited before time moves on, so that two ticks never blur into one
  // count.
  for (std::size_t n = 2; n <= 3; ++n) {
    t.advance(kAccountTick);
    ASSERT_TRUE(arrived(server, "/api/rooms/live", n)) << "tick " << n - 1;
  }
  // Ticks 3 to 14, none of which may ask for the rooms list.
  for (std::size_t n = 4; n <= 15; ++n) {
    t.advance(kAccountTick);
    ASSERT_TRUE(arrived(server, "/api/rooms/live", n));
  }
  t.advance(kAccountTick);
  ASSERT_TRUE(arrived(server, "/api/rooms", 2)) << "tick 15 at 300 s";
  ASSERT_TRUE(arrived(server, "/api/rooms/live", 16));
  // Asked before tick 15, a rooms request would have been here before tick 15's.
  EXPECT_EQ(server.count("/api/rooms"), 2u) << "the rooms list waits for tick 15";
  // The arrival of a request says nothing of its answer, so the app runs once more before the live
  // count is read from the store.
  t.run_until_parked();
  ASSERT_TRUE(read().store.rooms.front().live);
  EXPECT_EQ(read().store.rooms.front().live->count, 2u);

  // Inactive: the ticks go on, the requests do not.
  w.set_active(false);
  t.run_until_parked();
  const auto me_before = server.count("/api/auth/me");
  // Fifteen ticks without a request, tick 30 among them, which would have asked for the rooms list
  // in an active window.
  for (int i = 0; i < 15; ++i) t.advance(kAccountTick);
  t.run_until_parked();
  // Ticks 0 to 15 and fifteen more make 31: the counter goes on while the window is inactive, so
  // the rhythm is kept.
  EXPECT_EQ(home(w).ticks, 31u);

  // Active again: the account and rooms at once, then the live rooms the account asks for.
  // Requests of the inactive ticks would have come before these.
  w.set_active(true);
  ASSERT_TRUE(arrived(server, "/api/auth/me", me_before + 1));
  ASSERT_TRUE(arrived(server, "/api/rooms", 3));
  ASSERT_TRUE(arrived(server, "/api/rooms/live", 17));
  EXPECT_EQ(server.count("/api/rooms/live"), 17u) << "inactive ticks ask nothing";
  EXPECT_EQ(server.count("/api/rooms"), 3u) << "inactive ticks ask nothing";
  // Holds for all requests of the test. A missing header becomes an empty string, so it fails the
  // comparison instead of being skipped.
  for (const auto& seen : server.seen()) {
    EXPECT_EQ(seen.request.header("authorization").value_or(""),
              "Bearer " + std::string(support::ProductServer::kSessionToken));
  }
}

// What resets Home is a change of account, not of token. Both steps change the token, but only the
// second brings another principal.
TEST_F(HomeWindow, AnotherAccountResetsARenewedTokenKeeps) {
  auth::Session session = testing::session_for();
  session.token = "t1";
  store::Store st;
  st.rooms_principal = "me";
  st.rooms = {room("a", "Alpha"), room("b", "Beta")};
  st.history = {call_in("b", kNow - 100, 10)};
  make_shell(session, st);
  // The account is set before Home opens, so Home starts out knowing "me" and has something to
  // compare later accounts with.
  update([](Shell& s, kiln::Context<Shell>&) { s.account = Principal{"me", "Ann", "user", {}}; });
  auto w = open();
  view(w).update(t.app(), [](Home& h, kiln::Context<Home>& cx) { h.open_page("b", PageKind::call, 0, cx); });
  t.run_until_parked();
  update([](Shell& s, kiln::Context<Shell>& cx) {
    s.session.token = "t2";
    cx.notify();
  });
  t.run_until_parked();
  EXPECT_EQ(home(w).selection->kind, PageKind::call) << "a renewed token keeps the page";
  update([](Shell& s, kiln::Context<Shell>& cx) {
    s.session.token = "t3";
    s.account = Principal{"you", "Bo", "user", {}};
    // The other account's rooms replace the old ones in the same update, so the reset finds "Zeta"
    // as the first room to show.
    s.store.rooms = {room("z", "Zeta", "you")};
    cx.notify();
  });
  t.run_until_parked();
  EXPECT_EQ(home(w).selection, (Page{PageKind::room, "z", 0, std::nullopt}));
}

TEST_F(HomeWindow, AfterACallWithHomeClosedItReopensOnThatCall) {
  store::Store st;
  st.rooms = {room("a", "Alpha")};
  make_shell(testing::session_for(), st);
  // All three steps run in one update, before the app draws: the call is stored, Home opens, and
  // the page moves to the newest call.
  update([](Shell& s, kiln::Context<Shell>& cx) {
    s.finish_call(call_in("a", kNow - 60, 99), cx);
    s.open_home(cx);
    show_latest_call(cx.app(), false);
  });
  t.run_until_parked();
  ASSERT_TRUE(read().home_window);
  kiln::test::TestWindow w(t, *read().home_window);
  // The key 99 is the `ended_ms` given to the call just finished. The Rooms list stays in front
  // although the page is a call's.
  EXPECT_EQ(home(w).selection, (Page{PageKind::call, "a", 0, 99}));
  EXPECT_EQ(home(w).list_tab, 0);
}

TEST_F(HomeWindow, SidebarListsAtMostAHundredCallsWithDayLabels) {
  store::Store st;
  // Both start and end go down with `i`, so the calls are already newest first and each has its
  // own key.
  for (int i = 0; i < 150; ++i) st.history.push_back(call_in("r", kNow - 1000 - i, 1000 - i));
  make_shell(testing::session_for(), st);
  auto w = open();
  w.click({"side-history"});
  // Rows count from zero, so 99 is the hundredth and last one shown of the 150.
  EXPECT_TRUE(w.find({"call", 99}));
  EXPECT_FALSE(w.find({"call", 100}));

  // Three calls of one room, the middle one never connected.
  update([](Shell& s, kiln::Context<Shell>& cx) {
    // The middle call's start of 0 marks it as never connected. It breaks the run of today's
    // calls, so the "Today" label has to come again after it.
    s.store.history = {call_in("r", kNow - 100, 3), call_in("r", 0, 2), call_in("r", kNow - 900, 1)};
    cx.notify();
  });
  t.run_until_parked();
  auto texts = w.texts();
  std::vector<std::string> labels;
  for (const auto& x : texts)
    if (x == "Today" || x == "Didn't connect") labels.push_back(x);
  // "Didn't connect" shows twice for the middle call: its label and its subtitle. The room's page
  // on the right lists the same calls after the sidebar.
  ASSERT_GE(labels.size(), 4u);
  // Cut to the sidebar's part, as the texts of the room page that follow are not what this test is
  // about.
  labels.resize(4);
  EXPECT_EQ(labels, (std::vector<std::string>{"Today", "Didn't connect", "Didn't connect", "Today"}));
  // All three calls are of one room, so a row's number in the sidebar is also the index on its
  // page.
  w.click({"call", 2});
  EXPECT_EQ(home(w).selection->index, 2u);
  w.click({"call", 1});
  EXPECT_EQ(home(w).selection->index, 1u);
}

// A live part counts while its age is below 90 seconds: at 89 the chip shows and the button says
// Join, at exactly 90 both are gone.
TEST_F(HomeWindow, LiveChipLastsUnderNinetySeconds) {
  store::Store st;
  auto a = room("a", "Alpha");
  store::Live live;
  live.count = 3;
  live.names = {"Ada Lovelace", "Bob", "Cy"};
  live.fetched_at = kNow;
  a.live = live;
  st.rooms = {a};
  make_shell(testing::session_for(), st);
  // The time moves before Home opens, so the first drawing already sees a part 89 seconds old.
  now = kNow + 89;
  auto w = open();
  EXPECT_TRUE(w.find({"live", 0}));
  EXPECT_EQ(w.get({"call"}).text, "Join");
  w.hover({"room", 0});
  EXPECT_EQ(w.get({"call-room", 0}).opacity(), 1.0f) << "hover shows the call button";
  w.snapshot("home-row-hover");
  now = kNow + 90;
  // A new time redraws nothing by itself; without this notify the old chip would stay on screen.
  view(w).update(t.app(), [](Home&, kiln::Context<Home>& cx) { cx.notify(); });
  t.run_until_parked();
  EXPECT_FALSE(w.find({"live", 0}));
  EXPECT_EQ(w.get({"call"}).text, "Call");
}

TEST_F(HomeWindow, TheRowsCallButtonJoinsWithoutOpeningThePage) {
  store::Store st;
  st.rooms = {room("a", "Alpha"), room("b", "Beta")};
  make_shell(testing::session_for(), st);
  auto w = open();
  // Taken before the hover, to show that the button appears inside the row without pushing its
  // edges.
  const auto before = w.get({"room", 1}).bounds();
  w.hover({"room", 1});
  EXPECT_EQ(w.get({"room", 1}).bounds(), before) << "the row keeps its size";
  w.click({"call-room", 1});
  // The button lies within the row. If its click also reached the row, the page would now be "b".
  EXPECT_EQ(home(w).selection, (Page{PageKind::room, "a", 0, std::nullopt}))
      << "the row's own click did not run";
  EXPECT_TRUE(read().sign_in) << "signed out, joining asks for sign-in";
}

TEST_F(HomeWindow, CallPageTranscriptHeadersAndUnsavedRoom) {
  store::Store st;
  // The history has a call in "gone" but the store has no such room, so the page offers to keep it
  // instead of a way back to a room.
  auto item = call_in("gone", kNow - 3600, 5, {"Ada Lovelace"});
  item.one_time = true;
  // Events are timed in seconds and transcript lines in milliseconds. Ada's join at 2 therefore
  // falls after her line at 1500 and before the one at 2000, a tie going to the event. It splits
  // her three lines into two runs, each with its own header.
  item.events = {{2, "Ada Lovelace", store::CallEventKind::joined},
                 {3, "Ann", store::CallEventKind::started_transcribing}};
  item.transcript = {{1000, "Ada Lovelace", false, "first"},
                     {1500, "Ada Lovelace", false, "second"},
                     {2000, "Ada Lovelace", false, "after the event"},
                     {2500, "Ann", true, "mine"}};
  st.history = {item};
  make_shell(testing::session_for(), st);
  auto w = open();
  const auto texts = w.texts();
  const auto count = [&](std::string_view needle) {
    std::size_t n = 0;
    // Counts only texts that begin with the needle, as a match is accepted at position 0 alone;
    // the comparison adds 1 or 0.
    for (const auto& x : texts) n += x.rfind(needle, 0) == 0;
    return n;
  };
  EXPECT_EQ(count("Ada · "), 2u) << "a header at the start and after the event";
  // The same happenings as the call's live transcript writes them.
  EXPECT_EQ(count("Ada joined · "), 1u);
  // Ann's event is written as "You", while Ada's keeps her first name.
  EXPECT_EQ(count("You started the transcript · "), 1u);
  EXPECT_TRUE(w.find({"keep"}));
  EXPECT_TRUE(w.find({"again"}));
  EXPECT_FALSE(w.find({"back"}));
  EXPECT_EQ(count("Quick call with Ada"), 2u) << "title and the sidebar row";
  w.snapshot("call-unsaved");
  w.click({"keep"});
  // Signed out, the button only explains that signing in comes first.
  EXPECT_EQ(read().notice, kSignInBeforeSaving);
}

}  // namespace
}  // namespace fenla_desktop::home

namespace fenla_desktop::home {
namespace {

// Adds a call of the user's own to the Home tests. The call is built directly and handed to the
// Shell, without a connection.
struct HomeInCall : HomeWindow {
  // The user's call in room "a", with Ada and Bob, connected `minutes` ago (none: joining).
  kiln::Entity<call::Call> start_call(std::optional<int> minutes) {
    call::Call c;
    c.room_id = "a";
    c.room_name = "Alpha call";
    call::Member me;
    me.name = "Ann";
    // The user is held apart from `members`, which gets two people, so whoever counts the call has
    // to add one.
    c.me = t.app().new_entity(std::move(me));
    for (const char* name : {"Ada Lovelace", "Bob"}) {
      call::Member m;
      m.name = name;
      c.members.push_back(t.app().new_entity(std::move(m)));
    }
    // The five extra seconds keep the length clear of the minute's edge: 2 minutes becomes 125
    // seconds, which still reads as 2. Without a value the call stays in its joining state.
    if (minutes)
      c.connected_at = {std::chrono::system_clock::from_time_t(kNow - *minutes * 60 - 5), {}};
    // The test and the Shell hold the same entity, so a change made through the returned handle
    // shows in Home.
    auto held = t.app().new_entity(std::move(c));
    update([&](Shell& s, kiln::Context<Shell>& cx) {
      s.call = held;
      cx.notify();
    });
    t.run_until_parked();
    return held;
  }
  // Runs before the fixture below it is taken down, so the Shell lets go of the call while the app
  // still exists.
  ~HomeInCall() override {
    update([](Shell& s, kiln::Context<Shell>&) { s.call.reset(); });
  }
};

TEST_F(HomeInCall, TheSidebarAndRoomPageFollowTheCall) {
  auth::Session session = testing::session_for();
  session.token = "t";
  store::Store st;
  st.rooms = {room("a", "Alpha"), room("b", "Beta")};
  make_shell(session, st);
  auto w = open();
  auto held = start_call(std::nullopt);
  EXPECT_NE(w.get({"in-call"}).text.find("Joining…"), std::string::npos);
  // Two members and the user make 3, even before the call has connected.
  EXPECT_EQ(w.get({"live", 0}).text, "3") << "the user counts in their own call";
  // While a call is on, no row offers another one, neither its own room's nor a different room's.
  EXPECT_FALSE(w.find({"call-room", 0}));
  EXPECT_FALSE(w.find({"call-room", 1}));
  EXPECT_EQ(w.get({"call"}).opacity(), 0.4f);
  w.click({"edit-me"});
  EXPECT_EQ(w.get({"sign-out"}).opacity(), 0.4f);
  // The tooltip needs the pointer to rest, so the test clock moves two seconds past the hover. The
  // faded button still explains itself.
  w.hover({"sign-out"});
  t.advance(std::chrono::seconds(2));
  EXPECT_EQ(w.tooltip_text(), "Leave the call to sign out");

  held.update(t.app(), [](call::Call& c, kiln::Context<call::Call>& cx) {
    // 125 seconds are 2 minutes and 5 seconds, shown as whole minutes.
    c.connected_at = {std::chrono::system_clock::from_time_t(kNow - 125), {}};
    cx.notify();
  });
  t.run_until_parked();
  EXPECT_NE(w.get({"in-call"}).text.find("2 min"), std::string::npos);
  EXPECT_TRUE(w.find({"call"}));
  bool card = false;
  for (const auto& x : w.texts()) card = card || x == "You're in this call";
  EXPECT_TRUE(card);
  w.snapshot("home-in-call");

  // The minutes move with the live refresh.
  now = kNow + 60;
  t.advance(kLiveCallRefresh);
  EXPECT_NE(w.get({"in-call"}).text.find("3 min"), std::string::npos);
}

}  // namespace
}  // namespace fenla_desktop::home

namespace fenla_desktop::home {
namespace {

TEST_F(HomeWindow, RoomPageTextsAndItsLink) {
  store::Store st;
  // The id has a space, an ampersand and a hash, each of which would change a link if written as
  // it is.
  auto odd = room("a b&c#d", "Odd");
  odd.kind = store::RoomKind::private_;
  odd.people = 1;
  odd.invited = 0;
  auto pub = room("p", "Public");
  pub.kind = store::RoomKind::public_;
  pub.people = 7;
  pub.invited = 2;
  st.rooms = {odd, pub};
  st.rooms_principal = "me";
  auth::Session session = testing::session_for();
  // Having any token is enough to count as signed in here.
  session.token = "t";  // signed out, the activation would forget the rooms
  make_shell(session, st);
  update([](Shell& s, kiln::Context<Shell>&) { s.account = Principal{"me", "Ann", "user", {}}; });
  auto w = open();
  const auto shows = [&](std::string_view text) {
    for (const auto& x : w.texts())
      if (x == text) return true;
    return false;
  };
  EXPECT_TRUE(shows("Private room · Just you"));
  w.click({"copy-link"});
  auto copied = t.platform().read_from_clipboard();
  ASSERT_TRUE(copied);
  // The space becomes %20, the ampersand %26 and the hash %23. Left alone, the ampersand would end
  // the value at "a b" and the hash would start a fragment, so the link would lose the rest of the
  // id.
  EXPECT_EQ(copied->text(), "http://127.0.0.1:1/?room=a%20b%26c%23d") << "the id cannot name another room";
  w.hover({"room-access"});
  t.advance(std::chrono::seconds(2));
  // The tooltip follows the room: a private one with nobody else in it invites, while the public
  // room below speaks of people and access.
  EXPECT_EQ(w.tooltip_text(), "Invite people");
  EXPECT_TRUE(w.find({"room-settings"})) << "the owner's room";

  w.click({"room", 1});
  EXPECT_TRUE(shows("Public room · 2 invited")) << "a public room shows no people count";
  w.hover({"room-access"});
  t.advance(std::chrono::seconds(2));
  EXPECT_EQ(w.tooltip_text(), "People and access");

  // Live since in the future counts as "just started".
  update([](Shell& s, kiln::Context<Shell>& cx) {
    store::Live live;
    live.count = 1;
    // 500 seconds ahead gives a negative length, as when the server's clock runs fast; it must not
    // show as a negative or huge number of minutes.
    live.since = kNow + 500;
    live.fetched_at = kNow;
    // The second room is the one on screen after the click above, so its page is what changes.
    s.store.rooms[1].live = live;
    cx.notify();
  });
  t.run_until_parked();
  EXPECT_TRUE(shows("just started"));
  EXPECT_TRUE(shows("Call in progress"));
}

}  // namespace
}  // namespace fenla_desktop::home

namespace fenla_desktop::home {
namespace {

// A uniform red 128 × 128 icon as the server keeps it.
std::string red_icon() {
  room_settings::CropImage picture;
  picture.width = picture.height = 128;
  // Four bytes a pixel, red and fully opaque, for 16,384 pixels. With a uniform colour, a pixel
  // read back later can differ only by the round shape or its edge.
  for (int i = 0; i < 128 * 128; ++i) picture.pixels.insert(picture.pixels.end(), {255, 0, 0, 255});
  auto url = room_settings::produce_icon(picture, 1, {0, 0});
  EXPECT_TRUE(url.ok());
  return url.ok() ? *url : std::string();
}

// The 50 rooms share one icon text and still count 50 decodes, so the cache is kept by room and
// not by picture.
TEST_F(HomeWindow, RoomIconsAreRoundAndDecodedOnce) {
  store::Store st;
  const std::string icon = red_icon();
  for (int i = 0; i < 50; ++i) {
    auto r = room("r" + std::to_string(i), "Room " + std::to_string(i));
    r.icon = icon;
    st.rooms.push_back(r);
  }
  auth::Session session = testing::session_for();
  session.token = "t";
  make_shell(session, st);
  auto w = open();
  // Five more drawings of unchanged rooms; without the cache each of them would raise the count.
  for (int i = 0; i < 5; ++i) {
    view(w).update(t.app(), [](Home&, kiln::Context<Home>& cx) { cx.notify(); });
    t.run_until_parked();
  }
  EXPECT_EQ(home(w).icons.decodes(), 50u) << "each icon decoded once over many renders";

  // The picture is a 36 px circle 8 px into the row: red at its middle, not at its corner.
  const auto row = w.get({"room", 1}).bounds();
  // The circle's corner box starts here; its radius is 18, so the centre lies at 18, 18.
  const float x = row.origin.x + 8, y = row.origin.y + 8;
  const auto middle = w.pixel(x + 18, y + 18);
  EXPECT_GT(middle.r, 0.9f);
  EXPECT_LT(middle.g, 0.1f);
  // One pixel in on both axes is about 24 from the centre, well outside the radius of 18.
  const auto corner = w.pixel(x + 1, y + 1);
  EXPECT_LT(corner.r, 0.5f) << "outside the circle";
  // Straight above the centre and 17 away, so just inside the circle; half red is enough here, as
  // the edge may be blended.
  const auto edge = w.pixel(x + 18, y + 1);
  EXPECT_GT(edge.r, 0.5f) << "the circle reaches the top edge";
}

}  // namespace
}  // namespace fenla_desktop::home

namespace fenla_desktop::home {
namespace {

TEST_F(HomeWindow, ANoticeOpensTheAccountMenuUntilClosed) {
  // The account's loads stay unanswered: no error of theirs shows meanwhile.
  support::ProductServer server;
  for (const char* path : {"/api/auth/me", "/api/rooms", "/api/rooms/live"})
    server.route(path, support::Reply::text(200, "{}", "application/json").held_until("never"));
  auth::Session session = testing::session_for(server.origin());
  session.token = "t";
  make_shell(session);
  auto w = open();
  EXPECT_FALSE(w.find({"edit-name"}));
  EXPECT_NE(w.get({"me"}).text.find("Signed in"), std::string::npos)
      << "a restored token whose account has not loaded yet reads Signed in";
  // The notice alone brings up the menu, with no click on the account.
  update([](Shell& s, kiln::Context<Shell>& cx) {
    s.notice = "Could not save room: nope";
    cx.notify();
  });
  t.run_until_parked();
  EXPECT_TRUE(w.find({"edit-name"})) << "the notice shows the menu";
  // The first click turns `account_open` on while the menu is already showing, and the notice
  // stays. The second turns it off and must also clear the notice, which would otherwise keep the
  // menu on screen.
  w.click({"edit-me"});
  EXPECT_TRUE(home(w).account_open);
  EXPECT_EQ(read().notice, "Could not save room: nope");
  w.click({"edit-me"});
  EXPECT_FALSE(home(w).account_open);
  EXPECT_EQ(read().notice, "");
  EXPECT_FALSE(w.find({"edit-name"}));
}

}  // namespace
}  // namespace fenla_desktop::home

namespace fenla_desktop::home {
namespace {

// Compares whole texts, so "1 min" would not be found within "11 min".
bool shows(kiln::test::TestWindow& w, std::string_view text) {
  for (const auto& x : w.texts())
    if (x == text) return true;
  return false;
}

// Someone else's call in the user's room, as the server tells it: from the answer to the chip and
// the card, until the part is older than the refresh.
TEST_F(HomeWindow, ALiveAnswerShowsTheChipAndTheCardUntilItGrowsOld) {
  support::ProductServer server;
  // "gone" is a room the user no longer has: it adds nothing.
  const std::string live = R"({"a":{"count":1,"names":["Bob Stone"],"since":)" +
                           std::to_string(kNow - 300) + R"(},"gone":{"count":4}})";
  auto w = open_signed_in(server, live);
  ASSERT_TRUE(arrived(server, "/api/rooms/live", 1));
  // The request has arrived but its answer may not have, so the app settles before the store is
  // read.
  settle_requests(server.origin());
  ASSERT_EQ(read().store.rooms.size(), 1u) << "no room for an id the user does not have";
  ASSERT_TRUE(read().store.rooms.front().live);
  // The time is the app's own at the answer's arrival, as the server sends none; the part's age is
  // counted from it.
  EXPECT_EQ(read().store.rooms.front().live->fetched_at, static_cast<std::uint64_t>(kNow));
  EXPECT_EQ(w.get({"live", 0}).text, "1");
  EXPECT_EQ(w.get({"call"}).text, "Join");
  EXPECT_TRUE(shows(w, "Call in progress"));
  // The call began 300 seconds before now, which makes 5 minutes.
  EXPECT_TRUE(shows(w, "5 min"));
  w.hover({"call-room", 0});
  t.advance(std::chrono::seconds(2));
  // Only the first name of "Bob Stone" is used.
  EXPECT_EQ(w.tooltip_text(), "Join Bob");
  w.snapshot("home-live-room");

  // The server stops listing the room; its part stays until it is 90 s old.
  server.route("/api/rooms/live",
               support::Reply::text(200, R"({"gone":{"count":4}})", "application/json"));
  // Both clocks move: `now` sets the age of the part, and the tick makes Home ask again.
  now = kNow + 80;
  t.advance(kAccountTick);
  ASSERT_TRUE(arrived(server, "/api/rooms/live", 2));
  settle_requests(server.origin());
  // The answer no longer names "a", yet neither clears the old part nor renews its time, so its
  // age still counts from the first answer.
  EXPECT_TRUE(w.find({"live", 0})) << "80 s old";
  now = kNow + 90;
  t.advance(kAccountTick);
  settle_requests(server.origin());
  EXPECT_FALSE(w.find({"live", 0})) << "90 s old";
  EXPECT_EQ(w.get({"call"}).text, "Call");
  EXPECT_FALSE(shows(w, "Call in progress"));

  // Listed again: fresh again.
  server.route("/api/rooms/live", support::Reply::text(200, live, "application/json"));
  // `now` is still 90 seconds on, so the part gets that time and its age starts again at zero.
  t.advance(kAccountTick);
  settle_requests(server.origin());
  EXPECT_TRUE(w.find({"live", 0}));
  EXPECT_TRUE(shows(w, "Call in progress"));
}

// A signed-in Home on the page of a quick call ("q1") the server would keep with `keep`.
struct KeepQuickCall : HomeWindow {
  support::Reply json(int status, std::string body) {
    return support::Reply::text(status, std::move(body), "application/json");
  }
  // The answer to the keep request is the caller's choice, so the accepted and the refused case
  // share the same start. All routes are in place before Home opens and asks.
  kiln::test::TestWindow open_on_quick_call(support::Reply keep) {
    server.route("/api/auth/me", json(200, R"({"id":"me","name":"Ann","kind":"user"})"));
    server.route("/api/rooms", json(200, "[]"));
    server.route("/api/rooms/live", json(200, "{}"));
    // The server's record ends an hour from now, which is what sets a quick call's room apart from
    // a kept one.
    server.route("/api/rooms/q1",
                 json(200, R"({"room":{"id":"q1","name":"Quick call","kind":"direct","owner":"me",)"
                           R"("expires":)" + std::to_string(kNow + 3600) + "}}"));
    server.route("/api/rooms/q1/keep", std::move(keep));
    auth::Session session = testing::session_for(server.origin());
    session.token = std::string(support::ProductServer::kSessionToken);
    store::Store st;
    st.rooms_principal = "me";
    store::HistoryItem quick = call_in("q1", kNow - 600, 1, {"Ada Lovelace"});
    quick.one_time = true;
    st.history = {quick};
    make_shell(session, st);
    auto w = open();
    // The account and an empty rooms list must land first; the checks below show that they leave
    // the call's page and the history list in place.
    settle_requests(server.origin());
    EXPECT_EQ(home(w).selection, (Page{PageKind::call, "q1", 0, 1}));
    EXPECT_EQ(home(w).list_tab, 1);
    return w;
  }
  support::ProductServer server;
};

TEST_F(KeepQuickCall, AKeptQuickCallOpensAsARoomWithItsEditor) {
  // The kept room comes back without `expires`, so it no longer runs out.
  auto w = open_on_quick_call(
      json(200, R"({"id":"q1","name":"Quick call","kind":"direct","owner":"me"})"));
  w.click({"keep"});
  ASSERT_TRUE(arrived(server, "/api/rooms/q1/keep", 1));
  // The page changes only once the answer is handled, so an arrived request is not enough.
  settle_requests(server.origin());
  ASSERT_EQ(read().store.rooms.size(), 1u);
  EXPECT_EQ(home(w).list_tab, 0) << "the Rooms list";
  // The page moves from the call to the room of the same id, without index or key.
  EXPECT_EQ(home(w).selection, (Page{PageKind::room, "q1", 0, std::nullopt}));
  EXPECT_TRUE(home(w).room_settings) << "the editor is open";
  EXPECT_EQ(home(w).settings_room, "q1");
  w.snapshot("home-kept-room");
}

TEST_F(KeepQuickCall, ARefusedKeepLeavesThePageAndSaysWhy) {
  auto w = open_on_quick_call(json(500, R"({"error":"Database is down"})"));
  w.click({"keep"});
  ASSERT_TRUE(arrived(server, "/api/rooms/q1/keep", 1));
  settle_requests(server.origin());
  EXPECT_EQ(home(w).selection, (Page{PageKind::call, "q1", 0, 1})) << "the page stays";
  EXPECT_FALSE(home(w).room_settings);
  // Only the start of the notice is pinned, and the whole notice is printed if it differs.
  EXPECT_EQ(read().notice.rfind("Could not save room: ", 0), 0u) << read().notice;
  // A refusal must leave no half-saved room in the list.
  EXPECT_TRUE(read().store.rooms.empty());
}

}  // namespace
}  // namespace fenla_desktop::home
