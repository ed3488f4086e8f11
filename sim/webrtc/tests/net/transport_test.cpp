// Two transports in one process over real loopback UDP: they connect (ICE, DTLS, SRTP) and carry
// RTP, RTCP and data; a wrong fingerprint fails; a spoiled or replayed packet is dropped; a check
// with a wrong password gets no answer; a cut link goes disconnected then failed, and a restart
// with new credentials recovers it.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "net_test_support.h"
#include "webrtc/net/links.h"
#include "webrtc/net/srtp.h"
#include "webrtc/net/stun.h"
#include "webrtc/net/transport.h"

namespace webrtc::net {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using testing::Events;
using testing::ThreadQueue;

// The payload is computed from the sequence number (byte i is i * 7 + seq, modulo 256), so a test
// can build the expected packet again and compare whole contents instead of keeping a copy. Rtp(1)
// is 12 header bytes and 100 payload bytes beginning 1, 8, 15.
Bytes Rtp(std::uint16_t seq, std::size_t payload = 100) {
  Bytes p = {0x80, 111, std::uint8_t(seq >> 8), std::uint8_t(seq), 0, 0, 0, 1, 0xde, 0xad, 0xbe, 0xef};
  for (std::size_t i = 0; i < payload; ++i) p.push_back(std::uint8_t(i * 7 + seq));
  return p;
}
// A receiver report with no blocks.
const Bytes kRtcp = {0x80, 201, 0x00, 0x01, 0xde, 0xad, 0xbe, 0xef};

// One end of the connection, with a thread of its own. The transport is created, driven and
// destroyed through `queue`, while the vectors are filled by callbacks under the mutex of Events,
// so a reader needs that mutex for as long as the transport exists.
struct Peer {
  explicit Peer(const char* name) : name(name) {}
  const char* name;
  ThreadQueue queue;
  std::unique_ptr<DtlsSrtpTransport> transport;
  std::vector<TransportState> states;
  std::vector<Bytes> rtp, rtcp, data;

  // Gives kNew while no state has been recorded. It takes the mutex itself, so calling it with
  // that mutex held would deadlock.
  TransportState last(Events& e) {
    std::lock_guard lock(e.mutex());
    return states.empty() ? TransportState::kNew : states.back();
  }
  // Blocks until the peer's thread has run the call. Don't hold the Events mutex here: that thread
  // may be waiting for it inside a callback, and neither side would then move.
  TransportStats stats() {
    return queue.Call([&] { return transport->stats(); });
  }
};

class Transports : public ::testing::Test {
 protected:
  void Make(Peer& p, bool controlling, TransportConfig config = {}) {
    // `config` is this call's own copy, so Connect can hand the same settings to both peers and
    // each still gets its own role.
    config.ice_controlling = controlling;
    auto certificate = Certificate::Generate();
    ASSERT_TRUE(certificate.ok());
    p.queue.Call([&] {
      DtlsSrtpTransport::Callbacks cb;
      // Builds a callback that appends to one of the peer's vectors. `into` is captured by value
      // because the callback outlives this call, and the bytes are copied because the span only
      // views them. The vectors belong to the fixture, so the pointer holds until TearDown
      // destroys the transport.
      auto record = [&](std::vector<Bytes>* into) {
        return [this, into](std::span<const std::uint8_t> b) {
          events.Update([&] { into->emplace_back(b.begin(), b.end()); });
        };
      };
      cb.on_rtp = record(&p.rtp);
      cb.on_rtcp = record(&p.rtcp);
      cb.on_data = record(&p.data);
      cb.on_state = [this, &p](TransportState s) { events.Update([&] { p.states.push_back(s); }); };
      auto made = DtlsSrtpTransport::Create(&p.queue, *certificate, config, std::move(cb));
      ASSERT_TRUE(made.ok()) << made.error().to_string();
      p.transport = std::move(*made);
    });
  }

