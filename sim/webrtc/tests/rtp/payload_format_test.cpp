/*
 * Sends frames through the packetizers for VP8, generic, H.264 and Opus payloads and through the
 * RED writer, then checks that the same bytes come back. The packetizers fill a PayloadList that
 * is reused from call to call; for the video formats, reassemble() then runs inspect() and
 * append() on its payloads in order. Handwritten and random payloads check that bad input is
 * refused without leaving partial output. The RED tests go from the stateless write_red() and
 * parse_red() to the encoder and receiver, whose results depend on the frames they handled before.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "webrtc/rtp/generic_format.h"
#include "webrtc/rtp/h264_format.h"
#include "webrtc/rtp/payload_format.h"
#include "webrtc/rtp/red.h"
#include "webrtc/rtp/vp8_format.h"

namespace webrtc::rtp {
namespace {

using Bytes = std::vector<uint8_t>;

// Without the i >> 8 term the bytes would repeat every 256, and a fragment misplaced by that
// distance would go unnoticed. With it, byte 0 is the seed and byte 256 is the seed plus one.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}

// Reassembles the payloads through `d`, checking what each payload says about the frame.
Bytes reassemble(const Depacketizer& d, const PayloadList& list, bool want_key) {
  Bytes frame;
  for (size_t i = 0; i < list.size(); ++i) {
    auto info = d.inspect(list[i]);
    EXPECT_TRUE(info.ok()) << "payload " << i;
    // An empty result makes the caller's comparison fail too, and the error is never dereferenced.
    if (!info.ok()) return {};
    if (i == 0) {
      EXPECT_TRUE(info->frame_start || info->maybe_frame_start);
      // Only the first payload has to tell a key frame; later VP8 payloads report false even
      // within one.
      EXPECT_EQ(info->key_frame, want_key);
    }
    EXPECT_TRUE(d.append(list[i], frame).ok());
  }
  return frame;
}

TEST(PayloadFormats, Vp8AndGenericFramesSurviveTheTrip) {
  struct Case {
    const char* name;
    size_t size;
    bool key;
    size_t max_payload;
    size_t expected_packets;
  };
  // The VP8 descriptor takes 4 bytes of each payload, which sets the packet counts: a limit of 14
  // leaves 10 for data, so 100 bytes need 10 packets, and a frame of the limit minus 3 spills one
  // byte into a second.
  const std::vector<Case> cases = {
      {"one byte", 1, true, kDefaultMaxPayload, 1},
      {"exactly one packet", kDefaultMaxPayload - 4, false, kDefaultMaxPayload, 1},
      {"one byte over", kDefaultMaxPayload - 3, false, kDefaultMaxPayload, 2},
      {"a key frame of 30 kB", 30000, true, kDefaultMaxPayload, 27},
      {"tiny packets", 100, false, 14, 10},
  };
  // Starting just below the 15-bit limit makes the third frame wrap: the ids run 0x7FFE, 0x7FFF,
  // 0, 1, 2. One packetizer serves all cases because its counter must continue between frames.
  Vp8Packetizer vp8(0x7FFE);
  Vp8Depacketizer vp8_d;
  GenericDepacketizer generic_d;
  PayloadList list;
  uint16_t expected_pid = 0x7FFE;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes frame = pattern(c.size, 3);
    frame[0] = c.key ? 0x10 : 0x11;  // VP8 frame tag: P bit clear on key frames
    ASSERT_TRUE(vp8.packetize(frame, c.max_payload, list).ok());
    EXPECT_EQ(list.size(), c.expected_packets);
    EXPECT_LE(list.largest(), c.max_payload);
    EXPECT_EQ(reassemble(vp8_d, list, c.key), frame);
    EXPECT_EQ(parse_vp8_descriptor(list[0])->picture_id, expected_pid);
    expected_pid = (expected_pid + 1) & 0x7FFF;  // wraps in 15 bits
    if (list.size() > 1) {
      auto later = vp8_d.inspect(list[1]);
      EXPECT_FALSE(later->frame_start);
      EXPECT_FALSE(later->key_frame);
    }

    // The key flag is passed in here, whereas the VP8 side has to read it from the frame's first
    // byte.
    ASSERT_TRUE(packetize_generic(frame, c.key, c.max_payload, list).ok());
    EXPECT_LE(list.largest(), c.max_payload);
    EXPECT_EQ(reassemble(generic_d, list, c.key), frame);
  }
  EXPECT_FALSE(vp8.packetize({}, kDefaultMaxPayload, list).ok());
  // A limit of 4 is used up by the descriptor and leaves no room for data.
  EXPECT_FALSE(vp8.packetize(pattern(5, 0), 4, list).ok());
  EXPECT_FALSE(packetize_generic({}, false, kDefaultMaxPayload, list).ok());
}

TEST(PayloadFormats, Vp8DescriptorVariantsParse) {
  struct Case {
    const char* name;
    Bytes payload;
    std::optional<uint16_t> picture_id;
    size_t size;
    bool start, key;
  };
  // In the third row 0xE0 announces a picture id, TL0PICIDX and TID. The top bit of 0x81 marks a
  // two-byte id, so 0x81 0x02 gives 0x102, and the descriptor ends after 6 bytes. In the last row
  // the start bit is clear, so the 0x00 after the descriptor is frame data and must not be taken
  // for a key frame's tag.
  const std::vector<Case> cases = {
      {"no extension", {0x10, 0x00}, std::nullopt, 1, true, true},
      {"7-bit picture id", {0x90, 0x80, 0x05, 0x01}, 5, 3, true, false},
      {"15-bit id, TL0PICIDX, TID", {0x90, 0xE0, 0x81, 0x02, 0x07, 0x40, 0x00}, 0x102, 6, true,
       true},
      {"later partition", {0x11, 0x00}, std::nullopt, 1, false, false},
      {"continuation", {0x80, 0x80, 0x05, 0x00}, 5, 3, false, false},
  };
  Vp8Depacketizer d;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto desc = parse_vp8_descriptor(c.payload);
    ASSERT_TRUE(desc.ok());
    EXPECT_EQ(desc->picture_id, c.picture_id);
    EXPECT_EQ(desc->size, c.size);
    auto info = d.inspect(c.payload);
    EXPECT_EQ(info->frame_start, c.start);
    EXPECT_EQ(info->key_frame, c.key);
  }
}

// Uses four-byte start codes throughout, because the round trip compares whole frames and the
// depacketizer has to put back identical ones.
Bytes annex_b(const std::vector<Bytes>& nal_units) {
  Bytes out;
  for (const auto& n : nal_units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

// Needs a size of at least 2: with a single byte, the stop bit would overwrite the header.
Bytes nal(uint8_t header, size_t size, uint8_t seed) {
  // Neighbouring pattern bytes differ by 7 or 8, so two zero bytes never meet and no false start
  // code appears inside a unit.
  Bytes n = pattern(size, seed);
  n[0] = header;
  if (size > 1) n[1] = 0x88;  // first_mb_in_slice = 0 for slices
  n.back() = 0x80;            // stop bit, never a zero byte at the end
  return n;
}

TEST(PayloadFormats, H264FramesSurviveTheTripInEveryPacketKind) {
  struct Case {
    const char* name;
    std::vector<Bytes> nal_units;
    bool key;
    std::vector<uint8_t> packet_types;  // the first byte's type of each payload
  };
  // Small units share a STAP-A while they fit: 12 + 4 + 500 bytes, three 2-byte sizes and the
  // header byte make 523. Two slices of 600 exceed the limit together, so each travels alone, and
  // only a unit too large for one payload is cut into FU-A fragments.
  const std::vector<Case> cases = {
      {"one small slice", {nal(0x41, 300, 1)}, false, {1}},
      {"SPS PPS IDR aggregated", {nal(0x67, 12, 1), nal(0x68, 4, 2), nal(0x65, 500, 3)}, true,
       {kH264StapA}},
      {"SPS PPS aggregated, IDR fragmented",
       {nal(0x67, 12, 1), nal(0x68, 4, 2), nal(0x65, 3000, 3)},
       true,
       {kH264StapA, kH264FuA, kH264FuA, kH264FuA}},
      {"many slices split over aggregates",
       {nal(0x41, 600, 1), nal(0x01, 600, 2), nal(0x01, 600, 3)},
       false,
       {1, 1, 1}},
      {"aggregate then single", {nal(0x09, 2, 0), nal(0x41, 500, 1), nal(0x01, 900, 2)}, false,
       {kH264StapA, 1}},
      {"slice of exactly the payload size", {nal(0x41, kDefaultMaxPayload, 1)}, false, {1}},
  };
  H264Packetizer packetizer;
  H264Depacketizer d;
  PayloadList list;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes frame = annex_b(c.nal_units);
    ASSERT_TRUE(packetizer.packetize(frame, kDefaultMaxPayload, list).ok());
    ASSERT_EQ(list.size(), c.packet_types.size());
    // The low five bits hold the type for single units, aggregates and fragments alike.
    for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i][0] & 0x1F, c.packet_types[i]);
    EXPECT_LE(list.largest(), kDefaultMaxPayload);
    EXPECT_EQ(reassemble(d, list, c.key), frame);
  }
  // Three-byte start codes and leading zeros read the same.
  Bytes short_codes = {0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3};
  std::vector<std::span<const uint8_t>> units;
  ASSERT_TRUE(split_annex_b(short_codes, units).ok());
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(Bytes(units[1].begin(), units[1].end()), (Bytes{0x68, 3}));
}

TEST(PayloadFormats, H264RefusesMalformedFramesAndPayloads) {
  H264Packetizer packetizer;
  PayloadList list;
  EXPECT_FALSE(packetizer.packetize(Bytes{0x65, 1, 2}, kDefaultMaxPayload, list).ok());
  // Two start codes in a row enclose an empty unit, which has no header byte to send.
  EXPECT_FALSE(packetizer.packetize(Bytes{0, 0, 1, 0, 0, 1, 0x65}, kDefaultMaxPayload, list).ok());
  EXPECT_FALSE(packetizer.packetize(Bytes{}, kDefaultMaxPayload, list).ok());

  struct Case {
    const char* name;
    Bytes payload;
  };
  // 0x18 is a STAP-A header; in the fourth row its size field claims 9 bytes where 2 follow. 0x7C
  // is an FU-A indicator, and the byte after it holds the start bit, the end bit and the inner
  // type: 0xC5 sets both bits, and 0x98 names type 24, an aggregate, which may not be fragmented.
  const std::vector<Case> cases = {
      {"empty", {}},
      {"STAP-A empty", {0x18}},
      {"STAP-A size cut", {0x18, 0x00}},
      {"STAP-A size lies", {0x18, 0x00, 0x09, 0x65, 0x01}},
      {"STAP-A zero size", {0x18, 0x00, 0x00, 0x00, 0x01, 0x65}},
      {"FU-A without fragment", {0x7C, 0x85}},
      {"FU-A start and end", {0x7C, 0xC5, 0x01}},
      {"FU-A of an aggregate", {0x7C, 0x98, 0x01}},
      {"STAP-B", {0x19, 0x00}},
      {"type 0", {0x00, 0x01}},
  };
  H264Depacketizer d;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(d.inspect(c.payload).ok());
    // The byte already present stands for data from earlier payloads, which a refused append()
    // must leave as it was.
    Bytes frame = {7};
    EXPECT_FALSE(d.append(c.payload, frame).ok());
    EXPECT_EQ(frame, Bytes{7});
  }
}

TEST(PayloadFormats, OpusIsOneFramePerPacket) {
  PayloadList list;
  Bytes frame = pattern(160, 9);
  ASSERT_TRUE(packetize_opus(frame, kDefaultMaxPayload, list).ok());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(Bytes(list[0].begin(), list[0].end()), frame);
  EXPECT_FALSE(packetize_opus({}, kDefaultMaxPayload, list).ok());
  // Opus payloads carry no header, so the whole limit is usable, and a frame one byte longer is
  // refused, not split.
  EXPECT_FALSE(packetize_opus(pattern(kDefaultMaxPayload + 1, 0), kDefaultMaxPayload, list).ok());
}

TEST(PayloadFormats, DepacketisersSurviveRandomAndTruncatedInput) {
  Vp8Depacketizer vp8;
  H264Depacketizer h264;
  GenericDepacketizer generic;
  const std::vector<const Depacketizer*> all = {&vp8, &h264, &generic};
  // The fixed seed gives the same payloads on each run, so a failure can be repeated.
  std::mt19937 rng(1234);
  Bytes frame;
  for (int round = 0; round < 3000; ++round) {
    // Exact-size copies, so a read past the end is one the sanitizers see.
    Bytes payload(rng() % 40);
    for (auto& b : payload) b = static_cast<uint8_t>(rng());
    for (const auto* d : all) {
      auto info = d->inspect(payload);
      frame.clear();
      auto appended = d->append(payload, frame);
      // Both calls must accept the same payloads, or a payload that passed inspect() could still
      // fail halfway through a frame.
      EXPECT_EQ(info.ok(), appended.ok());
      // Output can outgrow input because start codes are added. In a STAP-A a one-byte unit takes
      // 3 bytes and becomes 5, which stays under three times the input; the 4 covers the start
      // code of a lone unit.
      EXPECT_LE(frame.size(), payload.size() * 3 + 4);
    }
    auto red = parse_red(payload);
    if (red.ok()) {
      size_t total = 0;
      for (const auto& b : red->list()) total += b.data.size();
      EXPECT_LE(total, payload.size());
    }
  }
}

TEST(Red, WritesAndParsesBackBlocks) {
  // 1023 is the largest length the 10-bit field can hold, as 0x3FFF is for the 14-bit offset.
  Bytes old1 = pattern(50, 1), old2 = pattern(1023, 2), primary = pattern(80, 3);
  struct Case {
    const char* name;
    std::vector<RedBlock> redundant;
  };
  const std::vector<Case> cases = {
      {"primary only", {}},
      {"one earlier frame", {{111, 960, old1}}},
      {"two, the largest offset and length", {{111, 0x3FFF, old2}, {112, 960, old1}}},
      {"empty redundant block", {{111, 960, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out;
    ASSERT_TRUE(write_red(c.redundant, 111, primary, out).ok());
    auto red = parse_red(out);
    ASSERT_TRUE(red.ok()) << red.error().to_string();
    // The primary block is counted too and comes last, after the redundant ones.
    ASSERT_EQ(red->count, c.redundant.size() + 1);
    for (size_t i = 0; i < c.redundant.size(); ++i) {
      EXPECT_EQ(red->blocks[i].payload_type, c.redundant[i].payload_type);
      EXPECT_EQ(red->blocks[i].timestamp_offset, c.redundant[i].timestamp_offset);
      EXPECT_TRUE(std::equal(red->blocks[i].data.begin(), red->blocks[i].data.end(),
                             c.redundant[i].data.begin(), c.redundant[i].data.end()));
    }
    EXPECT_EQ(red->primary().payload_type, 111);
    EXPECT_EQ(Bytes(red->primary().data.begin(), red->primary().data.end()), primary);
  }
  Bytes out;
  Bytes too_long = pattern(1024, 0);
  // Each of these is one past its field: 1024 needs 11 bits and 0x4000 needs 15. They must be
  // refused, as a cut-off value would describe another block.
  EXPECT_FALSE(write_red(std::vector<RedBlock>{{111, 960, too_long}}, 111, primary, out).ok());
  EXPECT_FALSE(write_red(std::vector<RedBlock>{{111, 0x4000, old1}}, 111, primary, out).ok());
}

TEST(Red, RefusesHostilePayloads) {
  struct Case {
    const char* name;
    Bytes payload;
  };
  // 0xEF is payload type 111 with the bit that says another header follows. In the fourth row the
  // header's last three bytes, 0x0F0010, split into offset 960 and length 16, but only 2 bytes
  // remain after the primary header. The nine blocks are all empty, so their number alone is the
  // reason to refuse.
  const std::vector<Case> cases = {
      {"empty", {}},
      {"header cut", {0xEF, 0x00, 0x0F}},
      {"no primary header", {0xEF, 0x00, 0x0C, 0x01}},
      {"block runs past the end", {0xEF, 0x0F, 0x00, 0x10, 0x6F, 1, 2}},
      {"nine blocks", {0xEF, 0, 0, 0, 0xEF, 0, 0, 0, 0xEF, 0, 0, 0, 0xEF, 0, 0, 0, 0xEF, 0, 0, 0,
                       0xEF, 0, 0, 0, 0xEF, 0, 0, 0, 0xEF, 0, 0, 0, 0x6F}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_red(c.payload).ok());
  }
}

TEST(Red, EncoderCarriesTheLastFramesThatFit) {
  RedEncoder encoder(2);
  Bytes out;
  Bytes f1 = pattern(100, 1), f2 = pattern(100, 2), f3 = pattern(100, 3);
  ASSERT_TRUE(encoder.encode(111, 1000, f1, kDefaultMaxPayload, out).ok());
  EXPECT_EQ(parse_red(out)->count, 1u);
  ASSERT_TRUE(encoder.encode(111, 1960, f2, kDefaultMaxPayload, out).ok());
  ASSERT_TRUE(encoder.encode(111, 2920, f3, kDefaultMaxPayload, out).ok());
  auto red = parse_red(out);
  ASSERT_EQ(red->count, 3u);
  EXPECT_EQ(red->blocks[0].timestamp_offset, 1920u);  // f1, oldest first
  EXPECT_EQ(red->blocks[1].timestamp_offset, 960u);   // f2
  EXPECT_EQ(Bytes(red->blocks[1].data.begin(), red->blocks[1].data.end()), f2);

  // When room is short the newest earlier frame wins it.
  ASSERT_TRUE(encoder.encode(111, 3880, f1, 1 + 100 + 4 + 100 + 50, out).ok());
  // The limit of 255 holds the 1-byte primary header, 100 primary bytes and one redundant block of
  // 4 + 100. The 50 bytes left cannot take another 104, so only the frame from 2920 is carried, at
  // offset 960.
  red = parse_red(out);
  ASSERT_EQ(red->count, 2u);
  EXPECT_EQ(red->blocks[0].timestamp_offset, 960u);

  // After a long pause the kept frames are too old to point back to.
  ASSERT_TRUE(encoder.encode(111, 3880 + 20000, f2, kDefaultMaxPayload, out).ok());
  // An offset of 20000 exceeds the 14-bit maximum of 16383. Encoding still succeeds and just
  // leaves the old frames out.
  EXPECT_EQ(parse_red(out)->count, 1u);
}

// A stream of 20 ms frames wrapped with one earlier frame each, some packets lost or late: every
// frame comes out once and oldest first, and each one lost with its next packet arriving comes
// out as recovered.
TEST(Red, ReceiverRecoversLostFramesFromTheNextPacket) {
  constexpr uint32_t kFrame = 960;
  struct Case {
    const char* name;
    std::vector<int> arrivals;  // packet indexes in the order they arrive
    std::vector<int> missing;   // frames that never come out
    size_t recovered;
  };
  // Drops the last index of each group of `skip`: 20 and 5 lose 4, 9, 14 and 19, while a skip of
  // 1000 loses none.
  auto every = [](int n, int skip) {
    std::vector<int> v;
    for (int i = 0; i < n; ++i)
      if (i % skip != skip - 1) v.push_back(i);
    return v;
  };
  // A packet carries only the frame just before it. With 2 and 3 lost, packet 4 brings back 3, but
  // nothing that arrives holds 2. In the late case packet 2 already delivers frame 1 from its
  // copy, so packet 1 itself must then yield nothing.
  const std::vector<Case> cases = {
      {"no loss", every(20, 1000), {}, 0},
      {"every fifth lost", every(20, 5), {19}, 3},
      {"two in a row lost: one comes back", {0, 1, 4, 5}, {2}, 1},
      {"late after its copy", {0, 2, 1, 3}, {}, 1},
      {"duplicated", {0, 1, 1, 2, 2}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RedEncoder encoder(1);
    std::vector<Bytes> wire;
    // The base lies 4096 units below the wrap, so frame 4 at 3840 is still before it and frame 5
    // at 4800 is past it.
    const uint32_t base = 0xFFFFF000u;  // across the timestamp wrap
    // Frames run only up to the highest arrival, so a lost tail is neither encoded nor expected.
    const int n = *std::max_element(c.arrivals.begin(), c.arrivals.end()) + 1;
    for (int i = 0; i < n; ++i) {
      wire.emplace_back();
      ASSERT_TRUE(encoder
                      .encode(111, base + uint32_t(i) * kFrame, pattern(60, uint8_t(i)),
                              kDefaultMaxPayload, wire.back())
                      .ok());
    }
    // Made anew for each case, since it must remember which frames it has already handed out.
    RedReceiver receiver;
    std::vector<int> got;
    size_t recovered = 0, flagged = 0;
    for (int i : c.arrivals) {
      auto r = receiver.receive(base + uint32_t(i) * kFrame, wire[size_t(i)], [&](const auto& f) {
        // Unsigned subtraction gives the right distance even when the timestamp has wrapped and is
        // smaller than the base.
        const int index = int((f.timestamp - base) / kFrame);
        EXPECT_EQ(f.payload_type, 111);
        EXPECT_EQ(Bytes(f.data.begin(), f.data.end()), pattern(60, uint8_t(index)));
        got.push_back(index);
        flagged += f.recovered;
      });
      ASSERT_TRUE(r.ok());
      recovered += *r;
    }
    EXPECT_EQ(recovered, c.recovered);
    // Recoveries are reported twice, by the return value and by the flag on each frame, and the
    // two must agree.
    EXPECT_EQ(flagged, c.recovered);
    std::vector<int> want;
    for (int i = 0; i < n; ++i)
      if (std::find(c.missing.begin(), c.missing.end(), i) == c.missing.end()) want.push_back(i);
    EXPECT_EQ(got, want) << "a frame lost, given twice or out of order";
  }
  RedReceiver receiver;
  int calls = 0;
  EXPECT_FALSE(receiver.receive(0, Bytes{0xEF, 0x00, 0x0F}, [&](const auto&) { ++calls; }).ok());
  // A payload that does not parse must fail before any frame reaches the callback.
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace webrtc::rtp
