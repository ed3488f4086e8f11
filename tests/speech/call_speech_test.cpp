// Real speech across a call: a participant's Mac transcribes every voice with the speech-to-text
// component, and the others read the lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "base/async.h"
#include "engine/fixture.h"
#include "fenla_core/attributes.h"
#include "fenla_core_testing/thread_faults.h"
#include "fenla_rtc/peer_connection.h"
#include "livekit/internal/room_core.h"
#include "livekit/internal/rtc_session.h"
#include "sim_livekit/token.h"
#include "speech/control.h"
#include "speech/test_voice.h"
#include "support/temp_dir.h"
#include "webrtc/network.h"

namespace fenla_core::testing_support {
namespace {

namespace fs = std::filesystem;
namespace sim = ::sim::livekit;
using namespace std::chrono_literals;

constexpr const char* kRoom = "standup";

class CallSpeechTest : public RoomTest {
 protected:
  void SetUp() override {
    RoomTest::SetUp();
    speech::control::reset();
    ASSERT_TRUE(speech::control::write_model_file((models_ / transcribe::kVadModelFile).string(),
                                                  "silero-vad")
                    .ok());
    ASSERT_TRUE(
        speech::control::write_model_file((models_ / "speech.gguf").string(), "parakeet", {"en"})
            .ok());
  }
  void TearDown() override {
    members_.clear();
    RoomTest::TearDown();
    speech::control::reset();
  }

  Member& join(const std::string& identity) {
    auto made = Engine::create();
    EXPECT_TRUE(made.ok());
    auto [engine, rx] = std::move(made).value();
    members_.push_back(
        std::make_unique<Member>(Member{std::move(engine), std::move(rx), identity, {}}));
    Member& m = *members_.back();
    m.engine->connect(JoinInfo{server_->url(),
                               sim::mint_token(kSecret, kRoom, identity, identity, 1h), kRoom,
                               identity, std::nullopt});
    m.expect<event::Connected>();
    EXPECT_TRUE(m.expect<event::MicrophoneChanged>().on);
    std::shared_ptr<livekit::PlatformAudio> mic;
    {
      auto lock = m.engine->state()->lock();
      mic = m.engine->state()->get(lock).platform_audio;
    }
    mic->set_capture_source(livekit::CaptureSource::pushed());
    return m;
  }

  transcribe::Request request() const {
    transcribe::Request r;
    r.models_dir = models_.string();
    r.model_file = "speech.gguf";
    r.language = "en";
    return r;
  }

  static constexpr uint64_t kQuietBlocks = 120;
  static constexpr uint64_t kWarmUpBlocks = 200;

  // Queues `sentence` on a pushed microphone, then 1.2 s (kQuietBlocks) of quiet; the blocks it
  // takes.
  static size_t push_sentence(livekit::PlatformAudio& mic, const std::string& sentence) {
    auto voice = speech::test_voice::speak_48k(sentence);
    voice.resize((voice.size() + 479) / 480 * 480, 0.0f);
    voice.resize(voice.size() + kQuietBlocks * 480, 0.0f);
    std::vector<int16_t> pcm(voice.size());
    for (size_t i = 0; i < voice.size(); ++i) {
      pcm[i] = static_cast<int16_t>(std::clamp(voice[i] * 32768.0f, -32768.0f, 32767.0f));
    }
    const size_t blocks = pcm.size() / 480;
    mic.push_capture(std::move(pcm));
    return blocks;
  }

  // `m` says `sentence`, then keeps quiet for 1.2 s; captured a little faster than real time.
  static void say(Member& m, const std::string& sentence) {
    std::shared_ptr<livekit::PlatformAudio> mic;
    {
      auto lock = m.engine->state()->lock();
      mic = m.engine->state()->get(lock).platform_audio;
    }
    const size_t blocks = push_sentence(*mic, sentence);
    for (size_t done = 0; done < blocks; done += 10) {
      mic->capture_blocks(std::min<size_t>(10, blocks - done));
      std::this_thread::sleep_for(4ms);  // the tap's queues hold 2 s; keep well inside them
    }
  }

  // Final lines `m` shows by `by` until `count` came (then any stragglers within a second).
  static std::vector<fenla_protocol::TranscriptLine> finals(Member& m, const std::string& by,
                                                            size_t count) {
    std::vector<fenla_protocol::TranscriptLine> out;
    auto take = [&](const event::TranscriptLine& l) { return l.by == by && l.line.done; };
    while (out.size() < count) {
      auto e = m.expect<event::TranscriptLine>(take);
      if (e.by.empty()) break;  // none came: the test has failed already
      out.push_back(e.line);
    }
    using Status = EventReceiver::TryRecv;
    Status status;
    eventually(
        [&] {
          while (auto e = m.events.try_recv(&status)) {
            m.seen.push_back(*e);
            if (auto* l = std::get_if<event::TranscriptLine>(&*e); l && take(*l)) {
              out.push_back(l->line);
            }
          }
          return false;
        },
        1s);
    return out;
  }

