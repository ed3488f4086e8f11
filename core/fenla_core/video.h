// Where video frames go: the interface's views of remote videos and of one's own camera and
// screen share.
#pragma once

#include "livekit/types.h"

namespace fenla_core::video {

// Shows or keeps a borrowed frame. Called from engine workers and capture threads, possibly two
// at once: it keeps what it needs (typically a retained pixel buffer) and returns quickly.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual void on_frame(const livekit::VideoFrame& frame) = 0;
};

}  // namespace fenla_core::video
