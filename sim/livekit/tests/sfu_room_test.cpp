// A room of the media server over peer connections, driven the way a client drives it: signal
// messages on the WebSocket (offers, answers, candidates, publications) and the bridge's peer
// connections for the media. Alice publishes a camera, Bob receives it through the forwarder,
// her data message reaches him on his data channel, and a bad offer is answered with an error.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

#include "base/json.h"
#include "call_fixture.h"
#include "livekit/internal/signal.h"
#include "sfu_test_support.h"
#include "sim_livekit/server.h"
#include "sim_livekit/token.h"

namespace sim::livekit {
namespace {

using namespace fenla_rtc;
using namespace fenla_rtc::call_testing;
namespace json = base::json;
using Json = json::Value;

constexpr char kSecret[] = "sfu-room-secret";
constexpr char kRoom[] = "standup";

// A signal connection with the messages it received, waited on by type.
class SignalClient {
 public:
  SignalClient(const MediaServer& server, const std::string& identity) {
    auto ep = ::livekit::internal::parse_url(server.url());
    EXPECT_TRUE(ep.ok());
    std::string target = "/rtc?access_token=" +
                         mint_token(kSecret, kRoom, identity, identity, std::chrono::seconds(600)) +
                         "&auto_subscribe=1";
    std::promise<bool> opened;
    opening_ = ::livekit::internal::open_signal(
        *ep, target, std::make_shared<::livekit::internal::ByteCounters>(),
        [this, &opened](base::Result<std::shared_ptr<::livekit::internal::Signal>> s) {
          if (!s.ok()) return opened.set_value(false);
          signal_ = *s;
          signal_->start({[this](std::string&& t) {
                            auto j = json::parse(t);
                            if (!j.ok()) return;
                            {
                              std::lock_guard lock(m_);
                              got_.push_back(std::move(*j));
                            }
                            cv_.notify_all();
                          },
                          nullptr, nullptr});
          opened.set_value(true);
        });
    auto f = opened.get_future();
    EXPECT_EQ(f.wait_for(kWait), std::future_status::ready);
    EXPECT_TRUE(f.get());
  }
  ~SignalClient() {
    if (signal_) signal_->abort();
  }

  void send(const Json& j) { signal_->send_text(json::to_compact(j)); }

