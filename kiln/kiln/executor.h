// Executors of the UI: foreground tasks on the main thread (posted through the platform's
// dispatcher), background tasks on the "kiln-bg" runtime, and timers on the shared clock.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/async.h"
#include "base/main_queue.h"

namespace kiln {

using base::async::Duration;

// What the executors need of the main thread's queue: posting from any thread, knowing
// which thread is the main one, and waiting on the main thread while the queue keeps running.
class MainThread {
 public:
  virtual ~MainThread() = default;
  virtual void post(std::function<void()> fn) = 0;
  virtual bool is_main_thread() const = 0;
  // Runs queued main-thread work until `done()` holds or `limit` has passed on the shared
  // clock (a paused clock is moved forward while nothing else runs); true when done.
  virtual bool run_until(const std::function<bool()>& done, Duration limit) = 0;
};

// A MainThread over a base::async::MainQueue owned by the thread that created it.
class QueueMainThread final : public MainThread {
 public:
  QueueMainThread() : owner_(std::this_thread::get_id()) {}
  void post(std::function<void()> fn) override { queue_.post(std::move(fn)); }
  bool is_main_thread() const override { return std::this_thread::get_id() == owner_; }
  bool run_until(const std::function<bool()>& done, Duration limit) override;
  base::async::MainQueue& queue() { return queue_; }

 private:
  base::async::MainQueue queue_;
  std::thread::id owner_;
};

class Dispatcher;

// A MainThread whose own queue is drained by closures posted to the platform's dispatcher, so
// foreground tasks run wherever the platform runs its main queue, and a blocking wait can run
// them (and only them) meanwhile.
class DispatcherMainThread final : public MainThread {
 public:
  explicit DispatcherMainThread(std::shared_ptr<Dispatcher> dispatcher);
  void post(std::function<void()> fn) override;
  bool is_main_thread() const override;
  bool run_until(const std::function<bool()>& done, Duration limit) override;
  base::async::MainQueue& queue() { return *queue_; }

 private:
  std::shared_ptr<Dispatcher> dispatcher_;
  std::shared_ptr<base::async::MainQueue> queue_ = std::make_shared<base::async::MainQueue>();
  std::shared_ptr<std::atomic<bool>> drain_posted_ = std::make_shared<std::atomic<bool>>(false);
};

// A spawned task. Dropping it aborts the task at its next suspension point unless it was
// detached. Awaiting it yields the task's output, or an error when it was cancelled.
template <class T>
class [[nodiscard]] Task {
 public:
  using Output = base::async::Out<T>;
  Task() = default;
  explicit Task(base::async::JoinHandle<Output> join) : join_(std::move(join)), live_(true) {}
  // A task that is ready at once with `value`.
  static Task ready(Output value) {
    auto join = std::make_shared<base::async::detail::JoinState<Output>>();
    join->complete(base::Result<Output>(std::move(value)));
    return Task(base::async::JoinHandle<Output>(std::move(join), {}));
  }
  Task(Task&& o) noexcept : join_(std::move(o.join_)), live_(std::exchange(o.live_, false)) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      abort();
      join_ = std::move(o.join_);
      live_ = std::exchange(o.live_, false);
    }
    return *this;
  }
  ~Task() { abort(); }

  // Lets the task run to its end without this handle.
  void detach() { live_ = false; }
  bool is_finished() const { return !live_ || join_.is_finished(); }

  std::optional<base::Result<Output>> poll(base::async::Context& cx) { return join_.poll(cx); }

 private:
  void abort() {
    if (live_) join_.abort();
    live_ = false;
  }
  base::async::JoinHandle<Output> join_;
  bool live_ = false;
};

// Spawns onto the main thread. Lives on the main thread; spawn may be called from any thread.
class ForegroundExecutor {
 public:
  explicit ForegroundExecutor(std::shared_ptr<MainThread> main);
  template <base::async::Pollable F>
  Task<base::async::PollOutput<F>> spawn(F fut) const {
    return Task<base::async::PollOutput<F>>(runtime_->spawn(std::move(fut)));
  }
  MainThread& main() const { return *main_; }
  // Drops every unfinished task (at app shutdown).
  void shutdown() { runtime_->shutdown(); }

 private:
  std::shared_ptr<MainThread> main_;
  std::shared_ptr<base::async::QueueRuntime> runtime_;
};

// The "kiln-bg" runtime (two workers) and the timers.
class BackgroundExecutor {
 public:
  BackgroundExecutor();
  template <base::async::Pollable F>
  Task<base::async::PollOutput<F>> spawn(F fut) const {
    return Task<base::async::PollOutput<F>>(runtime_->spawn(std::move(fut)));
  }
  // A sleep on the shared clock; awaiting it anywhere waits `d`.
  base::async::Sleep timer(Duration d) const { return base::async::sleep(d); }
  base::async::Handle handle() const { return runtime_->handle(); }
  void shutdown() { runtime_->shutdown_timeout(Duration::zero()); }

 private:
  std::shared_ptr<base::async::Runtime> runtime_;
};

}  // namespace kiln
