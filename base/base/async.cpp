#include "base/async.h"
#include "base/async_clock_testing.h"

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <random>
#include <thread>
#include <unordered_map>

namespace asio = boost::asio;

namespace base::async {

namespace {

thread_local detail::TaskCoreBase* tl_task = nullptr;
thread_local int64_t tl_running = 0;  // task runs in progress on this thread, nested ones too
thread_local std::weak_ptr<detail::RuntimeShared> tl_runtime;

void set_thread_name(const std::string& name) {
  std::string n = name.substr(0, 15);  // the kernel keeps 15 bytes
  pthread_setname_np(pthread_self(), n.c_str());
}

// ------------------------------------------------------------------------------------------
// Activity: scheduled or running tasks, blocking jobs and woken parked threads, process-wide.

std::atomic<int64_t> g_active{0};
// Activity at or below this level wakes idle waiters (raised by a waiter that runs work itself).
std::atomic<int64_t> g_idle_level{0};

// ------------------------------------------------------------------------------------------
// The clock and its timers.

struct TimerKey {
  Instant deadline;
  uint64_t seq;
  bool operator<(const TimerKey& o) const {
    return deadline != o.deadline ? deadline < o.deadline : seq < o.seq;
  }
};

class Timers {
 public:
  static Timers& get() {
    // Never destroyed: timers may be touched by threads still ending at process exit.
    static Timers* t = new Timers();
    return *t;
  }

  // The real time at which the clock reads `at`, while it runs.
  std::chrono::steady_clock::time_point real(Instant at) const {
    return std::chrono::steady_clock::time_point(at.time_since_epoch() -
                                                 Duration(offset_ns_.load(std::memory_order_relaxed)));
  }

  Instant now() {
    if (paused_.load(std::memory_order_acquire)) {
      return Instant(Duration(frozen_ns_.load(std::memory_order_acquire)));
    }
    return std::chrono::steady_clock::now() + Duration(offset_ns_.load(std::memory_order_relaxed));
  }

  void pause() {
    std::vector<std::weak_ptr<detail::TimerEntry>> locals;
    {
      std::lock_guard lock(m_);
      if (paused_) return;
      frozen_ns_ = now().time_since_epoch().count();
      paused_ = true;
      cv_.notify_all();
      locals.swap(locals_);
    }
    hand_back(locals);
  }

  // A sleep waiting on its runtime's own loop (Sleep::poll); pause() hands it back to the
  // timer thread, which alone follows a paused clock. False when the clock was paused since the
  // caller looked: the sleep then goes to the timer thread at once, or it would run on the wall
  // clock through the pause.
  bool add_local(const std::shared_ptr<detail::TimerEntry>& entry) {
    std::lock_guard lock(m_);
    if (paused_) return false;
    if (locals_.size() >= 2 * locals_kept_ + 16) {
      std::erase_if(locals_, [](const auto& w) { return w.expired(); });
      locals_kept_ = locals_.size();
    }
    locals_.push_back(entry);
    return true;
  }

  void resume() {
    std::lock_guard lock(m_);
    if (!paused_) return;
    offset_ns_ = frozen_ns_ - std::chrono::steady_clock::now().time_since_epoch().count();
    paused_ = false;
    cv_.notify_all();
  }

  bool paused() const { return paused_.load(); }

  void set_auto_advance(bool on) {
    std::lock_guard lock(m_);
    auto_advance_ = on;
    cv_.notify_all();
  }

  // Registers or refreshes the waker of `entry`; false when its deadline has already passed.
  bool arm(std::shared_ptr<detail::TimerEntry>& entry, Instant deadline, const Waker& waker);
  void disarm(const std::shared_ptr<detail::TimerEntry>& entry);

