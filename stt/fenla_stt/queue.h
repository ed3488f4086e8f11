// The utterance queue between the listening thread and the recognition thread. Finals go before
// partials, and a newer version of an utterance replaces its partial still waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fenla_stt/segment.h"

namespace fenla_stt {

struct Job {
  std::vector<float> samples;          // 16 kHz; empty for a final that withdraws a partial
  std::chrono::nanoseconds offset{0};  // from the transcriber's base instant to the start
  std::shared_ptr<const std::string> voice;
  uint64_t id = 0;
  bool done = false;
};

// Shared by the two threads; pushed and closed by the listening thread, popped by the other.
class Queue {
 public:
  void push(segment::Instant base, const std::string& voice, segment::Utterance utterance);
  // Waits for a job: the oldest final if any, else the oldest partial. None once closed and
  // empty; partials still queued at the close are dropped.
  std::optional<Job> pop();
  void close();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool closed_ = false;
};

}  // namespace fenla_stt
