#include "sim_product/server.h"

#include <pthread.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <set>
#include <thread>

#include "base/encoding.h"
#include "base/json.h"
#include "base/log.h"
#include "base/serve.h"
#include "sim_product/secrets.h"
#include "sim_product/service.h"

namespace sim::product {

namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;
namespace json = base::json;
using tcp = asio::ip::tcp;
using Json = json::Value;

namespace {

auto log() { return base::log::get("sim_product::server"); }

// The parser enforces both limits while it reads: a longer head ends in status 431, a longer body
// in 413, and the connection closes after either.
constexpr size_t kHeadLimit = 8 * 1024;
constexpr size_t kBodyLimit = 128 * 1024;
constexpr auto kIdle = std::chrono::seconds(30);
constexpr auto kSweep = std::chrono::seconds(5);

// Declared early because Impl keeps shared pointers to connections, while the body of Connection
// needs Impl to be complete.
struct Connection;

// The "room" value of a query ("room=lobby&x=1"), percent-decoded; empty when it is missing or
// malformed, which names no room.
std::string room_in_query(std::string_view query) {
  // Each round cuts one pair off the front. For "x=1&room=a%20b" the first round skips "x=1" and
  // the second decodes "a%20b" to "a b". The first "room" decides, even when it is malformed and a
  // later one is not.
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // Without another "&" the rest was the last pair, and an empty view ends the loop. The npos
    // test is needed because npos + 1 would wrap to 0 and start the query over.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.rfind("room=", 0) != 0) continue;
    auto value = base::percent_decode(pair.substr(5), true);
    return value.ok() ? std::move(value).value() : std::string();
  }
  return {};
}

}  // namespace

// Shared between ProductServer, which owns it, and handlers that hold weak pointers and stop when
// it is gone.
struct ProductServer::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(Options o) : options(std::move(o)), acceptor(io), sweeper(io) {}

  Options options;
  // Declared before the acceptor and the timer: both are constructed from it, and members are
  // destroyed in reverse order, so they go first.
  asio::io_context io;
  tcp::acceptor acceptor;
  asio::steady_timer sweeper;
  std::vector<std::thread> threads;
  uint16_t port = 0;
  // Set by start() before any thread runs, so handlers use it without a lock or a null check.
  std::unique_ptr<Service> service;

  std::mutex mu;  // guards what follows
  // Keyed by method and path without the query; "*" stands for any method.
  std::map<std::pair<std::string, std::string>, Scripted> scripts;
  Health health = Health::Ok;
  std::vector<base::async::mpsc::Sender<Handled>> watchers;
  // Keeps connections that have no operation pending. Without this reference they would be
  // destroyed when their last handler returns, which would close the socket instead of leaving it
  // hanging.
  std::set<std::shared_ptr<Connection>> hung;

  // Sends a copy to every watcher and drops those whose send reports failure. It takes the mutex
  // itself, so a caller must not hold it.
  void notify(Handled h) {
    std::lock_guard lock(mu);
    std::erase_if(watchers, [&](const auto& w) { return !w.send(h); });
  }

  // The scripted answer for this request, if any; consumes one use.
  std::optional<Scripted> take_script(const std::string& method, const std::string& path) {
    std::lock_guard lock(mu);
    // A script for the exact method wins over one for "*", and just the chosen one is used up.
    for (const auto& key : {std::make_pair(method, path), std::make_pair(std::string("*"), path)}) {
      auto it = scripts.find(key);
      if (it == scripts.end()) continue;
      // Copied before the count drops, because erasing the entry would invalidate what the
      // iterator points to.
      Scripted s = it->second;
      // With times = 2 the first request leaves 1 and the second reaches 0 and removes the script.
      // A count of -1 is not touched, so that script stays until it is replaced or cleared.
      if (it->second.times > 0 && --it->second.times == 0) scripts.erase(it);
      return s;
    }
    return std::nullopt;
  }

  void accept();
  // Arms a one-shot timer that arms itself again after each sweep, so two timed sweeps can't
  // overlap and the 5 s count from the end of the last one. The weak pointer keeps a waiting timer
  // from holding Impl alive.
  void schedule_sweep() {
    sweeper.expires_after(kSweep);
    sweeper.async_wait([weak = weak_from_this()](beast::error_code ec) {
      auto self = weak.lock();
      if (ec || !self) return;
      self->service->sweep();
      self->schedule_sweep();
    });
  }

  http::response<http::string_body> control(const http::request<http::string_body>& req);
};

