/*
 * Keeps the signed-in account, the saved rooms and the app's windows consistent through the one
 * Shell entity held in GlobalShell. Account and room replies arrive in tasks that hold the Shell
 * weakly, and a reply for a token that is no longer current changes nothing. Keeping a room or
 * dropping the account raises store.rooms_changes, which lets a slow room list notice that it is
 * out of date. Home, sign-in and onboarding windows open through deferred calls, and home_opening
 * covers the gap until remember_home_window is called.
 */
#include "fenla_desktop/shell.h"

#include <utility>

#include "apple/security.h"
#include "base/json.h"
#include "base/log.h"
#include "fenla_core/http.h"
#include "fenla_desktop/room_tasks.h"
#include "fenla_desktop/shell_views.h"
#include "kiln/window.h"

namespace fenla_desktop {

namespace {

base::log::Logger log() { return base::log::get("fenla_desktop"); }

// Fails as a whole when id, name or kind is missing, because TRY returns the first error. Only
// email may be absent, and it then stays at its default.
base::Result<Principal> read_principal(const base::json::Value& value) {
  auto o = TRY(base::json::object(value));
  Principal p;
  p.id = TRY(o.required<std::string>("id"));
  p.name = TRY(o.required<std::string>("name"));
  p.kind = TRY(o.required<std::string>("kind"));
  if (o.find("email")) p.email = TRY(o.required<std::optional<std::string>>("email"));
  return p;
}

// Only a RequestError with status 401 counts. Any other error, such as a 500 or a different error
// type, gives false, so it never ends the session.
bool is_unauthorized(const base::Error& error) {
  const auto* refused = error.as<fenla_core::http::RequestError>();
  return refused && refused->status() == 401;
}

// Removes the item under both service names for the server's account. The results are dropped, so
// an item that does not exist is not an error here.
void delete_session_items(const std::string& server) {
  const std::string account = store::session_account(server);
  for (const char* service : {"com.fenlameet.session", "com.larkmoot.session"}) {
    apple::SecDictionary query{{apple::kSecClass, std::string(apple::kSecClassGenericPassword)},
                               {apple::kSecAttrService, std::string(service)},
                               {apple::kSecAttrAccount, account}};
    (void)apple::SecItemDelete(query);
  }
}

// The account, then the rooms, for the token the reload started with.
base::async::Task<void> reload_account(kiln::WeakEntity<Shell> me, kiln::AsyncApp cx,
                                       std::string server, std::string token, uint64_t number) {
  auto answer = co_await auth::api_request(server, token, "/auth/me", std::nullopt, "GET");
  bool go_on = false;
  uint64_t noted = 0;
  (void)me.update(cx, [&](Shell& s, kiln::Context<Shell>& c) {
    // The user may have signed out or changed account while the request was in flight, so the
    // answer is used only if its token is still current.
    if (s.session.token != token) return;
    if (!answer.ok()) {
      if (is_unauthorized(answer.error()) && s.session_expired(token, c)) {
        if (!s.quick_call_busy) s.request_sign_in(c);
        return;
      }
      base::log::get("fenla_desktop::auth").debug("account: {}", answer.error().to_string());
      return;
    }
    auto principal = read_principal(*answer);
    if (!principal.ok()) {
      base::log::get("fenla_desktop::auth").debug("account: {}", principal.error().to_string());
      return;
    }
    s.store.set_rooms_principal(principal->id);
    s.account = std::move(principal).value();
    // Noted after set_rooms_principal, so only changes made while the rooms request is in flight
    // count as newer than its reply.
    noted = s.store.rooms_changes;
    go_on = true;
    c.notify();
  });
  if (!go_on) co_return;
  auto rooms = co_await auth::api_request(server, token, "/rooms", std::nullopt, "GET");
  (void)me.update(cx, [&](Shell& s, kiln::Context<Shell>& c) {
    if (!rooms.ok()) {
      base::log::get("fenla_desktop::auth").debug("rooms: {}", rooms.error().to_string());
      return;
    }
    auto read = base::json::array_of(store::read_saved_room)(*rooms);
    if (!read.ok()) {
      base::log::get("fenla_desktop::auth").debug("rooms: {}", read.error().to_string());
      return;
    }
    // Three ways for the list to be stale: another session, a local room change since the count
    // was noted, or a newer reload already applied. If reload 2 lands first, account_applied is 2
    // and reload 1 is dropped because 1 <= 2.
    if (s.session.token != token || s.store.rooms_changes != noted || number <= s.account_applied)
      return;
    s.account_applied = number;
    s.store.set_rooms(std::move(read).value());
    s.store.save();
    c.notify();
  });
}

}  // namespace

kiln::Entity<Shell> shell(kiln::App& app) { return app.global<GlobalShell>().shell; }

// Replacing pending_save drops the task stored there, which aborts it and restarts the delay.
// Three calls in quick succession therefore lead to one save, kSaveDelay after the last.
void Shell::save_soon(kiln::Context<Shell>& cx) {
  pending_save = cx.spawn([](kiln::WeakEntity<Shell> me, kiln::AsyncApp cx) -> base::async::Task<void> {
    co_await cx.timer(kSaveDelay);
    (void)me.update(cx, [](Shell& s, kiln::Context<Shell>&) {
      // This task is the one saving: let it end rather than abort itself.
      if (auto self = std::exchange(s.pending_save, std::nullopt)) self->detach();
      s.store.save();
    });
  });
}

// A window count of zero is not enough to quit: a call keeps the app running, and home_opening
// means that a window has been requested but may not exist yet.
void Shell::quit_if_windowless(kiln::App& app) {
  auto handle = shell(app);
  const Shell& s = handle.read(app);
  if (app.windows().empty() && !s.call && !s.home_opening) app.platform().quit();
}

void Shell::request_sign_in(kiln::Context<Shell>& cx) {
  if (quick_call_busy) return;
  // A request already pending is kept and not counted again, but the window open below is still
  // deferred, so asking twice leaves sign_in_requests raised by one.
  if (!sign_in) {
    ++sign_in_requests;
    sign_in = SignInRequest{};
  }
  cx.app().defer([](kiln::App& a) { ::fenla_desktop::sign_in::SignInWindow::open(a); });
  cx.notify();
}

void Shell::open_first_window(bool sign_in_first, kiln::Context<Shell>& cx) {
  // A room given at start wins over both other choices. Only its id is known here, so the id also
  // serves as the call's name.
  if (session.room) {
    start_call({*session.room, *session.room, false}, cx);
  } else if (!sign_in_first) {
    open_home(cx);
  } else {
    request_sign_in(cx);
  }
}

void Shell::forget_home_window(kiln::WindowId window) {
  // Called for whichever window closes, so the id must match; closing another window must not make
  // the Shell lose track of home.
  if (home_window && *home_window == window) home_window.reset();
}

// Ends the opening state even when given no window, so that a later open_home is not blocked by
// home_opening.
void Shell::remember_home_window(std::optional<kiln::WindowId> window) {
  home_window = window;
  home_opening = false;
}

void Shell::drop_sign_in_request(kiln::Context<Shell>& cx) {
  if (!sign_in) return;
  sign_in.reset();
  cx.notify();
}

void Shell::keep_room(std::string room_id, std::string name, kiln::Context<Shell>& cx) {
  if (!store.rooms_principal) {
    notice = kSignInBeforeSaving;
    cx.notify();
    return;
  }
  // Token, server and principal are copied as they are now, because the session can change before
  // the request ends; finish_keep_room compares the token again.
  cx.spawn([server = session.server, token = session.token, room_id = std::move(room_id),
            name = std::move(name), principal = *store.rooms_principal](
               kiln::WeakEntity<Shell> me, kiln::AsyncApp cx) {
      return fetch_room_to_keep(std::move(me), std::move(cx), server, token, room_id, name,
                                principal);
    })
      .detach();
}

void Shell::finish_keep_room(std::optional<std::string> token, const std::string& room_id,
                             const std::string& name, base::Result<store::SavedRoom> result,
                             kiln::Context<Shell>& cx) {
  if (session.token != token) return;
  if (!result.ok()) {
    if (is_unauthorized(result.error())) {
      if (session_expired(token, cx) && !quick_call_busy) request_sign_in(cx);
    } else {
      notice = "Could not save room: " + result.error().to_string();
    }
    cx.notify();
    return;
  }
  // Raised before the list is edited, so a reload_account reply requested earlier cannot overwrite
  // the kept room.
  ++store.rooms_changes;
  if (store.rooms_principal) {
    const auto& principal = *store.rooms_principal;
    // Keeping a room undoes an earlier hiding of it, but only for this principal.
    if (auto hidden = store.hidden_rooms.find(principal); hidden != store.hidden_rooms.end())
      hidden->second.erase(room_id);
    store.bookmarks[principal][room_id] = name;
    bool listed = false;
    for (const auto& r : store.rooms) listed = listed || r.id == room_id;
    // Adds an entry only when no room has this id, so keeping a listed room again makes no
    // duplicate here.
    if (!listed) {
      store::SavedRoom placeholder;
      placeholder.id = room_id;
      placeholder.name = name;
      store.rooms.push_back(std::move(placeholder));
    }
    // Past calls in this room stop being one-time and take the saved name, so history agrees with
    // the room list.
    for (auto& item : store.history) {
      if (item.room_id != room_id) continue;
      item.one_time = false;
      item.room_name = name;
    }
  }
  store.put_room(std::move(result).value());
  store.save();
  notice.clear();
  cx.notify();
}

void Shell::call_again(std::string room_id, std::string room_name, bool one_time,
                       kiln::Context<Shell>& cx) {
  start_call({std::move(room_id), std::move(room_name), one_time}, cx);
}

// Returns true only for the call that actually ends the session. If two requests fail with 401 for
// the same token, the first clears it and the second no longer matches, so callers ask for sign-in
// once.
bool Shell::session_expired(const std::optional<std::string>& token, kiln::Context<Shell>& cx) {
  quick_call_busy = false;
  if (!token || session.token != token) return false;
  // Needs only session.server, and runs before the token is cleared from memory; without it the
  // saved item would outlive the session.
  delete_session_items(session.server);
  session.token.reset();
  account.reset();
  store.rooms.clear();
  if (store.rooms_principal) {
    store.rooms_principal.reset();
    ++store.rooms_changes;
  }
  store.save();
  notice = kSessionExpired;
  cx.notify();
  return true;
}

void Shell::refresh_account(kiln::Context<Shell>& cx) {
  if (session.token) {
    // Numbers grow with each reload, which lets reload_account tell a late reply from a newer one.
    const uint64_t number = ++account_request;
    cx.spawn([server = session.server, token = *session.token, number](
                 kiln::WeakEntity<Shell> me, kiln::AsyncApp cx) {
        return reload_account(std::move(me), std::move(cx), server, token, number);
      })
        .detach();
    return;
  }
  account.reset();
  // Nothing to forget: a first run writes nothing until something changes.
  if (store.rooms_principal) {
    store.rooms.clear();
    store.rooms_principal.reset();
    ++store.rooms_changes;
    store.save();
  }
  cx.notify();
}

void Shell::open_call_link(const std::string& room_id, kiln::Context<Shell>& cx) {
  // One call at a time: a link that arrives during a call is logged and dropped, not queued.
  if (call) {
    log().info("ignoring link to {}: already in a call", room_id);
    return;
  }
  std::string name = "Call";
  bool saved = false;
  for (const auto& r : store.rooms) {
    if (r.id == room_id) {
      name = r.name;
      saved = true;
      break;
    }
  }
  // A room that is not in the saved list starts as a one-time call named "Call"; a saved one uses
  // its own name and is not one-time.
  start_call({room_id, name, !saved}, cx);
}

void Shell::open_home(kiln::Context<Shell>& cx) {
  // home_opening stops a second request made before the deferred open has run, which would
  // otherwise create two home windows.
  if (home_window || home_opening || quitting) return;
  home_opening = true;
  cx.app().defer([](kiln::App& app) { home::Home::open(app); });
}

void Shell::show_main_window(kiln::Context<Shell>& cx) {
  // With neither a session nor a given name there is no main window to show, so the app is not
  // activated either.
  if (!session.token && !session.name_given) return;
  cx.app().activate(true);
  // Checked before home_window, so a missing name leads to onboarding even when home is already
  // open.
  if (name_needed) {
    cx.app().defer([](kiln::App& app) { onboarding::Onboarding::open(app); });
    return;
  }
  if (home_window) {
    if (auto* w = cx.app().window(*home_window)) w->activate_window();
    return;
  }
  open_home(cx);
}

void show_home(kiln::App& app) {
  shell(app).update(app, [](Shell& s, kiln::Context<Shell>& cx) { s.show_main_window(cx); });
}

namespace menus {

namespace {
void window_command(kiln::App& app, kiln::WindowId id, const char* what, void (kiln::Window::*op)()) {
  auto* w = app.window(id);
  // The id may be out of date, since the menu handlers defer these commands and the window can
  // close in between. That case is logged and skipped.
  if (!w || w->removed()) {
    base::log::get("fenla_desktop::menus")
        .warn("{} a window: {}", what, base::Error(kiln::WindowNotFound{}).to_string());
    return;
  }
  (w->*op)();
}
}  // namespace

void minimize_window(kiln::App& app, kiln::WindowId window) {
  window_command(app, window, "minimizing", &kiln::Window::minimize_window);
}

void zoom_window(kiln::App& app, kiln::WindowId window) {
  window_command(app, window, "zooming", &kiln::Window::zoom_window);
}

}  // namespace menus

}  // namespace fenla_desktop
