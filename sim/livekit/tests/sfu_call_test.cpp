// The media server's connections against the engine's own peer connections, through the bridge:
// alice publishes a camera on her publisher connection (she offers, the server answers), bob
// receives it on his subscriber connection (the server offers, he answers), the pictures arrive
// with their pixels, and data messages cross both data channels. Offers the server cannot answer
// are refused with a reason.
#include <gtest/gtest.h>

#include <variant>

#include "call_fixture.h"
#include "net_test_support.h"
#include "sfu_test_support.h"
#include "sim_livekit/forwarder.h"
#include "sim_livekit/server_peer.h"
#include "webrtc/net/dtls.h"

namespace sim::livekit {
namespace {

using namespace fenla_rtc;
using namespace fenla_rtc::call_testing;
namespace net = webrtc::net;

constexpr ParticipantId kAliceId = 1;
constexpr ParticipantId kBobId = 2;
constexpr TrackId kAliceCamera = 7;

// The server's side: two connections and the forwarder between them, on one queue.
struct Server : ForwarderSink {
  bool SendRtp(ParticipantId who, std::span<const std::uint8_t> p) override {
    return who == kBobId && bob && bob->SendRtp(p);
  }
  void SendRtcpToSubscriber(ParticipantId who, std::span<const std::uint8_t> p) override {
    if (who == kBobId && bob) bob->SendRtcp(p);
  }
  void SendRtcpToPublisher(ParticipantId who, std::span<const std::uint8_t> p) override {
    if (who == kAliceId && alice) alice->SendRtcp(p);
  }
  static std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  net::testing::ThreadQueue queue;
  net::testing::Events events;
  std::unique_ptr<ServerPeer> alice, bob;
  Forwarder forwarder{this};
  std::vector<std::string> alice_said;
  bool alice_up = false, bob_up = false, bob_channel = false;
};

class SfuCall : public Call {
 protected:
  void TearDown() override {
    server.queue.Call([&] {
      server.alice.reset();
      server.bob.reset();
    });
  }

  std::unique_ptr<ServerPeer> Make(ServerPeer::Side side) {
    auto certificate = net::Certificate::Generate();
    EXPECT_TRUE(certificate.ok());
    return server.queue.Call([&] {
      ServerPeer::Callbacks cb;
      const bool publisher = side == ServerPeer::Side::kPublisher;
      if (publisher) {
        cb.on_rtp = [this](std::span<const std::uint8_t> p) {
          server.forwarder.OnPublisherRtp(kAliceId, p, Server::now_ms());
        };
        cb.on_rtcp = [this](std::span<const std::uint8_t> p) {
          server.forwarder.OnPublisherRtcp(kAliceId, p, Server::now_ms());
        };
        cb.on_message = [this](std::span<const std::uint8_t> m, bool) {
          server.events.Update([&] { server.alice_said.emplace_back(m.begin(), m.end()); });
        };
      } else {
        cb.on_rtcp = [this](std::span<const std::uint8_t> p) {
          server.forwarder.OnSubscriberRtcp(kBobId, p, Server::now_ms());
        };
        cb.on_channel_open = [this] { server.events.Update([&] { server.bob_channel = true; }); };
      }
      cb.on_state = [this, publisher](net::TransportState s) {
        server.events.Update([&] {
          (publisher ? server.alice_up : server.bob_up) = s == net::TransportState::kConnected;
        });
      };
      auto made = ServerPeer::Create(&server.queue, *certificate, side, std::move(cb));
      EXPECT_TRUE(made.ok());
      return made.ok() ? std::move(*made) : nullptr;
    });
  }

  // Every candidate the client gathered, as text, to the server's connection.
  void Trickle(Events& from, ServerPeer& to) {
    ASSERT_TRUE(from.wait_for([&] { return !from.candidates.empty(); }));
    std::vector<std::string> lines;
    {
      std::lock_guard lock(from.signal.mutex());
      for (auto& c : from.candidates) lines.push_back(c->candidate());
    }
    server.queue.Call([&] {
      for (auto& l : lines) EXPECT_TRUE(to.AddCandidate(l).ok()) << l;
    });
  }

