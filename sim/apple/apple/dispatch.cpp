/*
 * Sends each block either to the main run loop's queue or to a pool of worker threads, where a
 * serial queue is one job that drains its own list. Timers and event sources both end in
 * enqueue(), which makes that choice by queue kind. The main thread takes its blocks in turns and
 * sleeps in a replaceable driver when a turn finds nothing. Blocks waiting for the main thread are
 * counted as async activity, and the control functions rely on that count to settle all work, or
 * to step a paused clock without passing queued blocks.
 */
#include "apple/dispatch.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "base/async.h"
#include "base/log.h"

namespace apple {

namespace async = base::async;

// The creator holds the first reference. The destructor is virtual because dispatch_release
// deletes through this base, and dispatch_resume and its relatives use dynamic_cast to tell a
// source from a queue.
struct dispatch_object_s {
  virtual ~dispatch_object_s() = default;
  std::atomic<long> refs{1};
  std::atomic<void*> context{nullptr};
  bool immortal = false;
};

struct dispatch_queue_s : dispatch_object_s {
  enum Kind { kMain, kGlobal, kSerial } kind = kSerial;
  std::string label;
  // Serial queues: blocks waiting, and whether a drain is running on the pool.
  std::mutex m;
  std::deque<dispatch_block_t> items;
  bool draining = false;
};

// A type is recognised by the address of its constant; `add` picks between summing merged values
// and or-ing them.
struct dispatch_source_type_s {
  bool add;
};
static const dispatch_source_type_s kDataAdd{true};
static const dispatch_source_type_s kDataOr{false};
const dispatch_source_type_t DISPATCH_SOURCE_TYPE_DATA_ADD = &kDataAdd;
const dispatch_source_type_t DISPATCH_SOURCE_TYPE_DATA_OR = &kDataOr;

// A merged value waits in `pending` and moves to `current` when a handler run starts on the queue.
// `m` guards the fields below it.
struct dispatch_source_s : dispatch_object_s {
  dispatch_source_type_t type = nullptr;
  dispatch_queue_t queue = nullptr;
  std::mutex m;
  dispatch_block_t handler;
  // What has been merged since the last run: 2 and then 3 leave 5 for an add source and 3 for an
  // or source.
  std::uintptr_t pending = 0;
  std::uintptr_t current = 0;
  // A count, not a flag: suspending a new source makes it 2, and two resumes are then needed
  // before the handler can run.
  int suspended = 1;  // created inactive
  // True from the scheduling of a run until that run begins, so merges in between join it instead
  // of scheduling another.
  bool queued = false;
  bool cancelled = false;
  ~dispatch_source_s() override { dispatch_release(queue); }
};

// Defined here because converting to the base pointer needs the complete types, which the header
// only declares.
dispatch_object_t::dispatch_object_t(dispatch_queue_s* q) : o_(q) {}
dispatch_object_t::dispatch_object_t(dispatch_source_s* s) : o_(s) {}

namespace {

base::log::Logger& dispatch_logger() {
  static base::log::Logger l = base::log::get("sim_apple::dispatch");
  return l;
}

// Runs a function once when polled: how blocks go onto the worker pool, counted as activity by
// the runtime while they are queued or running.
struct RunOnce {
  std::function<void()> fn;
  std::optional<async::Unit> poll(async::Context&) {
    fn();
    return async::Unit{};
  }
};

async::Handle pool() {
  // Lives for the whole run, as the system's pool does (never destroyed: blocks may still be
  // queued by threads ending at exit).
  static async::Runtime* rt = [] {
    // Global blocks and serial-queue drains share these three workers, so three blocks that wait
    // at once hold up the others.
    auto built = async::Runtime::build({.name = "dispatch", .workers = 3});
    if (!built) detail::fatal("dispatch: no worker pool: " + built.error().to_string());
    return std::move(*built).release();
  }();
  return rt->handle();
}

void on_pool(std::function<void()> fn) {
  auto jh = pool().spawn(RunOnce{std::move(fn)});
  (void)jh;
}

// The default driver. The flag remembers a wake that comes before wait(), so work posted between
// the loop's emptiness check and its sleep is not missed; several wakes before one wait() count as
// one.
class ConditionDriver final : public RunLoopDriver {
 public:
  bool pump() override { return false; }
  void wait() override {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return signalled_; });
    signalled_ = false;
  }
  void wake() override {
    std::lock_guard lock(m_);
    signalled_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool signalled_ = false;
};

// The main run loop: its queue carries main-queue blocks and run-loop blocks in posting order.
class MainLoop {
 public:
  static MainLoop& get() {
    static MainLoop* l = new MainLoop();
    return *l;
  }

