#include "webrtc/rtp/audio_jitter_buffer.h"
#include "webrtc/rtp/red.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace webrtc::rtp {
namespace {

constexpr int kFrame = 960;  // 20 ms packets
// Audible marks: concealment that goes on from silence is written without the decoder.
constexpr int16_t kConcealed = -1000;
constexpr int16_t kRecovered = -2000;

// Payloads carry the packet index; decoded audio is 100 + index (so the order can be checked),
// concealment and FEC recovery have their own marks.
class MarkDecoder final : public AudioDecoder {
 public:
  explicit MarkDecoder(bool fec, int channels = 1) : fec_(fec), channels_(channels) {}
  int duration(std::span<const uint8_t> payload) const override { return kFrame; }
  int decode(std::span<const uint8_t> payload, std::span<int16_t> pcm) override {
    if (payload[0] == 0xFF) return -1;  // a payload the codec refuses
    std::fill_n(pcm.begin(), kFrame * channels_, static_cast<int16_t>(100 + index(payload)));
    return kFrame;
  }
  int conceal(int samples, std::span<int16_t> pcm) override {
    ++conceal_calls;
    std::fill_n(pcm.begin(), samples * channels_, kConcealed);
    return samples;
  }
  int conceal_calls = 0;
  bool has_fec() const override { return fec_; }
  int decode_fec(std::span<const uint8_t> next, int samples, std::span<int16_t> pcm) override {
    if (samples > kFrame) return -1;  // FEC covers only the frame just before
    std::fill_n(pcm.begin(), samples * channels_, kRecovered);
    return samples;
  }
  static int index(std::span<const uint8_t> p) { return p[1] | (p[2] << 8); }

 private:
  bool fec_;
  int channels_;
};

std::vector<uint8_t> payload_for(int index) {
  return {0, static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8), 0};
}

struct Script {
  int packets = 500;
  int jitter_ms = 0;                     // extra transit, uniform in [0, jitter_ms]
  std::function<bool(int)> lost = [](int) { return false; };
  std::function<int(int)> jitter_of;     // per-packet jitter bound, overrides jitter_ms
  int jump_at = -1;                      // from this packet on the sender's clock is moved
  int64_t jump_by = 0;                   // by this many samples
};

struct Outcome {
  int longest_silence_ms = 0;  // after the first sound
  bool in_order = true;
  std::set<int> played;        // packet indices heard
  std::vector<AudioJitterBuffer::Stats> stats_per_second;
  AudioJitterBuffer::Stats steady;  // half a second before the last packet is sent
  AudioJitterBuffer::Stats final_stats;
};

// Sends the script's packets through a buffer and pulls every 10 ms of virtual time.
Outcome run(const Script& script, bool fec, uint32_t first_timestamp = 0) {
  AudioJitterBuffer buffer(std::make_unique<MarkDecoder>(fec));
  std::mt19937 rng(7);
  std::multimap<int64_t, int> arrivals;  // arrival ms -> index
  for (int i = 0; i < script.packets; ++i) {
    if (script.lost(i)) continue;
    const int bound = script.jitter_of ? script.jitter_of(i) : script.jitter_ms;
    const int extra = bound > 0 ? static_cast<int>(rng() % (bound + 1)) : 0;
    arrivals.emplace(1000 + int64_t{i} * 20 + extra, i);
  }
  Outcome out;
  std::vector<int16_t> pcm(AudioJitterBuffer::kPullSamples);
  bool started = false;
  int silence = 0, last_index = -1, run_length = 0;
  int16_t run_value = 0;
  auto next = arrivals.begin();
  const int64_t end_ms = 1000 + int64_t{script.packets} * 20 + 200;
  for (int64_t now = 1005; now < end_ms; now += 10) {
    for (; next != arrivals.end() && next->first <= now; ++next) {
      auto p = payload_for(next->second);
      const int i = next->second;
      const int64_t jump = (script.jump_at >= 0 && i >= script.jump_at) ? script.jump_by : 0;
      buffer.insert(static_cast<uint16_t>(i),
                    first_timestamp + static_cast<uint32_t>(int64_t{i} * kFrame + jump), p,
                    next->first);
    }
    buffer.pull(now, pcm);
    for (int16_t v : pcm) {
      if (v != 0) started = true;
      if (started && v == 0) {
        ++silence;
        out.longest_silence_ms = std::max(out.longest_silence_ms, silence / 48);
      } else {
        silence = 0;
      }
      // A packet's mark holds for a millisecond at least; the fade of two blocks played as one
      // passes through other values on the way.
      run_length = v == run_value ? run_length + 1 : 1;
      run_value = v;
      if (v >= 100 && run_length == 48) {
        if (v - 100 < last_index) out.in_order = false;
        last_index = v - 100;
        out.played.insert(last_index);
      }
    }
    if ((now - 1005) % 1000 == 0) out.stats_per_second.push_back(buffer.stats());
    if (now == end_ms - 705) out.steady = buffer.stats();
  }
  out.final_stats = buffer.stats();
  return out;
}

