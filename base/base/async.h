// The asynchronous runtime: lazily started coroutine tasks polled by named worker threads.
//
// Work is a "pollable": any object with `std::optional<R> poll(Context&)`. A pollable that is
// not ready stores the context's waker and returns std::nullopt; waking re-polls it. Coroutines
// (`Task<T>`) are pollables too, and `co_await` accepts any pollable, so select, timeout and
// channels compose the same way whether they wait on a timer, a socket or another task.
//
// Every co_await is a suspension point: a task that has been aborted stops at the next one and
// its coroutine frames are destroyed, which runs the destructors of everything they hold.
//
// GCC 12 gets two coroutine forms wrong; write around them:
// - `if (co_await e) co_return x;` may leave the coroutine unfinished: await into a local first.
// - a temporary inside a co_await expression can be destroyed twice: a lambda that captures a
//   shared_ptr passed by value, or a braced aggregate (`f(Target{ptr})`), even when moved. Name
//   it before the co_await and pass the named value.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <coroutine>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace base::async {

using Duration = std::chrono::nanoseconds;
using Instant = std::chrono::steady_clock::time_point;

// The value of a pollable that produces nothing.
struct Unit {
  bool operator==(const Unit&) const = default;
};
template <class T>
using Out = std::conditional_t<std::is_void_v<T>, Unit, T>;

// ---------------------------------------------------------------------------------------------
// Wakers

class WakeTarget {
 public:
  virtual ~WakeTarget() = default;
  virtual void wake() = 0;
};

class Waker {
 public:
  Waker() = default;
  explicit Waker(std::shared_ptr<WakeTarget> target) : target_(std::move(target)) {}
  void wake() const {
    if (target_) target_->wake();
  }
  bool will_wake(const Waker& other) const { return target_ == other.target_; }
  explicit operator bool() const { return target_ != nullptr; }

 private:
  std::shared_ptr<WakeTarget> target_;
};

struct Context {
  const Waker& waker;
};

template <class P>
concept Pollable = requires(P& p, Context& cx) {
  { p.poll(cx) };
  typename decltype(p.poll(cx))::value_type;
};

template <Pollable P>
using PollOutput = typename decltype(std::declval<P&>().poll(std::declval<Context&>()))::value_type;

namespace detail {
// True while the task being polled on this thread has been aborted; checked at every co_await.
bool abort_requested();
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Task<T>: a lazily started coroutine.

template <class T>
class Task;

namespace detail {

struct PromiseBase;

template <class A>
struct PollAwaiter {
  using P = std::remove_reference_t<A>;
  using R = PollOutput<P>;

  A pollable;
  PromiseBase* promise;
  std::optional<R> result;

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<>) noexcept;
  R await_resume() { return std::move(*result); }

  static bool poll_fn(void* self, Context& cx) {
    auto* me = static_cast<PollAwaiter*>(self);
    auto r = me->pollable.poll(cx);
    if (!r) return false;
    me->result.emplace(std::move(*r));
    return true;
  }
};

struct PromiseBase {
  void* awaiting = nullptr;
  bool (*awaiting_poll)(void*, Context&) = nullptr;
  std::exception_ptr error;

  std::suspend_always initial_suspend() noexcept { return {}; }
  std::suspend_always final_suspend() noexcept { return {}; }
  void unhandled_exception() { error = std::current_exception(); }

  template <class A>
    requires Pollable<std::remove_reference_t<A>>
  PollAwaiter<A> await_transform(A&& a) {
    return PollAwaiter<A>{std::forward<A>(a), this, std::nullopt};
  }
};

template <class A>
void PollAwaiter<A>::await_suspend(std::coroutine_handle<>) noexcept {
  promise->awaiting = this;
  promise->awaiting_poll = &PollAwaiter::poll_fn;
}

// Unwraps Unit back to void for `co_await` on a Task<void>.
template <class T>
struct VoidAwaiter;

template <class T>
struct TaskPromise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object();
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
};

template <>
struct TaskPromise<void> : PromiseBase {
  bool returned = false;
  Task<void> get_return_object();
  void return_void() { returned = true; }
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::TaskPromise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  Task() = default;
  explicit Task(Handle h) : h_(h) {}
  Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { reset(); }