  void post(dispatch_block_t block) {
    std::shared_ptr<RunLoopDriver> driver;
    {
      // Counting and queueing happen under one lock, so turn() cannot take the block and end its
      // activity before it was begun. The driver is copied here and woken after unlocking; the
      // shared pointer keeps it alive if it is replaced meanwhile.
      std::lock_guard lock(m_);
      // Queued main-thread work keeps virtual time from jumping past it.
      async::detail::activity_begin();
      items_.emplace_back(next_seq_++, std::move(block));
      driver = driver_;
    }
    driver->wake();
  }

  void wake() { driver()->wake(); }

  std::shared_ptr<RunLoopDriver> driver() {
    std::lock_guard lock(m_);
    return driver_;
  }

  void set_driver(std::shared_ptr<RunLoopDriver> d) {
    std::lock_guard lock(m_);
    driver_ = d ? std::move(d) : std::make_shared<ConditionDriver>();
  }

  // One turn: the blocks queued when it began, then the driver's events. True when it did
  // anything. A block may run a nested loop (a pop-up menu, a modal panel) whose turns take
  // blocks from this same queue, so the batch is bounded by sequence number, not by a count
  // taken at the start: the outer turn never pops a block the nested loop already ran.
  bool turn() {
    AutoreleasePool pool;
    std::uint64_t end;
    std::shared_ptr<RunLoopDriver> driver;
    {
      std::lock_guard lock(m_);
      // With blocks 5 and 6 queued, end is 7. A block that 5 posts gets number 7 and waits for the
      // next turn, and if a nested loop runs 6, the outer turn finds 7 at the front and stops.
      end = next_seq_;
      driver = driver_;
    }
    bool ran = false;
    for (;;) {
      dispatch_block_t block;
      {
        std::lock_guard lock(m_);
        if (items_.empty() || items_.front().first >= end) break;
        // The block is moved out and the lock dropped before the call, since the block may post
        // more work or run a nested loop, both of which take this lock.
        block = std::move(items_.front().second);
        items_.pop_front();
      }
      ran = true;
      if (block) block();
      // Matches the begin in post(). It comes after the call, so work the block has queued is
      // already counted and the activity does not touch zero in between.
      async::detail::activity_end();
    }
    // Pumped even when blocks ran, so a busy queue does not starve the driver's events.
    bool pumped = driver->pump();
    return ran || pumped;
  }

  bool empty() {
    std::lock_guard lock(m_);
    return items_.empty();
  }
  std::size_t depth() {
    std::lock_guard lock(m_);
    return items_.size();
  }

  std::atomic<int> stop_requests{0};
  std::atomic<int> depth_running{0};

 private:
  MainLoop() : driver_(std::make_shared<ConditionDriver>()) {}
  std::mutex m_;
  std::deque<std::pair<std::uint64_t, dispatch_block_t>> items_;
  std::uint64_t next_seq_ = 0;
  std::shared_ptr<RunLoopDriver> driver_;
};

void require_main(const char* what) {
  if (!pthread_main_np()) detail::fatal(std::string(what) + " must be called on the main thread");
}

void enqueue(dispatch_queue_t queue, dispatch_block_t block) {
  switch (queue->kind) {
    case dispatch_queue_s::kMain:
      MainLoop::get().post(std::move(block));
      return;
    case dispatch_queue_s::kGlobal:
      on_pool(std::move(block));
      return;
    case dispatch_queue_s::kSerial: {
      {
        std::lock_guard lock(queue->m);
        queue->items.push_back(std::move(block));
        // At most one drain job exists per serial queue, which is what keeps its blocks in order
        // and one at a time. A running drain will find the new block itself.
        if (queue->draining) return;
        queue->draining = true;
      }
      // Held for the drain, so the caller may release the queue straight after posting; the drain
      // gives it back when the list is empty.
      dispatch_retain(queue);
      on_pool([queue] {
        for (;;) {
          dispatch_block_t next;
          {
            std::lock_guard lock(queue->m);
            // The empty check and the clearing of `draining` share the lock with the push above. A
            // new block is therefore either seen by this drain or starts the next one.
            if (queue->items.empty()) {
              queue->draining = false;
              break;
            }
            next = std::move(queue->items.front());
            queue->items.pop_front();
          }
          next();
        }
        dispatch_release(queue);
      });
      return;
    }
  }
}

// Pending dispatch_after timers. The timer thread may drop its waker while it holds the clock's
// lock, so the waker's target holds no Sleep (whose destructor takes that lock): the Sleep is kept
// here and destroyed by the wake itself.
struct AfterTimers {
  std::mutex m;
  std::uint64_t next = 0;
  std::map<std::uint64_t, std::unique_ptr<async::Sleep>> sleeps;
};

AfterTimers& after_timers() {
  static AfterTimers* t = new AfterTimers();
  return *t;
}

class AfterFire final : public async::WakeTarget {
 public:
  AfterFire(std::uint64_t key, dispatch_queue_t queue, dispatch_block_t block)
      : key_(key), queue_(queue), block_(std::move(block)) {
    dispatch_retain(queue_);
  }
  ~AfterFire() override { dispatch_release(queue_); }

