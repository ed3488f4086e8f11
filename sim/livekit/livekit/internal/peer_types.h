// Beast-free pieces of a WebSocket peer, for sources that only hold a connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace livekit::internal {

// Bytes that crossed a connection: WebSocket payloads plus frame headers.
struct ByteCounters {
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> received{0};
};

// Called on the connection's I/O thread.
struct PeerHandlers {
  std::function<void(std::string&&)> text;
  std::function<void(std::string&&)> binary;
  // Once, when the connection is over for any reason; `clean` after a close handshake.
  std::function<void(bool clean)> closed;
};

// A WebSocket frame's size on the wire for a payload of `payload` bytes (client masking aside).
inline uint64_t frame_bytes(size_t payload) {
  return payload + (payload < 126 ? 2 : payload < 65536 ? 4 : 10);
}

}  // namespace livekit::internal
