// Test support for the transport: a task queue on a thread of the media library, and a place to
// wait for events from the network thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "webrtc/net/task_queue.h"
#include "webrtc/thread.h"

namespace webrtc::net::testing {

class ThreadQueue : public TaskQueue {
 public:
  ThreadQueue() : thread_(Thread::Create()) {
    thread_->SetName("net-test", nullptr);
    thread_->Start();
  }
  void Post(std::function<void()> task) override { thread_->PostTask(std::move(task)); }
  void PostDelayed(std::function<void()> task, std::chrono::microseconds delay) override {
    thread_->PostDelayedTask(std::move(task), delay);
  }
  bool IsCurrent() const override { return thread_->IsCurrent(); }
  template <class F>
  auto Call(F&& fn) {
    return thread_->BlockingCall(std::forward<F>(fn));
  }

 private:
  std::unique_ptr<Thread> thread_;
};

// Guards what the network thread records; tests wait on it for a condition (never a sleep).
class Events {
 public:
  template <class F>
  void Update(F&& fn) {
    {
      std::lock_guard lock(mutex_);
      fn();
    }
    cv_.notify_all();
  }
  // True once `pred` holds; false if it did not within a generous bound (a hung test fails).
  bool Wait(const std::function<bool()>& pred,
            std::chrono::milliseconds bound = std::chrono::milliseconds(10000)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, bound, pred);
  }
  std::mutex& mutex() { return mutex_; }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
};

}  // namespace webrtc::net::testing