  // Fires at most once: the block is taken out under the lock, and a later wake finds none and
  // returns.
  void wake() override {
    dispatch_block_t block;
    {
      std::lock_guard lock(m_);
      if (!block_) return;
      block = std::move(block_);
      block_ = nullptr;
    }
    std::unique_ptr<async::Sleep> sleep;
    {
      auto& t = after_timers();
      std::lock_guard lock(t.m);
      auto it = t.sleeps.find(key_);
      if (it != t.sleeps.end()) {
        // Only moved out while the timers' lock is held. Its destructor takes the clock's lock, so
        // it is destroyed after this scope.
        sleep = std::move(it->second);
        t.sleeps.erase(it);
      }
    }
    sleep.reset();
    enqueue(queue_, std::move(block));
  }

 private:
  std::uint64_t key_;
  dispatch_queue_t queue_;
  std::mutex m_;
  dispatch_block_t block_;
};

void arm_after(async::Instant deadline, dispatch_queue_t queue, dispatch_block_t block) {
  auto& t = after_timers();
  std::uint64_t key;
  auto sleep = std::make_unique<async::Sleep>(deadline);
  async::Sleep* raw = sleep.get();
  {
    std::lock_guard lock(t.m);
    key = t.next++;
    // Stored before the first poll, because a wake can come as soon as the Sleep is polled and
    // looks its entry up by key.
    t.sleeps.emplace(key, std::move(sleep));
  }
  auto fire = std::make_shared<AfterFire>(key, queue, std::move(block));
  async::Waker waker(fire);
  async::Context cx{waker};
  // Polled before anyone else can reach it: the entry is ours until it fires.
  if (raw->poll(cx)) fire->wake();
}

// The caller must have set `queued` under the source's lock. The extra reference keeps the source
// alive until the run has finished, even if its owner releases it first.
void schedule_source(dispatch_source_t source) {
  dispatch_retain(source);
  enqueue(source->queue, [source] {
    std::uintptr_t data;
    dispatch_block_t handler;
    {
      std::lock_guard lock(source->m);
      // Cleared before the handler is called, so a value merged while it runs schedules a further
      // run.
      source->queued = false;
      data = std::exchange(source->pending, 0);
      handler = source->handler;
      if (source->cancelled) {
        data = 0;
      } else if (source->suspended > 0) {
        // The lock has been held since the exchange, so putting the value back cannot overwrite a
        // newer merge.
        source->pending = data;  // runs on resume
        data = 0;
      }
      source->current = data;
    }
    // Called without the lock, because the handler reads its value through
    // dispatch_source_get_data, which takes it. The handler was copied above, so replacing it now
    // affects later runs only.
    if (data != 0 && handler) handler();
    dispatch_release(source);
  });
}

dispatch_queue_s* make_queue(dispatch_queue_s::Kind kind, std::string label) {
  auto* q = new dispatch_queue_s();
  q->kind = kind;
  q->label = std::move(label);
  q->immortal = true;
  return q;
}

}  // namespace

// On Linux the first thread's id equals the process id, so the main thread needs no registration
// at start-up.
int pthread_main_np() { return ::syscall(SYS_gettid) == ::getpid() ? 1 : 0; }

void dispatch_retain(dispatch_object_t o) {
  auto* object = o.get();
  if (object && !object->immortal) object->refs.fetch_add(1, std::memory_order_relaxed);
}