  bool valid() const { return bool(h_); }

  std::optional<Out<T>> poll(Context& cx) {
    auto& pr = h_.promise();
    for (;;) {
      if (detail::abort_requested()) return std::nullopt;
      if (pr.awaiting) {
        if (!pr.awaiting_poll(pr.awaiting, cx)) return std::nullopt;
        pr.awaiting = nullptr;
      }
      h_.resume();
      if (h_.done()) {
        if (pr.error) std::rethrow_exception(pr.error);
        if constexpr (std::is_void_v<T>) {
          return Unit{};
        } else {
          return std::move(*pr.value);
        }
      }
    }
  }

 private:
  void reset() {
    if (h_) h_.destroy();
    h_ = {};
  }
  Handle h_;
};

namespace detail {
template <class T>
Task<T> TaskPromise<T>::get_return_object() {
  return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}
inline Task<void> TaskPromise<void>::get_return_object() {
  return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}
}  // namespace detail

// `co_await` on a Task<void> yields Unit; callers simply ignore it.

// Wraps a callable returning a pollable so that it starts only when first polled.
template <Pollable P>
Task<PollOutput<P>> into_task(P p) {
  co_return co_await std::move(p);
}

// A pollable that is ready at once with `value`.
template <class T>
struct Ready {
  std::optional<T> value;
  std::optional<T> poll(Context&) { return std::move(value); }
};

// A pollable that is never ready.
struct Pending {
  std::optional<Unit> poll(Context&) { return std::nullopt; }
};

// Polls `p` once with a waker that does nothing: its output if it was ready, without waiting.
template <Pollable P>
std::optional<PollOutput<P>> poll_once(P& p) {
  Waker none;
  Context cx{none};
  return p.poll(cx);
}

// Yields once to let other tasks run.
class YieldNow {
 public:
  std::optional<Unit> poll(Context& cx) {
    if (yielded_) return Unit{};
    yielded_ = true;
    cx.waker.wake();
    return std::nullopt;
  }

 private:
  bool yielded_ = false;
};
inline YieldNow yield_now() { return {}; }

// ---------------------------------------------------------------------------------------------
// Task-local values: set for the duration of every poll of a scoped pollable, so nested spawns
// and calls made while it runs can read it.

namespace detail {
struct LocalFrame {
  const void* key;
  const void* value;
};
std::vector<LocalFrame>& local_stack();
const void* find_local(const void* key);
}  // namespace detail

template <class T>
class TaskLocal {
 public:
  template <Pollable P>
  class Scoped {
   public:
    Scoped(const TaskLocal* key, T value, P inner)
        : key_(key), value_(std::move(value)), inner_(std::move(inner)) {}
    std::optional<PollOutput<P>> poll(Context& cx) {
      auto& stack = detail::local_stack();
      stack.push_back({key_, &value_});
      struct Pop {
        std::vector<detail::LocalFrame>& s;
        ~Pop() { s.pop_back(); }
      } pop{stack};
      return inner_.poll(cx);
    }

   private:
    const TaskLocal* key_;
    T value_;
    P inner_;
  };

  // Runs `inner` with this local set to `value`.
  template <Pollable P>
  Scoped<P> scope(T value, P inner) const {
    return Scoped<P>(this, std::move(value), std::move(inner));
  }
  // The value of the innermost scope being polled on this thread, if any.
  const T* try_get() const { return static_cast<const T*>(detail::find_local(this)); }
};

// ---------------------------------------------------------------------------------------------
// Combinators

// Polls both; the first to be ready wins and the other is dropped. When both are ready at the
// same poll, which one wins is drawn at random, so neither side can starve the other.
namespace detail {
bool random_bit();
}

