/*
 * Hands utterances from the listening thread to the recognition thread under one mutex, with a
 * condition variable waking the reader on a push or a close.
 */
#include "fenla_stt/queue.h"

#include <algorithm>

namespace fenla_stt {

void Queue::push(segment::Instant base, const std::string& voice, segment::Utterance utterance) {
  Job job;
  // An utterance that starts before the base instant gets offset 0, never a negative one.
  job.offset = utterance.start > base ? utterance.start - base : std::chrono::nanoseconds(0);
  job.voice = std::make_shared<const std::string>(voice);
  job.id = utterance.id;
  job.done = utterance.done;
  job.samples = std::move(utterance.samples);
  {
    std::lock_guard lock(m_);
    // Removes only partials; a final already waiting stays.
    std::erase_if(jobs_, [&](const Job& j) { return !j.done && j.id == job.id; });
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

std::optional<Job> Queue::pop() {
  std::unique_lock lock(m_);
  for (;;) {
    // Checked again after each wake, since close() may have come during the wait.
    if (closed_) std::erase_if(jobs_, [](const Job& j) { return !j.done; });
    if (jobs_.empty()) {
      if (closed_) return std::nullopt;
      cv_.wait(lock);
      continue;
    }
    auto it = std::find_if(jobs_.begin(), jobs_.end(), [](const Job& j) { return j.done; });
    if (it == jobs_.end()) it = jobs_.begin();
    Job job = std::move(*it);
    jobs_.erase(it);
    return job;
  }
}

void Queue::close() {
  {
    std::lock_guard lock(m_);
    closed_ = true;
  }
  cv_.notify_all();
}

}  // namespace fenla_stt
