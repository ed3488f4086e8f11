// A queue of closures that one thread (a UI's main thread) runs, and waits for the rest of the
// program that keep running it: an idle wait and a virtual-time advance during which queued
// closures still run. Everything queued counts as activity until it has run, so virtual time
// never jumps past work waiting for the main thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "base/async.h"

namespace base::async {

// Posted to from any thread; run on its owner thread only.
class MainQueue {
 public:
  MainQueue() = default;
  ~MainQueue();
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  // Queues `fn`. With `counted` false the closure carries activity of its own (a runtime task
  // that holds its unit from scheduling to the end of its run).
  void post(std::function<void()> fn, bool counted = true);
  // Runs closures until the queue is empty, those they post included; true when any ran.
  bool run_pending();
  bool empty() const;

  // Runs the queue until no work of any runtime is scheduled or running and the queue is empty.
  // Callable from inside a closure of this queue (the closures running around it are not waited
  // for), or until `done()` holds.
  void run_until_idle(const std::function<bool()>& done = nullptr);
  // Moves the paused clock forward by `d` as clock::advance does, running the queue meanwhile;
  // stops at the last deadline it fired once `done()` holds.
  void advance(Duration d, const std::function<bool()>& done = nullptr);
  // Runs the queue until `done()` holds or the wall-clock `deadline` passes (running clock);
  // true when done.
  bool run_until(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline);

 private:
  struct Item {
    std::function<void()> fn;
    bool counted;
  };
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<Item> items_;
  int depth_ = 0;  // closures of this queue running now, each holding one unit of activity
};

}  // namespace base::async

namespace base::async {

// A runtime without threads of its own: its tasks run wherever `post` sends them, such as a
// MainQueue's owner thread (pass `[&q](auto fn) { q.post(std::move(fn)); }`). Destroying it
// drops every task that has not finished, as a Runtime's shutdown does.
class QueueRuntime {
 public:
  QueueRuntime(std::string name, std::function<void(std::function<void()>)> post);
  ~QueueRuntime();
  QueueRuntime(const QueueRuntime&) = delete;
  QueueRuntime& operator=(const QueueRuntime&) = delete;

  Handle handle() const { return Handle(shared_); }
  template <Pollable F>
  JoinHandle<PollOutput<F>> spawn(F fut) const {
    return handle().spawn(std::move(fut));
  }
  void shutdown();

 private:
  std::shared_ptr<detail::RuntimeShared> shared_;
};

}  // namespace base::async