namespace {

using Response = http::response<http::string_body>;

// prepare_payload() derives Content-Length from the body, so it has to come after the body is set.
Response make_response(int status, std::string body, std::string_view content_type,
                       unsigned version) {
  Response res{static_cast<http::status>(status), version};
  res.set(http::field::content_type, content_type);
  res.set(http::field::cache_control, "no-store");
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

// The default version 11 is HTTP/1.1, for failures in reading, where there is no complete request
// to take the version from.
Response error_response(int status, std::string_view text, unsigned version = 11) {
  return make_response(status, json::to_compact(Json{{"error", text}}), "application/json",
                       version);
}

// One client connection: requests read one after another, keep-alive, 30 s idle. Lives on its
// strand of the server's I/O threads; only that strand touches it.
struct Connection : std::enable_shared_from_this<Connection> {
  Connection(tcp::socket socket, std::shared_ptr<ProductServer::Impl> server)
      : stream(std::move(socket)), server(std::move(server)) {}

  beast::tcp_stream stream;
  // Weak because Impl's `hung` set owns connections; a strong pointer back would make a cycle that
  // frees neither.
  std::weak_ptr<ProductServer::Impl> server;
  // Kept across requests: a read may take in the first bytes of the next request, and they must
  // still be here when the next parser starts.
  beast::flat_buffer buffer;
  // A parser handles one message, so read() builds a fresh one in place for each request.
  std::optional<http::request_parser<http::string_body>> parser;
  std::optional<asio::steady_timer> delay;

  // Starts the wait for one request. The limits go onto the new parser before reading begins, and
  // the deadline starts afresh. The captured shared pointer keeps the connection alive while the
  // read is pending.
  void read() {
    parser.emplace();
    parser->header_limit(kHeadLimit);
    parser->body_limit(kBodyLimit);
    stream.expires_after(kIdle);
    http::async_read(stream, buffer, *parser,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->on_read(ec); });
  }

  // Sorts the outcomes of a read. A client that left or stayed idle gets a silent close; input
  // that could not be parsed gets an answer first, then the close, since the start of a next
  // request can't be found after it.
  void on_read(beast::error_code ec) {
    if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
        ec == asio::error::eof) {
      return close();
    }
    if (ec == http::error::body_limit) return reply_and_close(error_response(413, "Request body too large"));
    if (ec == http::error::header_limit) {
      return reply_and_close(error_response(431, "Request header fields too large"));
    }
    if (ec) return reply_and_close(error_response(400, "Bad request"));
    // release() moves the request out of the parser, so the next read() can replace the parser
    // while the request lives on.
    handle(parser->release());
  }

  // Gives a scripted answer precedence over the ordinary one. Taking the script uses it up, even
  // when the answer is a delay, a close or a hang.
  void handle(http::request<http::string_body> req) {
    auto impl = server.lock();
    if (!impl) return close();
    std::string target(req.target());
    // Cuts the query off: "/api/rooms?x=1" matches scripts for "/api/rooms". Without "?" the whole
    // target is the path.
    std::string path = target.substr(0, target.find('?'));
    std::string method(req.method_string());
    if (auto s = impl->take_script(method, path)) {
      switch (s->kind) {
        case Scripted::Kind::Answer: {
          Response res{static_cast<http::status>(s->status), req.version()};
          res.set(http::field::content_type, s->content_type);
          // set() replaces a field of the same name, so a scripted Content-Type overrides the
          // default above, and of two headers with one name the last stays.
          for (auto& [k, v] : s->headers) res.set(k, v);
          res.body() = s->body;
          res.prepare_payload();
          impl->notify({method, target, s->status});
          return write(std::move(res), req.keep_alive());
        }
        case Scripted::Kind::Close:
          impl->notify({method, target, 0});
          return close();
        case Scripted::Kind::Hang:
          return hang(*impl, method, target);
        case Scripted::Kind::Delay:
          delay.emplace(stream.get_executor(), s->delay);
          // The request moves into the handler, which must be mutable to pass it on. It continues
          // in respond(), not handle(), so no second script is consumed; the watchers hear of it
          // from there, with the final status.
          delay->async_wait([self = shared_from_this(), req = std::move(req)](beast::error_code ec) mutable {
            if (ec) return self->close();
            self->respond(std::move(req));
          });
          return;
      }
    }
    respond(std::move(req));
  }