  // Alice's camera as bob's connection offers it, in the codecs of her offer. Server queue.
  OfferedTrack Camera() {
    OfferedTrack t;
    t.mid = "1";
    t.kind = "video";
    t.stream_id = "PA_alice";
    t.track_id = "TR_camera";
    t.ssrc = 0x5EED;
    for (const auto& m : server.alice->remote().media)
      if (m.kind == "video") t.codecs = m.codecs;
    return t;
  }

  Server server;
};

TEST_F(SfuCall, CameraAndDataGoThroughTheServer) {
  // Alice publishes a camera and opens the data channel.
  auto source = new_video_track_source({0, 0}, false);
  auto track = factory->create_video_track(create_random_uuid(), source);
  ASSERT_TRUE(alice
                  ->add_transceiver(video_to_media(track),
                                    {RtpTransceiverDirection::SendOnly, {"PA_alice"}, {}})
                  .ok());
  auto channel = alice->create_data_channel(kReliableChannel, {});
  ASSERT_TRUE(channel.ok());
  auto mine = std::make_unique<Messages>();
  Messages* alice_side = mine.get();
  (*channel)->register_observer(std::move(mine));
  server.alice = Make(ServerPeer::Side::kPublisher);
  std::string offer = create(*alice, true);
  ASSERT_EQ(set(*alice, true, SdpType::Offer, offer).error_type, 0u);
  auto answer = server.queue.Call([&] { return server.alice->Answer(offer); });
  ASSERT_TRUE(answer.ok()) << answer.error().to_string();
  EXPECT_THAT(*answer, HasSubstr("a=setup:active"));
  EXPECT_THAT(*answer, HasSubstr("a=recvonly"));
  ASSERT_EQ(set(*alice, false, SdpType::Answer, *answer).error_type, 0u);
  Trickle(*alice_events, *server.alice);
  ASSERT_TRUE(server.events.Wait([&] { return server.alice_up; })) << "alice never connected";

  // The track as her offer described it.
  auto published = server.queue.Call([&] {
    PublishedTrack t;
    t.publisher = kAliceId;
    for (const auto& m : server.alice->remote().media) {
      if (m.kind != "video") continue;
      t.mid = m.mid;
      t.format = PayloadFormatOf(m.codecs.at(0).name);
      for (auto ssrc : m.ssrcs) t.layers.push_back({"", ssrc});
    }
    server.forwarder.SetPublisherExtensions(kAliceId, server.alice->extensions());
    server.forwarder.AddTrack(kAliceCamera, t);
    return t;
  });
  ASSERT_EQ(published.layers.size(), 1u);

  // Bob is offered the camera on his subscriber connection.
  server.bob = Make(ServerPeer::Side::kSubscriber);
  std::string bob_offer = server.queue.Call([&] {
    OfferedTrack t = Camera();
    DownTrackConfig down;
    down.ssrc = t.ssrc;
    down.mid = t.mid;
    down.mid_extension_id = 1;
    server.forwarder.Subscribe(kBobId, kAliceCamera, down, {}, Server::now_ms());
    return server.bob->Offer({t});
  });
  ASSERT_EQ(set(*bob, false, SdpType::Offer, bob_offer).error_type, 0u);
  std::string bob_answer = create(*bob, false);
  ASSERT_EQ(set(*bob, true, SdpType::Answer, bob_answer).error_type, 0u);
  auto taken = server.queue.Call([&] { return server.bob->SetAnswer(bob_answer); });
  ASSERT_TRUE(taken.ok()) << taken.error().to_string();
  Trickle(*bob_events, *server.bob);
  ASSERT_TRUE(server.events.Wait([&] { return server.bob_up; })) << "bob never connected";

  auto camera = testing::Watch(remote_video(*bob_events));
  ASSERT_TRUE(camera.seen);
  EXPECT_TRUE(testing::SendUntilSeen(*source, camera, [&] { server.queue.Call([] {}); }))
      << "no picture of alice's reached bob";
  auto stats = server.queue.Call([&] { return server.forwarder.Stats(kBobId, kAliceCamera); });
  EXPECT_GT(stats.packets, 0u);

  // Both connections restart ICE (alice's offer asks for it, the server's offer to bob does) and
  // the camera goes on.
  RtcOfferAnswerOptions restart;
  restart.ice_restart = true;
  std::string again = create(*alice, true, restart);
  ASSERT_EQ(set(*alice, true, SdpType::Offer, again).error_type, 0u);
  auto renewed = server.queue.Call([&] { return server.alice->Answer(again); });
  ASSERT_TRUE(renewed.ok()) << renewed.error().to_string();
  auto ufrag = [](const std::string& sdp) {
    auto at = sdp.find("a=ice-ufrag:");
    return sdp.substr(at, sdp.find('\r', at) - at);
  };
  EXPECT_NE(ufrag(*renewed), ufrag(*answer)) << "the server kept its credentials";
  ASSERT_EQ(set(*alice, false, SdpType::Answer, *renewed).error_type, 0u);
  std::string bob_again = server.queue.Call([&] { return server.bob->Offer({Camera()}, true); });
  EXPECT_NE(ufrag(bob_again), ufrag(bob_offer));
  ASSERT_EQ(set(*bob, false, SdpType::Offer, bob_again).error_type, 0u);
  std::string bob_answer_again = create(*bob, false);
  ASSERT_EQ(set(*bob, true, SdpType::Answer, bob_answer_again).error_type, 0u);
  ASSERT_TRUE(server.queue.Call([&] { return server.bob->SetAnswer(bob_answer_again); }).ok());
  EXPECT_TRUE(testing::SendUntilSeen(
      *source, camera, [&] { server.queue.Call([] {}); }, 500))
      << "the camera stopped after the ICE restart";

  // Data: alice to the server on her connection, the server to bob on his.
  {
    std::unique_lock lock(alice_side->signal.mutex());
    ASSERT_TRUE(alice_side->signal.wait(lock, [&] {
      return !alice_side->states.empty() && alice_side->states.back() == DataState::Open;
    }));
  }
  const std::string hello = "hello, server";
  ASSERT_TRUE(
      (*channel)->send({reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size(), false}));
  ASSERT_TRUE(server.events.Wait([&] { return !server.alice_said.empty(); }));
  EXPECT_EQ(server.alice_said[0], hello);

  ASSERT_TRUE(server.events.Wait([&] { return server.bob_channel; }));
  ASSERT_TRUE(bob_events->wait_for([&] { return !bob_events->channels.empty(); }));
  auto bob_messages = std::make_unique<Messages>();
  Messages* bob_side = bob_messages.get();
  std::shared_ptr<DataChannel> bob_channel;
  {
    std::lock_guard lock(bob_events->signal.mutex());
    bob_channel = bob_events->channels[0];
  }
  bob_channel->register_observer(std::move(bob_messages));
  const std::string poke = R"({"poke":"bob"})";
  EXPECT_TRUE(server.queue.Call([&] {
    return server.bob->SendMessage(
        {reinterpret_cast<const std::uint8_t*>(poke.data()), poke.size()}, false);
  }));
  ASSERT_TRUE(bob_side->wait_for(1));
  EXPECT_EQ(bob_side->got[0].first, poke);
}

TEST_F(SfuCall, OffersTheServerCannotAnswerAreRefusedWithAReason) {
  auto peer = Make(ServerPeer::Side::kPublisher);
  ASSERT_TRUE(alice->create_data_channel(kReliableChannel, {}).ok());
  std::string good = create(*alice, true);
  auto without = [&](const std::string& prefix) {
    std::string out, line;
    std::istringstream in(good);
    while (std::getline(in, line))
      if (!line.starts_with(prefix)) out += line + "\n";
    return out;
  };
  struct Case {
    const char* name;
    std::string offer;
    const char* reason;
  };
  for (const Case& c :
       {Case{"not SDP", "hello", "unreadable offer"},
        Case{"no media", "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n", "no media section"},
        Case{"no fingerprint", without("a=fingerprint"), "fingerprint"},
        Case{"no ICE credentials", without("a=ice-"), "ICE credentials"}}) {
    SCOPED_TRACE(c.name);
    auto answer = server.queue.Call([&] { return peer->Answer(c.offer); });
    ASSERT_FALSE(answer.ok());
    EXPECT_THAT(answer.error().to_string(), HasSubstr(c.reason));
  }
  auto fine = server.queue.Call([&] { return peer->Answer(good); });
  EXPECT_TRUE(fine.ok());
  server.queue.Call([&] { peer.reset(); });
}

}  // namespace
}  // namespace sim::livekit
