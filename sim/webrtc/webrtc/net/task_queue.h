// What the transport runs on: tasks posted to one thread (the network thread), one at a time, in
// order, delayed ones on the shared clock of base::async. The peer connection hands in its
// network thread behind this.
//
// Threads: Post* from any thread; tasks run on the queue's thread only.
#pragma once

#include <chrono>
#include <functional>

namespace webrtc::net {

class TaskQueue {
 public:
  virtual ~TaskQueue() = default;
  virtual void Post(std::function<void()> task) = 0;
  virtual void PostDelayed(std::function<void()> task, std::chrono::microseconds delay) = 0;
  // True on the queue's thread.
  virtual bool IsCurrent() const = 0;
};

}  // namespace webrtc::net
