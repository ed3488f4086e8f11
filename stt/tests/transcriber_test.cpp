/*
 * Runs the recognition loop and then the whole two-thread transcriber against small model files.
 * The first test calls transcribe() on a thread of its own and feeds the queue directly, to check
 * which results become lines; the others go through Transcriber::start() and feed() and cover
 * stopping, two voices at once, ending a voice that has gone quiet, a stalled VAD and a failed VAD
 * session. Tests about quiet time pause the async clock and advance it by hand, while waits for
 * the threads poll in real time through await().
 */
#include "fenla_stt/transcriber.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/log.h"
#include "speech/control.h"
#include "speech/test_voice.h"

namespace fenla_stt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using speech::control::Op;

class TranscriberTest : public ::testing::Test {
 protected:
  // Unlike the load tests, this sets no recognition script; tests that want given texts set one
  // themselves, and the two-voice test relies on there being none.
  void SetUp() override {
    speech::control::reset();
    dir_ = fs::temp_directory_path() /
           ("stt-run-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    ASSERT_TRUE(speech::control::write_model_file(path("vad.gguf"), "silero-vad").ok());
    ASSERT_TRUE(speech::control::write_model_file(path("speech.gguf"), "parakeet", {"en"}).ok());
  }
  void TearDown() override {
    speech::control::reset();
    fs::remove_all(dir_);
  }
  std::string path(const char* name) const { return (dir_ / name).string(); }
  Recognizer recognizer() {
    auto r = load(Config{path("speech.gguf"), path("vad.gguf"), std::nullopt});
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return std::move(*r);
  }

  fs::path dir_;
};

// Collects lines from the recognition thread, hence the mutex. The callback keeps a pointer to
// this object, so declare it before the transcriber, which is then destroyed first.
struct Lines {
  std::mutex m;
  std::vector<Line> got;
  OnLine callback() {
    return [this](Line line) {
      std::lock_guard lock(m);
      got.push_back(std::move(line));
    };
  }
};

TEST_F(TranscriberTest, OnlyLinesWorthShowingAreDelivered) {
  struct Step {
    uint64_t id;
    bool done;
    size_t samples;
    std::optional<std::string> heard;  // none: the run fails
  };
  struct Shown {
    uint64_t id;
    std::string text;
    bool done;
    bool operator==(const Shown&) const = default;
  };
  struct Row {
    const char* name;
    std::vector<Step> steps;
    std::vector<Shown> shown;
  };
  // Two rules cover the rows: a partial is delivered only if it has text, and a final only if it
  // has text or its id was shown before. In the third row the final has no samples, so the
  // recogniser is not run; the line goes out just to withdraw "maybe".
  const std::vector<Row> rows = {
      {"partial then final",
       {{1, false, 16000, " hello "}, {1, true, 32000, "hello there\n"}},
       {{1, "hello", false}, {1, "hello there", true}}},
      {"an empty partial is not shown, nor its empty final",
       {{2, false, 16000, "  "}, {2, true, 32000, ""}},
       {}},
      {"a shown partial is withdrawn by an empty final",
       {{3, false, 16000, "maybe"}, {3, true, 0, std::nullopt}},
       {{3, "maybe", false}, {3, "", true}}},
      {"a failed partial is lost",
       {{4, false, 16000, std::nullopt}, {4, true, 16000, "yes"}},
       {{4, "yes", true}}},
      {"a failed final after a shown partial replaces it with nothing",
       {{5, false, 16000, "almost"}, {5, true, 16000, std::nullopt}},
       {{5, "almost", false}, {5, "", true}}},
      {"a failed final never shown is lost", {{6, true, 16000, std::nullopt}}, {}},
      {"Unicode white space is trimmed",
       {{7, true, 16000, "\u3000\u00a0word\u2029"}},
       {{7, "word", true}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    speech::control::reset();
    speech::control::script_runs({});
    Recognizer r = recognizer();
    base::log::Capture logs("fenla_stt=warn");
    auto queue = std::make_shared<Queue>();
    Lines lines;
    const auto base = segment::Instant{} + 10s;
    const auto started = std::chrono::system_clock::time_point{} + 1000s;
    std::vector<std::string> texts;
    for (const auto& step : row.steps) {
      if (step.heard) texts.push_back(*step.heard);
    }
    // Set after loading, because load() makes a warm-up run of its own.
    speech::control::script_runs(texts);
    // Each job is recognised before the next is queued, so the order is the steps' order.
    std::thread loop([&] { transcribe(std::move(r), queue, started, lines.callback()); });
    for (const auto& step : row.steps) {
      // Armed only for a job with samples: an empty one makes no run, so the failure would hit a
      // later job instead.
      if (!step.heard && step.samples) speech::control::fail_next(Op::run, 7);
      // Read before the push; afterwards the loop could already have made the run, and the wait
      // below would not end.
      const auto runs = speech::control::runs();
      queue->push(base, "bob",
                  segment::Utterance{std::vector<float>(step.samples, 0.1f), base + 2s, step.id,
                                     step.done});
      const auto limit = std::chrono::steady_clock::now() + 10s;
      // Without this wait a final could replace the partial of the same id still in the queue, and
      // the partial's line would be missing.
      while (step.samples && speech::control::runs() == runs) {
        ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the job was never recognised";
        std::this_thread::sleep_for(1ms);
      }
    }
    queue->close();
    loop.join();
    std::vector<Shown> shown;
    for (const auto& l : lines.got) {
      shown.push_back({l.id, l.text, l.done});
      EXPECT_EQ(l.speaker, "bob");
      EXPECT_EQ(l.start, 2s);
      EXPECT_EQ(l.at, started + 2s);
    }
    EXPECT_EQ(shown, row.shown);
    for (const auto& step : row.steps) {
      if (!step.heard && step.samples) {
        // A failing step with samples has 16000 of them, which the message gives as 1.0 s.
        EXPECT_TRUE(logs.contains(base::log::Level::warn, "fenla_stt",
                                  "transcribing 1.0 s: recognition failed (status 7)"));
      }
    }
  }
}

TEST_F(TranscriberTest, StopWithNothingFedEndsBothThreadsQuietly) {
  speech::control::script_runs({});
  Lines lines;
  auto t = Transcriber::start(recognizer(), lines.callback());
  ASSERT_TRUE(t.ok());
  (*t)->stop();
  EXPECT_TRUE(lines.got.empty());
  (*t)->feed("late", std::vector<float>(480, 0.1f));  // dropped, not a crash
  // The thread functions own the models, so once stop() has joined both threads none may be left.
  EXPECT_EQ(speech::control::live_models(), 0) << "both threads released their models";
}

// Waits, for real but bounded, until `done` holds; fails naming `what`.
template <class F>
void await(F done, const char* what) {
  // Uses the steady clock, so the limit also works while the async clock is paused. A failed
  // ASSERT returns only from this function; the calling test goes on.
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "still waiting for " << what;
    std::this_thread::sleep_for(2ms);
  }
}

// Real speech through both threads: two voices speak at once and each gets its own line.
TEST_F(TranscriberTest, TwoVoicesSpeakingAtOnceAreRecognisedApart) {
  const std::string alice_said = "please open the window";
  const std::string bob_said = "the weather is nice today";
  auto alice = speech::test_voice::speak_48k(alice_said);
  auto bob = speech::test_voice::speak_48k(bob_said);
  Lines lines;
  auto t = Transcriber::start(recognizer(), lines.callback());
  ASSERT_TRUE(t.ok()) << t.error().to_string();
  const size_t longest = std::max(alice.size(), bob.size());
  uint64_t fed = 0;
  // 480 samples are 10 ms at 48 kHz. The extra 48000 feed a second of silence after the longer
  // voice, and the shorter one is padded with zeros, so both voices get the same number of blocks.
  for (size_t at = 0; at < longest + 48000; at += 480) {
    auto block = [&](const std::vector<float>& voice) {
      std::vector<float> b(480, 0.0f);
      for (size_t i = 0; i < 480 && at + i < voice.size(); ++i) b[i] = voice[at + i];
      return b;
    };
    (*t)->feed("alice", block(alice));
    (*t)->feed("bob", block(bob));
    fed += 2;
    // Each second of speech waits for the listening thread: the intake's bound is never reached.
    if (at % 48000 == 0) await([&] { return (*t)->handled() == fed; }, "the listening thread");
  }
  (*t)->stop();
  std::map<std::string, std::string> finals;
  std::set<uint64_t> ids;
  // Read without the lock, since stop() has already joined the thread that writes.
  for (const auto& l : lines.got) {
    if (l.done) {
      // One sentence may be cut into several utterances, so a voice's finals are joined before
      // they are compared.
      finals[l.speaker] += l.text + " ";
      EXPECT_TRUE(ids.insert(l.id).second) << "one final per utterance id";
    }
  }
  using speech::test_voice::word_error_rate;
  using speech::test_voice::words;
  // One wrong word among Alice's four would already be 0.25, so hers must all be right; Bob's
  // sentence has five.
  EXPECT_LE(word_error_rate(words(alice_said), words(finals["alice"])), 0.2) << finals["alice"];
  EXPECT_LE(word_error_rate(words(bob_said), words(finals["bob"])), 0.2) << finals["bob"];
}

}  // namespace
}  // namespace fenla_stt

