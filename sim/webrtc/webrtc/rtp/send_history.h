// The packets a sender has sent lately, kept so that a NACK can be answered with the packet
// again. Bounded in count, packet size and age; the slots' buffers are reused.
//
// Threads: one, the sender's (checked in debug builds).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/thread_checker.h"

namespace webrtc::rtp {

class SendHistory {
 public:
  struct Counters {
    uint64_t resent = 0;
    uint64_t not_kept = 0;   // asked for a packet too old or never kept
    uint64_t too_soon = 0;   // asked again within the resend interval
    uint64_t too_large = 0;  // packets over the size limit, not kept
  };

  // Keeps up to `capacity` packets (a power of two is not needed) of at most `max_packet_size`
  // bytes, each for `max_age_ms`.
  explicit SendHistory(size_t capacity = 1024, int64_t max_age_ms = 1000,
                       size_t max_packet_size = 1500);

  // Remembers a packet as sent at `now_ms`, replacing whatever had its slot.
  void put(uint16_t sequence_number, std::span<const uint8_t> packet, int64_t now_ms);

  // The packet to send again for a NACK of `sequence_number`: absent when it is not kept, older
  // than the age limit, or was resent less than `min_interval_ms` ago (a NACK repeated within one
  // round trip). The span lives until the next put().
  std::optional<std::span<const uint8_t>> resend(uint16_t sequence_number, int64_t now_ms,
                                                 int64_t min_interval_ms);

  const Counters& counters() const { return counters_; }

 private:
  struct Slot {
    bool used = false;
    uint16_t sequence_number = 0;
    int64_t sent_ms = 0;
    std::optional<int64_t> resent_ms;
    std::vector<uint8_t> data;
  };
  std::vector<Slot> slots_;
  int64_t max_age_ms_;
  size_t max_packet_size_;
  Counters counters_;
  [[no_unique_address]] base::ThreadChecker thread_;
};

}  // namespace webrtc::rtp