template <Pollable A, Pollable B>
class Select {
 public:
  using Output = std::variant<PollOutput<A>, PollOutput<B>>;
  Select(A a, B b) : a_(std::move(a)), b_(std::move(b)) {}
  std::optional<Output> poll(Context& cx) {
    if (detail::random_bit()) {
      if (auto r = a_.poll(cx)) return Output(std::in_place_index<0>, std::move(*r));
      if (auto r = b_.poll(cx)) return Output(std::in_place_index<1>, std::move(*r));
    } else {
      if (auto r = b_.poll(cx)) return Output(std::in_place_index<1>, std::move(*r));
      if (auto r = a_.poll(cx)) return Output(std::in_place_index<0>, std::move(*r));
    }
    return std::nullopt;
  }

 private:
  A a_;
  B b_;
};
template <Pollable A, Pollable B>
Select<A, B> select(A a, B b) {
  return Select<A, B>(std::move(a), std::move(b));
}

// Waits for every pollable of the list; yields their outputs in order.
template <Pollable P>
class JoinAll {
 public:
  explicit JoinAll(std::vector<P> items) : items_(std::move(items)), out_(items_.size()) {}
  std::optional<std::vector<PollOutput<P>>> poll(Context& cx) {
    bool all = true;
    for (size_t i = 0; i < items_.size(); ++i) {
      if (out_[i]) continue;
      if (auto r = items_[i].poll(cx)) {
        out_[i].emplace(std::move(*r));
      } else {
        all = false;
      }
    }
    if (!all) return std::nullopt;
    std::vector<PollOutput<P>> v;
    v.reserve(out_.size());
    for (auto& o : out_) v.push_back(std::move(*o));
    return v;
  }

 private:
  std::vector<P> items_;
  std::vector<std::optional<PollOutput<P>>> out_;
};
template <Pollable P>
JoinAll<P> join_all(std::vector<P> items) {
  return JoinAll<P>(std::move(items));
}

// ---------------------------------------------------------------------------------------------
// Time. Every timer reads one process-wide clock, which tests can pause and advance.

namespace clock {
// The current instant of the shared clock.
Instant now();
// Freezes the clock; from now on time moves only through advance() (or auto-advance).
void pause();
// Lets the clock run with the wall clock again, from where it stands.
void resume();
bool paused();
// Moves a paused clock forward by `d`, firing due timers one deadline at a time in deadline
// order and letting the tasks they wake settle before the next deadline. Call it from a thread
// that is not a runtime worker.
void advance(Duration d);
// While paused: when every task of every runtime is idle and a timer is pending, jump to the
// earliest deadline by itself.
void set_auto_advance(bool on);
// Blocks the calling plain thread until no task of any runtime is scheduled or running.
void wait_idle();
// advance() for a thread that owns a queue of its own (see base/main_queue.h): `settle` takes
// the place of the idle wait after each deadline, and the advance stops early, at the last
// deadline it fired, once `done` holds.
void advance(Duration d, const std::function<void()>& settle,
             const std::function<bool()>& done = nullptr);

// Test helper: pauses the clock for its lifetime.
class PauseGuard {
 public:
  explicit PauseGuard(bool auto_advance = false) {
    pause();
    set_auto_advance(auto_advance);
  }
  ~PauseGuard() {
    set_auto_advance(false);
    resume();
  }
  PauseGuard(const PauseGuard&) = delete;
  PauseGuard& operator=(const PauseGuard&) = delete;
};
class TimersPeer;  // tests' access, see base/async_clock_testing.h
}  // namespace clock

namespace detail {
struct TimerEntry;
}

// Ready once the clock reaches its deadline.
class Sleep {
 public:
  explicit Sleep(Instant deadline) : deadline_(deadline) {}
  Sleep(Sleep&& o) noexcept : deadline_(o.deadline_), entry_(std::move(o.entry_)) {}
  Sleep& operator=(Sleep&& o) noexcept;
  ~Sleep();

  Instant deadline() const { return deadline_; }
  void reset(Instant deadline);
  std::optional<Unit> poll(Context& cx);

 private:
  friend class clock::TimersPeer;
  // poll(), running `midway` between its look at the running clock and its hand-over to the
  // runtime's loop; poll() runs nothing there.
  template <class Midway>
  std::optional<Unit> poll_with(Context& cx, const Midway& midway);
  void cancel();
  Instant deadline_;
  std::shared_ptr<detail::TimerEntry> entry_;
};

