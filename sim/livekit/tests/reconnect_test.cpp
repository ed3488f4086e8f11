// The media server going away in the middle of a call: back on the same port, everyone joins
// again with their tracks, subscriptions and quality choices; never back, the room ends with its
// reason.
#include <gmock/gmock.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <thread>

#include "fixture.h"
#include "fenla_rtc/peer_connection.h"
#include "livekit/internal/room_core.h"
#include "livekit/internal/rtc_session.h"
#include "livekit/internal/signal.h"
#include "webrtc/network.h"

namespace livekit_test {
namespace {

namespace async = base::async;
using namespace livekit;
using sim::livekit::MediaServer;
using sim::livekit::Notice;

class Reconnect : public LiveKitTest {
 protected:
  // Stops the server as a crash would (sockets and connections simply go) and waits until each
  // client noticed.
  uint16_t kill_server(std::initializer_list<Client*> clients) {
    uint16_t port = server_->port();
    server_.reset();
    for (Client* c : clients) EXPECT_TRUE(next<Reconnecting>(*c)) << c->identity;
    return port;
  }
  // What `c` saw until it was reconnected and subscribed to `count` tracks of `identity` (the
  // two come in either order): the event names and those subscriptions by kind.
  struct Back {
    std::vector<std::string> seen;
    std::map<TrackKind, TrackSubscribed> subscribed;
  };
  Back back_with(Client& c, const std::string& identity, size_t count) {
    Back out;
    bool reconnected = false;
    while (!reconnected || out.subscribed.size() < count) {
      auto ev = run_within(c.events.recv(), c.identity + "'s reconnection");
      if (!ev || !*ev) {
        ADD_FAILURE() << c.identity << " not back; saw " << ::testing::PrintToString(out.seen);
        break;
      }
      out.seen.emplace_back(event_name(**ev));
      reconnected = reconnected || std::holds_alternative<Reconnected>(**ev);
      if (auto* e = std::get_if<TrackSubscribed>(&**ev); e && e->participant->identity() == identity)
        out.subscribed.insert_or_assign(e->track->kind(), *e);
    }
    return out;
  }
  // Whether `stream` hears the tone `speaker` keeps speaking, within kPatience. The tone goes
  // out in bursts, again whenever nothing came back for a moment: the first packets of a new
  // connection may be lost while its far end is still setting up, and a lost burst brings no
  // frame to wait for.
  bool hears(Client& speaker, livekit::NativeAudioStream& stream, double hz) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      speak_tone(speaker, hz, 10);
      for (int i = 0; i < 10; ++i) {
        auto f = async::block_on(async::timeout(std::chrono::milliseconds(200), stream.next()));
        if (!f || !*f) break;
        if (carries((**f).data, hz)) return true;
      }
    }
    return false;
  }
  // The ports of both of the client's peer connections.
  std::vector<int> media_ports(Client& c) {
    auto core = c.room->core();
    std::lock_guard lock(core->m);
    if (!core->rtc) return {};
    auto bridge = core->rtc->bridge();
    return {webrtc::control::port_of(bridge.publisher->get().get()),
            webrtc::control::port_of(bridge.subscriber->get().get())};
  }
  static void cut(const std::vector<int>& ports, bool cut) {
    for (int port : ports) webrtc::control::Network::instance().Cut(port, cut);
  }
  livekit::internal::RtcSession::IceRestarts restarts_of(Client& c) {
    auto core = c.room->core();
    std::lock_guard lock(core->m);
    return core->rtc ? core->rtc->ice_restarts() : livekit::internal::RtcSession::IceRestarts{};
  }
  // The server's notices up to its answer to an attribute update `c` sends now: the server
  // reads each client's messages in order, so whatever the client asked before is among them.
  std::vector<Notice> notices_until_mark(Client& c) {
    EXPECT_TRUE(run(c.room->local_participant()->set_attributes({{"mark", "1"}})).ok());
    std::vector<Notice> out;
    for (;;) {
      auto n = run_within(notices_.recv(), "the server's answer to " + c.identity + "'s mark");
      if (!n || !*n) {
        ADD_FAILURE() << "no answer to the mark";
        return out;
      }
      if ((*n)->kind == Notice::Kind::Answered && (*n)->op == sim::livekit::Op::UpdateParticipant &&
          (*n)->identity == c.identity) {
        return out;
      }
      out.push_back(**n);
    }
  }
  // The events `c` has received and not yet read (none arrive meanwhile that matter).
  static std::vector<std::string> pending_events(Client& c) {
    std::vector<std::string> out;
    while (auto ev = c.events.try_recv()) out.emplace_back(event_name(*ev));
    return out;
  }
  void start_server_on(uint16_t port) {
    auto s = MediaServer::start(MediaServer::Options{.secret = kSecret, .port = port});
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    server_ = std::move(*s);
    notices_ = server_->watch();
  }
};