  // The words of every line by `speaker`, in order.
  static std::vector<std::string> words_of(const std::vector<fenla_protocol::TranscriptLine>& lines,
                                           const std::string& speaker) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.speaker != speaker) continue;
      auto w = speech::test_voice::words(l.text);
      out.insert(out.end(), w.begin(), w.end());
    }
    return out;
  }

  static std::vector<std::string> words_of(const std::vector<std::string>& sentences) {
    std::vector<std::string> out;
    for (const auto& s : sentences) {
      auto w = speech::test_voice::words(s);
      out.insert(out.end(), w.begin(), w.end());
    }
    return out;
  }

  support::TempDir models_{"fenla-call-speech"};
  std::vector<std::unique_ptr<Member>> members_;
};

// The order of speakers in `lines`, runs of one speaker counted once.
std::vector<std::string> speaker_runs(const std::vector<fenla_protocol::TranscriptLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (out.empty() || out.back() != l.speaker) out.push_back(l.speaker);
  }
  return out;
}

TEST_F(CallSpeechTest, WhatIsSaidReachesEveryoneAsLinesAndFollowsAHandOver) {
  Member& a = join("alice");
  Member& b = join("bob");
  Member& c = join("carol");
  for (const char* other : {"bob", "carol"}) {
    a.expect<event::ParticipantJoined>(
        [&](const event::ParticipantJoined& j) { return j.identity == other; });
  }
  a.engine->start_transcribing(request());
  const uint64_t claim_a = a.expect<event::TranscriptionStarted>().claim;
  ASSERT_TRUE(eventually([&] {
    auto lock = a.engine->state()->lock();
    return a.engine->state()->get(lock).voice_feeders.size() == 2;
  })) << "Alice's Mac never listened to both other voices";

  const std::vector<std::string> bob_said = {
      "the meeting starts at nine", "please send me the report",    "we need more time for testing",
      "the weather is nice today",  "let us talk about the budget",
  };
  const std::vector<std::string> alice_said = {"thank you for coming", "i will write it down"};
  for (const auto& s : bob_said) say(b, s);
  // The capture tap is one per process, as on a Mac, but here three engines share the process:
  // the microphone whose mic went live last is the one that feeds its own call's tap.
  a.engine->set_mic_enabled(true);
  for (const auto& s : alice_said) say(a, s);

  for (Member* reader : {&b, &c}) {
    SCOPED_TRACE(reader->identity);
    auto lines = finals(*reader, "alice", bob_said.size() + alice_said.size());
    EXPECT_EQ(speaker_runs(lines), (std::vector<std::string>{"bob", "alice"}));
    const double bob_wer =
        speech::test_voice::word_error_rate(words_of(bob_said), words_of(lines, "bob"));
    const double alice_wer =
        speech::test_voice::word_error_rate(words_of(alice_said), words_of(lines, "alice"));
    const size_t said = words_of(bob_said).size() + words_of(alice_said).size();
    const double wer =
        (bob_wer * words_of(bob_said).size() + alice_wer * words_of(alice_said).size()) / said;
    std::cout << reader->identity << " reads a word error rate of " << wer << " (bob " << bob_wer
              << ", alice " << alice_wer << ")\n";
    ::testing::Test::RecordProperty(reader->identity + "_wer", std::to_string(wer));
    EXPECT_LE(wer, 0.2) << "bob: " << bob_wer << ", alice: " << alice_wer;
  }

  // Bob's microphone is the live one again, and his own Mac does not listen.
  b.engine->set_mic_enabled(true);

  // Alice hands the transcript over to Carol.
  a.engine->ask_to_transcribe("carol", true);
  auto asked = c.expect<event::AskedToTranscribe>();
  ASSERT_TRUE(asked.handover);
  c.engine->send_transcript_message("alice", fenla_protocol::TranscriptMessage::Answer{true});
  transcribe::Request takeover = request();
  takeover.handover = transcribe::Request::Handover{"alice", asked.claim};
  c.engine->start_transcribing(takeover);
  EXPECT_GT(c.expect<event::TranscriptionStarted>().claim, claim_a);
  auto stopped = a.expect<event::TranscriptionStopped>();
  EXPECT_TRUE(stopped.handed_over);
  ASSERT_TRUE(eventually([&] {
    auto lock = c.engine->state()->lock();
    return c.engine->state()->get(lock).voice_feeders.size() == 2;
  })) << "Carol's Mac never listened to both other voices";

  const std::vector<std::string> bob_later = {"can you hear me now", "i will call you back"};
  for (const auto& s : bob_later) say(b, s);
  for (Member* reader : {&a, &b}) {
    SCOPED_TRACE(reader->identity);
    auto lines = finals(*reader, "carol", bob_later.size());
    EXPECT_EQ(speaker_runs(lines), (std::vector<std::string>{"bob"}));
    const double later_wer =
        speech::test_voice::word_error_rate(words_of(bob_later), words_of(lines, "bob"));
    std::cout << reader->identity << " reads a word error rate of " << later_wer
              << " after the hand-over\n";
    EXPECT_LE(later_wer, 0.2);
  }
}

