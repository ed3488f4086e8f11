// The registry through which every engine task starts, so that the engine can stop them all at
// once and wait until every one of them has really ended.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/async.h"
#include "base/channel.h"
#include "base/sync.h"

namespace fenla_core::tasks {

namespace async = base::async;

struct Inner {
  explicit Inner(async::Handle rt) : runtime(std::move(rt)) {}

  async::Handle runtime;
  struct State {
    uint64_t next_id = 0;
    std::map<uint64_t, std::optional<async::AbortHandle>> handles;
    bool closed = false;
  };
  std::mutex m;
  State state;
  async::Notify task_ended;  // one pending wake-up survives when nobody waits
  async::Notify cancelled;   // wakes current waiters only
};

// Removes its task's entry when the task's future is dropped, however it ended.
class Finished {
 public:
  Finished(std::weak_ptr<Inner> inner, uint64_t id) : inner_(std::move(inner)), id_(id) {}
  Finished(Finished&& o) noexcept : inner_(std::move(o.inner_)), id_(o.id_) {}
  Finished& operator=(Finished&&) = delete;
  ~Finished();

 private:
  std::weak_ptr<Inner> inner_;
  uint64_t id_;
};

class Tasks;
// The registry of the task being polled on this thread.
extern const async::TaskLocal<Tasks> CURRENT;

// A cheap handle; every clone refers to the same registry. Thread-safe.
class Tasks {
 public:
  explicit Tasks(async::Handle runtime) : inner_(std::make_shared<Inner>(std::move(runtime))) {}

  // Starts `fut` as a registered task; on a closed registry the future is dropped unpolled and
  // the returned handle reports cancellation.
  template <async::Pollable F>
  async::JoinHandle<async::PollOutput<F>> spawn(F fut) const;

  // Closes the registry for good and aborts every registered task; does not wait.
  void cancel() const;
  // Completes once no registered task is left.
  async::Task<void> wait_drained() const;
  // Completes once the registry is closed.
  async::Task<void> wait_cancelled() const;

  bool closed() const;
  size_t len() const;
  const std::shared_ptr<Inner>& inner() const { return inner_; }

 private:
  template <async::Pollable F>
  struct Wrapper {
    // Members go in reverse order at destruction: the caller's future before the guard.
    Finished guard;
    async::oneshot::Receiver<async::Unit> start;
    bool started = false;
    F fut;

    std::optional<async::PollOutput<F>> poll(async::Context& cx) {
      if (!started) {
        // A dropped start signal counts as a start: the abort, if any, comes first.
        if (!start.poll(cx)) return std::nullopt;
        started = true;
      }
      return fut.poll(cx);
    }
  };

  std::shared_ptr<Inner> inner_;
};

// Spawns in the registry of the task that calls it; calling it outside a registered task is a
// programming error.
template <async::Pollable F>
async::JoinHandle<async::PollOutput<F>> spawn(F fut) {
  const Tasks* current = CURRENT.try_get();
  if (!current) std::terminate();
  return current->spawn(std::move(fut));
}

template <async::Pollable F>
async::JoinHandle<async::PollOutput<F>> Tasks::spawn(F fut) const {
  using Out = async::PollOutput<F>;
  uint64_t id;
  {
    std::lock_guard lock(inner_->m);
    if (inner_->state.closed) return async::JoinHandle<Out>::cancelled();
    id = ++inner_->state.next_id;
    inner_->state.handles.emplace(id, std::nullopt);
  }
  auto [start_tx, start_rx] = async::oneshot::channel<async::Unit>();
  auto jh = inner_->runtime.spawn(CURRENT.scope(
      *this, Wrapper<F>{Finished(inner_, id), std::move(start_rx), false, std::move(fut)}));
  std::lock_guard lock(inner_->m);
  auto it = inner_->state.handles.find(id);
  if (it != inner_->state.handles.end()) it->second = jh.abort_handle();
  if (inner_->state.closed) {
    jh.abort();
    // start_tx goes unsent with this scope.
  } else {
    start_tx.send(async::Unit{});
  }
  return jh;
}

}  // namespace fenla_core::tasks
