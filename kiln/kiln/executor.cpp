#include "kiln/executor.h"

#include <cstdio>
#include <cstdlib>

namespace kiln {

bool QueueMainThread::run_until(const std::function<bool()>& done, Duration limit) {
  if (base::async::clock::paused()) {
    queue_.advance(limit, done);
    return done();
  }
  return queue_.run_until(done, std::chrono::steady_clock::now() + limit);
}

ForegroundExecutor::ForegroundExecutor(std::shared_ptr<MainThread> main)
    : main_(std::move(main)),
      runtime_(std::make_shared<base::async::QueueRuntime>(
          "kiln-main", [m = main_.get()](std::function<void()> fn) { m->post(std::move(fn)); })) {}

BackgroundExecutor::BackgroundExecutor() {
  auto rt = base::async::Runtime::build({.name = "kiln-bg", .workers = 2});
  if (!rt.ok()) {
    std::fprintf(stderr, "kiln: cannot start the background executor: %s\n",
                 rt.error().to_string().c_str());
    std::abort();
  }
  runtime_ = std::move(*rt);
}

}  // namespace kiln
