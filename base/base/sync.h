// Synchronisation for tasks: an asynchronous mutex, notify, and shared completion futures.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/async.h"

namespace base::async {

// A lock held across suspension points, granted in arrival order.
class Mutex {
  // A waiter's place in line, shared by its Lock and the queue. Once granted it has left the
  // queue, and the Lock learns of it through this flag.
  struct Node {
    Waker waker;
    bool granted = false;
  };
  struct State {
    std::mutex m;
    bool locked = false;
    std::deque<std::shared_ptr<Node>> waiters;

    // With `m` held: passes the lock to the next waiter or frees it.
    Waker release_locked() {
      if (waiters.empty()) {
        locked = false;
        return {};
      }
      auto n = std::move(waiters.front());
      waiters.pop_front();
      // locked stays true during a hand-over, so nobody can slip in before the chosen waiter
      // polls. With A holding and B and C queued, A's release grants B; try_lock() keeps failing
      // until both B and C are through.
      n->granted = true;
      return std::move(n->waker);
    }
  };

 public:
  Mutex() : s_(std::make_shared<State>()) {}

  class Guard {
   public:
    Guard() = default;
    explicit Guard(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Guard(Guard&&) noexcept = default;
    // The lock held so far is released first; a defaulted move would drop the state pointer and
    // leave that mutex locked for good.
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        s_ = std::move(o.s_);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (!s_) return;
      Waker w;
      {
        std::lock_guard lock(s_->m);
        w = s_->release_locked();
      }
      // Woken after m is free, because the woken task may poll at once and needs m.
      w.wake();
      s_.reset();
    }
    bool owns_lock() const { return s_ != nullptr; }

   private:
    std::shared_ptr<State> s_;
  };

  class Lock {
   public:
    explicit Lock(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Lock(Lock&&) noexcept = default;
    // A dropped Lock must leave no trace in the queue. Still waiting, it is removed, or a later
    // release would grant the lock to nobody; already granted, it must hand the lock on. After a
    // successful poll node_ is null, and the Guard alone is responsible.
    ~Lock() {
      if (!node_ || !s_) return;
      Waker w;
      {
        std::lock_guard lock(s_->m);
        if (node_->granted) {
          w = s_->release_locked();  // granted but never taken: pass it on
        } else {
          auto& ws = s_->waiters;
          for (auto it = ws.begin(); it != ws.end(); ++it) {
            if (*it == node_) {
              ws.erase(it);
              break;
            }
          }
        }
      }
      w.wake();
    }
    std::optional<Guard> poll(Context& cx) {
      std::lock_guard lock(s_->m);
      if (node_) {
        if (node_->granted) {
          node_.reset();
          return Guard(s_);
        }
        node_->waker = cx.waker;
        return std::nullopt;
      }
      if (!s_->locked) {
        s_->locked = true;
        return Guard(s_);
      }
      node_ = std::make_shared<Node>();
      node_->waker = cx.waker;
      s_->waiters.push_back(node_);
      return std::nullopt;
    }

   private:
    std::shared_ptr<State> s_;
    std::shared_ptr<Node> node_;
  };

  // Takes no place in line yet: arrival order counts from the first poll that finds the mutex
  // locked.
  Lock lock() const { return Lock(s_); }
  std::optional<Guard> try_lock() const {
    std::lock_guard lock(s_->m);
    if (s_->locked) return std::nullopt;
    s_->locked = true;
    return Guard(s_);
  }

 private:
  std::shared_ptr<State> s_;
};

// Wakes waiting tasks. notify_one stores one permit when nobody waits; notify_waiters wakes
// every Notified made before the call, whether or not it was polled yet, and stores nothing.
class Notify {
  struct Waiter {
    Waker waker;
    bool notified = false;
  };
  struct State {
    std::mutex m;
    // Number of notify_waiters() calls so far. A Notified remembers the value at its creation, and
    // a difference later means a broadcast happened in between.
    uint64_t generation = 0;
    bool permit = false;
    std::deque<std::shared_ptr<Waiter>> waiters;
  };

 public:
  Notify() : s_(std::make_shared<State>()) {}

  void notify_one() const {
    Waker w;
    {
      std::lock_guard lock(s_->m);
      if (s_->waiters.empty()) {
        // A flag and not a count: three calls with nobody queued let one later poll through. A
        // Notified not yet polled is not queued, so it too is reached by the permit.
        s_->permit = true;
        return;
      }
      auto n = std::move(s_->waiters.front());
      s_->waiters.pop_front();
      n->notified = true;
      w = std::move(n->waker);
    }
    w.wake();
  }

  void notify_waiters() const {
    std::deque<std::shared_ptr<Waiter>> ws;
    {
      std::lock_guard lock(s_->m);
      ++s_->generation;
      ws.swap(s_->waiters);
      for (auto& n : ws) n->notified = true;
    }
    for (auto& n : ws) n->waker.wake();
  }

