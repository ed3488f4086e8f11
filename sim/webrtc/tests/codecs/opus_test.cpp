/*
 * Passes computed sound through the Opus encoder and decoder wrappers and measures what comes
 * back. A generator's PCM goes frame by frame into an encoder, the packets are kept as copies, and
 * a decoder turns them into PCM again, with some packets left out or damaged on purpose. Quality
 * is judged by correlation, squared error or block peaks, because a lossy codec does not return
 * the same samples. Both ends carry state from packet to packet, so each test makes its own codecs
 * and feeds them in order. Random input comes from fixed seeds, so a failure repeats.
 */
#include "webrtc/codecs/opus.h"
#include "webrtc/codecs/opus_for_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace webrtc::codecs {
namespace {

// Speech-like sound: harmonics of a gliding pitch, in syllables four times a second, the same
// on both channels.
std::vector<std::int16_t> voice(int samples, int channels) {
  std::vector<std::int16_t> out(std::size_t(samples) * channels);
  double phase = 0;
  for (int i = 0; i < samples; ++i) {
    double t = double(i) / kOpusSampleRate;
    // The phase is summed step by step, not computed as frequency times t, so the pitch glides
    // between 119 and 161 Hz without jumps in the wave.
    phase += 2 * M_PI * 140 * (1 + 0.15 * std::sin(2 * M_PI * 2.5 * t)) / kOpusSampleRate;
    double v = 0;
    // Harmonic h has strength 1/h, so v stays within 1 + 1/2 + ... + 1/8, about 2.72. That keeps
    // 6000 * v below about 16,310, so the cast to 16 bits cannot overflow.
    for (int h = 1; h <= 8; ++h) v += std::sin(h * phase) / h;
    // The envelope is zero at each quarter second and full halfway between: at t = 0.125 the
    // remainder is 0.5 and the factor 1.
    v *= std::pow(std::sin(M_PI * std::fmod(t * 4, 1.0)), 2);
    for (int c = 0; c < channels; ++c) out[std::size_t(i) * channels + c] = std::int16_t(6000 * v);
  }
  return out;
}

// Best normalised correlation of `decoded` (first channel) with `source` over delays up to 1000
// samples: the codec's look-ahead moves the sound later.
double similarity(const std::vector<std::int16_t>& source, const std::vector<std::int16_t>& decoded,
                  int channels, int skip) {
  std::size_t n = source.size() / channels;
  double best = -1;
  for (int lag = 0; lag < 1000; ++lag) {
    double sd = 0, ss = 0, dd = 0;
    for (std::size_t i = std::size_t(skip); i + lag < n && i < decoded.size() / channels; ++i) {
      double s = source[i * channels], d = decoded[(i + lag) * channels];
      sd += s * d;
      ss += s * s;
      dd += d * d;
    }
    // Dividing by both energies makes the score blind to volume: a copy at half level still scores
    // 1. Silence has no energy to divide by, so such a lag is passed over; if none counts, the
    // result stays -1 and fails any threshold used here.
    if (ss > 0 && dd > 0) best = std::max(best, sd / std::sqrt(ss * dd));
  }
  return best;
}

struct Encoded {
  std::vector<std::vector<std::uint8_t>> packets;
};

// Cuts the interleaved PCM into whole frames and encodes them in order; a part frame at the end is
// left out. Each packet is copied into its own vector so that it outlives the next Encode call. A
// failed frame marks the test as failed and ends the loop, so the result may be short.
Encoded encode_all(OpusEncoder& encoder, const std::vector<std::int16_t>& pcm) {
  Encoded out;
  std::size_t frame = std::size_t(encoder.frame_samples()) * encoder.channels();
  for (std::size_t pos = 0; pos + frame <= pcm.size(); pos += frame) {
    auto packet = encoder.Encode(std::span(pcm).subspan(pos, frame));
    EXPECT_TRUE(packet.ok()) << (packet.ok() ? "" : packet.error().to_string());
    if (!packet.ok()) break;
    out.packets.emplace_back(packet->begin(), packet->end());
  }
  return out;
}

TEST(Opus, RoundTripKeepsTheSound) {
  struct Case {
    const char* name;
    int channels, frame_ms, bitrate;
    bool music;
  };
  const Case cases[] = {
      {"mono 20 ms speech", 1, 20, 32000, false},
      {"mono 10 ms speech", 1, 10, 24000, false},
      {"stereo 20 ms music", 2, 20, 96000, true},
      {"stereo 10 ms music", 2, 10, 64000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto encoder = OpusEncoder::Create({.channels = c.channels,
                                        .frame_ms = c.frame_ms,
                                        .bitrate_bps = c.bitrate,
                                        .music = c.music});
    ASSERT_TRUE(encoder.ok());
    EXPECT_EQ((*encoder)->frame_samples(), 48 * c.frame_ms);
    auto decoder = OpusDecoder::Create(c.channels);
    ASSERT_TRUE(decoder.ok());
    auto source = voice(kOpusSampleRate, c.channels);
    auto encoded = encode_all(**encoder, source);
    // One second of sound fills whole frames exactly, 50 of 20 ms or 100 of 10 ms, so a missing
    // packet shows here before the sound is compared.
    ASSERT_EQ(encoded.packets.size(), std::size_t(1000 / c.frame_ms));
    std::vector<std::int16_t> decoded;
    for (const auto& p : encoded.packets) {
      EXPECT_EQ(*OpusDecoder::PacketSamples(p), 48 * c.frame_ms);
      auto pcm = (*decoder)->Decode(p);
      ASSERT_TRUE(pcm.ok()) << pcm.error().to_string();
      ASSERT_EQ(pcm->size(), std::size_t(48 * c.frame_ms * c.channels));
      decoded.insert(decoded.end(), pcm->begin(), pcm->end());
    }
    // The first 4800 sample times, 100 ms, are left out of the score to let the codec settle.
    EXPECT_GT(similarity(source, decoded, c.channels, 4800), 0.8);
  }
}

TEST(Opus, BitRateIsFollowed) {
  for (int target : {16000, 64000}) {
    SCOPED_TRACE(target);
    auto encoder = OpusEncoder::Create({.channels = 1, .bitrate_bps = target, .music = true});
    ASSERT_TRUE(encoder.ok());
    // Noise under the tone keeps the coder busy at any rate.
    auto pcm = voice(2 * kOpusSampleRate, 1);
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> noise(-2000, 2000);
    for (auto& s : pcm) s = std::int16_t(s + noise(rng));
    auto encoded = encode_all(**encoder, pcm);
    std::size_t bytes = 0;
    for (const auto& p : encoded.packets) bytes += p.size();
    double bps = double(bytes) * 8 / 2.0;
    // The sound lasts two seconds, hence the division by 2. For a target of 16000 the measured
    // rate must lie between 11200 and 20800.
    EXPECT_GT(bps, target * 0.7);
    EXPECT_LT(bps, target * 1.3);
  }
}

TEST(Opus, RateChangesTakeEffectAndAreClamped) {
  auto encoder = OpusEncoder::Create({.bitrate_bps = 64000});
  ASSERT_TRUE(encoder.ok());
  ASSERT_TRUE((*encoder)->SetBitrate(1000).ok());
  // The setters pull a value into range and succeed, whereas Create refuses one outside it: a loss
  // of 250 becomes 100 here, but 101 in a new encoder's config is an error.
  EXPECT_EQ((*encoder)->config().bitrate_bps, 6000);
  ASSERT_TRUE((*encoder)->SetPacketLossPercent(250).ok());
  EXPECT_EQ((*encoder)->config().packet_loss_percent, 100);
  auto pcm = voice(kOpusSampleRate, 1);
  auto encoded = encode_all(**encoder, pcm);
  std::size_t bytes = 0;
  for (const auto& p : encoded.packets) bytes += p.size();
  // One second was encoded, so the bits are the rate. Twice the clamped 6000 leaves some slack yet
  // is far below the 64000 set at first.
  EXPECT_LT(double(bytes) * 8, 12000);
}

TEST(Opus, DtxSendsAlmostNothingInSilence) {
  std::vector<std::int16_t> silence(std::size_t(kOpusSampleRate), 0);
  for (bool dtx : {false, true}) {
    SCOPED_TRACE(dtx ? "dtx" : "no dtx");
    auto encoder = OpusEncoder::Create({.bitrate_bps = 32000, .dtx = dtx});
    ASSERT_TRUE(encoder.ok());
    auto encoded = encode_all(**encoder, silence);
    int tiny = 0;
    for (const auto& p : encoded.packets) tiny += p.size() <= 2;
    if (dtx) {
      EXPECT_GT(tiny, 30);
    } else {
      EXPECT_EQ(tiny, 0);
    }
  }
}

TEST(Opus, LostPacketComesBackFromTheNextOnesFec) {
  auto encoder = OpusEncoder::Create(
      {.bitrate_bps = 32000, .fec = true, .packet_loss_percent = 20});
  ASSERT_TRUE(encoder.ok());
  auto source = voice(kOpusSampleRate, 1);
  auto encoded = encode_all(**encoder, source);
  const std::size_t lost = 10;
  ASSERT_TRUE(OpusDecoder::HasFec(encoded.packets[lost + 1]));

  // Decode all but one packet three ways: rebuilt from FEC, concealed, and (for reference) not
  // lost at all; the FEC copy must be far closer to the real thing than concealment.
  auto run = [&](int how) {
    // Each run has a fresh decoder fed the same packets 0 to 9, so all three reach the gap in the
    // same state and differ only in how frame 10 is made.
    auto decoder = OpusDecoder::Create(1);
    std::vector<std::int16_t> frame;
    for (std::size_t i = 0; i <= lost; ++i) {
      base::Result<std::span<const std::int16_t>> pcm = std::span<const std::int16_t>();
      if (i < lost || how == 2) {
        pcm = (*decoder)->Decode(encoded.packets[i]);
      } else if (how == 0) {
        pcm = (*decoder)->DecodeFec(encoded.packets[lost + 1], 960);
      } else {
        pcm = (*decoder)->Conceal(960);
      }
      EXPECT_TRUE(pcm.ok());
      // The result is only a span, and the decoder ends with this call, so the samples are copied
      // out.
      if (pcm.ok() && i == lost) frame.assign(pcm->begin(), pcm->end());
    }
    return frame;
  };
  auto fec = run(0), concealed = run(1), reference = run(2);
  ASSERT_EQ(fec.size(), 960u);
  ASSERT_EQ(concealed.size(), 960u);
  auto error = [&](const std::vector<std::int16_t>& x) {
    double e = 0;
    for (std::size_t i = 0; i < x.size(); ++i) e += std::pow(double(x[i]) - reference[i], 2);
    return e;
  };
  // The squared error of the FEC copy must be less than half that of concealment, so a decoder
  // that merely concealed in both cases would fail.
  EXPECT_LT(error(fec) * 2, error(concealed));

  // Without FEC the next packet holds nothing for the lost one.
  auto plain = OpusEncoder::Create({.bitrate_bps = 32000});
  auto plain_packets = encode_all(**plain, source);
  EXPECT_FALSE(OpusDecoder::HasFec(plain_packets.packets[lost + 1]));
}

TEST(Opus, ConcealmentFillsTheGapAndDecodingGoesOn) {
  auto encoder = OpusEncoder::Create({.channels = 2, .frame_ms = 10});
  auto decoder = OpusDecoder::Create(2);
  auto source = voice(kOpusSampleRate / 2, 2);
  auto encoded = encode_all(**encoder, source);
  std::vector<std::int16_t> decoded;
  for (std::size_t i = 0; i < encoded.packets.size(); ++i) {
    // Packets 3, 10, 17 and so on up to 45 are replaced. Concealing 480 sample times in stereo
    // gives the same 960 values as a real packet, so the output stays in step with the source.
    auto pcm = i % 7 == 3 ? (*decoder)->Conceal(480) : (*decoder)->Decode(encoded.packets[i]);
    ASSERT_TRUE(pcm.ok());
    ASSERT_EQ(pcm->size(), 960u);
    decoded.insert(decoded.end(), pcm->begin(), pcm->end());
  }
  EXPECT_GT(similarity(source, decoded, 2, 2400), 0.7);
}

// A voice whose syllables never fall silent (its peaks stay above 3,000), in stereo.
std::vector<std::int16_t> steady_voice(int samples) {
  std::vector<std::int16_t> out(std::size_t(samples) * 2);
  for (int i = 0; i < samples; ++i) {
    double t = double(i) / kOpusSampleRate;
    double loud = 0.35 + 0.25 * std::sin(2 * M_PI * 4 * t);
    // This is the integral of the pitch: its slope is 2 * pi * (140 + 20 * sin(...)), so the voice
    // glides between 120 and 160 Hz.
    double phase = 2 * M_PI * 140 * t - 20 / 0.7 * std::cos(2 * M_PI * 0.7 * t);
    double v = loud * (0.6 * std::sin(phase) + 0.3 * std::sin(2 * phase) + 0.1 * std::sin(3 * phase));
    out[std::size_t(i) * 2] = out[std::size_t(i) * 2 + 1] = std::int16_t(v * 32767);
  }
  return out;
}

TEST(Opus, ConcealmentInTheBufferKeepsTheVoiceUpThroughLossAndJitter) {
  // Four seconds of voice in 20 ms packets, through the jitter buffer on a virtual clock that
  // pulls 10 ms at a time, as a speaker does. Where packets are lost or late the buffer conceals;
  // that concealment must sound like the voice, not fade below speech level.
  struct Case {
    const char* name;
    std::function<bool(int, std::mt19937&)> lost;
    int jitter_ms;
  };
  const Case cases[] = {
      {"nothing lost", [](int, std::mt19937&) { return false; }, 0},
      {"every tenth lost", [](int i, std::mt19937&) { return i % 10 == 5; }, 0},
      {"two in a row lost each second",
       [](int i, std::mt19937&) { return i % 50 == 20 || i % 50 == 21; }, 0},
      {"5% lost, 30 ms jitter", [](int, std::mt19937& rng) { return rng() % 100 < 5; }, 30},
  };
  for (const Case& c : cases) {
    // The seed matters only to the last case; the others draw nothing from rng.
    for (unsigned seed = 1; seed <= 5; ++seed) {
      SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
      std::mt19937 rng(seed);
      auto encoder = OpusEncoder::Create(
          {.channels = 2, .frame_ms = 20, .fec = true, .packet_loss_percent = 5});
      ASSERT_TRUE(encoder.ok());
      auto decoder = OpusDecoder::Create(2);
      ASSERT_TRUE(decoder.ok());
      rtp::AudioJitterBuffer::Config config;
      config.channels = 2;
      rtp::AudioJitterBuffer buffer(std::make_unique<OpusForBuffer>(std::move(*decoder)), config);
      auto packets = encode_all(**encoder, steady_voice(kOpusSampleRate * 4));
      // Sorting by arrival time lets jitter reorder packets: number 5 delayed by 30 ms comes at
      // 1130, after number 6 on time at 1120. Two packets may also share a millisecond, which a
      // plain map would reduce to one.
      std::multimap<std::int64_t, int> arrivals;  // ms -> packet
      for (int i = 0; i < int(packets.packets.size()); ++i) {
        if (c.lost(i, rng)) continue;
        int extra = c.jitter_ms ? int(rng() % unsigned(c.jitter_ms + 1)) : 0;
        arrivals.emplace(1000 + std::int64_t{i} * 20 + extra, i);
      }
      std::vector<std::int16_t> pcm(std::size_t(rtp::AudioJitterBuffer::kPullSamples) * 2);
      bool heard = false;
      int quiet_blocks = 0;
      auto next = arrivals.begin();
      // For 200 packets this is 4900, before the last one is due at 4980, so the silence after the
      // voice ends is not counted as a failure.
      const std::int64_t end = 1000 + std::int64_t(packets.packets.size()) * 20 - 100;
      for (std::int64_t now = 1005; now < end; now += 10) {
        for (; next != arrivals.end() && next->first <= now; ++next)
          buffer.insert(std::uint16_t(next->second), std::uint32_t(next->second * 960),
                        packets.packets[std::size_t(next->second)], next->first);
        buffer.pull(now, pcm);
        int peak = 0;
        for (std::int16_t v : pcm) peak = std::max(peak, std::abs(int(v)));
        // Silence while the buffer first fills is excused; from the first block above 300 on, each
        // quiet one counts. The voice's own peaks are ten times that level.
        if (peak > 300) heard = true;
        if (!heard) continue;
        if (peak <= 300) ++quiet_blocks;
      }
      EXPECT_TRUE(heard);
      EXPECT_EQ(quiet_blocks, 0) << "10 ms blocks below speech level once the voice was heard";
    }
  }
}

TEST(Opus, BadSettingsAndBadPacketsGiveErrors) {
  struct Config {
    const char* name;
    OpusEncoderConfig config;
  };
  const Config configs[] = {
      {"three channels", {.channels = 3}},
      {"5 ms frames", {.frame_ms = 5}},
      {"bit rate too low", {.bitrate_bps = 100}},
      {"loss over 100", {.packet_loss_percent = 101}},
  };
  for (const auto& c : configs) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(OpusEncoder::Create(c.config).ok());
  }
  EXPECT_FALSE(OpusDecoder::Create(0).ok());

  auto encoder = OpusEncoder::Create({});
  std::vector<std::int16_t> short_frame(100);
  EXPECT_FALSE((*encoder)->Encode(short_frame).ok());

  auto decoder = OpusDecoder::Create(1);
  struct Packet {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  // An Opus packet's first byte holds the frame count code in its low two bits. The code 2 packet,
  // for example, claims a first frame of 0xFB, 251 bytes, with one byte left. The last packet has
  // code 0, a single frame, which may be at most 1275 bytes.
  const Packet packets[] = {
      {"empty", {}},
      {"code 3 without frame count", {0x03}},
      {"code 3 with no frames", {0x03, 0x00}},
      {"code 2 length past the end", {0x02, 0xFB, 0x01}},
      {"code 1 odd length", {0x01, 0x01, 0x02, 0x03}},
      {"too large", std::vector<std::uint8_t>(4000, 0x80)},
  };
  for (const auto& p : packets) {
    SCOPED_TRACE(p.name);
    EXPECT_FALSE((*decoder)->Decode(p.bytes).ok());
    EXPECT_FALSE(OpusDecoder::HasFec(p.bytes));
  }
  // Opus works in steps of 2.5 ms, 120 samples at 48 kHz, so 100 is no valid length.
  EXPECT_FALSE((*decoder)->Conceal(100).ok());
  EXPECT_FALSE((*decoder)->DecodeFec({}, 960).ok());

  // Random bytes never break the decoder: it still decodes a good packet afterwards.
  std::mt19937 rng(11);
  std::vector<std::uint8_t> junk;
  for (int i = 0; i < 2000; ++i) {
    junk.resize(1 + rng() % 300);
    for (auto& b : junk) b = std::uint8_t(rng());
    (void)(*decoder)->Decode(junk);
    (void)OpusDecoder::HasFec(junk);
  }
  // This is the encoder that refused the short frame above, so it also shows that a refused frame
  // leaves the encoder usable.
  auto good = (*encoder)->Encode(voice(960, 1));
  ASSERT_TRUE(good.ok());
  std::vector<std::uint8_t> packet(good->begin(), good->end());
  EXPECT_TRUE((*decoder)->Decode(packet).ok());
}

}  // namespace
}  // namespace webrtc::codecs
