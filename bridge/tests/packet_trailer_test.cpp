/*
 * Tests the trailer that carries a frame's timestamp, id and user data along with its encoded
 * bytes. The TrailerFormat tests check the bytes directly; AV1 units get an OBU of their own
 * instead of bytes at the end. The TrailerPath tests run a whole trip: metadata is stored under
 * its capture time, the sending transformer finds it by millisecond and appends it, and the
 * receiving one strips it and keeps it by RTP timestamp until a lookup takes it. Storing must
 * therefore come before sending, and the lookup after receiving.
 */
#include "fenla_rtc/packet_trailer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "log_lines.h"
#include "webrtc/logging.h"

namespace fenla_rtc {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Direction = PacketTrailerTransformer::Direction;
using testing::ElementsAre;
using testing::HasSubstr;

using log_testing::LogLines;

// Repeatable filler: size 3 with seed 1 gives 1, 8, 15. The step of 7 goes through all 256 values
// before repeating, so shifted or lost bytes show.
Bytes frame_bytes(std::size_t size, std::uint8_t seed = 1) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = std::uint8_t(seed + i * 7);
  return out;
}

Bytes tail(const Bytes& data, std::size_t n) {
  return Bytes(data.end() - std::ptrdiff_t(n), data.end());
}

Bytes append(const Bytes& frame, std::uint64_t ts, std::uint32_t id, const Bytes& user_data,
             bool av1 = false) {
  return PacketTrailerTransformer::AppendTrailer(frame, ts, id, user_data, av1);
}

// An element is a type byte, a length byte and the value, each byte XORed with 0xFF. Behind the
// elements come the length of the whole trailer, XORed too, and the plain tag LKTS. Timestamp 1
// takes 1 + 1 + 8 bytes, then 1 + 4, so 15 in all, written as 0xF0. A zero timestamp, zero id or
// empty user data writes no element.
TEST(TrailerFormat, WritesElementsInvertedBehindTheFrame) {
  Bytes frame = frame_bytes(10);
  struct Row {
    const char* name;
    std::uint64_t ts;
    std::uint32_t id;
    Bytes user_data;
    Bytes trailer;
  } rows[] = {
      {"timestamp 1 alone",
       1,
       0,
       {},
       {0xFE, 0xF7, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xF0, 0x4C, 0x4B, 0x54, 0x53}},
      {"frame id 7 alone",
       0,
       7,
       {},
       {0xFD, 0xFB, 0xFF, 0xFF, 0xFF, 0xF8, 0xF4, 0x4C, 0x4B, 0x54, 0x53}},
      {"user data alone",
       0,
       0,
       {0x00, 0x0F},
       {0xFC, 0xFD, 0xFF, 0xF0, 0xF6, 0x4C, 0x4B, 0x54, 0x53}},
      {"all three, big-endian",
       0x0102030405060708,
       0x0A0B0C0D,
       {0xAA},
       {0xFE, 0xF7, 0xFE, 0xFD, 0xFC, 0xFB, 0xFA, 0xF9, 0xF8, 0xF7, 0xFD, 0xFB,
        0xF5, 0xF4, 0xF3, 0xF2, 0xFC, 0xFE, 0x55, 0xE7, 0x4C, 0x4B, 0x54, 0x53}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes out = append(frame, row.ts, row.id, row.user_data);
    ASSERT_EQ(out.size(), frame.size() + row.trailer.size());
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), out.begin()));
    EXPECT_EQ(tail(out, row.trailer.size()), row.trailer);

    Bytes payload;
    auto metadata = PacketTrailerTransformer::ExtractTrailer(out, payload, false);
    ASSERT_TRUE(metadata.has_value());
    EXPECT_EQ(payload, frame);
    EXPECT_EQ(*metadata, (TrailerPayload{row.ts, row.id, 0, row.user_data}));
  }
}

