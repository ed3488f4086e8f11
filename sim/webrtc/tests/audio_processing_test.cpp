// The audio processing of the device's capture: untouched when nothing is on, the echo of what
// the speakers play taken out of the microphone (and the talker in the room kept), noise and
// level handled when switched on, and a library that does not start costing nothing but a line.
#include "webrtc/audio_processing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include "base/log.h"

namespace webrtc {
namespace {

constexpr int kRate = 48000;
constexpr std::size_t kBlock = kRate / 100;

using Block = std::vector<std::int16_t>;

// Speech-like far-end sound: noise whose loudness rises and falls four times a second.
struct Talker {
  std::mt19937 rng;
  std::normal_distribution<float> noise{0.0f, 1.0f};
  double level;
  std::uint64_t at = 0;
  Talker(unsigned seed, double dbfs) : rng(seed), level(32768.0 * std::pow(10.0, dbfs / 20)) {}
  Block next() {
    Block b(kBlock);
    for (auto& s : b) {
      const double envelope = 0.6 + 0.4 * std::sin(2 * std::numbers::pi * 4.0 * double(at++) / kRate);
      s = std::int16_t(std::clamp(noise(rng) * level * envelope, -32768.0, 32767.0));
    }
    return b;
  }
};

// A voice: harmonics of `pitch` in syllables four times a second, at about `dbfs` while it sounds.
struct Voice {
  double pitch, amplitude;
  std::uint64_t at = 0;
  Voice(double pitch_hz, double dbfs) : pitch(pitch_hz), amplitude(32768.0 * std::pow(10.0, dbfs / 20) * 1.6) {}
  Block next() {
    Block b(kBlock);
    for (auto& s : b) {
      const double t = double(at++) / kRate;
      const double syllable = std::sin(2 * std::numbers::pi * 2 * t);
      double v = 0;
      for (int h = 1; h <= 8; ++h) v += std::sin(2 * std::numbers::pi * pitch * h * t) / h;
      s = std::int16_t(std::clamp(amplitude * syllable * syllable * v, -32768.0, 32767.0));
    }
    return b;
  }
};

double energy(const Block& b) {
  double e = 0;
  for (auto s : b) e += double(s) * s;
  return e;
}
double db(double a, double b) { return 10 * std::log10((a + 1e-9) / (b + 1e-9)); }

// The room: what the speakers play comes back into the microphone 30 ms later (or after the
// delay set) at half level.
struct EchoRoom {
  std::vector<std::int16_t> history = std::vector<std::int16_t>(kRate, 0);  // the last second
  std::size_t at = 0;
  std::size_t delay = kRate * 30 / 1000;
  double level = 0.5;
  void set_delay_ms(int ms) { delay = std::size_t(kRate / 1000 * ms); }
  Block echo_of(const Block& played) {
    Block out(played.size());
    for (std::size_t i = 0; i < played.size(); ++i) {
      history[at] = played[i];
      out[i] = std::int16_t(history[(at + history.size() - delay) % history.size()] * level);
      at = (at + 1) % history.size();
    }
    return out;
  }
};

AudioProcessingConfig with(bool echo, bool noise, bool gain, int max_rate = 32000) {
  AudioProcessingConfig c;
  c.pipeline.maximum_internal_processing_rate = max_rate;
  c.echo_canceller.enabled = echo;
  c.noise_suppression.enabled = noise;
  c.gain_controller1.enabled = gain;
  return c;
}

// A steady tone resampled block by block stays a steady tone: every output sample after the
// short lead of silence follows the tone's own recurrence (a jump at a block's edge would not),
// and the lead is a few milliseconds.
TEST(BlockResamplerTest, AToneCrossesBlockEdgesSmoothlyAfterAShortLead) {
  struct Case {
    const char* name;
    int in_rate, out_rate, channels;
  } cases[] = {
      {"48 kHz to 16 kHz, stereo", 48000, 16000, 2},
      {"16 kHz to 48 kHz, mono", 16000, 48000, 1},
      {"44.1 kHz to 48 kHz, stereo", 44100, 48000, 2},
      {"48 kHz to 32 kHz, mono", 48000, 32000, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t in_frames = std::size_t(c.in_rate / 100);
    const std::size_t out_frames = std::size_t(c.out_rate / 100);
    const std::size_t ch = std::size_t(c.channels);
    std::unique_ptr<BlockResampler> resampler;
    constexpr double kTone = 440, kAmplitude = 12000;
    std::vector<std::int16_t> in(in_frames * ch), out;
    std::vector<std::int16_t> block(out_frames * ch);
    for (std::size_t b = 0; b < 60; ++b) {
      for (std::size_t i = 0; i < in_frames; ++i) {
        const double t = double(b * in_frames + i) / c.in_rate;
        for (std::size_t k = 0; k < ch; ++k)
          in[i * ch + k] = std::int16_t(std::lround(kAmplitude * std::sin(2 * std::numbers::pi * kTone * t)));
      }
      ResampleBlock(resampler, in.data(), in_frames, c.in_rate, block.data(), out_frames,
                    c.out_rate, c.channels);
      out.insert(out.end(), block.begin(), block.end());
    }
    ASSERT_TRUE(resampler);
    // Where the tone starts, on the first channel.
    std::size_t lead = 0;
    while (lead < out.size() / ch && std::abs(out[lead * ch]) < kAmplitude / 4) ++lead;
    EXPECT_LT(double(lead) / c.out_rate, 0.006);
    // y[n-1] + y[n+1] = 2 cos(w) y[n] for a sampled sine; rounding and the filter's ripple leave a
    // few steps, an edge between blocks hundreds.
    const double two_cos = 2 * std::cos(2 * std::numbers::pi * kTone / c.out_rate);
    double worst = 0;
    const std::size_t frames = out.size() / ch;
    for (std::size_t n = lead + std::size_t(c.out_rate / 50); n + 1 < frames; ++n) {
      for (std::size_t k = 0; k < ch; ++k) {
        const double residual = double(out[(n - 1) * ch + k]) + double(out[(n + 1) * ch + k]) -
                                two_cos * double(out[n * ch + k]);
        worst = std::max(worst, std::abs(residual));
      }
    }
    EXPECT_LT(worst, 40) << "a step in the tone";
  }
}

TEST(AudioProcessingTest, WithNothingSwitchedOnABlockPassesUntouched) {
  struct Row {
    const char* name;
    int max_rate;
  } rows[] = {{"at the device's rate", 48000}, {"with a lower processing rate", 32000}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    AudioProcessing apm(with(false, false, false, row.max_rate), nullptr);
    Talker talker(1, -20);
    for (int i = 0; i < 20; ++i) {
      Block in = talker.next(), b = in;
      apm.ProcessRender(in.data(), kBlock, 1, kRate);
      apm.ProcessCapture(b.data(), kBlock, 1, kRate);
      ASSERT_EQ(b, in);
    }
    EXPECT_FALSE(apm.library_running());
  }
}

// Ten seconds of far-end talk through the room; the echo left in the last two, against the
// echo that came in (dB), and the near-end talker's share of what is sent.
struct EchoRun {
  double echo_return_db = 0;
  double near_kept_db = 0;
};
EchoRun run_echo(AudioProcessing& apm, bool near_talks) {
  Talker far(7, -16);
  EchoRoom room;
  EchoRun run;
  double in_e = 0, out_e = 0, near_e = 0, near_out_e = 0;
  for (int i = 0; i < 1000; ++i) {
    Block played = far.next();
    apm.ProcessRender(played.data(), kBlock, 1, kRate);
    Block mic = room.echo_of(played);
    const Block echo = mic;
    if (near_talks && i >= 800) {
      // A voiced sound: harmonics of 140 Hz, at −20 dBFS.
      Block voice(kBlock);
      for (std::size_t k = 0; k < kBlock; ++k) {
        double t = double(i * kBlock + k) / kRate, v = 0;
        for (int h = 1; h <= 12; ++h) v += std::sin(2 * std::numbers::pi * 140.0 * h * t) / h;
        voice[k] = std::int16_t(1600 * v);
      }
      for (std::size_t k = 0; k < kBlock; ++k) mic[k] = std::int16_t(mic[k] + voice[k]);
      near_e += energy(voice);
    }
    apm.ProcessCapture(mic.data(), kBlock, 1, kRate, 30);
    if (i >= 800) {
      in_e += energy(echo);
      (near_talks ? near_out_e : out_e) += energy(mic);
    }
  }
  run.echo_return_db = db(out_e, in_e);
  run.near_kept_db = db(near_out_e, near_e);
  return run;
}

TEST(AudioProcessingTest, TheSpeakersEchoIsTakenOutOfTheMicrophone) {
  AudioProcessing on(with(true, false, false), nullptr);
  const EchoRun cancelled = run_echo(on, false);
  EXPECT_TRUE(on.library_running());
  EXPECT_LT(cancelled.echo_return_db, -20) << "the far end hears itself back";

  AudioProcessing off(with(false, false, false), nullptr);
  const EchoRun kept = run_echo(off, false);
  EXPECT_NEAR(kept.echo_return_db, 0, 1) << "without the canceller the echo must stay as it came";
}

TEST(AudioProcessingTest, TheTalkerInTheRoomStillGoesOutOverTheEcho) {
  AudioProcessing apm(with(true, false, false), nullptr);
  const EchoRun run = run_echo(apm, true);
  // Over the echo (−22 dBFS) a voice in the room comes through: what is sent holds at least a
  // quarter of its energy (the canceller ducks a little during double talk).
  EXPECT_GT(run.near_kept_db, -6) << "the person speaking in the room was cancelled with the echo";
}

// Double talk: five seconds of the far end's voice through the room, then a talker in the room
// over it for three. What the talker loses is what is sent with them less what is sent without
// them (the same far end, the same room) against their own energy. The default tuning takes the
// echo out and keeps the talker within a few dB; the library's strongest suppression (high level,
// extended filter) takes most of the talker with the echo, which shows the measure sees it.
TEST(AudioProcessingTest, TheDefaultTuningKeepsATalkerOverTheEcho) {
  struct Row {
    const char* name;
    control::EchoTuning tuning;
    double most_echo_db;                     // the echo left before the talker starts
    double least_kept_db, most_kept_db;      // the talker's energy sent, against theirs
  } rows[] = {
      {"the default tuning", {}, -25, -8, 3},
      {"high suppression, extended filter", {2, true, true}, -25, -100, -15},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    control::tune_echo_canceller(row.tuning);
    double sent[2] = {0, 0}, echo_in = 0, echo_left = 0, talker = 0;
    for (int with_talker = 0; with_talker < 2; ++with_talker) {
      AudioProcessing apm(with(true, false, false), nullptr);
      Voice far(110, -16), near(190, -20);
      EchoRoom room;
      for (int i = 0; i < 800; ++i) {
        Block played = far.next();
        apm.ProcessRender(played.data(), kBlock, 1, kRate);
        Block mic = room.echo_of(played);
        const double echo = energy(mic);
        if (with_talker && i >= 500) {
          const Block voice = near.next();
          talker += energy(voice);
          for (std::size_t k = 0; k < kBlock; ++k) mic[k] = std::int16_t(mic[k] + voice[k]);
        }
        apm.ProcessCapture(mic.data(), kBlock, 1, kRate, 30);
        if (!with_talker && i >= 200 && i < 500) {
          echo_in += echo;
          echo_left += energy(mic);
        }
        if (i >= 500) sent[with_talker] += energy(mic);
      }
    }
    EXPECT_LT(db(echo_left, echo_in), row.most_echo_db);
    const double kept = db(std::max(sent[1] - sent[0], 0.0), talker);
    EXPECT_GE(kept, row.least_kept_db);
    EXPECT_LE(kept, row.most_kept_db);
  }
  control::tune_echo_canceller({});
}

TEST(AudioProcessingTest, TheEchoIsTakenOutWhenTheSpeakersBlocksComeInBursts) {
  // The sound server wakes the playout and capture threads in turns of several blocks each; the
  // canceller must still line the two streams up.
  AudioProcessing apm(with(true, false, false), nullptr);
  Talker far(11, -16);
  EchoRoom room;
  constexpr int kBurst = 4;
  double in_e = 0, out_e = 0;
  for (int turn = 0; turn < 250; ++turn) {
    std::vector<Block> played;
    for (int k = 0; k < kBurst; ++k) {
      played.push_back(far.next());
      apm.ProcessRender(played.back().data(), kBlock, 1, kRate);
    }
    for (const Block& p : played) {
      Block mic = room.echo_of(p);
      const double e = energy(mic);
      apm.ProcessCapture(mic.data(), kBlock, 1, kRate);
      if (turn >= 200) in_e += e, out_e += energy(mic);
    }
  }
  EXPECT_LT(db(out_e, in_e), -20) << "the far end hears itself back";
}

// The device's playout and capture threads at once, a new configuration arriving between them
// (the sanitizer runs watch the render queue here).
TEST(AudioProcessingTest, PlayoutAndCaptureThreadsShareTheCancellerSafely) {
  AudioProcessing apm(with(true, false, false, 48000), nullptr);
  std::thread playout([&] {
    Talker far(13, -20);
    for (int i = 0; i < 300; ++i) {
      Block played = far.next();
      apm.ProcessRender(played.data(), kBlock, 1, kRate);
    }
  });
  Talker near(17, -30);
  for (int i = 0; i < 300; ++i) {
    if (i == 150) apm.ApplyConfig(with(true, false, false, 32000));
    Block mic = near.next();
    apm.ProcessCapture(mic.data(), kBlock, 1, kRate);
  }
  playout.join();
  EXPECT_TRUE(apm.library_running());
}

// The custom stage is told when the far end's echo may be in the block: by the canceller's own
// estimate once it has heard a second of the far end, and before that for any block no louder
// than the far end. Over headphones nothing comes back, and a talker there is not held back.
TEST(AudioProcessingTest, TheCustomStageIsToldWhileTheFarEndsEchoMayBeInTheBlock) {
  struct Row {
    const char* name;
    bool canceller;
    double far_dbfs;        // what the speakers play for two seconds; silence after
    bool echo;              // the speakers' sound comes back into the microphone
    double near_dbfs;       // a talker in the room (below -150: none)
    int from, to;           // the captured blocks asked about
    double least_told, most_told;  // the share of them flagged
    int far_blocks = 200;   // how long the speakers play; silence after
    int near_from = 0;      // the block the talker starts at
    int shift_at = -1;      // from this block on the echo comes back later by
    int shift_ms = 0;
    double shift_level = 0.5;  // of the echo after the shift
    int pause_from = -1, pause_to = -1;  // the speakers pause in between
  } rows[] = {
      {"while the far end's echo comes back", true, -20, true, -200, 120, 200, 0.8, 1},
      {"over headphones, a quiet talker", true, -20, false, -45, 120, 200, 0, 0.1},
      {"a quiet talker in the canceller's first second", true, -20, false, -45, 10, 90, 0.9, 1},
      {"long after the far end stopped", true, -20, true, -45, 300, 400, 0, 0},
      {"while the speakers play only a hiss", true, -70, true, -45, 50, 150, 0, 0},
      {"with the canceller off", false, -20, true, -45, 50, 150, 0, 0},
      {"the echo alone, long after the canceller learnt it", true, -20, true, -200, 400, 500, 0.8,
       1, 500},
      {"a talker over the echo the canceller has learnt", true, -20, true, -20, 400, 500, 0, 0.6,
       500, 300},
      // The sound server's buffering grew: the echo comes back later than the canceller learnt.
      {"the echo alone, 12 ms later than the canceller learnt it", true, -20, true, -200, 410, 520,
       0.8, 1, 520, 0, 400, 12},
      {"the echo alone, 20 ms later than the canceller learnt it", true, -20, true, -200, 410, 520,
       0.8, 1, 520, 0, 400, 20},
      {"the echo alone, 15 ms later and twice as loud", true, -20, true, -200, 410, 520, 0.8, 1,
       520, 0, 400, 15, 1.0},
      // Past the echo's reach the canceller must show again that it takes the echo out; a talker
      // who starts as the far end comes back is still heard.
      {"a talker starting as the far end comes back from a pause", true, -20, true, -20, 480, 580,
       0, 0.6, 580, 470, -1, 0, 400, 470},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<bool> told;
    AudioProcessing apm(with(row.canceller, false, false, 48000),
                        [&](std::int16_t*, std::size_t, int, int, bool echo) { told.push_back(echo); });
    Voice far(110, row.far_dbfs), near(190, row.near_dbfs);
    EchoRoom room;
    const Block quiet(kBlock, 0);
    for (int i = 0; i < row.to; ++i) {
      const bool paused = i >= row.pause_from && i < row.pause_to;
      Block played = i < row.far_blocks && !paused ? far.next() : quiet;
      apm.ProcessRender(played.data(), kBlock, 1, kRate);
      if (i == row.shift_at) room.set_delay_ms(30 + row.shift_ms), room.level = row.shift_level;
      Block mic = row.echo ? room.echo_of(played) : Block(kBlock, 0);
      if (row.near_dbfs > -150 && i >= row.near_from) {
        const Block voice = near.next();
        for (std::size_t k = 0; k < kBlock; ++k) mic[k] = std::int16_t(mic[k] + voice[k]);
      }
      apm.ProcessCapture(mic.data(), kBlock, 1, kRate, 30);
    }
    ASSERT_EQ(told.size(), std::size_t(row.to));
    const double share =
        double(std::count(told.begin() + row.from, told.end(), true)) / double(row.to - row.from);
    EXPECT_GE(share, row.least_told);
    EXPECT_LE(share, row.most_told);
  }
}

// The canceller's first second: the far end starts talking and its echo comes back before the
// canceller has learnt anything; still, over that first second the far end hears itself at most
// a thirtieth of the echo's energy (-15 dB).
TEST(AudioProcessingTest, TheEchoIsHeldDownFromTheFirstSecond) {
  AudioProcessing apm(with(true, false, false, 48000), nullptr);
  Talker far(21, -16);
  EchoRoom room;
  double in_e = 0, out_e = 0;
  for (int i = 0; i < 100; ++i) {
    Block played = far.next();
    apm.ProcessRender(played.data(), kBlock, 1, kRate);
    Block mic = room.echo_of(played);
    in_e += energy(mic);
    apm.ProcessCapture(mic.data(), kBlock, 1, kRate, 30);
    out_e += energy(mic);
  }
  EXPECT_LT(db(out_e, in_e), -15) << "the first second's echo came back";
}

// The sound server's latency jumps by 100 ms mid-call (it was restarted, or it buffers more under
// load) and the device says so: the echo comes back as late. The canceller learns the new path
// at once, and the echo is held down as at its start: in the second after the jump the far end
// hears itself at most -15 dB, after it at most -20 dB (as from a call's start with that delay).
TEST(AudioProcessingTest, TheEchoIsHeldDownWhenTheDevicesDelayJumps) {
  AudioProcessing apm(with(true, false, false, 48000), nullptr);
  Talker far(23, -16);
  EchoRoom room;
  double in_e[2] = {0, 0}, out_e[2] = {0, 0};
  int delay_ms = 30;
  for (int i = 0; i < 900; ++i) {
    if (i == 500) {
      delay_ms = 130;
      room.set_delay_ms(delay_ms);
    }
    Block played = far.next();
    apm.ProcessRender(played.data(), kBlock, 1, kRate);
    Block mic = room.echo_of(played);
    const double e = energy(mic);
    apm.ProcessCapture(mic.data(), kBlock, 1, kRate, delay_ms);
    if (i >= 500) {
      const int part = i < 600 ? 0 : 1;
      in_e[part] += e;
      out_e[part] += energy(mic);
    }
  }
  EXPECT_LT(db(out_e[0], in_e[0]), -15) << "the second after the jump";
  EXPECT_LT(db(out_e[1], in_e[1]), -20) << "after that second";
}

TEST(AudioProcessingTest, NoiseSuppressionAndGainControlActOnlyWhenSwitchedOn) {
  struct Row {
    const char* name;
    bool noise, gain;
    double dbfs;   // of the input: steady noise or a quiet tone
    bool tone;
    double min_change_db, max_change_db;  // output energy against input, over the last second
  } rows[] = {
      {"noise suppression lowers steady noise", true, false, -40, false, -60, -6},
      {"gain control lifts a quiet voice", false, true, -45, true, 6, 60},
      {"neither leaves the level alone", false, false, -40, false, -0.1, 0.1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    AudioProcessing apm(with(false, row.noise, row.gain, 48000), nullptr);
    Talker noise(3, row.dbfs);
    const double amp = 32768.0 * std::pow(10.0, row.dbfs / 20) * std::numbers::sqrt2;
    double in_e = 0, out_e = 0;
    for (int i = 0; i < 500; ++i) {
      Block b = noise.next();
      if (row.tone) {
        for (std::size_t k = 0; k < kBlock; ++k) {
          b[k] = std::int16_t(amp * std::sin(2 * std::numbers::pi * 300.0 * double(i * kBlock + k) / kRate));
        }
      }
      const double e = energy(b);
      apm.ProcessCapture(b.data(), kBlock, 1, kRate);
      if (i >= 400) in_e += e, out_e += energy(b);
    }
    const double change = db(out_e, in_e);
    EXPECT_GE(change, row.min_change_db);
    EXPECT_LE(change, row.max_change_db);
  }
}

TEST(AudioProcessingTest, AFixedGainAndTheCustomStageSeeTheBlockAtTheProcessingRate) {
  AudioProcessingConfig c = with(false, false, false, 16000);
  c.pre_amplifier.enabled = true;
  c.pre_amplifier_fixed_gain_factor = 2.0f;
  int seen_rate = 0;
  std::size_t seen_frames = 0;
  double seen_peak = 0;
  AudioProcessing apm(c, [&](std::int16_t* s, std::size_t frames, int, int rate, bool) {
    seen_rate = rate;
    seen_frames = frames;
    for (std::size_t i = 0; i < frames; ++i) seen_peak = std::max(seen_peak, std::abs(double(s[i])));
  });
  Block b(kBlock);
  for (std::size_t k = 0; k < kBlock; ++k) {
    b[k] = std::int16_t(1000 * std::sin(2 * std::numbers::pi * 500.0 * double(k) / kRate));
  }
  apm.ProcessCapture(b.data(), kBlock, 1, kRate);
  EXPECT_EQ(seen_rate, 16000);
  EXPECT_EQ(seen_frames, 160u);
  EXPECT_NEAR(seen_peak, 2000, 150) << "the pre-amplifier's gain was not applied";
}

// Bad turns in a call, each after the canceller has learnt the echo for three seconds: the
// microphone goes silent or clips, the far end falls silent for a minute, the speakers stall for
// a second or go away for good. The far end talks on (or again) afterwards; the echo is taken out
// again within a second, a talker left alone in the room goes out whole, and a stall of the
// speakers is said in the log once when it starts and once when it ends.
TEST(AudioProcessingTest, TheCancellerRecoversFromBadTurnsInACall) {
  enum class Turn { MicSilent, MicClips, FarEndQuiet, SpeakersStall, SpeakersGone };
  struct Row {
    const char* name;
    Turn turn;
    int turn_blocks;
    std::size_t stall_lines;  // "the speakers' sound has not come" and "comes again"
  } rows[] = {
      {"the microphone returns silence for two seconds", Turn::MicSilent, 200, 0},
      {"the microphone clips for a second", Turn::MicClips, 100, 0},
      {"the far end is silent for a minute", Turn::FarEndQuiet, 6000, 0},
      {"the speakers stall for two seconds", Turn::SpeakersStall, 200, 2},
      {"the speakers go away", Turn::SpeakersGone, 300, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    base::log::Capture logs("webrtc=info");
    AudioProcessing apm(with(true, false, false), nullptr);
    Voice far(110, -16), near(190, -20);
    EchoRoom room;
    const Block quiet(kBlock, 0);
    double echo_in = 0, echo_left = 0, talker = 0, talker_sent = 0;
    const int end = 300 + row.turn_blocks + 200;
    for (int i = 0; i < end; ++i) {
      const bool in_turn = i >= 300 && i < 300 + row.turn_blocks;
      const bool after = i >= 300 + row.turn_blocks;
      const bool gone = row.turn == Turn::SpeakersGone && i >= 300;
      const bool stalled = row.turn == Turn::SpeakersStall && in_turn;
      const bool far_quiet = (row.turn == Turn::FarEndQuiet && in_turn) || gone;
      const Block played = far_quiet || stalled ? quiet : far.next();
      if (!stalled && !gone) apm.ProcessRender(played.data(), kBlock, 1, kRate);
      Block mic = room.echo_of(played);
      const double echo = energy(mic);
      if (in_turn && row.turn == Turn::MicSilent) mic.assign(kBlock, 0);
      if (in_turn && row.turn == Turn::MicClips) {
        for (auto& v : mic) v = std::int16_t(std::clamp(v * 16, -32768, 32767));
      }
      Block voice;
      if (gone && after) {  // a talker alone in the room, the far end unheard
        voice = near.next();
        for (std::size_t k = 0; k < kBlock; ++k) mic[k] = std::int16_t(mic[k] + voice[k]);
      }
      apm.ProcessCapture(mic.data(), kBlock, 1, kRate, 30);
      if (i >= end - 100) {  // the second that follows the first one after the turn
        if (gone) {
          talker += energy(voice);
          talker_sent += energy(mic);
        } else {
          echo_in += echo;
          echo_left += energy(mic);
        }
      }
    }
    EXPECT_TRUE(apm.library_running());
    if (row.turn == Turn::SpeakersGone) {
      EXPECT_NEAR(db(talker_sent, talker), 0, 1.5) << "the talker was held back";
    } else {
      EXPECT_LT(db(echo_left, echo_in), -25) << "the echo came back after the turn";
    }
    std::size_t stall_lines = 0;
    for (const auto& line : logs.lines()) {
      stall_lines += line.message.find("speakers' sound has not come") != std::string::npos ||
                     line.message.find("speakers' sound comes again") != std::string::npos;
    }
    EXPECT_EQ(stall_lines, row.stall_lines);
  }
}

TEST(AudioProcessingTest, ALibraryThatDoesNotStartLeavesTheMicrophoneAsItIs) {
  base::log::Capture logs("webrtc=info");
  // 4 kHz is below every rate the library takes.
  constexpr int kLow = 4000;
  AudioProcessing apm(with(true, true, true, 48000), nullptr);
  Block in(kLow / 100);
  for (std::size_t k = 0; k < in.size(); ++k) in[k] = std::int16_t(k * 100);
  for (int i = 0; i < 3; ++i) {
    Block b = in;
    apm.ProcessCapture(b.data(), b.size(), 1, kLow);
    EXPECT_EQ(b, in);
  }
  EXPECT_FALSE(apm.library_running());
  std::size_t said = 0;
  for (const auto& line : logs.lines()) {
    said += line.message.find("audio processing did not start") != std::string::npos;
  }
  EXPECT_EQ(said, 1u) << "the failure is said once, not for every block";
}

}  // namespace
}  // namespace webrtc
