// The forwarding core with a recording sink: a layer switch keeps one continuous stream and asks
// for a key frame, NACKs are answered from the cache (or asked of the publisher), a subscriber that
// cannot keep up loses packets rather than queueing them and comes back at a key frame, a hidden
// track gets nothing, and nobody sends on a track it did not publish.
#include "sim_livekit/forwarder.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <variant>
#include <vector>

#include "webrtc/rtp/rtcp.h"
#include "webrtc/rtp/rtp_packet.h"

namespace sim::livekit {
namespace {

namespace rtp = webrtc::rtp;
using Bytes = std::vector<std::uint8_t>;

constexpr ParticipantId kPublisher = 1;
constexpr ParticipantId kAlice = 2;
constexpr ParticipantId kBob = 3;
constexpr TrackId kCamera = 10;
constexpr TrackId kMic = 11;
const std::uint32_t kLayerSsrc[3] = {0x1000, 0x2000, 0x3000};
constexpr std::uint32_t kDownSsrc = 0xAAAA;
constexpr int kMidExt = 4;
constexpr int kRidExt = 5;

struct Sent {
  ParticipantId to;
  Bytes bytes;
  rtp::RtpPacketView view() const { return *rtp::parse_rtp(bytes); }
};

class RecordingSink : public ForwarderSink {
 public:
  bool SendRtp(ParticipantId subscriber, std::span<const std::uint8_t> packet) override {
    if (refuse.contains(subscriber)) return false;
    rtp_out.push_back({subscriber, Bytes(packet.begin(), packet.end())});
    return true;
  }
  void SendRtcpToSubscriber(ParticipantId subscriber,
                            std::span<const std::uint8_t> packet) override {
    rtcp_down.push_back({subscriber, Bytes(packet.begin(), packet.end())});
  }
  void SendRtcpToPublisher(ParticipantId publisher, std::span<const std::uint8_t> packet) override {
    auto parsed = rtp::parse_rtcp(packet);
    ASSERT_TRUE(parsed.ok());
    for (auto& p : parsed->packets) rtcp_up.push_back({publisher, p});
  }

  std::vector<Sent> to(ParticipantId who) const {
    std::vector<Sent> r;
    for (auto& s : rtp_out)
      if (s.to == who) r.push_back(s);
    return r;
  }
  std::vector<std::uint32_t> plis() const {
    std::vector<std::uint32_t> r;
    for (auto& [who, p] : rtcp_up)
      if (auto* pli = std::get_if<rtp::Pli>(&p)) r.push_back(pli->media_ssrc);
    return r;
  }

  bool CanReceive(ParticipantId subscriber) override { return !not_ready.contains(subscriber); }

  std::set<ParticipantId> refuse;
  std::set<ParticipantId> not_ready;  // their connection is not up yet
  std::vector<Sent> rtp_out;
  std::vector<Sent> rtcp_down;
  std::vector<std::pair<ParticipantId, rtp::RtcpPacket>> rtcp_up;
};

// A VP8 payload: the descriptor with a picture id, then the frame tag (P bit clear on a key frame).
Bytes Vp8Payload(bool frame_start, bool key, std::uint16_t picture_id, std::uint8_t fill) {
  Bytes p = {static_cast<std::uint8_t>(0x80 | (frame_start ? 0x10 : 0)), 0x80,
             static_cast<std::uint8_t>(0x80 | (picture_id >> 8)),
             static_cast<std::uint8_t>(picture_id)};
  p.push_back(key ? 0x00 : 0x01);
  for (int i = 0; i < 40; ++i) p.push_back(fill);
  return p;
}

Bytes Packet(std::uint32_t ssrc, std::uint16_t seq, std::uint32_t ts, bool marker,
             const Bytes& payload, std::uint8_t pt = 96, std::string_view mid = "",
             std::string_view rid = "") {
  std::vector<rtp::ExtensionElement> ext;
  if (!mid.empty())
    ext.push_back({kMidExt, {reinterpret_cast<const std::uint8_t*>(mid.data()), mid.size()}});
  if (!rid.empty())
    ext.push_back({kRidExt, {reinterpret_cast<const std::uint8_t*>(rid.data()), rid.size()}});
  rtp::RtpPacketFields f;
  f.marker = marker;
  f.payload_type = pt;
  f.sequence_number = seq;
  f.timestamp = ts;
  f.ssrc = ssrc;
  f.extensions = ext;
  Bytes out;
  EXPECT_TRUE(rtp::write_rtp(f, payload, out).ok());
  return out;
}

// One publisher with a three-layer camera; each layer numbers its own packets and times.
class ForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rtp::ExtensionMap map;
    ASSERT_TRUE(map.register_uri(kMidExt, rtp::kMidUri).ok());
    ASSERT_TRUE(map.register_uri(kRidExt, rtp::kRidUri).ok());
    forwarder.SetPublisherExtensions(kPublisher, map);
    PublishedTrack camera;
    camera.publisher = kPublisher;
    camera.kind = ForwardKind::kVideo;
    camera.mid = "0";
    camera.format = PayloadFormat::kVp8;
    for (int i = 0; i < 3; ++i) camera.layers.push_back({std::string(1, "qhf"[i]), kLayerSsrc[i]});
    forwarder.AddTrack(kCamera, camera);
  }

