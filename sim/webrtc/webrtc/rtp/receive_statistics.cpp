/*
 * Keeps one record per source in a small vector searched linearly by SSRC. Each RTP packet passes
 * the sequence check first, and only a counted one updates jitter and marks the source for the
 * next report. Sender reports only leave a time stamp behind for the delay field. Building report
 * blocks moves each reported source's interval baseline forward, so calling it has an effect on
 * the next result.
 */
#include "webrtc/rtp/receive_statistics.h"

#include <algorithm>
#include <cmath>

namespace webrtc::rtp {
namespace {
constexpr uint16_t kMaxDropout = 3000;
constexpr uint16_t kMaxMisorder = 100;
constexpr uint32_t kSeqMod = 1u << 16;
}  // namespace

void ReceiveStatistics::Source::init_seq(uint16_t seq) {
  base_seq = seq;
  max_seq = seq;
  bad_seq = kSeqMod + 1;  // so seq == bad_seq is false
  cycles = 0;
  received = 0;
  received_prior = 0;
  expected_prior = 0;
}

// Returns false for a packet that is neither in order nor a plausible restart (it is not
// counted); a second packet following it restarts the count, the source having restarted.
bool ReceiveStatistics::Source::update_seq(uint16_t seq) {
  // The distance forward modulo 65536: from 65534 to 2 it is 4. A packet slightly behind gives a
  // value near 65536 instead.
  uint16_t udelta = static_cast<uint16_t>(seq - max_seq);
  if (udelta < kMaxDropout) {
    // A small step forward to a lower number means the counter wrapped, so 65534 then 2 gives an
    // extended maximum of 65538.
    if (seq < max_seq) cycles += kSeqMod;  // wrapped
    max_seq = seq;
  } else if (udelta <= kSeqMod - kMaxMisorder) {
    // A very large jump.
    if (seq == bad_seq) {
      // Zeroes the counts; the increment below then counts this packet, while the one that
      // announced the jump stays uncounted.
      init_seq(seq);
    } else {
      // Remembers the number that would confirm a restart: after a jump to 5000, only 5001 is
      // accepted as its successor. The mask turns 65536 into 0.
      bad_seq = (seq + 1u) & (kSeqMod - 1);
      return false;
    }
  }
  // Otherwise a duplicate or reordered packet: counted, max unchanged.
  ++received;
  return true;
}

ReceiveStatistics::ReceiveStatistics(size_t max_sources)
    : max_sources_(std::max<size_t>(max_sources, 1)) {
  sources_.reserve(max_sources_);
}

ReceiveStatistics::Source* ReceiveStatistics::find(uint32_t ssrc) {
  for (auto& s : sources_) {
    if (s.ssrc == ssrc) return &s;
  }
  return nullptr;
}

const ReceiveStatistics::Source* ReceiveStatistics::find(uint32_t ssrc) const {
  return const_cast<ReceiveStatistics*>(this)->find(ssrc);
}

void ReceiveStatistics::on_rtp(uint32_t ssrc, uint16_t seq, uint32_t rtp_ts, int clock_rate,
                               int64_t arrival_ms) {
  BASE_DCHECK_RUN_ON(thread_);
  Source* s = find(ssrc);
  if (!s) {
    if (sources_.size() < max_sources_) {
      s = &sources_.emplace_back();
    } else {
      // The table is full, so the longest silent source loses its record and its counts with it.
      s = &*std::min_element(sources_.begin(), sources_.end(), [](const auto& a, const auto& b) {
        return a.last_heard_ms < b.last_heard_ms;
      });
      *s = Source{};
    }
    s->ssrc = ssrc;
    s->init_seq(seq);
    // init_seq leaves the count at zero, and update_seq is not run for a first packet.
    s->received = 1;
  } else if (!s->update_seq(seq)) {
    // A rejected packet still protects the source from replacement, but does not make it due for a
    // report.
    s->last_heard_ms = arrival_ms;
    return;
  }
  s->last_heard_ms = arrival_ms;
  s->heard_since_report = true;
  if (clock_rate > 0) {
    // Arrival time in the RTP clock's units, so 20 ms at 48000 Hz is 960. The two clocks share no
    // origin, so only changes in transit mean anything.
    const int64_t arrival_units = arrival_ms * clock_rate / 1000;
    const int64_t transit = arrival_units - rtp_ts;
    if (s->has_transit) {
      // Timestamps wrap at 2^32; the difference of two transits is taken in 32 bits.
      int64_t d = static_cast<int32_t>(static_cast<uint32_t>(transit - s->transit));
      // A running mean with gain 1/16: from 0, a difference of 160 gives 10.
      s->jitter += (std::abs(static_cast<double>(d)) - s->jitter) / 16.0;
    }
    s->transit = transit;
    s->has_transit = true;
  }
}

void ReceiveStatistics::on_sender_report(uint32_t ssrc, uint64_t ntp_time, int64_t arrival_ms) {
  BASE_DCHECK_RUN_ON(thread_);
  Source* s = find(ssrc);
  if (!s) return;
  s->last_sr = compact_ntp(ntp_time);
  s->last_sr_arrival_ms = arrival_ms;
}

void ReceiveStatistics::report_blocks(int64_t now_ms, std::vector<ReportBlock>& out) {
  BASE_DCHECK_RUN_ON(thread_);
  size_t added = 0;
  for (auto& s : sources_) {
    // A source passed over because of the cap keeps its flag and its baseline, so its later block
    // covers the longer interval.
    if (!s.heard_since_report || added == kMaxReportBlocks) continue;
    s.heard_since_report = false;
    const int64_t expected = s.expected();
    const int64_t expected_interval = expected - s.expected_prior;
    const int64_t received_interval = static_cast<int64_t>(s.received - s.received_prior);
    const int64_t lost_interval = expected_interval - received_interval;
    s.expected_prior = expected;
    s.received_prior = s.received;
    ReportBlock b;
    b.source_ssrc = s.ssrc;
    // Loss in 256ths: 100 expected and 75 received gives 25 * 256 / 100 = 64. Duplicates can make
    // the loss negative, reported as 0, and total loss would be 256, which does not fit the byte.
    b.fraction_lost = (expected_interval <= 0 || lost_interval <= 0)
                          ? 0
                          : static_cast<uint8_t>(std::min<int64_t>(
                                (lost_interval << 8) / expected_interval, 255));
    // The limits are those of a signed 24-bit number.
    b.cumulative_lost = static_cast<int32_t>(
        std::clamp<int64_t>(expected - static_cast<int64_t>(s.received), -0x800000, 0x7FFFFF));
    b.extended_highest_sequence = s.extended_max();
    b.jitter = static_cast<uint32_t>(s.jitter);
    if (s.last_sr != 0) {
      b.last_sr = s.last_sr;
      // In units of 1/65536 second, so 500 ms becomes 32768.
      b.delay_since_last_sr = static_cast<uint32_t>((now_ms - s.last_sr_arrival_ms) * 65536 / 1000);
    }
    out.push_back(b);
    ++added;
  }
}

std::optional<ReceiveStatistics::SourceStats> ReceiveStatistics::stats(uint32_t ssrc) const {
  BASE_DCHECK_RUN_ON(thread_);
  const Source* s = find(ssrc);
  if (!s) return std::nullopt;
  return SourceStats{s->received, s->expected(),
                     s->expected() - static_cast<int64_t>(s->received), s->extended_max(),
                     s->jitter};
}

}  // namespace webrtc::rtp
