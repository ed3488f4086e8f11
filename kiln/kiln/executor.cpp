/*
 * Connects task runtimes to the main thread's queue and starts a two-worker runtime for background
 * work. Foreground tasks post through a MainThread into its queue, which a dispatcher callback or
 * a run_until call then drains. Both run_until methods share one helper that handles paused and
 * running clocks.
 */
#include "kiln/executor.h"

#include <cstdio>
#include <cstdlib>

#include "kiln/platform.h"

namespace kiln {

namespace {
// A paused clock is moved on while the queue runs; a running one is waited for.
bool run_queue_until(base::async::MainQueue& queue, const std::function<bool()>& done,
                     Duration limit) {
  if (base::async::clock::paused()) {
    queue.advance(limit, done);
    // Asked again, since the clock can reach the limit with the condition still unmet.
    return done();
  }
  return queue.run_until(done, std::chrono::steady_clock::now() + limit);
}
}  // namespace

bool QueueMainThread::run_until(const std::function<bool()>& done, Duration limit) {
  return run_queue_until(queue_, done, limit);
}

DispatcherMainThread::DispatcherMainThread(std::shared_ptr<Dispatcher> dispatcher)
    : dispatcher_(std::move(dispatcher)) {}

void DispatcherMainThread::post(std::function<void()> fn) {
  queue_->post(std::move(fn));
  // Posts share a pending drain: three made before it runs queue three functions but one
  // dispatcher callback.
  if (drain_posted_->exchange(true)) return;
  std::weak_ptr<base::async::MainQueue> weak = queue_;
  dispatcher_->post([weak, flag = drain_posted_] {
    // Cleared before the queue runs, so a post made during the drain schedules another.
    flag->store(false);
    if (auto q = weak.lock()) q->run_pending();
  });
}

bool DispatcherMainThread::is_main_thread() const { return dispatcher_->is_main_thread(); }

bool DispatcherMainThread::run_until(const std::function<bool()>& done, Duration limit) {
  return run_queue_until(*queue_, done, limit);
}

// The runtime's hook keeps a bare pointer, so main_ must be set first and outlive every post.
ForegroundExecutor::ForegroundExecutor(std::shared_ptr<MainThread> main)
    : main_(std::move(main)),
      runtime_(std::make_shared<base::async::QueueRuntime>(
          "kiln-main", [m = main_.get()](std::function<void()> fn) { m->post(std::move(fn)); })) {}

BackgroundExecutor::BackgroundExecutor() {
  auto rt = base::async::Runtime::build({.name = "kiln-bg", .workers = 2});
  if (!rt.ok()) {
    std::fprintf(stderr, "kiln: cannot start the background executor: %s\n",
                 rt.error().to_string().c_str());
    std::abort();
  }
  runtime_ = std::move(*rt);
}

}  // namespace kiln
