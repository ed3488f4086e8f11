// The test driver: an App on the test thread with the clock paused, whose main queue the
// driver runs while it waits.
#pragma once

#include <memory>

#include "base/async.h"
#include "kiln/app.h"

namespace kiln::test {

// Lives on the test thread, which is the app's main thread.
class TestApp {
 public:
  TestApp();
  ~TestApp();
  App& app() { return *app_; }
  App* operator->() { return app_.get(); }
  std::shared_ptr<App> shared() { return app_; }

  // Runs the main queue until nothing anywhere is scheduled or running.
  void run_until_parked();
  // Moves the paused clock forward by `d`, firing timers in order and running what they wake.
  void advance(Duration d);

 private:
  base::async::clock::PauseGuard paused_;
  std::shared_ptr<QueueMainThread> main_;
  std::shared_ptr<App> app_;
};

}  // namespace kiln::test
