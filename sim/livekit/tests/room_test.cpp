// Rooms with two and three clients on an in-process server: joining, leaving, attributes, data,
// forced disconnects, reconnection and refused joins.
#include <gmock/gmock.h>

#include <functional>
#include <mutex>
#include <set>

#include "fixture.h"
#include "webrtc/network.h"

namespace livekit_test {
namespace {

namespace async = base::async;
using namespace livekit;
using sim::livekit::Answer;
using sim::livekit::Notice;
using sim::livekit::Op;
using sim::livekit::Rule;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string text(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

auto from(const std::string& identity) {
  return [identity](const auto& e) { return e.participant && e.participant->identity() == identity; };
}

std::vector<std::string> identities(const std::map<std::string, std::shared_ptr<RemoteParticipant>>& m) {
  std::vector<std::string> out;
  for (auto& [id, p] : m) out.push_back(id);
  return out;
}

TEST_F(LiveKitTest, JoinsAndLeavesAreSeenByEveryone) {
  Client& alice = join("alice");
  Client& bob = join("bob");
  auto remote = bob.room->remote_participant("alice");
  ASSERT_TRUE(remote) << "bob does not see alice, who was there first";
  EXPECT_EQ(remote->name(), "Name of alice");
  auto bob_joined = next<ParticipantConnected>(alice);
  ASSERT_TRUE(bob_joined);
  EXPECT_EQ(bob_joined->participant->identity(), "bob");
  EXPECT_EQ(bob_joined->participant->name(), "Name of bob");

  Client& carol = join("carol");
  EXPECT_THAT(identities(carol.room->remote_participants()), UnorderedElementsAre("alice", "bob"));
  EXPECT_TRUE(next<ParticipantConnected>(alice, from("carol")));
  EXPECT_TRUE(next<ParticipantConnected>(bob, from("carol")));

  ASSERT_TRUE(run(carol.room->close()).ok());
  EXPECT_TRUE(next<ParticipantDisconnected>(alice, from("carol")));
  EXPECT_TRUE(next<ParticipantDisconnected>(bob, from("carol")));
  EXPECT_THAT(identities(alice.room->remote_participants()), ElementsAre("bob"));
  // The one who left is told why, and its stream ends after that.
  auto gone = next<Disconnected>(carol);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->reason, DisconnectReason::ClientInitiated);
  EXPECT_FALSE(async::block_on(carol.events.recv())) << "the stream goes on after Disconnected";
  EXPECT_EQ(carol.room->connection_state(), ConnectionState::Disconnected);
}

TEST_F(LiveKitTest, ARoomLetGoOfWithoutClosingLeavesTheRoom) {
  Client& alice = join("alice");
  Client& bob = join("bob");
  ASSERT_TRUE(next<ParticipantConnected>(alice, from("bob")));
  // Nobody waits for this leave: it must still reach the server, which tells alice.
  bob.room.reset();
  EXPECT_TRUE(next<ParticipantDisconnected>(alice, from("bob")));
  EXPECT_THAT(identities(alice.room->remote_participants()), ::testing::IsEmpty());
}

TEST_F(LiveKitTest, RoomAndServerAreKnownAfterJoining) {
  Client& alice = join("alice");
  EXPECT_EQ(alice.room->name(), kRoom);
  ASSERT_TRUE(alice.room->sid());
  EXPECT_EQ(alice.room->sid()->rfind("RM_", 0), 0u);
  EXPECT_EQ(alice.room->server_id(), "ND_fenla_sim");
  EXPECT_EQ(alice.room->server_version(), "1.8.4-fenla-sim");
  EXPECT_EQ(alice.room->local_participant()->identity(), "alice");
  EXPECT_EQ(alice.room->local_participant()->sid().rfind("PA_", 0), 0u);
  EXPECT_EQ(server_->room(kRoom)->sid, *alice.room->sid());
}

// A room's session outlives its last participant by the server's empty timeout (20 s): a join
// within it is the same call, a later one starts a new call with a new room sid.
TEST_F(LiveKitTest, ARoomSessionEndsOnceTheRoomHasBeenEmptyForTheEmptyTimeout) {
  using std::chrono::seconds;
  struct Visit {
    seconds empty_for;  // before this join
    bool same_session;
  };
  struct Row {
    const char* name;
    std::vector<Visit> visits;
  };
  const Row rows[] = {
      {"back within the timeout", {{seconds(19), true}}},
      {"back as the timeout ends", {{seconds(20), false}}},
      {"back a minute later", {{seconds(60), false}}},
      {"the timeout counts from the last leave", {{seconds(15), true}, {seconds(15), true}}},
      {"a new session keeps its own timeout", {{seconds(25), false}, {seconds(5), true}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    restart_server({});
    async::clock::PauseGuard paused;
    auto visit = [&] {
      Client& alice = join("alice");
      std::string sid = alice.room->sid().value_or("");
      EXPECT_EQ(sid.rfind("RM_", 0), 0u);
      EXPECT_TRUE(run(alice.room->close()).ok());
      notice(Notice::Kind::Left, "alice");
      return sid;
    };
    std::string session = visit();
    for (const Visit& v : row.visits) {
      async::clock::advance(v.empty_for);
      EXPECT_EQ(server_->room(kRoom).has_value(), v.same_session)
          << "after " << v.empty_for.count() << " s empty";
      std::string next = visit();
      EXPECT_EQ(next == session, v.same_session) << "after " << v.empty_for.count() << " s empty";
      session = next;
    }
  }
}

TEST_F(LiveKitTest, ARoomSidSentLateArrivesAsARoomUpdate) {
  restart_server({.late_room_sid = true});
  Client& alice = join("alice");
  auto update = next<RoomUpdated>(alice);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->room.sid, server_->room(kRoom)->sid);
  EXPECT_EQ(alice.room->sid(), update->room.sid);
}

TEST_F(LiveKitTest, AttributesReachTheOthersWithTheMapOfChanges) {
  Client& alice = join("alice");
  Client& bob = join("bob");
  Client& carol = join("carol");
  auto local = alice.room->local_participant();

  Attributes first = {{"fenla.away", "1"}, {"larkmoot.recording", "audio"}};
  ASSERT_TRUE(run(local->set_attributes(first)).ok());
  EXPECT_EQ(local->attributes(), first) << "the answer came before our own attributes changed";
  for (Client* c : {&bob, &carol}) {
    SCOPED_TRACE(c->identity);
    auto ev = next<ParticipantAttributesChanged>(*c, from("alice"));
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->changed_attributes, first);
    EXPECT_EQ(ev->participant->attributes(), first);
  }

  // Clearing one key reports just that key, with an empty value.
  ASSERT_TRUE(run(local->set_attributes({{"fenla.away", ""}})).ok());
  for (Client* c : {&bob, &carol}) {
    SCOPED_TRACE(c->identity);
    auto ev = next<ParticipantAttributesChanged>(*c, from("alice"));
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->changed_attributes, (Attributes{{"fenla.away", ""}}));
    EXPECT_EQ(ev->participant->attributes(), (Attributes{{"larkmoot.recording", "audio"}}));
  }