TEST(AudioJitterBuffer, PlaysThroughLossAndJitterWithoutUnconcealedGaps) {
  struct Case {
    const char* name;
    Script script;
    bool fec;
    int min_target_ms, max_target_ms;
    double min_played;  // share of the sent packets heard
  };
  auto every = [](int n) { return [n](int i) { return i % n == n - 1; }; };
  auto bursts = [](int i) { return i % 100 >= 40 && i % 100 < 42; };  // 40 ms lost each 2 s
  const std::vector<Case> cases = {
      {"steady network", {.packets = 500}, false, 20, 20, 0.99},
      {"10 ms jitter", {.packets = 500, .jitter_ms = 10}, false, 20, 30, 0.97},
      {"40 ms jitter", {.packets = 500, .jitter_ms = 40}, false, 45, 60, 0.95},
      {"jitter beyond the cap", {.packets = 500, .jitter_ms = 120}, false, 80, 80, 0.6},
      {"every tenth lost", {.packets = 500, .lost = every(10)}, false, 20, 20, 0.89},
      {"every tenth lost, FEC", {.packets = 500, .lost = every(10)}, true, 20, 20, 0.89},
      {"bursts and jitter",
       {.packets = 500, .jitter_ms = 30, .lost = bursts},
       false,
       35,
       50,
       0.93},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = run(c.script, c.fec);
    EXPECT_LE(o.longest_silence_ms, 60);
    EXPECT_TRUE(o.in_order);
    EXPECT_GE(static_cast<double>(o.played.size()), c.min_played * c.script.packets);
    const auto& s = o.steady;
    EXPECT_GE(s.target_delay_ms, c.min_target_ms);
    EXPECT_LE(s.target_delay_ms, c.max_target_ms);
    EXPECT_LE(s.current_delay_ms, s.target_delay_ms + 25);
    EXPECT_GE(s.current_delay_ms, s.target_delay_ms - 15);
    if (c.fec) {
      EXPECT_GE(o.final_stats.fec_samples, 45u * kFrame);
    }
    EXPECT_LE(o.final_stats.buffered_packets, 64u);
  }
}

TEST(AudioJitterBuffer, FecSavesConcealment) {
  Script lossy{.packets = 500, .lost = [](int i) { return i % 10 == 9; }};
  Outcome plain = run(lossy, false);
  Outcome with_fec = run(lossy, true);
  EXPECT_GE(plain.final_stats.concealed_samples, 49u * kFrame);
  EXPECT_LT(with_fec.final_stats.concealed_samples, plain.final_stats.concealed_samples / 4);
}