  // The next message of `type` not yet taken; null when none came.
  std::optional<Json> next(const std::string& type) {
    std::unique_lock lock(m_);
    std::optional<Json> found;
    cv_.wait_for(lock, kWait, [&] {
      for (auto it = got_.begin(); it != got_.end(); ++it) {
        if (it->is_object() && it->contains("type") && (*it)["type"] == type) {
          found = std::move(*it);
          got_.erase(it);
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::shared_ptr<::livekit::internal::Opening> opening_;
  std::shared_ptr<::livekit::internal::Signal> signal_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Json> got_;
};

class SfuRoom : public Call {
 protected:
  void SetUp() override {
    MediaServer::Options options;
    options.secret = kSecret;
    auto started = MediaServer::start(options);
    ASSERT_TRUE(started.ok()) << started.error().to_string();
    server = std::move(*started);
  }

  // Candidates gathered so far go to the server as trickle messages for `target`.
  void Trickle(Events& events, SignalClient& to, const char* target) {
    ASSERT_TRUE(events.wait_for([&] { return !events.candidates.empty(); }));
    std::lock_guard lock(events.signal.mutex());
    for (auto& c : events.candidates)
      to.send(Json{{"type", "trickle"}, {"target", target}, {"candidate", c->candidate()}});
  }

  // Alice publishes a camera (with `encodings`, if any) and the reliable data channel: the
  // publication, then the offer carrying them. The camera's track sid.
  std::string Publish(SignalClient& signal, const std::shared_ptr<VideoTrackSource>& source,
                      std::vector<RtpEncodingParameters> encodings = {}) {
    auto track = factory->create_video_track("camera-cid", source);
    EXPECT_TRUE(alice
                    ->add_transceiver(video_to_media(track),
                                      {RtpTransceiverDirection::SendOnly, {"alice"}, encodings})
                    .ok());
    auto channel = alice->create_data_channel("_reliable", {});
    EXPECT_TRUE(channel.ok());
    if (!channel.ok()) return "";
    alice_channel = *channel;
    auto messages = std::make_unique<Messages>();
    alice_messages = messages.get();
    alice_channel->register_observer(std::move(messages));
    signal.send(Json{{"type", "publish"},
                     {"request_id", 1},
                     {"name", "camera"},
                     {"kind", "video"},
                     {"source", 1},
                     {"cid", "camera-cid"},
                     {"simulcast", encodings.size() > 1}});
    auto published = signal.next("response");
    EXPECT_TRUE(published);
    if (!published) return "";
    std::string offer = create(*alice, true);
    EXPECT_EQ(set(*alice, true, SdpType::Offer, offer).error_type, 0u);
    signal.send(Json{{"type", "offer"}, {"sdp", offer}});
    auto answer = signal.next("answer");
    EXPECT_TRUE(answer);
    if (!answer) return "";
    EXPECT_EQ(set(*alice, false, SdpType::Answer, (*answer)["sdp"].get<std::string>()).error_type,
              0u);
    Trickle(*alice_events, signal, "publisher");
    EXPECT_TRUE(alice_events->wait_for([&] { return connected(*alice_events); }));
    return (*published)["track"]["sid"].get<std::string>();
  }

  // Bob answers the offers of his subscriber connection until one brings the camera; what his
  // remote camera shows.
  testing::RemoteCamera Receive(SignalClient& signal) {
    for (int i = 0; i < 4; ++i) {
      auto offer = signal.next("offer");
      EXPECT_TRUE(offer);
      if (!offer) return {};
      std::string text = (*offer)["sdp"].get<std::string>();
      EXPECT_EQ(set(*bob, false, SdpType::Offer, text).error_type, 0u);
      std::string answer = create(*bob, false);
      EXPECT_EQ(set(*bob, true, SdpType::Answer, answer).error_type, 0u);
      signal.send(Json{{"type", "answer"}, {"sdp", answer}});
      if (i == 0) Trickle(*bob_events, signal, "subscriber");
      if (text.find("m=video") != std::string::npos) break;
    }
    EXPECT_TRUE(bob_events->wait_for([&] { return connected(*bob_events); }));
    return testing::Watch(remote_video(*bob_events));
  }

  // Each picture waits for the one before to be handled by everyone that might see it.
  void Settle() {
    factory->runtime()->network_thread()->BlockingCall([] {});
    (void)server->room(kRoom);
  }

  std::unique_ptr<MediaServer> server;
  std::shared_ptr<DataChannel> alice_channel;
  Messages* alice_messages = nullptr;
};

TEST_F(SfuRoom, CameraAndDataReachTheOtherParticipant) {
  SignalClient alice_signal(*server, "alice");
  ASSERT_TRUE(alice_signal.next("join"));
  auto source = new_video_track_source({0, 0}, false);
  ASSERT_FALSE(Publish(alice_signal, source).empty());
  SignalClient bob_signal(*server, "bob");
  ASSERT_TRUE(bob_signal.next("join"));
  auto camera = Receive(bob_signal);
  ASSERT_TRUE(camera.seen);
  auto settle = [&] { Settle(); };
  EXPECT_TRUE(testing::SendUntilSeen(*source, camera, settle)) << "no picture reached bob";
  EXPECT_GT(server->forwarded_media(), 0u);

  // Alice's data message on her channel reaches bob on his, with her as the sender.
  ASSERT_TRUE(bob_events->wait_for([&] { return !bob_events->channels.empty(); }));
  auto bob_messages = std::make_unique<Messages>();
  Messages* bob_side = bob_messages.get();
  {
    std::lock_guard lock(bob_events->signal.mutex());
    bob_events->channels[0]->register_observer(std::move(bob_messages));
  }
  std::string message =
      json::to_compact(Json{{"type", "data"}, {"payload", "aGk="}, {"topic", "chat"}, {"kind", 1}});
  {
    std::unique_lock lock(alice_messages->signal.mutex());
    ASSERT_TRUE(alice_messages->signal.wait(lock, [&] {
      return !alice_messages->states.empty() && alice_messages->states.back() == DataState::Open;
    }));
  }
  ASSERT_TRUE(alice_channel->send(
      {reinterpret_cast<const std::uint8_t*>(message.data()), message.size(), false}));
  ASSERT_TRUE(bob_side->wait_for(1));
  auto got = json::parse(bob_side->got[0].first);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)["participant"], "alice");
  EXPECT_EQ((*got)["topic"], "chat");
  EXPECT_EQ((*got)["payload"], "aGk=");

  // An offer the server cannot answer gets an error, and the call goes on.
  alice_signal.send(Json{{"type", "offer"}, {"sdp", "not a description"}});
  auto error = alice_signal.next("error");
  ASSERT_TRUE(error);
  EXPECT_EQ((*error)["what"], "offer");
  EXPECT_TRUE(testing::SendUntilSeen(*source, camera, settle, 1000))
      << "the camera stopped after the bad offer";
}

// Reliable data that reached Bob by his signal socket, before his data channel was open, stays
// there once it opens: the two deliver in either order, and a later packet by the channel could
// overtake an earlier one by the socket. Lossy packets promise no order and take the channel.
TEST_F(SfuRoom, ReliableDataKeepsItsOrderWhenTheDataChannelOpensMidway) {
  auto notices = server->watch();
  SignalClient alice_signal(*server, "alice");
  ASSERT_TRUE(alice_signal.next("join"));
  auto source = new_video_track_source({0, 0}, false);
  ASSERT_FALSE(Publish(alice_signal, source).empty());
  SignalClient bob_signal(*server, "bob");
  ASSERT_TRUE(bob_signal.next("join"));
  auto data = [&](const char* payload, int kind) {
    alice_signal.send(
        Json{{"type", "data"}, {"payload", payload}, {"topic", "chat"}, {"kind", kind}});
  };
  data("MQ==", 1);
  auto first = bob_signal.next("data");
  ASSERT_TRUE(first) << "the first packet came before Bob's channel, by his socket";
  EXPECT_EQ((*first)["payload"], "MQ==");

  ASSERT_TRUE(Receive(bob_signal).seen);
  for (;;) {
    auto n = base::async::block_on(base::async::timeout(kWait, notices.recv()));
    ASSERT_TRUE(n && *n) << "Bob's data channel never opened";
    if ((*n)->kind == Notice::Kind::ChannelOpen && (*n)->identity == "bob") break;
  }
  ASSERT_TRUE(bob_events->wait_for([&] { return !bob_events->channels.empty(); }));
  auto bob_messages = std::make_unique<Messages>();
  Messages* bob_side = bob_messages.get();
  {
    std::lock_guard lock(bob_events->signal.mutex());
    bob_events->channels[0]->register_observer(std::move(bob_messages));
  }
  data("Mg==", 1);
  data("bG9zc3k=", 0);
  // The lossy packet takes the open channel; the reliable one follows the first.
  ASSERT_TRUE(bob_side->wait_for(1));
  auto lossy = json::parse(bob_side->got[0].first);
  ASSERT_TRUE(lossy.ok());
  EXPECT_EQ((*lossy)["payload"], "bG9zc3k=");
  auto second = bob_signal.next("data");
  ASSERT_TRUE(second) << "the second reliable packet took another way than the first";
  EXPECT_EQ((*second)["payload"], "Mg==");
}

TEST_F(SfuRoom, ASubscriberGetsTheLayerOfTheQualityItAsks) {
  auto notices = server->watch();
  SignalClient alice_signal(*server, "alice");
  ASSERT_TRUE(alice_signal.next("join"));
  auto source = new_video_track_source({0, 0}, false);
  std::vector<RtpEncodingParameters> layers(3);
  const char* rids[] = {"q", "h", "f"};
  for (int i = 0; i < 3; ++i) {
    layers[i].rid = rids[i];
    layers[i].has_scale_resolution_down_by = true;
    layers[i].scale_resolution_down_by = 4 >> i;
  }
  const std::string sid = Publish(alice_signal, source, layers);
  ASSERT_FALSE(sid.empty());
  SignalClient bob_signal(*server, "bob");
  ASSERT_TRUE(bob_signal.next("join"));
  auto camera = Receive(bob_signal);
  ASSERT_TRUE(camera.seen);

  // Each quality asked is the picture size that arrives: 64x48 scaled down by 4, 2 and 1.
  struct Step {
    int quality;
    int width;
  };
  int first = 0;
  for (Step step : {Step{0, 16}, Step{2, 64}, Step{1, 32}}) {
    SCOPED_TRACE(step.quality);
    bob_signal.send(Json{{"type", "track_setting"},
                         {"track_sid", sid},
                         {"enabled", true},
                         {"quality", step.quality}});
    for (;;) {
      auto n = base::async::block_on(base::async::timeout(kWait, notices.recv()));
      ASSERT_TRUE(n && *n) << "the server never took the setting";
      auto& notice = **n;
      if (notice.kind == Notice::Kind::TrackSetting && notice.quality == step.quality) break;
    }
    const std::size_t before = camera.seen->count();
    auto sent = testing::SendUntil(
        *source, camera, [&] { Settle(); },
        [&](const VideoFrame& f, std::size_t index) {
          return index >= before && f.video_frame_buffer()->width() == step.width;
        },
        first, 64, 48);
    ASSERT_FALSE(sent.empty()) << "no picture of the layer arrived";
    // The switch waits for one key frame, asked for at once: a few pictures at most.
    EXPECT_LE(sent.size(), 10u);
    first += static_cast<int>(sent.size());
  }
}

}  // namespace
}  // namespace sim::livekit
