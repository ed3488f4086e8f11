/*
 * Runs an HTTP or HTTPS server as coroutines on one io_context, driven by one thread. The accept
 * loop starts a coroutine per connection, which reads a request, records it, asks the route's
 * handler for a Reply and plays that reply, until either side ends the connection. Requests,
 * routes and client closes are shared with the test's thread under a mutex, and a condition
 * variable wakes the waiting calls. Gates belong to the server thread alone, so release() posts
 * its work there instead of locking. The destructor stops the io_context and joins the thread
 * before the state goes.
 */
#include "support/test_http_server.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "support/test_certificates.h"

namespace support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kCap = std::chrono::seconds(10);
// Makes an awaited operation return its error code as the first tuple element instead of throwing,
// so a dropped connection is an ordinary branch.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

bool iequals(std::string_view a, std::string_view b) {
  // The size check comes first because std::equal reads as many characters of `b` as `a` has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "TestHttpServer: %s\n", what.c_str());
  std::abort();
}

// Completion handler of the spawned coroutines; the pointer is null after a normal end. Catching
// the exception here keeps it from leaving io.run() on the server thread.
void report(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    std::fprintf(stderr, "TestHttpServer: a connection ended with an exception: %s\n", x.what());
  }
}

}  // namespace

std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

Reply Reply::text(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

Reply Reply::redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

Reply Reply::close() {
  Reply r;
  r.kind = Kind::kClose;
  return r;
}

Reply Reply::hang() {
  Reply r;
  r.kind = Kind::kHang;
  return r;
}

Reply& Reply::header(std::string name, std::string value) & {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}
// The overload for temporaries, so that Reply::text(200, "x").header(...) can be moved from
// instead of copied.
Reply&& Reply::header(std::string name, std::string value) && {
  headers.emplace_back(std::move(name), std::move(value));
  return std::move(*this);
}
Reply& Reply::held_until(std::string gate) & {
  hold = std::move(gate);
  return *this;
}
Reply&& Reply::held_until(std::string gate) && {
  hold = std::move(gate);
  return std::move(*this);
}

struct TestHttpServer::Impl {
  Scheme scheme = Scheme::kHttp;
  uint16_t port = 0;

  // Shared with the test's thread.
  mutable std::mutex m;
  mutable std::condition_variable cv;
  std::vector<ReceivedRequest> requests;
  std::set<int> closed_by_client;
  std::map<std::string, Handler> routes;
  // Atomic because the accept loop reads it without taking `m`.
  std::atomic<bool> refuse{false};

  // The server thread's own.
  struct Gate {
    // Never set back to false, so later waits for the same gate pass at once.
    bool open = false;
    // Points at timers that live in suspended coroutines; each must be taken out before its timer
    // is destroyed.
    std::set<asio::steady_timer*> waiters;
  };
  std::map<std::string, Gate> gates;
  int connections = 0;

  // Declared last but for the thread: the io_context is destroyed first, and with it every
  // connection's coroutine, while the state above is still there.
  std::unique_ptr<asio::ssl::context> tls;
  asio::io_context io{1};
  std::thread thread;

  void mark_closed(int conn) {
    {
      std::lock_guard lock(m);
      closed_by_client.insert(conn);
    }
    cv.notify_all();
  }

  // Returns a copy, so the handler runs without the lock and may call route() or requests()
  // itself. State a handler captures by value and changes is therefore lost after each request. An
  // empty Handler means no route.
  Handler find(const std::string& path) {
    std::lock_guard lock(m);
    auto it = routes.find(path);
    return it == routes.end() ? Handler() : it->second;
  }

  void record(ReceivedRequest r) {
    {
      std::lock_guard lock(m);
      requests.push_back(std::move(r));
    }
    cv.notify_all();
  }

  // True once `name` is released; false when cancelled first.
  asio::awaitable<bool> gate_opens(std::string name) {
    if (gates[name].open) co_return true;
    // This timer never expires by itself; cancelling it is the wake-up signal.
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
    gates[name].waiters.insert(&timer);
    // Declared after the timer and so destroyed before it. This also holds when the io_context is
    // destroyed with the coroutine still suspended, which is why `gates` must outlive `io`.
    struct Unregister {
      Impl* s;
      const std::string& name;
      asio::steady_timer* t;
      ~Unregister() { s->gates[name].waiters.erase(t); }
    } unregister{this, name, &timer};
    co_await timer.async_wait(kUse);
    // A release and a cancelled wait both end the timer with the same error, so the flag decides
    // which it was.
    co_return gates[name].open;
  }

  // Reads (and keeps) whatever the client sends until it goes away.
  template <class Stream>
  static asio::awaitable<bool> peer_leaves(Stream& stream, beast::flat_buffer& buf) {
    for (;;) {
      auto [ec, n] = co_await stream.async_read_some(buf.prepare(4096), kUse);
      if (ec) co_return true;
      // Kept bytes may be the start of the client's next request, which serve() later parses from
      // the same buffer.
      buf.commit(n);
    }
  }

  // Waits for `gate` while watching the connection; false when the client left first.
  template <class Stream>
  asio::awaitable<bool> wait_gate(const std::string& gate, Stream& stream, beast::flat_buffer& buf,
                                  int conn) {
    if (gates[gate].open) co_return true;
    // The first to finish cancels the other. Index 0 is the gate, index 1 the client leaving.
    auto won = co_await (gate_opens(gate) || peer_leaves(stream, buf));
    if (won.index() == 0) co_return true;
    mark_closed(conn);
    co_return false;
  }

  // Plays one answer; true means the connection can carry another request. Only the head goes
  // through the serializer, and the body is written by hand so that it can pause at gates.
  template <class Stream>
  asio::awaitable<bool> write_reply(Stream& stream, beast::flat_buffer& buf, int conn,
                                    const Reply& r, bool head_only, bool keep_alive) {
    std::vector<BodySegment> parts = r.parts;
    // A plain body becomes a single part without a gate, so one loop sends both forms.
    if (parts.empty()) parts.push_back({"", r.body});
    size_t total = 0;
    for (const auto& p : parts) total += p.data.size();

    bhttp::response<bhttp::empty_body> res;
    res.version(11);
    res.result(static_cast<unsigned>(r.status));
    for (const auto& [n, v] : r.headers) res.insert(n, v);
    if (r.chunked) {
      res.chunked(true);
    } else {
      // With a 5-byte body and a declared length of 10, the head says 10, five bytes follow, and
      // the check after the loop returns false, which closes the connection.
      res.content_length(r.declared_length.value_or(total));
    }
    res.keep_alive(keep_alive);
    bhttp::response_serializer<bhttp::empty_body> sr{res};
    auto [ec, n] = co_await bhttp::async_write_header(stream, sr, kUse);
    if (ec) {
      mark_closed(conn);
      co_return false;
    }
    // A HEAD request gets the same headers, Content-Length included, but no body, and its part
    // gates are not waited for.
    if (head_only) co_return true;
    for (const auto& p : parts) {
      if (!p.gate.empty() && !co_await wait_gate(p.gate, stream, buf, conn)) co_return false;
      // In chunked encoding a chunk of size zero would end the body. An empty part still waits for
      // its gate above, so it can serve as a pure pause.
      if (p.data.empty()) continue;
      if (r.chunked) {
        std::tie(ec, n) =
            co_await asio::async_write(stream, bhttp::make_chunk(asio::buffer(p.data)), kUse);
      } else {
        std::tie(ec, n) = co_await asio::async_write(stream, asio::buffer(p.data), kUse);
      }
      if (ec) {
        mark_closed(conn);
        co_return false;
      }
    }
    if (!r.chunked && r.declared_length && *r.declared_length > total) co_return false;  // dropped
    if (r.chunked) {
      std::tie(ec, n) = co_await asio::async_write(stream, bhttp::make_chunk_last(), kUse);
      if (ec) {
        mark_closed(conn);
        co_return false;
      }
    }
    co_return true;
  }

  // Serves the requests of one connection in turn. The buffer lives outside the loop because a
  // read may already hold bytes of the next request; the parser is new each time, as it handles a
  // single message.
  template <class Stream>
  asio::awaitable<void> serve(Stream& stream, int conn) {
    beast::flat_buffer buf;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      // 64 MiB; a larger body makes the read fail with a parser error.
      parser.body_limit(64u << 20);
      auto [ec, n] = co_await bhttp::async_read(stream, buf, parser, kUse);
      if (ec) {
        // Anything but a malformed request means the client went away.
        const bool malformed =
            ec.category() == bhttp::make_error_code(bhttp::error::need_more).category() &&
            ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
        if (!malformed) mark_closed(conn);
        co_return;
      }
      auto req = parser.release();
      ReceivedRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      // "/a?b=1" gives "/a"; without a '?', find returns npos and substr keeps the whole target.
      rec.path = rec.target.substr(0, rec.target.find('?'));
      for (const auto& f : req) rec.headers.emplace_back(f.name_string(), f.value());
      rec.body = req.body();
      rec.connection = conn;
      Handler handler = find(rec.path);
      // Recorded before the handler runs, so wait_for_requests() can return while the answer is
      // still held. The route was looked up already: one added after that wait applies to later
      // requests only.
      record(rec);
      Reply reply = handler ? handler(rec) : Reply::text(404, "no route for " + rec.path);

      // Checked before `hold`, which a closing reply therefore ignores; a hanging one waits for it
      // first.
      if (reply.kind == Reply::Kind::kClose) co_return;
      if (!reply.hold.empty() && !co_await wait_gate(reply.hold, stream, buf, conn)) co_return;
      if (reply.kind == Reply::Kind::kHang) {
        co_await peer_leaves(stream, buf);
        mark_closed(conn);
        co_return;
      }
      const bool keep = req.keep_alive();
      if (!co_await write_reply(stream, buf, conn, reply, req.method() == bhttp::verb::head,
                                keep)) {
        co_return;
      }
      if (!keep) co_return;
    }
  }

  // This coroutine owns the socket, so returning from serve() is what closes the connection.
  asio::awaitable<void> connection(tcp::socket sock, int conn) {
    if (scheme == Scheme::kHttp) {
      co_await serve(sock, conn);
      co_return;
    }
    asio::ssl::stream<tcp::socket> stream(std::move(sock), *tls);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kUse);
    // Nothing is recorded or marked closed here, but the connection has used up its number.
    if (ec) co_return;  // e.g. a client that does not trust the test CA
    co_await serve(stream, conn);
  }

  asio::awaitable<void> accept_loop(tcp::acceptor acceptor) {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(kUse);
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      // Refused connections get no number, so the next one served continues the count without a
      // gap.
      if (refuse.load()) {
        sock.close();
        continue;
      }
      // Heads and bodies go out in separate writes; Nagle would hold the second one back.
      sock.set_option(tcp::no_delay(true), ec);
      asio::co_spawn(io, connection(std::move(sock), ++connections), report);
    }
  }
};

