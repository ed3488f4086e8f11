/*
 * Runs closures posted from other threads on one owner thread, and lets runtime tasks be driven
 * through such a queue. A counted closure holds one unit of the shared activity count until it has
 * run and its captures are gone, and the idle waits measure that count. The runtime half wraps
 * each task in a closure, hands it to its post function, and tracks live tasks so that shutdown
 * can end them.
 */
#include "base/main_queue.h"

#include <unordered_map>

namespace base::async {

// Units of closures that never ran are given back, or idle waits elsewhere would not end.
MainQueue::~MainQueue() {
  std::lock_guard lock(m_);
  for (auto& item : items_) {
    if (item.counted) detail::activity_end();
  }
}

void MainQueue::post(std::function<void()> fn, bool counted) {
  // The unit is taken before the closure becomes visible, so the owner thread cannot run it and
  // end a unit not yet begun.
  if (counted) detail::activity_begin();
  {
    std::lock_guard lock(m_);
    items_.push_back({std::move(fn), counted});
  }
  cv_.notify_all();
  detail::notify_idle_waiters();
}

bool MainQueue::empty() const {
  std::lock_guard lock(m_);
  return items_.empty();
}

bool MainQueue::run_pending() {
  bool ran = false;
  for (;;) {
    Item item;
    {
      std::lock_guard lock(m_);
      if (items_.empty()) return ran;
      item = std::move(items_.front());
      items_.pop_front();
    }
    ran = true;
    // A counted closure holds its unit while it runs, like a task does.
    ++depth_;
    item.fn();
    --depth_;
    // Captures are destroyed while the unit is still held, so work their destructors start is not
    // missed by an idle wait.
    item.fn = nullptr;
    if (item.counted) detail::activity_end();
  }
}

void MainQueue::run_until_idle(const std::function<bool()>& done) {
  for (;;) {
    run_pending();
    if (done && done()) return;
    // Work running around this call on this thread holds activity that never ends meanwhile.
    int64_t level = depth_ + detail::running_here();
    // Called from inside one counted closure with no task around it, level is 1: waiting for 0
    // would hang, since that unit ends only after this returns.
    detail::wait_idle_or(level, [&] { return !empty() || (done && done()); });
    if (empty() && detail::activity() <= level) return;
  }
}

void MainQueue::advance(Duration d, const std::function<bool()>& done) {
  run_until_idle(done);
  if (done && done()) return;
  clock::advance(
      d, [&] { run_until_idle(done); }, done);
}

bool MainQueue::run_until(const std::function<bool()>& done,
                          std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    run_pending();
    if (done()) return true;
    std::unique_lock lock(m_);
    // The wait ends on a post or at the deadline, so a done() that turns true without a post is
    // noticed only then.
    if (!cv_.wait_until(lock, deadline, [&] { return !items_.empty(); })) return done();
  }
}

}  // namespace base::async

namespace base::async {
namespace {

class QueueShared final : public detail::RuntimeShared {
 public:
  QueueShared(std::string name, std::function<void(std::function<void()>)> post)
      : name_(std::move(name)), post_(std::move(post)) {}

  void schedule(std::shared_ptr<detail::TaskCoreBase> task) override {
    if (!accepting()) return;  // shutdown() drops it
    // A closure dropped unrun (its queue went away) still ends the task and its activity.
    struct Pending {
      std::shared_ptr<detail::TaskCoreBase> t;
      ~Pending() {
        if (t) t->shutdown();
      }
    };
    auto p = std::make_shared<Pending>();
    p->t = std::move(task);
    post_([p] {
      if (auto t = std::exchange(p->t, nullptr)) t->run();
    });
  }
  bool accepting() const override { return accepting_.load(); }
  bool track(const std::shared_ptr<detail::TaskCoreBase>& task) override {
    std::lock_guard lock(m_);
    // Checked under the lock that shutdown() holds to clear the flag, so a task is either refused
    // here or found in live_ there.
    if (!accepting_.load()) return false;
    live_.emplace(task.get(), task);
    return true;
  }
  void untrack(detail::TaskCoreBase* task) override {
    std::lock_guard lock(m_);
    live_.erase(task);
  }
  bool run_blocking(std::function<void()>) override { return false; }
  const std::string& name() const override { return name_; }

  void shutdown() {
    std::vector<std::shared_ptr<detail::TaskCoreBase>> live;
    {
      std::lock_guard lock(m_);
      if (!accepting_.exchange(false)) return;
      for (auto& [_, w] : live_) {
        if (auto t = w.lock()) live.push_back(std::move(t));
      }
      live_.clear();
    }
    // Runs without m_, because ending a task may lead to untrack(), which locks it.
    for (auto& t : live) t->shutdown();
  }

 private:
  std::string name_;
  std::function<void(std::function<void()>)> post_;
  std::atomic<bool> accepting_{true};
  std::mutex m_;
  std::unordered_map<detail::TaskCoreBase*, std::weak_ptr<detail::TaskCoreBase>> live_;
};

}  // namespace

QueueRuntime::QueueRuntime(std::string name, std::function<void(std::function<void()>)> post)
    : shared_(std::make_shared<QueueShared>(std::move(name), std::move(post))) {}

QueueRuntime::~QueueRuntime() { shutdown(); }

void QueueRuntime::shutdown() { static_cast<QueueShared&>(*shared_).shutdown(); }

}  // namespace base::async
