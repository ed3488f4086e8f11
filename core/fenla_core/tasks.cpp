/*
 * Stops and awaits registered tasks through one shared map of entries. An entry leaves when its
 * task's guard is destroyed, which wakes wait_drained to look again. The mutex covers both the map
 * and the closed flag.
 */
#include "fenla_core/tasks.h"

namespace fenla_core::tasks {

const async::TaskLocal<Tasks> CURRENT;

Finished::~Finished() {
  auto inner = inner_.lock();
  // A moved-from guard holds an empty pointer, so only the last holder erases the entry.
  if (!inner) return;
  {
    std::lock_guard lock(inner->m);
    inner->state.handles.erase(id_);
  }
  inner->task_ended.notify_one();
}

void Tasks::cancel() const {
  std::lock_guard lock(inner_->m);
  inner_->state.closed = true;
  for (auto& [id, handle] : inner_->state.handles) {
    // An entry without a handle belongs to a spawn still under way, which finds the flag set under
    // this lock and aborts its own task.
    if (handle) handle->abort();
  }
  inner_->cancelled.notify_waiters();
}

async::Task<void> Tasks::wait_drained() const {
  auto inner = inner_;
  for (;;) {
    auto ended = inner->task_ended.notified();
    {
      std::lock_guard lock(inner->m);
      if (inner->state.handles.empty()) co_return;
    }
    co_await std::move(ended);
  }
}

async::Task<void> Tasks::wait_cancelled() const {
  auto inner = inner_;
  auto woken = inner->cancelled.notified();  // before reading the flag, so no cancel is missed
  {
    std::lock_guard lock(inner->m);
    if (inner->state.closed) co_return;
  }
  co_await std::move(woken);
}

bool Tasks::closed() const {
  std::lock_guard lock(inner_->m);
  return inner_->state.closed;
}

size_t Tasks::len() const {
  std::lock_guard lock(inner_->m);
  return inner_->state.handles.size();
}

}  // namespace fenla_core::tasks