  // What each side's description tells the other; alice offers (controlling, DTLS server), bob
  // answers with a=setup:active.
  void Exchange(const std::string& alice_fingerprint_for_bob = "") {
    // Both sides are read before either is told anything, and each is read in one visit to its
    // thread, so its credentials, fingerprint and address belong together. After a restart this
    // picks up the new credentials.
    auto [a_ice, a_fp, a_addr] = alice.queue.Call([&] {
      auto& t = *alice.transport;
      return std::tuple(t.local_credentials(), t.certificate().fingerprint(), t.local_address());
    });
    auto [b_ice, b_fp, b_addr] = bob.queue.Call([&] {
      auto& t = *bob.transport;
      return std::tuple(t.local_credentials(), t.certificate().fingerprint(), t.local_address());
    });
    bob.queue.Call([&] {
      // The role passed is the caller's own, not the remote one: bob is the DTLS client here and
      // alice passes kServer below. A fingerprint given to Exchange replaces alice's real one in
      // what bob is told; alice is still told bob's real one.
      bob.transport->SetRemoteParameters(
          a_ice, DtlsRole::kClient,
          alice_fingerprint_for_bob.empty() ? a_fp : alice_fingerprint_for_bob);
      bob.transport->AddRemoteCandidate(a_addr);
    });
    alice.queue.Call([&] {
      alice.transport->SetRemoteParameters(b_ice, DtlsRole::kServer, b_fp);
      alice.transport->AddRemoteCandidate(b_addr);
    });
  }

  // Looks at the latest state alone, so an earlier kConnected in the history doesn't satisfy a
  // wait after a failure. A state that is quickly followed by another can be missed, which makes
  // this fit for states the transport stays in.
  bool Reaches(Peer& p, TransportState s) {
    return events.Wait([&] { return !p.states.empty() && p.states.back() == s; });
  }
  void Connect(TransportConfig config = {}) {
    Make(alice, true, config);
    Make(bob, false, config);
    Exchange();
    ASSERT_TRUE(Reaches(alice, TransportState::kConnected));
    ASSERT_TRUE(Reaches(bob, TransportState::kConnected));
  }

  // Also called by hand between rounds of a test, so it must bear running twice: a peer without a
  // transport is skipped, which covers one that Make could not create too. Link conditions are
  // kept by port in a process-wide object and would otherwise affect a later socket given the same
  // port, so they are lifted while the port can still be asked for. The transport is then
  // destroyed on its own thread, after which no callback can touch the vectors.
  void TearDown() override {
    for (Peer* p : {&alice, &bob}) {
      if (!p->transport) continue;
      Links::instance().Clear(p->transport->local_address().port);
      Links::instance().Cut(p->transport->local_address().port, false);
      p->queue.Call([&] { p->transport.reset(); });
    }
  }