void dispatch_release(dispatch_object_t o) {
  auto* object = o.get();
  if (!object || object->immortal) return;
  if (object->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete object;
}

dispatch_queue_t dispatch_get_main_queue() {
  static dispatch_queue_t q = make_queue(dispatch_queue_s::kMain, "com.apple.main-thread");
  return q;
}

dispatch_queue_t dispatch_get_global_queue(long priority, unsigned long) {
  static dispatch_queue_t q = make_queue(dispatch_queue_s::kGlobal, "com.apple.root.default-qos");
  (void)priority;
  return q;
}

// The attribute is ignored: the queue is serial whatever is passed. The caller owns one reference,
// and a null label becomes an empty one.
dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t) {
  auto* q = new dispatch_queue_s();
  q->kind = dispatch_queue_s::kSerial;
  q->label = label ? label : "";
  return q;
}

const char* dispatch_queue_get_label(dispatch_queue_t queue) { return queue->label.c_str(); }

void dispatch_async(dispatch_queue_t queue, dispatch_block_t block) {
  enqueue(queue, std::move(block));
}

void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work) {
  enqueue(queue, [context, work] { work(context); });
}

// A block on a serial queue must not call this for its own queue: the sole drain would be waiting
// for a block that only it can run. For the main queue, the main thread has to be serving its
// loop.
void dispatch_sync(dispatch_queue_t queue, dispatch_block_t block) {
  if (queue->kind == dispatch_queue_s::kMain && pthread_main_np()) {
    detail::fatal("dispatch_sync onto the main queue from the main thread deadlocks");
  }
  if (queue->kind == dispatch_queue_s::kGlobal) {
    block();  // a concurrent queue may run it on the caller's thread
    return;
  }
  std::promise<void> done;
  auto fut = done.get_future();
  // Capturing by reference works because the caller stays in this frame until the promise is set.
  enqueue(queue, [&] {
    block();
    done.set_value();
  });
  fut.wait();
}

void dispatch_sync_f(dispatch_queue_t queue, void* context, dispatch_function_t work) {
  dispatch_sync(queue, [context, work] { work(context); });
}

dispatch_time_t dispatch_time(dispatch_time_t when, std::int64_t delta) {
  if (when == DISPATCH_TIME_FOREVER) return DISPATCH_TIME_FOREVER;
  std::int64_t base =
      when == DISPATCH_TIME_NOW
          ? std::chrono::duration_cast<std::chrono::nanoseconds>(
                async::clock::now().time_since_epoch())
                .count()
          : std::int64_t(when);
  std::int64_t t = base + delta;
  // Clamped to 1 because 0 means DISPATCH_TIME_NOW: a time of 100 with a delta of -150 gives -50,
  // which becomes 1, a moment long past.
  return t <= 0 ? 1 : dispatch_time_t(t);
}

void dispatch_after(dispatch_time_t when, dispatch_queue_t queue, dispatch_block_t block) {
  // A block due never is dropped without being stored.
  if (when == DISPATCH_TIME_FOREVER) return;
  if (when == DISPATCH_TIME_NOW) when = dispatch_time(DISPATCH_TIME_NOW, 0);
  async::Instant deadline{std::chrono::nanoseconds(when)};
  arm_after(deadline, queue, std::move(block));
}

void dispatch_after_f(dispatch_time_t when, dispatch_queue_t queue, void* context,
                      dispatch_function_t work) {
  dispatch_after(when, queue, [context, work] { work(context); });
}

dispatch_source_t dispatch_source_create(dispatch_source_type_t type, std::uintptr_t,
                                         unsigned long, dispatch_queue_t queue) {
  // Other types give null. The handle and mask are ignored, and a null queue means the global one.
  if (type != DISPATCH_SOURCE_TYPE_DATA_ADD && type != DISPATCH_SOURCE_TYPE_DATA_OR) {
    return nullptr;
  }
  auto* s = new dispatch_source_s();
  s->type = type;
  s->queue = queue ? queue : dispatch_get_global_queue(0, 0);
  dispatch_retain(s->queue);
  return s;
}

void dispatch_source_set_event_handler(dispatch_source_t source, dispatch_block_t handler) {
  std::lock_guard lock(source->m);
  source->handler = std::move(handler);
}