  DownTrackConfig Down(std::uint32_t ssrc = kDownSsrc) {
    DownTrackConfig c;
    c.ssrc = ssrc;
    c.mid = "3";
    c.mid_extension_id = 1;
    c.payload_types[96] = 100;
    return c;
  }

  // One frame on every layer (two packets each), 33 ms after the last; `key` marks which layers
  // send a key frame.
  void Frame(std::array<bool, 3> key = {false, false, false},
             std::array<bool, 3> send = {true, true, true}) {
    now += 33;
    for (int l = 0; l < 3; ++l) {
      auto& s = streams[l];
      if (send[l]) {
        for (int part = 0; part < 2; ++part) {
          Bytes payload = Vp8Payload(part == 0, key[l], s.picture_id, static_cast<std::uint8_t>(l));
          forwarder.OnPublisherRtp(kPublisher,
                                   Packet(kLayerSsrc[l], s.seq++, s.ts, part == 1, payload), now);
        }
        ++s.picture_id;
      }
      s.ts += 2970;
    }
  }

  // The stream the subscriber saw is one stream: one SSRC, every number one more than the last,
  // times never going back and moving on with each new frame.
  static void ExpectOneStream(const std::vector<Sent>& got, std::uint32_t ssrc = kDownSsrc) {
    ASSERT_FALSE(got.empty());
    for (std::size_t i = 1; i < got.size(); ++i) {
      auto a = got[i - 1].view(), b = got[i].view();
      EXPECT_EQ(b.ssrc, ssrc);
      EXPECT_EQ(static_cast<std::uint16_t>(a.sequence_number + 1), b.sequence_number) << "at " << i;
      const auto step = static_cast<std::int32_t>(b.timestamp - a.timestamp);
      EXPECT_GE(step, 0) << "at " << i;
      if (a.marker) {
        EXPECT_GT(step, 0) << "a new frame at " << i;
      }
    }
  }

  static int LayerOf(const Sent& s) {
    auto v = s.view();
    return v.payload.back();  // the fill byte names the layer
  }

  struct Stream {
    std::uint16_t seq;
    std::uint32_t ts;
    std::uint16_t picture_id = 0;
  };
  RecordingSink sink;
  Forwarder forwarder{&sink};
  std::int64_t now = 1000;
  // Near the wrap of both counters, and different per layer.
  std::array<Stream, 3> streams{{{65530, 0xFFFFF000}, {1000, 5000}, {30000, 0x7FFFFFF0}}};
};

