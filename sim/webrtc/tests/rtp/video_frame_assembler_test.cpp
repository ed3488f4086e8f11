#include "webrtc/rtp/video_frame_assembler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "webrtc/rtp/generic_format.h"
#include "webrtc/rtp/h264_format.h"
#include "webrtc/rtp/vp8_format.h"

namespace webrtc::rtp {
namespace {

using Bytes = std::vector<uint8_t>;

struct Packet {
  uint16_t seq;
  uint32_t ts;
  bool marker;
  Bytes payload;
};

enum class Format { kVp8, kH264, kGeneric };

// Encoded frames of a format: key frames where asked, contents that tell frames apart.
Bytes make_frame(Format f, int index, bool key, size_t size) {
  if (f == Format::kH264) size = std::max<size_t>(size, 3);  // NAL header, slice header, stop bit
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(index * 13 + i * 7 + (i >> 8));
  switch (f) {
    case Format::kVp8:
      b[0] = key ? 0x10 : 0x11;
      return b;
    case Format::kGeneric:
      return b;
    case Format::kH264: {
      // A key frame carries its SPS and PPS before the IDR slice.
      Bytes out = key ? Bytes{0, 0, 0, 1, 0x67, 0x42, 0x80, 0, 0, 0, 1, 0x68, 0xCE, 0x80, 0, 0, 0, 1}
                      : Bytes{0, 0, 0, 1};
      b[0] = key ? 0x65 : 0x41;
      b[1] = 0x88;  // first slice of the picture
      b.back() = 0x80;
      out.insert(out.end(), b.begin(), b.end());
      return out;
    }
  }
  return b;
}

std::unique_ptr<Depacketizer> depacketizer_for(Format f) {
  switch (f) {
    case Format::kVp8:
      return std::make_unique<Vp8Depacketizer>();
    case Format::kH264:
      return std::make_unique<H264Depacketizer>();
    case Format::kGeneric:
      return std::make_unique<GenericDepacketizer>();
  }
  return nullptr;
}

// Packetises frames as a sender would, numbering packets from `first_seq`.
class Sender {
 public:
  Sender(Format f, uint16_t first_seq) : format_(f), seq_(first_seq) {}
  std::vector<Packet> frame(int index, bool key, size_t size) {
    Bytes data = make_frame(format_, index, key, size);
    frames_.push_back(data);
    PayloadList list;
    switch (format_) {
      case Format::kVp8:
        EXPECT_TRUE(vp8_.packetize(data, kDefaultMaxPayload, list).ok());
        break;
      case Format::kH264:
        EXPECT_TRUE(h264_.packetize(data, kDefaultMaxPayload, list).ok());
        break;
      case Format::kGeneric:
        EXPECT_TRUE(packetize_generic(data, key, kDefaultMaxPayload, list).ok());
        break;
    }
    std::vector<Packet> out;
    for (size_t i = 0; i < list.size(); ++i) {
      out.push_back({seq_++, static_cast<uint32_t>(index * 3000), i + 1 == list.size(),
                     Bytes(list[i].begin(), list[i].end())});
    }
    return out;
  }
  const Bytes& sent(int index) const { return frames_[static_cast<size_t>(index)]; }

