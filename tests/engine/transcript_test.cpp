// One transcriber for the whole call: engines in one room on the in-process media server start,
// hand over and stop the transcript, and every participant sees the same lines.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "apple/av_foundation.h"
#include "base/log.h"
#include "fenla_core/claims.h"
#include "fenla_core/engine.h"
#include "sim_livekit/server.h"
#include "sim_livekit/token.h"
#include "engine/fixture.h"

namespace fenla_core {
namespace {

using namespace std::chrono_literals;
namespace async = base::async;
namespace sim = ::sim::livekit;
using fenla_protocol::TranscriptLine;
using namespace testing_support;
using fenla_protocol::TranscriptMessage;

constexpr const char* kStandupRoom = "standup";

// "by/id text" of a line as a participant shows it.
std::string shown(const event::TranscriptLine& l) {
  return l.by + "/" + std::to_string(l.line.id) + " " + l.line.text + (l.relayed ? " relayed" : "");
}

// The recogniser of one Mac, spoken through by the test: lines said here reach the engine exactly
// where a real recogniser's lines would.
class Speech : public std::enable_shared_from_this<Speech> {
 public:
  // The engine's way of starting a recogniser; it keeps this alive while the engine may call it.
  transcribe::Start starter() {
    return [self = shared_from_this()](transcribe::Config config, transcribe::OnLine on_line) {
      return self->start(std::move(config), std::move(on_line));
    };
  }

  // What the recogniser does when the engine starts it.
  base::Result<std::unique_ptr<transcribe::Transcriber>> start(transcribe::Config config,
                                                               transcribe::OnLine on_line) {
    std::function<void()> hook;
    {
      std::lock_guard lock(m_);
      configs_.push_back(config);
      hook = std::move(on_start_);
      on_start_ = nullptr;
    }
    if (hook) hook();
    std::lock_guard lock(m_);
    if (fail_) {
      auto message = std::move(*fail_);
      fail_.reset();
      return base::Error(message);
    }
    voice_ = std::make_shared<Voice>(std::move(on_line));
    return std::unique_ptr<transcribe::Transcriber>(std::make_unique<Handle>(voice_));
  }

  // The recogniser hears a line (interim unless done).
  void say(uint64_t id, const std::string& speaker, const std::string& text, bool done = true) {
    std::shared_ptr<Voice> voice;
    {
      std::lock_guard lock(m_);
      voice = voice_;
    }
    ASSERT_NE(voice, nullptr) << "no recogniser was started";
    voice->say(transcribe::Line{.speaker = speaker,
                                .text = text,
                                .at = std::chrono::system_clock::now(),
                                .id = id,
                                .done = done});
  }

  void fail_next_start(std::string message) {
    std::lock_guard lock(m_);
    fail_ = std::move(message);
  }
  // Runs `hook` on the blocking pool inside the next start, as the model loads.
  void while_loading(std::function<void()> hook) {
    std::lock_guard lock(m_);
    on_start_ = std::move(hook);
  }
  bool stopped() const {
    std::lock_guard lock(m_);
    return voice_ && voice_->stopped();
  }
  std::vector<transcribe::Config> configs() const {
    std::lock_guard lock(m_);
    return configs_;
  }

 private:
  class Voice {
   public:
    explicit Voice(transcribe::OnLine on_line) : on_line_(std::move(on_line)) {}
    void say(transcribe::Line line) {
      transcribe::OnLine call;
      {
        std::lock_guard lock(m_);
        call = on_line_;
      }
      if (call) call(std::move(line));
    }
    void stop() {
      std::lock_guard lock(m_);
      on_line_ = nullptr;  // a stopped recogniser lets go of the line sender's queue
      stopped_ = true;
    }
    bool stopped() const {
      std::lock_guard lock(m_);
      return stopped_;
    }

   private:
    mutable std::mutex m_;
    transcribe::OnLine on_line_;
    bool stopped_ = false;
  };
  class Handle final : public transcribe::Transcriber {
   public:
    explicit Handle(std::shared_ptr<Voice> voice) : voice_(std::move(voice)) {}
    void feed(const std::string&, std::vector<float>) override {}
    void stop() override { voice_->stop(); }

