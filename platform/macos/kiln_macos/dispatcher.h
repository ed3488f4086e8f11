// kiln's main-thread dispatcher on the main dispatch queue of the AppKit stand-ins: posted
// closures run on the main run loop, in order, whether it runs in CFRunLoopRun, in
// NSApplication's run or in a test's apple::control::run_until_idle.
//
// Thread: post from any thread; the closures run on the main thread.
#pragma once

#include <functional>

#include "kiln/platform.h"

namespace kiln_macos {

class MacDispatcher final : public kiln::Dispatcher {
 public:
  // True on the process's first thread (pthread_main_np).
  bool is_main_thread() const override;
  void post(std::function<void()> task) override;
};

namespace dispatcher {
using kiln_macos::MacDispatcher;
}

// True on the main thread; the answer is asked once per thread and remembered.
bool is_main_thread();
// Stops the program with `message` when not on the main thread.
void require_main_thread(const char* message);

}  // namespace kiln_macos
