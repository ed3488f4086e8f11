// The sender's history and the receiver's statistics and NACK lists.
#include <gtest/gtest.h>

#include <vector>

#include "webrtc/rtp/nack_tracker.h"
#include "webrtc/rtp/receive_statistics.h"
#include "webrtc/rtp/send_history.h"

namespace webrtc::rtp {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(SendHistory, AnswersNacksOncePerIntervalWithinItsBounds) {
  SendHistory history(/*capacity=*/8, /*max_age_ms=*/1000, /*max_packet_size=*/100);
  for (uint16_t seq = 0; seq < 12; ++seq) history.put(seq, Bytes(10, static_cast<uint8_t>(seq)), 0);
  history.put(12, Bytes(101, 0), 0);  // over the size limit: not kept

  struct Step {
    const char* name;
    uint16_t seq;
    int64_t now_ms;
    bool answered;
  };
  const std::vector<Step> steps = {
      {"kept", 11, 10, true},
      {"again too soon", 11, 50, false},
      {"again a round trip later", 11, 120, true},
      {"slot reused by a newer packet", 3, 120, false},
      {"oldest kept", 5, 120, true},
      {"too large to keep", 12, 120, false},
      {"never sent", 40, 120, false},
      {"too old", 6, 1001, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto packet = history.resend(s.seq, s.now_ms, /*min_interval_ms=*/100);
    ASSERT_EQ(packet.has_value(), s.answered);
    if (packet) {
      EXPECT_EQ(Bytes(packet->begin(), packet->end()), Bytes(10, static_cast<uint8_t>(s.seq)));
    }
  }
  EXPECT_EQ(history.counters().resent, 3u);
  EXPECT_EQ(history.counters().too_soon, 1u);
  EXPECT_EQ(history.counters().not_kept, 4u);
  EXPECT_EQ(history.counters().too_large, 1u);
}

TEST(ReceiveStatistics, CountsLossAcrossTheWrapAndReportsSinceTheLastReport) {
  ReceiveStatistics stats;
  const uint32_t ssrc = 0xA;
  int64_t t = 1000;
  // 100 packets from 65500, losing 65510 and 3 (after the wrap), 65520 arriving twice.
  for (int i = 0; i < 100; ++i) {
    uint16_t seq = static_cast<uint16_t>(65500 + i);
    if (seq == 65510 || seq == 3) continue;
    stats.on_rtp(ssrc, seq, static_cast<uint32_t>(i * 960), 48000, t + i * 20);
    if (seq == 65520) stats.on_rtp(ssrc, seq, static_cast<uint32_t>(i * 960), 48000, t + i * 20);
  }
  std::vector<ReportBlock> blocks;
  stats.report_blocks(t + 2000, blocks);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].source_ssrc, ssrc);
  EXPECT_EQ(blocks[0].extended_highest_sequence, 65536u + 63);
  EXPECT_EQ(blocks[0].cumulative_lost, 1);  // two lost, one duplicate
  EXPECT_EQ(blocks[0].fraction_lost, 256 / 100);
  EXPECT_EQ(blocks[0].jitter, 0u);  // steady pace
  EXPECT_EQ(blocks[0].last_sr, 0u);

  // Nothing heard since: no block. Then ten more, all there: no fresh loss.
  blocks.clear();
  stats.report_blocks(t + 2100, blocks);
  EXPECT_TRUE(blocks.empty());
  for (int i = 100; i < 110; ++i) {
    stats.on_rtp(ssrc, static_cast<uint16_t>(65500 + i), static_cast<uint32_t>(i * 960), 48000,
                 t + i * 20);
  }
  stats.report_blocks(t + 2300, blocks);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].fraction_lost, 0);
  EXPECT_EQ(blocks[0].cumulative_lost, 1);
}

TEST(ReceiveStatistics, JitterFollowsArrivalSwingsAndSenderReportsGiveLsr) {
  ReceiveStatistics stats;
  // Every other packet 10 ms late: transit swings by 480 units each packet.
  for (int i = 0; i < 400; ++i) {
    stats.on_rtp(1, static_cast<uint16_t>(i), static_cast<uint32_t>(i * 960), 48000,
                 i * 20 + (i % 2) * 10);
  }
  EXPECT_NEAR(stats.stats(1)->jitter, 480, 5);

  const uint64_t ntp = 0x0001234567890000ull;
  stats.on_sender_report(1, ntp, 10000);
  stats.on_sender_report(99, ntp, 10000);  // unknown source: ignored
  std::vector<ReportBlock> blocks;
  stats.report_blocks(10500, blocks);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].last_sr, compact_ntp(ntp));
  EXPECT_EQ(blocks[0].delay_since_last_sr, 32768u);  // half a second
  // The sender's view: with the block arriving 100 ms after it was made, the RTT is 100 ms.
  auto rtt = rtt_ms(blocks[0], compact_ntp(ntp) + 32768 + 6554);
  ASSERT_TRUE(rtt.has_value());
  EXPECT_NEAR(*rtt, 100, 0.1);
}