TEST(AudioJitterBuffer, DelayRisesWithJitterAndFallsBackWhenItCalms) {
  Script s{.packets = 750, .jitter_of = [](int i) { return (i >= 250 && i < 500) ? 50 : 0; }};
  Outcome o = run(s, false);
  ASSERT_GE(o.stats_per_second.size(), 15u);
  const auto& calm = o.stats_per_second[4];
  const auto& rough = o.stats_per_second[9];
  const auto& calm_again = o.stats_per_second[14];
  EXPECT_EQ(calm.target_delay_ms, 20);
  EXPECT_LE(calm.current_delay_ms, 30);
  EXPECT_GE(rough.target_delay_ms, 50);
  EXPECT_GE(rough.current_delay_ms, 40);
  EXPECT_EQ(calm_again.target_delay_ms, 20);
  EXPECT_LE(calm_again.current_delay_ms, 35);
  EXPECT_GT(o.final_stats.removed_samples, 0u);  // the delay came down by dropping audio
  EXPECT_LE(o.longest_silence_ms, 60);
  EXPECT_TRUE(o.in_order);
}

TEST(AudioJitterBuffer, RedBlocksStandInForLostPackets) {
  AudioJitterBuffer buffer(std::make_unique<MarkDecoder>(false));
  RedEncoder red(1);
  std::vector<uint8_t> wire;
  std::vector<int16_t> pcm(AudioJitterBuffer::kPullSamples);
  std::set<int> played;
  int64_t now = 0;
  uint64_t concealed_in_stream = 0;
  const uint32_t base = 0xFFFF0000u;  // and across the timestamp wrap
  for (int i = 0; i < 200; ++i) {
    const uint32_t ts = base + static_cast<uint32_t>(i * kFrame);
    ASSERT_TRUE(red.encode(111, ts, payload_for(i), 1000, wire).ok());
    const int64_t arrival = int64_t{i} * 20;
    for (; now < arrival; now += 10) {
      buffer.pull(now, pcm);
      for (int16_t v : pcm) {
        if (v >= 100) played.insert(v - 100);
      }
    }
    if (i % 3 == 1) continue;  // every third packet lost
    auto parsed = parse_red(wire);
    ASSERT_TRUE(parsed.ok());
    buffer.insert(static_cast<uint16_t>(i), ts, parsed->primary().data, arrival);
    for (size_t b = 0; b + 1 < parsed->count; ++b) {
      const auto& block = parsed->blocks[b];
      buffer.insert_redundant(ts - block.timestamp_offset, block.data, arrival);
    }
    if (i == 150) concealed_in_stream = buffer.stats().concealed_samples;
  }
  for (int i = 0; i < 145; ++i) EXPECT_TRUE(played.count(i)) << i;
  // Nothing concealed but the wait before the first packet's turn; copies of packets already
  // held were no drops.
  EXPECT_LE(concealed_in_stream, 2u * AudioJitterBuffer::kPullSamples);
  EXPECT_EQ(buffer.stats().dropped_packets, 0u);
  EXPECT_EQ(buffer.stats().late_packets, 0u);
}

// The network thread inserts while the audio thread pulls; run under ThreadSanitizer this shows
// the lock covers both sides.
TEST(AudioJitterBuffer, InsertAndPullFromTwoThreads) {
  AudioJitterBuffer buffer(std::make_unique<MarkDecoder>(false));
  std::thread network([&] {
    for (int i = 0; i < 2000; ++i) {
      buffer.insert(static_cast<uint16_t>(i), static_cast<uint32_t>(i * kFrame), payload_for(i),
                    int64_t{i} * 20);
    }
  });
  std::vector<int16_t> pcm(AudioJitterBuffer::kPullSamples);
  for (int64_t now = 0; now < 40000; now += 10) buffer.pull(now, pcm);
  network.join();
  const auto s = buffer.stats();
  EXPECT_LE(s.buffered_packets, 64u);
  EXPECT_LE(s.late_packets + s.dropped_packets, 2000u);
}