TEST_F(Reconnect, AServerBackOnItsPortHasEveryoneBackWithTracksAndChoices) {
  Client& alice = join_with_mic("alice");
  Client& bob = join_with_mic("bob");
  std::string alice_mic = publish_mic(alice);
  std::string bob_mic = publish_mic(bob);
  auto source = std::make_shared<NativeVideoSource>(VideoResolution{320, 180});
  auto camera = LocalVideoTrack::create_video_track("camera", source);
  TrackPublishOptions options;
  options.source = TrackSource::Camera;
  options.simulcast = true;
  options.video_encoding = VideoEncoding{1'700'000, 30};
  auto cam = run(alice.room->local_participant()->publish_track(camera, options));
  ASSERT_TRUE(cam.ok());
  std::string cam_sid = (*cam)->sid();
  auto video = next<TrackSubscribed>(bob, track_from("alice", TrackKind::Video));
  ASSERT_TRUE(video);
  video->publication->set_video_quality(VideoQuality::Low);
  EXPECT_EQ(notice(Notice::Kind::TrackSetting, "bob").quality, 0);
  ASSERT_TRUE(run(alice.room->local_participant()->set_attributes({{"fenla.away", "1"}})).ok());

  uint16_t port = kill_server({&alice, &bob});
  EXPECT_EQ(alice.room->connection_state(), ConnectionState::Reconnecting);
  const auto back = std::chrono::steady_clock::now();
  start_server_on(port);
  auto bob_back = back_with(bob, "alice", 2);
  auto alice_back = back_with(alice, "bob", 1);
  for (auto* b : {&bob_back, &alice_back})
    EXPECT_THAT(b->seen, ::testing::Not(::testing::Contains("disconnected")));

  // Each hears the other again, on tracks of the new connections.
  auto& at_bob_back = bob_back.subscribed;
  ASSERT_TRUE(at_bob_back.contains(TrackKind::Audio) && at_bob_back.contains(TrackKind::Video) &&
              alice_back.subscribed.contains(TrackKind::Audio));
  auto bob_hears = at_bob_back.at(TrackKind::Audio);
  auto alice_hears = alice_back.subscribed.at(TrackKind::Audio);
  EXPECT_EQ(bob_hears.track->sid(), alice_mic) << "the microphone came back under another sid";
  EXPECT_EQ(alice_hears.track->sid(), bob_mic);
  NativeAudioStream at_bob(std::static_pointer_cast<RemoteAudioTrack>(bob_hears.track)->rtc_track(),
                           48000, 1, 200);
  NativeAudioStream at_alice(
      std::static_pointer_cast<RemoteAudioTrack>(alice_hears.track)->rtc_track(), 48000, 1, 200);
  EXPECT_TRUE(hears(alice, at_bob, 440)) << "bob no longer hears alice";
  EXPECT_TRUE(hears(bob, at_alice, 660)) << "alice no longer hears bob";
  const auto flowing = std::chrono::steady_clock::now() - back;
  std::printf("media flowing both ways again %lld ms after the server was back\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(flowing).count()));

  // Bob's choice of the low layer holds for the camera that came back.
  auto setting = notice(Notice::Kind::TrackSetting, "bob");
  EXPECT_EQ(setting.track_sid, cam_sid);
  EXPECT_EQ(setting.quality, 0);
  auto video_back = at_bob_back.at(TrackKind::Video);
  EXPECT_EQ(video_back.publication->video_quality(), VideoQuality::Low);
  NativeVideoStream pictures(
      std::static_pointer_cast<RemoteVideoTrack>(video_back.track)->rtc_track(), 64);
  bool low = false;
  for (int n = 0; n < 600 && !low; ++n) {
    source->capture_frame(VideoFrame{VideoRotation::R0, 0, flat_frame(320, 180, 100)});
    (void)server_->room(kRoom);
    for (;;) {
      auto f = async::block_on(async::timeout(std::chrono::milliseconds(0), pictures.next()));
      if (!f || !*f) break;
      low = low || (**f).buffer->width == 80;
    }
  }
  EXPECT_TRUE(low) << "no picture of the low layer after the restart";

  // One participant per identity, everywhere; alice's attribute is known to the new server.
  auto room = server_->room(kRoom);
  ASSERT_TRUE(room);
  std::multiset<std::string> identities;
  for (const auto& p : room->participants) {
    identities.insert(p.identity);
    if (p.identity == "alice") {
      EXPECT_EQ(p.attributes, (Attributes{{"fenla.away", "1"}}));
      std::set<std::string> sids;
      for (const auto& t : p.tracks) sids.insert(t.sid);
      EXPECT_EQ(sids, (std::set<std::string>{alice_mic, cam_sid}));
    }
  }
  EXPECT_EQ(identities, (std::multiset<std::string>{"alice", "bob"}));
  EXPECT_THAT(bob.room->remote_participants(), ::testing::SizeIs(1));
  EXPECT_THAT(alice.room->remote_participants(), ::testing::SizeIs(1));
  EXPECT_EQ(alice.room->local_participant()->attributes(), (Attributes{{"fenla.away", "1"}}));
}

// Every packet of the client's two connections lost, with the signal socket alive throughout:
// the connections restart ICE when they call themselves disconnected, and when that fails too the
// client joins again.
TEST_F(Reconnect, ALinkLostForLongerThanAnIceRestartTakesTheFullPath) {
  Client& alice = join_with_mic("alice");
  Client& bob = join_with_mic("bob");
  const std::string alice_mic = publish_mic(alice);
  publish_mic(bob);
  ASSERT_TRUE(next<TrackSubscribed>(bob, track_from("alice", TrackKind::Audio)));
  ASSERT_TRUE(next<TrackSubscribed>(alice, track_from("bob", TrackKind::Audio)));
  const std::string sid = alice.room->local_participant()->sid();
  const std::vector<int> ports = media_ports(alice);
  ASSERT_EQ(ports.size(), 2u);
  cut(ports, true);
  notice(Notice::Kind::IceRestart, "alice");
  EXPECT_EQ(alice.room->connection_state(), ConnectionState::Connected)
      << "an ICE restart is no reconnect";
  EXPECT_TRUE(next<Reconnecting>(alice));
  cut(ports, false);
  auto back = back_with(alice, "bob", 1).subscribed;

  // Alice is a new session of the same identity; bob sees her leave and come back once.
  EXPECT_NE(alice.room->local_participant()->sid(), sid);
  auto again = next<TrackSubscribed>(bob, track_from("alice", TrackKind::Audio));
  ASSERT_TRUE(again && back.contains(TrackKind::Audio));
  EXPECT_EQ(again->track->sid(), alice_mic);
  NativeAudioStream bob_hears(
      std::static_pointer_cast<RemoteAudioTrack>(again->track)->rtc_track(),
      48000, 1, 200);
  NativeAudioStream alice_hears(
      std::static_pointer_cast<RemoteAudioTrack>(back.at(TrackKind::Audio).track)->rtc_track(),
      48000, 1, 200);
  EXPECT_TRUE(hears(alice, bob_hears, 440)) << "bob no longer hears alice";
  EXPECT_TRUE(hears(bob, alice_hears, 660)) << "alice no longer hears bob";
  auto room = server_->room(kRoom);
  ASSERT_TRUE(room);
  EXPECT_EQ(room->participants.size(), 2u) << "the old session of alice is still there";
  EXPECT_THAT(bob.room->remote_participants(), ::testing::SizeIs(1));
}

// Every packet of the client's two connections lost for a few seconds, the signal socket alive:
// one ICE restart brings both back, and the room never knew: no reconnection, the same session,
// the same tracks, media both ways.
TEST_F(Reconnect, ALinkLostForAMomentIsBridgedByOneIceRestartInTheRoom) {
  Client& alice = join_with_mic("alice");
  Client& bob = join_with_mic("bob");
  const std::string alice_mic = publish_mic(alice);
  const std::string bob_mic = publish_mic(bob);
  auto at_bob = next<TrackSubscribed>(bob, track_from("alice", TrackKind::Audio));
  auto at_alice = next<TrackSubscribed>(alice, track_from("bob", TrackKind::Audio));
  ASSERT_TRUE(at_bob && at_alice);
  NativeAudioStream bob_hears(
      std::static_pointer_cast<RemoteAudioTrack>(at_bob->track)->rtc_track(), 48000, 1, 200);
  NativeAudioStream alice_hears(
      std::static_pointer_cast<RemoteAudioTrack>(at_alice->track)->rtc_track(), 48000, 1, 200);
  ASSERT_TRUE(hears(alice, bob_hears, 440));
  const std::string sid = alice.room->local_participant()->sid();
  const std::vector<int> ports = media_ports(alice);
  ASSERT_EQ(ports.size(), 2u);

  // Back as soon as the client has asked the server to restart: well within the restart's checks.
  cut(ports, true);
  notice(Notice::Kind::IceRestart, "alice");
  cut(ports, false);
  EXPECT_TRUE(hears(alice, bob_hears, 440)) << "bob no longer hears alice";
  EXPECT_TRUE(hears(bob, alice_hears, 660)) << "alice no longer hears bob";

  for (const auto& n : notices_until_mark(alice)) {
    EXPECT_FALSE(n.kind == Notice::Kind::IceRestart && n.identity == "alice")
        << "a second restart for one loss";
    EXPECT_FALSE(n.kind == Notice::Kind::Left || n.kind == Notice::Kind::Joined) << n.identity;
  }
  EXPECT_EQ(restarts_of(alice).run, 1u);
  EXPECT_EQ(alice.room->connection_state(), ConnectionState::Connected);
  EXPECT_EQ(alice.room->local_participant()->sid(), sid);
  for (Client* c : {&alice, &bob}) {
    for (const auto& name : pending_events(*c)) {
      EXPECT_NE(name, "reconnecting") << c->identity;
      EXPECT_NE(name, "disconnected") << c->identity;
      EXPECT_NE(name, "participant_disconnected") << c->identity;
      EXPECT_NE(name, "track_unsubscribed") << c->identity;
    }
  }
  auto room = server_->room(kRoom);
  ASSERT_TRUE(room);
  std::map<std::string, std::string> on_server;
  for (const auto& p : room->participants) on_server[p.identity] = p.sid;
  EXPECT_EQ(on_server.size(), 2u);
  EXPECT_EQ(on_server["alice"], sid);
  auto seen = bob.room->remote_participants();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen.begin()->second->sid(), sid);
}

