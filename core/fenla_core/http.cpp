/*
 * Sends requests to the product server, turns the answers into JSON or typed errors, and owns the
 * process's HTTP runtime, connection pool and clients. A request is put together in request(),
 * spawned on the runtime, and goes either to send_to_address or to the failover driver; the driver
 * gets back here through the record's transport, so with the HTTP one both paths end in send_once.
 * The clients are only settings over one shared pool, applied to each request in send_via.
 * Runtime, pool and clients are built at first use and the outcome, good or bad, is kept, so
 * trust_ca_file has to run before a client is first asked for.
 */
#include "fenla_core/http.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>
#include <type_traits>

#include "base/encoding.h"
#include "base/json.h"
#include "fenla_core/internal/log.h"

namespace fenla_core::http {

namespace {

using namespace std::chrono_literals;
using base::Error;
using base::Result;
namespace bh = base::http;

constexpr async::Duration kRequestLimit = 15s;
// Covers connecting only, within kRequestLimit: an origin that accepts no connection costs 3 s of
// a failover attempt, not 15 s.
constexpr async::Duration kFailoverConnectLimit = 3s;
constexpr async::Duration kHealthLimit = 3s;
constexpr async::Duration kLongLimit = 600s;
constexpr async::Duration kLongConnectLimit = 10s;
constexpr int kFollowLimit = 10;
constexpr int kSameOriginLimit = 5;

// The error of a non-2xx answer: the server's "error" text, else the status line.
RequestError answer_error(int status, const std::string& body) {
  // A body that is not JSON, is not an object, or has no string under "error" falls through to the
  // status line.
  if (auto parsed = json::parse(body); parsed.ok() && parsed->is_object()) {
    if (auto it = parsed->find("error"); it != parsed->end() && it->is_string()) {
      return RequestError(static_cast<std::uint16_t>(status), it->get<std::string>());
    }
  }
  // A status without a known reason phrase gives just the number, as in "Request failed (599)".
  auto reason = base::reason_phrase(status);
  return RequestError(static_cast<std::uint16_t>(status),
                      reason.empty() ? fmt::format("Request failed ({})", status)
                                     : fmt::format("Request failed ({} {})", status, reason));
}

// The client supports these methods; anything else is refused before sending.
Result<bh::Method> parse_method(std::string_view name) {
  static constexpr std::pair<std::string_view, bh::Method> kMethods[] = {
      {"GET", bh::Method::kGet},     {"POST", bh::Method::kPost},     {"PUT", bh::Method::kPut},
      {"PATCH", bh::Method::kPatch}, {"DELETE", bh::Method::kDelete}, {"HEAD", bh::Method::kHead}};
  // The match is exact, so "get" in lower case is refused as unsupported.
  for (auto& [text, method] : kMethods) {
    if (text == name) return method;
  }
  return bh::InvalidRequest{fmt::format("unsupported method \"{}\"", name)};
}

// Control characters other than tab cannot travel in a header value.
bool valid_header_value(std::string_view value) {
  // The cast matters: where char is signed, bytes from 0x80 up would be negative, compare below
  // 0x20 and get UTF-8 text rejected.
  return std::none_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

// One attempt of `call` on `origin` with `client`.
async::Task<Result<json::Value>> send_once(std::shared_ptr<const Client> client, std::string origin,
                                           Call call) {
  auto method = parse_method(call.method);
  if (!method.ok()) co_return std::move(method).error();
  bh::Request req;
  req.method = *method;
  req.url = trim_trailing_slashes(origin) + "/api" + call.path;
  req.header("X-Fenla", "1");
  if (call.token) {
    if (!valid_header_value(*call.token)) {
      co_return bh::InvalidRequest{"invalid header value for Authorization"};
    }
    req.sensitive_header("Authorization", "Bearer " + *call.token);
  }
  if (call.body) {
    req.header("Content-Type", "application/json");
    // Moving the body out is fine because `call` is this attempt's own copy; a caller that repeats
    // keeps its original.
    req.body = std::move(*call.body);
  }
  auto answer = co_await client->send(std::move(req));
  if (!answer.ok()) {
    logger().debug("{} {} on {}: {}", call.method, call.path, origin, answer.error().to_string());
    co_return std::move(answer).error();
  }
  if (!answer->success()) {
    logger().debug("{} {} on {}: status {}", call.method, call.path, origin, answer->status);
    co_return answer_error(answer->status, answer->body);
  }
  auto value = json::parse(answer->body);
  if (!value.ok()) co_return BodyDecodeError{value.error().to_string()};
  co_return std::move(value).value();
}

// The request task for an explicit address.
async::Task<Result<json::Value>> send_to_address(std::string origin, Call call, bool persist) {
  // The client for explicit addresses follows redirects, unlike the one HttpTransport uses.
  auto chosen = client(false);
  if (!chosen.ok()) co_return std::move(chosen).error();
  for (int attempt = 1;; ++attempt) {
    // `call` is copied, not moved, since the next round needs it whole.
    auto result = co_await send_once(*chosen, origin, call);
    if (result.ok() || !persist || attempt >= 3) co_return std::move(result);
    const auto& e = result.error();
    // Only a failed connection or a time-out is repeated; an error status, a broken transfer or an
    // undecodable body goes back at once. A timed-out request may already have reached the server,
    // so persist fits calls that can be sent twice.
    if (!e.is<bh::ConnectError>() && !e.is<bh::TimedOut>()) co_return std::move(result);
    // The wait grows with the attempt: 500 ms after the first, 1 s after the second. Three
    // attempts that each use up the 15 s limit thus take about 46.5 s.
    co_await async::sleep(attempt * async::Duration(500ms));
  }
}

// The production Transport: it holds no state, fetches the shared failover client on each call,
// and leaves retries and the choice of origin to the driver.
class HttpTransport final : public Transport {
 public:
  async::Task<Result<json::Value>> send(std::string origin, Call call) override {
    auto chosen = client(true);
    if (!chosen.ok()) co_return std::move(chosen).error();
    co_return co_await send_once(*chosen, std::move(origin), std::move(call));
  }

  async::Task<bool> check_health(std::string origin) override {
    auto chosen = client(true);
    if (!chosen.ok()) co_return false;
    // No token and no product headers: just the origin's word that it is up.
    auto req = bh::Request::get(origin + "/api/health");
    // Set on the request itself, so send_via keeps it in place of the client's 15 s.
    req.timeout = kHealthLimit;
    auto head = co_await (*chosen)->stream(std::move(req));
    if (!head.ok() || head->status != 200) co_return false;
    // A declared length other than 2 settles the matter before the body is read. A missing or
    // unparsable length is passed over, and the count of received bytes decides.
    if (auto length = head->headers.get("content-length")) {
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
      if (ec == std::errc() && end == length->data() + length->size() && n != 2) co_return false;
    }
    std::string body;
    for (;;) {
      auto chunk = co_await head->body.next();
      if (!chunk.ok()) co_return false;
      if (!*chunk) break;
      body += (*chunk)->data;
      // Stops as soon as the body is too long, so a server that streams without end cannot hold
      // the check or fill memory. "ok" plus a newline is 3 bytes and fails.
      if (body.size() > 2) co_return false;
    }
    co_return body == "ok";
  }
};

// A request under a client's settings. A free coroutine: the task may outlive the Client.
template <class Answer>
async::Task<Result<Answer>> send_via(std::shared_ptr<const bh::Client> pool,
                                     Client::Settings settings, bh::Request request) {
  auto hop = [pool](bh::Request r) {
    if constexpr (std::is_same_v<Answer, bh::Response>) {
      return pool->send(std::move(r));
    } else {
      return pool->stream(std::move(r));
    }
  };
  // Order of precedence: the request's own connect limit, then the client's, then the pool's
  // default when both are unset.
  if (settings.connect_timeout && !request.connect_timeout) {
    request.connect_timeout = settings.connect_timeout;
  }
  request.timeout = request.timeout.value_or(settings.timeout);
  switch (settings.redirects) {
    case Client::Redirects::none:
      request.redirects = bh::RedirectPolicy::none();
      break;
    case Client::Redirects::follow:
      request.redirects = bh::RedirectPolicy::limited(kFollowLimit);
      break;
    case Client::Redirects::same_origin:
      request.redirects = bh::RedirectPolicy::same_origin(kSameOriginLimit);
      break;
  }
  co_return co_await hop(std::move(request));
}

// ---------------------------------------------------------------------------------------------
// The shared runtime and clients.

std::mutex g_ca_mutex;
std::string g_ca_file;      // guarded by g_ca_mutex
// Set under the same lock that reads g_ca_file, and before the client is created: a CA file is
// either seen by the build or refused by trust_ca_file, even when the build then fails.
bool g_pool_built = false;  // guarded by g_ca_mutex

// One connection pool (and one curl thread) for all three clients.
Result<std::shared_ptr<const bh::Client>> pool() {
  // A function-local static runs its initialiser once even when threads race here, so later
  // callers get the same pool or the same error.
  static const Result<std::shared_ptr<const bh::Client>>* const built = [] {
    bh::ClientOptions options;
    options.name = "fenla-http-io";
    {
      std::lock_guard lock(g_ca_mutex);
      options.extra_ca_file = g_ca_file;
      g_pool_built = true;
    }
    auto made = bh::Client::create(std::move(options));
    // Never destroyed: requests may still be finishing while the process exits.
    if (!made.ok()) {
      return new Result<std::shared_ptr<const bh::Client>>(Error(made.error().to_string()));
    }
    return new Result<std::shared_ptr<const bh::Client>>(
        std::make_shared<const bh::Client>(std::move(*made)));
  }();
  return *built;
}

Result<std::shared_ptr<const Client>> make_client(Client::Settings settings) {
  auto p = pool();
  if (!p.ok()) return p.error();
  return std::make_shared<const Client>(*p, settings);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

Findings classify(const base::Error& error) {
  // An HTTP answer of any status leaves `transient` and `refused` false: 503 sets only `gateway`,
  // 302 only `redirected`, and 404 or 500 nothing.
  Findings f;
  if (auto* answer = error.as<RequestError>()) {
    f.gateway = answer->status() >= 502 && answer->status() <= 504;
    f.redirected = answer->status() >= 300 && answer->status() <= 399;
    return f;
  }
  f.refused = error.is<bh::ConnectError>();
  f.transient = f.refused || error.is<bh::TimedOut>() || error.is<bh::TransferError>() ||
                error.is<BodyDecodeError>();
  return f;
}

// Differs from classify on purpose of use: here 429 or 500 counts as worth another try, while a
// BodyDecodeError does not.
bool transient(const base::Error& error) {
  if (error.is<Unreachable>()) return true;
  if (auto* answer = error.as<RequestError>()) {
    auto s = answer->status();
    return s == 408 || s == 429 || (s >= 500 && s <= 599);
  }
  return error.is<bh::ConnectError>() || error.is<bh::TimedOut>() || error.is<bh::TransferError>();
}

std::shared_ptr<Transport> http_transport() {
  static const auto transport = std::make_shared<HttpTransport>();
  return transport;
}

async::Task<Result<bh::Response>> Client::send(bh::Request request) const {
  return send_via<bh::Response>(pool_, settings_, std::move(request));
}

async::Task<Result<bh::StreamResponse>> Client::stream(bh::Request request) const {
  return send_via<bh::StreamResponse>(pool_, settings_, std::move(request));
}

Result<async::Handle> runtime() {
  // Never torn down while the program runs: requests may still be finishing at exit.
  static async::Runtime* owner = nullptr;
  // The runtime is released into `owner` and never deleted; callers get copies of its handle.
  static const Result<async::Handle>* const built = [] {
    auto made = async::Runtime::build({.name = "fenla-http", .workers = 2});
    if (!made.ok()) return new Result<async::Handle>(Error(made.error().to_string()));
    owner = made->release();
    return new Result<async::Handle>(owner->handle());
  }();
  return *built;
}

Result<std::shared_ptr<const Client>> client(bool failover) {
  if (failover) {
    // Each branch has its own static, so asking for one client does not build the other, though
    // both share the pool.
    static const auto built = make_client({.timeout = kRequestLimit,
                                           .connect_timeout = kFailoverConnectLimit,
                                           .redirects = Client::Redirects::none});
    return built;
  }
  static const auto built = make_client(
      {.timeout = kRequestLimit, .connect_timeout = {}, .redirects = Client::Redirects::follow});
  return built;
}

Result<std::shared_ptr<const Client>> long_client() {
  static const auto built = make_client({.timeout = kLongLimit,
                                         .connect_timeout = kLongConnectLimit,
                                         .redirects = Client::Redirects::same_origin});
  return built;
}

Result<void> trust_ca_file(std::string pem_file) {
  std::lock_guard lock(g_ca_mutex);
  // Paths are compared as text, and the file is not opened here. Before the build, a later call
  // replaces an earlier path.
  if (g_pool_built) {
    if (pem_file == g_ca_file) return base::ok();
    return Error("the HTTP clients are already built");
  }
  g_ca_file = std::move(pem_file);
  return base::ok();
}

async::Task<Result<json::Value>> request(Server server, std::optional<std::string> token,
                                         std::string path, std::optional<json::Value> body,
                                         std::string method, Switches switches) {
  auto rt = runtime();
  if (!rt.ok()) co_return std::move(rt).error();
  std::optional<std::string> text;
  // Serialised once up front, so each attempt sends the same text.
  if (body) text = json::to_compact(*body);
  Call call{std::move(method), std::move(path), std::move(token), std::move(text)};
  async::Task<Result<json::Value>> work;
  if (auto* address = std::get_if<Address>(&server)) {
    work = send_to_address(address->origin, std::move(call), switches.persist);
  } else {
    work = drive(std::get<std::shared_ptr<Failover>>(server), std::move(call), switches.persist);
  }
  auto task = rt->spawn(std::move(work));
  // Dropping this future drops `abort`, which then aborts the task.
  struct AbortOnDrop {
    async::AbortHandle handle;
    // Also runs after a normal finish, when the task has ended and nothing is left to abort.
    // Without cancel_on_drop the handle is a default one, tied to no task.
    ~AbortOnDrop() { handle.abort(); }
  } abort{switches.cancel_on_drop ? task.abort_handle() : async::AbortHandle()};
  auto joined = co_await task;
  // Two layers of failure: this one means the task itself did not finish, while the request's own
  // error travels inside the joined value.
  if (!joined.ok()) co_return std::move(joined).error().context("request task ended");
  co_return std::move(joined).value();
}

base::Result<JoinInfo> read_join_info(const json::Value& value) {
  auto o = TRY(json::object(value));
  JoinInfo info;
  info.url = TRY(o.required<std::string>("url"));
  info.token = TRY(o.required<std::string>("token"));
  info.room_name = TRY(o.optional<std::string>("room_name"));
  info.identity = TRY(o.required<std::string>("identity"));
  info.poke_key = TRY(o.optional<std::string>("poke_key"));
  return info;
}

async::Task<Result<json::Value>> join_at(Server server, std::string room,
                                         std::optional<std::string> token) {
  json::Value body = json::Value::object();
  body["room"] = std::move(room);
  // Not a coroutine: it returns request's lazy task, so the arguments must be moved in, as the
  // locals here are gone before that task first runs.
  return request(std::move(server), std::move(token), "/join", std::move(body), "POST",
                 {.persist = true, .cancel_on_drop = true});
}

}  // namespace fenla_core::http
