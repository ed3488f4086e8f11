// AVPlayer's seeks: without tolerances to the sync point before the time, with them inside the
// window they allow; zero tolerances land exactly.
#include "apple/av_player.h"

#include <gtest/gtest.h>

namespace apple {
namespace {

CMTime ms(std::int64_t value) { return CMTimeMake(value, 1000); }

TEST(AVPlayerSeek, LandsWhereTheTolerancesAllow) {
  struct Row {
    const char* name;
    std::int64_t to_ms;
    std::optional<std::pair<CMTime, CMTime>> tolerances;  // before, after; none: plain seek
    double at;
  };
  const Row rows[] = {
      {"plain: the sync point before", 3700, std::nullopt, 3.0},
      {"plain: on a sync point", 4000, std::nullopt, 4.0},
      {"zero tolerances: exactly", 3700, std::pair{kCMTimeZero, kCMTimeZero}, 3.7},
      {"zero tolerances, just after a sync point", 3001, std::pair{kCMTimeZero, kCMTimeZero}, 3.001},
      {"room before reaches the sync point", 3700, std::pair{ms(800), kCMTimeZero}, 3.0},
      {"room after reaches the next one", 3700, std::pair{ms(100), ms(400)}, 4.0},
      {"room on both sides prefers the earlier", 3500, std::pair{ms(600), ms(600)}, 3.0},
      {"too little room either way", 3500, std::pair{ms(100), ms(100)}, 3.5},
      {"unbounded before", 3700, std::pair{kCMTimePositiveInfinity, kCMTimeZero}, 3.0},
      {"a negative tolerance counts as none", 3700, std::pair{ms(-800), ms(-800)}, 3.7},
      {"before the start", -500, std::pair{kCMTimeZero, kCMTimeZero}, 0.0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Nothing to read at this path: the item has no known end to stop the seek.
    auto player = AVPlayer::playerWithURL(NSURL::fileURLWithPath("/nonexistent/x.m4a"));
    ASSERT_TRUE(player);
    if (row.tolerances)
      player->seekToTime_toleranceBefore_toleranceAfter(ms(row.to_ms), row.tolerances->first,
                                                        row.tolerances->second);
    else
      player->seekToTime(ms(row.to_ms));
    EXPECT_NEAR(CMTimeGetSeconds(player->currentTime()), row.at, 1e-6);
  }
}

TEST(AVPlayerSeek, ATimeThatIsNoNumberLeavesThePlayerWhereItWas) {
  auto player = AVPlayer::playerWithURL(NSURL::fileURLWithPath("/nonexistent/x.m4a"));
  player->seekToTime_toleranceBefore_toleranceAfter(ms(2500), kCMTimeZero, kCMTimeZero);
  player->seekToTime_toleranceBefore_toleranceAfter(kCMTimeIndefinite, kCMTimeZero, kCMTimeZero);
  player->seekToTime(kCMTimeIndefinite);
  EXPECT_NEAR(CMTimeGetSeconds(player->currentTime()), 2.5, 1e-6);
}

}  // namespace
}  // namespace apple