// The length byte caps the trailer at 255 bytes. A timestamp takes 10, an id 6, the user data's
// own type and length 2, and the closing length and tag 5, which leaves 255 - 23 = 232 with both,
// 238 with the timestamp and 248 with neither. One byte more drops the user data whole; it is not
// cut short, and the other elements stay.
TEST(TrailerFormat, UserDataFitsTheBudgetOrIsLeftOutWithAWarning) {
  Bytes frame = frame_bytes(20);
  struct Row {
    const char* name;
    std::uint64_t ts;
    std::uint32_t id;
    std::size_t user_data;
    std::size_t trailer;
    const char* warning;
  } rows[] = {
      {"232 with both", 5, 6, 232, 255, nullptr},
      {"233 with both", 5, 6, 233, 21,
       "BuildTrailerPayload dropping user_data: 233 bytes exceeds remaining trailer budget (232 "
       "bytes)"},
      {"248 alone", 0, 0, 248, 255, nullptr},
      {"249 alone", 0, 0, 249, 0,
       "BuildTrailerPayload dropping user_data: 249 bytes exceeds remaining trailer budget (248 "
       "bytes)"},
      {"238 with a timestamp", 5, 0, 238, 255, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LogLines log;
    Bytes user_data = frame_bytes(row.user_data, 3);
    Bytes out = append(frame, row.ts, row.id, user_data);
    EXPECT_EQ(out.size() - frame.size(), row.trailer);
    if (row.warning) {
      EXPECT_THAT(log.all(), HasSubstr(row.warning));
    } else {
      EXPECT_EQ(log.all(), "");
    }
    Bytes payload;
    auto metadata = PacketTrailerTransformer::ExtractTrailer(out, payload, false);
    EXPECT_EQ(payload, frame);
    // With its only content dropped, no trailer is written, not even an empty one.
    if (row.trailer == 0) {
      EXPECT_FALSE(metadata.has_value());
      continue;
    }
    ASSERT_TRUE(metadata.has_value());
    EXPECT_EQ(metadata->user_data, row.warning ? Bytes{} : user_data);
    EXPECT_EQ(metadata->frame_id, row.id);
  }
}

TEST(TrailerFormat, NothingToCarryLeavesTheFrameAsItIs) {
  Bytes frame = frame_bytes(64);
  EXPECT_EQ(append(frame, 0, 0, {}), frame);
  EXPECT_EQ(append(frame, 0, 0, {}, true), frame);
  EXPECT_EQ(append({}, 0, 0, {}), Bytes{});
}

// The caller passes the length byte as it goes on the wire, already XORed, so that a test can
// write a wrong one; the tag is plain.
Bytes with_tag(Bytes elements, std::uint8_t length_byte) {
  elements.push_back(length_byte);
  for (char c : std::string("LKTS")) elements.push_back(std::uint8_t(c));
  return elements;
}

TEST(TrailerFormat, DamagedOrForeignTrailersAreNotRecognised) {
  // Six element bytes and five behind them make 11, the length that would be right; the first rows
  // claim 10 and 12.
  Bytes frame_id = {0xFD, 0xFB, 0xFF, 0xFF, 0xFF, 0xF8};  // frame id 7
  // Inverted, 251 claims 4 bytes, fewer than the length byte and tag take by themselves. The last
  // three rows have a correct length and tag, so it is the element that fails them: an unknown
  // type, a 4-byte timestamp, or a value of 8 bytes where 4 are left.
  struct Row {
    const char* name;
    Bytes trailer;
  } rows[] = {
      {"length one short", with_tag(frame_id, std::uint8_t(10 ^ 0xFF))},
      {"length one long", with_tag(frame_id, std::uint8_t(12 ^ 0xFF))},
      {"length byte over 250", with_tag(frame_id, 251)},
      {"element region of one byte", with_tag({0xFD}, std::uint8_t(6 ^ 0xFF))},
      {"tag in lower case",
       [&] {
         Bytes t = with_tag(frame_id, std::uint8_t(11 ^ 0xFF));
         t.back() = 's';
         return t;
       }()},
      {"only an unknown element", with_tag({0xF0, 0xFE, 0x00}, std::uint8_t(8 ^ 0xFF))},
      {"timestamp of the wrong length",
       with_tag({0xFE, 0xFB, 0, 0, 0, 0}, std::uint8_t(11 ^ 0xFF))},
      {"value running past the region",
       with_tag({0xFD, 0xF7, 0, 0, 0, 0}, std::uint8_t(11 ^ 0xFF))},
  };
  Bytes frame = frame_bytes(30);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Tried alone and then behind a frame. A refused trailer counts as frame data, so the payload
    // must be the whole input.
    EXPECT_FALSE(ParseTrailerPayload(row.trailer).has_value());
    Bytes data = frame;
    data.insert(data.end(), row.trailer.begin(), row.trailer.end());
    Bytes payload;
    EXPECT_FALSE(PacketTrailerTransformer::ExtractTrailer(data, payload, false).has_value());
    EXPECT_EQ(payload, data);
  }
  // A trailer longer than the data it claims to end.
  Bytes lone = with_tag(frame_id, std::uint8_t(40 ^ 0xFF));
  Bytes payload;
  EXPECT_FALSE(PacketTrailerTransformer::ExtractTrailer(lone, payload, false).has_value());
  EXPECT_EQ(payload, lone);
}