TEST_F(ForwarderTest, LayerSwitchKeepsOneStreamAndAsksForAKeyFrame) {
  struct Case {
    const char* name;
    int from, to;
  };
  for (Case c : {Case{"up", 0, 2}, Case{"down", 2, 0}, Case{"to the middle", 2, 1}}) {
    SCOPED_TRACE(c.name);
    sink = RecordingSink{};
    forwarder.Subscribe(kAlice, kCamera, Down(), {true, c.from}, now);
    sink.rtcp_up.clear();  // the new viewer's own request, not this case's
    Frame({true, true, true});
    for (int i = 0; i < 3; ++i) Frame();
    forwarder.SetWish(kAlice, kCamera, {true, c.to}, now);
    // The key frame was asked of the publisher for the new layer's SSRC at once.
    ASSERT_EQ(sink.plis(), std::vector<std::uint32_t>{kLayerSsrc[c.to]});
    for (int i = 0; i < 3; ++i) Frame();  // the old layer keeps flowing meanwhile
    std::array<bool, 3> key{};
    key[static_cast<std::size_t>(c.to)] = true;
    Frame(key);
    for (int i = 0; i < 3; ++i) Frame();

    // The old layer until the new one's key frame, then only the new one: 8 packets of it.
    auto got = sink.to(kAlice);
    ExpectOneStream(got);
    std::size_t first = 0;
    while (first < got.size() && LayerOf(got[first]) == c.from) ++first;
    ASSERT_GE(first, 14u);
    ASSERT_EQ(got.size() - first, 8u);
    for (std::size_t i = first; i < got.size(); ++i) EXPECT_EQ(LayerOf(got[i]), c.to) << i;
    // The first packet of the new layer starts its key frame; mid and payload type as negotiated.
    auto first_new = got[first].view();
    EXPECT_EQ(first_new.payload[4] & 0x01, 0);
    EXPECT_EQ(first_new.payload_type, 100);
    rtp::ExtensionMap down_map;
    down_map.register_type(1, rtp::ExtensionType::kMid);
    EXPECT_EQ(first_new.mid(down_map), "3");
    EXPECT_EQ(forwarder.Stats(kAlice, kCamera).layer, c.to);
    EXPECT_EQ(forwarder.Stats(kAlice, kCamera).switches, 1u);
    forwarder.Unsubscribe(kAlice, kCamera);
  }
}

// A still picture sends nothing new for a long while: a viewer who comes late has its publisher
// asked for a key frame at once and gets the picture as soon as it comes. Viewers arriving
// together cost one request; one arriving after that key frame went by asks again.
TEST_F(ForwarderTest, ALateViewerOfAStillPictureHasAKeyFrameAskedAtOnce) {
  constexpr ParticipantId kCarol = 4, kDave = 5, kErin = 6, kFrank = 7;
  forwarder.Subscribe(kAlice, kCamera, Down(), {true, 1}, now);
  Frame({true, true, true});
  now += 5000;  // the picture stands still
  sink = RecordingSink{};

  forwarder.Subscribe(kBob, kCamera, Down(0xBBBB), {true, 1}, now);
  EXPECT_EQ(sink.plis(), std::vector<std::uint32_t>{kLayerSsrc[1]});
  now += 5;
  forwarder.Subscribe(kCarol, kCamera, Down(0xCCCC), {true, 1}, now);
  EXPECT_EQ(sink.plis().size(), 1u) << "the request still on its way serves Carol too";
  const std::array<bool, 3> only_middle = {false, true, false};  // the layer the viewers see
  Frame(only_middle, only_middle);
  for (auto [who, ssrc] : {std::pair{kBob, 0xBBBBu}, std::pair{kCarol, 0xCCCCu}}) {
    SCOPED_TRACE(who);
    auto got = sink.to(who);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].view().payload[4] & 0x01, 0) << "not the key frame";
    ExpectOneStream(got, ssrc);
  }

  // Dave comes just after that key frame: asked again, however recent the last request.
  now += 10;
  forwarder.Subscribe(kDave, kCamera, Down(0xDDDD), {true, 1}, now);
  EXPECT_EQ(sink.plis().size(), 2u);
  // Nothing is asked for a hidden track, nor for a viewer whose connection is not up yet (the
  // key frame would be lost), until it is; Dave's request, not answered yet, serves Erin.
  sink.not_ready.insert(kErin);
  now += 10;
  forwarder.Subscribe(kErin, kCamera, Down(0xEEEE), {true, 1}, now);
  forwarder.Subscribe(kFrank, kCamera, Down(0xFFFF), {false, 1}, now);
  EXPECT_EQ(sink.plis().size(), 2u);
  sink.not_ready.clear();
  now += 10;
  forwarder.SubscriberReady(kErin, now);
  EXPECT_EQ(sink.plis().size(), 2u);
  now += 300;
  forwarder.SubscriberReady(kErin, now);  // the request went unanswered for too long
  EXPECT_EQ(sink.plis().size(), 3u);
  // A viewer already showing the picture asks nothing when its connection comes back.
  forwarder.SubscriberReady(kBob, now);
  EXPECT_EQ(sink.plis().size(), 3u);
  Frame(only_middle, only_middle);
  EXPECT_EQ(sink.to(kDave).size(), 2u);
  EXPECT_EQ(sink.to(kErin).size(), 2u);
  EXPECT_TRUE(sink.to(kFrank).empty());
}