inline Sleep sleep_until(Instant deadline) { return Sleep(deadline); }
inline Sleep sleep(Duration d) { return Sleep(clock::now() + d); }

// Ticks at a fixed period; the first tick is ready at once. A tick taken late delays the ones
// after it (the next tick is one period after the late one), so ticks never bunch up.
class Interval {
 public:
  explicit Interval(Duration period, Instant start = clock::now())
      : period_(period), sleep_(start) {}

  class Tick {
   public:
    explicit Tick(Interval* iv) : iv_(iv) {}
    std::optional<Instant> poll(Context& cx) { return iv_->poll_tick(cx); }

   private:
    Interval* iv_;
  };
  // The next tick; yields the instant it was due.
  Tick tick() { return Tick(this); }
  std::optional<Instant> poll_tick(Context& cx);
  Duration period() const { return period_; }

 private:
  Duration period_;
  Sleep sleep_;
};
inline Interval interval(Duration period) { return Interval(period); }

// The inner pollable's output, or std::nullopt once `d` has passed first.
template <Pollable P>
class Timeout {
 public:
  Timeout(P inner, Instant deadline) : inner_(std::move(inner)), sleep_(deadline) {}
  std::optional<std::optional<PollOutput<P>>> poll(Context& cx) {
    if (auto r = inner_.poll(cx)) return std::optional<PollOutput<P>>(std::move(*r));
    if (sleep_.poll(cx)) return std::optional<PollOutput<P>>(std::nullopt);
    return std::nullopt;
  }

 private:
  P inner_;
  Sleep sleep_;
};
template <Pollable P>
Timeout<P> timeout(Duration d, P inner) {
  return Timeout<P>(std::move(inner), clock::now() + d);
}

// ---------------------------------------------------------------------------------------------
// Tasks on a runtime

// A join error: the task was aborted (or its runtime shut down) before it completed.
struct Cancelled {
  std::string message() const { return "task was cancelled"; }
};
// A join error: the task's body threw.
struct Panicked {
  std::string what;
  std::string message() const { return "task panicked: " + what; }
};

namespace detail {

class RuntimeShared;

template <class T>
struct JoinState {
  std::mutex m;
  std::optional<Result<T>> result;
  Waker waiter;
  bool taken = false;

  void complete(Result<T> r) {
    Waker w;
    {
      std::lock_guard lock(m);
      if (result) return;
      result.emplace(std::move(r));
      w = std::move(waiter);
    }
    w.wake();
  }
};

class TaskCoreBase : public WakeTarget, public std::enable_shared_from_this<TaskCoreBase> {
 public:
  explicit TaskCoreBase(std::shared_ptr<RuntimeShared> rt) : rt_(std::move(rt)) {}
  void wake() override;
  void abort();
  void run();
  // Drops the future without polling it again: used at abort and at runtime shutdown.
  void shutdown();
  bool is_finished() const { return state_.load(std::memory_order_acquire) == kDone; }
  bool aborted() const { return aborted_.load(std::memory_order_acquire); }

 protected:
  // Polls the future; true when it completed (the output is stored).
  virtual bool poll_future(Context& cx) = 0;
  virtual void drop_future() = 0;
  virtual void complete_error(Error e) = 0;

 private:
  enum : uint8_t { kIdle, kScheduled, kRunning, kNotified, kDone };
  void finish();
  std::shared_ptr<RuntimeShared> rt_;
  std::atomic<uint8_t> state_{kIdle};
  std::atomic<bool> aborted_{false};
  friend class RuntimeShared;
};

template <class T, Pollable F>
class TaskCore final : public TaskCoreBase {
 public:
  TaskCore(std::shared_ptr<RuntimeShared> rt, F fut, std::shared_ptr<JoinState<T>> join)
      : TaskCoreBase(std::move(rt)), fut_(std::move(fut)), join_(std::move(join)) {}

 protected:
  bool poll_future(Context& cx) override {
    auto r = fut_->poll(cx);
    if (!r) return false;
    fut_.reset();
    if constexpr (std::is_void_v<T>) {
      join_->complete(Result<void>());
    } else {
      join_->complete(Result<T>(std::move(*r)));
    }
    return true;
  }
  void drop_future() override { fut_.reset(); }
  void complete_error(Error e) override { join_->complete(Result<T>(std::move(e))); }

