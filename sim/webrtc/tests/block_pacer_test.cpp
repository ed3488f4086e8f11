// The pace of the audio devices' 10 ms loops when their thread runs late.
#include "webrtc/block_pacer.h"

#include <gtest/gtest.h>

#include <vector>

namespace webrtc {
namespace {

using std::chrono::milliseconds;

TEST(BlockPacer, HandlesEveryBlockDueAndSkipsOnlyAStallBeyondItsCap) {
  struct Case {
    const char* what;
    std::vector<int> turns_ms;  // when the loop's turns come, from its start
    std::vector<int> due;       // the blocks each turn handles
    int wait_after_last_ms;
  };
  const Case cases[] = {
      {"on time", {0, 10, 20, 30}, {1, 1, 1, 1}, 10},
      {"a turn early handles nothing", {0, 5, 10}, {1, 0, 1}, 10},
      {"a late turn catches up", {0, 10, 45, 50}, {1, 1, 3, 1}, 10},
      {"late by part of a block", {0, 17, 20}, {1, 1, 1}, 10},
      {"a stall beyond the cap is skipped", {0, 2000, 2010}, {1, 50, 1}, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BlockPacer pace(milliseconds(10), 50);
    const auto start = base::async::Instant{} + std::chrono::hours(1);
    for (std::size_t i = 0; i < c.turns_ms.size(); ++i) {
      EXPECT_EQ(pace.due(start + milliseconds(c.turns_ms[i])), c.due[i]) << "turn " << i;
    }
    EXPECT_EQ(pace.wait(start + milliseconds(c.turns_ms.back())), milliseconds(c.wait_after_last_ms));
  }
}

TEST(BlockPacer, KeepsItsPaceOverAMinuteOfLateTurns) {
  // Every turn comes 3 ms after the wait it asked for, as on a busy machine: a loop that slept
  // 10 ms after each block would handle 4615 blocks in the minute, falling 14 s behind.
  BlockPacer pace(milliseconds(10));
  auto now = base::async::Instant{} + std::chrono::hours(1);
  const auto end = now + std::chrono::minutes(1);
  int blocks = 0;
  while (now < end) {
    blocks += pace.due(now);
    now += pace.wait(now) + milliseconds(3);
  }
  EXPECT_NEAR(blocks, 6000, 2);
}

TEST(BlockPacer, AWaitOfItsOwnLengthAlwaysReachesTheNextBlock) {
  // Turns that start a fraction of a microsecond past a block: the wait asked for must not fall
  // short of the next block, or a paused clock would wake the loop for ever at the same instant.
  BlockPacer pace(milliseconds(10));
  auto now = base::async::Instant{} + std::chrono::hours(1) + std::chrono::nanoseconds(300);
  EXPECT_EQ(pace.due(now), 1);
  now += std::chrono::microseconds(2) + std::chrono::nanoseconds(500);
  EXPECT_EQ(pace.due(now), 0);
  const auto wait = pace.wait(now);
  EXPECT_EQ(pace.due(now + wait), 1) << "woken " << wait.count() << " us later, before the block";
}

TEST(BlockPacer, StartsAfreshAfterAReset) {
  BlockPacer pace(milliseconds(10));
  const auto start = base::async::Instant{} + std::chrono::hours(1);
  EXPECT_EQ(pace.due(start), 1);
  pace.reset();
  // Stopped for a minute: the restart is one block, not the minute's worth.
  EXPECT_EQ(pace.due(start + std::chrono::minutes(1)), 1);
}

}  // namespace
}  // namespace webrtc