  void advance(Duration d, const std::function<void()>& settle,
               const std::function<bool()>& done);
  void wait_idle();
  std::vector<Instant> deadlines() {
    std::lock_guard lock(m_);
    std::vector<Instant> out;
    out.reserve(entries_.size());
    for (const auto& [key, entry] : entries_) out.push_back(key.deadline);
    return out;
  }
  void wait_idle_or(int64_t level, const std::function<bool()>& wake);
  void on_idle() {
    if (!paused_.load(std::memory_order_relaxed) && idle_waiters_.load() == 0) return;
    std::lock_guard lock(m_);
    cv_.notify_all();
    idle_cv_.notify_all();
  }

 private:
  Timers() {
    std::thread([this] { run(); }).detach();
  }
  void run();
  // Fires every timer due at or before `upto`, earliest first; returns the wakers in order.
  std::vector<Waker> take_due_locked(Instant upto);

  std::mutex m_;
  std::condition_variable cv_;       // the timer thread waits here
  std::condition_variable idle_cv_;  // wait_idle waits here
  std::atomic<bool> paused_{false};
  std::atomic<int64_t> frozen_ns_{0};
  std::atomic<int64_t> offset_ns_{0};
  std::atomic<int> idle_waiters_{0};
  bool auto_advance_ = false;
  uint64_t next_seq_ = 0;
  std::map<TimerKey, std::shared_ptr<detail::TimerEntry>> entries_;
  std::vector<std::weak_ptr<detail::TimerEntry>> locals_;
  std::size_t locals_kept_ = 0;
  static void hand_back(const std::vector<std::weak_ptr<detail::TimerEntry>>& locals);
};

}  // namespace

namespace detail {

struct TimerEntry {
  TimerKey key;
  Waker waker;
  bool fired = false;
  bool armed = false;
  // A sleep of a runtime's task while the clock runs: the runtime's own loop keeps its deadline
  // (see Sleep::poll); `waker` and `fired` are then under `local_m`. The loop's owner goes
  // after the timer.
  std::shared_ptr<RuntimeShared> loop_owner;
  std::unique_ptr<asio::steady_timer> local;
  std::mutex local_m;
  bool handed_back = false;  // under local_m: the clock was paused, the timer thread takes over
};

void activity_begin() { g_active.fetch_add(1, std::memory_order_acq_rel); }
void activity_end() {
  if (g_active.fetch_sub(1, std::memory_order_acq_rel) - 1 <= g_idle_level.load()) {
    Timers::get().on_idle();
  }
}
int64_t activity() { return g_active.load(std::memory_order_acquire); }
int64_t running_here() { return tl_running; }
void wait_idle_or(int64_t level, const std::function<bool()>& wake) {
  Timers::get().wait_idle_or(level, wake);
}
void notify_idle_waiters() { Timers::get().on_idle(); }

bool abort_requested() { return tl_task != nullptr && tl_task->aborted(); }

std::vector<LocalFrame>& local_stack() {
  thread_local std::vector<LocalFrame> stack;
  return stack;
}

const void* find_local(const void* key) {
  auto& s = local_stack();
  for (auto it = s.rbegin(); it != s.rend(); ++it) {
    if (it->key == key) return it->value;
  }
  return nullptr;
}

bool random_bit() {
  thread_local std::minstd_rand rng(
      std::random_device{}() ^ std::hash<std::thread::id>{}(std::this_thread::get_id()));
  return rng() & 1;
}

}  // namespace detail

namespace {

void Timers::hand_back(const std::vector<std::weak_ptr<detail::TimerEntry>>& locals) {
  for (const auto& weak : locals) {
    auto e = weak.lock();
    if (!e) continue;
    Waker w;
    {
      std::lock_guard lock(e->local_m);
      if (e->fired) continue;
      e->handed_back = true;
      w = std::move(e->waker);
    }
    w.wake();
  }
}

bool Timers::arm(std::shared_ptr<detail::TimerEntry>& entry, Instant deadline,
                 const Waker& waker) {
  // A waker let go of here may be a plain thread's parker's last one, whose end reports
  // activity and takes m_: it goes after the lock.
  Waker replaced;
  std::lock_guard lock(m_);
  if (entry && entry->fired) return false;
  if (now() >= deadline) {
    if (entry && entry->armed) {
      entries_.erase(entry->key);
      entry->armed = false;
    }
    return false;
  }
  if (!entry) {
    entry = std::make_shared<detail::TimerEntry>();
    entry->key = {deadline, next_seq_++};
    entry->armed = true;
    bool earliest = entries_.empty() || entry->key < entries_.begin()->first;
    entries_.emplace(entry->key, entry);
    if (earliest) cv_.notify_all();
  }
  if (!entry->waker.will_wake(waker)) {
    replaced = std::move(entry->waker);
    entry->waker = waker;
  }
  return true;
}

void Timers::disarm(const std::shared_ptr<detail::TimerEntry>& entry) {
  Waker dropped;  // let go of after the lock, as in arm()
  std::lock_guard lock(m_);
  if (entry->armed) {
    entries_.erase(entry->key);
    entry->armed = false;
  }
  dropped = std::move(entry->waker);
  entry->waker = Waker();
}

std::vector<Waker> Timers::take_due_locked(Instant upto) {
  std::vector<Waker> out;
  while (!entries_.empty() && entries_.begin()->first.deadline <= upto) {
    auto e = entries_.begin()->second;
    entries_.erase(entries_.begin());
    e->armed = false;
    e->fired = true;
    out.push_back(std::move(e->waker));
  }
  return out;
}

void Timers::run() {
  set_thread_name("base-timer");
  std::unique_lock lock(m_);
  for (;;) {
    if (entries_.empty()) {
      cv_.wait(lock);
      continue;
    }
    if (paused_) {
      if (auto_advance_ && g_active.load() == 0) {
        Instant next = entries_.begin()->first.deadline;
        if (next.time_since_epoch().count() > frozen_ns_) {
          frozen_ns_ = next.time_since_epoch().count();
        }
        auto wakers = take_due_locked(next);
        lock.unlock();
        for (auto& w : wakers) w.wake();
        wakers.clear();  // a waker's last owner may use timers itself: let go outside the lock
        lock.lock();
        continue;
      }
      cv_.wait(lock);
      continue;
    }
    Instant next = entries_.begin()->first.deadline;
    Instant now = this->now();
    if (now >= next) {
      auto wakers = take_due_locked(now);
      lock.unlock();
      for (auto& w : wakers) w.wake();
      wakers.clear();
      lock.lock();
      continue;
    }
    auto real = next - Duration(offset_ns_.load());
    cv_.wait_until(lock, real);
  }
}

void Timers::advance(Duration d, const std::function<void()>& settle,
                     const std::function<bool()>& done) {
  Instant target;
  {
    std::lock_guard lock(m_);
    target = now() + d;
  }
  for (;;) {
    std::vector<Waker> wakers;
    {
      std::lock_guard lock(m_);
      if (entries_.empty() || entries_.begin()->first.deadline > target) {
        if (target.time_since_epoch().count() > frozen_ns_) {
          frozen_ns_ = target.time_since_epoch().count();
        }
        break;
      }
      Instant next = entries_.begin()->first.deadline;
      if (next.time_since_epoch().count() > frozen_ns_) {
        frozen_ns_ = next.time_since_epoch().count();
      }
      wakers = take_due_locked(next);
    }
    for (auto& w : wakers) w.wake();
    // A plain thread's parker stays busy until its last waker is gone; holding these would
    // keep it busy and the settling wait would never return.
    wakers.clear();
    settle();
    if (done && done()) return;
  }
  settle();
}

void Timers::wait_idle() {
  idle_waiters_.fetch_add(1);
  {
    std::unique_lock lock(m_);
    idle_cv_.wait(lock, [] { return g_active.load() == 0; });
  }
  idle_waiters_.fetch_sub(1);
}

void Timers::wait_idle_or(int64_t level, const std::function<bool()>& wake) {
  int64_t before = g_idle_level.exchange(level);
  idle_waiters_.fetch_add(1);
  {
    std::unique_lock lock(m_);
    idle_cv_.wait(lock, [&] { return g_active.load() <= level || wake(); });
  }
  idle_waiters_.fetch_sub(1);
  g_idle_level.store(before);
}

}  // namespace

namespace clock {
Instant now() { return Timers::get().now(); }
void pause() { Timers::get().pause(); }
void resume() { Timers::get().resume(); }
bool paused() { return Timers::get().paused(); }
void advance(Duration d) {
  Timers::get().advance(d, [] { Timers::get().wait_idle(); }, nullptr);
}
void advance(Duration d, const std::function<void()>& settle, const std::function<bool()>& done) {
  Timers::get().advance(d, settle, done);
}
void set_auto_advance(bool on) { Timers::get().set_auto_advance(on); }
void wait_idle() { Timers::get().wait_idle(); }
std::vector<Instant> deadlines() { return Timers::get().deadlines(); }
}  // namespace clock

// ------------------------------------------------------------------------------------------
// Sleep and Interval

namespace {
asio::io_context* local_timer_loop(const Context& cx, std::shared_ptr<detail::RuntimeShared>& owner);
}  // namespace

Sleep& Sleep::operator=(Sleep&& o) noexcept {
  if (this != &o) {
    cancel();
    deadline_ = o.deadline_;
    entry_ = std::move(o.entry_);
  }
  return *this;
}

Sleep::~Sleep() { cancel(); }

void Sleep::cancel() {
  if (entry_ && !entry_->local) Timers::get().disarm(entry_);
  entry_.reset();  // a runtime's timer ends with its entry
}

void Sleep::reset(Instant deadline) {
  cancel();
  deadline_ = deadline;
}

std::optional<Unit> Sleep::poll(Context& cx) { return poll_with(cx, [] {}); }

template <class Midway>
std::optional<Unit> Sleep::poll_with(Context& cx, const Midway& midway) {
  auto& timers = Timers::get();
  if (entry_ && entry_->local) {
    Waker replaced;  // let go of after the lock, as in Timers::arm()
    {
      std::lock_guard lock(entry_->local_m);
      if (!entry_->fired && !entry_->handed_back) {
        if (!entry_->waker.will_wake(cx.waker)) {
          replaced = std::move(entry_->waker);
          entry_->waker = cx.waker;
        }
        return std::nullopt;
      }
    }
    const bool fired = entry_->fired;
    entry_.reset();
    if (fired) return Unit{};
  }
  if (!entry_) {
    // A task of a runtime, while the clock runs: the runtime's loop waits for the deadline
    // itself, one wake-up at it. The timer thread would be woken for every new earliest
    // deadline and again at it: a task that sleeps 10 ms at a time woke it 200 times a second.
    std::shared_ptr<detail::RuntimeShared> owner;
    if (asio::io_context* loop = local_timer_loop(cx, owner)) {
      if (timers.now() >= deadline_) return Unit{};
      auto entry = std::make_shared<detail::TimerEntry>();
      entry->waker = cx.waker;
      entry->loop_owner = std::move(owner);
      entry->local = std::make_unique<asio::steady_timer>(*loop, timers.real(deadline_));
      entry->local->async_wait([weak = std::weak_ptr(entry)](const boost::system::error_code& ec) {
        auto e = weak.lock();
        if (ec || !e) return;
        Waker w;
        {
          std::lock_guard lock(e->local_m);
          e->fired = true;
          w = std::move(e->waker);
        }
        w.wake();
      });
      midway();
      if (timers.add_local(entry)) {
        entry_ = std::move(entry);
        return std::nullopt;
      }
      // Paused meanwhile: the loop's timer ends with its entry, the timer thread takes over.
    }
  }
  if (!timers.arm(entry_, deadline_, cx.waker)) {
    entry_.reset();
    return Unit{};
  }
  return std::nullopt;
}

namespace clock {
std::optional<Unit> TimersPeer::poll_with_midway(Sleep& sleep, Context& cx,
                                                 const std::function<void()>& midway) {
  return sleep.poll_with(cx, midway);
}
}  // namespace clock

std::optional<Instant> Interval::poll_tick(Context& cx) {
  if (!sleep_.poll(cx)) return std::nullopt;
  Instant due = sleep_.deadline();
  Instant now = clock::now();
  sleep_.reset((now > due ? now : due) + period_);
  return due;
}

// ------------------------------------------------------------------------------------------
// Tasks

namespace detail {

void TaskCoreBase::wake() {
  uint8_t s = state_.load(std::memory_order_acquire);
  for (;;) {
    if (s == kIdle) {
      if (state_.compare_exchange_weak(s, kScheduled, std::memory_order_acq_rel)) {
        activity_begin();
        rt_->schedule(shared_from_this());
        return;
      }
    } else if (s == kRunning) {
      if (state_.compare_exchange_weak(s, kNotified, std::memory_order_acq_rel)) return;
    } else {
      return;  // already scheduled, notified or done
    }
  }
}

void TaskCoreBase::abort() {
  aborted_.store(true, std::memory_order_release);
  wake();
}

void TaskCoreBase::finish() {
  state_.store(kDone, std::memory_order_release);
  rt_->untrack(this);
  activity_end();
}

void TaskCoreBase::run() {
  uint8_t expected = kScheduled;
  if (!state_.compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel)) return;
  auto self = shared_from_this();
  TaskCoreBase* prev = tl_task;
  tl_task = this;
  ++tl_running;
  bool done = false;
  if (aborted()) {
    drop_future();
    complete_error(Error(Cancelled{}));
    done = true;
  } else {
    auto waker = Waker(self);
    Context cx{waker};
    try {
      done = poll_future(cx);
    } catch (const std::exception& e) {
      drop_future();
      complete_error(Error(Panicked{e.what()}));
      done = true;
    } catch (...) {
      drop_future();
      complete_error(Error(Panicked{"unknown exception"}));
      done = true;
    }
    // Aborted, or its runtime shut down while it ran (shutdown leaves the running task to us).
    if (!done && (aborted() || !rt_->accepting())) {
      drop_future();
      complete_error(Error(Cancelled{}));
      done = true;
    }
  }
  tl_task = prev;
  --tl_running;
  if (done) {
    finish();
    return;
  }
  expected = kRunning;
  if (state_.compare_exchange_strong(expected, kIdle, std::memory_order_acq_rel)) {
    activity_end();
    return;
  }
  // Woken while it ran: run again (the activity it holds carries over).
  state_.store(kScheduled, std::memory_order_release);
  rt_->schedule(std::move(self));
}

void TaskCoreBase::shutdown() {
  uint8_t prev = state_.exchange(kDone, std::memory_order_acq_rel);
  if (prev == kDone) return;
  TaskCoreBase* before = tl_task;
  tl_task = this;
  drop_future();
  tl_task = before;
  complete_error(Error(Cancelled{}));
  if (prev == kScheduled || prev == kNotified || prev == kRunning) activity_end();
}

Parker::~Parker() {
  if (counted_) activity_end();
}

void Parker::wake() {
  std::lock_guard lock(m_);
  if (notified_) return;
  notified_ = true;
  if (!counted_) {
    counted_ = true;
    activity_begin();
  }
  cv_.notify_one();
}

void Parker::busy_until_parked() {
  std::lock_guard lock(m_);
  if (!counted_) {
    counted_ = true;
    activity_begin();
  }
}

void Parker::park() {
  std::unique_lock lock(m_);
  if (!notified_ && counted_) {
    counted_ = false;
    activity_end();
  }
  cv_.wait(lock, [this] { return notified_; });
  notified_ = false;
}

// ------------------------------------------------------------------------------------------
// The runtime

namespace {

class BlockingPool : public std::enable_shared_from_this<BlockingPool> {
 public:
  BlockingPool(std::string name, int max, std::weak_ptr<RuntimeShared> owner)
      : name_(std::move(name)), max_(max), owner_(std::move(owner)) {}