TEST(AudioJitterBuffer, KeepsPlayingWhenTheSenderClockJumps) {
  struct Case {
    const char* name;
    int64_t jump_by;
  };
  const std::vector<Case> cases = {
      {"ten seconds ahead", 480000}, {"ten seconds back", -480000}, {"half a second ahead", 24000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = run({.packets = 300, .jitter_ms = 10, .jump_at = 150, .jump_by = c.jump_by}, false);
    EXPECT_LE(o.longest_silence_ms, 60);
    EXPECT_GE(o.played.size(), 290u);
    EXPECT_EQ(o.final_stats.late_packets, 0u);
    EXPECT_LE(o.steady.current_delay_ms, o.steady.target_delay_ms + 25);
  }
}

TEST(AudioJitterBuffer, FollowsTheTimestampWrap) {
  Outcome o = run({.packets = 200, .jitter_ms = 20}, false, /*first_timestamp=*/0xFFFFFFFFu - 50 * kFrame);
  EXPECT_TRUE(o.in_order);
  EXPECT_GE(o.played.size(), 195u);
  EXPECT_LE(o.longest_silence_ms, 60);
}

TEST(AudioJitterBuffer, DropsLateDuplicateOversizedAndRefusedPackets) {
  AudioJitterBuffer::Config config;
  config.max_packets = 8;
  config.max_payload = 100;
  AudioJitterBuffer buffer(std::make_unique<MarkDecoder>(false), config);
  std::vector<int16_t> pcm(AudioJitterBuffer::kPullSamples);
  // Flood without pulling: the slots stay at their number.
  for (int i = 0; i < 100; ++i) buffer.insert(static_cast<uint16_t>(i), i * kFrame, payload_for(i), 0);
  auto s = buffer.stats();
  EXPECT_EQ(s.buffered_packets, 8u);
  EXPECT_EQ(s.dropped_packets, 92u);

  buffer.insert(1, 99 * kFrame, payload_for(99), 0);               // duplicate
  buffer.insert(2, 100 * kFrame, std::vector<uint8_t>(101, 1), 0);  // oversized
  buffer.insert(3, 101 * kFrame, {}, 0);                             // empty
  EXPECT_EQ(buffer.stats().dropped_packets, 95u);

  // Play the eight, then a packet from before the playout point is late.
  for (int64_t now = 0; now < 200; now += 10) buffer.pull(now, pcm);
  buffer.insert(4, 50 * kFrame, payload_for(50), 200);
  EXPECT_GE(buffer.stats().late_packets, 1u);

  // A payload the decoder refuses is concealed in its place.
  const uint64_t concealed = buffer.stats().concealed_samples;
  auto broken = payload_for(200);
  broken[0] = 0xFF;
  buffer.insert(5, 200 * kFrame, broken, 200);
  buffer.insert(6, 201 * kFrame, payload_for(201), 200);
  for (int64_t now = 200; now < 600; now += 10) buffer.pull(now, pcm);
  EXPECT_EQ(buffer.stats().dropped_packets, 96u);
  EXPECT_GT(buffer.stats().concealed_samples, concealed);
}

TEST(AudioJitterBuffer, FallsSilentWhenTheStreamStopsAndStartsAgain) {
  AudioJitterBuffer buffer(std::make_unique<MarkDecoder>(false, 2), {.channels = 2});
  std::vector<int16_t> pcm(2 * AudioJitterBuffer::kPullSamples);
  int64_t now = 0;
  auto play = [&](int first, int count) {
    for (int i = first; i < first + count; ++i) {
      buffer.insert(static_cast<uint16_t>(i), static_cast<uint32_t>(i * kFrame), payload_for(i),
                    int64_t{i} * 20);
      for (; now <= int64_t{i} * 20 + 10; now += 10) buffer.pull(now, pcm);
    }
  };
  play(0, 50);
  EXPECT_EQ(pcm.front(), pcm.back());
  EXPECT_GE(pcm.front(), 100);
  // Nothing for a second: concealment first, then silence. Nothing is queued meanwhile.
  int most_reported = 0;
  for (; now < 2000; now += 10) {
    buffer.pull(now, pcm);
    most_reported = std::max(most_reported, buffer.stats().current_delay_ms);
  }
  EXPECT_LE(most_reported, buffer.stats().target_delay_ms + 15);
  EXPECT_EQ(std::count(pcm.begin(), pcm.end(), 0), static_cast<long>(pcm.size()));
  const auto concealed = buffer.stats().concealed_samples;
  EXPECT_LE(concealed, 48u * 400);
  // A silent stream holds nothing: its report is not the delay its last underrun had grown to.
  EXPECT_EQ(buffer.stats().current_delay_ms, 0);
  // The sender comes back (its timestamps went on while it was quiet).
  play(100, 50);
  EXPECT_GE(pcm.front(), 100 + 140);
  EXPECT_EQ(buffer.stats().late_packets, 0u);
  EXPECT_LE(buffer.stats().current_delay_ms, buffer.stats().target_delay_ms + 15);
}

// Concealment goes on from what came before: from sound it asks the decoder, which fades; from
// silence (a muted far end's updates, or the fade's end) it writes silence without it.
TEST(AudioJitterBuffer, ConcealmentAfterSilenceAsksNoDecoder) {
  // Decodes packets whose first byte is 1 as silence, others as sound; conceals with a fade
  // that is silence after two calls.
  class FadingDecoder final : public AudioDecoder {
   public:
    int duration(std::span<const uint8_t>) const override { return kFrame; }
    int decode(std::span<const uint8_t> payload, std::span<int16_t> pcm) override {
      std::fill_n(pcm.begin(), kFrame, static_cast<int16_t>(payload[0] == 1 ? 0 : 5000));
      fade = 2;
      return kFrame;
    }
    int conceal(int samples, std::span<int16_t> pcm) override {
      ++calls;
      std::fill_n(pcm.begin(), samples, static_cast<int16_t>(fade > 0 ? 2000 : 0));
      fade = std::max(0, fade - 1);
      return samples;
    }
    bool has_fec() const override { return false; }
    int decode_fec(std::span<const uint8_t>, int, std::span<int16_t>) override { return -1; }
    int fade = 0, calls = 0;
  };
  struct Case {
    const char* name;
    uint8_t first_byte;  // of every packet
    int calls;           // conceal calls over the underrun after the last packet
  };
  for (const Case& c : {Case{"after sound: the fade, then silence", 0, 3},
                        Case{"after silence: none", 1, 0}}) {
    SCOPED_TRACE(c.name);
    auto owned = std::make_unique<FadingDecoder>();
    FadingDecoder* decoder = owned.get();
    AudioJitterBuffer buffer(std::move(owned));
    std::vector<int16_t> pcm(AudioJitterBuffer::kPullSamples);
    int64_t now = 0;
    for (int i = 0; i < 20; ++i) {
      buffer.insert(static_cast<uint16_t>(i), static_cast<uint32_t>(i * kFrame),
                    std::vector<uint8_t>{c.first_byte, 0, 0, 0}, int64_t{i} * 20);
      for (; now <= int64_t{i} * 20 + 10; now += 10) buffer.pull(now, pcm);
    }
    const int before = decoder->calls;
    int64_t concealed = 0;
    for (int k = 0; k < 20; ++k, now += 10) {
      const auto was = buffer.stats().concealed_samples;
      buffer.pull(now, pcm);
      concealed += int64_t(buffer.stats().concealed_samples - was);
    }
    EXPECT_EQ(decoder->calls - before, c.calls);
    EXPECT_GT(concealed, 0) << "the underrun was not concealed at all";
    EXPECT_EQ(std::count(pcm.begin(), pcm.end(), 0), static_cast<long>(pcm.size()));
  }
}

TEST(AudioJitterBuffer, SurvivesRandomStreams) {
  AudioJitterBuffer buffer(std::make_unique<MarkDecoder>(true));
  std::mt19937 rng(5);
  std::vector<int16_t> pcm(AudioJitterBuffer::kPullSamples);
  int64_t now = 0;
  uint32_t ts = rng();
  for (int i = 0; i < 20000; ++i) {
    // Timestamps that mostly move on, sometimes jump either way by any amount.
    ts += (rng() % 10 == 0) ? rng() : static_cast<uint32_t>(rng() % 3) * kFrame;
    auto payload = payload_for(static_cast<int>(rng() % 500));
    if (rng() % 20 == 0) payload[0] = 0xFF;
    if (rng() % 7 == 0) {
      buffer.insert_redundant(ts - kFrame, payload, now);
    } else {
      buffer.insert(static_cast<uint16_t>(i), ts, payload, now + static_cast<int64_t>(rng() % 200));
    }
    if (i % 2 == 0) {
      buffer.pull(now, pcm);
      now += 10;
    }
  }
  const auto s = buffer.stats();
  EXPECT_LE(s.buffered_packets, 64u);
  EXPECT_GE(s.current_delay_ms, -1000);
}

}  // namespace
}  // namespace webrtc::rtp

