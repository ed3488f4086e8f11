// One remote voice's 10 ms blocks waiting for the machine's speakers, which take one block per
// pull on their own clock. The blocks come in bursts (packets decoded as they arrive, a stalled
// thread catching up), so the queue keeps a small margin of blocks at its lowest and sheds what
// it holds beyond that: left alone, every burst would stay as delay for the rest of the call.
//
// Threads: not safe on its own; its holder keeps it under a lock (the device core's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace livekit::internal {

class SpeakerQueue {
 public:
  struct Config {
    std::size_t margin = 2;        // blocks kept at the lowest, to start with and at least
    std::size_t most_margin = 8;   // the margin's ceiling; it grows by each dry spell's length
    std::size_t window = 50;       // pulls over which the lowest level is taken (half a second)
    std::size_t shed_every = 4;    // a sounding block shed at most once in this many pulls
    std::size_t calm = 500;        // pulls without running dry before the margin comes down one
    std::size_t limit = 40;        // beyond this many waiting, the oldest go at once
    std::size_t capacity = 100;    // kept while nobody pulls (a second); the oldest go first
  };
  struct Stats {
    std::uint64_t pushed = 0;
    std::uint64_t played = 0;       // blocks pulled and played as they were
    std::uint64_t merged = 0;       // pairs of sounding blocks played as one (cross-faded)
    std::uint64_t quiet_shed = 0;   // quiet blocks left out
    std::uint64_t dropped = 0;      // over the limit or the capacity
    std::uint64_t dry = 0;          // pulls with nothing to play since the voice started
  };

  SpeakerQueue() : SpeakerQueue(Config{}) {}
  explicit SpeakerQueue(Config config);

  // A block of `block_samples` samples (shorter blocks are padded with silence).
  void push(std::vector<std::int16_t> block);
  // The next block on the speakers' clock, into `out` (`block_samples` long; mixed in, added to
  // what is there). False, with nothing added, while the queue fills (at the start, and after
  // running dry) or is empty.
  bool pull_into(std::int32_t* out);
  // The oldest block as it stands, with no margin or shedding (a pump on a timer of its own).
  std::vector<std::int16_t> take();

  std::size_t size() const { return blocks_.size(); }
  std::size_t margin() const { return margin_; }
  bool playing() const { return playing_; }
  const Stats& stats() const { return stats_; }
  const std::deque<std::vector<std::int16_t>>& blocks() const { return blocks_; }

  static constexpr std::size_t block_samples = 480;

 private:
  void note_level();

  Config config_;
  std::deque<std::vector<std::int16_t>> blocks_;
  bool playing_ = false;
  std::size_t margin_;
  std::size_t low_ = SIZE_MAX, pulls_in_window_ = 0;  // the lowest level this window
  std::size_t surplus_ = 0;                            // blocks to shed, found last window
  std::size_t since_shed_ = 0;                         // pulls since a sounding block was shed
  std::size_t waited_ = 0;                             // pulls with a surplus left
  std::size_t since_dry_ = 0;                          // pulls played since it last ran dry
  std::size_t dry_for_ = 0;                            // pulls dry, while waiting to play again
  std::size_t margin_before_dry_ = 0;
  Stats stats_;
};

}  // namespace livekit::internal
