// Whole calls: engines joined to one room on an in-process media server.
#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "apple/av_foundation.h"
#include "base/log.h"
#include "fenla_core/engine.h"
#include "sim_livekit/server.h"
#include "sim_livekit/token.h"
#include "engine/fixture.h"

namespace fenla_core {
namespace {

using namespace std::chrono_literals;
namespace async = base::async;
namespace sim = ::sim::livekit;
using namespace testing_support;

constexpr const char* kRoom = "team";

class CallTest : public RoomTest {
 protected:
  void TearDown() override {
    peers_.clear();
    RoomTest::TearDown();
  }

  JoinInfo join_info(const std::string& identity, std::optional<std::string> poke_key = {},
                     const std::string& room = kRoom) {
    return JoinInfo{server_->url(),
                    sim::mint_token(kSecret, room, identity, identity + " name", 1h), room,
                    identity, std::move(poke_key)};
  }

  Member& add_peer(const std::string& identity) {
    auto made = Engine::create();
    EXPECT_TRUE(made.ok());
    auto [engine, rx] = std::move(made).value();
    peers_.push_back(std::make_unique<Member>(Member{std::move(engine), std::move(rx), identity, {}}));
    return *peers_.back();
  }

  // A peer connected to the room, its Connected event received.
  Member& join(const std::string& identity, std::optional<std::string> poke_key = {}) {
    Member& p = add_peer(identity);
    p.engine->connect(join_info(identity, std::move(poke_key)));
    p.expect<event::Connected>();
    return p;
  }

  std::string attribute_on_server(const std::string& identity, const std::string& key) {
    auto room = server_->room(kRoom);
    if (!room) return "<no room>";
    for (const auto& p : room->participants) {
      if (p.identity != identity) continue;
      auto it = p.attributes.find(key);
      return it == p.attributes.end() ? "" : it->second;
    }
    return "<no participant>";
  }

  void send_poke(const std::string& json, std::vector<std::string> to = {}) {
    ASSERT_TRUE(
        server_->send_data(kRoom, std::vector<uint8_t>(json.begin(), json.end()), "fenla.poke", to)
            .ok());
  }