 private:
  Format format_;
  uint16_t seq_;
  Vp8Packetizer vp8_;
  H264Packetizer h264_;
  std::vector<Bytes> frames_;
};

struct Received {
  Bytes data;
  uint32_t ts;
  bool key;
  uint16_t first, last;
};

// An assembler on a virtual clock that records the frames it hands out.
struct Fixture {
  explicit Fixture(Format f, VideoFrameAssembler::Config config = {})
      : assembler(
            depacketizer_for(f), [this] { return now; },
            [this](const VideoFrameAssembler::Frame& fr) {
              frames.push_back({Bytes(fr.data.begin(), fr.data.end()), fr.timestamp, fr.key_frame,
                                fr.first_sequence, fr.last_sequence});
            },
            config) {}
  void send(const Packet& p) { assembler.insert(p.seq, p.ts, p.marker, p.payload); }
  std::vector<uint16_t> nacks() {
    std::vector<uint16_t> out;
    assembler.nack_list(out);
    return out;
  }
  int64_t now = 10000;
  std::vector<Received> frames;
  VideoFrameAssembler assembler;
};

TEST(VideoFrameAssembler, ReassemblesReorderedFramesOfEveryFormatInDecodeOrder) {
  struct Case {
    const char* name;
    Format format;
    uint16_t first_seq;
  };
  const std::vector<Case> cases = {
      {"VP8", Format::kVp8, 100},
      {"H.264", Format::kH264, 65500},  // and across the sequence wrap
      {"generic", Format::kGeneric, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sender sender(c.format, c.first_seq);
    std::vector<Packet> packets;
    const std::vector<size_t> sizes = {9000, 300, 2500, 1, 5000, 400, 1200, 8000};
    for (int i = 0; i < static_cast<int>(sizes.size()); ++i) {
      auto f = sender.frame(i, i == 0 || i == 6, sizes[static_cast<size_t>(i)]);
      packets.insert(packets.end(), f.begin(), f.end());
    }
    // Reorder within windows of five packets.
    std::mt19937 rng(3);
    for (size_t i = 0; i + 5 <= packets.size(); i += 5) {
      std::shuffle(packets.begin() + static_cast<long>(i), packets.begin() + static_cast<long>(i + 5),
                   rng);
    }
    Fixture fx(c.format);
    for (const auto& p : packets) fx.send(p);
    ASSERT_EQ(fx.frames.size(), sizes.size());
    uint16_t expected_first = c.first_seq;
    for (size_t i = 0; i < sizes.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(fx.frames[i].data, sender.sent(static_cast<int>(i)));
      EXPECT_EQ(fx.frames[i].ts, i * 3000);
      EXPECT_EQ(fx.frames[i].key, i == 0 || i == 6);
      EXPECT_EQ(fx.frames[i].first, expected_first);
      expected_first = static_cast<uint16_t>(fx.frames[i].last + 1);
    }
    EXPECT_TRUE(fx.nacks().empty());
    EXPECT_FALSE(fx.assembler.take_key_frame_request());
  }
}

TEST(VideoFrameAssembler, AsksForALostPacketAndGoesOnWhenItComes) {
  Fixture fx(Format::kVp8);
  Sender sender(Format::kVp8, 1);
  auto key = sender.frame(0, true, 3000);  // 3 packets
  auto delta = sender.frame(1, false, 3000);
  auto next = sender.frame(2, false, 500);
  for (auto& p : key) fx.send(p);
  fx.send(delta[0]);
  fx.send(delta[2]);
  for (auto& p : next) fx.send(p);
  ASSERT_EQ(fx.frames.size(), 1u);  // the delta and the one after wait
  EXPECT_EQ(fx.nacks(), std::vector<uint16_t>{delta[1].seq});
  fx.now += 20;
  EXPECT_TRUE(fx.nacks().empty());  // not again within the round trip
  fx.now += 100;
  EXPECT_EQ(fx.nacks(), std::vector<uint16_t>{delta[1].seq});

  fx.send(delta[1]);  // the retransmission
  ASSERT_EQ(fx.frames.size(), 3u);
  EXPECT_EQ(fx.frames[1].data, sender.sent(1));
  EXPECT_EQ(fx.frames[2].data, sender.sent(2));
  EXPECT_TRUE(fx.nacks().empty());
  EXPECT_EQ(fx.assembler.nack_counters().recovered, 1u);
  fx.now += 500;
  EXPECT_FALSE(fx.assembler.take_key_frame_request());
  fx.send(delta[1]);  // a late copy
  EXPECT_EQ(fx.assembler.stats().duplicate_packets, 1u);
}

// The receiver's feedback timer sleeps while the stream is quiet: it must wake for everything
// the assembler still has to ask for, and only then.
TEST(VideoFrameAssembler, QuietOnlyWithNothingLeftToAskFor) {
  Fixture fx(Format::kVp8);
  Sender sender(Format::kVp8, 1);
  EXPECT_TRUE(fx.assembler.quiet()) << "a stream with no packet yet";
  auto key = sender.frame(0, true, 3000);  // 3 packets
  fx.send(key[0]);
  EXPECT_FALSE(fx.assembler.quiet()) << "half a frame is waited for";
  fx.send(key[1]);
  fx.send(key[2]);
  EXPECT_TRUE(fx.assembler.quiet()) << "whole frames, nothing missing";

  auto delta = sender.frame(1, false, 3000);
  fx.send(delta[0]);
  fx.send(delta[2]);
  EXPECT_FALSE(fx.assembler.quiet()) << "a lost packet is to be asked for";
  fx.send(delta[1]);
  EXPECT_TRUE(fx.assembler.quiet()) << "the retransmission filled the gap";

  fx.assembler.request_key_frame();
  EXPECT_FALSE(fx.assembler.quiet()) << "the decoder wants a key frame";
  EXPECT_TRUE(fx.assembler.take_key_frame_request());
  EXPECT_TRUE(fx.assembler.quiet()) << "the request went out";

  // A frame whose packets never come: waited for, then given up with a key frame request.
  auto lost = sender.frame(2, false, 3000);
  fx.send(lost[2]);
  EXPECT_FALSE(fx.assembler.quiet());
  for (int round = 0; round < 100 && !fx.assembler.quiet(); ++round) {
    fx.now += 20;
    (void)fx.nacks();
    (void)fx.assembler.take_key_frame_request();
  }
  EXPECT_FALSE(fx.assembler.quiet()) << "a stream stuck without a decodable frame went quiet";
}

TEST(VideoFrameAssembler, AsksForAKeyFrameWhenNothingDecodableComesFor200Ms) {
  Fixture fx(Format::kH264);
  Sender sender(Format::kH264, 40000);
  auto key = sender.frame(0, true, 2000);
  for (auto& p : key) fx.send(p);
  ASSERT_EQ(fx.frames.size(), 1u);
  auto lost = sender.frame(1, false, 3000);  // never arrives
  int index = 2;
  // Later delta frames arrive whole but cannot be decoded without the lost one.
  for (int step = 0; step < 10; ++step, ++index) {
    for (auto& p : sender.frame(index, false, 400)) fx.send(p);
    if (step == 0) {
      EXPECT_EQ(fx.nacks().size(), lost.size());
    }
    EXPECT_EQ(fx.assembler.take_key_frame_request(), step == 5) << "at " << step * 40 << " ms";
    fx.now += 40;
  }
  // Asked again 200 ms after the first request, not sooner.
  fx.now += 0;
  EXPECT_TRUE(fx.assembler.take_key_frame_request());
  EXPECT_EQ(fx.frames.size(), 1u);

  // The key frame ends the wait: the held frames before it are dropped, no more NACKs for them.
  auto key2 = sender.frame(index++, true, 6000);
  std::reverse(key2.begin(), key2.end());
  for (auto& p : key2) fx.send(p);
  ASSERT_EQ(fx.frames.size(), 2u);
  EXPECT_TRUE(fx.frames[1].key);
  EXPECT_EQ(fx.frames[1].data, sender.sent(index - 1));
  EXPECT_GE(fx.assembler.stats().dropped_packets, 10u);
  fx.now += 1000;
  EXPECT_TRUE(fx.nacks().empty());
  for (auto& p : sender.frame(index, false, 400)) fx.send(p);
  EXPECT_EQ(fx.frames.size(), 3u);
  EXPECT_FALSE(fx.assembler.take_key_frame_request());
}

TEST(VideoFrameAssembler, DecoderRequestAndLostRetransmissionsAskForAKeyFrame) {
  VideoFrameAssembler::Config config;
  config.nack.max_retries = 2;
  Fixture fx(Format::kGeneric, config);
  Sender sender(Format::kGeneric, 7);
  for (auto& p : sender.frame(0, true, 100)) fx.send(p);
  fx.assembler.request_key_frame();
  EXPECT_TRUE(fx.assembler.take_key_frame_request());
  fx.assembler.request_key_frame();
  EXPECT_FALSE(fx.assembler.take_key_frame_request());  // within 200 ms of the last one
  fx.now += 200;
  EXPECT_TRUE(fx.assembler.take_key_frame_request());

  // A packet asked for twice in vain: given up, a key frame is wanted at once.
  sender.frame(1, false, 100);
  for (auto& p : sender.frame(2, false, 100)) fx.send(p);
  fx.now += 200;
  EXPECT_EQ(fx.nacks().size(), 1u);
  fx.now += 100;
  EXPECT_EQ(fx.nacks().size(), 1u);
  fx.now += 100;
  EXPECT_TRUE(fx.nacks().empty());
  EXPECT_TRUE(fx.assembler.take_key_frame_request());
}

TEST(VideoFrameAssembler, StaysBoundedUnderFloodsAndHostilePackets) {
  VideoFrameAssembler::Config config;
  config.max_packets = 64;
  Fixture fx(Format::kVp8, config);
  // Thousands of packets of frames that never end (no marker), each a new timestamp.
  Bytes payload = {0x90, 0x80, 0x05, 0x00, 1, 2, 3};
  for (int i = 0; i < 5000; ++i) {
    fx.assembler.insert(static_cast<uint16_t>(i * 2), static_cast<uint32_t>(i), false, payload);
  }
  EXPECT_TRUE(fx.frames.empty());
  EXPECT_GE(fx.assembler.stats().dropped_packets, 5000u - 64);
  // Far older than the slots reach: dropped at once.
  fx.assembler.insert(static_cast<uint16_t>(9998 - 200), 1, true, payload);

  // Hostile payloads are counted and leave nothing behind.
  const std::vector<Bytes> hostile = {{}, {0x80}, {0x90, 0x80}, {0x90, 0x80, 0x85},
                                      Bytes(2000, 0x10)};
  for (const auto& h : hostile) fx.assembler.insert(20000, 5, true, h);
  EXPECT_EQ(fx.assembler.stats().malformed_packets, hostile.size());

  // A key frame still comes through afterwards.
  Sender sender(Format::kVp8, 30000);
  for (auto& p : sender.frame(0, true, 4000)) fx.send(p);
  ASSERT_EQ(fx.frames.size(), 1u);
  EXPECT_TRUE(fx.frames[0].key);
  EXPECT_LE(fx.nacks().size(), config.nack.max_missing);
}

TEST(VideoFrameAssembler, SurvivesRandomStreams) {
  const std::vector<Format> formats = {Format::kVp8, Format::kH264, Format::kGeneric};
  std::mt19937 rng(11);
  for (Format f : formats) {
    VideoFrameAssembler::Config config;
    config.max_packets = 128;
    Fixture fx(f, config);
    uint16_t base = static_cast<uint16_t>(rng());
    for (int i = 0; i < 20000; ++i) {
      // Mostly near the front of the stream, sometimes far off; payloads of random bytes with
      // headers the formats know.
      const uint16_t seq = static_cast<uint16_t>(base + (rng() % 8 == 0 ? rng() : rng() % 64));
      if (rng() % 16 == 0) base = static_cast<uint16_t>(base + rng() % 32);
      Bytes payload(1 + rng() % 30);
      for (auto& b : payload) b = static_cast<uint8_t>(rng());
      const uint8_t heads[] = {0x10, 0x90, 0x7C, 0x78, 0x65, 0xE0, 0x80};
      payload[0] = heads[rng() % sizeof heads];
      fx.assembler.insert(seq, static_cast<uint32_t>(rng() % 4), rng() % 3 == 0, payload);
      if (i % 50 == 0) {
        fx.now += 10;
        EXPECT_LE(fx.nacks().size(), config.nack.max_missing);
        (void)fx.assembler.take_key_frame_request();
      }
    }
    for (const auto& fr : fx.frames) EXPECT_LE(fr.data.size(), 128u * 40 * 3);
  }
}

}  // namespace
}  // namespace webrtc::rtp