TEST(ReceiveStatistics, StaysBoundedInSourcesAndSurvivesARestart) {
  ReceiveStatistics stats(/*max_sources=*/4);
  for (uint32_t ssrc = 1; ssrc <= 10; ++ssrc) stats.on_rtp(ssrc, 0, 0, 48000, ssrc);
  std::vector<ReportBlock> blocks;
  stats.report_blocks(100, blocks);
  EXPECT_EQ(blocks.size(), 4u);
  EXPECT_FALSE(stats.stats(1).has_value());
  EXPECT_TRUE(stats.stats(10).has_value());

  // A source that jumps far ahead twice in a row has restarted: counting begins again.
  ReceiveStatistics restart;
  for (uint16_t s = 0; s < 10; ++s) restart.on_rtp(7, s, s * 960u, 48000, s * 20);
  restart.on_rtp(7, 30000, 0, 48000, 300);
  EXPECT_EQ(restart.stats(7)->received, 10u);  // a lone jump is not counted
  restart.on_rtp(7, 30001, 960, 48000, 320);
  EXPECT_EQ(restart.stats(7)->received, 1u);
  EXPECT_EQ(restart.stats(7)->extended_highest_sequence, 30001u);
}

TEST(NackTracker, AsksOncePerRoundTripUntilThePacketComesOrIsGivenUp) {
  NackTracker nack({.max_missing = 100, .max_retries = 3, .max_age_ms = 1000});
  nack.set_rtt(50);
  std::vector<uint16_t> out;
  nack.on_packet(65533, 0);
  nack.on_packet(1, 0);  // 65534, 65535 and 0 missing across the wrap
  nack.due(0, out);
  EXPECT_EQ(out, (std::vector<uint16_t>{65534, 65535, 0}));

  out.clear();
  nack.due(30, out);  // within the round trip: nothing again
  EXPECT_TRUE(out.empty());

  EXPECT_TRUE(nack.on_packet(65535, 40));   // retransmission came
  EXPECT_FALSE(nack.on_packet(65535, 41));  // and a duplicate of it
  nack.due(50, out);
  EXPECT_EQ(out, (std::vector<uint16_t>{65534, 0}));
  EXPECT_FALSE(nack.take_key_frame_wanted());

  out.clear();
  nack.due(100, out);  // third try
  EXPECT_EQ(out.size(), 2u);
  out.clear();
  nack.due(150, out);  // retries spent: given up, a key frame is wanted
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(nack.missing(), 0u);
  EXPECT_TRUE(nack.take_key_frame_wanted());
  EXPECT_FALSE(nack.take_key_frame_wanted());
  EXPECT_EQ(nack.counters().requested, 7u);
  EXPECT_EQ(nack.counters().recovered, 1u);
  EXPECT_EQ(nack.counters().given_up, 2u);
}

TEST(NackTracker, GivesUpOnOldPacketsOnOverflowAndBeforeAKeyFrame) {
  NackTracker nack({.max_missing = 50, .max_retries = 100, .max_age_ms = 500});
  std::vector<uint16_t> out;
  nack.on_packet(0, 0);
  nack.on_packet(5, 0);  // 1-4 missing
  nack.due(0, out);
  nack.on_packet(8, 400);  // 6, 7 missing
  out.clear();
  nack.due(600, out);  // 1-4 are over the age limit now
  EXPECT_EQ(out, (std::vector<uint16_t>{6, 7}));
  EXPECT_TRUE(nack.take_key_frame_wanted());

  nack.clear_before(7);
  EXPECT_EQ(nack.missing(), 1u);

  nack.on_packet(200, 700);  // a gap longer than the list may hold
  EXPECT_EQ(nack.missing(), 0u);
  EXPECT_TRUE(nack.take_key_frame_wanted());
  nack.on_packet(203, 700);
  EXPECT_EQ(nack.missing(), 2u);
}

}  // namespace
}  // namespace webrtc::rtp