TEST_F(ForwarderTest, SimulcastLayersLearntFromMidAndRid) {
  // A publisher whose description named rids but no SSRCs: the first packets bind them.
  PublishedTrack t;
  t.publisher = kPublisher;
  t.mid = "1";
  t.format = PayloadFormat::kVp8;
  t.layers = {{"q", 0}, {"h", 0}};
  forwarder.AddTrack(20, t);
  forwarder.Subscribe(kAlice, 20, Down(), {true, 1}, now);
  forwarder.OnPublisherRtp(
      kPublisher, Packet(0x55, 1, 0, true, Vp8Payload(true, true, 0, 0), 96, "1", "q"), now);
  forwarder.OnPublisherRtp(
      kPublisher, Packet(0x66, 1, 0, true, Vp8Payload(true, true, 0, 1), 96, "1", "h"), now);
  // Later packets need no extension.
  forwarder.OnPublisherRtp(kPublisher, Packet(0x66, 2, 3000, true, Vp8Payload(true, false, 1, 1)),
                           now + 33);
  auto got = sink.to(kAlice);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(LayerOf(got[0]), 1);
  EXPECT_EQ(LayerOf(got[1]), 1);
  EXPECT_EQ(forwarder.stats().unknown_source, 0u);
}

TEST_F(ForwarderTest, NacksAnsweredFromTheCacheOrAskedOfThePublisher) {
  forwarder.Subscribe(kAlice, kCamera, Down(), {true, 2}, now);
  Frame({true, true, true});
  for (int i = 0; i < 4; ++i) Frame();
  auto got = sink.to(kAlice);
  ASSERT_EQ(got.size(), 10u);
  const std::uint16_t lost = got[3].view().sequence_number;
  const std::uint16_t also = got[7].view().sequence_number;
  const std::size_t before = sink.rtp_out.size();

  Bytes nack;
  ASSERT_TRUE(rtp::write_rtcp(rtp::Nack{0x77, kDownSsrc, {lost, also}}, nack).ok());
  forwarder.OnSubscriberRtcp(kAlice, nack, now);
  ASSERT_EQ(sink.rtp_out.size(), before + 2);
  // The very bytes the subscriber got the first time.
  EXPECT_EQ(sink.rtp_out[before].bytes, got[3].bytes);
  EXPECT_EQ(sink.rtp_out[before + 1].bytes, got[7].bytes);
  EXPECT_EQ(forwarder.Stats(kAlice, kCamera).resent, 2u);

  // Asked again at once: a repeated NACK within a round trip is not answered twice.
  forwarder.OnSubscriberRtcp(kAlice, nack, now + 1);
  EXPECT_EQ(sink.rtp_out.size(), before + 2);

  // Once the cache has let the packet go, the publisher is asked for it by its own number.
  now += 5000;
  Frame();
  forwarder.OnSubscriberRtcp(kAlice, nack, now);
  ASSERT_FALSE(sink.rtcp_up.empty());
  auto* relayed = std::get_if<rtp::Nack>(&sink.rtcp_up.back().second);
  ASSERT_NE(relayed, nullptr);
  EXPECT_EQ(relayed->media_ssrc, kLayerSsrc[2]);
  EXPECT_EQ(relayed->sequence_numbers,
            (std::vector<std::uint16_t>{static_cast<std::uint16_t>(streams[2].seq - 12 + 3),
                                        static_cast<std::uint16_t>(streams[2].seq - 12 + 7)}));

  // A NACK naming an SSRC the subscriber does not receive, and garbage, change nothing.
  Bytes stray;
  ASSERT_TRUE(rtp::write_rtcp(rtp::Nack{0x77, 0xBAD, {lost}}, stray).ok());
  const std::size_t after = sink.rtp_out.size();
  forwarder.OnSubscriberRtcp(kAlice, stray, now + 100);
  forwarder.OnSubscriberRtcp(kAlice, Bytes{0x81, 205, 0x00, 0x09, 1}, now + 100);
  EXPECT_EQ(sink.rtp_out.size(), after);
  EXPECT_EQ(forwarder.stats().malformed, 1u);
}