   private:
    std::shared_ptr<Voice> voice_;
  };

  mutable std::mutex m_;
  std::shared_ptr<Voice> voice_;
  std::optional<std::string> fail_;
  std::function<void()> on_start_;
  std::vector<transcribe::Config> configs_;
};

// One participant's Mac: its engine, what the engine reported, and its recogniser.
struct Mac : Member {
  Mac(std::unique_ptr<Engine> e, EventReceiver rx, std::string id)
      : Member{std::move(e), std::move(rx), std::move(id), {}} {}
  std::shared_ptr<Speech> speech = std::make_shared<Speech>();

  // A payload on the transcript topic straight from this participant's room, as a Mac that does
  // not follow the rules would send it.
  void publish(const std::string& payload, std::vector<std::string> to = {}) const {
    livekit::DataPacket packet;
    packet.payload.assign(payload.begin(), payload.end());
    packet.topic = std::string(fenla_protocol::kTranscriptTopic);
    packet.destination_identities = std::move(to);
    ASSERT_TRUE(async::block_on(room()->local_participant()->publish_data(std::move(packet))).ok());
  }

  bool transcribing() const {
    auto lock = engine->state()->lock();
    return engine->state()->get(lock).transcribing.has_value();
  }

  KeptLines kept() const {
    auto lock = engine->state()->lock();
    return engine->state()->get(lock).lines;
  }
};

std::string lines_json(const std::vector<TranscriptLine>& lines) {
  return fenla_protocol::write_message(TranscriptMessage::Lines{lines});
}

transcribe::Request own_start() {
  transcribe::Request r;
  r.models_dir = "/models";
  r.model_file = "small-en.gguf";
  r.language = "en";
  return r;
}

class TranscriptTest : public RoomTest {
 protected:
  void TearDown() override {
    macs_.clear();
    RoomTest::TearDown();
  }

  // A Mac in the room, its Connected event received.
  Mac& join(const std::string& identity, const std::string& room = kStandupRoom) {
    auto made = Engine::create();
    EXPECT_TRUE(made.ok());
    auto [engine, rx] = std::move(made).value();
    macs_.push_back(std::make_unique<Mac>(std::move(engine), std::move(rx), identity));
    Mac& mac = *macs_.back();
    {
      auto lock = mac.engine->state()->lock();
      mac.engine->state()->get(lock).start_transcriber = mac.speech->starter();
    }
    mac.engine->connect(JoinInfo{server_->url(),
                                 sim::mint_token(kSecret, room, identity, identity + " name", 1h),
                                 room, identity, std::nullopt});
    mac.expect<event::Connected>();
    return mac;
  }

  // Waits until `mac` has seen each of `others` join.
  static void sees(Mac& mac, std::vector<std::string> others) {
    for (const auto& other : others) {
      mac.expect<event::ParticipantJoined>(
          [&](const event::ParticipantJoined& j) { return j.identity == other; });
    }
  }

  // `mac` transcribes; its claim.
  static uint64_t start(Mac& mac, transcribe::Request request = own_start()) {
    mac.engine->start_transcribing(std::move(request));
    return mac.expect<event::TranscriptionStarted>().claim;
  }

  // Waits until `watcher` has seen `who`'s transcribing attribute become `holder` (none: cleared),
  // if it has not already: it may have come while the test waited for something else.
  static void sees_transcriber(Mac& watcher, const std::string& who,
                               std::optional<std::string> holder) {
    auto match = [&](const event::TranscriberChanged& c) {
      return c.identity == who && c.transcriber == holder;
    };
    for (const auto& e : watcher.seen) {
      if (const auto* c = std::get_if<event::TranscriberChanged>(&e); c && match(*c)) return;
    }
    watcher.expect<event::TranscriberChanged>(match);
  }

  // The next transcript line `mac` shows.
  static std::string next_line(Mac& mac) { return shown(mac.expect<event::TranscriptLine>()); }