// Both connections calling themselves disconnected at once ask twice: one restart runs. Once it
// has brought both back, the next loss restarts again.
TEST_F(Reconnect, TwoRestartsAskedTogetherRunOnce) {
  Client& alice = join_with_mic("alice");
  Client& bob = join_with_mic("bob");
  publish_mic(alice);
  publish_mic(bob);
  ASSERT_TRUE(next<TrackSubscribed>(alice, track_from("bob", TrackKind::Audio)));
  auto core = alice.room->core();
  auto ask_twice = [core] {
    livekit::internal::post([core] {
      core->restart_ice();
      core->restart_ice();
    });
  };
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ask_twice();
    notice(Notice::Kind::IceRestart, "alice");
    for (const auto& n : notices_until_mark(alice))
      EXPECT_FALSE(n.kind == Notice::Kind::IceRestart) << "the second ask ran";
    auto restarts = restarts_of(alice);
    EXPECT_EQ(restarts.asked, 2u * round);
    EXPECT_EQ(restarts.run, 1u * round);
    // Over once both connections are connected again.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (restarts_of(alice).running && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(restarts_of(alice).running) << "the restart never ended";
  }
  EXPECT_EQ(alice.room->connection_state(), ConnectionState::Connected);
}

TEST_F(Reconnect, AServerThatNeverComesBackEndsTheRoomAsASignallingLoss) {
  Client& alice = join_with_mic("alice", RoomOptions{.join_retries = 1});
  publish_mic(alice);
  kill_server({&alice});
  auto ev = next<Disconnected>(alice);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->reason, DisconnectReason::SignalClose);
  EXPECT_FALSE(async::block_on(alice.events.recv())) << "events after Disconnected";
  EXPECT_EQ(alice.room->connection_state(), ConnectionState::Disconnected);
  EXPECT_TRUE(run_within(alice.room->close(), "closing the ended room"));
}

}  // namespace
}  // namespace livekit_test
