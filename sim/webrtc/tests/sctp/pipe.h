// Test support: an owner thread pumped by the test itself, and a datagram pipe between two
// associations that can lose, drop on a rule, or hold packets (deterministic seed).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <span>
#include <vector>

#include "webrtc/sctp/association.h"

namespace webrtc::sctp::testing {

// Tasks posted from any thread run on the thread that calls run_until.
class Loop {
 public:
  TaskPoster poster() {
    return [this](Task task) {
      {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
      }
      wake_.notify_all();
    };
  }

  // Runs tasks until `done` holds. False when nothing makes it hold for `limit`: a bound against a
  // hang, not a wait for time to pass (every step is a task that arrives).
  bool run_until(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      Task task;
      {
        std::unique_lock lock(mutex_);
        if (!wake_.wait_until(lock, deadline, [&] { return !tasks_.empty(); })) return done();
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
    return true;
  }

  // Runs what is queued now, without waiting for more.
  void run_ready() {
    for (;;) {
      Task task;
      {
        std::lock_guard lock(mutex_);
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;
};

// One direction of the pipe. Its sender runs on usrsctp's threads; delivery is a task on the loop.
class Link {
 public:
  Link(Loop& loop, uint32_t seed) : loop_(loop), random_(seed) {}

  void set_target(Association* target) { target_ = target; }
  void set_loss(double loss) {
    std::lock_guard lock(mutex_);
    loss_ = loss;
  }
  // Packets for which `rule` says true are dropped (it sees every packet, on any thread).
  void set_drop_rule(std::function<bool(std::span<const uint8_t>)> rule) {
    std::lock_guard lock(mutex_);
    rule_ = std::move(rule);
  }
  void set_hold(bool hold) {
    std::vector<std::vector<uint8_t>> release;
    {
      std::lock_guard lock(mutex_);
      hold_ = hold;
      if (!hold) release.swap(held_);
    }
    for (auto& packet : release) deliver(std::move(packet));
  }
  // Watches every packet that enters the link, dropped or not, on any thread.
  void set_tap(std::function<void(std::span<const uint8_t>)> tap) {
    std::lock_guard lock(mutex_);
    tap_ = std::move(tap);
  }
  // Packets lost to the loss rate or the drop rule so far.
  size_t dropped() {
    std::lock_guard lock(mutex_);
    return dropped_;
  }

  PacketSender sender() {
    return [this](std::span<const uint8_t> packet) {
      std::vector<uint8_t> copy(packet.begin(), packet.end());
      {
        std::lock_guard lock(mutex_);
        if (tap_) tap_(packet);
        if ((rule_ && rule_(packet)) ||
            (loss_ > 0 && std::uniform_real_distribution<double>(0, 1)(random_) < loss_)) {
          ++dropped_;
          return;
        }
        if (hold_) {
          held_.push_back(std::move(copy));
          return;
        }
      }
      deliver(std::move(copy));
    };
  }

 private:
  void deliver(std::vector<uint8_t> packet) {
    loop_.poster()([this, packet = std::move(packet)] {
      if (target_) target_->receive_packet(packet);
    });
  }

  Loop& loop_;
  Association* target_ = nullptr;  // loop thread only
  std::mutex mutex_;
  std::mt19937 random_;
  double loss_ = 0;
  bool hold_ = false;
  size_t dropped_ = 0;
  std::vector<std::vector<uint8_t>> held_;
  std::function<bool(std::span<const uint8_t>)> rule_;
  std::function<void(std::span<const uint8_t>)> tap_;
};

// Records what one channel's observer saw.
struct Recorder : ChannelObserver {
  struct Message {
    std::vector<uint8_t> bytes;
    bool binary;
    std::string text() const { return std::string(bytes.begin(), bytes.end()); }
  };
  void on_state_change(ChannelState state) override { states.push_back(state); }
  void on_message(std::span<const uint8_t> data, bool binary) override {
    messages.push_back({std::vector<uint8_t>(data.begin(), data.end()), binary});
  }
  void on_buffered_amount_change(uint64_t previous, uint64_t sent) override { sent_bytes += sent; }
  void on_buffered_amount_low() override { ++low_calls; }

  std::vector<ChannelState> states;
  std::vector<Message> messages;
  uint64_t sent_bytes = 0;
  int low_calls = 0;
};

}  // namespace webrtc::sctp::testing