  // Picks the answer by path, first match first: the health check has to come before the general
  // "/api/" prefix. Each branch fills `res`, and the end reports its status to watchers and writes
  // it.
  void respond(http::request<http::string_body> req) {
    auto impl = server.lock();
    if (!impl) return close();
    std::string target(req.target());
    std::string path = target.substr(0, target.find('?'));
    std::string method(req.method_string());
    Response res;
    if (path == "/api/health") {
      Health h;
      {
        // Copied under the lock and used after it is released, because hang() and notify() lock
        // the same mutex.
        std::lock_guard lock(impl->mu);
        h = impl->health;
      }
      if (h == Health::Hang) return hang(*impl, method, target);
      res = h == Health::Down ? make_response(503, "down", "text/plain", req.version())
                              : make_response(200, h == Health::OkNewline ? "ok\n" : "ok",
                                              "text/plain", req.version());
    } else if (path.rfind("/api/", 0) == 0) {
      // Dropping four characters turns "/api/rooms" into "/rooms", the form the service routes on.
      // A missing Authorization header arrives as an empty string. The body is moved out, so later
      // lines may use just the header part of `req`.
      ApiRequest api{method, path.substr(4), std::move(req.body()),
                     std::string(req[http::field::authorization]), req["X-Fenla"] == "1"};
      ApiReply out = impl->service->handle(api);
      res = make_response(out.status, std::move(out.body), out.content_type, req.version());
      if (!out.allow.empty()) res.set(http::field::allow, out.allow);
    } else if (path == "/" && method == "GET") {
      // The room address that the app shows and copies.
      const size_t mark = target.find('?');
      const std::string_view query =
          mark == std::string::npos ? std::string_view() : std::string_view(target).substr(mark + 1);
      ApiReply out = impl->service->room_page(room_in_query(query));
      res = make_response(out.status, std::move(out.body), out.content_type, req.version());
    } else if (path.rfind("/invite/", 0) == 0 && method == "GET") {
      // Eight characters are "/invite/"; "/invite/abc" passes "abc" on.
      ApiReply out = impl->service->invitation_page(path.substr(8));
      res = make_response(out.status, std::move(out.body), out.content_type, req.version());
    } else if (path.rfind("/control/", 0) == 0 && !impl->options.control_token.empty()) {
      res = impl->control(req);
    } else {
      res = error_response(404, "Not found", req.version());
    }
    impl->notify({method, target, static_cast<int>(res.result_int())});
    write(std::move(res), req.keep_alive());
  }

  // Never answers; the connection stays open until the client or the server ends.
  void hang(ProductServer::Impl& impl, const std::string& method, const std::string& target) {
    // Comes before the lock below, since notify() takes the same mutex.
    impl.notify({method, target, 0});
    // Lifts the idle deadline that read() set, which would otherwise apply to this stream still.
    stream.expires_never();
    std::lock_guard lock(impl.mu);
    impl.hung.insert(shared_from_this());
  }

  // Sends the answer and then reads on or closes. The message must outlive the asynchronous write,
  // so the handler shares ownership of it. The next request is read after this write ends, which
  // keeps answers in request order.
  void write(Response res, bool keep_alive) {
    res.keep_alive(keep_alive);
    auto shared = std::make_shared<Response>(std::move(res));
    http::async_write(stream, *shared,
                      [self = shared_from_this(), shared, keep_alive](beast::error_code ec, size_t) {
                        if (ec || !keep_alive) return self->close();
                        self->read();
                      });
  }

  void reply_and_close(Response res) {
    res.keep_alive(false);
    write(std::move(res), false);
  }

  // The error codes are ignored so that closing a socket the client has already dropped doesn't
  // throw.
  void close() {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
  }
};

}  // namespace