 private:
  std::optional<F> fut_;
  std::shared_ptr<JoinState<T>> join_;
};

}  // namespace detail

// Stops a task at its next suspension point; the task's join reports Cancelled.
class AbortHandle {
 public:
  AbortHandle() = default;
  explicit AbortHandle(std::shared_ptr<detail::TaskCoreBase> core) : core_(std::move(core)) {}
  void abort() const {
    if (core_) core_->abort();
  }
  bool is_finished() const { return !core_ || core_->is_finished(); }

 private:
  std::shared_ptr<detail::TaskCoreBase> core_;
};

// Awaiting yields the task's output, or Cancelled / Panicked. Dropping it detaches the task.
template <class T>
class [[nodiscard]] JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(std::shared_ptr<detail::JoinState<T>> join, AbortHandle abort)
      : join_(std::move(join)), abort_(std::move(abort)) {}

  std::optional<Result<T>> poll(Context& cx) {
    std::lock_guard lock(join_->m);
    if (join_->result) {
      join_->taken = true;
      return std::move(*join_->result);
    }
    join_->waiter = cx.waker;
    return std::nullopt;
  }
  // A handle of work that was refused before it ran: awaiting it reports Cancelled.
  static JoinHandle cancelled() {
    auto join = std::make_shared<detail::JoinState<T>>();
    join->complete(Result<T>(Error(Cancelled{})));
    return JoinHandle(std::move(join), AbortHandle());
  }

  void abort() const { abort_.abort(); }
  const AbortHandle& abort_handle() const { return abort_; }
  bool is_finished() const {
    std::lock_guard lock(join_->m);
    return join_->result.has_value();
  }

 private:
  std::shared_ptr<detail::JoinState<T>> join_;
  AbortHandle abort_;
};

struct RuntimeOptions {
  std::string name = "runtime";  // thread name, at most 15 bytes are kept
  int workers = 2;
  int max_blocking = 64;
};

class Runtime;

// A cheap, copyable reference to a runtime that can spawn onto it.
class Handle {
 public:
  Handle() = default;
  explicit Handle(std::shared_ptr<detail::RuntimeShared> rt) : rt_(std::move(rt)) {}

  // The runtime whose task (or worker thread) is running on this thread, if any.
  static std::optional<Handle> current();

  template <Pollable F>
  JoinHandle<PollOutput<F>> spawn(F fut) const;

  // Runs `fn` on the blocking pool; it cannot be aborted once started.
  template <class Fn>
  JoinHandle<Out<std::invoke_result_t<Fn>>> spawn_blocking(Fn fn) const;

  // Spawns `fut` and blocks this plain thread until it ends.
  template <Pollable F>
  Result<PollOutput<F>> block_on(F fut) const;

  const std::string& name() const;
  bool operator==(const Handle& o) const { return rt_ == o.rt_; }
  const std::shared_ptr<detail::RuntimeShared>& shared() const { return rt_; }

 private:
  std::shared_ptr<detail::RuntimeShared> rt_;
};

