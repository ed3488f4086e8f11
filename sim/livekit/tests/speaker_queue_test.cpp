// The machine's speakers on a fake clock: each tick is 10 ms of the device, which pulls one
// block from the device core; a remote voice's blocks arrive on a schedule of their own (steady
// packets, late packets, a stall and its backlog handed over at once).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <numbers>
#include <vector>

#include "livekit/internal/media.h"

namespace livekit {
namespace {

using internal::SpeakerQueue;
constexpr std::size_t kBlock = kBlockSamples;

// The remote voice: a 220.37 Hz tone, its phase running on over the whole call (a block is the
// same as another only 10 000 blocks on), so a block left out or repeated shows; with pauses, 300 ms of tone (rising and falling over 10 ms) and 200 ms
// of near silence in turn.
std::int16_t voice_sample(std::int64_t n, bool pauses) {
  double amplitude = 12000;
  if (pauses) {
    const double at = double(n % 24000), ramp = 480;
    amplitude = at >= 14400 ? 40 : 40 + 11960 * std::min({1.0, at / ramp, (14400 - at) / ramp});
  }
  return std::int16_t(std::lround(amplitude * std::sin(2 * std::numbers::pi * 220.37 * double(n) / 48000)));
}
// A step between two samples that neither the tone nor a 10 ms fade between two of its blocks
// takes (at most some 350 and 80): a block left out unfaded jumps by up to thousands.
constexpr double kSteepest = 520;

struct Speakers {
  bool pauses = false;
  std::shared_ptr<internal::DeviceCore> core = std::make_shared<internal::DeviceCore>();
  std::shared_ptr<internal::PlayoutInput> input = core->open_playout();
  std::int64_t sent = 0;                    // blocks handed over
  std::vector<std::int16_t> heard;          // everything played, silence included
  std::vector<std::int64_t> sent_at_tick;   // blocks sent, by tick

