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
                         "&auto_subscribe=1&rtc=1";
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

  std::unique_ptr<MediaServer> server;
};

TEST_F(SfuRoom, CameraAndDataReachTheOtherParticipant) {
  SignalClient alice_signal(*server, "alice");
  ASSERT_TRUE(alice_signal.next("join"));

  // Alice publishes her camera: the publication, then the offer carrying it.
  auto source = new_video_track_source({0, 0}, false);
  auto track = factory->create_video_track("camera-cid", source);
  ASSERT_TRUE(alice
                  ->add_transceiver(video_to_media(track),
                                    {RtpTransceiverDirection::SendOnly, {"alice"}, {}})
                  .ok());
  auto channel = alice->create_data_channel("_reliable", {});
  ASSERT_TRUE(channel.ok());
  auto alice_messages = std::make_unique<Messages>();
  Messages* alice_side = alice_messages.get();
  (*channel)->register_observer(std::move(alice_messages));
  alice_signal.send(Json{{"type", "publish"},
                         {"request_id", 1},
                         {"name", "camera"},
                         {"kind", "video"},
                         {"source", 1},
                         {"cid", "camera-cid"},
                         {"width", 32},
                         {"height", 18}});
  ASSERT_TRUE(alice_signal.next("response"));
  std::string offer = create(*alice, true);
  ASSERT_EQ(set(*alice, true, SdpType::Offer, offer).error_type, 0u);
  alice_signal.send(Json{{"type", "offer"}, {"sdp", offer}});
  auto answer = alice_signal.next("answer");
  ASSERT_TRUE(answer);
  ASSERT_EQ(set(*alice, false, SdpType::Answer, (*answer)["sdp"].get<std::string>()).error_type,
            0u);
  Trickle(*alice_events, alice_signal, "publisher");
  ASSERT_TRUE(alice_events->wait_for([&] { return connected(*alice_events); }));

  // Bob joins and is offered her camera on his subscriber connection.
  SignalClient bob_signal(*server, "bob");
  ASSERT_TRUE(bob_signal.next("join"));
  std::optional<Json> bob_offer;
  for (int i = 0; i < 3 && (!bob_offer || (*bob_offer)["sdp"].get<std::string>().find("m=video") ==
                                              std::string::npos);
       ++i) {
    if (bob_offer) {  // an offer before the camera: answered, the next one brings it
      std::string early = (*bob_offer)["sdp"].get<std::string>();
      ASSERT_EQ(set(*bob, false, SdpType::Offer, early).error_type, 0u);
      std::string a = create(*bob, false);
      ASSERT_EQ(set(*bob, true, SdpType::Answer, a).error_type, 0u);
      bob_signal.send(Json{{"type", "answer"}, {"sdp", a}});
    }
    bob_offer = bob_signal.next("offer");
    ASSERT_TRUE(bob_offer);
  }
  std::string text = (*bob_offer)["sdp"].get<std::string>();
  ASSERT_NE(text.find("m=video"), std::string::npos) << text;
  ASSERT_EQ(set(*bob, false, SdpType::Offer, text).error_type, 0u);
  std::string bob_answer = create(*bob, false);
  ASSERT_EQ(set(*bob, true, SdpType::Answer, bob_answer).error_type, 0u);
  bob_signal.send(Json{{"type", "answer"}, {"sdp", bob_answer}});
  Trickle(*bob_events, bob_signal, "subscriber");
  ASSERT_TRUE(bob_events->wait_for([&] { return connected(*bob_events); }));

  auto camera = testing::Watch(remote_video(*bob_events));
  ASSERT_TRUE(camera.seen);
  auto settle = [&] {
    factory->runtime()->network_thread()->BlockingCall([] {});
    (void)server->room(kRoom);
  };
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
    std::unique_lock lock(alice_side->signal.mutex());
    ASSERT_TRUE(alice_side->signal.wait(lock, [&] {
      return !alice_side->states.empty() && alice_side->states.back() == DataState::Open;
    }));
  }
  ASSERT_TRUE((*channel)->send(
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

}  // namespace
}  // namespace sim::livekit