TestHttpServer::TestHttpServer(Scheme scheme) : impl_(std::make_unique<Impl>()) {
  auto& s = *impl_;
  s.scheme = scheme;
  boost::system::error_code ec;
  if (scheme == Scheme::kHttps) {
    const auto& certs = test_certificates();
    s.tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    s.tls->use_certificate_chain(asio::buffer(certs.server_cert_pem), ec);
    if (!ec)
      s.tls->use_private_key(asio::buffer(certs.server_key_pem), asio::ssl::context::pem, ec);
    if (ec) fail("TLS setup: " + ec.message());
  }
  tcp::acceptor acceptor(s.io);
  // Port 0 lets the system choose a free port, which is read back once the socket is bound.
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) fail("cannot listen on 127.0.0.1: " + ec.message());
  s.port = acceptor.local_endpoint().port();
  asio::co_spawn(s.io, s.accept_loop(std::move(acceptor)), report);
  // Started last, when the state it reads is set up. Clients that connect earlier wait in the
  // listen queue. The reference stays valid because Impl is on the heap and the destructor joins
  // first.
  s.thread = std::thread([&s] {
    pthread_setname_np(pthread_self(), "test-http");
    s.io.run();
  });
}

TestHttpServer::~TestHttpServer() {
  // Makes run() return without waiting for held or hanging answers; their coroutines are destroyed
  // with the io_context.
  impl_->io.stop();
  impl_->thread.join();
}