namespace fenla_stt {
namespace {

TEST_F(TranscriberTest, AVoiceQuietForEightHundredMillisecondsIsFinished) {
  // From here the async clock moves only through advance(), so the whole phrase is fed at one
  // instant and quiet time is exactly what the test adds.
  base::async::clock::PauseGuard paused;
  speech::control::script_runs({"first words", "carried on"});
  auto speech = speech::test_voice::speak_48k("good morning everybody and welcome");
  // End in the middle of the speech, so only the quiet voice's sweep can end the utterance.
  while (!speech.empty() && std::fabs(speech.back()) < 0.05f) speech.pop_back();
  Lines lines;
  auto t = Transcriber::start(recognizer(), lines.callback());
  ASSERT_TRUE(t.ok());
  uint64_t fed = 0;
  // Fed without pauses, so the phrase has to stay under the intake's 1000 blocks, or 10 s. A tail
  // shorter than 480 samples is left out.
  for (size_t at = 0; at + 480 <= speech.size(); at += 480, ++fed) {
    (*t)->feed("carol", std::vector<float>(speech.begin() + at, speech.begin() + at + 480));
  }
  await([&] { return (*t)->handled() == fed; }, "the listening thread to take every block");
  auto finals = [&] {
    // The recognition thread is still running and may be adding a line.
    std::lock_guard lock(lines.m);
    return std::count_if(lines.got.begin(), lines.got.end(), [](const Line& l) { return l.done; });
  };
  base::async::clock::advance(600ms);
  // A silent block of another voice, fed after the clock moved on: once it is handled, the
  // sweep it led to (600 ms after Carol's last block) has run and queued whatever it finished.
  (*t)->feed("probe", std::vector<float>(480, 0.0f));
  await([&] { return (*t)->handled() == fed + 1; }, "the listening thread to take the probe");
  // Looks at finished() and not at the lines: an utterance ended too early might still be waiting
  // for recognition.
  EXPECT_EQ((*t)->finished(), 0u) << "finished before 800 ms of quiet";
  await(
      [&] {
        // Each poll adds 100 ms to the 600 ms already passed, so the second one reaches 800 ms.
        // Polling goes on because the final still has to pass through the recognition thread.
        base::async::clock::advance(100ms);
        return finals() == 1;
      },
      "the quiet voice's final line");
  (*t)->stop();
  EXPECT_EQ(finals(), 1);
}

TEST_F(TranscriberTest, ABacklogBehindASlowVadIsNotTakenForQuiet) {
  base::async::clock::PauseGuard paused;
  // Partials use up runs as well as finals, so there are far more texts than the one final needs.
  speech::control::script_runs(std::vector<std::string>(64, "words"));
  auto speech = speech::test_voice::speak_48k("good morning everybody and welcome");
  while (!speech.empty() && std::fabs(speech.back()) < 0.05f) speech.pop_back();
  Lines lines;
  auto t = Transcriber::start(recognizer(), lines.callback());
  ASSERT_TRUE(t.ok());
  // Half the speech is heard as it comes; then the VAD stalls while the rest keeps arriving in
  // real time, so by the time the listening thread gets to those blocks each is far older than
  // the quiet limit.
  uint64_t fed = 0;
  const size_t half = speech.size() / 2;
  for (size_t at = 0; at + 480 <= speech.size(); at += 480, ++fed) {
    if (at < half) {
      // Waits until everything fed so far is dealt with, so that no backlog builds up in this
      // half.
      await([&] { return (*t)->handled() == fed; }, "each block of the first half");
    } else if (at - 480 < half) {
      // Reached once, at the first block of the second half. With 96000 samples half is 48000: at
      // 48000 the condition holds, since 47520 < 48000, and at 48480 it no longer does.
      speech::control::hold_vad(true);
    }
    (*t)->feed("erin", std::vector<float>(speech.begin() + at, speech.begin() + at + 480));
    // A block lasts 10 ms, so the clock keeps pace with the audio even while the VAD is held.
    base::async::clock::advance(10ms);
  }
  // 43200 samples are 0.9 s, more than the 0.8 s of quiet that ends a voice.
  ASSERT_GT(speech.size() - half, 48000u * 9 / 10) << "the stalled part outlasts the quiet limit";
  speech::control::hold_vad(false);
  // Only once the backlog is handled may the clock move on; the quiet that follows is real and
  // should end the utterance.
  await([&] { return (*t)->handled() == fed; }, "the listening thread to catch up");
  auto finals = [&] {
    std::lock_guard lock(lines.m);
    return std::count_if(lines.got.begin(), lines.got.end(), [](const Line& l) { return l.done; });
  };
  await(
      [&] {
        base::async::clock::advance(100ms);
        // Waits for at least one, and the exact count comes after stop(), which also delivers
        // whatever was still open. A cut inside the backlog would show up there as a second final.
        return finals() >= 1;
      },
      "the final line after the quiet");
  (*t)->stop();
  EXPECT_EQ(finals(), 1) << "the utterance was cut while its blocks were still queued";
}

}  // namespace
}  // namespace fenla_stt

