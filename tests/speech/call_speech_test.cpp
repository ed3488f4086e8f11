// Real speech across a call: a participant's Mac transcribes every voice with the speech-to-text
// component, and the others read the lines.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/fixture.h"
#include "fenla_core/attributes.h"
#include "fenla_core_testing/thread_faults.h"
#include "sim_livekit/token.h"
#include "speech/control.h"
#include "speech/test_voice.h"
#include "support/temp_dir.h"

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

  // `m` says `sentence`, then keeps quiet for 1.2 s; captured a little faster than real time.
  static void say(Member& m, const std::string& sentence) {
    std::shared_ptr<livekit::PlatformAudio> mic;
    {
      auto lock = m.engine->state()->lock();
      mic = m.engine->state()->get(lock).platform_audio;
    }
    auto voice = speech::test_voice::speak_48k(sentence);
    voice.resize(voice.size() + 57600, 0.0f);
    voice.resize((voice.size() + 479) / 480 * 480, 0.0f);
    std::vector<int16_t> pcm(voice.size());
    for (size_t i = 0; i < voice.size(); ++i) {
      pcm[i] = static_cast<int16_t>(std::clamp(voice[i] * 32768.0f, -32768.0f, 32767.0f));
    }
    const size_t blocks = pcm.size() / 480;
    mic->push_capture(std::move(pcm));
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
    EXPECT_LE(speech::test_voice::word_error_rate(words_of(bob_later), words_of(lines, "bob")),
              0.2);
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

}  // namespace
}  // namespace fenla_core::testing_support