void ProductServer::Impl::accept() {
  // The strand keeps one connection's handlers from running at the same time although several
  // threads run the io_context.
  acceptor.async_accept(asio::make_strand(io), [weak = weak_from_this()](beast::error_code ec,
                                                                         tcp::socket socket) {
    auto self = weak.lock();
    // Ends the accept loop at shutdown. Any other error costs just that one connection, and the
    // loop goes on below.
    if (!self || ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
    if (!ec) {
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      // The temporary pointer is enough: read() captures another one in its pending operation.
      std::make_shared<Connection>(std::move(socket), self)->read();
    }
    self->accept();
  });
}

// The control API over HTTP, for a program run by hand or by another process's tests.
http::response<http::string_body> ProductServer::Impl::control(
    const http::request<http::string_body>& req) {
  // The header is compared whole, with its "Bearer " prefix, so a missing header fails like a
  // wrong token.
  std::string auth(req[http::field::authorization]);
  if (!equal_constant_time(auth, "Bearer " + options.control_token)) {
    return error_response(401, "unauthorized", req.version());
  }
  std::string target(req.target());
  std::string path = target.substr(0, target.find('?'));
  // An empty body counts as an empty object, so a GET and a request without fields need no special
  // case.
  auto body = req.body().empty() ? base::Result<Json>(Json::object()) : json::parse(req.body());
  if (!body.ok() || !body->is_object()) return error_response(400, "Malformed JSON", req.version());
  // Gives an empty string for a missing field and for one that isn't a string; what follows treats
  // both alike.
  auto text = [&](const char* key) {
    auto it = body->find(key);
    return it != body->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto ok = [&](Json j) {
    return make_response(200, json::to_compact(j), "application/json", req.version());
  };
  if (path == "/control/code" && req.method() == http::verb::post) {
    auto code = service->last_code(text("email"));
    if (!code) return error_response(404, "no code for that address", req.version());
    return ok(Json{{"code", *code}});
  }
  if (path == "/control/accounts" && req.method() == http::verb::post) {
    std::string kind = text("kind");
    auto a = service->add_account(text("email"), text("name"), kind.empty() ? "user" : kind);
    if (!a.ok()) return error_response(400, a.error().to_string(), req.version());
    return ok(Json{{"id", a->id}, {"token", a->token}});
  }
  if (path == "/control/invitations/accept" && req.method() == http::verb::post) {
    auto done = service->accept_invitation(text("url"), text("account"));
    if (!done.ok()) return error_response(400, done.error().to_string(), req.version());
    return ok(Json::object());
  }
  if (path == "/control/clock" && req.method() == http::verb::post) {
    // Without a whole number here the clock stays put, and the answer just reports the time.
    auto it = body->find("advance_ms");
    if (it != body->end() && it->is_number_integer()) {
      service->advance_clock(std::chrono::milliseconds(it->get<int64_t>()));
    }
    return ok(Json{{"now_ms", service->now_ms()}});
  }
  if (path == "/control/health" && req.method() == http::verb::post) {
    std::string mode = text("mode");
    // Held to the end of the block. An unknown mode changes nothing and gets a 400.
    std::lock_guard lock(mu);
    if (mode == "ok") {
      health = Health::Ok;
    } else if (mode == "down") {
      health = Health::Down;
    } else if (mode == "ok-newline") {
      health = Health::OkNewline;
    } else if (mode == "hang") {
      health = Health::Hang;
    } else {
      return error_response(400, "mode is one of ok, down, ok-newline, hang", req.version());
    }
    return ok(Json::object());
  }
  if (path == "/control/outbox" && req.method() == http::verb::get) {
    Json list = Json::array();
    for (auto& m : service->outbox()) list.push_back(Json{{"to", m.to}, {"text", m.text}});
    return ok(list);
  }
  // A known control path with the wrong method ends here too, so it gets 404 rather than 405.
  return error_response(404, "Not found", req.version());
}

// Does everything that can fail before the first thread starts, so a failure just returns an error
// and nothing has to be stopped. Until the threads run, Impl needs no locking.
base::Result<std::unique_ptr<ProductServer>> ProductServer::start(Options options) {
  if (options.data_dir.empty()) return base::Error("the product server needs a data folder");
  if (options.media_secret.empty()) return base::Error("the product server needs the media secret");
  auto media = TRY(MediaAdmin::create(options.media_url, options.media_secret));
  auto impl = std::make_shared<Impl>(options);
  try {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), options.port);
    impl->acceptor.open(ep.protocol());
    // Has to be set before bind() to count; it lets a restarted server take its port while old
    // connections still linger in the system.
    impl->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl->acceptor.bind(ep);
    impl->acceptor.listen();
    // With port 0 the system picks one at bind(), so the real number is known from here on.
    impl->port = impl->acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    return base::Error(e.what()).context("product server: listen on 127.0.0.1:" +
                                         std::to_string(options.port));
  }
  ServiceConfig config{options.data_dir, options.media_url, options.media_secret,
                       options.web_url, options.lobby, options.invite_only};
  // Needs the bound port, which is why the service opens after the socket.
  if (config.web_url.empty()) config.web_url = "http://127.0.0.1:" + std::to_string(impl->port);
  impl->service = TRY(Service::open(std::move(config), std::move(media)));
  impl->accept();
  impl->schedule_sweep();
  // At least one thread runs even when the option is 0 or negative; with none, nothing would be
  // served.
  for (int i = 0; i < std::max(1, options.threads); ++i) {
    // A raw pointer is enough, since the destructor joins these threads before it lets go of Impl.
    impl->threads.emplace_back([impl = impl.get()] {
      pthread_setname_np(pthread_self(), "sim-product");
      base::run_io_until_done(impl->io, [](const std::exception& e) {
        log().error("product server handler failed: {}", e.what());
      });
    });
  }
  log().info("product server listening on 127.0.0.1:{}", impl->port);
  return std::unique_ptr<ProductServer>(new ProductServer(std::move(impl)));
}

