// Threads a desktop stand-in starts for work that waits on the desktop (a dialog, a helper
// program), kept so that none outlives the program: the finished ones are joined as new ones
// start, and the rest are taken (under the lock that also tells their work to end) and joined.
//
// Threads: any; a worker never joins itself.
#pragma once

#include <pthread.h>

#include <atomic>
#include <functional>
#include <iterator>
#include <list>
#include <mutex>
#include <thread>

namespace apple {

class WorkerThreads {
  struct Worker {
    std::thread thread;
    std::atomic<bool> finished{false};
  };

 public:
  // Threads taken out; joined when this goes (or by join()).
  class Taken {
   public:
    Taken() = default;
    Taken(Taken&&) = default;
    Taken& operator=(Taken&&) = default;
    ~Taken() { join(); }
    void join() {
      for (auto& w : workers_) w.thread.join();
      workers_.clear();
    }

   private:
    friend class WorkerThreads;
    std::list<Worker> workers_;
  };

  // Starts `work` on a thread named `name` (a literal), after joining those that have finished.
  void start(const char* name, std::function<void()> work) {
    Taken finished;
    std::lock_guard lock(mutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if (it->finished) finished.workers_.splice(finished.workers_.end(), workers_, it);
      it = next;
    }
    Worker& w = workers_.emplace_back();
    w.thread = std::thread([&w, name, work = std::move(work)] {
      pthread_setname_np(pthread_self(), name);
      work();
      w.finished = true;
    });
  }

  // Every thread started so far, to be joined outside the caller's lock.
  [[nodiscard]] Taken take() {
    Taken taken;
    std::lock_guard lock(mutex_);
    taken.workers_.splice(taken.workers_.end(), workers_);
    return taken;
  }

 private:
  std::mutex mutex_;
  std::list<Worker> workers_;
};

}  // namespace apple
