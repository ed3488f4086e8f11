/*
 * Runs one WebSocket connection as a read loop that passes messages to the handlers and a queue
 * that has one write in flight at a time. Calls from other threads are posted to the stream's
 * executor, so the queue and flags need no lock. Read errors, write errors and abort() all end in
 * finish(), which takes effect once. Pending operations hold a shared_ptr to the peer, which keeps
 * it alive until their callbacks have run.
 */
#include "livekit/internal/ws_peer.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

namespace livekit::internal {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace asio = boost::asio;

WsPeer::WsPeer(Stream stream, std::shared_ptr<ByteCounters> counters)
    : ws_(std::move(stream)), counters_(std::move(counters)) {
  ws_.read_message_max(64 * 1024 * 1024);
  ws_.auto_fragment(false);
}

WsPeer::~WsPeer() = default;

// To be called once, on a peer already held by a shared_ptr: read_next() takes shared_from_this(),
// and Beast allows only one read at a time.
void WsPeer::start(Handlers handlers) {
  BASE_DCHECK_RUN_ON(io_thread_);
  handlers_ = std::move(handlers);
  read_next();
}

void WsPeer::set_handlers(Handlers handlers) {
  BASE_DCHECK_RUN_ON(io_thread_);
  handlers_ = std::move(handlers);
}

// The text is shared and never changed, so one string can be queued on several peers without
// copying. Even on the I/O thread the message is queued later, not within this call.
void WsPeer::send(std::shared_ptr<const std::string> message) {
  asio::post(ws_.get_executor(), [self = shared_from_this(), m = std::move(message)] {
    self->enqueue(m);
  });
}

void WsPeer::enqueue(std::shared_ptr<const std::string> out) {
  BASE_DCHECK_RUN_ON(io_thread_);
  // After close() or the end, messages are dropped without telling the sender.
  if (done_ || closing_) return;
  queue_.push_back(std::move(out));
  if (!writing_) write_next();
}

void WsPeer::write_next() {
  BASE_DCHECK_RUN_ON(io_thread_);
  if (done_) return;
  // Closing waits for an empty queue, so messages queued before close() go out ahead of the close
  // frame.
  if (queue_.empty()) {
    writing_ = false;
    if (closing_) {
      writing_ = true;
      ws_.async_close(websocket::close_code::normal,
                      [self = shared_from_this()](beast::error_code) {
                        // The peer's close frame ends our read loop, which finishes.
                        self->writing_ = false;
                      });
    }
    return;
  }
  writing_ = true;
  ws_.text(true);
  // The buffer points into the front message, which therefore stays in the queue until the
  // callback pops it.
  ws_.async_write(asio::buffer(*queue_.front()),
                  [self = shared_from_this()](beast::error_code ec, size_t n) {
                    if (ec) {
                      self->finish(false);
                      return;
                    }
                    self->counters_->sent.fetch_add(frame_bytes(n));
                    // finish() may have emptied the queue while this write was in flight.
                    if (self->done_) return;
                    self->queue_.pop_front();
                    self->write_next();
                  });
}

void WsPeer::read_next() {
  BASE_DCHECK_RUN_ON(io_thread_);
  ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, size_t n) {
    if (ec) {
      // Only a completed close handshake counts as clean; a dropped connection does not.
      self->finish(ec == websocket::error::closed);
      return;
    }
    self->counters_->received.fetch_add(frame_bytes(n));
    std::string msg = beast::buffers_to_string(self->buffer_.data());
    self->buffer_.consume(self->buffer_.size());
    bool binary = self->ws_.got_binary();
    // A failed write may have finished the peer while this read was completing; its message is
    // then discarded.
    if (!self->done_) {
      // A copy: the handler may replace the handlers (and so itself) while it runs.
      auto h = binary ? self->handlers_.binary : self->handlers_.text;
      if (h) h(std::move(msg));
    }
    if (!self->done_) self->read_next();
  });
}

void WsPeer::close() {
  asio::post(ws_.get_executor(), [self = shared_from_this()] {
    if (self->done_ || self->closing_) return;
    self->closing_ = true;
    // With a write in flight nothing is started here: its callback calls write_next(), which gets
    // to the close once the queue is empty.
    if (!self->writing_) self->write_next();
  });
}

void WsPeer::abort() {
  asio::post(ws_.get_executor(), [self = shared_from_this()] {
    if (self->done_) return;
    beast::error_code ec;
    beast::get_lowest_layer(self->ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(self->ws_).socket().close(ec);
    // Reports the end now. The read and write cut off by the closed socket call finish() again
    // later, to no effect.
    self->finish(false);
  });
}

void WsPeer::finish(bool clean) {
  BASE_DCHECK_RUN_ON(io_thread_);
  if (done_) return;
  done_ = true;
  // A write in flight still reads the front message's bytes: keep it until the write ends.
  if (writing_ && !queue_.empty()) {
    queue_.erase(queue_.begin() + 1, queue_.end());
  } else {
    queue_.clear();
  }
  beast::error_code ec;
  beast::get_lowest_layer(ws_).socket().close(ec);
  // Taken out before the handlers are cleared, and called last, when the peer is already in its
  // final state.
  auto closed = std::move(handlers_.closed);
  handlers_ = {};  // breaks the cycles of handlers that hold their own connection
  if (closed) closed(clean);
}

}  // namespace livekit::internal
