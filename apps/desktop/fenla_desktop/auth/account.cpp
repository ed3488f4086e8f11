// The Shell's account: signing in and out, expiry, and the account, rooms and live-room loads.
// Every answer is applied in a later Shell update under the rules of take_answer; the request
// numbers and the store's rooms_changes decide which late answers still count.
#include <cstdint>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "fenla_desktop/auth/account.h"
#include "fenla_desktop/auth/api.h"
#include "fenla_desktop/auth/records.h"
#include "fenla_desktop/auth/session_item.h"
#include "fenla_desktop/kit/text_input.h"
#include "fenla_desktop/shell/shell.h"
#include "fenla_desktop/shell/views.h"

namespace fenla_desktop {

namespace {

namespace json = base::json;

// The function-local static is built on the first call and then shared by the tasks below.
const base::log::Logger& log() {
  static const auto logger = base::log::get("fenla_desktop::auth");
  return logger;
}

// Empties the rooms list; a list that belonged to a principal counts as a change.
void forget_rooms(store::Store& store) {
  // Both late-answer rules lean on this. Without a principal, the next account load takes its
  // rooms whatever its number, and the raised rooms_changes makes a periodic reload already under
  // way drop its list.
  store.rooms.clear();
  if (store.rooms_principal) {
    store.rooms_principal.reset();
    ++store.rooms_changes;
  }
}

// The clock Home measures a live part's age with, so that the two agree (0 before 1970).
uint64_t unix_seconds() {
  const std::int64_t secs = store::Hooks::current().now();
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

// The window is handed to the app through defer rather than opened inside the Shell update that
// calls this.
void open_sign_in_later(kiln::Context<Shell>& cx) {
  cx.app().defer([](kiln::App& app) { sign_in::SignInWindow::open(app); });
}

struct AccountLoad {
  Principal principal;
  std::vector<store::SavedRoom> rooms;
};

// Both GETs at once; a 401 on either wins, then the account's failures, then the rooms'.
base::async::Task<base::Result<AccountLoad>> load_account(std::string server, std::string token) {
  // The order of the two pushes fixes the indexes used below: answers[0] is the account,
  // answers[1] the rooms.
  std::vector<base::async::Task<base::Result<json::Value>>> both;
  both.push_back(auth::api_request(server, token, "/auth/me", std::nullopt, "GET"));
  both.push_back(auth::api_request(server, token, "/rooms", std::nullopt, "GET"));
  auto answers = co_await base::async::join_all(std::move(both));
  auto& me = answers[0];
  auto& rooms = answers[1];
  // Both answers are checked for a 401 before any other error is returned. If "/auth/me" fails
  // with 500 and "/rooms" with 401, the 401 is returned, so take_answer ends the session instead
  // of showing the 500 as a notice.
  if (!me.ok() && auth::is_unauthorized(me.error())) co_return std::move(me).error();
  if (!rooms.ok() && auth::is_unauthorized(rooms.error())) co_return std::move(rooms).error();
  if (!me.ok()) co_return std::move(me).error();
  auto principal = auth::read_principal(*me);
  if (!principal.ok()) co_return std::move(principal).error();
  if (!rooms.ok()) co_return std::move(rooms).error();
  auto list = auth::rooms_from_value(*rooms);
  if (!list.ok()) co_return std::move(list).error();
  co_return AccountLoad{std::move(principal).value(), std::move(list).value()};
}

base::async::Task<void> account_task(kiln::WeakEntity<Shell> me, kiln::AsyncApp cx,
                                     std::string server, std::string token,
                                     auth::LoadStart start) {
  auto loaded = co_await load_account(server, token);
  // The token the request was sent with, as an optional so that it compares directly with
  // session.token, which may have been cleared or replaced during the wait.
  const std::optional<std::string> sent = token;
  (void)me.update(cx, [&](Shell& s, kiln::Context<Shell>& c) {
    // take_answer is true only when the error passed is null, so loaded holds a value on the next
    // line.
    if (!auth::take_answer(s, sent, loaded.ok() ? nullptr : &loaded.error(), c)) return;
    auth::apply_account(s, std::move(loaded->principal), std::move(loaded->rooms), start, c);
  });
}

// The periodic reload: errors and 401s are only logged.
base::async::Task<void> rooms_task(kiln::WeakEntity<Shell> me, kiln::AsyncApp cx,
                                   std::string server, std::string token, uint64_t changes,
                                   uint64_t number) {
  auto answer = co_await auth::api_request(server, token, "/rooms", std::nullopt, "GET");
  const std::optional<std::string> sent = token;
  (void)me.update(cx, [&](Shell& s, kiln::Context<Shell>& c) {
    if (!auth::answer_counts(s, sent)) return;
    auto rooms = answer.ok() ? auth::rooms_from_value(*answer)
                             : base::Result<std::vector<store::SavedRoom>>(answer.error());
    if (!rooms.ok()) {
      log().debug("rooms: {}", auth::shown_text(rooms.error()));
      return;
    }
    // Two ways for this list to be stale: the rooms changed locally since the request was sent, or
    // a later request was applied first. With account_applied at 8, the answer to request 7 is
    // dropped.
    if (s.store.rooms_changes != changes || number < s.account_applied) return;
    s.account_applied = number;
    s.store.set_rooms(std::move(rooms).value());
    c.notify();
  });
}

base::async::Task<void> live_task(kiln::WeakEntity<Shell> me, kiln::AsyncApp cx,
                                  std::string server, std::string token, uint64_t number) {
  auto answer = co_await auth::api_request(server, token, "/rooms/live", std::nullopt, "GET");
  const std::optional<std::string> sent = token;
  (void)me.update(cx, [&](Shell& s, kiln::Context<Shell>& c) {
    if (!auth::answer_counts(s, sent)) return;
    auto live = answer.ok() ? auth::live_from_value(*answer)
                            : base::Result<std::map<std::string, store::Live>>(answer.error());
    if (!live.ok()) {
      log().debug("who's in calls: {}", auth::shown_text(live.error()));
      c.notify();
      return;
    }
    // The age is measured from the moment the answer is applied, not from when it was requested.
    auth::apply_live(s, *live, number, unix_seconds());
    c.notify();
  });
}

base::async::Task<void> name_task(kiln::WeakEntity<Shell> me, kiln::AsyncApp cx,
                                  std::string server, std::string token, std::string name) {
  json::Value body = json::Value::object();
  body["name"] = name;
  auto answer = co_await auth::api_request(server, token, "/auth/me", std::move(body), "PATCH");
  const std::optional<std::string> sent = token;
  (void)me.update(cx, [&](Shell& s, kiln::Context<Shell>& c) {
    if (!auth::take_answer(s, sent, answer.ok() ? nullptr : &answer.error(), c)) return;
    auto principal = auth::read_principal(*answer);
    // An answer that cannot be read changes nothing here; the name set_name put into the session
    // stays. On success the name is copied out twice before the principal is moved into account.
    if (principal.ok()) {
      s.session.name = principal->name;
      s.store.name = principal->name;
      s.account = std::move(principal).value();
      s.store.save();
    }
    c.notify();
  });
}

// Fire and forget: the server session ends by itself when this is lost.
base::async::Task<void> logout_task(std::string server, std::string token) {
  auto answer =
      co_await auth::api_request(server, token, "/auth/logout", json::Value::object(), "POST");
  if (!answer.ok()) log().debug("logout: {}", auth::shown_text(answer.error()));
}

}  // namespace

namespace auth {

// Runs for an answer that take_answer has accepted. The name is settled first, then the rooms,
// then the store is saved once with both.
void apply_account(Shell& s, Principal principal, std::vector<store::SavedRoom> rooms,
                   LoadStart start, kiln::Context<Shell>& cx) {
  auto& store = s.store;
  const uint64_t number = start.number;
  // Worked out before set_rooms_principal below, because it needs the previous principal. With
  // start {changes 4, number 9}, the rooms are taken if rooms_changes is still 4 and
  // account_applied is below 9. After one local change (5) they are taken only when the store has
  // no principal or another one.
  const bool apply = (store.rooms_changes == start.changes && number > s.account_applied) ||
                     !store.rooms_principal || *store.rooms_principal != principal.id;
  // The name typed since this load started is newer than the one it read.
  if (s.name_changes != start.names && s.account && s.account->id == principal.id)
    principal.name = s.session.name;
  store.set_rooms_principal(principal.id);
  // An account already set means this session has been through here or through finish_sign_in,
  // which opens the name step itself, so a later nameless load does not open it again.
  if (principal.name.empty() && !s.account) {
    s.name_needed = true;
    cx.app().defer([](kiln::App& app) { onboarding::Onboarding::open(true, app); });
  }
  s.session.name = principal.name;
  // Kept, so the next start (and a call started before the next load) has the account's name
  // rather than the computer's user name.
  if (!principal.name.empty()) store.name = principal.name;
  s.account = std::move(principal);
  if (apply) {
    s.account_applied = number;
    store.set_rooms(std::move(rooms));
  }
  store.save();
  s.notice.clear();
  // Must follow the assignment of account, since refresh_live returns at once without one.
  s.refresh_live(cx);
  cx.notify();
}

void apply_live(Shell& s, const std::map<std::string, store::Live>& live, uint64_t number,
                uint64_t now) {
  for (auto& room : s.store.rooms) {
    auto found = live.find(room.id);
    if (found == live.end()) continue;
    // Requests can be answered out of order. If request 5 was applied first, the answer to request
    // 4 leaves that room alone; a room with no live part takes either.
    if (room.live && room.live->request >= number) continue;
    room.live = found->second;
    // Both stamps go on after the copy, which would otherwise overwrite them with the values in
    // the answer's record.
    room.live->fetched_at = now;
    room.live->request = number;
  }
}

}  // namespace auth

// Ends the session only if it still holds the token that was refused. When two requests sent with
// one token both come back 401, the first clears the token and the second gets false here, so
// callers act on the expiry once.
bool Shell::session_expired(const std::optional<std::string>& token, kiln::Context<Shell>& cx) {
  if (session.token != token) return false;
  if (token) auth::delete_session_items(session.server);
  quick_call_busy = false;
  session.token.reset();
  account.reset();
  forget_rooms(store);
  // Saved after forget_rooms, so the store is written without the ended session's rooms.
  store.save();
  notice = kSessionExpired;
  cx.notify();
  return true;
}

// True for every 401, even one for a token no longer held, so take_answer never shows a 401 as an
// ordinary notice.
bool Shell::check_unauthorized(const base::Error& error, const std::optional<std::string>& token,
                               kiln::Context<Shell>& cx) {
  if (!auth::is_unauthorized(error)) return false;
  if (session_expired(token, cx) && !quick_call_busy) request_sign_in(cx);
  return true;
}

// The server refused a call for this token. The room travels through the sign-in: finish_sign_in
// moves it to pending_link and opens it, after the name step if one is needed.
void Shell::call_refused(const std::optional<std::string>& token, std::string room,
                         kiln::Context<Shell>& cx) {
  if (!session_expired(token, cx)) return;
  // Counted only when no sign-in is waiting; if one is, the request keeps its count and just takes
  // the new room.
  if (!sign_in) ++sign_in_requests;
  sign_in = SignInRequest{std::move(room)};
  open_sign_in_later(cx);
  cx.notify();
}

base::Result<void> Shell::finish_sign_in(Principal principal, std::string token,
                                         kiln::Context<Shell>& cx) {
  // Up to and including the Keychain write nothing in the Shell has changed, so a failure returns
  // with sign_in still set and the old session untouched.
  if (!sign_in) return base::Error("Sign-in cancelled");
  TRY(auth::save_session_token(session.server, token));
  // Only after the new item is written, so a failed write leaves the former one in place.
  auth::delete_legacy_session(session.server);
  pending_link = std::exchange(sign_in, std::nullopt)->room;
  store.set_rooms_principal(principal.id);
  if (!principal.name.empty()) store.name = principal.name;
  store.save();
  session.token = std::move(token);
  session.name = principal.name;
  const bool nameless = principal.name.empty();
  account = std::move(principal);
  notice.clear();
  // Needs the token set above. With account set too, the answer to this load finds an account and
  // does not open the name step a second time.
  refresh_account(cx);
  name_needed = nameless;
  // A nameless account leaves pending_link in place; set_name picks it up when the first run ends.
  if (nameless) {
    cx.app().defer([](kiln::App& app) { onboarding::Onboarding::open(true, app); });
  } else if (auto room = std::exchange(pending_link, std::nullopt)) {
    open_call_link(*room, cx);
  } else {
    open_home(cx);
  }
  cx.notify();
  return {};
}

void Shell::sign_out(kiln::Context<Shell>& cx) {
  // Copied before the token is cleared, because the logout request at the end still needs the
  // server and token. Clearing the token also makes answers to requests sent with it stop
  // counting.
  const auto copy = session;
  sign_in.reset();
  quick_call_busy = false;
  auth::delete_session_items(session.server);
  session.token.reset();
  account.reset();
  forget_rooms(store);
  store.save();
  notice.clear();
  name_needed = false;
  request_sign_in(cx);
  if (auto home = std::exchange(home_window, std::nullopt)) {
    cx.app().defer([id = *home](kiln::App& app) {
      if (auto* w = app.window(id)) w->remove_window();
    });
    cx.notify();
  }
  if (copy.token) cx.spawn([server = copy.server, token = *copy.token](
                               kiln::WeakEntity<Shell>, kiln::AsyncApp) {
                      return logout_task(server, token);
                    }).detach();
}

void Shell::refresh_account(kiln::Context<Shell>& cx) {
  if (!session.token) {
    account.reset();
    if (store.rooms_principal) forget_rooms(store);
    // Saved, so a first run leaves its defaults on disk, but on the next turn of the main loop:
    // at launch that is after the first window is shown, which a durable write (waiting on the
    // disk) would otherwise hold back.
    cx.spawn([](kiln::WeakEntity<Shell> me, kiln::AsyncApp acx) -> base::async::Task<void> {
        (void)me.update(acx, [](Shell& s, kiln::Context<Shell>&) { s.store.save(); });
        co_return;
      }).detach();
    cx.notify();
    return;
  }
  // The counters are read as the load starts and compared when its answer is applied.
  // account_request is shared with the reload in poll, so account loads and room reloads are
  // ordered against each other.
  const auth::LoadStart start{store.rooms_changes, ++account_request, name_changes};
  cx.spawn([server = session.server, token = *session.token, start](kiln::WeakEntity<Shell> me,
                                                                    kiln::AsyncApp cx) {
      return account_task(std::move(me), std::move(cx), server, token, start);
    }).detach();
}

void Shell::refresh_live(kiln::Context<Shell>& cx) {
  if (!session.token || !account) return;
  const uint64_t number = ++live_requests;
  cx.spawn([server = session.server, token = *session.token, number](kiln::WeakEntity<Shell> me,
                                                                     kiln::AsyncApp cx) {
      return live_task(std::move(me), std::move(cx), server, token, number);
    }).detach();
}

// Asks for live calls on every tick and for the rooms on ticks 15, 30, 45 and so on. Tick 0 is
// excluded by hand, since 0 % 15 is 0 as well.
void Shell::poll(uint32_t tick, kiln::Context<Shell>& cx) {
  if (tick != 0 && tick % 15 == 0 && session.token && account) {
    const uint64_t number = ++account_request;
    cx.spawn([server = session.server, token = *session.token, changes = store.rooms_changes,
              number](kiln::WeakEntity<Shell> me, kiln::AsyncApp cx) {
        return rooms_task(std::move(me), std::move(cx), server, token, changes, number);
      }).detach();
  }
  refresh_live(cx);
}

// A name of nothing but white space is ignored, yet a first run still moves on to the waiting call
// or Home. Signed out, the name is saved at once; signed in, the store gets it when the server
// answers name_task.
void Shell::set_name(std::string name, bool first_run, kiln::Context<Shell>& cx) {
  std::string trimmed = text_input::trim_white_space(name);
  if (!trimmed.empty()) {
    session.name = trimmed;
    if (!session.token) {
      store.name = trimmed;
      store.save();
    } else {
      // Marks loads already under way as older than this name. A load started at 2 finds 3 when it
      // is applied, and apply_account keeps the typed name.
      ++name_changes;
      cx.spawn([server = session.server, token = *session.token, trimmed](
                   kiln::WeakEntity<Shell> me, kiln::AsyncApp cx) {
          return name_task(std::move(me), std::move(cx), server, token, trimmed);
        }).detach();
    }
    cx.notify();
  }
  if (!first_run) return;
  name_needed = false;
  if (auto room = std::exchange(pending_link, std::nullopt)) {
    open_call_link(*room, cx);
  } else {
    open_home(cx);
  }
}

}  // namespace fenla_desktop