void dispatch_source_set_event_handler_f(dispatch_source_t source, dispatch_function_t handler) {
  std::lock_guard lock(source->m);
  // The context is read when the handler runs, so it may be set after this call. The source is
  // held by plain pointer, since a retain from a closure stored inside it would keep it alive for
  // ever.
  source->handler = [source, handler] { handler(source->context.load()); };
}

void dispatch_set_context(dispatch_object_t object, void* context) {
  object.get()->context = context;
}
void* dispatch_get_context(dispatch_object_t object) { return object.get()->context; }

void dispatch_source_merge_data(dispatch_source_t source, std::uintptr_t value) {
  // Zero would not cause a run anyway, as the handler is called for non-zero data only.
  if (value == 0) return;
  {
    std::lock_guard lock(source->m);
    if (source->cancelled) return;
    if (source->type->add) {
      source->pending += value;
    } else {
      source->pending |= value;
    }
    // While suspended, the value just collects in `pending`, and the resume that brings the count
    // to zero schedules the run.
    if (source->queued || source->suspended > 0) return;
    source->queued = true;
  }
  schedule_source(source);
}

std::uintptr_t dispatch_source_get_data(dispatch_source_t source) {
  std::lock_guard lock(source->m);
  return source->current;
}

// Drops what is pending and makes later merges do nothing. A run already queued finds the flag and
// skips the handler, but a handler that has started is not interrupted.
void dispatch_source_cancel(dispatch_source_t source) {
  std::lock_guard lock(source->m);
  source->cancelled = true;
  source->pending = 0;
}

long dispatch_source_testcancel(dispatch_source_t source) {
  std::lock_guard lock(source->m);
  return source->cancelled ? 1 : 0;
}

void dispatch_resume(dispatch_object_t object) {
  auto* source = dynamic_cast<dispatch_source_s*>(object.get());
  if (!source) return;
  bool run = false;
  {
    std::lock_guard lock(source->m);
    if (source->suspended == 0) detail::fatal("dispatch_resume of an object that is not suspended");
    // If a run queued before the suspend has not begun yet, `queued` is still set and that run
    // will deliver the data, so no second one is scheduled.
    if (--source->suspended == 0 && source->pending != 0 && !source->queued &&
        !source->cancelled) {
      source->queued = run = true;
    }
  }
  if (run) schedule_source(source);
}

void dispatch_activate(dispatch_object_t object) {
  auto* source = dynamic_cast<dispatch_source_s*>(object.get());
  if (!source) return;
  {
    std::lock_guard lock(source->m);
    // Unlike dispatch_resume, activating a source that is already running is harmless rather than
    // fatal.
    if (source->suspended == 0) return;
  }
  dispatch_resume(object);
}

void dispatch_suspend(dispatch_object_t object) {
  auto* source = dynamic_cast<dispatch_source_s*>(object.get());
  if (!source) return;
  std::lock_guard lock(source->m);
  ++source->suspended;
}

// ---------------------------------------------------------------------------------------------

struct __CFRunLoop {};
// Serves as an identity only; the loop's state is in MainLoop, and the functions that take a
// CFRunLoopRef ignore it.
static __CFRunLoop g_main_loop;

CFRunLoopRef CFRunLoopGetMain() { return &g_main_loop; }
CFRunLoopRef CFRunLoopGetCurrent() { return pthread_main_np() ? &g_main_loop : nullptr; }

void CFRunLoopRun() {
  require_main("CFRunLoopRun");
  auto& loop = MainLoop::get();
  loop.depth_running.fetch_add(1);
  for (;;) {
    bool did = loop.turn();
    // Checked after the turn and before sleeping, so a stop made by a block takes effect at once.
    // One request ends one run: in nested runs the innermost takes it and the outer ones go on.
    if (loop.stop_requests.load() > 0) {
      loop.stop_requests.fetch_sub(1);
      break;
    }
    if (!did && loop.empty()) loop.driver()->wait();
  }
  loop.depth_running.fetch_sub(1);
}

void CFRunLoopStop(CFRunLoopRef) {
  auto& loop = MainLoop::get();
  // Counted before the wake, so the woken loop finds the request.
  loop.stop_requests.fetch_add(1);
  loop.wake();
}

void CFRunLoopWakeUp(CFRunLoopRef) { MainLoop::get().wake(); }

void CFRunLoopPerformBlock(CFRunLoopRef, dispatch_block_t block) {
  MainLoop::get().post(std::move(block));
}