TEST_F(CallSpeechTest, ARefusedFeedThreadFailsTheStartAndLeavesNothingRunning) {
  speech::control::script_runs({});
  Member& a = join("alice");
  Member& b = join("bob");
  a.expect<event::ParticipantJoined>();
  fenla_core::faults::refuse_next_feed_thread(std::errc::resource_unavailable_try_again);
  a.engine->start_transcribing(request());
  auto failed = a.expect<event::TranscriptionFailed>();
  EXPECT_EQ(failed.message,
            "transcription thread: " +
                std::make_error_code(std::errc::resource_unavailable_try_again).message());
  // The claim went out and is taken back; the recogniser and the listener are gone.
  b.expect<event::TranscriberChanged>(
      [](const event::TranscriberChanged& t) { return t.transcriber == std::nullopt; });
  EXPECT_TRUE(threads_gone("stt-"));
  EXPECT_TRUE(eventually([] { return speech::control::live_models() == 0; }));
  {
    auto lock = a.engine->state()->lock();
    const State& s = a.engine->state()->get(lock);
    EXPECT_FALSE(s.transcribing.has_value());
    EXPECT_EQ(s.hub->listener_count(), 0u);
    EXPECT_TRUE(s.voice_feeders.empty()) << "the released listener left its voice tasks running";
  }
  // And a new start works.
  a.engine->start_transcribing(request());
  a.expect<event::TranscriptionStarted>();
}

// The ports of both of `m`'s peer connections; empty when its call has no media session.
std::vector<int> peer_ports(const Member& m) {
  auto room = m.room();
  if (!room) return {};
  std::shared_ptr<livekit::internal::RtcSession> rtc;
  {
    std::lock_guard lock(room->core()->m);
    rtc = room->core()->rtc;
  }
  if (!rtc) return {};
  auto bridge = rtc->bridge();
  std::vector<int> ports;
  for (const auto& pc : {bridge.publisher, bridge.subscriber}) {
    if (pc) ports.push_back(webrtc::control::port_of(pc->get().get()));
  }
  return ports;
}

