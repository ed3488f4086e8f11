/*
 * Carries out the room actions that need the server or the saved list. The asynchronous ones
 * follow one path: a Shell method copies the server, the token and its arguments into a detached
 * task, the task awaits the request, and the answer is applied in an update through a weak handle.
 * Nothing in the store changes until the answer has been accepted, and each change is followed by
 * a save and a notify. The rest work on the Shell at once, and they share its sign-in request and
 * quick-call flag, which decide whose turn it is.
 */
#include "fenla_desktop/shell/room_tasks.h"

#include "base/json.h"
#include "fenla_core/http.h"
#include "fenla_desktop/shell/shell.h"
#include "fenla_desktop/shell/views.h"
#include "fenla_desktop/store/url_parts.h"

namespace fenla_desktop {

base::async::Task<base::Result<store::SavedRoom>> fetch_room(std::string server,
                                                             std::optional<std::string> token,
                                                             std::string room_id,
                                                             std::string principal) {
  // The id goes through path_segment in both requests because it becomes one part of the URL path.
  auto fetched = co_await auth::api_request(server, token, "/rooms/" + auth::path_segment(room_id),
                                            std::nullopt, "GET");
  if (!fetched.ok()) co_return std::move(fetched).error();
  // Stays null when the answer is no object or has no "room", which leaves read_saved_room to
  // decide what such an answer means.
  base::json::Value member = nullptr;
  if (fetched->is_object()) {
    if (auto it = fetched->find("room"); it != fetched->end()) member = *it;
  }
  auto room = store::read_saved_room(member);
  // Three cases end here with the value as it is: a room that could not be read, one that does not
  // expire, and one owned by somebody else. Only the principal's own expiring room goes on to the
  // keep request.
  if (!room.ok() || !room->expires || room->owner != principal) co_return room;
  auto kept =
      co_await auth::api_request(server, token, "/rooms/" + auth::path_segment(room_id) + "/keep",
                                 base::json::Value::object(), "POST");
  if (!kept.ok()) co_return std::move(kept).error();
  // The keep answer is itself the room, whereas the GET answer above wraps it in "room".
  co_return store::read_saved_room(*kept);
}

base::async::Task<void> fetch_room_to_keep(kiln::WeakEntity<Shell> shell, kiln::AsyncApp cx,
                                           std::string server, std::optional<std::string> token,
                                           std::string room_id, std::string name,
                                           std::string principal) {
  // Token and room id are passed as copies, since both are needed again once the request has
  // ended.
  auto result = co_await fetch_room(server, token, room_id, principal);
  (void)shell.update(cx, [&](Shell& s, kiln::Context<Shell>& c) {
    s.finish_keep_room(token, room_id, name, std::move(result), c);
  });
}

}  // namespace fenla_desktop