// Owns worker threads and a blocking pool. Destroying it shuts it down without waiting for
// blocking work.
class Runtime {
 public:
  static Result<std::unique_ptr<Runtime>> build(RuntimeOptions options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Handle handle() const { return Handle(rt_); }
  template <Pollable F>
  JoinHandle<PollOutput<F>> spawn(F fut) const {
    return handle().spawn(std::move(fut));
  }
  template <class Fn>
  auto spawn_blocking(Fn fn) const {
    return handle().spawn_blocking(std::move(fn));
  }
  template <Pollable F>
  Result<PollOutput<F>> block_on(F fut) const {
    return handle().block_on(std::move(fut));
  }
  // Stops the workers, drops every task's future, and waits at most `limit` for the blocking
  // pool's threads; work still running after that is abandoned. Idempotent.
  void shutdown_timeout(Duration limit);

 private:
  explicit Runtime(std::shared_ptr<detail::RuntimeShared> rt) : rt_(std::move(rt)) {}
  std::shared_ptr<detail::RuntimeShared> rt_;
};

// Spawns onto the runtime of the current task; a programming error outside one.
template <Pollable F>
JoinHandle<PollOutput<F>> spawn(F fut) {
  auto h = Handle::current();
  if (!h) std::terminate();
  return h->spawn(std::move(fut));
}

// Polls `fut` to completion on this plain thread, parking between wake-ups.
template <Pollable F>
PollOutput<F> block_on(F fut);

// ---------------------------------------------------------------------------------------------
// Implementation details the templates above need.

namespace detail {

class RuntimeShared {
 public:
  virtual ~RuntimeShared() = default;
  // Queues a task to run on a worker.
  virtual void schedule(std::shared_ptr<TaskCoreBase> task) = 0;
  virtual bool accepting() const = 0;
  virtual bool track(const std::shared_ptr<TaskCoreBase>& task) = 0;
  virtual void untrack(TaskCoreBase* task) = 0;
  virtual bool run_blocking(std::function<void()> job) = 0;
  virtual const std::string& name() const = 0;
};

// Counts scheduled or running work across every runtime, for idle detection under virtual time.
void activity_begin();
void activity_end();
int64_t activity();
// Task runs in progress on the calling thread (each holds one unit of activity).
int64_t running_here();
// Blocks until at most `level` units of work are active or `wake()` holds; wake() is looked at
// again on every notify_idle_waiters().
void wait_idle_or(int64_t level, const std::function<bool()>& wake);
void notify_idle_waiters();

// Lets a plain thread sleep until a waker it handed out is woken. While it polls after a wake-up
// it counts as activity, so virtual time does not jump past work it is about to do.
class Parker final : public WakeTarget {
 public:
  ~Parker() override;
  void wake() override;
  void park();
  // Counts the owning thread as busy until it next parks, as a wake does, without waking it: a
  // thread that is starting holds a paused clock's advance until it first waits.
  void busy_until_parked();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool notified_ = false;
  bool counted_ = false;
};

}  // namespace detail

template <Pollable F>
JoinHandle<PollOutput<F>> Handle::spawn(F fut) const {
  using T0 = PollOutput<F>;
  auto join = std::make_shared<detail::JoinState<T0>>();
  if (!rt_->accepting()) {
    join->complete(Result<T0>(Error(Cancelled{})));
    return JoinHandle<T0>(std::move(join), AbortHandle());
  }
  auto core = std::make_shared<detail::TaskCore<T0, F>>(rt_, std::move(fut), join);
  if (!rt_->track(core)) {
    join->complete(Result<T0>(Error(Cancelled{})));
    return JoinHandle<T0>(std::move(join), AbortHandle());
  }
  core->wake();
  return JoinHandle<T0>(std::move(join), AbortHandle(std::move(core)));
}

template <class Fn>
JoinHandle<Out<std::invoke_result_t<Fn>>> Handle::spawn_blocking(Fn fn) const {
  using R = std::invoke_result_t<Fn>;
  using T = Out<R>;
  auto join = std::make_shared<detail::JoinState<T>>();
  auto job = [join, fn = std::move(fn)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        join->complete(Result<T>(Unit{}));
      } else {
        join->complete(Result<T>(fn()));
      }
    } catch (const std::exception& e) {
      join->complete(Result<T>(Error(Panicked{e.what()})));
    } catch (...) {
      join->complete(Result<T>(Error(Panicked{"unknown exception"})));
    }
  };
  if (!rt_->run_blocking(std::move(job))) {
    join->complete(Result<T>(Error(Cancelled{})));
  }
  return JoinHandle<T>(std::move(join), AbortHandle());
}

template <Pollable F>
PollOutput<F> block_on(F fut) {
  auto parker = std::make_shared<detail::Parker>();
  Waker waker(parker);
  Context cx{waker};
  for (;;) {
    if (auto r = fut.poll(cx)) return std::move(*r);
    parker->park();
  }
}

template <Pollable F>
Result<PollOutput<F>> Handle::block_on(F fut) const {
  auto jh = spawn(std::move(fut));
  return async::block_on(std::move(jh));
}

}  // namespace base::async
