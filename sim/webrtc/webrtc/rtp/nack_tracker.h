// The receiver's list of missing packets of one stream: gaps in the sequence numbers become
// NACK requests, repeated once a round trip until the packet comes, a retry cap is reached or
// the packet is too old to be of use.
//
// Threads: one, the receiving thread (checked in debug builds).
#pragma once

#include <cstdint>
#include <vector>

#include "base/thread_checker.h"
#include "webrtc/rtp/rtp_packet.h"

namespace webrtc::rtp {

class NackTracker {
 public:
  struct Config {
    size_t max_missing = 500;    // a longer list is given up (the caller asks for a key frame)
    int max_retries = 10;        // requests per missing packet
    int64_t max_age_ms = 1000;   // a packet missing longer than this is given up
    int64_t retry_interval_ms = 100;  // until set_rtt() gives a round trip
  };
  struct Counters {
    uint64_t requested = 0;  // sequence numbers put in NACKs, retries included
    uint64_t recovered = 0;  // missing packets that came after all
    uint64_t given_up = 0;   // missing packets dropped by the cap, the age or an overflow
  };

  NackTracker() : NackTracker(Config{}) {}
  explicit NackTracker(Config config);

  // A packet of the stream arrived at `now_ms`. Returns true when it was one being asked for.
  bool on_packet(uint16_t sequence_number, int64_t now_ms);
  // Forgets every missing packet before `sequence_number` (a key frame made them useless).
  void clear_before(uint16_t sequence_number);
  // The round trip; requests are repeated once per round trip (at least 5 ms apart).
  void set_rtt(int64_t rtt_ms);

  // Appends the sequence numbers due for a request at `now_ms` (never asked, or last asked a
  // round trip ago) and counts a try for each; drops those past the retry cap or age.
  void due(int64_t now_ms, std::vector<uint16_t>& out);

  // True once after the list overflowed or a packet was given up: the caller should ask for a key
  // frame, as retransmission cannot fill the gap.
  bool take_key_frame_wanted();

  size_t missing() const { return missing_.size(); }
  bool key_frame_wanted() const { return key_frame_wanted_; }
  const Counters& counters() const { return counters_; }

 private:
  struct Missing {
    int64_t seq = 0;  // unwrapped
    int64_t noticed_ms = 0;
    int64_t last_sent_ms = 0;
    int retries = 0;
  };
  Config config_;
  SequenceUnwrapper unwrapper_;
  int64_t highest_ = -1;
  std::vector<Missing> missing_;  // ascending by seq, capacity reserved up front
  int64_t retry_interval_ms_;
  bool key_frame_wanted_ = false;
  Counters counters_;
  [[no_unique_address]] base::ThreadChecker thread_;
};

}  // namespace webrtc::rtp