  bool submit(std::function<void()> job) {
    std::lock_guard lock(m_);
    if (stop_) return false;
    jobs_.push_back(std::move(job));
    activity_begin();
    // Each idle thread takes one queued job: it counts as taken from the moment a job waits for
    // it, so a job beyond the idle ones gets a thread of its own.
    if (jobs_.size() <= static_cast<size_t>(idle_)) {
      cv_.notify_one();
    } else if (threads_ < max_) {
      ++threads_;
      std::thread([self = shared_from_this()] { self->work(); }).detach();
    }
    return true;
  }

  void shutdown(Duration limit) {
    std::unique_lock lock(m_);
    stop_ = true;
    cv_.notify_all();
    done_cv_.wait_for(lock, limit, [this] { return threads_ == 0; });
  }

 private:
  void work() {
    set_thread_name(name_);
    tl_runtime = owner_;
    std::unique_lock lock(m_);
    for (;;) {
      while (jobs_.empty() && !stop_) {
        ++idle_;
        bool woke = cv_.wait_for(lock, std::chrono::seconds(10),
                                 [this] { return !jobs_.empty() || stop_; });
        --idle_;
        if (!woke) break;
      }
      if (jobs_.empty()) break;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      activity_end();
      lock.lock();
    }
    --threads_;
    done_cv_.notify_all();
  }