  // A newcomer finds the attributes already set.
  Client& dave = join("dave");
  EXPECT_EQ(dave.room->remote_participant("alice")->attributes(),
            (Attributes{{"larkmoot.recording", "audio"}}));
}

TEST_F(LiveKitTest, SetAttributesFailsWithRequestTimeoutAfterFiveSeconds) {
  async::clock::PauseGuard paused;
  Client& alice = join("alice");
  server_->set_rule(Op::UpdateParticipant, Rule{.answer = Answer::Hold});
  auto task = runtime()->spawn(alice.room->local_participant()->set_attributes({{"k", "v"}}));
  notice(Notice::Kind::Held, "alice");

  async::clock::advance(std::chrono::milliseconds(4900));
  EXPECT_FALSE(task.is_finished()) << "gave up before 5 seconds";
  async::clock::advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(task.is_finished()) << "still waiting after 5 seconds";
  auto r = async::block_on(std::move(task));
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error().to_string(), "request timeout");
  ASSERT_TRUE(r->error().is<RoomError>());
  EXPECT_EQ(r->error().as<RoomError>()->kind, RoomError::Kind::RequestTimeout);

  // The late answer is ignored, and the next request is answered again.
  server_->clear_rules();
  server_->release(Op::UpdateParticipant);
  EXPECT_TRUE(run(alice.room->local_participant()->set_attributes({{"k", "w"}})).ok());
}

