/*
 * Runs posted closures one at a time on an async runtime with a single worker. Each post wraps its
 * closure in a coroutine that looks at the stopped flag and then marks this object as the current
 * thread while the closure runs. Start has to come first, since a post without a runtime is
 * dropped. Stop sets the flag before it takes the runtime down, and blocking calls build on
 * ordinary posts plus a claim that decides which side runs the function.
 */
#include "webrtc/thread.h"

#include <condition_variable>
#include <mutex>

#include "base/async.h"

namespace webrtc {

namespace async = base::async;

namespace {
thread_local Thread* current_thread = nullptr;
}  // namespace

struct Thread::Impl {
  std::string name = "Thread";
  std::mutex lock;
  std::unique_ptr<async::Runtime> runtime;
  // Never cleared once Stop has set it. Coroutines read it without the lock, hence the atomic.
  std::atomic<bool> stopped{false};
};

Thread::Thread() : impl_(std::make_shared<Impl>()) {}

Thread::~Thread() { Stop(); }

std::unique_ptr<Thread> Thread::Create() { return std::unique_ptr<Thread>(new Thread()); }

bool Thread::SetName(const std::string& name, const void*) {
  std::lock_guard lock(impl_->lock);
  if (impl_->runtime) return false;
  impl_->name = name;
  return true;
}

const std::string& Thread::name() const { return impl_->name; }

bool Thread::Start() {
  std::lock_guard lock(impl_->lock);
  if (impl_->runtime) return false;
  auto runtime = async::Runtime::build({.name = impl_->name, .workers = 1, .max_blocking = 1});
  if (!runtime.ok()) return false;
  impl_->runtime = std::move(*runtime);
  return true;
}

void Thread::Stop() {
  std::unique_ptr<async::Runtime> runtime;
  {
    std::lock_guard lock(impl_->lock);
    impl_->stopped = true;
    // Only the move happens under the lock. Shutting down with the lock held would block a running
    // task that posts, because posting takes the same lock.
    runtime = std::move(impl_->runtime);
  }
  if (runtime) runtime->shutdown_timeout(std::chrono::seconds(5));
}

bool Thread::IsCurrent() const { return current_thread == this; }

Thread* Thread::Current() { return current_thread; }

void Thread::PostTask(std::function<void()> task) {
  PostDelayedTask(std::move(task), std::chrono::microseconds(0));
}

void Thread::PostDelayedTask(std::function<void()> task, std::chrono::microseconds delay) {
  std::lock_guard lock(impl_->lock);
  if (!impl_->runtime || impl_->stopped) return;
  // The lambda captures nothing on purpose: a coroutine copies its parameters into its frame,
  // while captures would die with the lambda when this function returns. The shared Impl keeps the
  // flag readable for a task that wakes late.
  auto run = [](Thread* self, std::shared_ptr<Impl> impl, std::function<void()> fn,
                std::chrono::microseconds delay) -> async::Task<void> {
    if (delay.count() > 0) co_await async::sleep(delay);
    // Looked at after the sleep, so a task whose delay ends after Stop does not run.
    if (impl->stopped) co_return;
    Thread* outer = std::exchange(current_thread, self);
    fn();
    current_thread = outer;
  };
  (void)impl_->runtime->spawn(run(this, impl_, std::move(task), delay));
}

void Thread::PostRepeatingTask(std::function<std::optional<std::chrono::microseconds>()> step) {
  std::lock_guard lock(impl_->lock);
  if (!impl_->runtime || impl_->stopped) return;
  auto run = [](Thread* self, std::shared_ptr<Impl> impl,
                std::function<std::optional<std::chrono::microseconds>()> fn) -> async::Task<void> {
    for (;;) {
      if (impl->stopped) co_return;
      Thread* outer = std::exchange(current_thread, self);
      const auto delay = fn();
      current_thread = outer;
      if (!delay) co_return;
      // The pause starts when the step returns, so a step that takes 2 ms and answers 10 ms begins
      // about every 12 ms. An answer of zero runs the next step without suspending.
      if (delay->count() > 0) co_await async::sleep(*delay);
    }
  };
  (void)impl_->runtime->spawn(run(this, impl_, std::move(step)));
}

void Thread::BlockingCallImpl(const std::function<void()>& fn) {
  if (IsCurrent()) return fn();
  // Whoever claims the call runs it: the thread, or the caller once the thread has stopped.
  struct Call {
    std::mutex m;
    std::condition_variable cv;
    bool claimed = false, done = false;
  };
  auto call = std::make_shared<Call>();
  // `fn` is captured by reference, which holds because the caller leaves only after `done` or
  // after claiming the call itself. `call` is shared, as this closure may outlive the caller's
  // wait.
  PostTask([call, &fn] {
    {
      std::lock_guard lock(call->m);
      if (call->claimed) return;  // the caller ran it; `fn` may be gone
      call->claimed = true;
    }
    fn();
    std::lock_guard lock(call->m);
    call->done = true;
    call->cv.notify_one();
  });
  std::unique_lock lock(call->m);
  while (!call->done) {
    if (impl_->stopped && !call->claimed) {
      // A stopped thread runs nothing more, so nothing else runs as this thread now: the call
      // runs here. Giving up instead would hand the caller a result that was never made.
      call->claimed = true;
      lock.unlock();
      fn();
      return;
    }
    // Stop does not signal this condition variable, so the wait wakes every 50 ms to look at the
    // stopped flag.
    call->cv.wait_for(lock, std::chrono::milliseconds(50));
  }
}

}  // namespace webrtc