void set_run_loop_driver(std::shared_ptr<RunLoopDriver> driver) {
  require_main("set_run_loop_driver");
  MainLoop::get().set_driver(std::move(driver));
}

namespace control {

namespace {
// Waits, on a thread of its own, until no base::async work is scheduled or running anywhere, and
// then wakes the main run loop. One thread for the whole run: a thread per wait costs more than
// the wait.
class IdleWatcher {
 public:
  static IdleWatcher& get() {
    static IdleWatcher* w = new IdleWatcher();
    return *w;
  }
  // Returns a ticket that is answered by an idle wait begun after this call.
  std::uint64_t request() {
    std::lock_guard lock(m_);
    cv_.notify_all();
    return ++requested_;
  }
  bool answered(std::uint64_t ticket) {
    std::lock_guard lock(m_);
    return answered_ >= ticket;
  }

 private:
  IdleWatcher() {
    std::thread([this] {
      std::unique_lock lock(m_);
      for (;;) {
        cv_.wait(lock, [&] { return requested_ > answered_; });
        // One wait answers all the requests made so far: reading 2 here satisfies tickets 1 and 2.
        // A request arriving during the wait gets 3 and has to wait for another round.
        std::uint64_t ticket = requested_;
        // Unlocked for the wait, or the main thread would block in answered() instead of running
        // the blocks the wait depends on.
        lock.unlock();
        async::clock::wait_idle();
        lock.lock();
        answered_ = ticket;
        lock.unlock();
        // The answer is stored first, so the main thread sees it when it wakes.
        MainLoop::get().wake();
        lock.lock();
      }
    }).detach();
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::uint64_t requested_ = 0;
  std::uint64_t answered_ = 0;
};
}  // namespace

void run_until_idle() {
  require_main("apple::control::run_until_idle");
  auto& loop = MainLoop::get();
  auto& watcher = IdleWatcher::get();
  for (;;) {
    while (loop.turn()) {
    }
    // Nothing queued here: wait until either work arrives or every runtime is idle.
    std::uint64_t ticket = watcher.request();
    // Main-loop blocks count as activity, so the watcher cannot answer while one is queued. This
    // thread must keep running them as they arrive instead of just sleeping.
    while (!watcher.answered(ticket)) {
      if (!loop.empty()) {
        loop.turn();
        continue;
      }
      loop.driver()->wait();
    }
    // Work may have been posted between the answer and this check; if so, the whole round starts
    // again.
    if (loop.empty()) return;
  }
}

namespace {
// Wakes the main thread when the clock reaches the end of an advance, and holds the clock there
// (as activity) until auto-advance is off again.
class AdvanceEnd final : public async::WakeTarget {
 public:
  void wake() override {
    if (fired.exchange(true)) return;
    // Begun once, thanks to the exchange, and ended by advance().
    async::detail::activity_begin();
    MainLoop::get().wake();
  }
  std::atomic<bool> fired{false};
};
}  // namespace

void advance(std::chrono::nanoseconds d) {
  require_main("apple::control::advance");
  if (!async::clock::paused()) detail::fatal("apple::control::advance needs a paused clock");
  // Settles first, so that timers armed by work already queued are in place before the clock
  // moves.
  run_until_idle();
  auto end = std::make_shared<AdvanceEnd>();
  async::Sleep sleep(async::clock::now() + d);
  async::Waker waker(end);
  async::Context cx{waker};
  // Ready at once when `d` is zero or negative: the clock stays put and only the due work is run.
  if (sleep.poll(cx)) {
    run_until_idle();
    return;
  }
  auto& loop = MainLoop::get();
  // The clock now moves by itself whenever nothing is active. With a 10 ms advance and a
  // main-queue timer at 4 ms, it stops at 4, the queued block holds it there until this loop runs
  // it, and then it goes on to 10.
  async::clock::set_auto_advance(true);
  while (!end->fired.load()) {
    if (!loop.empty()) {
      loop.turn();
      continue;
    }
    loop.driver()->wait();
  }
  // Turned off before the activity ends; in the other order the clock could run on to a deadline
  // beyond the end.
  async::clock::set_auto_advance(false);
  async::detail::activity_end();
  // Runs whatever fell due at the end time itself.
  run_until_idle();
  dispatch_logger().trace("advanced {} ns", d.count());
}

std::size_t main_queue_depth() { return MainLoop::get().depth(); }

}  // namespace control

}  // namespace apple
