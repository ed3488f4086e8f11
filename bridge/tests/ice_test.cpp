// Connectivity over time: checks sent again until answered, a lost link seen as disconnected
// and then failed, an answer that brings it back. Time moves on the paused virtual clock.
#include "base/async.h"
#include "call_fixture.h"

namespace fenla_rtc {
namespace {

using namespace call_testing;
namespace clock = base::async::clock;

// The tests compare these with last(), which gives -1 while no state has been reported yet.
constexpr PeerConnectionState kConnected = 2, kDisconnected = 3, kFailed = 4;
constexpr IceConnectionState kIceDisconnected = 5;

// The paused member is built after the Call base and before the constructor body, so the data
// channel is already made on virtual time.
class Ice : public Call {
 protected:
  // Gives the offer an m-line; without one there would be no ICE transport to check.
  Ice() { EXPECT_TRUE(alice->create_data_channel("d", {}).ok()); }
  // The network is one shared instance, so a cut left on alice's port could carry over into later
  // tests.
  ~Ice() override { webrtc::control::Network::instance().Cut(alice_port(), false); }

  // Lets queued work reach its timers, then moves virtual time a second at a time.
  void run(std::chrono::milliseconds d) {
    // 4500 ms becomes four steps of 1000 and one of 500. Waiting for idle before each step lets
    // timers set during the last one be in place before time moves on.
    for (auto left = d; left.count() > 0; left -= std::min(left, std::chrono::milliseconds(1000))) {
      clock::wait_idle();
      clock::advance(std::min(left, std::chrono::milliseconds(1000)));
    }
    clock::wait_idle();
  }
  static PeerConnectionState last(Events& e) {
    std::lock_guard lock(e.signal.mutex());
    return e.states.empty() ? -1 : e.states.back();
  }
  // Looks at the newest state alone, so a state passed through and left again does not count.
  static bool reaches(Events& e, PeerConnectionState state) {
    return e.wait_for([&] { return !e.states.empty() && e.states.back() == state; });
  }
  int alice_port() { return webrtc::control::port_of(alice->get().get()); }
  void cut(PeerConnection& pc, bool cut) {
    webrtc::control::Network::instance().Cut(webrtc::control::port_of(pc.get().get()), cut);
  }

  clock::PauseGuard paused;
};

TEST_F(Ice, ALostLinkIsDisconnectedThenFailedAndAnAnswerBringsItBack) {
  negotiate();
  cut(*alice, true);
  // Three seconds and then six of silence bracket the 5 s limit.
  run(3000ms);
  EXPECT_EQ(last(*alice_events), kConnected) << "disconnected before 5 s of silence";
  run(3000ms);
  EXPECT_TRUE(reaches(*alice_events, kDisconnected));
  EXPECT_TRUE(reaches(*bob_events, kDisconnected));
  {
    std::lock_guard lock(alice_events->signal.mutex());
    EXPECT_EQ(alice_events->ice.back(), kIceDisconnected);
    EXPECT_EQ(alice_events->receiving, (std::vector<bool>{true, false}));
  }

  cut(*alice, false);
  run(1000ms);
  EXPECT_TRUE(reaches(*alice_events, kConnected)) << "the answers did not bring it back";
  EXPECT_TRUE(reaches(*bob_events, kConnected));

  cut(*alice, true);
  // The new cut is 29 s old after this run and 31 s after the next, which brackets a limit of
  // about 30 s.
  run(29000ms);
  EXPECT_EQ(last(*alice_events), kDisconnected);
  run(2000ms);
  EXPECT_TRUE(reaches(*alice_events, kFailed));
  EXPECT_TRUE(reaches(*bob_events, kFailed));
  std::lock_guard lock(alice_events->signal.mutex());
  // Comparing the whole history also catches a state reported twice or skipped.
  EXPECT_EQ(alice_events->states,
            (std::vector<PeerConnectionState>{1, kConnected, kDisconnected, kConnected,
                                              kDisconnected, kFailed}));
}

// The ICE credentials of the first m-line.
std::string ufrag_of(const std::string& sdp) {
  auto at = sdp.find("a=ice-ufrag:");
  // The prefix is 12 characters long: for "a=ice-ufrag:abcd" at 0 the line ends at 16, and 16 - 0
  // - 12 leaves the 4 characters of the value.
  return at == std::string::npos ? "" : sdp.substr(at + 12, sdp.find("\r\n", at) - at - 12);
}

TEST_F(Ice, ARestartWithNewCredentialsReconnectsAFailedConnection) {
  negotiate();
  std::string first_offer = offer_text, first_answer = answer_text;
  cut(*alice, true);
  run(31000ms);
  ASSERT_TRUE(reaches(*alice_events, kFailed));
  cut(*alice, false);

  RtcOfferAnswerOptions restart;
  restart.ice_restart = true;
  signal(restart);
  EXPECT_TRUE(reaches(*alice_events, kConnected)) << "the restart did not reconnect alice";
  EXPECT_TRUE(reaches(*bob_events, kConnected)) << "the restart did not reconnect bob";
  EXPECT_NE(ufrag_of(offer_text), ufrag_of(first_offer));
  EXPECT_NE(ufrag_of(answer_text), ufrag_of(first_answer));
  EXPECT_FALSE(ufrag_of(offer_text).empty());
  // And it stays up: consent checks with the new credentials are answered.
  run(6000ms);
  // Six seconds is past the 5 s of silence that would have shown as disconnected.
  EXPECT_EQ(last(*alice_events), kConnected);
  EXPECT_EQ(last(*bob_events), kConnected);
}

TEST_F(Ice, ChecksAreSentAgainUntilOneIsAnswered) {
  cut(*bob, true);
  signal();
  run(300ms);
  EXPECT_EQ(last(*alice_events), 1) << "connected through a cut link";
  cut(*bob, false);
  run(200ms);
  EXPECT_TRUE(reaches(*alice_events, kConnected)) << "no check was sent again";
  EXPECT_TRUE(reaches(*bob_events, kConnected));
}

TEST_F(Ice, ChecksNeverAnsweredFailTheConnection) {
  cut(*bob, true);
  signal();
  // 4.5 s and 5.5 s bracket the limit: a link that has not connected yet fails after about 5 s,
  // far sooner than a lost one.
  run(4500ms);
  EXPECT_EQ(last(*alice_events), 1);
  run(1000ms);
  EXPECT_TRUE(reaches(*alice_events, kFailed));
  // The destructor mends alice's port alone, so bob's is mended here.
  cut(*bob, false);
}

}  // namespace
}  // namespace fenla_rtc
