// The Shell's room updates used by the room access window and the room settings editor.
#include "base/json.h"
#include "fenla_core/http.h"
#include "fenla_desktop/room_tasks.h"
#include "fenla_desktop/shell.h"
#include "fenla_desktop/url_parts.h"

namespace fenla_desktop {

void Shell::store_room(store::SavedRoom room, kiln::Context<Shell>& cx) {
  store.put_room(std::move(room));
  store.save();
  cx.notify();
}

void Shell::forget_room(const std::string& room_id, kiln::Context<Shell>& cx) {
  ++store.rooms_changes;
  std::erase_if(store.rooms, [&](const store::SavedRoom& r) { return r.id == room_id; });
  for (auto& [principal, rooms] : store.bookmarks) rooms.erase(room_id);
  for (auto& [principal, ids] : store.hidden_rooms) ids.erase(room_id);
  store.save();
  cx.notify();
}

bool Shell::check_unauthorized(const base::Error& error, const std::optional<std::string>& token,
                               kiln::Context<Shell>& cx) {
  const auto* refused = error.as<fenla_core::http::RequestError>();
  if (!refused || refused->status() != 401) return false;
  if (session_expired(token, cx) && !quick_call_busy) request_sign_in(cx);
  return true;
}

void Shell::room_saved(const std::string& room_id, store::SavedRoom room,
                       kiln::Context<Shell>& cx) {
  store.rename_room(room_id, room.name);
  store.put_room(std::move(room));
  store.save();
  cx.notify();
}

void Shell::save_room_name(std::string room_id, std::string name, kiln::Context<Shell>& cx) {
  bool owned = false;
  for (const auto& r : store.rooms)
    owned =
        owned || (r.id == room_id && store.rooms_principal && r.owner == *store.rooms_principal);
  if (store.is_bookmarked(room_id) && !owned) {
    store.rename_bookmark(room_id, name);
    store.save();
    cx.notify();
    return;
  }
  base::json::Value body = base::json::Value::object();
  body["name"] = name;
  cx.spawn([server = session.server, token = session.token, room_id = std::move(room_id),
            name = std::move(name), body = std::move(body)](
               kiln::WeakEntity<Shell> me, kiln::AsyncApp cx) -> base::async::Task<void> {
      std::string path = "/rooms/" + auth::path_segment(room_id);
      auto request = auth::api_request(server, token, path, body, "PATCH");
      auto answer = co_await std::move(request);
      (void)me.update(cx, [&](Shell& s, kiln::Context<Shell>& c) {
        if (s.session.token != token) return;
        if (!answer.ok()) {
          if (!s.check_unauthorized(answer.error(), token, c)) {
            s.notice = answer.error().to_string();
            c.notify();
          }
          return;
        }
        s.store.rename_room(room_id, name);
        s.store.save();
        c.notify();
      });
    }).detach();
}

}  // namespace fenla_desktop