namespace fenla_desktop {

namespace {

base::async::Task<void> quick_call_task(kiln::WeakEntity<Shell> me, kiln::AsyncApp cx,
                                        std::string server, std::optional<std::string> token,
                                        uint64_t number) {
  base::json::Value body = base::json::Value::object();
  body["name"] = "Quick call";
  body["kind"] = "direct";
  auto answer = co_await auth::api_request(server, token, "/rooms", std::move(body), "POST");
  (void)me.update(cx, [&](Shell& s, kiln::Context<Shell>& c) {
    // Drops an answer nobody waits for. If request 1 is under way when ask_sign_in clears the
    // flag, and a later quick call becomes request 2, answer 1 finds the flag set but the number
    // 2, and is ignored.
    if (!s.quick_call_busy || s.quick_call_request != number) return;
    // Cleared before the answer is judged: a failed request must not block the next quick call,
    // and request_sign_in does nothing while the flag is set.
    s.quick_call_busy = false;
    auto room = answer.ok() ? store::read_saved_room(*answer)
                            : base::Result<store::SavedRoom>(answer.error());
    // A failed request and an unreadable room both arrive here as an error; null means the room
    // was read.
    if (!auth::take_answer(s, token, room.ok() ? nullptr : &room.error(), c)) return;
    // A room without an owner must not re-key the list to nobody's and empty it.
    if (!room->owner.empty()) s.store.set_rooms_principal(room->owner);
    s.store.put_room(*room);
    s.store.save();
    // True marks the call as one-time, unlike the calls join_room starts.
    s.start_call({room->id, room->name, true}, c);
    c.notify();
  });
}

base::async::Task<void> room_name_task(kiln::WeakEntity<Shell> me, kiln::AsyncApp cx,
                                       std::string server, std::optional<std::string> token,
                                       std::string room_id, std::string name) {
  base::json::Value body = base::json::Value::object();
  body["name"] = name;
  auto answer = co_await auth::api_request(server, token, "/rooms/" + auth::path_segment(room_id),
                                           std::move(body), "PATCH");
  (void)me.update(cx, [&](Shell& s, kiln::Context<Shell>& c) {
    if (!auth::take_answer(s, token, answer.ok() ? nullptr : &answer.error(), c)) return;
    // The list keeps the old name until the server has accepted the new one, so a refusal needs no
    // undoing.
    s.store.rename_room(room_id, name);
    s.store.save();
    c.notify();
  });
}

}  // namespace

void Shell::quick_call(kiln::Context<Shell>& cx) {
  if (sign_in || quick_call_busy) return;
  if (!session.token) {
    request_sign_in(cx);
    return;
  }
  // Counts up before use, so the first request is number 1 and no two requests share a number.
  const uint64_t number = ++quick_call_request;
  quick_call_busy = true;
  // The token is captured by value so that the answer is judged against the one it was asked with,
  // even if the session changes meanwhile.
  cx.spawn([server = session.server, token = session.token, number](kiln::WeakEntity<Shell> me,
                                                                    kiln::AsyncApp cx) {
      return quick_call_task(std::move(me), std::move(cx), server, token, number);
    }).detach();
}

void Shell::join_room(const std::string& room_id, kiln::Context<Shell>& cx) {
  for (const auto& room : store.rooms) {
    if (room.id != room_id) continue;
    start_call({room.id, room.name, false}, cx);
    return;
  }
}

void Shell::join_saved_room(const std::string& room_id, kiln::Context<Shell>& cx) {
  join_room(room_id, cx);
}

void Shell::restore_hidden_rooms(kiln::Context<Shell>& cx) {
  if (store.rooms_principal) store.hidden_rooms.erase(*store.rooms_principal);
  // Takes the list out and passes it through set_rooms again, now that the principal's hidden set
  // is gone.
  store.set_rooms(std::exchange(store.rooms, {}));
  // Raised before refresh_account, so the reload starts from a count that includes this change.
  ++store.rooms_changes;
  store.save();
  refresh_account(cx);
  cx.notify();
}

void Shell::save_room_name(const std::string& room_id, std::string name,
                           kiln::Context<Shell>& cx) {
  // True only for a listed room whose owner is the known principal; with no principal, no room
  // counts as owned.
  bool own = false;
  for (const auto& room : store.rooms)
    own = own || (room.id == room_id && store.rooms_principal && room.owner == *store.rooms_principal);
  // A bookmarked room of somebody else is renamed here only. An owned room goes to the server even
  // when bookmarked, and so does one that is neither.
  if (store.is_bookmarked(room_id) && !own) {
    store.rename_bookmark(room_id, name);
    store.save();
    cx.notify();
    return;
  }
  cx.spawn([server = session.server, token = session.token, room_id, name = std::move(name)](
               kiln::WeakEntity<Shell> me, kiln::AsyncApp cx) {
      return room_name_task(std::move(me), std::move(cx), server, token, room_id, name);
    }).detach();
}

void Shell::ask_sign_in(std::optional<std::string> room, kiln::Context<Shell>& cx) {
  if (quick_call_busy) {
    if (!room) return;
    // A sign-in for a room outranks the quick call: clearing the flag makes quick_call_task
    // discard its answer. Without a room, the quick call goes on and this request is dropped.
    quick_call_busy = false;
  }
  if (!sign_in) {
    ++sign_in_requests;
    sign_in = SignInRequest{std::move(room)};
  } else if (room) {
    // A request already open takes the newer room; a call without a room leaves the earlier one in
    // place.
    sign_in->room = std::move(room);
  }
  cx.app().defer([](kiln::App& app) { sign_in::SignInWindow::open(app); });
  cx.notify();
}

void Shell::room_saved(const std::string& room_id, store::SavedRoom room,
                       kiln::Context<Shell>& cx) {
  // Must come before put_room, which is given the room by move and would leave no name to read.
  store.rename_room(room_id, room.name);
  store.put_room(std::move(room));
  store.save();
  cx.notify();
}

}  // namespace fenla_desktop
