// Grand Central Dispatch as the platform layer uses it, over base::async's clock: the main queue
// (served by the main run loop), global and serial queues, dispatch_after, data-add sources; and
// the main run loop itself (CFRunLoopRun/Stop), which serves the main queue, run-loop blocks and
// whatever event source the presenter installs.
//
// Threads: queues accept work from any thread; the main queue and the run loop run on the main
// thread (the process's first thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "apple/objc.h"

namespace apple {

// True on the process's first thread.
int pthread_main_np();

using dispatch_function_t = void (*)(void*);
using dispatch_block_t = std::function<void()>;

// Dispatch objects are counted like Apple's: dispatch_retain/dispatch_release; the queues from
// dispatch_get_main_queue and dispatch_get_global_queue live for ever.
struct dispatch_object_s;
struct dispatch_queue_s;
struct dispatch_source_s;
using dispatch_queue_t = dispatch_queue_s*;
using dispatch_source_t = dispatch_source_s*;
// Any dispatch object, as Apple's transparent union takes queues and sources alike.
class dispatch_object_t {
 public:
  dispatch_object_t(dispatch_object_s* o) : o_(o) {}  // NOLINT(google-explicit-constructor)
  dispatch_object_t(dispatch_queue_s* q);             // NOLINT(google-explicit-constructor)
  dispatch_object_t(dispatch_source_s* s);            // NOLINT(google-explicit-constructor)
  dispatch_object_s* get() const { return o_; }

 private:
  dispatch_object_s* o_;
};

void dispatch_retain(dispatch_object_t object);
void dispatch_release(dispatch_object_t object);

dispatch_queue_t dispatch_get_main_queue();

enum : long {
  DISPATCH_QUEUE_PRIORITY_HIGH = 2,
  DISPATCH_QUEUE_PRIORITY_DEFAULT = 0,
  DISPATCH_QUEUE_PRIORITY_LOW = -2,
  DISPATCH_QUEUE_PRIORITY_BACKGROUND = INT16_MIN,
};
// QoS classes are accepted as priorities too; every global queue runs on one worker pool.
dispatch_queue_t dispatch_get_global_queue(long priority, unsigned long flags);

struct dispatch_queue_attr_s;
using dispatch_queue_attr_t = const dispatch_queue_attr_s*;
inline constexpr dispatch_queue_attr_t DISPATCH_QUEUE_SERIAL = nullptr;
// A serial queue whose blocks run one at a time, in order, on the worker pool.
dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr);
const char* dispatch_queue_get_label(dispatch_queue_t queue);

void dispatch_async(dispatch_queue_t queue, dispatch_block_t block);
void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work);
// Runs the block on the queue and waits for it; on the main queue from the main thread it
// would deadlock, as Apple's does, so that is fatal here.
void dispatch_sync(dispatch_queue_t queue, dispatch_block_t block);
void dispatch_sync_f(dispatch_queue_t queue, void* context, dispatch_function_t work);

// Nanoseconds on base::async's clock.
using dispatch_time_t = std::uint64_t;
inline constexpr dispatch_time_t DISPATCH_TIME_NOW = 0;
inline constexpr dispatch_time_t DISPATCH_TIME_FOREVER = ~0ull;
inline constexpr std::int64_t NSEC_PER_SEC = 1000000000;
inline constexpr std::int64_t NSEC_PER_MSEC = 1000000;
inline constexpr std::int64_t NSEC_PER_USEC = 1000;
dispatch_time_t dispatch_time(dispatch_time_t when, std::int64_t delta);
void dispatch_after(dispatch_time_t when, dispatch_queue_t queue, dispatch_block_t block);
void dispatch_after_f(dispatch_time_t when, dispatch_queue_t queue, void* context,
                      dispatch_function_t work);

// Sources: only DATA_ADD (and DATA_OR), whose merged signals run the handler once.
struct dispatch_source_type_s;
using dispatch_source_type_t = const dispatch_source_type_s*;
extern const dispatch_source_type_t DISPATCH_SOURCE_TYPE_DATA_ADD;
extern const dispatch_source_type_t DISPATCH_SOURCE_TYPE_DATA_OR;
// Created suspended, as Apple's sources are: dispatch_resume (or dispatch_activate) starts it.
dispatch_source_t dispatch_source_create(dispatch_source_type_t type, std::uintptr_t handle,
                                         unsigned long mask, dispatch_queue_t queue);
void dispatch_source_set_event_handler(dispatch_source_t source, dispatch_block_t handler);
void dispatch_source_set_event_handler_f(dispatch_source_t source, dispatch_function_t handler);
void dispatch_set_context(dispatch_object_t object, void* context);
void* dispatch_get_context(dispatch_object_t object);
// Adds (or ors) `value` into the pending data; a handler run is queued unless one is already.
void dispatch_source_merge_data(dispatch_source_t source, std::uintptr_t value);
// Inside the handler: the data merged since the last run.
std::uintptr_t dispatch_source_get_data(dispatch_source_t source);
void dispatch_source_cancel(dispatch_source_t source);
long dispatch_source_testcancel(dispatch_source_t source);
void dispatch_resume(dispatch_object_t object);
void dispatch_activate(dispatch_object_t object);
void dispatch_suspend(dispatch_object_t object);

// ---------------------------------------------------------------------------------------------
// The main run loop.

struct __CFRunLoop;
using CFRunLoopRef = __CFRunLoop*;
CFRunLoopRef CFRunLoopGetMain();
// The main run loop on the main thread; other threads have none here (null).
CFRunLoopRef CFRunLoopGetCurrent();
// Runs the main run loop until CFRunLoopStop; main thread only.
void CFRunLoopRun();
// Makes the innermost CFRunLoopRun return after its current turn; any thread.
void CFRunLoopStop(CFRunLoopRef loop);
void CFRunLoopWakeUp(CFRunLoopRef loop);
// Queues a block for the run loop's next turn (NSRunLoop performBlock:); any thread.
void CFRunLoopPerformBlock(CFRunLoopRef loop, dispatch_block_t block);

// What the run loop waits on when it has nothing to do. The default waits on a condition
// variable; the presenter installs one that waits for window-system events, and wakes it with a
// user event when another thread queues work.
class RunLoopDriver {
 public:
  virtual ~RunLoopDriver() = default;
  // Handles what has arrived (window-system events); true when it did anything.
  virtual bool pump() = 0;
  // Blocks until wake() or an event; may return early.
  virtual void wait() = 0;
  // Any thread.
  virtual void wake() = 0;
};
// Installs `driver` (null: the default); main thread.
void set_run_loop_driver(std::shared_ptr<RunLoopDriver> driver);

namespace control {
// Runs the main run loop's work (main queue, run-loop blocks, the driver's events) until
// nothing is queued on it and no task of any base::async runtime (global queues included) is
// scheduled or running. Main thread.
void run_until_idle();
// Moves the paused clock forward by `d`, one deadline at a time, running the main run loop's
// work and letting every runtime settle at each (dispatch_after blocks fire in deadline order).
// Main thread; leaves the clock's auto-advance off.
void advance(std::chrono::nanoseconds d);
// Blocks that are queued on the main run loop now.
std::size_t main_queue_depth();
}  // namespace control

}  // namespace apple