  std::string name_;
  int max_;
  std::weak_ptr<RuntimeShared> owner_;
  std::mutex m_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> jobs_;
  int idle_ = 0;
  int threads_ = 0;
  bool stop_ = false;
};

// An io_context whose shutdown() (destroying queued handlers without running them) is reachable
// before its destructor.
class IoContext : public asio::io_context {
 public:
  using asio::io_context::io_context;
  using asio::io_context::shutdown;
};

class RuntimeImpl final : public RuntimeShared, public std::enable_shared_from_this<RuntimeImpl> {
 public:
  explicit RuntimeImpl(RuntimeOptions opt)
      : opt_(std::move(opt)), io_(opt_.workers), guard_(asio::make_work_guard(io_)) {}

  void start() {
    pool_ = std::make_shared<BlockingPool>(opt_.name, opt_.max_blocking,
                                           std::weak_ptr<RuntimeShared>(shared_from_this()));
    for (int i = 0; i < opt_.workers; ++i) {
      workers_.emplace_back([self = shared_from_this()] {
        set_thread_name(self->opt_.name);
        tl_runtime = self;
        self->io_.run();
        tl_runtime.reset();
      });
    }
  }

  void schedule(std::shared_ptr<TaskCoreBase> task) override {
    // Woken once we stopped accepting: it will never run, so it ends here, Cancelled, and gives
    // back its activity. Left to shutdown() it could be gone by then (a spawn whose handle was
    // dropped while we shut down), and its activity would keep a paused clock waiting for ever.
    // The lock keeps a wake on another thread (a timer's, say) from queueing a task once
    // shutdown() has emptied the queue: a queued task holds this runtime, which holds the queue.
    {
      std::lock_guard lock(tasks_m_);
      if (accepting_.load(std::memory_order_acquire)) {
        asio::post(io_, [t = std::move(task)] { t->run(); });
        return;
      }
    }
    task->shutdown();
  }

