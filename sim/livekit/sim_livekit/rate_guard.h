// Counts what one client sends per second and tells the server when it is too much: past the
// limit within a second the rest is refused, and a client over the limit for several seconds in a
// row is flooding for good. The same shape serves bad signal messages (a few a minute at most
// are mistakes) and RTP packets (thousands a second are a flood).
//
// Threads: one, the server's I/O thread; a plain value.
#pragma once

#include <cstdint>

namespace sim::livekit {

class RateGuard {
 public:
  // At most `limit` events per window of `window_ms`; `persist` windows over it in a row is
  // flooding.
  RateGuard(std::uint64_t limit, std::int64_t window_ms, int persist)
      : limit_(limit), window_ms_(window_ms), persist_(persist) {}

  // Counts one event at `now_ms`; false when it is over this window's limit.
  bool admit(std::int64_t now_ms) {
    if (now_ms - window_start_ >= window_ms_) {
      // A window that went over counts; one that stayed under, or a quiet gap, clears the run.
      const bool quiet_gap = now_ms - window_start_ >= 2 * window_ms_;
      over_run_ = count_ > limit_ && !quiet_gap ? over_run_ + 1 : 0;
      window_start_ = now_ms;
      count_ = 0;
    }
    ++count_;
    if (count_ > limit_) {
      ++refused_;
      if (count_ == limit_ + 1 && over_run_ + 1 >= persist_) flooding_ = true;
      return false;
    }
    return true;
  }
  bool flooding() const { return flooding_; }
  std::uint64_t refused() const { return refused_; }

 private:
  std::uint64_t limit_;
  std::int64_t window_ms_;
  int persist_;
  std::int64_t window_start_ = INT64_MIN / 2;
  std::uint64_t count_ = 0;
  int over_run_ = 0;
  bool flooding_ = false;
  std::uint64_t refused_ = 0;
};

}  // namespace sim::livekit