TEST_F(ForwarderTest, SlowSubscriberLosesPacketsAndResumesAtAKeyFrame) {
  forwarder.Subscribe(kAlice, kCamera, Down(), {true, 1}, now);
  forwarder.Subscribe(kBob, kCamera, Down(0xBBBB), {true, 1}, now);
  Frame({true, true, true});
  Frame();
  sink.refuse.insert(kBob);  // Bob's link is full
  for (int i = 0; i < 5; ++i) Frame();
  sink.refuse.clear();
  Frame();  // a delta frame: no use to Bob without what he lost
  EXPECT_EQ(sink.to(kBob).size(), 4u);
  EXPECT_EQ(forwarder.Stats(kBob, kCamera).dropped_congested, 1u);
  EXPECT_GE(forwarder.Stats(kBob, kCamera).dropped_waiting, 11u);
  // The first for the two new viewers, the second for what Bob lost.
  EXPECT_EQ(sink.plis(), (std::vector<std::uint32_t>{kLayerSsrc[1], kLayerSsrc[1]}));
  Frame({false, true, false});
  Frame();

  // Alice never noticed.
  EXPECT_EQ(sink.to(kAlice).size(), 20u);
  EXPECT_EQ(forwarder.Stats(kAlice, kCamera).dropped_congested, 0u);
  // Bob's stream goes on from the key frame, with no hole in its numbers.
  auto bob = sink.to(kBob);
  ASSERT_EQ(bob.size(), 8u);
  ExpectOneStream(bob, 0xBBBB);
  EXPECT_EQ(bob[4].view().payload[4] & 0x01, 0);
}

TEST_F(ForwarderTest, HiddenTrackGetsNothingAndComesBackAtAKeyFrame) {
  forwarder.Subscribe(kAlice, kCamera, Down(), {true, 0}, now);
  sink.rtcp_up.clear();  // the new viewer's own request, not this case's
  Frame({true, true, true});
  forwarder.SetWish(kAlice, kCamera, {false, 0}, now);
  for (int i = 0; i < 5; ++i) Frame();
  EXPECT_EQ(sink.to(kAlice).size(), 2u);
  EXPECT_TRUE(sink.plis().empty());
  forwarder.SetWish(kAlice, kCamera, {true, 0}, now);
  EXPECT_EQ(sink.plis(), std::vector<std::uint32_t>{kLayerSsrc[0]});
  Frame();
  Frame({true, false, false});
  auto got = sink.to(kAlice);
  ASSERT_EQ(got.size(), 4u);
  ExpectOneStream(got);
}