  bool accepting() const override { return accepting_.load(std::memory_order_acquire); }

  bool track(const std::shared_ptr<TaskCoreBase>& task) override {
    std::lock_guard lock(tasks_m_);
    if (!accepting_.load()) return false;
    live_.emplace(task.get(), task);
    return true;
  }

  void untrack(TaskCoreBase* task) override {
    std::lock_guard lock(tasks_m_);
    live_.erase(task);
  }

  bool run_blocking(std::function<void()> job) override {
    if (!accepting()) return false;
    return pool_->submit(std::move(job));
  }

  const std::string& name() const override { return opt_.name; }

  asio::io_context& loop() { return io_; }

  void shutdown(Duration limit) {
    {
      std::lock_guard lock(tasks_m_);
      if (!accepting_.exchange(false)) return;
    }
    guard_.reset();
    io_.stop();
    auto me = std::this_thread::get_id();
    bool detached = false;
    for (auto& t : workers_) {
      if (t.get_id() == me) {
        t.detach();  // shutting down from one of our own tasks: that thread unwinds by itself
        detached = true;
      } else if (t.joinable()) {
        t.join();
      }
    }
    std::vector<std::shared_ptr<TaskCoreBase>> live;
    {
      std::lock_guard lock(tasks_m_);
      for (auto& [_, w] : live_) {
        if (auto t = w.lock()) live.push_back(std::move(t));
      }
      live_.clear();
    }
    // A task of ours that shuts us down is still running on this thread: its frame is dropped
    // by run() once its poll returns, not under its feet here.
    for (auto& t : live) {
      if (t.get() != tl_task) t->shutdown();
    }
    live.clear();
    // Tasks woken before the stop still wait in the queue, each holding this runtime: dropped
    // unrun, or the runtime and its pool would keep each other alive. A thread of ours that is
    // still unwinding may yet take from the queue, so it is left alone then.
    if (!detached) io_.shutdown();
    pool_->shutdown(limit);
  }