uint16_t TestHttpServer::port() const { return impl_->port; }

std::string TestHttpServer::origin() const {
  return std::string(impl_->scheme == Scheme::kHttps ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(impl_->port);
}

std::string TestHttpServer::url(std::string_view path) const {
  std::string out = origin();
  if (path.empty() || path.front() != '/') out += '/';
  out += path;
  return out;
}

// Creates the certificates if nothing has yet, even on a plain HTTP server.
const std::string& TestHttpServer::ca_file() const { return test_certificates().ca_file; }

void TestHttpServer::route(std::string path, Handler handler) {
  std::lock_guard lock(impl_->m);
  // Replaces an earlier handler for the same path; a request already looked up keeps the old one.
  impl_->routes[std::move(path)] = std::move(handler);
}

void TestHttpServer::route(std::string path, Reply reply) {
  route(std::move(path), [reply = std::move(reply)](const ReceivedRequest&) { return reply; });
}

void TestHttpServer::release(const std::string& gate) {
  // Returns before the gate is open. A gate released before anything waits for it is created open,
  // so the order of release and request does not matter.
  asio::post(impl_->io, [s = impl_.get(), gate] {
    auto& g = s->gates[gate];
    g.open = true;
    // cancel() only queues the wake-ups; the coroutines take themselves out of `waiters` later,
    // not during this loop.
    for (auto* t : g.waiters) t->cancel();
  });
}

void TestHttpServer::refuse_connections(bool on) { impl_->refuse.store(on); }

std::vector<ReceivedRequest> TestHttpServer::requests() const {
  std::lock_guard lock(impl_->m);
  return impl_->requests;
}

bool TestHttpServer::wait_for_requests(size_t count) const {
  std::unique_lock lock(impl_->m);
  // Counts from the server's start, so requests that came before the call are included.
  return impl_->cv.wait_for(lock, kCap, [&] { return impl_->requests.size() >= count; });
}

// Also returns true for a close seen before the call. The server notices one only while it reads
// from or writes to that connection.
bool TestHttpServer::wait_for_client_close(int connection) const {
  std::unique_lock lock(impl_->m);
  return impl_->cv.wait_for(lock, kCap,
                            [&] { return impl_->closed_by_client.count(connection) > 0; });
}

// Answers at once from what the server has seen so far.
bool TestHttpServer::client_closed(int connection) const {
  std::lock_guard lock(impl_->m);
  return impl_->closed_by_client.count(connection) > 0;
}

}  // namespace support