ProductServer::ProductServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The order matters: stop() makes the threads return after their current handler, join() waits for
// them, and from then on this thread alone touches sockets, timer and connections.
ProductServer::~ProductServer() {
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
  beast::error_code ec;
  impl_->acceptor.close(ec);
  impl_->sweeper.cancel();
  {
    std::lock_guard lock(impl_->mu);
    for (auto& c : impl_->hung) c->close();
    impl_->hung.clear();
    impl_->watchers.clear();
  }
}

uint16_t ProductServer::port() const { return impl_->port; }
std::string ProductServer::origin() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void ProductServer::script(std::string method, std::string path, Scripted answer) {
  std::lock_guard lock(impl_->mu);
  // Replaces an earlier script for the same method and path, with whatever uses it had left.
  impl_->scripts[{std::move(method), std::move(path)}] = std::move(answer);
}
void ProductServer::clear_scripts() {
  std::lock_guard lock(impl_->mu);
  impl_->scripts.clear();
}
void ProductServer::set_health(Health health) {
  std::lock_guard lock(impl_->mu);
  impl_->health = health;
}
void ProductServer::set_old_server(bool old) { impl_->service->set_old_server(old); }
void ProductServer::set_mail_failing(bool failing) { impl_->service->set_mail_failing(failing); }
std::optional<std::string> ProductServer::last_code(std::string_view email) const {
  return impl_->service->last_code(email);
}
std::vector<Mail> ProductServer::outbox() const { return impl_->service->outbox(); }
void ProductServer::expire_session(std::string_view token) { impl_->service->expire_session(token); }
void ProductServer::expire_code(std::string_view email) { impl_->service->expire_code(email); }
base::Result<TestAccount> ProductServer::add_account(std::string email, std::string name,
                                                     std::string kind) {
  return impl_->service->add_account(email, name, kind);
}
base::Result<void> ProductServer::accept_invitation(std::string_view url,
                                                    std::string_view account) {
  return impl_->service->accept_invitation(url, account);
}
void ProductServer::advance_clock(std::chrono::milliseconds by) { impl_->service->advance_clock(by); }
int64_t ProductServer::now_ms() const { return impl_->service->now_ms(); }
void ProductServer::sweep() { impl_->service->sweep(); }
base::async::mpsc::Receiver<Handled> ProductServer::watch() {
  // Unbounded, so notify() doesn't wait for a slow reader while it holds the mutex.
  auto [tx, rx] = base::async::mpsc::unbounded<Handled>();
  std::lock_guard lock(impl_->mu);
  impl_->watchers.push_back(tx);
  // The explicit move is needed: a name from a structured binding isn't moved implicitly on
  // return.
  return std::move(rx);
}
base::Result<std::string> ProductServer::integrity_check() { return impl_->service->integrity_check(); }
base::Result<std::map<std::string, int64_t>> ProductServer::row_counts() {
  return impl_->service->row_counts();
}

}  // namespace sim::product