TEST_F(ForwarderTest, AskingForAPausedLayerGetsTheNearestOneFlowing) {
  // The top layer is not sent at all, for longer than a layer may pause.
  for (int i = 0; i < 50; ++i) Frame({false, false, false}, {true, true, false});
  forwarder.Subscribe(kAlice, kCamera, Down(), {true, 2}, now);
  Frame({true, true, false}, {true, true, false});
  Frame({false, false, false}, {true, true, false});
  auto got = sink.to(kAlice);
  ASSERT_EQ(got.size(), 4u);
  for (auto& s : got) EXPECT_EQ(LayerOf(s), 1);
  // The top layer starting again is taken at its first key frame.
  Frame({false, false, true});
  Frame();
  got = sink.to(kAlice);
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(LayerOf(got.back()), 2);
  ExpectOneStream(got);
}

TEST_F(ForwarderTest, OnlyThePublisherOfATrackFeedsIt) {
  forwarder.Subscribe(kAlice, kCamera, Down(), {true, 0}, now);
  const Bytes key = Packet(kLayerSsrc[0], 1, 0, true, Vp8Payload(true, true, 0, 0));
  forwarder.OnPublisherRtp(kBob, key, now);  // Bob sends with the camera's SSRC
  struct Bad {
    const char* name;
    Bytes bytes;
  };
  for (const Bad& bad :
       {Bad{"truncated header", Bytes(key.begin(), key.begin() + 7)},
        Bad{"VP8 descriptor cut short", Packet(kLayerSsrc[0], 2, 0, true, Bytes{0x90})},
        Bad{"version 1", [&] {
              Bytes b = key;
              b[0] = 0x40;
              return b;
            }()}}) {
    SCOPED_TRACE(bad.name);
    forwarder.OnPublisherRtp(kPublisher, bad.bytes, now);
  }
  EXPECT_TRUE(sink.to(kAlice).empty());
  EXPECT_EQ(forwarder.stats().unknown_source, 1u);
  EXPECT_EQ(forwarder.stats().malformed, 3u);
  forwarder.OnPublisherRtp(kPublisher, key, now);
  EXPECT_EQ(sink.to(kAlice).size(), 1u);
}

TEST_F(ForwarderTest, AudioAndSenderReportsInTheSubscribersTerms) {
  PublishedTrack mic;
  mic.publisher = kPublisher;
  mic.kind = ForwardKind::kAudio;
  mic.clock_rate = 48000;
  mic.layers = {{"", 0x4000}};
  forwarder.AddTrack(kMic, mic);
  DownTrackConfig c;
  c.ssrc = 0xCCCC;
  forwarder.Subscribe(kAlice, kMic, c, {}, now);
  for (int i = 0; i < 3; ++i)
    forwarder.OnPublisherRtp(
        kPublisher,
        Packet(0x4000, static_cast<std::uint16_t>(100 + i), 960u * i, false, Bytes(30, 7), 111),
        now + 20 * i);
  auto got = sink.to(kAlice);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].view().ssrc, 0xCCCCu);
  EXPECT_EQ(got[2].view().payload_type, 111);

  Bytes sr;
  ASSERT_TRUE(
      rtp::write_rtcp(rtp::SenderReport{0x4000, 0x1234'5678'9ABC'DEF0ull, 1920, 3, 90, {}}, sr)
          .ok());
  forwarder.OnPublisherRtcp(kPublisher, sr, now);
  ASSERT_EQ(sink.rtcp_down.size(), 1u);
  auto parsed = rtp::parse_rtcp(sink.rtcp_down[0].bytes);
  ASSERT_TRUE(parsed.ok());
  auto* out = std::get_if<rtp::SenderReport>(&parsed->packets.at(0));
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->sender_ssrc, 0xCCCCu);
  EXPECT_EQ(out->rtp_timestamp, got[2].view().timestamp);
  EXPECT_EQ(out->packet_count, 3u);

  // The publisher leaving ends its tracks and the subscriptions to them.
  forwarder.RemoveParticipant(kPublisher);
  EXPECT_FALSE(forwarder.HasTrack(kMic));
  EXPECT_FALSE(forwarder.HasTrack(kCamera));
}

}  // namespace
}  // namespace sim::livekit