 private:
  RuntimeOptions opt_;
  IoContext io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> workers_;
  std::shared_ptr<BlockingPool> pool_;
  std::atomic<bool> accepting_{true};
  std::mutex tasks_m_;
  std::unordered_map<TaskCoreBase*, std::weak_ptr<TaskCoreBase>> live_;
};

}  // namespace
}  // namespace detail

namespace {
// The loop of the runtime whose task is polled on this thread, when `cx` wakes that very task and
// the clock runs (a paused clock is followed by the timer thread alone).
asio::io_context* local_timer_loop(const Context& cx, std::shared_ptr<detail::RuntimeShared>& owner) {
  if (!tl_task || Timers::get().paused()) return nullptr;
  auto rt = tl_runtime.lock();
  auto* impl = dynamic_cast<detail::RuntimeImpl*>(rt.get());
  if (!impl || !impl->accepting()) return nullptr;
  if (!cx.waker.will_wake(Waker(tl_task->shared_from_this()))) return nullptr;
  owner = std::move(rt);
  return &impl->loop();
}
}  // namespace

Result<std::unique_ptr<Runtime>> Runtime::build(RuntimeOptions options) {
  if (options.workers < 1) return Error("a runtime needs at least one worker thread");
  try {
    auto rt = std::make_shared<detail::RuntimeImpl>(std::move(options));
    rt->start();
    return std::unique_ptr<Runtime>(new Runtime(rt));
  } catch (const std::exception& e) {
    return Error(e.what()).context("could not start the runtime");
  }
}

Runtime::~Runtime() { shutdown_timeout(Duration::zero()); }

void Runtime::shutdown_timeout(Duration limit) {
  static_cast<detail::RuntimeImpl&>(*rt_).shutdown(limit);
}

std::optional<Handle> Handle::current() {
  if (auto rt = tl_runtime.lock()) return Handle(std::move(rt));
  return std::nullopt;
}

const std::string& Handle::name() const { return rt_->name(); }

}  // namespace base::async
