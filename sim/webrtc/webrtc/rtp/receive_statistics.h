// What a receiver knows of each source it hears: packets received and lost, the highest
// sequence number, interarrival jitter, and the last sender report, turned into the report
// blocks of its RTCP receiver reports.
//
// Threads: one, the receiving thread (checked in debug builds).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/thread_checker.h"
#include "webrtc/rtp/rtcp.h"

namespace webrtc::rtp {

class ReceiveStatistics {
 public:
  struct SourceStats {
    uint64_t received = 0;
    int64_t expected = 0;
    int64_t lost = 0;  // cumulative; negative when duplicates outnumber losses
    uint32_t extended_highest_sequence = 0;
    double jitter = 0;  // RTP timestamp units
  };

  // Follows at most `max_sources` sources; a new one beyond that replaces the one heard least
  // recently.
  explicit ReceiveStatistics(size_t max_sources = 32);

  // A packet of `ssrc` arrived at `arrival_ms`; `clock_rate` is its RTP clock in Hz.
  void on_rtp(uint32_t ssrc, uint16_t sequence_number, uint32_t rtp_timestamp, int clock_rate,
              int64_t arrival_ms);
  // A sender report of `ssrc` with NTP time `ntp_time` arrived at `arrival_ms`.
  void on_sender_report(uint32_t ssrc, uint64_t ntp_time, int64_t arrival_ms);

  // Appends a report block for each source heard since the previous call (at most
  // kMaxReportBlocks), with loss since then, at `now_ms`.
  void report_blocks(int64_t now_ms, std::vector<ReportBlock>& out);

  std::optional<SourceStats> stats(uint32_t ssrc) const;

 private:
  struct Source;
  Source* find(uint32_t ssrc);
  const Source* find(uint32_t ssrc) const;

  struct Source {
    uint32_t ssrc = 0;
    bool heard_since_report = false;
    int64_t last_heard_ms = 0;
    // Sequence state in the manner of RFC 3550 appendix A.1.
    uint16_t max_seq = 0;
    uint32_t cycles = 0;
    uint32_t base_seq = 0;
    uint32_t bad_seq = 0;
    uint64_t received = 0;
    int64_t expected_prior = 0;
    uint64_t received_prior = 0;
    // Jitter (appendix A.8).
    bool has_transit = false;
    int64_t transit = 0;
    double jitter = 0;
    // Last sender report.
    uint32_t last_sr = 0;
    int64_t last_sr_arrival_ms = 0;

    void init_seq(uint16_t seq);
    bool update_seq(uint16_t seq);
    uint32_t extended_max() const { return cycles + max_seq; }
    int64_t expected() const { return int64_t{extended_max()} - base_seq + 1; }
  };
  std::vector<Source> sources_;
  size_t max_sources_;
  [[no_unique_address]] base::ThreadChecker thread_;
};

}  // namespace webrtc::rtp
