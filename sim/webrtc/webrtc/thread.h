// A named thread of the media library that runs posted tasks one at a time, in order. Delayed
// tasks wait on the shared clock of base::async, so tests move them with virtual time.
//
// Threads: Post* and BlockingCall from any thread; tasks run on this thread only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

namespace webrtc {

class Thread {
 public:
  static std::unique_ptr<Thread> Create();
  // The network thread: the stand-in's network needs no socket server of its own.
  static std::unique_ptr<Thread> CreateWithSocketServer() { return Create(); }
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Before Start; Linux keeps the first 15 bytes of it.
  bool SetName(const std::string& name, const void* object);
  const std::string& name() const;
  bool Start();
  // Runs nothing more; tasks still queued are dropped.
  void Stop();

  bool IsCurrent() const;
  // The thread whose task runs on the calling thread, if any.
  static Thread* Current();

  void PostTask(std::function<void()> task);
  void PostDelayedTask(std::function<void()> task, std::chrono::microseconds delay);
  // Runs `step` now and again after each delay it answers, until it answers none or the thread
  // stops: one task for a steady beat, where a delayed task posted each time would cost a task
  // of its own per beat.
  void PostRepeatingTask(std::function<std::optional<std::chrono::microseconds>()> step);

  // Runs `fn` on this thread and waits for its result; runs it at once when already here, and
  // on the caller once this thread has stopped.
  template <class F>
  std::invoke_result_t<F> BlockingCall(F&& fn) {
    using R = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<R>) {
      BlockingCallImpl([&] { fn(); });
    } else {
      std::optional<R> result;
      BlockingCallImpl([&] { result.emplace(fn()); });
      return std::move(*result);
    }
  }

 private:
  Thread();
  void BlockingCallImpl(const std::function<void()>& fn);

  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace webrtc