  std::vector<std::unique_ptr<Member>> peers_;
};

TEST_F(CallTest, TwoEnginesSeeEachOtherJoinWithTheirAttributes) {
  Member& a = join("alice");
  // Bob steps away before his call starts: the flag waits for the call and is announced then.
  Member& b = add_peer("bob");
  b.engine->set_away(true);
  b.engine->connect(join_info("bob"));
  auto connected = b.expect<event::Connected>();
  EXPECT_EQ(connected.present, std::vector<std::string>{"alice"});
  EXPECT_EQ(connected.room_name, kRoom);
  auto joined = b.expect<event::ParticipantJoined>();
  EXPECT_EQ(joined.identity, "alice");
  EXPECT_EQ(joined.name, "alice name");

  EXPECT_EQ(a.expect<event::ParticipantJoined>().identity, "bob");
  // Away is not announced until set_away runs during the call.
  b.engine->set_away(true);
  auto away = a.expect<event::AwayChanged>();
  EXPECT_EQ(away.identity, "bob");
  EXPECT_TRUE(away.away);
  EXPECT_EQ(attribute_on_server("bob", "fenla.away"), "1");
  b.engine->set_away(false);
  EXPECT_FALSE(a.expect<event::AwayChanged>().away);

  // A third participant who joins later sees Bob's attributes right after his ParticipantJoined.
  b.engine->set_away(true);
  a.expect<event::AwayChanged>();
  Member& c = add_peer("carol");
  c.engine->connect(join_info("carol"));
  c.expect<event::Connected>();
  std::vector<std::string> order;
  for (int i = 0; i < 3; ++i) {
    Event e = c.next();
    if (std::holds_alternative<event::ParticipantJoined>(e) ||
        std::holds_alternative<event::AwayChanged>(e)) {
      order.push_back(describe(e));
    } else {
      --i;
    }
  }
  // The participants' order is the room's; Bob's away follows his join.
  auto bob_joined = std::find(order.begin(), order.end(), "Joined bob");
  ASSERT_NE(bob_joined, order.end()) << testing::PrintToString(order);
  ASSERT_NE(bob_joined + 1, order.end());
  EXPECT_EQ(*(bob_joined + 1), "Away bob");
  EXPECT_TRUE(a.engine->was_me("alice"));
  EXPECT_FALSE(a.engine->was_me("bob"));
}

TEST_F(CallTest, OnlyServerSidePokesWithThisCallsKeyArrive) {
  Member& a = join("alice", "key-a");
  Member& b = join("bob", "key-b");
  a.expect<event::ParticipantJoined>();
  // Ignored: another member's key, a bad field, and a packet a participant sent.
  send_poke(R"({"type":"poke","room":"r1","room_name":"Design","from":"Bob","at":1,"key":"key-b"})",
            {"alice"});
  send_poke(R"({"type":"poke","room":"r1","room_name":"Design","from":"Bob","at":-1,"key":"key-a"})");
  livekit::DataPacket forged;
  std::string forged_json =
      R"({"type":"poke","room":"r9","room_name":"Fake","from":"Bob","at":3,"key":"key-a"})";
  forged.payload.assign(forged_json.begin(), forged_json.end());
  forged.topic = "fenla.poke";
  {
    auto lock = b.engine->state()->lock();
    auto room = b.engine->state()->get(lock).room;
    lock.unlock();
    ASSERT_TRUE(async::block_on(room->local_participant()->publish_data(forged)).ok());
  }
  // The first poke event Alice sees is the valid one that follows.
  send_poke(R"({"type":"poke","room":"r2","room_name":"Design","from":"Bob","at":7,"key":"key-a"})");
  auto poked = a.expect<event::Poked>();
  EXPECT_EQ(poked.room, "r2") << testing::PrintToString(a.history());
  EXPECT_EQ(poked.room_name, "Design");
  EXPECT_EQ(poked.from, "Bob");
  EXPECT_EQ(poked.at, 7u);
  send_poke(R"({"type":"over","room":"r2","at":8,"key":"key-a"})");
  auto over = a.expect<event::PokeOver>();
  EXPECT_EQ(over.room, "r2");
  EXPECT_EQ(over.at, 8u);
  // Bob's own poke reaches Bob only.
  send_poke(R"({"type":"over","room":"r5","at":9,"key":"key-b"})");
  EXPECT_EQ(b.expect<event::PokeOver>().room, "r5");
}

TEST_F(CallTest, AForcedDisconnectTellsWhetherToRejoin) {
  struct Case {
    livekit::DisconnectReason reason;
    const char* name;
    bool rejoin;
  } cases[] = {
      {livekit::DisconnectReason::ServerShutdown, "ServerShutdown", true},
      {livekit::DisconnectReason::ParticipantRemoved, "ParticipantRemoved", false},
      {livekit::DisconnectReason::RoomDeleted, "RoomDeleted", false},
      {livekit::DisconnectReason::MediaFailure, "MediaFailure", true},
      {livekit::DisconnectReason::AgentError, "AgentError", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string who = "p" + std::to_string(n++);
    Member& p = join(who);
    server_->disconnect(kRoom, who, c.reason);
    auto d = p.expect<event::Disconnected>();
    EXPECT_EQ(d.reason, c.name);
    EXPECT_EQ(d.rejoin, c.rejoin);
    // The call ends by itself right after its last event: the state no longer holds a room.
    async::clock::wait_idle();
    auto lock = p.engine->state()->lock();
    EXPECT_EQ(p.engine->state()->get(lock).room, nullptr);
  }
}

TEST_F(CallTest, AReconnectAnnouncesTheAttributesAgain) {
  Member& a = join("alice");
  Member& b = join("bob");
  a.expect<event::ParticipantJoined>();
  b.engine->set_away(true);
  a.expect<event::AwayChanged>();
  auto notices = server_->watch();
  server_->force_reconnect(kRoom, "bob");
  // After the resume the away attribute is set again by Bob's engine.
  bool resumed = false;
  for (;;) {
    auto n = recv_within(notices, "bob's attribute update after his resume");
    ASSERT_TRUE(n.has_value());
    if (n->kind == sim::Notice::Kind::Resumed && n->identity == "bob") resumed = true;
    if (resumed && n->kind == sim::Notice::Kind::Answered && n->op == sim::Op::UpdateParticipant &&
        n->identity == "bob") {
      break;
    }
  }
  EXPECT_EQ(attribute_on_server("bob", "fenla.away"), "1");
  EXPECT_FALSE(b.engine->reconnecting());
}

// The media server killed in the middle of a call and started again on its port: both engines
// are back in the call without a Disconnected, each with the other once, and what they announced
// is known to the new server.
TEST_F(CallTest, AMediaServerRestartedMidCallHasBothEnginesBack) {
  Member& a = join("alice");
  Member& b = join("bob");
  a.expect<event::ParticipantJoined>();
  b.engine->set_away(true);
  a.expect<event::AwayChanged>();
  const uint16_t port = server_->port();
  server_.reset();
  ASSERT_TRUE(eventually([&] { return a.engine->reconnecting() && b.engine->reconnecting(); }));
  server_ = std::move(sim::MediaServer::start({.secret = kSecret, .port = port})).value();
  auto both_back = [&] {
    auto room = server_->room(kRoom);
    return room && room->participants.size() == 2 && !a.engine->reconnecting() &&
           !b.engine->reconnecting();
  };
  ASSERT_TRUE(eventually(both_back));
  EXPECT_TRUE(eventually([&] { return attribute_on_server("bob", "fenla.away") == "1"; }));
  for (Member* m : {&a, &b}) {
    // The other may come back after this one did.
    EXPECT_TRUE(eventually([&] {
      auto room = m->room();
      return room && room->remote_participants().size() == 1;
    })) << m->identity << " does not see the other back";
    // Nothing told the interface the call ended.
    for (;;) {
      using Status = EventReceiver::TryRecv;
      Status status = Status::kEmpty;
      auto e = m->events.try_recv(&status);
      if (!e) break;
      EXPECT_FALSE(std::holds_alternative<event::Disconnected>(*e)) << m->identity;
    }
  }
}

TEST_F(CallTest, ANewerConnectOvertakesAnOlderOneStillJoining) {
  server_->set_rule(sim::Op::Join, {.answer = sim::Answer::Hold, .times = 1});
  auto notices = server_->watch();
  Member& a = add_peer("alice");
  a.engine->connect(join_info("alice"));
  for (;;) {
    auto n = recv_within(notices, "the server holding alice's join");
    ASSERT_TRUE(n.has_value());
    if (n->kind == sim::Notice::Kind::Held) break;
  }
  a.engine->connect(join_info("alice-2"));
  auto connected = a.expect<event::Connected>();
  EXPECT_EQ(connected.identity, "alice-2");
  server_->release(sim::Op::Join);
  // The older connection closes itself without a word; the newer one stays the call's room.
  for (;;) {
    auto n = recv_within(notices, "alice's overtaken connection leaving");
    ASSERT_TRUE(n.has_value());
    if (n->kind == sim::Notice::Kind::Left && n->identity == "alice") break;
  }
  auto lock = a.engine->state()->lock();
  ASSERT_NE(a.engine->state()->get(lock).room, nullptr);
  EXPECT_EQ(a.engine->state()->get(lock).room->local_participant()->identity(), "alice-2");
  lock.unlock();
  for (const auto& e : a.seen) {
    auto* c = std::get_if<event::Connected>(&e);
    EXPECT_TRUE(!c || c->identity == "alice-2") << "the overtaken connection reported itself";
  }
}

TEST_F(CallTest, ANewerConnectWhileTheCallRunsIsNotLost) {
  Member& a = join("alice");
  server_->set_rule(sim::Op::Join, {.answer = sim::Answer::Hold, .times = 1});
  auto notices = server_->watch();
  a.engine->connect(join_info("alice-2"));
  for (;;) {
    auto n = recv_within(notices, "the server holding alice-2's join");
    ASSERT_TRUE(n.has_value());
    if (n->kind == sim::Notice::Kind::Held) break;
  }
  // The old call's loop meets an event and gives way while the new join is still held.
  join("bob");
  server_->release(sim::Op::Join);
  auto connected = a.expect<event::Connected>();
  EXPECT_EQ(connected.identity, "alice-2") << testing::PrintToString(a.history());
  auto lock = a.engine->state()->lock();
  ASSERT_NE(a.engine->state()->get(lock).room, nullptr);
  EXPECT_EQ(a.engine->state()->get(lock).room->local_participant()->identity(), "alice-2");
}

TEST_F(CallTest, LeavingEndsTheCallAndAFreshCallStartsClean) {
  Member& a = join("alice");
  Member& b = join("bob");
  b.expect<event::MicrophoneChanged>();
  a.expect<event::ParticipantJoined>();
  b.engine->set_mic_enabled(false);
  EXPECT_FALSE(b.expect<event::MicrophoneChanged>().on);
  auto notices = server_->watch();
  b.engine->disconnect();
  b.engine->disconnect();  // leaving twice is harmless
  ASSERT_TRUE(completes_within(b.engine->runtime(), b.engine->closed(), "bob's call teardown"));
  EXPECT_EQ(a.expect<event::ParticipantLeft>().identity, "bob");
  {
    auto lock = b.engine->state()->lock();
    const State& s = b.engine->state()->get(lock);
    EXPECT_EQ(s.room, nullptr);
    EXPECT_FALSE(s.mic_muted);
    EXPECT_FALSE(s.away);
  }
  // The next call's microphone starts unmuted whatever the last one ended with.
  b.engine->connect(join_info("bob"));
  b.expect<event::Connected>();
  EXPECT_TRUE(b.expect<event::MicrophoneChanged>().on);
}

TEST_F(CallTest, AMuteWishedBeforeTheCallAppliesToItsMicrophone) {
  Member& a = add_peer("alice");
  a.engine->set_mic_enabled(false);
  a.engine->connect(join_info("alice"));
  a.expect<event::Connected>();
  EXPECT_FALSE(a.expect<event::MicrophoneChanged>().on);
  auto room = server_->room(kRoom);
  ASSERT_TRUE(room.has_value());
  ASSERT_EQ(room->participants.size(), 1u);
  ASSERT_EQ(room->participants[0].tracks.size(), 1u);
  EXPECT_TRUE(room->participants[0].tracks[0].muted);
  for (const auto& e : a.seen) {
    auto* m = std::get_if<event::MicrophoneChanged>(&e);
    EXPECT_TRUE(!m || !m->on) << "the microphone was reported on";
  }
}

TEST_F(CallTest, WithoutAMicrophoneTheCallStillConnects) {
  struct Case {
    const char* name;
    const char* variable;
  } cases[] = {{"FENLA_NO_MIC empty", "FENLA_NO_MIC"}, {"former name only", "LARKMOOT_NO_MIC"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv(c.variable, "", 1);
    EXPECT_TRUE(no_mic());
    apple::control::set_status(apple::AVMediaTypeAudio, apple::AVAuthorizationStatusNotDetermined);
    base::log::Capture log("trace");
    const std::string who = "quiet" + std::to_string(n++);
    Member& m = add_peer(who);
    // An earlier test's call may still be releasing its device on its teardown thread.
    ASSERT_TRUE(eventually([] { return livekit::PlatformAudio::live_devices() == 0; }))
        << "an earlier call kept its device";
    m.engine->connect(join_info(who));
    // Connected comes first: no prompt, no problem.
    EXPECT_TRUE(std::holds_alternative<event::Connected>(m.next())) << testing::PrintToString(
        m.history());
    EXPECT_TRUE(log.contains(base::log::Level::warn, "fenla_core",
                             "FENLA_NO_MIC set: no microphone, no speaker"));
    EXPECT_EQ(livekit::PlatformAudio::live_devices(), 0) << "a device was acquired";
    EXPECT_EQ(apple::control::prompts(apple::AVMediaTypeAudio), 0);
    async::clock::wait_idle();
    auto room = server_->room(kRoom);
    ASSERT_TRUE(room.has_value());
    for (const auto& p : room->participants) {
      if (p.identity == who) {
        EXPECT_TRUE(p.tracks.empty()) << "a microphone was published";
      }
    }
    // The round's call ends before the environment changes again: a call's threads read it (NSS
    // does as it starts), and setenv is not safe beside a getenv on another thread.
    m.engine->disconnect();
    ASSERT_TRUE(completes_within(m.engine->runtime(), m.engine->closed(), "the round's call"));
    ::unsetenv(c.variable);
  }
  EXPECT_FALSE(no_mic());
}

// ---------------------------------------------------------------------------------------------
// Traffic

TEST_F(CallTest, SubscriberStatisticsAreAskedForOnlyWhenASubscribingConnectionExists) {
  struct Row {
    const char* name;
    bool single_peer_connection;
    bool subscriber;
  } rows[] = {{"a publishing and a subscribing connection", false, true},
              {"one connection for both ways", true, false}};
  auto rt = std::move(async::Runtime::build({.name = "traffic-test", .workers = 1})).value();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    server_ = std::move(sim::MediaServer::start(
                            {.secret = kSecret, .single_peer_connection = row.single_peer_connection}))
                  .value();
    auto connected = rt->block_on(livekit::Room::connect(
        server_->url(), sim::mint_token(kSecret, kRoom, "meter", "meter", 1h), {}));
    ASSERT_TRUE(connected.ok());
    ASSERT_TRUE(connected->ok()) << connected->error().to_string();
    auto room = (*connected)->first;
    auto stats = std::make_shared<RoomStats>(room);
    EXPECT_EQ(stats->has_subscriber(), row.subscriber);

    // Either way what the call received is counted, once: the media connections receive from
    // their first checks on, which a sample sees soon after the join.
    traffic::Meter meter;
    bool sampled = false;
    EXPECT_TRUE(eventually([&] {
      auto applied = rt->block_on(traffic::collect(
          stats, traffic::kSampleLimit,
          [&](const std::optional<std::string>& sid, const traffic::Stats& publisher,
              const traffic::Stats& subscriber) { meter.observe(sid, publisher, subscriber); }));
      sampled = sampled || (applied.ok() && *applied);
      return !meter.connections().empty() && meter.connections()[0].received_bytes > 0;
    })) << "nothing the connections received was counted";
    ASSERT_TRUE(sampled) << "no sample was taken";
    ASSERT_EQ(meter.connections().size(), 1u);
    (void)rt->block_on(room->close());
  }
}

// ---------------------------------------------------------------------------------------------
// Microphone permission

struct PermissionCase {
  const char* name;
  apple::control::Answer answer;
  bool prompt_answered;  // whether the call goes on without the test's help
  bool problem;
  bool microphone;
};

class MicrophonePermission : public CallTest, public testing::WithParamInterface<PermissionCase> {};

TEST_P(MicrophonePermission, PromptsAndReportsAsTheUserAnswered) {
  const auto& c = GetParam();
  apple::control::set_status(apple::AVMediaTypeAudio, apple::AVAuthorizationStatusNotDetermined);
  apple::control::answer_prompts(apple::AVMediaTypeAudio, c.answer);
  Member& a = add_peer("alice");
  a.engine->connect(join_info("alice"));
  EXPECT_EQ(a.next().index(), Event(event::PermissionPrompt{0}).index())
      << "the interface must hear of the prompt before the system shows it";
  if (!c.prompt_answered) {
    // The event goes out just before the system shows its prompt.
    EXPECT_TRUE(eventually([] { return apple::control::prompts(apple::AVMediaTypeAudio) == 1; }))
        << "the system prompt was never shown";
    apple::control::release_held(true);
  }
  if (c.problem) {
    auto problem = a.expect<event::Problem>();
    EXPECT_EQ(problem.message,
              "microphone access is off, so others can't hear you. Allow it in System Settings "
              "→ Privacy & Security → Microphone, then rejoin");
  }
  a.expect<event::Connected>();
  if (c.microphone) {
    EXPECT_TRUE(a.expect<event::MicrophoneChanged>().on);
  }
  // Nothing more is published when the microphone was refused.
  auto room = server_->room(kRoom);
  ASSERT_TRUE(room.has_value());
  if (!c.microphone) {
    for (const auto& p : room->participants) EXPECT_TRUE(p.tracks.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, MicrophonePermission,
    testing::Values(PermissionCase{"granted", apple::control::Answer::kYes, true, false, true},
                    PermissionCase{"denied", apple::control::Answer::kNo, true, true, false},
                    PermissionCase{"late", apple::control::Answer::kLate, false, false, true},
                    PermissionCase{"dropped", apple::control::Answer::kDrop, true, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CallTest, AnUnansweredPromptHoldsTheCallUntilTheEngineGoes) {
  apple::control::set_status(apple::AVMediaTypeAudio, apple::AVAuthorizationStatusNotDetermined);
  apple::control::answer_prompts(apple::AVMediaTypeAudio, apple::control::Answer::kNever);
  Member& a = add_peer("alice");
  a.engine->connect(join_info("alice"));
  EXPECT_TRUE(std::holds_alternative<event::PermissionPrompt>(a.next()));
  async::clock::wait_idle();
  EXPECT_FALSE(server_->room(kRoom).has_value()) << "joined without an answer";
  a.engine.reset();
  EXPECT_TRUE(threads_gone("fenla-engine"));
  EXPECT_TRUE(ends_within(a.events)) << "an event after the prompt, or the channel stayed open";
}

// ---------------------------------------------------------------------------------------------
// Dropping the engine

TEST_F(CallTest, DroppingANeverConnectedEngineLeavesNoThread) {
  {
    auto made = Engine::create();
    ASSERT_TRUE(made.ok());
    // The workers name themselves as they start.
    EXPECT_TRUE(eventually([] { return threads_named("fenla-engine") == 2; }))
        << threads_named("fenla-engine") << " engine workers";
  }
  EXPECT_TRUE(threads_gone("fenla-engine"));
  EXPECT_TRUE(threads_gone("fenla-close"));
}

TEST_F(CallTest, ATeardownThatNeverEndsIsGivenThreeSeconds) {
  base::log::Capture log("trace");
  // The call is set up in real time (its connections wait on the network and their own timers);
  // the teardown runs on the paused clock.
  Member& a = join("alice");
  async::clock::PauseGuard paused;
  // A teardown that never completes, as a room that never answers the leave would leave, and a
  // task that would run forever.
  auto [never_tx, never_rx] = async::oneshot::channel<async::Unit>();
  auto stuck = a.engine->runtime().spawn([](async::oneshot::Receiver<async::Unit> rx)
                                             -> async::Task<void> { co_await rx; }(
                                             std::move(never_rx)));
  {
    auto lock = a.engine->state()->lock();
    a.engine->state()->get(lock).teardowns.emplace_back(std::move(stuck));
  }
  auto [held_tx, held_rx] = async::oneshot::channel<async::Unit>();
  (void)a.engine->task_registry().spawn([](async::oneshot::Receiver<async::Unit> rx)
                                            -> async::Task<void> { co_await rx; }(
                                            std::move(held_rx)));
  a.engine.reset();
  async::clock::wait_idle();
  async::clock::advance(2999ms);
  EXPECT_FALSE(log.contains(base::log::Level::warn, "fenla_core", "leaving the room timed out"));
  EXPECT_FALSE(held_tx.is_closed());
  async::clock::advance(1ms);
  // The workers go last, once the teardown has cancelled and drained the tasks.
  EXPECT_TRUE(threads_gone("fenla-engine"));
  EXPECT_TRUE(log.contains(base::log::Level::warn, "fenla_core", "leaving the room timed out"));
  EXPECT_TRUE(held_tx.is_closed()) << "the registered task was not cancelled";
  EXPECT_TRUE(threads_gone("fenla-close"));
}

}  // namespace
}  // namespace fenla_core
