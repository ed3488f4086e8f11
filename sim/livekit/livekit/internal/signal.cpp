/*
 * Opens the room client's signal connection, a WebSocket over plain TCP, and runs the one thread
 * its I/O lives on. A URL is split into an endpoint; an opening attempt then resolves, connects
 * and upgrades in turn, each step started by the completion of the one before. Success moves the
 * stream into a peer wrapped in a Signal, failure becomes a SignalError, and either goes to the
 * caller's callback on the I/O thread. An attempt's steps and its cancellation all run on that
 * thread, so its state needs no lock.
 */
#include "livekit/internal/signal.h"

#include <pthread.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "fenla_rtc/webrtc.h"
#include "livekit/internal/ws_peer.h"

namespace livekit::internal {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

class IoThread {
 public:
  static IoThread& get() {
    // Never destroyed: connections may still be finishing when the process exits.
    static IoThread* t = new IoThread();
    return *t;
  }
  asio::io_context& io() { return io_; }
  bool current() const { return std::this_thread::get_id() == id_; }

 private:
  // The guard counts as outstanding work: without it run() would return at once on the empty
  // context and the thread would end.
  IoThread() : guard_(asio::make_work_guard(io_)) {
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "livekit-io");
      // An exception leaves run() but does not stop the context, so calling it again goes on with
      // the handlers still queued. A normal return means stop() was called.
      for (;;) {
        try {
          io_.run();
          return;
        } catch (const std::exception& e) {
          // A handler threw; the connection it served is lost, the thread goes on.
          base::log::get("livekit").error("room client I/O handler failed: {}", e.what());
        } catch (...) {
          base::log::get("livekit").error("room client I/O handler failed");
        }
      }
    });
    // Written after the thread has started, yet no handler reads it too early: work reaches io_
    // only through get(), which returns once the constructor is done.
    id_ = thread_.get_id();
    // A handler still running while the process exits would meet the libraries under it torn
    // down, and so would the thread's own end, where OpenSSL frees the random generators it made
    // for the thread: the exit stops the thread and waits until it has ended, for a while. Its
    // handlers close sessions whose transports live on a media runtime's network thread, so the
    // thread ends before the runtimes' threads stop.
    fenla_rtc::stop_runtimes_at_exit();
    // Exit handlers run in reverse order of registration, so this must stay after the call above
    // for this thread to be stopped first.
    std::atexit([] { get().stop_at_exit(); });
  }
  void stop_at_exit() {
    // exit() was called from a handler on this very thread, which cannot join itself.
    if (current()) return;
    io_.stop();
    timespec limit{};
    clock_gettime(CLOCK_REALTIME, &limit);
    // The timed join takes an absolute wall-clock time, hence now plus 5 seconds, not a duration.
    limit.tv_sec += 5;
    // Joined only here; the std::thread is never destroyed, as the object that holds it.
    pthread_timedjoin_np(thread_.native_handle(), nullptr, &limit);
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
  std::thread::id id_;
};

// Maps an HTTP refusal to an error: 404 with {"error": "no room"} gives Client and "no room"; 503
// with the plain text "busy" gives Server and "busy".
SignalError refusal(int status, std::string body) {
  // The server answers a refused join with {"error": "..."}; show its words when present.
  std::string detail = body;
  if (auto v = base::json::parse(body); v.ok() && v->is_object()) {
    if (auto it = v->find("error"); it != v->end() && it->is_string()) {
      detail = it->get<std::string>();
    }
  }
  auto kind = status >= 500 ? SignalError::Kind::Server : SignalError::Kind::Client;
  return SignalError{kind, status, std::move(detail)};
}

// One attempt. Each pending operation holds a reference to it, so it outlives a caller that drops
// the handle. The first of succeed, fail and cancel to run sets finished_, and the others then do
// nothing: the callback runs at most once.
class OpeningImpl final : public Opening, public std::enable_shared_from_this<OpeningImpl> {
 public:
  OpeningImpl(Endpoint ep, std::string target, std::shared_ptr<ByteCounters> counters,
              OpenDone done)
      : ep_(std::move(ep)),
        target_(std::move(target)),
        counters_(std::move(counters)),
        done_(std::move(done)),
        resolver_(IoThread::get().io()),
        ws_(IoThread::get().io()) {}

  void start() {
    resolver_.async_resolve(
        ep_.host, ep_.port,
        [self = shared_from_this()](beast::error_code ec, tcp::resolver::results_type results) {
          if (ec) return self->fail(SignalError{SignalError::Kind::Unreachable, {}, ec.message()});
          self->connect(results);
        });
  }

  void cancel() override {
    asio::post(IoThread::get().io(), [self = shared_from_this()] {
      // After a success the stream has been moved into the peer, so there is nothing left here to
      // close.
      if (self->finished_) return;
      self->finished_ = true;
      self->done_ = nullptr;
      self->resolver_.cancel();
      beast::error_code ec;
      // Closing makes a pending connect or handshake complete with an error, which fail() ignores
      // because finished_ is set.
      beast::get_lowest_layer(self->ws_).socket().close(ec);
    });
  }