  void send(int blocks) {
    for (int b = 0; b < blocks; ++b, ++sent) {
      AudioFrame f;
      f.samples_per_channel = kBlock;
      f.num_channels = 1;
      f.sample_rate = 48000;
      f.data.resize(kBlock);
      for (std::size_t i = 0; i < kBlock; ++i) f.data[i] = voice_sample(sent * kBlock + i, pauses);
      input->push(f);
    }
  }
  void tick() {
    auto block = core->play_queued();
    heard.insert(heard.end(), block.begin(), block.end());
  }
  SpeakerQueue::Stats stats() {
    std::lock_guard lock(core->m);
    return core->playing.begin()->second.stats();
  }
  std::size_t waiting() {
    std::lock_guard lock(core->m);
    return core->playing.begin()->second.size();
  }
  std::size_t margin() {
    std::lock_guard lock(core->m);
    return core->playing.begin()->second.margin();
  }
  // Whether the blocks played from tick `from` on are the voice's blocks in order, none left out
  // or repeated, with no gap.
  bool played_in_order_from(std::size_t from) {
    const std::size_t at = from * kBlock;
    if (at + kBlock > heard.size()) return false;
    // The voice's block playing at `from`.
    std::int64_t first = -1;
    for (std::int64_t b = sent - 1; b >= 0 && first < 0; --b) {
      bool same = true;
      for (std::size_t i = 0; i < kBlock && same; ++i) same = heard[at + i] == voice_sample(b * kBlock + i, pauses);
      if (same) first = b;
    }
    if (first < 0) return false;
    for (std::size_t i = at; i < heard.size(); ++i) {
      if (heard[i] != voice_sample(first * std::int64_t(kBlock) + std::int64_t(i - at), pauses)) {
        ADD_FAILURE() << "the voice broke off " << (i - at) / 48 << " ms after tick " << from;
        return false;
      }
    }
    return true;
  }
  double steepest_step_from(std::size_t tick) {
    double most = 0;
    for (std::size_t i = std::max<std::size_t>(1, tick * kBlock); i < heard.size(); ++i)
      most = std::max(most, std::abs(double(heard[i]) - double(heard[i - 1])));
    return most;
  }
};

// Steady arrivals, however they are grouped or jittered, are played whole and in order, with
// the queue kept to a few blocks: nothing is shed when nothing needs shedding.
TEST(SpeakerQueue, SteadyVoiceIsPlayedWholeAtASmallDelay) {
  struct Case {
    const char* name;
    int packet;  // blocks per packet
    int late;    // each packet late by up to this many ticks (the same pattern every run)
  };
  const Case cases[] = {
      {"10 ms packets", 1, 0},
      {"20 ms packets", 2, 0},
      {"60 ms packets", 6, 0},
      {"20 ms packets, up to 30 ms late", 2, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Speakers s;
    constexpr int kTicks = 3000;
    // Packet k is due at tick k * packet and comes `late` ticks after (a fixed pseudo-random
    // pattern), never before the one ahead of it.
    std::vector<int> arrives;
    for (int k = 0, last = 0; k * c.packet < kTicks; ++k) {
      int late = c.late ? int((k * 7919u) % unsigned(c.late + 1)) : 0;
      last = std::max(last, k * c.packet + late);
      arrives.push_back(last);
    }
    std::size_t next = 0, most_waiting = 0;
    for (int t = 0; t < kTicks; ++t) {
      while (next < arrives.size() && arrives[next] == t) s.send(c.packet), ++next;
      s.tick();
      if (t >= 100) most_waiting = std::max(most_waiting, s.waiting());
    }
    const auto st = s.stats();
    EXPECT_EQ(st.merged + st.quiet_shed + st.dropped, 0u) << "blocks shed from a steady voice";
    EXPECT_TRUE(s.played_in_order_from(100));
    // The margin, one packet, and what one packet's lateness holds up.
    EXPECT_LE(most_waiting, s.margin() + std::size_t(c.packet + c.late))
        << "the speakers keep " << most_waiting * 10 << " ms";
    EXPECT_LE(s.margin(), 2u + std::size_t(c.late));
  }
}

// A stall of the network, then its backlog handed over at once: the delay comes back down to a
// few blocks within a bound, without a click, and the voice after that is played whole. Quiet
// blocks go first; a voice that never pauses is played up to a quarter faster for a while.
TEST(SpeakerQueue, ABacklogDrainsBackWithoutClicks) {
  struct Case {
    const char* name;
    int stall;     // ticks without a packet
    bool pauses;
  };
  const Case cases[] = {
      {"300 ms, the voice pausing", 30, true},
      {"300 ms, never pausing", 30, false},
      {"a second and a half, never pausing", 150, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Speakers s;
    s.pauses = c.pauses;
    int t = 0;
    auto steady = [&](int ticks) {
      for (int end = t + ticks; t < end; ++t) {
        if (t % 2 == 0) s.send(2);
        s.tick();
      }
    };
    steady(200);
    const std::size_t before = s.waiting();
    // The stall: the speakers run dry, then every packet late comes at once.
    for (int end = t + c.stall; t < end; ++t) s.tick();
    s.send(c.stall);
    const int burst = t;
    // Within three seconds the queue is back near what it kept before the stall.
    std::size_t back_at = 0;
    for (int end = t + 300; t < end; ++t) {
      if (t % 2 == 0) s.send(2);
      s.tick();
      if (!back_at && s.waiting() <= s.margin() + 2) back_at = std::size_t(t - burst);
    }
    EXPECT_GT(back_at, 0u) << "still " << s.waiting() * 10 << " ms waiting, " << before * 10
                           << " ms before the stall";
    const auto shed = s.stats();
    EXPECT_GT(shed.merged + shed.quiet_shed + shed.dropped, 0u);
    if (c.pauses) {
      EXPECT_EQ(shed.merged + shed.dropped, 0u) << "the voice lost sound it did not need to";
    }
    // From the time the voice was back, no step in the sound steeper than the tone's own: a block
    // left out with no fade would jump.
    EXPECT_LE(s.steepest_step_from(std::size_t(burst) + 1), kSteepest);
    // Then steady: played whole, nothing more shed.
    const std::size_t from = std::size_t(t);
    steady(1000);
    const auto after = s.stats();
    EXPECT_EQ(after.merged + after.quiet_shed + after.dropped,
              shed.merged + shed.quiet_shed + shed.dropped);
    EXPECT_TRUE(s.played_in_order_from(from));
    EXPECT_LE(s.waiting(), s.margin() + 2);
  }
}

// Packets that come late often (three held up 50 ms, once a second) run the speakers dry the
// first time only: the margin grows by that much, and comes back down after a long calm.
TEST(SpeakerQueue, TheMarginFollowsHowLateTheVoiceComes) {
  Speakers s;
  int t = 0, held = 0;
  for (; t < 1500; ++t) {
    const bool late = t >= 200 && t % 100 < 6;
    if (t % 2 == 0) late ? void(held += 2) : s.send(2);
    if (t >= 200 && t % 100 == 5) s.send(held), held = 0;
    s.tick();
  }
  const auto jittery = s.stats();
  EXPECT_GT(jittery.dry, 0u);
  EXPECT_GT(s.margin(), 2u);
  const auto dry_once = jittery.dry;
  EXPECT_LE(dry_once, 8u) << "ran dry more than once";
  for (; t < 1500 + 6000; ++t) {
    if (t % 2 == 0) s.send(2);
    s.tick();
  }
  EXPECT_EQ(s.stats().dry, dry_once);
  EXPECT_EQ(s.margin(), 2u);
  EXPECT_LE(s.waiting(), 4u);
}

// Nobody pulling: a second is kept, the oldest going first.
TEST(SpeakerQueue, WhatWaitsUnplayedIsBounded) {
  Speakers s;
  s.send(500);
  EXPECT_EQ(s.waiting(), 100u);
  EXPECT_EQ(s.stats().dropped, 400u);
}

}  // namespace
}  // namespace livekit
