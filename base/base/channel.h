// Multi-producer channels and one-shot replies.
//
// Close rules: a receiver sees the end (std::nullopt) once its buffer is empty and every sender
// is gone; a sender sees the receiver gone (send fails) once the receiver was dropped or closed.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "base/async.h"

namespace base::async {

namespace mpsc {

// kBusy: the channel's lock was held and the caller asked not to wait for it.
enum class TrySend { kOk, kFull, kClosed, kBusy };

namespace detail {

template <class T>
struct Shared {
  std::mutex m;
  std::condition_variable cv;  // for blocking_recv / blocking_send from plain threads
  std::deque<T> queue;
  size_t capacity = 0;  // 0: unbounded
  size_t senders = 1;
  bool receiver_open = true;
  Waker receiver;
  // Senders of a bounded channel waiting for room, in arrival order.
  struct SendWaiter {
    Waker waker;
    bool woken = false;
  };
  std::deque<std::shared_ptr<SendWaiter>> send_waiters;
  // Senders waiting for the receiver to go.
  std::vector<Waker> closed_waiters;

  bool full() const { return capacity != 0 && queue.size() >= capacity; }

  // Called with `m` held after a value left the queue or the receiver went.
  Waker take_send_waiter() {
    while (!send_waiters.empty()) {
      auto w = std::move(send_waiters.front());
      send_waiters.pop_front();
      w->woken = true;
      return std::move(w->waker);
    }
    return {};
  }
};

}  // namespace detail

template <class T>
class Receiver;

// Copyable; the channel ends for the receiver when the last copy is destroyed.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::Shared<T>> s) : s_(std::move(s)) {}
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard lock(s_->m);
      ++s_->senders;
    }
  }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues `value` without waiting, ignoring any bound; false when the receiver is gone (the
  // value is dropped).
  bool send(T value) const {
    Waker w;
    {
      std::lock_guard lock(s_->m);
      if (!s_->receiver_open) return false;
      s_->queue.push_back(std::move(value));
      w = std::move(s_->receiver);
      s_->receiver = Waker();
    }
    s_->cv.notify_one();
    w.wake();
    return true;
  }

  // Queues `value` if there is room. With `nowait` the channel's lock is only tried, for
  // callers that must never block (the audio thread).
  TrySend try_send(T& value, bool nowait = false) const {
    Waker w;
    {
      std::unique_lock lock(s_->m, std::defer_lock);
      if (nowait) {
        if (!lock.try_lock()) return TrySend::kBusy;
      } else {
        lock.lock();
      }
      if (!s_->receiver_open) return TrySend::kClosed;
      if (s_->full()) return TrySend::kFull;
      s_->queue.push_back(std::move(value));
      w = std::move(s_->receiver);
      s_->receiver = Waker();
    }
    s_->cv.notify_one();
    w.wake();
    return TrySend::kOk;
  }

  // Waits for room in a bounded channel; yields false when the receiver went first.
  class Send {
   public:
    Send(const Sender* tx, T value) : tx_(tx), value_(std::move(value)) {}
    Send(Send&&) = default;
    ~Send() {
      if (!waiter_) return;
      Waker next;
      {
        std::lock_guard lock(tx_->s_->m);
        auto& ws = tx_->s_->send_waiters;
        for (auto it = ws.begin(); it != ws.end(); ++it) {
          if (*it == waiter_) {
            ws.erase(it);
            break;
          }
        }
        // A wake-up handed to us but not used passes to the next sender.
        if (waiter_->woken && !tx_->s_->full()) next = tx_->s_->take_send_waiter();
      }
      next.wake();
    }
    std::optional<bool> poll(Context& cx) {
      auto& s = *tx_->s_;
      Waker w;
      {
        std::lock_guard lock(s.m);
        if (!s.receiver_open) {
          waiter_.reset();
          return false;
        }
        // Earlier waiters go first, unless we were the one woken.
        bool my_turn = !waiter_ ? s.send_waiters.empty() : waiter_->woken;
        if (s.full() || !my_turn) {
          if (!waiter_ || waiter_->woken) {
            waiter_ = std::make_shared<typename detail::Shared<T>::SendWaiter>();
            s.send_waiters.push_back(waiter_);
          }
          waiter_->waker = cx.waker;
          return std::nullopt;
        }
        waiter_.reset();
        s.queue.push_back(std::move(*value_));
        value_.reset();
        w = std::move(s.receiver);
        s.receiver = Waker();
      }
      s.cv.notify_one();
      w.wake();
      return true;
    }

   private:
    const Sender* tx_;
    std::optional<T> value_;
    std::shared_ptr<typename detail::Shared<T>::SendWaiter> waiter_;
  };
  // The sender must outlive the returned pollable.
  Send send_async(T value) const { return Send(this, std::move(value)); }

  // Blocks a plain thread until there is room; false when the receiver is gone.
  bool blocking_send(T value) const {
    std::unique_lock lock(s_->m);
    s_->cv.wait(lock, [&] { return !s_->receiver_open || !s_->full(); });
    if (!s_->receiver_open) return false;
    s_->queue.push_back(std::move(value));
    Waker w = std::move(s_->receiver);
    s_->receiver = Waker();
    lock.unlock();
    s_->cv.notify_all();
    w.wake();
    return true;
  }

  bool is_closed() const {
    std::lock_guard lock(s_->m);
    return !s_->receiver_open;
  }

  // Ready once the receiver is gone.
  class Closed {
   public:
    explicit Closed(std::shared_ptr<detail::Shared<T>> s) : s_(std::move(s)) {}
    std::optional<Unit> poll(Context& cx) {
      std::lock_guard lock(s_->m);
      if (!s_->receiver_open) return Unit{};
      for (auto& w : s_->closed_waiters) {
        if (w.will_wake(cx.waker)) return std::nullopt;
      }
      s_->closed_waiters.push_back(cx.waker);
      return std::nullopt;
    }

   private:
    std::shared_ptr<detail::Shared<T>> s_;
  };
  Closed closed() const { return Closed(s_); }

  bool same_channel(const Sender& o) const { return s_ == o.s_; }

 private:
  void release() {
    if (!s_) return;
    Waker w;
    {
      std::lock_guard lock(s_->m);
      if (--s_->senders == 0) {
        w = std::move(s_->receiver);
        s_->receiver = Waker();
      }
    }
    s_->cv.notify_all();
    w.wake();
    s_.reset();
  }
  std::shared_ptr<detail::Shared<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::Shared<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  class Recv {
   public:
    explicit Recv(Receiver* rx) : rx_(rx) {}
    std::optional<std::optional<T>> poll(Context& cx) { return rx_->poll_recv(cx); }

   private:
    Receiver* rx_;
  };
  // The next value, or std::nullopt at the end. The receiver must outlive the pollable.
  Recv recv() { return Recv(this); }

  std::optional<std::optional<T>> poll_recv(Context& cx) {
    Waker w;
    std::optional<std::optional<T>> out;
    {
      std::lock_guard lock(s_->m);
      if (!s_->queue.empty()) {
        out.emplace(std::move(s_->queue.front()));
        s_->queue.pop_front();
        if (s_->capacity) w = s_->take_send_waiter();
      } else if (s_->senders == 0 || !s_->receiver_open) {
        out.emplace(std::nullopt);
      } else {
        if (!s_->receiver.will_wake(cx.waker)) s_->receiver = cx.waker;
        return std::nullopt;
      }
    }
    if (s_->capacity) s_->cv.notify_all();
    w.wake();
    return out;
  }

  enum class TryRecv { kValue, kEmpty, kEnded };
  // A value if one is queued, without waiting.
  std::optional<T> try_recv(TryRecv* status = nullptr) {
    Waker w;
    std::optional<T> out;
    TryRecv st;
    {
      std::lock_guard lock(s_->m);
      if (!s_->queue.empty()) {
        out.emplace(std::move(s_->queue.front()));
        s_->queue.pop_front();
        if (s_->capacity) w = s_->take_send_waiter();
        st = TryRecv::kValue;
      } else {
        st = (s_->senders == 0 || !s_->receiver_open) ? TryRecv::kEnded : TryRecv::kEmpty;
      }
    }
    if (status) *status = st;
    if (s_->capacity) s_->cv.notify_all();
    w.wake();
    return out;
  }

  // Blocks a plain thread for the next value; std::nullopt at the end.
  std::optional<T> blocking_recv() {
    std::unique_lock lock(s_->m);
    s_->cv.wait(lock, [&] { return !s_->queue.empty() || s_->senders == 0; });
    if (s_->queue.empty()) return std::nullopt;
    T v = std::move(s_->queue.front());
    s_->queue.pop_front();
    Waker w = s_->capacity ? s_->take_send_waiter() : Waker();
    lock.unlock();
    if (s_->capacity) s_->cv.notify_all();
    w.wake();
    return v;
  }

  // Refuses further sends; values already queued can still be received.
  void close() {
    if (!s_) return;
    std::vector<Waker> wake;
    {
      std::lock_guard lock(s_->m);
      if (!s_->receiver_open) return;
      s_->receiver_open = false;
      wake = std::move(s_->closed_waiters);
      // A receive already waiting must see the end once the queue is drained.
      wake.push_back(std::move(s_->receiver));
      s_->receiver = Waker();
      for (auto& w : s_->send_waiters) {
        w->woken = true;
        wake.push_back(std::move(w->waker));
      }
      s_->send_waiters.clear();
    }
    s_->cv.notify_all();
    for (auto& w : wake) w.wake();
  }

  size_t len() const {
    std::lock_guard lock(s_->m);
    return s_->queue.size();
  }

 private:
  std::shared_ptr<detail::Shared<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  auto s = std::make_shared<detail::Shared<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

// `capacity` must be at least 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(size_t capacity) {
  auto s = std::make_shared<detail::Shared<T>>();
  s->capacity = capacity ? capacity : 1;
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace mpsc

namespace oneshot {

namespace detail {
template <class T>
struct Shared {
  std::mutex m;
  std::condition_variable cv;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  Waker receiver;
  Waker sender;  // waiting in closed()
};
}  // namespace detail

// Move-only; sending consumes it. Dropping it unsent ends the receiver with std::nullopt.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::Shared<T>> s) : s_(std::move(s)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // False when the receiver is gone; the value is dropped.
  bool send(T value) {
    if (!s_) return false;
    Waker w;
    std::shared_ptr<detail::Shared<T>> gone;  // let go after the lock, which it holds
    {
      std::lock_guard lock(s_->m);
      if (!s_->receiver_alive) {
        s_->sender_alive = false;
        gone = std::move(s_);
        return false;
      }
      s_->value.emplace(std::move(value));
      s_->sender_alive = false;
      w = std::move(s_->receiver);
    }
    s_->cv.notify_all();
    w.wake();
    s_.reset();
    return true;
  }

  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lock(s_->m);
    return !s_->receiver_alive;
  }

  // Ready once the receiver is gone.
  class Closed {
   public:
    explicit Closed(std::shared_ptr<detail::Shared<T>> s) : s_(std::move(s)) {}
    std::optional<Unit> poll(Context& cx) {
      std::lock_guard lock(s_->m);
      if (!s_->receiver_alive) return Unit{};
      s_->sender = cx.waker;
      return std::nullopt;
    }

   private:
    std::shared_ptr<detail::Shared<T>> s_;
  };
  Closed closed() const { return Closed(s_); }

 private:
  void release() {
    if (!s_) return;
    Waker w;
    {
      std::lock_guard lock(s_->m);
      s_->sender_alive = false;
      w = std::move(s_->receiver);
    }
    s_->cv.notify_all();
    w.wake();
    s_.reset();
  }
  std::shared_ptr<detail::Shared<T>> s_;
};

// A pollable: yields the value, or std::nullopt when the sender was dropped without sending.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::Shared<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  std::optional<std::optional<T>> poll(Context& cx) {
    std::lock_guard lock(s_->m);
    if (s_->value) {
      std::optional<T> v = std::move(s_->value);
      s_->value.reset();
      return v;
    }
    if (!s_->sender_alive) return std::optional<T>();
    s_->receiver = cx.waker;
    return std::nullopt;
  }

  std::optional<T> blocking_recv() {
    std::unique_lock lock(s_->m);
    s_->cv.wait(lock, [&] { return s_->value.has_value() || !s_->sender_alive; });
    std::optional<T> v = std::move(s_->value);
    s_->value.reset();
    return v;
  }

 private:
  void release() {
    if (!s_) return;
    Waker w;
    {
      std::lock_guard lock(s_->m);
      s_->receiver_alive = false;
      w = std::move(s_->sender);
    }
    w.wake();
    s_.reset();
  }
  std::shared_ptr<detail::Shared<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto s = std::make_shared<detail::Shared<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace oneshot

}  // namespace base::async
