// One WebSocket connection with a write queue, used by both ends (client and media server).
// Internal: this header brings Beast and is included only by the few sources that do socket work.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "base/thread_checker.h"
#include "livekit/internal/peer_types.h"

namespace livekit::internal {

// Lives on one single-threaded io_context: every member except send(), close() and abort() must
// be called on that context's thread; those three post themselves there.
class WsPeer : public std::enable_shared_from_this<WsPeer> {
 public:
  using Stream = boost::beast::websocket::stream<boost::beast::tcp_stream>;
  using Handlers = PeerHandlers;

  WsPeer(Stream stream, std::shared_ptr<ByteCounters> counters);
  ~WsPeer();

  // Starts reading; handlers are called on the io thread.
  void start(Handlers handlers);
  // Replaces the handlers (io thread only), e.g. once a join answer switched owners.
  void set_handlers(Handlers handlers);

  // A text message.
  void send(std::shared_ptr<const std::string> message);
  void send_text(std::string message) { send(std::make_shared<const std::string>(std::move(message))); }
  // Sends what is queued, then closes with a close handshake.
  void close();
  // Drops the connection at once, without a close handshake.
  void abort();

 private:
  void enqueue(std::shared_ptr<const std::string> out);
  void write_next();
  void read_next();
  void finish(bool clean);

  Stream ws_;
  std::shared_ptr<ByteCounters> counters_;
  Handlers handlers_;
  boost::beast::flat_buffer buffer_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  bool writing_ = false;
  bool closing_ = false;
  bool done_ = false;
  // The context's thread: the queue, the flags and the handlers are touched there only.
  [[no_unique_address]] base::ThreadChecker io_thread_;
};

}  // namespace livekit::internal
