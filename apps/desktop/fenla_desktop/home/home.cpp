/*
 * Holds the state of the home window: which page is selected, which list is shown, and a snapshot
 * of the running call. A new window picks its page from the shell, then observes the shell; each
 * change goes through shell_changed, which resets the view for another account, repairs the
 * selection and updates the live call. Clicks and outside requests change the page through
 * open_page or clear_selection, and render draws whatever is selected. Two repeating tasks, one
 * for account polling and one for the call's minutes, hold weak handles and end once the window's
 * view is gone. Requests from elsewhere reach open home windows through in_every_home, which runs
 * them deferred.
 */
#include "fenla_desktop/home/home.h"

#include <utility>

#include "base/log.h"
#include "fenla_desktop/call/call.h"
#include "fenla_desktop/call/models.h"
#include "fenla_desktop/home/helpers.h"
#include "fenla_desktop/home/pages.h"
#include "fenla_desktop/home/readers.h"
#include "fenla_desktop/kit/ui.h"
#include "fenla_desktop/room_settings/room_settings.h"
#include "fenla_desktop/settings/summaries.h"
#include "fenla_desktop/shell/room_tasks.h"
#include "fenla_desktop/shell/views.h"
#include "kiln/div.h"

namespace fenla_desktop::home {

namespace {

std::optional<std::string> principal_of(const Shell& s) {
  if (s.account) return s.account->id;
  return std::nullopt;
}

// The page a new window starts on, and its list.
std::pair<std::optional<Page>, uint8_t> initial_selection(const Shell& s, kiln::App& app) {
  // Order of preference: the running call's room, the newest past call, the first saved room, then
  // nothing. A running call in a room that isn't saved falls through to the history.
  if (s.call) {
    const auto& id = s.call->read(app).room_id;
    if (saved_room(s, id)) return {Page{PageKind::room, id, 0, std::nullopt}, 0};
  }
  if (!s.store.history.empty()) {
    const auto& newest = s.store.history.front();
    if (saved_room(s, newest.room_id)) return {Page{PageKind::room, newest.room_id, 0, {}}, 0};
    // The front of the whole history is also the first call of its own room, so index 0 is right
    // here. List 1 goes with it because the room is missing from the saved rooms.
    return {Page{PageKind::call, newest.room_id, 0, call_key(newest)}, 1};
  }
  if (!s.store.rooms.empty()) return {Page{PageKind::room, s.store.rooms.front().id, 0, {}}, 0};
  return {std::nullopt, 0};
}

}  // namespace

// The pointer leads into the shell's room vector, so use it before anything adds or removes rooms.
// Null means the room isn't saved.
const store::SavedRoom* saved_room(const Shell& s, std::string_view id) {
  for (const auto& r : s.store.rooms) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

// Identifies a past call when its position in the list shifts; open_page stores the key and
// shell_changed searches for it. The start time stands in when the end is 0.
std::uint64_t call_key(const store::HistoryItem& item) {
  return item.ended_ms != 0 ? item.ended_ms : item.started;
}

LiveCall LiveCall::from_call(const kiln::Entity<call::Call>& handle, kiln::App& app) {
  const call::Call& c = handle.read(app);
  const Shell& s = shell(app).read(app);
  LiveCall live;
  live.room_id = c.room_id;
  // The saved name wins over the one the call carries; "Call" appears only when both are lacking.
  if (const auto* room = saved_room(s, c.room_id))
    live.room_name = room->name;
  else
    live.room_name = c.room_name.empty() ? "Call" : c.room_name;
  // A call still being set up may have no member entities yet.
  live.names.push_back(c.me ? c.me.read(app).name : s.session.name);
  for (const auto& m : c.members) {
    if (m) live.names.push_back(m.read(app).name);
  }
  if (c.connected_at) {
    live.started = true;
    const auto since = std::chrono::system_clock::to_time_t(c.connected_at->first);
    const auto now = now_seconds();
    // Whole minutes, so 125 s gives 2. A clock set back to before the connection gives 0 instead
    // of a huge unsigned value.
    live.minutes = now > since ? static_cast<std::uint64_t>(now - since) / 60 : 0;
  }
  live.call = handle;
  live.window_mode = c.regular;
  return live;
}

bool LiveCall::operator==(const LiveCall& o) const {
  // Calls are compared by entity id, not content. The has_value check comes first, so the ids are
  // read only when both sides hold a call.
  const bool same_call = call.has_value() == o.call.has_value() &&
                         (!call || call->entity_id() == o.call->entity_id());
  return started == o.started && minutes == o.minutes && room_id == o.room_id &&
         room_name == o.room_name && names == o.names && same_call &&
         window_mode == o.window_mode;
}

Home::Home(kiln::Entity<Shell> shell_handle, kiln::Context<Home>& cx)
    : shell(std::move(shell_handle)) {
  kiln::App& app = cx.app();
  const Shell& s = shell.read(app);
  // The observers are registered after the selection and the seen values are set, so the first
  // shell change is compared with the state this window started from.
  auto [page, list] = initial_selection(s, app);
  selection = std::move(page);
  list_tab = list;
  session_seen = s.session.token;
  // Seeded from the principal the stored rooms belong to, not from the account. If a different
  // account shows up later, shell_changed sees the mismatch and resets.
  principal_seen = s.store.rooms_principal;
  subscriptions.push_back(cx.observe(
      shell, [](Home& h, kiln::Entity<Shell>, kiln::Context<Home>& c) { h.shell_changed(c); }));
  subscriptions.push_back(cx.observe(summaries::Summaries::global(app),
                                     [](Home&, auto, kiln::Context<Home>& c) { c.notify(); }));
  subscriptions.push_back(cx.observe(models::Models::global(app),
                                     [](Home&, auto, kiln::Context<Home>& c) { c.notify(); }));
  tick_task = cx.spawn(
      [](kiln::WeakEntity<Home> me, kiln::AsyncApp acx) -> base::async::Task<base::async::Unit> {
        // The first tick runs before the first wait. A failed update means the view is gone, which
        // is the loop's way out.
        for (std::uint64_t tick = 0;; ++tick) {
          auto alive = me.update(acx, [&](Home& h, kiln::Context<Home>& c) { h.account_tick(tick, c); });
          if (!alive.ok()) break;
          co_await acx.timer(kAccountTick);
        }
        co_return base::async::Unit{};
      });
  std::optional<kiln::Entity<call::Call>> current = s.call;
  // Run once here because the observer reports later changes only; a call already running would
  // otherwise be missing until the next one.
  set_live_call(std::move(current), cx);
}

Home::~Home() = default;
Home::Home(Home&&) noexcept = default;
Home& Home::operator=(Home&&) noexcept = default;

void Home::open(kiln::App& app) {
  kiln::WindowOptions options;
  const kiln::Size size{kHomeWidth, kHomeHeight};
  auto display = app.primary_display();
  // With no primary display the window is placed at the origin at its normal size.
  options.window_bounds = kiln::WindowBounds::windowed(
      display ? kiln::Bounds::centered(display->bounds(), size) : kiln::Bounds{{0, 0}, size});
  options.titlebar = kiln::TitlebarOptions{.title = kHomeTitle, .appears_transparent = true};
  // The strip under the transparent title bar moves the window, as a title bar does.
  options.titlebar_opaque = true;
  options.focus = true;
  options.show = true;
  options.window_min_size = kiln::Size{720, 460};
  // Must be qualified: inside Home, plain `shell` names the member, not the function.
  auto handle = fenla_desktop::shell(app);
  auto opened = app.open_window<Home>(options, [&](kiln::Window& window, kiln::App& a) {
    auto view = a.new_entity_with<Home>([&](kiln::Context<Home>& cx) { return Home(handle, cx); });
    // The activation callback holds the view weakly, and the view owns the subscription, so the
    // two don't keep each other alive.
    auto weak = view.downgrade();
    auto activation = window.observe_activation([weak](kiln::Window& w, kiln::App& a2) {
      const bool active = w.is_window_active();
      (void)weak.update(a2, [&](Home& h, kiln::Context<Home>& cx) { h.reload_account(active, cx); });
    });
    view.update(a, [&](Home& h, kiln::Context<Home>& cx) {
      h.subscriptions.push_back(std::move(activation));
      h.subscriptions.push_back(cx.on_release([](Home& h2, kiln::App&) { h2.icons.clear(); }));
    });
    return view;
  });
  std::optional<kiln::WindowId> window;
  if (opened.ok())
    window = opened->window_id();
  else
    log().warn("open home: {}", opened.error().to_string());
  // Runs on failure too, and then stores an empty id in place of any earlier window.
  handle.update(app, [&](Shell& s, kiln::Context<Shell>&) { s.remember_home_window(window); });
  Shell::quit_if_windowless(app);
}

// Removes a room from the saved list and, when the rooms' principal is known, records its id as
// hidden for that principal. Saving comes after both changes so that they are stored together; the
// notify then brings every observing home window through shell_changed.
void Home::hide_room(Shell& s, const std::string& room_id, kiln::Context<Shell>& cx) {
  ++s.store.rooms_changes;
  if (s.store.rooms_principal) s.store.hidden_rooms[*s.store.rooms_principal].insert(room_id);
  std::erase_if(s.store.rooms, [&](const store::SavedRoom& r) { return r.id == room_id; });
  s.store.save();
  cx.notify();
}

// The editor, its room id and the Close subscription belong together and are cleared as one, so no
// handler stays behind for an editor that is gone.
void Home::drop_room_settings() {
  room_settings.reset();
  settings_room.reset();
  room_settings_subscription = {};
}

void Home::drop_playback() { playback.reset(); }

void Home::open_page(const std::string& room_id, PageKind kind, std::size_t index,
                     kiln::Context<Home>& cx) {
  // The index is forced to 0 for other kinds, so that two requests for the same room page compare
  // equal below.
  Page page{kind, room_id, kind == PageKind::call ? index : 0, std::nullopt};
  if (kind == PageKind::call) {
    auto calls = calls_of_room(shell.read(cx).store.history, room_id);
    // An index past the end leaves the key empty, and shell_changed then doesn't try to follow the
    // call.
    if (index < calls.size()) page.call_key = call_key(*calls[index]);
  }
  // Asking for the page already shown changes nothing, so its tabs, armed removal and playback
  // survive.
  if (selection && *selection == page) return;
  remove_armed.reset();
  // Has to be worked out before the selection is replaced. Moving between pages of one room keeps
  // its room tab and open settings; another room resets both.
  const bool other_room = !selection || selection->room_id != room_id;
  selection = std::move(page);
  detail_tab = 0;
  if (other_room) {
    room_tab = 0;
    drop_room_settings();
  }
  drop_playback();
  cx.notify();
}

void Home::clear_selection(const std::string& room_id, kiln::Context<Home>& cx) {
  // Checked apart from the selection, because the settings track their own room id.
  if (settings_room && *settings_room == room_id) drop_room_settings();
  if (selection && selection->room_id == room_id) {
    selection.reset();
    drop_playback();
    list_tab = 0;
    cx.notify();
  }
}

void Home::select_latest_call(kiln::Context<Home>& cx) {
  const Shell& s = shell.read(cx);
  if (s.store.history.empty()) return;
  // Copied, as open_page takes a reference and reads the shell again.
  const std::string room_id = s.store.history.front().room_id;
  list_tab = saved_room(s, room_id) ? 0 : 1;
  // Clearing first defeats open_page's "same page" return and makes it treat the room as another
  // one, so tabs, settings and playback start fresh even if this call was already shown.
  selection.reset();
  open_page(room_id, PageKind::call, 0, cx);
}

void Home::select_room(const std::string& room_id, kiln::Window& window,
                       kiln::Context<Home>& cx) {
  list_tab = 0;
  // The page must come first: open_page drops the room settings when the room changes, and would
  // close an editor opened before it.
  open_page(room_id, PageKind::room, 0, cx);
  open_room_settings(room_id, window, cx);
}

void Home::open_room_settings(const std::string& room_id, kiln::Window& window,
                              kiln::Context<Home>& cx) {
  auto editor = room_settings::RoomSettings::open(room_id, window, cx.app());
  // When no editor comes back, whatever settings were open stay as they are.
  if (!editor) return;
  room_settings_subscription = cx.template subscribe<room_settings::Close>(
      *editor, [](Home& h, auto, const room_settings::Close&, kiln::Context<Home>& c) {
        h.drop_room_settings();
        c.notify();
      });
  room_settings = std::move(editor);
  settings_room = room_id;
  cx.notify();
}

void Home::shell_changed(kiln::Context<Home>& cx) {
  const Shell& s = shell.read(cx);
  const auto& token = s.session.token;
  const auto principal = principal_of(s);
  // The view resets in three cases: signing in or out, a known principal replaced by another, or a
  // new token while no principal was known. A renewed token for the same principal keeps the page.
  bool reset = token.has_value() != session_seen.has_value();
  if (principal && principal_seen && *principal != *principal_seen) reset = true;
  if (token && session_seen && *token != *session_seen && !principal_seen) reset = true;
  session_seen = token;
  // While signed in with the account not yet loaded, the old principal is kept, so the comparison
  // still works once the account arrives.
  if (!token)
    principal_seen.reset();
  else if (principal)
    principal_seen = principal;
  if (reset) {
    remove_armed.reset();
    selection.reset();
    drop_room_settings();
    drop_playback();
    list_tab = room_tab = detail_tab = 0;
  }
  // Acts only on an empty selection, so it can be called after the reset and again after a call
  // page is dropped.
  const auto first_room = [&] {
    if (!selection && !s.store.rooms.empty())
      selection = Page{PageKind::room, s.store.rooms.front().id, 0, std::nullopt};
  };
  first_room();
  // New or removed calls shift positions, so the selected call is found again by its key. If a
  // newer call of the room arrives at the front, a page at index 0 moves to index 1 and still
  // shows the same call.
  if (selection && selection->kind == PageKind::call && selection->call_key) {
    auto calls = calls_of_room(s.store.history, selection->room_id);
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (call_key(*calls[i]) == *selection->call_key) {
        found = i;
        break;
      }
    }
    if (found) {
      selection->index = *found;
    } else {
      // Copied because the selection that holds it is overwritten next, and the id is needed again
      // after that.
      const std::string id = selection->room_id;
      selection = Page{PageKind::room, id, 0, std::nullopt};
      drop_playback();
      // The room page is kept if the room is saved or still has past calls. With neither, the
      // first saved room takes over, or the window stays empty.
      if (!saved_room(s, id) && calls.empty()) {
        selection.reset();
        first_room();
      }
    }
  }
  std::optional<kiln::Entity<call::Call>> current = s.call;
  set_live_call(std::move(current), cx);
  cx.notify();
}

// Becoming active refreshes the account at once instead of waiting for the next tick; the stored
// flag decides whether later ticks poll.
void Home::reload_account(bool active, kiln::Context<Home>& cx) {
  window_active = active;
  if (active) shell.update(cx, [](Shell& s, kiln::Context<Shell>& scx) { s.refresh_account(scx); });
}

void Home::account_tick(std::uint64_t tick, kiln::Context<Home>& cx) {
  // Counted even while the window is inactive, so the tick numbers passed to poll jump ahead after
  // a pause instead of resuming where they stopped.
  ticks = tick + 1;
  if (!window_active) return;
  shell.update(cx, [&](Shell& s, kiln::Context<Shell>& scx) {
    s.poll(static_cast<uint32_t>(tick), scx);
  });
}

void Home::set_live_call(std::optional<kiln::Entity<call::Call>> call, kiln::Context<Home>& cx) {
  if (!call) {
    live_call.reset();
    live_call_observation = {};
    live_call_task.reset();
    return;
  }
  // shell_changed calls this on every shell change; for the same call a refresh is enough, and the
  // observer and timer are not set up again.
  if (live_call && live_call->call && live_call->call->entity_id() == call->entity_id()) {
    refresh_live_call(cx);
    return;
  }
  live_call = LiveCall::from_call(*call, cx.app());
  live_call_observation = cx.observe(
      *call, [](Home& h, kiln::Entity<call::Call>, kiln::Context<Home>& c) { h.refresh_live_call(c); });
  // The timer is needed because the minute count advances even when nothing in the call changes
  // and the observer stays silent.
  live_call_task = cx.spawn(
      [](kiln::WeakEntity<Home> me, kiln::AsyncApp acx) -> base::async::Task<base::async::Unit> {
        for (;;) {
          co_await acx.timer(kLiveCallRefresh);
          auto alive = me.update(acx, [](Home& h, kiln::Context<Home>& c) { h.refresh_live_call(c); });
          if (!alive.ok()) break;
        }
        co_return base::async::Unit{};
      });
}

void Home::refresh_live_call(kiln::Context<Home>& cx) {
  if (!live_call || !live_call->call) return;
  auto fresh = LiveCall::from_call(*live_call->call, cx.app());
  // Skips the redraw when no displayed value changed. At 61 s and at 119 s the minutes are both 1,
  // so refreshes in between cost no render.
  if (fresh == *live_call) return;
  live_call = std::move(fresh);
  cx.notify();
}

kiln::AnyElement Home::render(kiln::Window& window, kiln::Context<Home>& cx) {
  // Brings the icons in line with the saved rooms before the sidebar and page are built.
  icons.sync(shell.read(cx).store.rooms);
  auto root = kiln::div()
                  .position_relative()
                  .size_full()
                  .flex()
                  .flex_row()
                  .bg(kiln::rgb(0x141519))
                  .text_color(ui::palette::kText)
                  .text_size(kiln::px(13))
                  .child(sidebar(*this, window, cx));
  if (!selection) {
    root = std::move(root).child(
        kiln::div()
            .flex()
            .flex_col()
            .flex_1()
            .h_full()
            .min_w(kiln::px(0))
            .child(kiln::div().h(kiln::px(52)).flex_none())
            .child(ui::empty_state(ui::Icon::Users, "No calls yet",
                                   "Start a quick call, or create a public or private room with +.")));
  } else if (selection->kind == PageKind::room) {
    // A copy, so the id passed on stays valid even if the selection changes while the page is
    // being built.
    const std::string id = selection->room_id;
    root = std::move(root).child(room_page(*this, id, window, cx));
  } else {
    const std::string id = selection->room_id;
    root = std::move(root).child(call_page(*this, id, selection->index, window, cx));
  }
  // Added as the last child, after the sidebar and the page, whichever page is selected.
  if (room_settings) root = std::move(root).child(room_settings::settings_layer(*room_settings));
  return root;
}

void in_every_home(kiln::App& app,
                   std::function<void(Home&, kiln::Window&, kiln::Context<Home>&)> fn) {
  // Deferred, so `fn` runs after this function has returned; it must own what it captures and not
  // refer to the caller's locals.
  app.defer([fn = std::move(fn)](kiln::App& a) {
    for (kiln::WindowId id : a.windows()) {
      kiln::Window* w = a.window(id);
      // The pointer form of any_cast gives null for another type, which skips windows whose root
      // isn't a Home.
      if (!w || !std::any_cast<kiln::Entity<Home>>(&w->root().handle)) continue;
      kiln::WindowHandle<Home> handle(id);
      (void)handle.update(a, [&](Home& h, kiln::Window& window, kiln::Context<Home>& cx) {
        fn(h, window, cx);
      });
    }
  });
}

void show_latest_call(kiln::App& app, bool activate) {
  in_every_home(app, [activate](Home& h, kiln::Window& window, kiln::Context<Home>& cx) {
    h.select_latest_call(cx);
    if (activate) window.activate_window();
  });
}

void show_call_window(kiln::App& app) {
  const Shell& s = shell(app).read(app);
  // Qualified because the plain name would find this function, which takes one argument, and hide
  // the outer one. Without a running call nothing happens.
  if (s.call) fenla_desktop::show_call_window(*s.call, app);
}


}  // namespace fenla_desktop::home

namespace fenla_desktop::rooms {

void open_room_in_home(kiln::App& app, std::string room_id) {
  home::in_every_home(app, [room_id](home::Home& h, kiln::Window&, kiln::Context<home::Home>& cx) {
    h.list_tab = 0;
    h.open_page(room_id, home::PageKind::room, 0, cx);
    // open_page returns without notifying when the room is already shown, but the list may just
    // have switched, so a redraw is asked for here.
    cx.notify();
  });
}

void close_room_in_home(kiln::App& app, std::string room_id) {
  // Captured by value, as the callback runs later. Windows showing another room keep their page.
  home::in_every_home(app, [room_id](home::Home& h, kiln::Window&, kiln::Context<home::Home>& cx) {
    h.clear_selection(room_id, cx);
  });
}

}  // namespace fenla_desktop::rooms