TEST(TrailerFormat, UnknownElementsAreSkippedAndTheLastUserDataWins) {
  // The elements take 23 bytes, so the length byte stands for 28. Each element's length tells the
  // reader how far to step over one it cannot use.
  Bytes elements = {
      0xF0, 0xFD, 0x11, 0x22,              // type 15, two bytes
      0xFD, 0xFB, 0xFF, 0xFF, 0xFF, 0xF8,  // frame id 7
      0xFC, 0xFE, 0x00,                    // user data {0xFF}
      0xFC, 0xFD, 0x10, 0x20,              // user data {0xEF, 0xDF}
      0xFE, 0xFB, 0,    0,    0,    0,     // timestamp with length 4: skipped
  };
  auto metadata =
      ParseTrailerPayload(with_tag(elements, std::uint8_t((elements.size() + 5) ^ 0xFF)));
  ASSERT_TRUE(metadata.has_value());
  EXPECT_EQ(metadata->frame_id, 7u);
  EXPECT_EQ(metadata->user_timestamp, 0u);
  EXPECT_THAT(metadata->user_data, ElementsAre(0xEF, 0xDF));

  // An empty user-data element counts as known.
  auto empty = ParseTrailerPayload(with_tag({0xFC, 0xFF}, std::uint8_t(7 ^ 0xFF)));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->user_data.empty());
}

