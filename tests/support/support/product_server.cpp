/*
 * Paths registered through route(), the two built-in ones included, are wrapped so that record()
 * logs the request before its handler runs. Tests then read the log with seen() or block on it
 * with wait_for(), which record() wakes. One mutex covers the log, the accounts, the health reply,
 * the arrival hook and the media URL, since the test's thread and the server's both use them. A
 * join looks up the account by bearer token, checks the body, then answers with a media token.
 */
#include "support/product_server.h"

#include <chrono>

#include "base/json.h"

namespace support {

namespace {

Reply json_reply(int status, const base::json::Value& value) {
  return Reply::text(status, base::json::to_compact(value), "application/json");
}

Reply error_reply(int status, std::string text) {
  base::json::Value v = base::json::Value::object();
  v["error"] = std::move(text);
  return json_reply(status, v);
}

}  // namespace

ProductServer::ProductServer() : ProductServer(Options{}) {}

ProductServer::ProductServer(Options options)
    : options_(std::move(options)), http_(options_.scheme) {
  accounts_.push_back({std::string(kSessionToken), std::string(kIdentity), std::string(kName)});
  route("/api/health", [this](const ReceivedRequest& r) { return health(r); });
  route("/api/join", [this](const ReceivedRequest& r) { return join(r); });
}

ProductServer::~ProductServer() = default;

void ProductServer::add_account(Account account) {
  std::lock_guard lock(mutex_);
  accounts_.push_back(std::move(account));
}

void ProductServer::set_media_url(std::string url) {
  std::lock_guard lock(mutex_);
  options_.media_url = std::move(url);
}

void ProductServer::set_healthy(bool healthy) {
  set_health_reply(healthy ? std::nullopt : std::optional(Reply::text(503, "down")));
}

void ProductServer::set_health_reply(std::optional<Reply> reply) {
  std::lock_guard lock(mutex_);
  health_reply_ = std::move(reply);
}

void ProductServer::route(std::string path, TestHttpServer::Handler handler) {
  // Recording comes first, so wait_for() can return while the handler is still running and before
  // the reply has gone out.
  http_.route(std::move(path), [this, handler = std::move(handler)](const ReceivedRequest& r) {
    record(r);
    return handler(r);
  });
}

void ProductServer::route(std::string path, Reply reply) {
  route(std::move(path), [reply = std::move(reply)](const ReceivedRequest&) { return reply; });
}

std::vector<ProductServer::Seen> ProductServer::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

std::vector<ProductServer::Seen> ProductServer::seen(std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<Seen> out;
  for (const auto& s : seen_) {
    if (s.request.path == path) out.push_back(s);
  }
  return out;
}

bool ProductServer::wait_for(std::string_view path, size_t count) const {
  std::unique_lock lock(mutex_);
  // The predicate recounts the whole log, so requests that arrived before the call count too: with
  // two already logged, waiting for two returns at once.
  return arrived_.wait_for(lock, std::chrono::seconds(10), [&] {
    size_t n = 0;
    for (const auto& s : seen_) n += s.request.path == path ? 1 : 0;
    return n >= count;
  });
}

void ProductServer::on_arrival(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  on_arrival_ = std::move(hook);
}

void ProductServer::record(const ReceivedRequest& request) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    seen_.push_back({request, base::async::clock::now()});
    // The hook is copied here and called once the lock is gone, so it may itself call seen() or
    // on_arrival(); under the lock, which is not recursive, that would deadlock.
    hook = on_arrival_;
  }
  arrived_.notify_all();
  if (hook) hook();
}

Reply ProductServer::health(const ReceivedRequest&) {
  std::lock_guard lock(mutex_);
  return health_reply_ ? *health_reply_ : Reply::text(200, "ok");
}

// The result points into accounts_, and add_account() may reallocate that vector, so it must not
// be used after the lock is released. Null means no header, another scheme or an unknown token.
// "Bearer abc" is looked up as "abc"; the prefix match is case-sensitive.
const ProductServer::Account* ProductServer::account_for(const ReceivedRequest& request) const {
  auto auth = request.header("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (!auth || auth->compare(0, kBearer.size(), kBearer) != 0) return nullptr;
  auto token = auth->substr(kBearer.size());
  for (const auto& a : accounts_) {
    if (a.token == token) return &a;
  }
  return nullptr;
}

Reply ProductServer::join(const ReceivedRequest& request) {
  if (request.method != "POST") return error_reply(405, "method not allowed");
  Account account;
  std::string media_url;
  {
    std::lock_guard lock(mutex_);
    const Account* a = account_for(request);
    if (!a) return error_reply(401, "unauthorized");
    // Copied out so that parsing and mint_token run without the lock.
    account = *a;
    media_url = options_.media_url;
  }
  auto body = base::json::parse(request.body);
  // The order matters: each test makes the next one valid, so "room" is read as a string only once
  // it is known to be one. A missing, non-string or empty room gets a 400.
  if (!body.ok() || !body->is_object() || !body->contains("room") || !(*body)["room"].is_string() ||
      (*body)["room"].get<std::string>().empty()) {
    return error_reply(400, "room is required");
  }
  std::string room = (*body)["room"].get<std::string>();
  // Reading mint_token unlocked is sound because it is set only at construction; media_url is the
  // one option changed later.
  std::string token = options_.mint_token
                          ? options_.mint_token(room, account.identity, account.name)
                          : std::string(kPlaceholderToken);
  base::json::Value answer = base::json::Value::object();
  answer["url"] = media_url;
  answer["token"] = token;
  answer["room_name"] = room;
  answer["identity"] = account.identity;
  answer["poke_key"] = "poke-" + room;
  return json_reply(200, answer);
}

}  // namespace support
