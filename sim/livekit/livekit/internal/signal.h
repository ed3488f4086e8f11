// The room client's signalling connection: opening it on the client's I/O thread and holding it,
// without bringing Beast into the sources that use it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "livekit/internal/peer_types.h"
#include "livekit/types.h"

namespace livekit::internal {

class WsPeer;

struct Endpoint {
  std::string host;
  std::string port;
  std::string room;  // the URL's path, when it names a room
};

// "ws://host:port[/room]" (also http://); SignalError InvalidUrl or NoTransport otherwise.
base::Result<Endpoint> parse_url(std::string_view url);
// Tokens are base64url parts joined by dots; anything else cannot go into a URL as it is.
bool token_chars_ok(std::string_view token);

// Runs `fn` on the room client's I/O thread (one per process, started on first use).
void post(std::function<void()> fn);
bool on_io_thread();

class Signal {
 public:
  explicit Signal(std::shared_ptr<WsPeer> peer);
  ~Signal();
  // I/O thread only.
  void start(PeerHandlers handlers);
  void set_handlers(PeerHandlers handlers);
  // Any thread.
  void send_text(std::string message);
  void close();
  void abort();

 private:
  std::shared_ptr<WsPeer> peer_;
};

// A connection attempt in progress; cancel() gives it up (its callback then never runs).
class Opening {
 public:
  virtual ~Opening() = default;
  virtual void cancel() = 0;
};

using OpenDone = std::function<void(base::Result<std::shared_ptr<Signal>>)>;
// Connects and does the WebSocket handshake for `target` (path and query); `done` runs on the I/O
// thread with the connection or a SignalError (with the HTTP status of a refusal).
std::shared_ptr<Opening> open_signal(const Endpoint& endpoint, std::string target,
                                     std::shared_ptr<ByteCounters> counters, OpenDone done);

}  // namespace livekit::internal

namespace livekit::internal {
// Runs `fn` on the I/O thread after `delay` of real time (reconnection back-off, close limits).
void post_after(std::chrono::milliseconds delay, std::function<void()> fn);
}  // namespace livekit::internal