// AV1 OBUs with a size field: temporal delimiter, sequence header, frame, metadata.
const Bytes kTd = {0x12, 0x00};
// In an OBU header bits 3 to 6 hold the type and 0x02 says that a size follows: 0x0A is type 1, a
// sequence header, with 3 bytes behind its size.
const Bytes kSh = {0x0A, 0x03, 0x00, 0x00, 0x09};
const Bytes kFrame = {0x32, 0x04, 0xDE, 0xAD, 0xBE, 0xEF};
// The 0x02 bit is clear, so nothing can be placed behind it without becoming part of it.
const Bytes kUnsizedSh = {0x08, 0x00, 0x01};  // a sequence header running to the unit's end

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(TrailerFormat, Av1TrailerObuGoesBehindTheSequenceHeaderOrFirst) {
  Bytes trailer = {0xFD, 0xFB, 0xFF, 0xFF, 0xFF, 0xF8, 0xF4, 0x4C, 0x4B, 0x54, 0x53};
  // A metadata OBU (0x2A, type 5). Its size of 12 counts the metadata type 0x1F and the 11 trailer
  // bytes.
  Bytes obu = concat({{0x2A, std::uint8_t(1 + trailer.size()), 0x1F}, trailer});
  Bytes big_trailer(200, 0xAB);
  // 201 is 73 + 128: the low seven bits with the continuation bit give 0xC9, and the rest gives
  // 0x01.
  Bytes big_obu = concat({{0x2A, 0xC9, 0x01, 0x1F}, big_trailer});  // 201 in two LEB128 bytes
  // 0x92 is the temporal delimiter's 0x12 with the top bit set, which AV1 requires to be 0.
  Bytes forbidden = {0x92, 0x00};
  // The place is behind the last sized sequence header that comes before a frame. Without one, or
  // when the unit cannot be walked to its end, the OBU goes first, where it depends on nothing
  // that follows.
  struct Row {
    const char* name;
    Bytes unit;
    Bytes trailer;
    Bytes expected;
  } rows[] = {
      {"[TD, SH, F]", concat({kTd, kSh, kFrame}), trailer, concat({kTd, kSh, obu, kFrame})},
      {"[TD, F]", concat({kTd, kFrame}), trailer, concat({obu, kTd, kFrame})},
      {"[SH, SH, F]", concat({kSh, kSh, kFrame}), trailer, concat({kSh, kSh, obu, kFrame})},
      {"[TD, F, SH]", concat({kTd, kFrame, kSh}), trailer, concat({obu, kTd, kFrame, kSh})},
      {"sequence header without size", concat({kTd, kUnsizedSh}), trailer,
       concat({obu, kTd, kUnsizedSh})},
      {"sized, then unsized sequence header", concat({kSh, kUnsizedSh}), trailer,
       concat({kSh, obu, kUnsizedSh})},
      {"forbidden bit after a header", concat({kSh, forbidden}), trailer,
       concat({obu, kSh, forbidden})},
      {"size past the end", concat({kTd, {0x0A, 0x09, 0x00}}), trailer,
       concat({obu, kTd, {0x0A, 0x09, 0x00}})},
      {"empty unit", {}, trailer, obu},
      {"two-byte size", concat({kTd, kFrame}), big_trailer, concat({big_obu, kTd, kFrame})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(av1::InsertTrailerObu(row.unit, row.trailer), row.expected);
  }
}

TEST(TrailerFormat, Av1TrailerComesOutByteForByte) {
  for (const Bytes& unit : {concat({kTd, kSh, kFrame}), concat({kTd, kFrame}), Bytes{},
                            concat({kTd, kUnsizedSh}), concat({kSh, kUnsizedSh})}) {
    SCOPED_TRACE(unit.size());
    Bytes user_data = {1, 2, 3};
    Bytes sent = append(unit, 99, 4, user_data, true);
    EXPECT_NE(sent, unit);
    Bytes payload;
    auto metadata = PacketTrailerTransformer::ExtractTrailer(sent, payload, true);
    ASSERT_TRUE(metadata.has_value());
    EXPECT_EQ(*metadata, (TrailerPayload{99, 4, 0, user_data}));
    EXPECT_EQ(payload, unit);
  }
  // Metadata OBUs of another kind, and units that cannot be walked, stay whole.
  Bytes other_metadata = concat({kTd, {0x2A, 0x02, 0x04, 0x00}, kFrame});
  // The metadata type of the unit above is 4 and not 0x1F, so that OBU belongs to the stream. Here
  // the size says 127 and no bytes follow.
  Bytes broken = concat({kTd, {0x0A, 0x7F}});
  for (const Bytes& unit : {other_metadata, broken}) {
    Bytes payload;
    EXPECT_FALSE(av1::ExtractTrailer(unit, payload).has_value());
    EXPECT_EQ(payload, unit);
  }
}

// A frame on its way through a transformer.
std::unique_ptr<webrtc::EncodedFrame> make_frame(webrtc::EncodedFrame::Info info, Bytes data) {
  return std::make_unique<webrtc::EncodedFrame>(std::move(info), std::move(data));
}

webrtc::EncodedFrame::Info sent_info(std::uint32_t rtp, std::optional<std::int64_t> capture_ms,
                                     std::string mime = "video/VP8") {
  webrtc::EncodedFrame::Info info;
  info.direction = webrtc::TransformableFrameInterface::Direction::kSender;
  info.mime_type = std::move(mime);
  info.ssrc = 1111;
  info.rtp_timestamp = rtp;
  // The sender finds stored metadata by this time; without it the frame goes out with no trailer.
  info.capture_time_ms = capture_ms;
  return info;
}

webrtc::EncodedFrame::Info received_info(std::uint32_t rtp, std::uint32_t ssrc,
                                         std::string mime = "video/VP8") {
  webrtc::EncodedFrame::Info info;
  info.direction = webrtc::TransformableFrameInterface::Direction::kReceiver;
  info.mime_type = std::move(mime);
  info.ssrc = ssrc;
  info.rtp_timestamp = rtp;
  return info;
}

class Collect : public webrtc::TransformedFrameCallback {
 public:
  // The frame is owned by this call and goes with it, so its bytes are copied.
  void OnTransformedFrame(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override {
    auto data = frame->GetData();
    frames.emplace_back(data.begin(), data.end());
  }
  std::vector<Bytes> frames;
};

// Takes both kinds of event into one list, so that the order across sender and receiver can be
// checked. Subscribe stages are moved up by 10, which keeps subscribe stage 0 apart from publish
// stage 0.
struct Timings : VideoPublishTimingObserverWrapper, VideoSubscribeTimingObserverWrapper {
  struct Seen {
    int stage;
    std::uint64_t user_timestamp;
    std::uint32_t frame_id;
    bool operator==(const Seen&) const = default;
  };
  explicit Timings(std::vector<Seen>* seen) : seen(seen) {}
  void on_publish_timing(const VideoPublishTimingEvent& e) override {
    // Microseconds since the Unix epoch: the bound is about 50 years after it, which a value in
    // milliseconds or one counted from boot would not reach.
    EXPECT_GT(e.timestamp_us, 1'600'000'000'000'000u);
    seen->push_back({int(e.stage), e.user_timestamp, e.frame_id});
  }
  void on_subscribe_timing(const VideoSubscribeTimingEvent& e) override {
    EXPECT_GT(e.timestamp_us, 1'600'000'000'000'000u);
    seen->push_back({int(e.stage) + 10, e.user_timestamp, e.frame_id});
  }
  std::vector<Seen>* seen;
};

class TrailerPath : public testing::Test {
 protected:
  TrailerPath()
      : sender(Direction::kSend),
        receiver(Direction::kReceive),
        to_packetizer(webrtc::make_ref_counted<Collect>()),
        to_decoder(webrtc::make_ref_counted<Collect>()) {
    // Without a registered callback a transformer drops its frames with a warning, so both are set
    // before a test sends anything.
    sender.transformer()->RegisterTransformedFrameCallback(to_packetizer);
    receiver.transformer()->RegisterTransformedFrameCallback(to_decoder);
  }

  // Sends one encoded frame and hands what reached the packetizer to the receiver.
  void carry(std::uint32_t rtp, std::optional<std::int64_t> capture_ms, Bytes encoded,
             std::uint32_t ssrc = 1111, std::string mime = "video/VP8") {
    // Sent frames have ssrc 1111 whatever is passed; `ssrc` sets the receiving side alone.
    sender.transformer()->Transform(
        make_frame(sent_info(rtp, capture_ms, mime), std::move(encoded)));
    ASSERT_FALSE(to_packetizer->frames.empty());
    receiver.transformer()->Transform(
        make_frame(received_info(rtp, ssrc, mime), to_packetizer->frames.back()));
  }

  PacketTrailerHandler sender;
  PacketTrailerHandler receiver;
  webrtc::scoped_refptr<Collect> to_packetizer;
  webrtc::scoped_refptr<Collect> to_decoder;
};

TEST_F(TrailerPath, MetadataStoredAtCaptureReachesTheReceiversLookup) {
  Bytes encoded = frame_bytes(1200);
  // 1'000'123'456 us divided by 1000 is 1'000'123, the capture time in milliseconds that the frame
  // is sent with.
  sender.store_frame_metadata(1'000'123'456, 777, 42, Bytes{9, 8, 7});
  carry(90000, 1'000'123, encoded);

  Bytes on_link = to_packetizer->frames.back();
  EXPECT_THAT(tail(on_link, 4), ElementsAre('L', 'K', 'T', 'S'));
  ASSERT_EQ(to_decoder->frames.size(), 1u);
  EXPECT_EQ(to_decoder->frames.back(), encoded);

  EXPECT_EQ(receiver.lookup_timestamp(90000), 777);
  EXPECT_EQ(receiver.last_lookup_frame_id(), 42u);
  EXPECT_THAT(receiver.last_lookup_user_data(), ElementsAre(9, 8, 7));

  // A lookup takes the entry: the second misses and leaves the last values.
  EXPECT_EQ(receiver.lookup_timestamp(90000), -1);
  EXPECT_EQ(receiver.last_lookup_frame_id(), 42u);
  EXPECT_THAT(receiver.last_lookup_user_data(), ElementsAre(9, 8, 7));
}

TEST_F(TrailerPath, FramesWithoutMetadataTravelWithoutATrailer) {
  LogLines log;
  Bytes encoded = frame_bytes(100);
  carry(1, 5'000, encoded);         // nothing stored for it
  carry(2, std::nullopt, encoded);  // no capture time
  EXPECT_EQ(to_packetizer->frames[0], encoded);
  EXPECT_EQ(to_packetizer->frames[1], encoded);
  EXPECT_EQ(to_decoder->frames[0], encoded);
  EXPECT_EQ(receiver.lookup_timestamp(1), -1);
  EXPECT_THAT(log.all(), HasSubstr("PacketTrailerTransformer::TransformSend CaptureTime() not "
                                   "available ssrc=1111 rtp_ts=2"));
}

TEST_F(TrailerPath, CapturesWithinOneMillisecondShareAnEntryAndTheLaterWins) {
  sender.store_frame_metadata(7'000'100, 1, 1, {});
  // 7'000'100 and 7'000'900 both come to millisecond 7000, so this overwrites the entry above.
  sender.store_frame_metadata(7'000'900, 2, 2, {});
  carry(10, 7'000, frame_bytes(50));
  EXPECT_EQ(receiver.lookup_timestamp(10), 2);
  // The send entry stays for another frame of the same capture time (a second layer).
  carry(11, 7'000, frame_bytes(50));
  EXPECT_EQ(receiver.lookup_timestamp(11), 2);
}

TEST_F(TrailerPath, TablesKeepTheNewest300Entries) {
  // Entry i has capture time i ms and timestamp i, so a lookup tells which entry a frame found.
  for (std::int64_t i = 1; i <= 301; ++i)
    sender.store_frame_metadata(i * 1000, std::uint64_t(i), 0, {});
  carry(1, 1, frame_bytes(10));  // evicted on the 301st store
  carry(2, 2, frame_bytes(10));
  EXPECT_EQ(receiver.lookup_timestamp(1), -1);
  EXPECT_EQ(receiver.lookup_timestamp(2), 2);

  // Now the receiver's table: 301 frames share the send entry for 5 ms, which sending does not use
  // up. RTP timestamp 1 is the oldest of them and falls out.
  for (std::uint32_t rtp = 1; rtp <= 301; ++rtp) {
    carry(rtp, 5, frame_bytes(10));
  }
  EXPECT_EQ(receiver.lookup_timestamp(1), -1);
  EXPECT_EQ(receiver.lookup_timestamp(2), 5);
  EXPECT_EQ(receiver.lookup_timestamp(301), 5);
}

TEST_F(TrailerPath, ANewSsrcDropsTheOldOnesEntries) {
  sender.store_frame_metadata(1'000, 11, 0, {});
  carry(100, 1, frame_bytes(20), 1111);
  carry(200, 1, frame_bytes(20), 1111);
  // RTP timestamps start afresh with each SSRC, so entries left from 1111 could be taken for
  // frames of 2222.
  carry(300, 1, frame_bytes(20), 2222);
  EXPECT_EQ(receiver.lookup_timestamp(100), -1);
  EXPECT_EQ(receiver.lookup_timestamp(200), -1);
  EXPECT_EQ(receiver.lookup_timestamp(300), 11);
}

TEST_F(TrailerPath, DisabledReceiverPassesFramesOnUntouchedWithoutTiming) {
  std::vector<Timings::Seen> seen;
  receiver.set_subscribe_timing_observer(std::make_unique<Timings>(&seen));
  // The sender stays enabled, so the trailer arrives and must be passed on with the frame, not
  // stripped.
  receiver.set_enabled(false);
  sender.store_frame_metadata(1'000, 11, 0, {});
  carry(100, 1, frame_bytes(20));
  EXPECT_EQ(to_decoder->frames.back(), to_packetizer->frames.back());
  EXPECT_EQ(receiver.lookup_timestamp(100), -1);
  EXPECT_TRUE(seen.empty());
}

TEST_F(TrailerPath, DisabledSenderWritesNoTrailerButStillReportsTiming) {
  std::vector<Timings::Seen> seen;
  sender.set_publish_timing_observer(std::make_unique<Timings>(&seen));
  // Switching off stops the writing alone; the metadata is still looked up, since the timing
  // events carry its timestamp and id.
  sender.set_enabled(false);
  sender.store_frame_metadata(1'000, 11, 3, {});
  Bytes encoded = frame_bytes(20);
  carry(100, 1, encoded);
  EXPECT_EQ(to_packetizer->frames.back(), encoded);
  EXPECT_THAT(seen, ElementsAre(Timings::Seen{1, 11, 3}, Timings::Seen{2, 11, 3}));
}

TEST_F(TrailerPath, TimingStagesArriveInOrderAndStopWhenCleared) {
  std::vector<Timings::Seen> seen;
  sender.set_publish_timing_observer(std::make_unique<Timings>(&seen));
  receiver.set_subscribe_timing_observer(std::make_unique<Timings>(&seen));
  // Stages 0 and 12 are emitted by hand. In carry, sending gives 1 and 2 and receiving gives 10
  // and 11.
  sender.emit_publish_timing(VideoPublishTimingStage::kCaptured, 11, 3);
  sender.store_frame_metadata(1'000, 11, 3, {});
  carry(100, 1, frame_bytes(20));
  receiver.emit_subscribe_timing(VideoSubscribeTimingStage::kRendered, 11, 3);
  EXPECT_THAT(seen, ElementsAre(Timings::Seen{0, 11, 3}, Timings::Seen{1, 11, 3},
                                Timings::Seen{2, 11, 3}, Timings::Seen{10, 11, 3},
                                Timings::Seen{11, 11, 3}, Timings::Seen{12, 11, 3}));
  seen.clear();
  sender.clear_publish_timing_observer();
  receiver.clear_subscribe_timing_observer();
  carry(101, 1, frame_bytes(20));
  receiver.emit_subscribe_timing(VideoSubscribeTimingStage::kRendered, 11, 3);
  EXPECT_TRUE(seen.empty());
}

TEST_F(TrailerPath, Av1FramesReachTheDecoderAsTheEncoderMadeThem) {
  Bytes unit = concat({kTd, kSh, kFrame});
  sender.store_frame_metadata(2'000, 5, 6, Bytes{1});
  // The mime type is what marks a frame as AV1, so carry gives it to both the sent and the
  // received frame.
  carry(50, 2, unit, 1111, "video/AV1");
  Bytes on_link = to_packetizer->frames.back();
  EXPECT_NE(tail(on_link, 4), (Bytes{'L', 'K', 'T', 'S'}));  // inside an OBU, not at the end
  EXPECT_EQ(to_decoder->frames.back(), unit);
  EXPECT_EQ(receiver.lookup_timestamp(50), 5);
}

TEST_F(TrailerPath, FramesGoToTheirSsrcsCallbackOrAreDroppedWithAWarning) {
  auto layer = webrtc::make_ref_counted<Collect>();
  // A callback registered for one ssrc comes before the general one, which takes the rest: 3333
  // goes to `layer` and 4444 to `to_decoder`.
  receiver.transformer()->RegisterTransformedFrameSinkCallback(layer, 3333);
  receiver.transformer()->Transform(make_frame(received_info(1, 3333), frame_bytes(5)));
  receiver.transformer()->Transform(make_frame(received_info(2, 4444), frame_bytes(5)));
  EXPECT_EQ(layer->frames.size(), 1u);
  EXPECT_EQ(to_decoder->frames.size(), 1u);

  LogLines log;
  receiver.transformer()->UnregisterTransformedFrameSinkCallback(3333);
  receiver.transformer()->UnregisterTransformedFrameCallback();
  receiver.transformer()->Transform(make_frame(received_info(3, 3333), frame_bytes(5)));
  // Switched off, the transformer warns with a text of its own, so a frame without a callback is
  // tried in that state too.
  receiver.set_enabled(false);
  receiver.transformer()->Transform(make_frame(received_info(4, 3333), frame_bytes(5)));
  sender.transformer()->UnregisterTransformedFrameCallback();
  sender.transformer()->Transform(make_frame(sent_info(5, 1), frame_bytes(5)));
  EXPECT_EQ(layer->frames.size(), 1u);
  EXPECT_EQ(to_decoder->frames.size(), 1u);
  EXPECT_EQ(log.count("PacketTrailerTransformer::TransformReceive has no callback ssrc=3333 "
                      "rtp_ts=3"),
            1u);
  EXPECT_EQ(log.count("PacketTrailerTransformer::Transform (disabled) has no callback "
                      "direction=recv ssrc=3333 rtp_ts=4"),
            1u);
  EXPECT_EQ(log.count("PacketTrailerTransformer::TransformSend has no callback ssrc=1111 "
                      "rtp_ts=5"),
            1u);
}

TEST(TrailerFormat, Av1IsToldByTheMimeTypeInAnyCase) {
  struct Row {
    const char* mime;
    bool av1;
  } rows[] = {{"video/AV1", true},  {"video/av1", true},   {"Video/Av1X", true},
              {"video/VP8", false}, {"video/H264", false}, {"", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mime);
    // The match ignores case and need not cover the whole name, as Av1X shows.
    webrtc::EncodedFrame frame(sent_info(1, 1, row.mime), {});
    EXPECT_EQ(av1::IsAv1Frame(frame), row.av1);
  }
}

}  // namespace
}  // namespace fenla_rtc
