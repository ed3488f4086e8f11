/*
 * Gaps seen by on_packet become entries in one list sorted by unwrapped sequence number, and due
 * turns them into requests or drops them. Late arrivals and clear_before shorten the same list.
 * Giving up raises a flag that stays set until take_key_frame_wanted reads and clears it.
 */
#include "webrtc/rtp/nack_tracker.h"

#include <algorithm>
#include <utility>

namespace webrtc::rtp {

NackTracker::NackTracker(Config config)
    : config_(config), retry_interval_ms_(config.retry_interval_ms) {
  missing_.reserve(config_.max_missing);
}

bool NackTracker::on_packet(uint16_t sequence_number, int64_t now_ms) {
  BASE_DCHECK_RUN_ON(thread_);
  const int64_t seq = unwrapper_.unwrap(sequence_number);
  if (highest_ < 0) {
    highest_ = seq;
    return false;
  }
  if (seq <= highest_) {
    auto it = std::lower_bound(missing_.begin(), missing_.end(), seq,
                               [](const Missing& m, int64_t s) { return m.seq < s; });
    // Not on the list: a duplicate, or a packet already cleared or given up.
    if (it == missing_.end() || it->seq != seq) return false;
    missing_.erase(it);
    ++counters_.recovered;
    return true;
  }
  const int64_t gap = seq - highest_ - 1;
  // With a cap of 500 and 490 listed, a gap of 11 makes 501, so all 501 count as given up.
  if (missing_.size() + static_cast<size_t>(gap) > config_.max_missing) {
    // Too much is missing to ask for: start afresh from this packet.
    counters_.given_up += missing_.size() + static_cast<uint64_t>(gap);
    missing_.clear();
    key_frame_wanted_ = true;
  } else {
    // New entries lie above highest_, so appending keeps the order the binary searches need: 13
    // after 10 adds 11 and 12.
    for (int64_t s = highest_ + 1; s < seq; ++s) missing_.push_back({s, now_ms, 0, 0});
  }
  highest_ = seq;
  return false;
}

// The named packet itself stays listed if missing; nothing cleared here counts as given up.
void NackTracker::clear_before(uint16_t sequence_number) {
  BASE_DCHECK_RUN_ON(thread_);
  const int64_t seq = unwrapper_.peek(sequence_number);
  auto it = std::lower_bound(missing_.begin(), missing_.end(), seq,
                             [](const Missing& m, int64_t s) { return m.seq < s; });
  missing_.erase(missing_.begin(), it);
}

void NackTracker::set_rtt(int64_t rtt_ms) {
  BASE_DCHECK_RUN_ON(thread_);
  retry_interval_ms_ = std::max<int64_t>(rtt_ms, 5);
}

void NackTracker::due(int64_t now_ms, std::vector<uint16_t>& out) {
  BASE_DCHECK_RUN_ON(thread_);
  auto gone = [&](const Missing& m) {
    return m.retries >= config_.max_retries || now_ms - m.noticed_ms > config_.max_age_ms;
  };
  const size_t before = missing_.size();
  missing_.erase(std::remove_if(missing_.begin(), missing_.end(), gone), missing_.end());
  if (missing_.size() != before) {
    counters_.given_up += before - missing_.size();
    key_frame_wanted_ = true;
  }
  for (auto& m : missing_) {
    // A new entry has no real last_sent_ms, so it skips the wait.
    if (m.retries > 0 && now_ms - m.last_sent_ms < retry_interval_ms_) continue;
    ++m.retries;
    m.last_sent_ms = now_ms;
    ++counters_.requested;
    out.push_back(static_cast<uint16_t>(m.seq));
  }
}

bool NackTracker::take_key_frame_wanted() {
  BASE_DCHECK_RUN_ON(thread_);
  return std::exchange(key_frame_wanted_, false);
}

}  // namespace webrtc::rtp