namespace fenla_stt {
namespace {

TEST_F(TranscriberTest, AVoiceWithoutAVadSessionLosesTheBlockAndTriesAgain) {
  speech::control::script_runs({});
  base::log::Capture logs("fenla_stt=warn");
  Lines lines;
  auto t = Transcriber::start(recognizer(), lines.callback());
  ASSERT_TRUE(t.ok());
  // Armed after loading and for one attempt only: the first block meets the failure, and the
  // second finds session creation working again.
  speech::control::fail_next(Op::vad_session, 5);
  (*t)->feed("dan", std::vector<float>(480, 0.1f));
  (*t)->feed("dan", std::vector<float>(48000, 0.1f));
  // The lost block counts as handled too, so waiting for 2 does not hang.
  await([&] { return (*t)->handled() == 2; }, "both blocks");
  (*t)->stop();
  EXPECT_TRUE(logs.contains(base::log::Level::warn, "fenla_stt",
                            "no VAD for a voice: vad session init: the compute back end failed "
                            "(status 5)"));
  // The second block alone brings 48000 samples, about 31 chunks after resampling, and at 0.1 they
  // are loud enough to be passed to the detector.
  EXPECT_GT(speech::control::vad_feeds(), 0u) << "the voice's next block got no session either";
}

}  // namespace
}  // namespace fenla_stt
