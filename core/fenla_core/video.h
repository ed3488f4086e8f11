// Where video frames go: the interface's views of remote videos and of one's own camera and
// screen share.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/async.h"
#include "livekit/types.h"

namespace fenla_core::video {

// A frame's timestamp: microseconds since `started` on the shared clock, 0 when it reads
// earlier.
inline std::int64_t micros_since(base::async::Instant started) {
  auto d = base::async::clock::now() - started;
  if (d.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

// Shows or keeps a borrowed frame. Called from engine workers and capture threads, possibly two
// at once: it keeps what it needs (typically a retained pixel buffer) and returns quickly.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual void on_frame(const livekit::VideoFrame& frame) = 0;
};

}  // namespace fenla_core::video
