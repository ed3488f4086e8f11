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
  auto run = [](Thread* self, std::shared_ptr<Impl> impl, std::function<void()> fn,
                std::chrono::microseconds delay) -> async::Task<void> {
    if (delay.count() > 0) co_await async::sleep(delay);
    if (impl->stopped) co_return;
    Thread* outer = std::exchange(current_thread, self);
    fn();
    current_thread = outer;
  };
  (void)impl_->runtime->spawn(run(this, impl_, std::move(task), delay));
}

void Thread::BlockingCallImpl(const std::function<void()>& fn) {
  if (IsCurrent()) return fn();
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  PostTask([&] {
    fn();
    std::lock_guard lock(m);
    done = true;
    cv.notify_one();
  });
  std::unique_lock lock(m);
  // A stopped thread runs nothing: give up rather than wait for ever.
  while (!done && !impl_->stopped) cv.wait_for(lock, std::chrono::milliseconds(50));
}

}  // namespace webrtc
