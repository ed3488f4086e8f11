/*
 * Sends JSON requests to a room server and builds on them to read one room and keep it when it
 * would otherwise expire. fetch_room_to_keep awaits fetch_room, which goes through api_request
 * once or twice, and hands the result to the Shell's finish_keep_room. Nothing is stored between
 * calls: server, token and principal come in as arguments.
 */
#include "fenla_desktop/room_tasks.h"

#include "base/json.h"
#include "fenla_core/failover.h"
#include "fenla_core/http.h"
#include "fenla_desktop/shell.h"
#include "fenla_desktop/url_parts.h"

namespace fenla_desktop::auth {

base::async::Task<base::Result<base::json::Value>> api_request(
    std::string server, std::optional<std::string> token, std::string path,
    std::optional<base::json::Value> body, std::string method) {
  namespace http = fenla_core::http;
  http::Server target = http::Address{server};
  // The failover record replaces the plain address only when its main server is the one asked for.
  // Trailing slashes are trimmed first, so a server written with a final slash still matches.
  if (auto record = http::failover();
      record && http::trim_trailing_slashes(server) == record->main())
    target = record;
  co_return co_await http::request(std::move(target), std::move(token), std::move(path),
                                   std::move(body), std::move(method));
}

}  // namespace fenla_desktop::auth

namespace fenla_desktop {

base::async::Task<base::Result<store::SavedRoom>> fetch_room(std::string server,
                                                             std::optional<std::string> token,
                                                             std::string room_id,
                                                             std::string principal) {
  auto fetched = co_await auth::api_request(server, token, "/rooms/" + auth::path_segment(room_id),
                                            std::nullopt, "GET");
  if (!fetched.ok()) co_return std::move(fetched).error();
  base::json::Value member = nullptr;
  if (fetched->is_object()) {
    if (auto it = fetched->find("room"); it != fetched->end()) member = *it;
  }
  auto room = store::read_saved_room(member);
  // An error, a room without an expiry and a room owned by someone else are returned as read; just
  // the principal's own expiring room goes on to the keep request.
  if (!room.ok() || !room->expires || room->owner != principal) co_return room;
  auto kept =
      co_await auth::api_request(server, token, "/rooms/" + auth::path_segment(room_id) + "/keep",
                                 base::json::Value::object(), "POST");
  if (!kept.ok()) co_return std::move(kept).error();
  // The keep answer is read as the room itself, while the GET answer holds it under "room".
  co_return store::read_saved_room(*kept);
}

base::async::Task<void> fetch_room_to_keep(kiln::WeakEntity<Shell> shell, kiln::AsyncApp cx,
                                           std::string server, std::optional<std::string> token,
                                           std::string room_id, std::string name,
                                           std::string principal) {
  auto result = co_await fetch_room(server, token, room_id, principal);
  (void)shell.update(cx, [&](Shell& s, kiln::Context<Shell>& c) {
    s.finish_keep_room(token, room_id, name, std::move(result), c);
  });
}

}  // namespace fenla_desktop
