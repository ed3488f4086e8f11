/*
 * Sends admin requests to the media server as JSON over HTTP and turns the answers into plain
 * structs. create() derives the HTTP address from the websocket URL; after that each request goes
 * through Impl::call(), which mints a token, posts the body and blocks until the outcome is there.
 * A 404 comes back through an optional flag, which lets callers treat something already gone as an
 * empty list or as done. Other failures become errors that name the method.
 */
#include "sim_product/media.h"

#include "base/async.h"
#include "base/http.h"
#include "base/json.h"
#include "sim_livekit/token.h"
#include "sim_product/secrets.h"

namespace sim::product {

namespace json = base::json;
namespace http = base::http;

struct MediaAdmin::Impl {
  std::string base;  // "http://127.0.0.1:PORT"
  std::string secret;
  std::unique_ptr<base::async::Runtime> rt;
  std::optional<http::Client> client;

  // POSTs `body` to a RoomService method; a missing room or participant is `not_found`.
  base::Result<json::Value> call(const std::string& method, const json::Value& body,
                                 bool* not_found = nullptr) {
    // Minting per request means no token has to be stored or renewed.
    auto token = sim::livekit::mint_admin_token(secret, "", std::chrono::minutes(5));
    auto req = http::Request::post(base + "/twirp/livekit.RoomService/" + method,
                                   json::to_compact(body), "application/json");
    req.sensitive_header("Authorization", "Bearer " + token);
    req.connect_timeout = std::chrono::seconds(2);
    // Redirects are not followed, so the bearer token goes to the configured server alone.
    req.redirects = http::RedirectPolicy::none();
    auto sent = rt->block_on(client->send(std::move(req)));
    // Two results are nested: the outer one is from block_on, the inner one from the request. Both
    // must be ok before the response can be read.
    if (!sent.ok()) return std::move(sent).error().context("media server " + method);
    if (!sent->ok()) return std::move(*sent).error().context("media server " + method);
    const http::Response& res = **sent;
    // Without the flag a 404 falls through to the status check and is an error. With it, the empty
    // object reads as an answer without participants.
    if (res.status == 404 && not_found) {
      *not_found = true;
      return json::Value::object();
    }
    if (!res.success()) {
      return base::Error("media server " + method + ": status " + std::to_string(res.status));
    }
    return json::parse(res.body).context("media server " + method);
  }
};

base::Result<std::unique_ptr<MediaAdmin>> MediaAdmin::create(std::string media_url,
                                                             std::string secret) {
  auto impl = std::make_unique<Impl>();
  if (media_url.rfind("ws://", 0) == 0) {
    impl->base = "http://" + media_url.substr(5);
  } else if (media_url.rfind("wss://", 0) == 0) {
    impl->base = "https://" + media_url.substr(6);
  } else {
    return base::Error("the media URL must start with ws:// or wss://");
  }
  while (!impl->base.empty() && impl->base.back() == '/') impl->base.pop_back();
  impl->secret = std::move(secret);
  impl->rt = TRY(base::async::Runtime::build({.name = "product-media", .workers = 1}));
  impl->client.emplace(TRY(http::Client::create({.name = "product-mhttp"})));
  return std::unique_ptr<MediaAdmin>(new MediaAdmin(std::move(impl)));
}

MediaAdmin::MediaAdmin(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MediaAdmin::~MediaAdmin() {
  // The client goes before the runtime that drives its requests.
  impl_->client.reset();
  impl_->rt.reset();
}

namespace {

base::Result<std::vector<LiveParticipant>> read_participants(const json::Value& answer) {
  std::vector<LiveParticipant> out;
  auto it = answer.find("participants");
  // A missing or non-array list counts as empty, not as an error.
  if (it == answer.end() || !it->is_array()) return out;
  for (const auto& p : *it) {
    if (!p.is_object()) continue;
    out.push_back({p.value("identity", ""), p.value("name", "")});
  }
  return out;
}

}  // namespace

// Makes one request for the list and one more per room, so the result is not a single snapshot. A
// failure other than a 404 on a room discards the whole listing.
base::Result<std::vector<LiveRoom>> MediaAdmin::rooms() {
  auto answer = TRY(impl_->call("ListRooms", json::Value::object()));
  std::vector<LiveRoom> out;
  auto it = answer.find("rooms");
  if (it == answer.end() || !it->is_array()) return out;
  for (const auto& r : *it) {
    if (!r.is_object() || !r.contains("name") || !r["name"].is_string()) continue;
    LiveRoom room{r["name"].get<std::string>(), r.value("creation_time", int64_t{0}), {}};
    bool gone = false;
    auto list = TRY(impl_->call("ListParticipants", json::Value{{"room", room.name}}, &gone));
    // The room closed between the two requests, so it is skipped. Rooms without participants are
    // left out below as well.
    if (gone) continue;
    room.participants = TRY(read_participants(list));
    if (!room.participants.empty()) out.push_back(std::move(room));
  }
  return out;
}

base::Result<std::vector<LiveParticipant>> MediaAdmin::participants(const std::string& room) {
  bool gone = false;
  auto list = TRY(impl_->call("ListParticipants", json::Value{{"room", room}}, &gone));
  // A caller can't tell an unknown room from an empty one.
  if (gone) return std::vector<LiveParticipant>{};
  return read_participants(list);
}

base::Result<void> MediaAdmin::remove(const std::string& room, const std::string& identity) {
  // Passed only so that a 404 is not an error; its value is not read. delete_room() and
  // send_data() do the same.
  bool gone = false;
  TRY(impl_->call("RemoveParticipant", json::Value{{"room", room}, {"identity", identity}}, &gone));
  return base::ok();
}

base::Result<void> MediaAdmin::delete_room(const std::string& room) {
  bool gone = false;
  TRY(impl_->call("DeleteRoom", json::Value{{"room", room}}, &gone));
  return base::ok();
}

base::Result<void> MediaAdmin::send_data(const std::string& room, const std::string& payload,
                                         const std::string& topic,
                                         const std::vector<std::string>& to) {
  bool gone = false;
  // The payload travels as Base64 because JSON strings can't hold arbitrary bytes. Success does
  // not prove delivery, since a missing room also returns ok.
  TRY(impl_->call("SendData",
                  json::Value{{"room", room},
                              {"data", base64(payload)},
                              {"kind", "RELIABLE"},
                              {"topic", topic},
                              {"destination_identities", to}},
                  &gone));
  return base::ok();
}

}  // namespace sim::product