 private:
  void connect(const tcp::resolver::results_type& results) {
    // A cancel can run when the resolver's successful completion is already queued and can no
    // longer be aborted; this check keeps it from connecting.
    if (finished_) return;
    beast::get_lowest_layer(ws_).async_connect(
        results, [self = shared_from_this()](beast::error_code ec, const tcp::endpoint&) {
          if (ec) return self->fail(SignalError{SignalError::Kind::Unreachable, {}, ec.message()});
          // Small messages (10 ms audio blocks) must not wait for Nagle's algorithm.
          beast::error_code ignored;
          beast::get_lowest_layer(self->ws_).socket().set_option(tcp::no_delay(true), ignored);
          self->handshake();
        });
  }

  void handshake() {
    if (finished_) return;
    ws_.async_handshake(response_, ep_.host + ":" + ep_.port, target_,
                        [self = shared_from_this()](beast::error_code ec) {
                          if (ec) return self->handshake_failed(ec);
                          self->succeed();
                        });
  }

  void handshake_failed(beast::error_code ec) {
    // The server answered with an HTTP response instead of the upgrade; its status and body, kept
    // in response_, tell why.
    if (ec == websocket::error::upgrade_declined && response_.result_int() != 0) {
      return fail(refusal(response_.result_int(), response_.body()));
    }
    if (ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::connection_reset) {
      return fail(SignalError{SignalError::Kind::Closed, {}, "closed during the handshake"});
    }
    fail(SignalError{SignalError::Kind::Handshake, {}, ec.message()});
  }

  void succeed() {
    if (finished_) return;
    finished_ = true;
    auto peer = std::make_shared<WsPeer>(std::move(ws_), counters_);
    // Taken out of the member so that what the callback captured is released when it returns, even
    // while a caller still holds the handle.
    auto done = std::move(done_);
    if (done) done(std::make_shared<Signal>(std::move(peer)));
  }

  void fail(SignalError e) {
    if (finished_) return;
    finished_ = true;
    auto done = std::move(done_);
    if (done) done(base::Error(std::move(e)));
  }

  Endpoint ep_;
  std::string target_;
  std::shared_ptr<ByteCounters> counters_;
  OpenDone done_;
  tcp::resolver resolver_;
  WsPeer::Stream ws_;
  // A member because the handshake fills it asynchronously and handshake_failed reads it
  // afterwards.
  websocket::response_type response_;
  bool finished_ = false;
};

}  // namespace

base::Result<Endpoint> parse_url(std::string_view url) {
  auto invalid = [&](std::string why) {
    return base::Error(SignalError{SignalError::Kind::InvalidUrl, {}, why + ": " + std::string(url)});
  };
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return invalid("no scheme");
  std::string_view scheme = url.substr(0, scheme_end);
  if (scheme == "wss" || scheme == "https") {
    return base::Error(SignalError{SignalError::Kind::NoTransport, {}, "no TLS transport here"});
  }
  if (scheme != "ws" && scheme != "http") return invalid("unsupported scheme");
  std::string_view rest = url.substr(scheme_end + 3);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are gone by now, so a slash found here means a second path segment: "a/b" is
  // refused, "a//" is room "a".
  if (path.find_first_of("/?#") != std::string_view::npos) return invalid("unexpected path");
  size_t colon = authority.rfind(':');
  Endpoint ep;
  if (colon == std::string_view::npos) {
    ep.host = std::string(authority);
    ep.port = "80";
  } else {
    ep.host = std::string(authority.substr(0, colon));
    ep.port = std::string(authority.substr(colon + 1));
    if (ep.port.empty() || ep.port.find_first_not_of("0123456789") != std::string::npos) {
      return invalid("bad port");
    }
  }
  if (ep.host.empty()) return invalid("no host");
  ep.room = std::string(path);
  return ep;
}

// Checks the alphabet only, not the token's structure: these characters can stand in a URL without
// escaping, while "=", "%" and spaces are refused.
bool token_chars_ok(std::string_view token) {
  if (token.empty()) return false;
  for (char c : token) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Never runs `fn` inside the call, even when called on the I/O thread.
void post(std::function<void()> fn) { asio::post(IoThread::get().io(), std::move(fn)); }

bool on_io_thread() { return IoThread::get().current(); }

Signal::Signal(std::shared_ptr<WsPeer> peer) : peer_(std::move(peer)) {}
Signal::~Signal() = default;
void Signal::start(PeerHandlers handlers) { peer_->start(std::move(handlers)); }
void Signal::set_handlers(PeerHandlers handlers) { peer_->set_handlers(std::move(handlers)); }
void Signal::send_text(std::string message) {
  peer_->send(std::make_shared<const std::string>(std::move(message)));
}
void Signal::close() { peer_->close(); }
void Signal::abort() { peer_->abort(); }

// Dropping the returned handle does not stop the attempt, only cancel() does. Called from another
// thread, `done` may run before the caller has stored the handle.
std::shared_ptr<Opening> open_signal(const Endpoint& endpoint, std::string target,
                                     std::shared_ptr<ByteCounters> counters, OpenDone done) {
  auto op = std::make_shared<OpeningImpl>(endpoint, std::move(target), std::move(counters),
                                          std::move(done));
  post([op] { op->start(); });
  return op;
}

}  // namespace livekit::internal

#include <boost/asio/steady_timer.hpp>

namespace livekit::internal {
void post_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  // The handler holds the timer, whose destruction would cancel the wait. No handle is returned,
  // so `fn` must cope with whatever has changed by the time it runs.
  auto timer = std::make_shared<asio::steady_timer>(IoThread::get().io(), delay);
  timer->async_wait([timer, fn = std::move(fn)](beast::error_code ec) {
    if (!ec) fn();
  });
}
}  // namespace livekit::internal