  class Notified {
   public:
    explicit Notified(std::shared_ptr<State> s) : s_(std::move(s)) {
      std::lock_guard lock(s_->m);
      generation_ = s_->generation;
    }
    Notified(Notified&&) noexcept = default;
    ~Notified() {
      if (!node_ || !s_) return;
      bool pass_on = false;
      {
        std::lock_guard lock(s_->m);
        auto& ws = s_->waiters;
        for (auto it = ws.begin(); it != ws.end(); ++it) {
          if (*it == node_) {
            ws.erase(it);
            break;
          }
        }
        // Only a notify_one() is passed on; after a broadcast the generation differs, and the
        // other waiters were woken as well. A notification already seen has cleared node_, so it
        // is not repeated.
        pass_on = node_->notified && generation_ == s_->generation;
      }
      // A notify_one taken but never seen goes to someone else.
      if (pass_on) Notify(s_).notify_one();
    }
    std::optional<Unit> poll(Context& cx) {
      std::lock_guard lock(s_->m);
      if (done_) return Unit{};
      // Tested before the permit so that a broadcast does not use it up: with a permit stored and
      // the generation gone from 0 to 1, this completes and the permit stays for the next waiter.
      if (s_->generation != generation_ || (node_ && node_->notified)) {
        done_ = true;
        node_.reset();
        return Unit{};
      }
      if (s_->permit) {
        s_->permit = false;
        done_ = true;
        return Unit{};
      }
      if (!node_) {
        node_ = std::make_shared<Waiter>();
        s_->waiters.push_back(node_);
      }
      node_->waker = cx.waker;
      return std::nullopt;
    }

   private:
    std::shared_ptr<State> s_;
    uint64_t generation_ = 0;
    std::shared_ptr<Waiter> node_;
    bool done_ = false;
  };

  // Counts as waiting from the moment it is made (for notify_waiters).
  Notified notified() const { return Notified(s_); }

 private:
  explicit Notify(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// A future that several waiters can await; each gets a copy of the output. Whoever polls drives
// the inner pollable; the others are woken when it completes. If it throws, every waiter's poll
// throws the same exception.
template <Pollable P>
class Shared {
  using T = PollOutput<P>;
  struct State final : WakeTarget, std::enable_shared_from_this<State> {
    std::mutex m;
    std::optional<P> inner;
    std::optional<T> output;
    std::exception_ptr error;  // the inner pollable threw: every waiter sees it
    bool polling = false;
    std::vector<Waker> waiters;
    void wake() override {
      std::vector<Waker> ws;
      {
        std::lock_guard lock(m);
        // Copied, not swapped out: waiters stay registered until completion, and whichever polls
        // first drives the inner pollable again.
        ws = waiters;
      }
      for (auto& w : ws) w.wake();
    }
  };

 public:
  explicit Shared(P inner) : s_(std::make_shared<State>()) { s_->inner.emplace(std::move(inner)); }

  std::optional<T> poll(Context& cx) {
    {
      std::lock_guard lock(s_->m);
      if (s_->output) return *s_->output;
      if (s_->error) std::rethrow_exception(s_->error);
      bool known = false;
      for (auto& w : s_->waiters) known = known || w.will_wake(cx.waker);
      if (!known) s_->waiters.push_back(cx.waker);
      // Someone else is driving. The waker was added under this same lock, so that poll's
      // completion will find it.
      if (s_->polling) return std::nullopt;
      s_->polling = true;
    }
    Waker fan_out(std::static_pointer_cast<WakeTarget>(s_));
    Context inner_cx{fan_out};
    std::optional<T> r;
    std::vector<Waker> ws;
    try {
      // Polled without m, since the inner pollable may wake its waker right away and State::wake()
      // locks m; the polling flag keeps other callers out of inner meanwhile.
      r = s_->inner->poll(inner_cx);
    } catch (...) {
      {
        std::lock_guard lock(s_->m);
        s_->polling = false;
        s_->error = std::current_exception();
        s_->inner.reset();
        ws.swap(s_->waiters);
      }
      for (auto& w : ws) {
        if (!w.will_wake(cx.waker)) w.wake();
      }
      throw;
    }
    {
      std::lock_guard lock(s_->m);
      s_->polling = false;
      if (!r) return std::nullopt;
      s_->output.emplace(std::move(*r));
      s_->inner.reset();
      ws.swap(s_->waiters);
    }
    for (auto& w : ws) {
      // The caller gets the result from this return, so its own waker is skipped.
      if (!w.will_wake(cx.waker)) w.wake();
    }
    std::lock_guard lock(s_->m);
    return *s_->output;
  }

  // Stays false after a throw, since only output is looked at.
  bool is_complete() const {
    std::lock_guard lock(s_->m);
    return s_->output.has_value();
  }

 private:
  std::shared_ptr<State> s_;
};

template <Pollable P>
Shared<P> shared(P inner) {
  return Shared<P>(std::move(inner));
}

}  // namespace base::async
