// The priority a call's sound needs for the threads that capture, process and play it, so a busy
// machine does not starve them: real-time scheduling granted by the desktop's RealtimeKit over
// the system bus where it runs (as sound servers and browsers ask for it), else a real-time class
// the process may take for itself, else a raised nice value. Each outcome is logged once per
// process, with why the better ones were not had.
//
// Threads: an audio thread calls AudioPriority::raise_this_thread in its turn; it only hands its
// id over (an atomic slot, a semaphore) and returns, and the helper thread "audio_priority",
// which the owner starts and stops, makes the requests: an audio thread never waits on the bus.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <semaphore>
#include <string>
#include <thread>

namespace webrtc::audio_priority {

enum class Outcome { kRealtimeKit, kRealtimeClass, kNice, kUnchanged };

// The ways to raise a thread, best first. Each is true when the thread got it; else `why` says
// why not.
struct Means {
  std::function<bool(pid_t tid, std::string& why)> realtime_kit, realtime_class, nice;
};
// RealtimeKit on the system bus, SCHED_RR, and a nice value of -11.
Means system_means();

// Tries each means in turn for thread `tid`; logs the outcome the first time the process has it.
Outcome raise(pid_t tid, const Means& means);

// Whether the outcome was logged already (tests).
bool logged(Outcome outcome);

class AudioPriority {
 public:
  explicit AudioPriority(Means means = system_means());
  ~AudioPriority();  // stops and joins the helper
  AudioPriority(const AudioPriority&) = delete;
  AudioPriority& operator=(const AudioPriority&) = delete;

  // The calling thread is raised soon, once per thread: later calls cost one thread-local test.
  // Never blocks and never allocates. A thread whose id finds no free slot tries again next turn.
  void raise_this_thread();
  // Threads raised so far, and the last outcome (tests).
  int raised() const { return raised_.load(); }
  Outcome last() const { return last_.load(); }

 private:
  void run();

  static constexpr int kSlots = 8;
  const Means means_;
  std::atomic<pid_t> slots_[kSlots] = {};
  std::counting_semaphore<> wake_{0};  // one release per slot filled, one to stop
  std::atomic<bool> stop_{false};
  std::atomic<int> raised_{0};
  std::atomic<Outcome> last_{Outcome::kUnchanged};
  std::thread helper_;
};

}  // namespace webrtc::audio_priority