  std::string attribute(const std::string& identity, const std::string& key,
                        const std::string& room_name = kStandupRoom) {
    auto room = server_->room(room_name);
    if (!room) return "<no room>";
    for (const auto& p : room->participants) {
      if (p.identity != identity) continue;
      auto it = p.attributes.find(key);
      return it == p.attributes.end() ? "" : it->second;
    }
    return "<no participant>";
  }

  std::vector<std::unique_ptr<Mac>> macs_;
};

TEST_F(TranscriptTest, EveryoneSeesTheTranscribersLinesAndALateJoinerGetsTheHistory) {
  Mac& a = join("alice");
  Mac& b = join("bob");
  sees(a, {"bob"});
  const uint64_t claim = start(a);
  EXPECT_EQ(attribute("alice", kTranscribingKey), "alice@" + std::to_string(claim));
  sees_transcriber(b, "alice", "alice");
  ASSERT_EQ(a.speech->configs().size(), 1u);
  EXPECT_EQ(a.speech->configs()[0].model, "/models/small-en.gguf");
  EXPECT_EQ(a.speech->configs()[0].vad, "/models/silero-vad-v6.2-F32.gguf");
  EXPECT_EQ(a.speech->configs()[0].language, "en");

  a.speech->say(1, "alice", "good morning");
  a.speech->say(2, "bob", "mor", false);
  a.speech->say(2, "bob", "morning all");
  // This Mac shows its own lines as they come, under its own name.
  EXPECT_EQ(next_line(a), "alice/1 good morning");
  EXPECT_EQ(next_line(a), "alice/2 mor");
  EXPECT_EQ(next_line(a), "alice/2 morning all");
  // Every line reaches the others, interim ones included, in the recogniser's order.
  EXPECT_EQ(next_line(b), "alice/1 good morning");
  EXPECT_EQ(next_line(b), "alice/2 mor");
  EXPECT_EQ(next_line(b), "alice/2 morning all");

  // Carol joins late: the final lines so far come to her from the transcriber, in order.
  Mac& c = join("carol");
  EXPECT_EQ(next_line(c), "alice/1 good morning") << testing::PrintToString(c.history());
  EXPECT_EQ(next_line(c), "alice/2 morning all");
  a.speech->say(3, "carol", "hi");
  EXPECT_EQ(next_line(c), "alice/3 hi") << "a history line arrived twice, or an interim one";
  // Everyone keeps the same final lines, so whoever transcribes next can hand them on.
  EXPECT_EQ(next_line(b), "alice/3 hi");
  EXPECT_EQ(b.kept(), a.kept());
  EXPECT_EQ(c.kept(), a.kept());
  ASSERT_EQ(a.kept().size(), 3u);

  // Leaving ends the transcription and its recogniser.
  a.engine->disconnect();
  auto stopped = a.expect<event::TranscriptionStopped>();
  EXPECT_EQ(stopped.by, std::nullopt);
  EXPECT_EQ(stopped.claim, claim);
  EXPECT_FALSE(stopped.handed_over);
  EXPECT_TRUE(a.speech->stopped());
}

TEST_F(TranscriptTest, AHandOverMovesTheTranscriptToTheStrongerClaimAndALateStopFollowsIt) {
  Mac& a = join("alice");
  Mac& b = join("bob");
  Mac& c = join("carol");
  sees(a, {"bob", "carol"});
  const uint64_t claim_a = start(a);
  sees_transcriber(b, "alice", "alice");
  a.speech->say(1, "alice", "first part");
  EXPECT_EQ(next_line(b), "alice/1 first part");
  // Alice's own line, and Carol's copy, may reach their screens after Bob's copy reached his:
  // take them here, or they would stand before Bob's line below.
  EXPECT_EQ(next_line(a), "alice/1 first part");
  EXPECT_EQ(next_line(c), "alice/1 first part");

  // Alice asks Bob to take over; Bob's interface accepts and starts from her announced claim.
  a.engine->ask_to_transcribe("bob", true);
  auto asked = b.expect<event::AskedToTranscribe>();
  EXPECT_EQ(asked.from, "alice");
  EXPECT_TRUE(asked.handover);
  EXPECT_EQ(asked.claim, claim_a);
  b.engine->send_transcript_message("alice", TranscriptMessage::Answer{true});
  auto answered = a.expect<event::AskAnswered>();
  EXPECT_EQ(answered.from, "bob");
  EXPECT_TRUE(answered.accepted);
  transcribe::Request takeover = own_start();
  takeover.handover = transcribe::Request::Handover{"alice", asked.claim};
  const uint64_t claim_b = start(b, takeover);
  EXPECT_GT(claim_b, claim_a) << "a take-over must outrank the claim it takes over";

  // Alice sees the stronger claim and gives the transcript up to Bob.
  auto stopped = a.expect<event::TranscriptionStopped>();
  EXPECT_EQ(stopped.by, "bob");
  EXPECT_EQ(stopped.claim, claim_a);
  EXPECT_TRUE(stopped.handed_over);
  EXPECT_TRUE(a.speech->stopped());
  EXPECT_FALSE(a.transcribing());
  EXPECT_EQ(attribute("alice", kTranscribingKey), "");
  EXPECT_EQ(attribute("bob", kTranscribingKey), "bob@" + std::to_string(claim_b));
  sees_transcriber(c, "bob", "bob");
  sees_transcriber(c, "alice", std::nullopt);

  // Bob's lines reach everyone, and Bob holds Alice's lines for later newcomers.
  b.speech->say(1, "carol", "second part");
  EXPECT_EQ(next_line(c), "bob/1 second part");
  EXPECT_EQ(next_line(a), "bob/1 second part");
  ASSERT_EQ(b.kept().size(), 2u);
  EXPECT_EQ(b.kept()[0].line.text, "first part");

  // Carol still took Alice for the transcriber and asks her to stop: Alice passes it on.
  c.engine->send_transcript_message("alice", TranscriptMessage::Stop{});
  auto passed = b.expect<event::TranscriptionStopped>();
  EXPECT_EQ(passed.by, "alice") << "the stop reached Bob from Alice, who passed it on";
  EXPECT_EQ(passed.claim, claim_b);
  EXPECT_FALSE(passed.handed_over);
  sees_transcriber(c, "bob", std::nullopt);
  // Alice herself reports nothing: nothing of hers was running.
  c.engine->send_transcript_message("alice", TranscriptMessage::Answer{false});
  std::vector<Event> before;
  a.expect<event::AskAnswered>({}, &before);
  for (const auto& e : before) {
    EXPECT_FALSE(std::holds_alternative<event::TranscriptionStopped>(e)) << describe(e);
  }
}

TEST_F(TranscriptTest, TwoStartsAtOnceLeaveExactlyOneTranscriber) {
  struct Case {
    const char* name;
    // A claim Alice already holds and keeps by restarting, instead of one taken from the clock.
    std::optional<uint64_t> alice_holds;
  };
  const Case cases[] = {
      {"both claim now: the greater pair carries on", std::nullopt},
      // Bob sees Alice's stronger claim before he goes live, when no attribute change is left to
      // tell him: his start must notice it itself.
      {"the first to claim holds the stronger claim", uint64_t{1} << 62},
  };
  int n = 0;
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const std::string room = "standup-" + std::to_string(n++);
    Mac& a = join("alice", room);
    Mac& b = join("bob", room);
    Mac& c = join("carol", room);
    sees(a, {"bob", "carol"});
    sees(b, {"carol"});
    transcribe::Request alices = own_start();
    if (row.alice_holds) {
      auto lock = a.engine->state()->lock();
      a.engine->state()->get(lock).own_claim = *row.alice_holds;
      alices.again = true;
    }
    // Both claims reach the server before either is applied, so each start found nobody else;
    // Alice's is applied first.
    auto notices = server_->watch();
    server_->set_rule(sim::Op::UpdateParticipant, {.answer = sim::Answer::Hold, .times = 2});
    auto held = [&](const std::string& who) {
      for (;;) {
        auto notice = recv_within(notices, "the server holding " + who + "'s claim");
        ASSERT_TRUE(notice.has_value());
        if (notice->kind == sim::Notice::Kind::Held && notice->identity == who) return;
      }
    };
    a.engine->start_transcribing(alices);
    held("alice");
    b.engine->start_transcribing(own_start());
    held("bob");
    server_->release(sim::Op::UpdateParticipant);
    const Claim claim_a{a.expect<event::TranscriptionStarted>().claim, "alice"};
    const Claim claim_b{b.expect<event::TranscriptionStarted>().claim, "bob"};
    if (row.alice_holds) {
      EXPECT_EQ(claim_a.number, *row.alice_holds);
    }
    const bool a_wins = outranks(claim_a, claim_b);
    Mac& winner = a_wins ? a : b;
    Mac& loser = a_wins ? b : a;

    auto stopped = loser.expect<event::TranscriptionStopped>();
    EXPECT_EQ(stopped.by, winner.identity);
    EXPECT_EQ(stopped.claim, (a_wins ? claim_b : claim_a).number);
    EXPECT_TRUE(stopped.handed_over);
    // The winner has seen the loser give up, and carries on.
    sees_transcriber(winner, loser.identity, std::nullopt);
    EXPECT_TRUE(winner.transcribing()) << testing::PrintToString(winner.history());
    EXPECT_FALSE(loser.transcribing());
    EXPECT_EQ(attribute(loser.identity, kTranscribingKey, room), "");
    EXPECT_NE(attribute(winner.identity, kTranscribingKey, room), "");
    for (const auto& e : winner.seen) {
      EXPECT_FALSE(std::holds_alternative<event::TranscriptionStopped>(e))
          << "both gave the transcript up";
    }
    // Everyone agrees: the winner's lines are the transcript.
    sees_transcriber(c, loser.identity, std::nullopt);
    winner.speech->say(7, "carol", "one voice");
    EXPECT_EQ(next_line(c), winner.identity + "/7 one voice");
    macs_.clear();
  }
}

TEST_F(TranscriptTest, LinesFromAMacThatDoesNotTranscribeAreDroppedOnceTheGraceIsOver) {
  base::log::Capture log("fenla_core=warn");
  async::clock::PauseGuard paused;
  Mac& a = join("alice");
  Mac& b = join("bob");
  Mac& c = join("carol");
  sees(b, {"carol"});
  start(a);
  sees_transcriber(b, "alice", "alice");
  a.engine->stop_transcribing();
  auto stopped = a.expect<event::TranscriptionStopped>();
  EXPECT_EQ(stopped.by, std::nullopt);
  EXPECT_FALSE(stopped.handed_over);
  sees_transcriber(b, "alice", std::nullopt);

  // Just after the stop, Alice's last lines are still taken (they may have been on their way).
  async::clock::advance(14s);
  a.publish(lines_json({TranscriptLine{5, "alice", 1, "last words", true, std::nullopt}}));
  EXPECT_EQ(next_line(b), "alice/5 last words");

  async::clock::advance(1s);
  // Now Alice is one more participant who does not transcribe, as Carol always was.
  a.publish(lines_json({TranscriptLine{6, "alice", 2, "too late", true, std::nullopt}}));
  c.publish(lines_json({TranscriptLine{1, "carol", 3, "not mine to send", true, std::nullopt}}));
  // An answer from each after its lines shows that Bob has dealt with both: one sender's
  // messages keep their order, two senders' need not.
  a.engine->send_transcript_message("bob", TranscriptMessage::Answer{false});
  c.engine->send_transcript_message("bob", TranscriptMessage::Answer{false});
  std::vector<Event> before;
  std::set<std::string> answered;
  for (int i = 0; i < 2; ++i) answered.insert(b.expect<event::AskAnswered>({}, &before).from);
  EXPECT_EQ(answered, (std::set<std::string>{"alice", "carol"}));
  for (const auto& e : before) {
    EXPECT_FALSE(std::holds_alternative<event::TranscriptLine>(e)) << describe(e);
  }
  EXPECT_TRUE(
      log.contains(base::log::Level::warn, "fenla_core",
                   "transcript lines from a Mac that doesn't transcribe: dropped by=alice"));
  EXPECT_TRUE(
      log.contains(base::log::Level::warn, "fenla_core",
                   "transcript lines from a Mac that doesn't transcribe: dropped by=carol"));
  ASSERT_EQ(b.kept().size(), 1u);
  EXPECT_EQ(b.kept()[0].line.text, "last words");
}

TEST_F(TranscriptTest, NobodyCanSpeakOrClaimInAnotherParticipantsName) {
  base::log::Capture log("fenla_core=warn");
  Mac& a = join("alice");
  Mac& b = join("bob");
  Mac& m = join("mallory");
  sees(a, {"bob", "mallory"});
  sees(b, {"mallory"});
  start(a);
  sees_transcriber(b, "alice", "alice");
  a.speech->say(1, "alice", "the real line");
  EXPECT_EQ(next_line(b), "alice/1 the real line");

  // Mallory's lines in Alice's name count as Mallory's, who does not transcribe: dropped.
  m.publish(lines_json({TranscriptLine{1, "alice", 1, "forged", true, "alice"}}));
  // An ask is the sender's, whatever it carries.
  m.publish(fenla_protocol::write_message(TranscriptMessage::Ask{true, 1}), {"bob"});
  std::vector<Event> before;
  auto asked = b.expect<event::AskedToTranscribe>({}, &before);
  EXPECT_EQ(asked.from, "mallory");
  for (const auto& e : before) {
    EXPECT_FALSE(std::holds_alternative<event::TranscriptLine>(e)) << describe(e);
  }
  EXPECT_TRUE(
      log.contains(base::log::Level::warn, "fenla_core",
                   "transcript lines from a Mac that doesn't transcribe: dropped by=mallory"));

  // A claim written in Alice's name belongs to Mallory, who sets it: Alice hands over to Mallory,
  // not to herself.
  ASSERT_TRUE(
      async::block_on(set_attribute(m.room(), kTranscribingKey, "alice@18446744073709551615"))
          .ok());
  auto stopped = a.expect<event::TranscriptionStopped>();
  EXPECT_EQ(stopped.by, "mallory");
  EXPECT_TRUE(stopped.handed_over);

  // Mallory now transcribes, yet a line passed on in Alice's name never replaces what Alice said.
  sees_transcriber(b, "alice", std::nullopt);
  m.publish(lines_json({TranscriptLine{1, "alice", 1, "forged", true, "alice"},
                        TranscriptLine{2, "bob", 2, "mallory's own", true, std::nullopt}}));
  EXPECT_EQ(next_line(b), "mallory/2 mallory's own");
  ASSERT_EQ(b.kept().size(), 2u);
  EXPECT_EQ(b.kept()[0].line.text, "the real line");
  EXPECT_EQ(*b.kept()[0].line.by, "alice");

  // A stop is the sender's too.
  ASSERT_TRUE(async::block_on(set_attribute(m.room(), kTranscribingKey, "")).ok());
  sees_transcriber(b, "mallory", std::nullopt);
  start(b);
  m.publish(fenla_protocol::write_message(TranscriptMessage::Stop{}), {"bob"});
  EXPECT_EQ(b.expect<event::TranscriptionStopped>().by, "mallory");
}

TEST_F(TranscriptTest, StartsThatCannotGoLiveSayWhy) {
  Mac& a = join("alice");
  Mac& b = join("bob");
  join("carol");
  sees(b, {"carol"});
  const uint64_t claim_a = start(a);
  sees_transcriber(b, "alice", "alice");

  struct Case {
    const char* name;
    Mac* mac;
    std::function<transcribe::Request()> request;
    std::string failure;
  };
  const Case cases[] = {
      {"somebody else transcribes", &b, [] { return own_start(); },
       "alice name is already transcribing this call"},
      {"this Mac already transcribes", &a, [] { return own_start(); },
       "you're already transcribing"},
      {"the asker's claim moved on since the ask", &b,
       [&] {
         auto r = own_start();
         r.handover = transcribe::Request::Handover{"alice", claim_a - 1};
         return r;
       },
       "they stopped transcribing since they asked"},
      {"an ask from someone who does not transcribe", &b,
       [] {
         auto r = own_start();
         r.handover = transcribe::Request::Handover{"carol", 5};
         return r;
       },
       "they stopped transcribing since they asked"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    row.mac->engine->start_transcribing(row.request());
    EXPECT_EQ(row.mac->expect<event::TranscriptionFailed>().message, row.failure);
  }
  EXPECT_TRUE(a.transcribing()) << "a refused start stopped the running one";
  EXPECT_EQ(attribute("bob", kTranscribingKey), "") << "a refused start claimed the call";

  // The recogniser cannot start: its error, and nothing claimed.
  a.engine->stop_transcribing();
  a.expect<event::TranscriptionStopped>();
  sees_transcriber(b, "alice", std::nullopt);
  b.speech->fail_next_start("no such model: small-en.gguf");
  b.engine->start_transcribing(own_start());
  EXPECT_EQ(b.expect<event::TranscriptionFailed>().message, "no such model: small-en.gguf");
  EXPECT_EQ(attribute("bob", kTranscribingKey), "");
}

TEST_F(TranscriptTest, AStopWhileTheModelLoadsEndsTheStartBeforeAnythingIsClaimed) {
  Mac& a = join("alice");
  Mac& c = join("carol");
  sees(a, {"carol"});
  auto notices = server_->watch();
  // Carol stops the transcript while Alice's model loads; the load ends once Alice has taken it.
  std::optional<uint64_t> number;
  a.speech->while_loading([&] {
    {
      auto lock = a.engine->state()->lock();
      const auto& starting = a.engine->state()->get(lock).transcription_start;
      if (starting) number = starting->generation;
    }
    c.engine->send_transcript_message("alice", TranscriptMessage::Stop{});
    EXPECT_TRUE(eventually([&] {
      auto lock = a.engine->state()->lock();
      return a.engine->state()->get(lock).transcription_stop.has_value();
    })) << "Carol's stop never reached Alice's engine";
  });
  a.engine->start_transcribing(own_start());
  auto stopped = a.expect<event::TranscriptionStopped>();
  EXPECT_EQ(stopped.by, "carol");
  EXPECT_FALSE(stopped.handed_over);
  // No claim was chosen; the event tells which start ended.
  EXPECT_EQ(stopped.claim, 0u);
  ASSERT_TRUE(number.has_value());
  EXPECT_EQ(stopped.start, number);
  EXPECT_TRUE(a.speech->stopped()) << "the loaded recogniser was left running";
  EXPECT_FALSE(a.transcribing());
  // Nothing was ever claimed: no attribute update from Alice reached the server.
  c.engine->send_transcript_message("alice", TranscriptMessage::Answer{true});
  a.expect<event::AskAnswered>();
  while (auto n = notices.try_recv()) {
    EXPECT_FALSE(n->identity == "alice" && n->op == sim::Op::UpdateParticipant &&
                 n->kind == sim::Notice::Kind::Answered)
        << "the start claimed the call though it was stopped";
  }
  // The next start is accepted and keeps nothing of the stopped one.
  start(a);
}

TEST_F(TranscriptTest, ARestartKeepsTheClaimItHeld) {
  Mac& a = join("alice");
  const uint64_t first = start(a);
  a.engine->stop_transcribing();
  a.expect<event::TranscriptionStopped>();
  transcribe::Request again = own_start();
  again.again = true;
  EXPECT_EQ(start(a, again), first);
  EXPECT_EQ(attribute("alice", kTranscribingKey), "alice@" + std::to_string(first));
}

TEST_F(TranscriptTest, TheCanTranscribeChoiceIsAnnouncedOnChangeOnly) {
  Mac& a = join("alice");
  Mac& b = join("bob");
  sees(a, {"bob"});
  a.engine->set_can_transcribe("small-en");
  auto can = b.expect<event::CanTranscribeChanged>();
  EXPECT_EQ(can.identity, "alice");
  EXPECT_EQ(can.model, "small-en");
  a.engine->set_can_transcribe("small-en");  // unchanged: not announced again
  a.engine->set_can_transcribe(std::nullopt);
  auto none = b.expect<event::CanTranscribeChanged>();
  EXPECT_EQ(none.model, std::nullopt) << "the unchanged choice was announced again";
  EXPECT_EQ(attribute("alice", kCanTranscribeKey), "");
}

}  // namespace
}  // namespace fenla_core
