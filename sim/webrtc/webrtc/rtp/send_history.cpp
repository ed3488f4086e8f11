/*
 * Keeps sent packets in a ring indexed by sequence number modulo the slot count, so put()
 * overwrites whatever shared the slot and resend() must check that it still holds the number asked
 * for.
 */
#include "webrtc/rtp/send_history.h"

#include <algorithm>

namespace webrtc::rtp {

SendHistory::SendHistory(size_t capacity, int64_t max_age_ms, size_t max_packet_size)
    : slots_(std::max<size_t>(capacity, 1)), max_age_ms_(max_age_ms),
      max_packet_size_(max_packet_size) {}

void SendHistory::put(uint16_t seq, std::span<const uint8_t> packet, int64_t now_ms) {
  BASE_DCHECK_RUN_ON(thread_);
  Slot& s = slots_[seq % slots_.size()];
  // An oversized packet still empties its slot, so a later request for it counts as not_kept.
  if (packet.size() > max_packet_size_) {
    ++counters_.too_large;
    s.used = false;
    return;
  }
  if (s.data.capacity() < max_packet_size_) s.data.reserve(max_packet_size_);
  s.used = true;
  s.sequence_number = seq;
  s.sent_ms = now_ms;
  s.resent_ms.reset();
  s.data.assign(packet.begin(), packet.end());
}

std::optional<std::span<const uint8_t>> SendHistory::resend(uint16_t seq, int64_t now_ms,
                                                            int64_t min_interval_ms) {
  BASE_DCHECK_RUN_ON(thread_);
  Slot& s = slots_[seq % slots_.size()];
  // Age runs from the first send, as a resend leaves sent_ms alone; a packet exactly max_age_ms_
  // old still goes.
  if (!s.used || s.sequence_number != seq || now_ms - s.sent_ms > max_age_ms_) {
    ++counters_.not_kept;
    return std::nullopt;
  }
  if (s.resent_ms && now_ms - *s.resent_ms < min_interval_ms) {
    ++counters_.too_soon;
    return std::nullopt;
  }
  s.resent_ms = now_ms;
  ++counters_.resent;
  return std::span<const uint8_t>(s.data);
}

}  // namespace webrtc::rtp