  // Declared before the peers so that it is destroyed after them; their callbacks use it.
  Events events;
  Peer alice{"alice"}, bob{"bob"};
};

TEST_F(Transports, ConnectAndCarryRtpRtcpAndDataBothWays) {
  struct Case {
    const char* name;
    bool prefer_gcm;
    SrtpProfile profile;
  };
  // Each profile on a pair of its own.
  for (const Case& c : {Case{"AES-CM with HMAC-SHA1", false, SrtpProfile::kAes128CmSha1_80},
                        Case{"AES-GCM", true, SrtpProfile::kAeadAes128Gcm}}) {
    SCOPED_TRACE(c.name);
    if (c.prefer_gcm && !SrtpSession::GcmSupported()) continue;
    TransportConfig config;
    config.prefer_gcm = c.prefer_gcm;
    Connect(config);
    for (Peer* from : {&alice, &bob}) {
      from->queue.Call([&] {
        for (std::uint16_t seq = 1; seq <= 20; ++seq) EXPECT_TRUE(from->transport->SendRtp(Rtp(seq)));
        EXPECT_TRUE(from->transport->SendRtcp(kRtcp));
        EXPECT_TRUE(from->transport->SendData(Bytes{'h', 'i', '!'}));
      });
    }
    for (Peer* to : {&alice, &bob}) {
      SCOPED_TRACE(to->name);
      ASSERT_TRUE(events.Wait([&] {
        return to->rtp.size() == 20 && to->rtcp.size() == 1 && to->data.size() == 1;
      }));
      std::lock_guard lock(events.mutex());
      EXPECT_EQ(to->rtp.front(), Rtp(1));
      EXPECT_EQ(to->rtp.back(), Rtp(20));
      EXPECT_EQ(to->rtcp.front(), kRtcp);
      EXPECT_EQ(to->data.front(), (Bytes{'h', 'i', '!'}));
    }
    auto s = alice.stats();
    EXPECT_EQ(s.srtp_profile, c.profile);
    EXPECT_EQ(s.rtp_packets_sent, 20u);
    EXPECT_EQ(s.rtp_packets_received, 20u);
    // Counted as plain RTP, header included and SRTP's addition left out: 20 packets of 112 bytes
    // make 2240.
    EXPECT_EQ(s.rtp_bytes_received, 20u * Rtp(1).size());
    EXPECT_GT(s.socket.bytes_sent, s.rtp_bytes_sent) << "SRTP added nothing to the packets";
    EXPECT_EQ(s.remote, bob.transport->local_address());
    EXPECT_GT(s.ice.responses_received, 0u);
    EXPECT_GT(s.ice.current_rtt, 0.0);
    EXPECT_EQ(s.remote_fingerprint, bob.transport->certificate().fingerprint());
    // The next profile needs new transports. The records are cleared only after the old ones are
    // gone, when nothing writes to them and no lock is needed. A kConnected left in `states` would
    // let the next Connect return before the new pair had connected.
    TearDown();
    alice.states.clear(), bob.states.clear(), alice.rtp.clear(), bob.rtp.clear();
    alice.rtcp.clear(), bob.rtcp.clear(), alice.data.clear(), bob.data.clear();
  }
}

TEST_F(Transports, AWrongFingerprintFailsTheConnection) {
  Make(alice, true);
  Make(bob, false);
  auto other = Certificate::Generate();
  ASSERT_TRUE(other.ok());
  // Bob expects the fingerprint of a certificate that alice doesn't hold, so the one she presents
  // in the handshake cannot match.
  Exchange((*other)->fingerprint());
  EXPECT_TRUE(Reaches(bob, TransportState::kFailed)) << "bob took a certificate it was not told of";
  EXPECT_NE(alice.last(events), TransportState::kConnected);
  bob.queue.Call([&] { EXPECT_FALSE(bob.transport->SendRtp(Rtp(1))); });
}

TEST_F(Transports, SpoiledAndReplayedPacketsAreDroppedAndCounted) {
  Connect();
  std::uint16_t port = alice.transport->local_address().port;
  struct Case {
    const char* name;
    LinkConditions link;
    std::uint64_t TransportDrops::*counter;
    long delivered;
  };
  // These are chances from 0 to 1, so 1 applies the condition to each packet sent while it is set.
  LinkConditions spoil, twice;
  spoil.corrupt = 1;
  twice.duplicate = 1;
  const Case cases[] = {{"one flipped byte", spoil, &TransportDrops::srtp_auth_failed, 0},
                        {"sent twice", twice, &TransportDrops::srtp_replayed, 1}};
  for (std::uint16_t i = 0; i < 2; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // The rounds use 100 and 101, then 110 and 111. Numbers keep rising and none is used twice, so
    // a replay is counted only where the link itself repeats a packet.
    std::uint16_t seq = std::uint16_t(100 + 10 * i);
    // Call returns once the packet has been sent, so the condition can be lifted right after it
    // and the following good packet crosses an unspoiled link.
    Links::instance().Set(port, c.link);
    alice.queue.Call([&] { alice.transport->SendRtp(Rtp(seq)); });
    Links::instance().Clear(port);
    // Bob handles packets in order: once the next good one came, the spoiled one was seen.
    alice.queue.Call([&] { alice.transport->SendRtp(Rtp(seq + 1)); });
    ASSERT_TRUE(events.Wait([&] { return !bob.rtp.empty() && bob.rtp.back() == Rtp(seq + 1); }));
    // Read before the mutex is taken, since it waits for bob's thread. Each case has its own
    // counter, so 1 is expected in both rounds.
    EXPECT_EQ(bob.stats().dropped.*c.counter, 1u);
    std::lock_guard lock(events.mutex());
    EXPECT_EQ(std::count(bob.rtp.begin(), bob.rtp.end(), Rtp(seq)), c.delivered)
        << "a spoiled or repeated packet was delivered";
  }
}

TEST_F(Transports, ChecksWithoutTheRightCredentialsGetNoAnswer) {
  Connect();
  auto alice_ice = alice.queue.Call([&] { return alice.transport->local_credentials(); });
  SocketAddress alice_at = alice.transport->local_address();

  // A stranger's socket: it records the transaction of every answer it gets.
  ThreadQueue q;
  std::vector<stun::TransactionId> answers;
  auto stranger = q.Call([&] {
    return std::move(*UdpSocket::Bind(&q, [&](const SocketAddress&, std::span<std::uint8_t> p) {
      auto m = stun::Parse(p);
      if (m.ok()) events.Update([&] { answers.push_back(m->transaction); });
    }));
  });
  struct Case {
    const char* name;
    std::string username;
    std::string key;
    std::uint64_t IceStats::*counter;
  };
  const Case cases[] = {
      {"a wrong password", alice_ice.ufrag + ":eve", "not-the-password-of-alice", &IceStats::dropped_bad_integrity},
      {"no integrity", alice_ice.ufrag + ":eve", "", &IceStats::dropped_no_integrity},
      {"someone else's ufrag", "zzzz:eve", alice_ice.pwd, &IceStats::dropped_unknown_user},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Separate random transactions let an answer be matched to the check that caused it. The good
    // check uses the same made-up name after the colon, so that part cannot be why a bad one goes
    // unanswered.
    stun::Message bad, good;
    bad.username = c.username;
    bad.transaction = stun::RandomTransaction();
    good.username = alice_ice.ufrag + ":eve";
    good.transaction = stun::RandomTransaction();
    // Both go out from one task with the bad check first; the conclusion drawn from the good one's
    // answer depends on that order.
    q.Call([&] {
      Bytes b;
      stun::Write(bad, c.key, &b);
      stranger->SendTo(alice_at, b);
      stun::Write(good, alice_ice.pwd, &b);
      stranger->SendTo(alice_at, b);
    });
    // Alice handles packets in order: once the good check is answered, the bad one was seen.
    ASSERT_TRUE(events.Wait([&] {
      return std::find(answers.begin(), answers.end(), good.transaction) != answers.end();
    }));
    EXPECT_EQ(alice.stats().ice.*c.counter, 1u);
    std::lock_guard lock(events.mutex());
    EXPECT_EQ(std::find(answers.begin(), answers.end(), bad.transaction), answers.end())
        << "the check was answered";
  }
  q.Call([&] { stranger.reset(); });
  EXPECT_EQ(alice.last(events), TransportState::kConnected);
}

TEST_F(Transports, HostilePacketsAreDroppedAndCountedAndTheCallGoesOn) {
  Connect();
  auto alice_ice = alice.queue.Call([&] { return alice.transport->local_credentials(); });
  SocketAddress alice_at = alice.transport->local_address();
  ThreadQueue q;
  auto mallory = q.Call([&] { return std::move(*UdpSocket::Bind(&q, [](auto&, auto) {})); });
  // Waits for each send to finish, so packets leave in the order of the calls below.
  auto send = [&](const Bytes& b) { q.Call([&] { mallory->SendTo(alice_at, b); }); };

  // From an address that never passed a check, nothing but STUN is looked at.
  send(Rtp(1));
  send({22, 0xfe, 0xfd, 0, 0});
  // A check with the right credentials makes mallory's address a known one; then the packets
  // are looked at, and refused.
  stun::Message check;
  check.username = alice_ice.ufrag + ":mallory";
  check.transaction = stun::RandomTransaction();
  Bytes b;
  stun::Write(check, alice_ice.pwd, &b);
  send(b);
  struct Case {
    const char* name;
    Bytes packet;
  };
  Bytes forged = Rtp(9);
  // 112 bytes of well-formed RTP and 10 filler bytes in the tag's place, so the packet has to be
  // refused for failing authentication.
  forged.resize(forged.size() + 10, 0xab);  // a tag that is no tag
  const Case cases[] = {
      {"truncated RTP", {0x80, 111, 0, 1}},
      {"RTP with a forged tag", forged},
      {"RTCP with a forged tag",
       {0x80, 201, 0, 1, 1, 2, 3, 4, 0, 0, 0, 0, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}},
      {"a first byte of no protocol", {0x40, 1, 2, 3}},
  };
  for (const Case& c : cases) send(c.packet);
  // A DTLS record out of place: application data of an epoch that does not exist.
  send({23, 0xfe, 0xfd, 0, 7, 0, 0, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4});
  // And one whose length runs past the datagram.
  send({23, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, 1, 0x40, 0, 1, 2});

  // Alice handles packets in order: once bob's next packet is in, all of mallory's were seen.
  bob.queue.Call([&] { EXPECT_TRUE(bob.transport->SendRtp(Rtp(500))); });
  ASSERT_TRUE(events.Wait([&] { return !alice.rtp.empty() && alice.rtp.back() == Rtp(500); }));
  auto s = alice.stats();
  EXPECT_EQ(s.dropped.unknown_source, 2u);
  // Three packets count here: the truncated RTP and the two with forged tags. The sum is compared
  // because the truncated one may be refused for either reason. The two sent before the check are
  // counted under unknown_source, and the two DTLS records under dtls_rejected.
  EXPECT_EQ(s.dropped.srtp_malformed + s.dropped.srtp_auth_failed, 3u);
  EXPECT_GE(s.dropped.srtp_auth_failed, 1u) << "a forged tag passed";
  EXPECT_EQ(s.dropped.unknown_kind, 1u);
  EXPECT_EQ(s.dropped.dtls_rejected, 2u);
  EXPECT_EQ(s.rtp_packets_received, 1u) << "a hostile packet was taken for media";
  EXPECT_EQ(alice.last(events), TransportState::kConnected);
  q.Call([&] { mallory.reset(); });
}

TEST_F(Transports, ACutLinkGoesDisconnectedThenFailedAndARestartRecovers) {
  TransportConfig quick;
  // Short timings keep the test quick, but their order matters: five consent checks of 50 ms fit
  // into the 250 ms before disconnected, and failed comes well after that, so both states can be
  // seen.
  quick.ice_timing.check_interval = 20ms;
  quick.ice_timing.consent_interval = 50ms;
  quick.ice_timing.disconnected_after = 250ms;
  quick.ice_timing.failed_after = 750ms;
  Connect(quick);
  std::uint16_t port = alice.transport->local_address().port;

  // A link this quick may blink on a loaded machine before the cut (a consent check answered
  // late): what counts is what follows the cut.
  std::size_t before_cut[2];
  {
    // The sizes are taken and the link is cut under one lock, so no state can be recorded between
    // the two and shift the index used below.
    std::lock_guard lock(events.mutex());
    before_cut[0] = alice.states.size();
    before_cut[1] = bob.states.size();
    Links::instance().Cut(port, true);
  }
  for (Peer* p : {&alice, &bob}) {
    SCOPED_TRACE(p->name);
    ASSERT_TRUE(Reaches(*p, TransportState::kFailed));
    std::lock_guard lock(events.mutex());
    // The comparison gives 0 for alice and 1 for bob, matching the order in which the sizes were
    // stored.
    const std::size_t at = before_cut[p == &bob];
    ASSERT_GE(at, 2u);
    EXPECT_EQ(p->states[0], TransportState::kConnecting);
    // Starts one entry before the saved size, at the state the peer was in when the link was cut.
    // With connecting and connected recorded, the size is 2 and the copy starts at index 1, with
    // connected. At least two entries are required above so that this index exists.
    std::vector<TransportState> after(p->states.begin() + long(at) - 1, p->states.end());
    EXPECT_EQ(after, (std::vector<TransportState>{TransportState::kConnected,
                                                  TransportState::kDisconnected,
                                                  TransportState::kFailed}));
  }
  // The link must carry packets again before the restart, or the new checks would be lost as well.
  Links::instance().Cut(port, false);

  // Alice restarts; bob takes her new credentials and restarts too, as an answer would.
  auto old = alice.queue.Call([&] { return alice.transport->local_credentials(); });
  // Both restarts come before Exchange, which reads the local credentials; the other way round
  // each side would be told the old ones.
  alice.queue.Call([&] { alice.transport->RestartIce(); });
  bob.queue.Call([&] { bob.transport->RestartIce(); });
  Exchange();
  EXPECT_NE(alice.queue.Call([&] { return alice.transport->local_credentials(); }), old);
  ASSERT_TRUE(Reaches(alice, TransportState::kConnected));
  ASSERT_TRUE(Reaches(bob, TransportState::kConnected));
  alice.queue.Call([&] { EXPECT_TRUE(alice.transport->SendRtp(Rtp(7))); });
  // No RTP was sent earlier in this test, so anything in bob's record came over the recovered
  // link.
  ASSERT_TRUE(events.Wait([&] { return !bob.rtp.empty(); }));
}

}  // namespace
}  // namespace webrtc::net
