/*
 * Runs the Shell's own bookkeeping: delayed saves, which window comes up, sign-in requests, and
 * turning a quick-call room into a saved one. Windows are opened through defer, after the current
 * update, so flags such as home_opening are set first and stand for a window that does not exist
 * yet. Keeping a room is split in two: keep_room starts the task and finish_keep_room applies its
 * answer, provided the session is still the same. Calls from links, history and launch all end in
 * start_call with a target built here.
 */
#include "fenla_desktop/shell/shell.h"

#include <utility>

#include "base/log.h"
#include "fenla_desktop/shell/room_tasks.h"
#include "fenla_desktop/shell/views.h"
#include "kiln/window.h"

namespace fenla_desktop {

namespace {

base::log::Logger log() { return base::log::get("fenla_desktop"); }

}  // namespace

kiln::Entity<Shell> shell(kiln::App& app) { return app.global<GlobalShell>().shell; }

void Shell::save_soon(kiln::Context<Shell>& cx) {
  // Assigning drops the task held before, which aborts its wait, so a burst of changes ends in one
  // save. Requests at 0 and 400 ms write once, at about 1000 ms.
  pending_save =
      cx.spawn([](kiln::WeakEntity<Shell> me, kiln::AsyncApp cx) -> base::async::Task<void> {
        co_await cx.timer(kSaveDelay);
        (void)me.update(cx, [](Shell& s, kiln::Context<Shell>&) {
          // This task is the one saving: let it end rather than abort itself.
          if (auto self = std::exchange(s.pending_save, std::nullopt)) self->detach();
          s.store.save();
        });
      });
}

void Shell::quit_if_windowless(kiln::App& app) {
  auto handle = shell(app);
  const Shell& s = handle.read(app);
  // Home counts while it is being opened, because its window is not in the list until the deferred
  // open has run.
  if (app.windows().empty() && !s.call && !s.home_opening) app.platform().quit();
}

void Shell::request_sign_in(kiln::Context<Shell>& cx) {
  if (quick_call_busy) return;
  if (!sign_in) {
    // Counts new requests only; asking again while one is open just brings the window up and keeps
    // the room it holds.
    ++sign_in_requests;
    sign_in = SignInRequest{};
  }
  cx.app().defer([](kiln::App& a) { ::fenla_desktop::sign_in::SignInWindow::open(a); });
  cx.notify();
}

void Shell::open_first_window(bool sign_in_first, kiln::Context<Shell>& cx) {
  // A room from the launch options wins even over sign_in_first. Its id doubles as the shown name,
  // as no other name is at hand.
  if (session.room) {
    start_call({*session.room, *session.room, false}, cx);
  } else if (!sign_in_first) {
    open_home(cx);
  } else {
    request_sign_in(cx);
  }
}

void Shell::forget_home_window(kiln::WindowId window) {
  // Compares ids so that the late closing of an older window does not forget a newer one.
  if (home_window && *home_window == window) home_window.reset();
}

void Shell::remember_home_window(std::optional<kiln::WindowId> window) {
  home_window = window;
  // Cleared for an empty id too; otherwise an open that failed would make open_home return early
  // from then on.
  home_opening = false;
}

void Shell::cancel_sign_in(kiln::Context<Shell>& cx) {
  if (!sign_in) return;
  sign_in.reset();
  cx.notify();
}

void Shell::keep_room(std::string room_id, std::string name, kiln::Context<Shell>& cx) {
  // The principal is needed later: fetch_room compares it with the owner, and bookmarks are stored
  // under it.
  if (!store.rooms_principal) {
    notice = kSignInBeforeSaving;
    cx.notify();
    return;
  }
  cx.spawn([server = session.server, token = session.token, room_id = std::move(room_id),
            name = std::move(name),
            principal = *store.rooms_principal](kiln::WeakEntity<Shell> me, kiln::AsyncApp cx) {
      return fetch_room_to_keep(std::move(me), std::move(cx), server, token, room_id, name,
                                principal);
    }).detach();
}

void Shell::finish_keep_room(std::optional<std::string> token, const std::string& room_id,
                             const std::string& name, base::Result<store::SavedRoom> result,
                             kiln::Context<Shell>& cx) {
  // The user signed out or changed account while the request ran, so the result belongs to another
  // session and is dropped without a notice.
  if (session.token != token) return;
  if (!result.ok()) {
    // A 401 is dealt with by check_unauthorized, which returns true; only other errors get this
    // notice.
    if (!check_unauthorized(result.error(), token, cx))
      notice = "Could not save room: " + result.error().to_string();
    cx.notify();
    return;
  }
  ++store.rooms_changes;
  if (store.rooms_principal) {
    const auto& principal = *store.rooms_principal;
    // Keeping a room also unhides it for this account.
    if (auto hidden = store.hidden_rooms.find(principal); hidden != store.hidden_rooms.end())
      hidden->second.erase(room_id);
    store.bookmarks[principal][room_id] = name;
    // When the list lacks the room, a row with just its id and name is added; put_room below then
    // supplies the server's version.
    bool listed = false;
    for (const auto& r : store.rooms) listed = listed || r.id == room_id;
    if (!listed) {
      store::SavedRoom placeholder;
      placeholder.id = room_id;
      placeholder.name = name;
      store.rooms.push_back(std::move(placeholder));
    }
    // Past calls in this room stop being one-time and take the new name, matching the room's
    // lasting state.
    for (auto& item : store.history) {
      if (item.room_id != room_id) continue;
      item.one_time = false;
      item.room_name = name;
    }
  }
  // Stands outside the principal check, so the server's room is stored even if the principal was
  // forgotten meanwhile.
  store.put_room(std::move(result).value());
  store.save();
  notice.clear();
  // The kept room is shown with its editor open, so it can be named right away.
  home::in_every_home(cx.app(), [room_id](home::Home& h, kiln::Window& window,
                                          kiln::Context<home::Home>& hcx) {
    h.select_room(room_id, window, hcx);
  });
  cx.notify();
}

void Shell::call_again(std::string room_id, std::string room_name, bool one_time,
                       kiln::Context<Shell>& cx) {
  start_call({std::move(room_id), std::move(room_name), one_time}, cx);
}

void Shell::open_call_link(const std::string& room_id, kiln::Context<Shell>& cx) {
  if (call) {
    log().info("ignoring link to {}: already in a call", room_id);
    return;
  }
  // Used for a room not in the list. Such a call is also one-time, while a listed room gives its
  // own name and a lasting call.
  std::string name = "Call";
  bool saved = false;
  for (const auto& r : store.rooms) {
    if (r.id == room_id) {
      name = r.name;
      saved = true;
      break;
    }
  }
  start_call({room_id, name, !saved}, cx);
}

void Shell::open_home(kiln::Context<Shell>& cx) {
  if (home_window || home_opening || quitting) return;
  // Set before the deferred open, so a second call in the same update returns above and does not
  // queue another window.
  home_opening = true;
  cx.app().defer([](kiln::App& app) { home::Home::open(app); });
}

void Shell::show_main_window(kiln::Context<Shell>& cx) {
  if (!session.token && !session.name_given) return;
  cx.app().activate(true);
  // Checked before Home: while a name is still needed, the name window comes up in its place.
  if (name_needed) {
    cx.app().defer([](kiln::App& app) { onboarding::Onboarding::open(true, app); });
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
// Shared by both commands, with the operation passed as a member pointer. A window can still be
// found by id after it was removed, so both cases are checked and only logged.
void window_command(kiln::App& app, kiln::WindowId id, const char* what,
                    void (kiln::Window::*op)()) {
  auto* w = app.window(id);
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