TEST_F(LiveKitTest, ARefusedAttributeChangeCarriesTheServersReason) {
  Client& alice = join("alice");
  server_->set_rule(Op::UpdateParticipant,
                    Rule{.answer = Answer::Refuse, .message = "attributes too large", .times = 1});
  auto r = run(alice.room->local_participant()->set_attributes({{"k", "v"}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "attributes too large");
  EXPECT_TRUE(alice.room->local_participant()->attributes().empty());
}

TEST_F(LiveKitTest, DataPacketsReachOnlyTheirDestinationsWithTheSendersIdentity) {
  Client& alice = join("alice");
  Client& bob = join("bob");
  Client& carol = join("carol");
  struct Case {
    const char* name;
    std::vector<std::string> to;
    bool reliable;
    std::optional<std::string> topic;
    std::vector<std::string> receivers;
  };
  const Case cases[] = {
      {"everyone", {}, true, "larkmoot.transcript", {"bob", "carol"}},
      {"bob only", {"bob"}, true, "larkmoot.transcript", {"bob"}},
      {"carol only, lossy, no topic", {"carol"}, false, std::nullopt, {"carol"}},
      {"both by name", {"bob", "carol"}, true, "x", {"bob", "carol"}},
      {"nobody present", {"zed"}, true, "x", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string payload = std::string("payload ") + c.name;
    std::string marker = std::string("marker ") + c.name;
    ASSERT_TRUE(run(alice.room->local_participant()->publish_data(
                        DataPacket{bytes(payload), c.reliable, c.topic, c.to}))
                    .ok());
    // A packet to everyone afterwards: what a receiver got before it is all it will get. Of the
    // same kind, so that it travels the same way: the server may send lossy packets by the data
    // channel and reliable ones by the signal socket, which deliver in either order.
    ASSERT_TRUE(run(alice.room->local_participant()->publish_data(
                        DataPacket{bytes(marker), c.reliable, "marker", {}}))
                    .ok());
    for (Client* r : {&bob, &carol}) {
      SCOPED_TRACE(r->identity);
      std::vector<DataReceived> got;
      for (;;) {
        auto d = next<DataReceived>(*r);
        ASSERT_TRUE(d);
        if (text(d->payload) == marker) break;
        got.push_back(std::move(*d));
      }
      bool wanted = std::find(c.receivers.begin(), c.receivers.end(), r->identity) != c.receivers.end();
      ASSERT_EQ(got.size(), wanted ? 1u : 0u);
      if (!wanted) continue;
      EXPECT_EQ(text(got[0].payload), payload);
      ASSERT_TRUE(got[0].participant);
      EXPECT_EQ(got[0].participant->identity(), "alice");
      EXPECT_EQ(got[0].topic, c.topic);
      EXPECT_EQ(got[0].kind, c.reliable ? DataPacketKind::Reliable : DataPacketKind::Lossy);
    }
  }
}

TEST_F(LiveKitTest, DataFromTheServerSideHasNoSender) {
  Client& alice = join("alice");
  Client& bob = join("bob");
  ASSERT_TRUE(server_->send_data(kRoom, bytes(R"({"type":"poke"})"), "fenla.poke", {"bob"}).ok());
  ASSERT_TRUE(server_->send_data(kRoom, bytes("all"), "fenla.poke", {}).ok());
  auto poke = next<DataReceived>(bob);
  ASSERT_TRUE(poke);
  EXPECT_EQ(text(poke->payload), R"({"type":"poke"})");
  EXPECT_EQ(poke->topic, "fenla.poke");
  EXPECT_FALSE(poke->participant) << "a server-side packet named a sender";
  auto all = next<DataReceived>(alice);
  ASSERT_TRUE(all);
  EXPECT_EQ(text(all->payload), "all") << "alice got the packet meant for bob";
  EXPECT_FALSE(all->participant);
}

TEST_F(LiveKitTest, DataSentJustBeforeLeavingArrivesWhileNoMediaConnectionIsUp) {
  // Every media connection's packets are lost, from its first on: no data channel opens.
  auto& network = webrtc::control::Network::instance();
  std::mutex lock;
  std::set<int> cut;
  network.SetTap([&](int from, int, const std::vector<std::uint8_t>&) {
    {
      std::lock_guard l(lock);
      if (!cut.insert(from).second) return;
    }
    network.Cut(from, true);
  });
  struct Mend {
    std::function<void()> run;
    ~Mend() { run(); }
  } mend{[&] {
    network.SetTap(nullptr);
    std::lock_guard l(lock);
    for (int port : cut) network.Cut(port, false);
  }};
  Client& alice = join("alice");
  Client& bob = join("bob");
  ASSERT_TRUE(run(bob.room->local_participant()->publish_data(
                      DataPacket{bytes("last words"), true, "x", {}}))
                  .ok());
  (void)run(bob.room->close());
  auto got = next<DataReceived>(alice);
  ASSERT_TRUE(got) << "the data waiting for the channel went with the leave";
  EXPECT_EQ(text(got->payload), "last words");
  ASSERT_TRUE(got->participant);
  EXPECT_EQ(got->participant->identity(), "bob");
}

TEST_F(LiveKitTest, AForcedDisconnectArrivesWithItsReason) {
  Client& alice = join("alice");
  const DisconnectReason reasons[] = {DisconnectReason::ParticipantRemoved,
                                      DisconnectReason::RoomDeleted,
                                      DisconnectReason::ServerShutdown, DisconnectReason::AgentError};
  for (DisconnectReason reason : reasons) {
    std::string name(to_string(reason));
    SCOPED_TRACE(name);
    Client& victim = join("victim-" + name);
    server_->disconnect(kRoom, victim.identity, reason);
    auto ev = next<Disconnected>(victim);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->reason, reason);
    EXPECT_EQ(static_cast<int>(ev->reason), static_cast<int>(reason));
    EXPECT_FALSE(async::block_on(victim.events.recv()));
    EXPECT_EQ(victim.room->connection_state(), ConnectionState::Disconnected);
    EXPECT_TRUE(next<ParticipantDisconnected>(alice, from(victim.identity)));
  }
}

TEST_F(LiveKitTest, DisconnectReasonsCarryLiveKitsNumbersAndNames) {
  const std::pair<int, const char*> table[] = {
      {0, "UnknownReason"},     {1, "ClientInitiated"},   {2, "DuplicateIdentity"},
      {3, "ServerShutdown"},    {4, "ParticipantRemoved"}, {5, "RoomDeleted"},
      {6, "StateMismatch"},     {7, "JoinFailure"},       {8, "Migration"},
      {9, "SignalClose"},       {10, "RoomClosed"},       {11, "UserUnavailable"},
      {12, "UserRejected"},     {13, "SipTrunkFailure"},  {14, "ConnectionTimeout"},
      {15, "MediaFailure"},     {16, "AgentError"},
  };
  for (auto [value, name] : table) {
    SCOPED_TRACE(name);
    EXPECT_EQ(to_string(disconnect_reason_from(value)), name);
  }
  EXPECT_EQ(disconnect_reason_from(17), DisconnectReason::UnknownReason);
}

TEST_F(LiveKitTest, ASecondJoinWithTheSameIdentityReplacesTheFirst) {
  Client& first = join("alice");
  Client& bob = join("bob");
  std::string old_sid = first.room->local_participant()->sid();
  Client& second = join("alice");
  auto kicked = next<Disconnected>(first);
  ASSERT_TRUE(kicked);
  EXPECT_EQ(kicked->reason, DisconnectReason::DuplicateIdentity);
  EXPECT_TRUE(next<ParticipantDisconnected>(bob, from("alice")));
  auto back = next<ParticipantConnected>(bob, from("alice"));
  ASSERT_TRUE(back);
  EXPECT_NE(back->participant->sid(), old_sid);
  EXPECT_EQ(back->participant->sid(), second.room->local_participant()->sid());
  ASSERT_EQ(server_->room(kRoom)->participants.size(), 2u);
}

TEST_F(LiveKitTest, AReconnectingClientResumesWithItsState) {
  Client& alice = join("alice");
  Client& bob = join("bob");
  std::string sid = alice.room->local_participant()->sid();
  ASSERT_TRUE(run(alice.room->local_participant()->set_attributes({{"a", "1"}})).ok());

  server_->set_rule(Op::Resume, Rule{.answer = Answer::Hold, .times = 1});
  server_->force_reconnect(kRoom, "alice");
  EXPECT_THAT(names_until<Reconnecting>(alice),
              ::testing::IsSupersetOf({"connection_state_changed", "reconnecting"}));
  notice(Notice::Kind::Held, "alice");
  EXPECT_EQ(alice.room->connection_state(), ConnectionState::Reconnecting);

  // What happens while alice is away reaches her with the resumed state.
  ASSERT_TRUE(run(bob.room->local_participant()->set_attributes({{"fenla.away", "1"}})).ok());
  server_->release(Op::Resume);
  auto changed = next<ParticipantAttributesChanged>(alice, from("bob"));
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->changed_attributes, (Attributes{{"fenla.away", "1"}}));
  EXPECT_THAT(names_until<ConnectionStateChanged>(alice), ElementsAre("reconnected", "connection_state_changed"));
  EXPECT_EQ(alice.room->connection_state(), ConnectionState::Connected);
  EXPECT_EQ(alice.room->local_participant()->sid(), sid);
  EXPECT_EQ(alice.room->local_participant()->attributes(), (Attributes{{"a", "1"}}));

  // Bob never saw alice leave, and the two still talk both ways.
  ASSERT_TRUE(run(alice.room->local_participant()->publish_data(DataPacket{bytes("back"), true, "t", {}})).ok());
  auto seen = names_until<DataReceived>(bob);
  EXPECT_THAT(seen, ::testing::Not(::testing::Contains("participant_disconnected")));
  ASSERT_TRUE(run(bob.room->local_participant()->publish_data(DataPacket{bytes("hi"), true, "t", {}})).ok());
  auto hi = next<DataReceived>(alice);
  ASSERT_TRUE(hi);
  EXPECT_EQ(text(hi->payload), "hi");
}

// The server never saw an answer to alice's first publisher offer go out before her signal
// socket was lost: that offer is never answered, and the resume's ICE restart offers again
// rather than wait for it, so what she sends then reaches bob.
TEST_F(LiveKitTest, AnOfferLostWithTheSignalSocketIsMadeAgainOnResume) {
  server_->set_rule(Op::Offer, Rule{.answer = Answer::Hold, .times = 1});
  Client& alice = join("alice");
  notice(Notice::Kind::Held, "alice");
  Client& bob = join("bob");
  server_->force_reconnect(kRoom, "alice");
  ASSERT_TRUE(next<Reconnected>(alice));
  ASSERT_TRUE(run(alice.room->local_participant()->publish_data(DataPacket{bytes("back"), true, "t", {}})).ok());
  auto back = next<DataReceived>(bob);
  ASSERT_TRUE(back);
  EXPECT_EQ(text(back->payload), "back");
}

// A server that no longer knows the session (it restarted) refuses the resume: the client joins
// again as the same identity, unless that join is refused too.
TEST_F(LiveKitTest, AResumeTheServerRefusesJoinsAgainUnlessThatIsRefusedToo) {
  struct Case {
    const char* identity;
    std::optional<Rule> join;
    std::optional<DisconnectReason> ends;
  };
  const Case cases[] = {
      {"alice", std::nullopt, std::nullopt},
      {"bob", Rule{Answer::Refuse, 403, "forbidden", 1}, DisconnectReason::JoinFailure},
      {"carol", Rule{Answer::Refuse, 401, "removed", 1}, DisconnectReason::JoinFailure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.identity);
    Client& client = join(c.identity);
    std::string sid = client.room->local_participant()->sid();
    server_->set_rule(Op::Resume, Rule{.answer = Answer::Refuse, .status = 404, .times = 1});
    if (c.join) server_->set_rule(Op::Join, *c.join);
    server_->force_reconnect(kRoom, c.identity);
    if (c.ends) {
      auto ev = next<Disconnected>(client);
      ASSERT_TRUE(ev);
      EXPECT_EQ(ev->reason, *c.ends);
      EXPECT_FALSE(async::block_on(client.events.recv())) << "events after Disconnected";
    } else {
      auto seen = names_until<Reconnected>(client);
      EXPECT_THAT(seen, ::testing::Contains("reconnecting"));
      EXPECT_THAT(seen, ::testing::Not(::testing::Contains("disconnected")));
      EXPECT_EQ(client.room->connection_state(), ConnectionState::Connected);
      EXPECT_NE(client.room->local_participant()->sid(), sid) << "a new session has a new sid";
      auto room = server_->room(kRoom);
      ASSERT_TRUE(room);
      int seen_as = 0;
      for (const auto& p : room->participants) seen_as += p.identity == c.identity;
      EXPECT_EQ(seen_as, 1);
    }
    server_->clear_rules();
  }
}

TEST_F(LiveKitTest, BadTokensAreRefusedWithHttp401) {
  std::string url = server_->url();
  struct Case {
    const char* name;
    std::string url;
    std::string token;
    SignalError::Kind kind;
    std::optional<int> status;
  };
  const Case cases[] = {
      {"another secret", url, sim::livekit::mint_token("not-the-secret", kRoom, "eve", "Eve", std::chrono::seconds(600)),
       SignalError::Kind::Client, 401},
      {"expired", url, token_for("eve", kRoom, std::chrono::seconds(-60)), SignalError::Kind::Client, 401},
      {"for another room", url + "/another-room", token_for("eve"), SignalError::Kind::Client, 401},
      {"tampered", url, token_for("eve").insert(40, "x"), SignalError::Kind::Client, 401},
      {"not a token", url, "not a token!", SignalError::Kind::InvalidToken, std::nullopt},
      {"tls url", "wss://127.0.0.1:1", token_for("eve"), SignalError::Kind::NoTransport, std::nullopt},
      {"no scheme", "127.0.0.1", token_for("eve"), SignalError::Kind::InvalidUrl, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = try_join(c.url, c.token, RoomOptions{.join_retries = 0});
    ASSERT_FALSE(r.ok());
    const auto* e = r.error().as<SignalError>();
    ASSERT_TRUE(e) << r.error().to_string();
    EXPECT_EQ(e->kind, c.kind);
    EXPECT_EQ(e->status, c.status);
  }
  EXPECT_FALSE(server_->room(kRoom)) << "a refused join created the room";
  // The room in the URL may match the token's.
  auto ok = try_join(url + "/" + kRoom, token_for("eve"));
  EXPECT_TRUE(ok.ok());
  if (ok.ok()) (void)run(ok->first->close());
}

TEST_F(LiveKitTest, JoinRefusalsCarryTheStatusAndOnlyPassingOnesAreRetried) {
  struct Case {
    const char* name;
    Rule rule;
    int retries;
    bool joins;
    std::optional<int> status;
    SignalError::Kind kind;
  };
  const Case cases[] = {
      {"403 is final", {Answer::Refuse, 403, "forbidden", 1}, 3, false, 403, SignalError::Kind::Client},
      {"404 is final", {Answer::Refuse, 404, "no room", 1}, 3, false, 404, SignalError::Kind::Client},
      {"429 is retried", {Answer::Refuse, 429, "slow down", 1}, 3, true, {}, {}},
      {"503 is retried", {Answer::Refuse, 503, "busy", 2}, 3, true, {}, {}},
      {"500 without retries", {Answer::Refuse, 500, "oops", -1}, 0, false, 500, SignalError::Kind::Server},
      {"a dropped join", {Answer::Drop, 0, "", -1}, 0, false, std::nullopt, SignalError::Kind::Closed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->set_rule(Op::Join, c.rule);
    auto r = try_join(server_->url(), token_for("eve"), RoomOptions{.join_retries = c.retries});
    server_->clear_rules();
    ASSERT_EQ(r.ok(), c.joins) << (r.ok() ? "joined" : r.error().to_string());
    if (r.ok()) {
      (void)run(r->first->close());
      continue;
    }
    const auto* e = r.error().as<SignalError>();
    ASSERT_TRUE(e) << r.error().to_string();
    EXPECT_EQ(e->kind, c.kind);
    EXPECT_EQ(e->status, c.status);
  }
}

TEST_F(LiveKitTest, AnUnreachableServerIsASignallingFailure) {
  std::string url = server_->url();
  server_.reset();
  auto r = try_join(url, token_for("eve"), RoomOptions{.join_retries = 1});
  ASSERT_FALSE(r.ok());
  ASSERT_TRUE(r.error().is<SignalError>()) << r.error().to_string();
  EXPECT_EQ(r.error().as<SignalError>()->kind, SignalError::Kind::Unreachable);
}

TEST_F(LiveKitTest, AJoinWithoutAnswerTimesOutAfterTenSeconds) {
  async::clock::PauseGuard paused;
  server_->set_rule(Op::Join, Rule{.answer = Answer::Hold});
  auto task = runtime()->spawn(Room::connect(server_->url(), token_for("eve"), RoomOptions{.join_retries = 0}));
  notice(Notice::Kind::Held, "eve");
  async::clock::advance(std::chrono::milliseconds(9900));
  EXPECT_FALSE(task.is_finished());
  async::clock::advance(std::chrono::milliseconds(100));
  auto r = async::block_on(std::move(task));
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE(r->ok());
  ASSERT_TRUE(r->error().is<SignalError>()) << r->error().to_string();
  EXPECT_EQ(r->error().as<SignalError>()->kind, SignalError::Kind::Timeout);
  server_->clear_rules();
  server_->release(Op::Join);
}

TEST_F(LiveKitTest, RoomMetadataAndActiveSpeakersFromTheServer) {
  Client& alice = join("alice");
  Client& bob = join("bob");
  server_->set_room_metadata(kRoom, "weekly");
  auto meta = next<RoomMetadataChanged>(alice);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->old_metadata, "");
  EXPECT_EQ(meta->metadata, "weekly");
  auto updated = next<RoomUpdated>(alice);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->room.metadata, "weekly");
  EXPECT_EQ(alice.room->metadata(), "weekly");

  server_->set_active_speakers(kRoom, {"bob", "alice"});
  auto speakers = next<ActiveSpeakersChanged>(alice);
  ASSERT_TRUE(speakers);
  ASSERT_EQ(speakers->speakers.size(), 2u);
  EXPECT_EQ(speakers->speakers[0]->identity(), "bob");
  EXPECT_FALSE(speakers->speakers[0]->is_local());
  EXPECT_EQ(speakers->speakers[1]->identity(), "alice");
  EXPECT_TRUE(speakers->speakers[1]->is_local());
  server_->set_active_speakers(kRoom, {});
  auto none = next<ActiveSpeakersChanged>(bob, [](const auto& e) { return e.speakers.empty(); });
  EXPECT_TRUE(none);
}

}  // namespace
}  // namespace livekit_test