// The same sentences spoken over a perfect link and over one that loses 5 % of the packets and
// delays each by up to 30 ms more (so some overtake others), between the speaker and the server.
// The microphone runs in real time, so the receiver's jitter buffer and loss concealment do what
// they would in a call; the recogniser must hear the bad link almost as well. Each sentence is
// spoken once the one before is captured and its line has come, and is scored on the lines whose
// utterances start while it is spoken: a sentence the recogniser cuts in two still counts whole.
// It runs when FENLA_LOSSY_SPEECH is set: of twenty runs at once on a loaded machine, one to five
// still lose a sentence to the bad link, three words or more, over five points; the perfect link
// is heard whole. The sinks hear packets as they arrive, not through a jitter buffer, so a packet
// overtaken by two others is concealed rather than waited for.
TEST_F(CallSpeechTest, ALossyJitteryLinkCostsAtMostFivePointsOfWordErrors) {
  if (!std::getenv("FENLA_LOSSY_SPEECH")) GTEST_SKIP() << "set FENLA_LOSSY_SPEECH to run it";
  using std::chrono::system_clock;
  Member& a = join("alice");
  Member& b = join("bob");  // the microphone that went live last: the one that speaks
  a.expect<event::ParticipantJoined>(
      [](const event::ParticipantJoined& j) { return j.identity == "bob"; });
  a.engine->start_transcribing(request());
  // A loaded machine takes its time to load the models: a minute at most.
  bool started = false;
  ASSERT_TRUE(eventually(
      [&] {
        while (auto e = a.events.try_recv())
          started |= std::holds_alternative<event::TranscriptionStarted>(*e);
        auto lock = a.engine->state()->lock();
        return started && a.engine->state()->get(lock).voice_feeders.size() == 1;
      },
      std::chrono::seconds(60)))
      << "Alice's Mac never listened to Bob";
  const std::vector<int> ports = peer_ports(b);
  ASSERT_EQ(ports.size(), 2u) << "Bob's call has a publishing or a subscribing connection only";

  const std::vector<std::string> said = {
      "the meeting starts at nine", "please send me the report",    "we need more time for testing",
      "the weather is nice today",  "let us talk about the budget", "can you hear me now",
      "i will call you back",       "i will write it down",
  };
  struct Row {
    const char* name;
    webrtc::control::LinkConditions link;
  };
  const Row rows[] = {
      {"a perfect link", {}},
      {"5 % loss and 30 ms jitter",
       {.loss = 0.05, .jitter = std::chrono::milliseconds(30), .seed = 7}},
  };
  std::shared_ptr<livekit::PlatformAudio> mic;
  {
    auto lock = b.engine->state()->lock();
    mic = b.engine->state()->get(lock).platform_audio;
  }
  ASSERT_TRUE(mic);

  // When each sentence began to be captured, in the order spoken (every row's in turn), and the
  // final lines of Bob's voice Alice shows.
  std::vector<system_clock::time_point> began;
  std::vector<fenla_protocol::TranscriptLine> lines;
  // An utterance opens up to 320 ms before its first voiced chunk; 400 ms covers it.
  constexpr auto kPreRoll = std::chrono::milliseconds(400);
  auto starts_after = [&](const fenla_protocol::TranscriptLine& l, system_clock::time_point t) {
    return system_clock::time_point(std::chrono::milliseconds(l.at_ms)) >= t - kPreRoll;
  };
  // Takes Alice's events until `done` holds, waiting on them; a guard against a hang.
  auto take_until = [&](auto done) {
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > guard) return false;
      auto e = base::async::block_on(
          base::async::timeout(std::chrono::milliseconds(100), a.events.recv()));
      if (!e || !*e) continue;
      auto* l = std::get_if<event::TranscriptLine>(&**e);
      if (l && l->line.done && l->line.speaker == "bob") lines.push_back(l->line);
    }
    return true;
  };
  // Whether the microphone has captured `until` blocks in all.
  auto captured = [&](uint64_t until) { return mic->captured_blocks() >= until; };

  mic->start_realtime_pump();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (int port : ports) webrtc::control::Network::instance().SetConditions(port, row.link);
    // Two seconds of quiet first, so the receiver has settled on the link before words come.
    mic->push_capture(std::vector<int16_t>(kWarmUpBlocks * 480, 0));
    const uint64_t settled = mic->captured_blocks() + kWarmUpBlocks;
    ASSERT_TRUE(take_until([&] { return captured(settled); }));
    for (const auto& sentence : said) {
      // Nothing is queued: the sentence is captured from now on, then 1.2 s of quiet.
      began.push_back(system_clock::now());
      const uint64_t end = mic->captured_blocks() + push_sentence(*mic, sentence);
      ASSERT_TRUE(take_until([&] {
        return captured(end) && std::any_of(lines.begin(), lines.end(), [&](const auto& l) {
                 return starts_after(l, began.back()) && !speech::test_voice::words(l.text).empty();
               });
      })) << "no line with words came for \"" << sentence << "\"";
    }
    for (int port : ports) webrtc::control::Network::instance().ClearConditions(port);
  }
  mic->stop_realtime_pump();

  // Each line to the sentence being spoken when its utterance started.
  std::vector<std::vector<std::string>> heard(began.size());
  for (const auto& l : lines) {
    size_t k = 0;
    while (k + 1 < began.size() && starts_after(l, began[k + 1])) ++k;
    auto w = speech::test_voice::words(l.text);
    heard[k].insert(heard[k].end(), w.begin(), w.end());
  }
  std::vector<double> wer;
  std::string shown;
  for (size_t r = 0; r < std::size(rows); ++r) {
    size_t errors = 0, words = 0;
    shown += std::string(rows[r].name) + ":";
    for (size_t i = 0; i < said.size(); ++i) {
      const auto expected = speech::test_voice::words(said[i]);
      const auto& got = heard[r * said.size() + i];
      errors += static_cast<size_t>(
          std::lround(speech::test_voice::word_error_rate(expected, got) * expected.size()));
      words += expected.size();
      shown += " |";
      for (const auto& w : got) shown += " " + w;
    }
    shown += "\n";
    wer.push_back(static_cast<double>(errors) / static_cast<double>(words));
    std::cout << "word error rate over " << rows[r].name << ": " << wer.back() << "\n";
    ::testing::Test::RecordProperty(rows[r].link.loss > 0 ? "lossy_wer" : "lossless_wer",
                                    std::to_string(wer.back()));
  }
  std::cout << shown;
  EXPECT_LE(wer[0], 0.2) << "even the perfect link is not understood\n" << shown;
  EXPECT_LE(wer[1], wer[0] + 0.05) << "perfect: " << wer[0] << ", lossy: " << wer[1] << "\n"
                                   << shown;
}

}  // namespace
}  // namespace fenla_core::testing_support