namespace webrtc::rtp {
namespace {

// Clicks: every tenth packet starts with a loud click of 10 ms (10000 + its index), the rest is
// near silence; concealment is silence.
class ClickDecoder final : public AudioDecoder {
 public:
  int duration(std::span<const uint8_t>) const override { return kFrame; }
  int decode(std::span<const uint8_t> payload, std::span<int16_t> pcm) override {
    const int i = MarkDecoder::index(payload);
    std::fill_n(pcm.begin(), kFrame / 2, static_cast<int16_t>(i % 10 == 0 ? 10000 + i : 1));
    std::fill_n(pcm.begin() + kFrame / 2, kFrame / 2, int16_t{1});
    return kFrame;
  }
  int conceal(int samples, std::span<int16_t> pcm) override {
    std::fill_n(pcm.begin(), samples, int16_t{0});
    return samples;
  }
};

// The queue after a burst: packets that were held up arrive all at once, or the speakers stop
// pulling for a while (a sound thread not run) and then catch up or go on. Within two seconds of
// the burst's end the delay is back near its target, and no click is lost on the way: the queue
// drops the quiet between them, or plays two blocks as one with a fade (a click's first sample
// stays whole). Only clicks held up past the point where the buffer gives the stream up (300 ms)
// are late.
TEST(AudioJitterBuffer, TheQueueComesBackToItsTargetWithinTwoSecondsOfABurst) {
  struct Row {
    const char* name;
    int stall_from_ms, stall_ms;  // virtual time
    bool network;                 // the packets are held up (else the pulls)
    bool catch_up;                // a stalled speaker pulls what it missed at once
    int times = 1;                // stalls, 700 ms apart
    // Whether audio must go to bring the queue back: not when the speakers pull what they missed
    // at once, which empties the queue as fast as it filled.
    bool drops = true;
  } rows[] = {
      {"late packets after 250 ms", 3000, 250, true, false},
      {"late packets after 600 ms", 3000, 600, true, false},
      {"late packets three times in a row", 3000, 240, true, false, 3},
      {"speakers stall 300 ms and catch up at once", 3000, 300, false, true, 1, false},
      {"speakers stall 300 ms and go on", 3000, 300, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    AudioJitterBuffer buffer(std::make_unique<ClickDecoder>());
    std::vector<int16_t> pcm(AudioJitterBuffer::kPullSamples);
    auto held = [&](int64_t sent) {
      for (int k = 0; k < row.times; ++k) {
        const int64_t from = row.stall_from_ms + k * 700;
        if (sent >= from && sent < from + row.stall_ms) return from + row.stall_ms;
      }
      return sent;
    };
    const int64_t burst_end = row.stall_from_ms + (row.times - 1) * 700 + row.stall_ms;
    int next = 0;
    std::set<int> heard;
    int worst_after = 0;
    for (int64_t now = 0; now < 9000; now += 10) {
      for (;; ++next) {
        const int64_t sent = int64_t{next} * 20;
        const int64_t arrives = row.network ? held(sent) : sent;
        if (arrives > now) break;
        buffer.insert(static_cast<uint16_t>(next), static_cast<uint32_t>(next * kFrame),
                      payload_for(next), now);
      }
      const bool stalled =
          !row.network && now >= row.stall_from_ms && now < row.stall_from_ms + row.stall_ms;
      if (stalled) continue;
      const int pulls = (!row.network && row.catch_up && now == row.stall_from_ms + row.stall_ms)
                            ? row.stall_ms / 10 + 1
                            : 1;
      for (int p = 0; p < pulls; ++p) {
        buffer.pull(now, pcm);
        for (int16_t v : pcm) {
          if (v >= 10000) heard.insert(v - 10000);
        }
      }
      const auto s = buffer.stats();
      if (now >= burst_end + 2000) {
        worst_after = std::max(worst_after, s.current_delay_ms - s.target_delay_ms);
      }
    }
    EXPECT_LE(worst_after, 20) << "the queue stayed long after the burst";
    if (row.drops) {
      EXPECT_GT(buffer.stats().removed_samples, 0u);
    } else {
      EXPECT_EQ(buffer.stats().removed_samples, 0u) << "audio dropped that the speakers caught up on";
    }
    for (int i = 10; i < 8800 / 20; i += 10) {
      const bool given_up = row.network && row.stall_ms > 300 && i * 20 >= row.stall_from_ms &&
                            i * 20 < burst_end;
      if (!given_up) {
        EXPECT_TRUE(heard.count(i)) << "the click of packet " << i << " was lost";
      }
    }
  }
}

}  // namespace
}  // namespace webrtc::rtp

namespace webrtc::rtp {
namespace {

// A steady network heard by speakers whose sound server takes blocks in uneven turns (a busy
// machine: several pulls at once, then a wait). After a burst of late packets the target comes
// back down, and while the network is steady afterwards no audio is dropped or stretched in: the
// queue judges its delay over the recent pulls, not at one pull's instant.
TEST(AudioJitterBuffer, TheDelayDoesNotCreepWhenTheSpeakersPullInUnevenTurns) {
  struct Row {
    const char* name;
    int turn_pulls;      // pulls the speakers make at once
    int turn_jitter_ms;  // how late a turn may come, and the next early to make up
  } rows[] = {
      {"one pull every 10 ms", 1, 0},
      {"three pulls every 30 ms", 3, 0},
      {"two pulls every 20 ms, turns up to 15 ms late", 2, 15},
      {"five pulls every 50 ms, turns up to 20 ms late", 5, 20},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    AudioJitterBuffer buffer(std::make_unique<MarkDecoder>(false));
    std::vector<int16_t> pcm(AudioJitterBuffer::kPullSamples);
    std::mt19937 rng(5);
    // Packets every 20 ms; those sent in [5000, 5250) are held up to 5250 (a burst of late ones).
    auto arrives = [](int64_t sent) { return sent >= 5000 && sent < 5250 ? int64_t{5250} : sent; };
    int next = 0;
    const int turn_ms = 10 * row.turn_pulls;
    AudioJitterBuffer::Stats at_calm{}, at_end{};
    int target_after = 0;
    // The queue's low point over the last second: what is held beyond the target there is delay
    // the network no longer needs.
    int low_at_end = std::numeric_limits<int>::max();
    for (int64_t turn = 0; turn * turn_ms < 30000; ++turn) {
      // The turn is due at turn * turn_ms, and comes up to turn_jitter_ms late.
      const int late = row.turn_jitter_ms > 0 ? int(rng() % (row.turn_jitter_ms + 1)) : 0;
      const int64_t now = turn * turn_ms + late;
      for (;; ++next) {
        const int64_t sent = int64_t{next} * 20;
        const int64_t at = arrives(sent);
        if (at > now) break;
        buffer.insert(static_cast<uint16_t>(next), static_cast<uint32_t>(next * kFrame),
                      payload_for(next), at);
      }
      for (int p = 0; p < row.turn_pulls; ++p) buffer.pull(now, pcm);
      const auto s = buffer.stats();
      if (now >= 9000) target_after = std::max(target_after, s.target_delay_ms);
      if (at_calm.target_delay_ms == 0 && now >= 10000) at_calm = s;
      if (now >= 29000) low_at_end = std::min(low_at_end, s.current_delay_ms - s.target_delay_ms);
      at_end = s;
    }
    EXPECT_LE(low_at_end, 5) << "the queue stayed longer than the network needs";
    EXPECT_LE(target_after, 25) << "the target stayed up after the burst";
    EXPECT_EQ(at_end.removed_samples, at_calm.removed_samples) << "audio dropped on a steady network";
    EXPECT_EQ(at_end.concealed_samples, at_calm.concealed_samples)
        << "audio stretched in on a steady network";
    EXPECT_LE(at_end.current_delay_ms, at_end.target_delay_ms + 20 + turn_ms);
  }
}

}  // namespace
}  // namespace webrtc::rtp

namespace webrtc::rtp {
namespace {

// A sender whose sound clock runs slow against ours (a busy machine's microphone loses samples):
// its packets come ever later against their RTP time. The buffer plays every packet as it comes,
// drops none of them to catch up (there is nothing to catch up on), and after the sender stalls
// (its RTP time stands still while ours goes on) it plays again within a second: the stall's
// transit is the stream's from then on, not a packet late against the transits before it.
TEST(AudioJitterBuffer, ASenderWhoseClockRunsSlowIsHeardThroughout) {
  struct Row {
    const char* name;
    int every_ms;         // a packet this often by the sender's clock (DTX updates: sparse)
    double slow;          // how much longer the sender's millisecond is than ours
    int stall_from_ms;    // the sender stalls (no packets, its RTP time stands still), or -1
    int stall_ms;
  } rows[] = {
      {"20 ms packets, 5% slow", 20, 0.05, -1, 0},
      {"20 ms packets, 10% slow", 20, 0.10, -1, 0},
      {"20 ms packets, 5% slow, a 500 ms stall", 20, 0.05, 4000, 500},
      {"a packet every 100 ms, 2% slow, a 500 ms stall", 100, 0.02, 4000, 500},
      {"a packet every 400 ms, 1% slow, a 2 s stall", 400, 0.01, 6000, 2000},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    AudioJitterBuffer buffer(std::make_unique<MarkDecoder>(false));
    std::vector<int16_t> pcm(AudioJitterBuffer::kPullSamples);
    // Packet i: RTP time i * every (in samples); sent when the sender's clock reaches it, later
    // by the stall once past it.
    auto sent_at = [&](int i) {
      double t = double(i) * row.every_ms * (1 + row.slow);
      if (row.stall_from_ms >= 0 && t >= row.stall_from_ms) t += row.stall_ms;
      return static_cast<int64_t>(t);
    };
    const int64_t resumed = row.stall_from_ms >= 0 ? row.stall_from_ms + row.stall_ms : 0;
    std::set<int> heard;
    std::vector<int> due;  // packets that must be heard: sent a second after the stall and on
    int next = 0;
    for (int64_t now = 0; now < 20000; now += 10) {
      for (; sent_at(next) <= now; ++next) {
        buffer.insert(static_cast<uint16_t>(next),
                      static_cast<uint32_t>(int64_t{next} * row.every_ms * 48), payload_for(next),
                      now);
        if (sent_at(next) >= resumed + 1000 && sent_at(next) < 19500) due.push_back(next);
      }
      buffer.pull(now, pcm);
      for (int16_t v : pcm) {
        if (v >= 100) heard.insert(v - 100);
      }
    }
    int missed = 0;
    for (int i : due) missed += heard.count(i) ? 0 : 1;
    EXPECT_EQ(missed, 0) << "of " << due.size() << " packets sent a second after the stall and on";
    EXPECT_EQ(buffer.stats().removed_samples, 0u) << "audio dropped with nothing to catch up on";
  }
}

}  // namespace
}  // namespace webrtc::rtp
