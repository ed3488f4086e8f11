/*
 * Caches per thread whether the caller is the process's main thread, aborts callers that must be
 * on it and are not, and queues closures on the main dispatch queue.
 */
#include "kiln_macos/dispatcher.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "apple/dispatch.h"

namespace kiln_macos {

bool is_main_thread() {
  // Thread-local, so each thread asks the system once and later calls read its own stored answer.
  thread_local const bool main = apple::pthread_main_np() != 0;
  return main;
}

void require_main_thread(const char* message) {
  if (is_main_thread()) return;
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  std::abort();
}

bool MacDispatcher::is_main_thread() const { return kiln_macos::is_main_thread(); }

void MacDispatcher::post(std::function<void()> task) {
  // dispatch_async_f takes a plain context: the closure travels boxed and runs exactly once.
  auto* box = new std::function<void()>(std::move(task));
  apple::dispatch_async_f(apple::dispatch_get_main_queue(), box, [](void* context) {
    // Takes ownership back before the call, so the box is freed when the closure returns.
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(context));
    (*fn)();
  });
}

}  // namespace kiln_macos
