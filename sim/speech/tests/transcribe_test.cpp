/*
 * Drives the speech engine's C interface from model file to session to result, and uses the
 * control functions to write model files, script texts, inject failures and read counters. The
 * fixture gives each test a fresh directory with one voice-activity model and one speech model,
 * and collects the engine's log lines. Tests free what they open, because several of them count
 * live models or decoders. The later tests follow the recogniser's decoder: how it is kept between
 * sessions, and when a run continues the one before it.
 */
#include "speech/transcribe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numeric>
#include <span>

#include "speech/control.h"
#include "speech/test_voice.h"

namespace speech {
namespace {

namespace fs = std::filesystem;

// Log lines gathered by the hook and read by the tests; both sides take the mutex, so a line
// logged from another thread cannot disturb a reader.
struct Logged {
  std::mutex m;
  std::vector<std::pair<int, std::string>> lines;
  // Looks through everything logged since SetUp, so a match may stem from an earlier call in the
  // same test; use a text that just one step can cause. The level must match exactly.
  bool has(int level, std::string_view part) {
    std::lock_guard lock(m);
    for (const auto& [l, text] : lines) {
      if (l == level && text.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

// The user pointer is the Logged that SetUp registered. The text is copied into a std::string, so
// it need not outlive the call.
void hook(int level, const char* text, void* user) {
  auto* logged = static_cast<Logged*>(user);
  std::lock_guard lock(logged->m);
  logged->lines.emplace_back(level, text);
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The control functions take no engine handle, so their state is shared by the tests of a
    // process; it is reset before and after each one.
    control::reset();
    // The process id and the test's name keep tests that run side by side from writing each
    // other's model files.
    dir_ = fs::temp_directory_path() /
           ("speech-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    transcribe_log_set(hook, &logged_);
    // A fatal failure in SetUp keeps the test body from running, so the tests can count on both
    // files.
    ASSERT_TRUE(control::write_model_file(path("vad.gguf"), "silero-vad").ok());
    ASSERT_TRUE(control::write_model_file(path("speech.gguf"), "parakeet", {"en", "de"}).ok());
  }
  void TearDown() override {
    // The engine holds a pointer to logged_, a member of this fixture, so the hook goes before the
    // fixture is destroyed.
    transcribe_log_set(nullptr, nullptr);
    control::reset();
    fs::remove_all(dir_);
  }
  std::string path(const char* name) const { return (dir_ / name).string(); }

  // Gives the model, which the caller must free, or null on failure. Pass `status` when the reason
  // matters; otherwise it is dropped.
  transcribe_model* load(const char* name, int* status = nullptr) {
    transcribe_model_load_params params;
    transcribe_model_load_params_init(&params);
    transcribe_model* model = nullptr;
    int s = transcribe_model_load_file(path(name).c_str(), &params, &model);
    if (status) *status = s;
    return model;
  }

  // A recognition or VAD session on `model` with default parameters; the status.
  static int open(transcribe_model* model, transcribe_session** out) {
    transcribe_session_params params;
    transcribe_session_params_init(&params);
    return transcribe_session_init(model, &params, out);
  }
  // The type of `out` picks the overload, so passing a detector pointer asks for a voice-activity
  // session whatever kind of model is given.
  static int open(transcribe_model* model, transcribe_vad_session** out) {
    transcribe_vad_session_params params;
    transcribe_vad_session_params_init(&params);
    return transcribe_vad_session_init(model, &params, out);
  }
  static int run(transcribe_session* session, const float* samples, size_t n,
                 transcribe_result** out) {
    transcribe_run_params params;
    transcribe_run_params_init(&params);
    return transcribe_run(session, samples, n, &params, out);
  }

  fs::path dir_;
  Logged logged_;
};

TEST_F(EngineTest, RecordsHaveTheirFixedSizesAndAWrongSizeIsRefused) {
  // Callers lay these records out themselves, so a changed size would break those built against
  // the old layout.
  EXPECT_EQ(sizeof(transcribe_model_load_params), 32u);
  EXPECT_EQ(sizeof(transcribe_vad_session_params), 16u);
  transcribe_model_load_params params;
  transcribe_model_load_params_init(&params);
  EXPECT_EQ(params.size, 32u);
  // The file itself is good, so the refusal can come from nothing but the record's size: 24 where
  // the engine expects 32.
  params.size = 24;
  transcribe_model* model = nullptr;
  EXPECT_EQ(transcribe_model_load_file(path("vad.gguf").c_str(), &params, &model),
            TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(model, nullptr);
}

TEST_F(EngineTest, LoadFailuresGiveAStatusAndTellTheHookWhy) {
  // Four bytes of magic and then one byte of a version field that takes four, so reading the
  // version runs off the end. The temporary stream closes at the end of the statement, before the
  // load.
  std::ofstream(path("broken.gguf")) << "GGUF\x07";
  struct Row {
    const char* name;
    const char* file;
    int status;
    const char* reason;
  };
  const Row rows[] = {
      {"missing file", "absent.gguf", TRANSCRIBE_ERR_FILE, "No such file or directory"},
      {"broken header", "broken.gguf", TRANSCRIBE_ERR_MODEL_FORMAT, "the version runs past"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    int status = 0;
    EXPECT_EQ(load(row.file, &status), nullptr);
    EXPECT_EQ(status, row.status);
    // The reasons differ between the rows, so the first row's line cannot satisfy the second.
    EXPECT_TRUE(logged_.has(TRANSCRIBE_LOG_ERROR, row.reason));
  }
  EXPECT_STREQ(transcribe_status_string(TRANSCRIBE_ERR_FILE), "cannot read the model file");
  EXPECT_STREQ(transcribe_status_string(999), "unknown status");
  // A load that fails part way must not leave a model behind.
  EXPECT_EQ(control::live_models(), 0);
}

TEST_F(EngineTest, AVadModelOpensOnlyVadSessionsAndASpeechModelOnlyRecognition) {
  control::script_runs({});
  transcribe_model* vad = load("vad.gguf");
  transcribe_model* speech = load("speech.gguf");
  ASSERT_TRUE(vad && speech);
  EXPECT_STREQ(transcribe_model_arch_string(speech), "parakeet");

  transcribe_session* session = nullptr;
  transcribe_vad_session* detector = nullptr;
  // Each model is asked for the other kind of session first; the matching pairs below then show
  // that the refusals left both models usable.
  EXPECT_EQ(open(vad, &session), TRANSCRIBE_ERR_WRONG_MODEL);
  EXPECT_EQ(open(speech, &detector), TRANSCRIBE_ERR_WRONG_MODEL);
  EXPECT_TRUE(logged_.has(TRANSCRIBE_LOG_ERROR, "a silero-vad model cannot recognise speech"));

  ASSERT_EQ(open(speech, &session), TRANSCRIBE_OK);
  ASSERT_EQ(open(vad, &detector), TRANSCRIBE_OK);
  transcribe_capabilities caps{};
  ASSERT_EQ(transcribe_model_get_capabilities(speech, &caps), TRANSCRIBE_OK);
  // The languages come back in the order SetUp wrote them into the header, so index 1 is "de".
  ASSERT_EQ(caps.n_languages, 2u);
  EXPECT_STREQ(caps.languages[1], "de");

  // Sessions keep their models alive after the caller lets go of them.
  transcribe_model_free(vad);
  transcribe_model_free(speech);
  EXPECT_EQ(control::live_models(), 2);
  transcribe_session_free(session);
  transcribe_vad_session_free(detector);
  EXPECT_EQ(control::live_models(), 0);
}

TEST_F(EngineTest, InjectedFailuresHitTheNextCallOnly) {
  control::script_runs({"scripted words"});
  transcribe_model* speech = load("speech.gguf");
  transcribe_model* vad = load("vad.gguf");
  ASSERT_TRUE(speech && vad);
  transcribe_session* session = nullptr;
  transcribe_vad_session* detector = nullptr;
  transcribe_capabilities caps{};
  std::vector<float> chunk(512, 0.1f);
  transcribe_result* result = nullptr;

  using control::Op;
  // Each failure is armed right before the call it is meant for. This file loaded well a moment
  // ago, so the error can only be the injected one.
  control::fail_next(Op::load, TRANSCRIBE_ERR_BACKEND);
  int status = 0;
  EXPECT_EQ(load("speech.gguf", &status), nullptr);
  EXPECT_EQ(status, TRANSCRIBE_ERR_BACKEND);
  control::fail_next(Op::capabilities, TRANSCRIBE_ERR_BACKEND);
  EXPECT_EQ(transcribe_model_get_capabilities(speech, &caps), TRANSCRIBE_ERR_BACKEND);
  control::fail_next(Op::session, TRANSCRIBE_ERR_BACKEND);
  EXPECT_EQ(open(speech, &session), TRANSCRIBE_ERR_BACKEND);
  control::fail_next(Op::vad_session, TRANSCRIBE_ERR_BACKEND);
  EXPECT_EQ(open(vad, &detector), TRANSCRIBE_ERR_BACKEND);

  // The same calls with the same arguments now succeed, so the injected failures were used up.
  ASSERT_EQ(open(speech, &session), TRANSCRIBE_OK);
  ASSERT_EQ(open(vad, &detector), TRANSCRIBE_OK);
  control::fail_next(Op::run, TRANSCRIBE_ERR_DECODE);
  EXPECT_EQ(run(session, chunk.data(), chunk.size(), &result), TRANSCRIBE_ERR_DECODE);
  control::fail_next(Op::vad_feed, TRANSCRIBE_ERR_BACKEND);
  EXPECT_EQ(transcribe_vad_stream_feed(detector, chunk.data(), chunk.size()),
            TRANSCRIBE_ERR_BACKEND);

  // The one scripted text is still given here, after the run that failed.
  ASSERT_EQ(run(session, chunk.data(), chunk.size(), &result), TRANSCRIBE_OK);
  EXPECT_STREQ(transcribe_full_text(result), "scripted words");
  transcribe_result_free(result);
  EXPECT_EQ(transcribe_vad_stream_feed(detector, chunk.data(), chunk.size()), TRANSCRIBE_OK);
  // The refused feed counts as well: one failed and one good make 2.
  EXPECT_EQ(control::vad_feeds(), 2u);

  transcribe_session_free(session);
  transcribe_vad_session_free(detector);
  transcribe_model_free(speech);
  transcribe_model_free(vad);
}

TEST_F(EngineTest, SamplesThatAreNotFiniteAreRefused) {
  control::script_runs({});
  transcribe_model* speech = load("speech.gguf");
  transcribe_model* vad = load("vad.gguf");
  transcribe_session* session = nullptr;
  transcribe_vad_session* detector = nullptr;
  ASSERT_EQ(open(speech, &session), TRANSCRIBE_OK);
  ASSERT_EQ(open(vad, &detector), TRANSCRIBE_OK);
  for (float bad : {NAN, INFINITY, -INFINITY}) {
    std::vector<float> chunk(512, 0.1f);
    // The bad value sits inside the chunk, so a check of the first or last sample alone would miss
    // it.
    chunk[100] = bad;
    transcribe_result* result = nullptr;
    // Both sessions serve all three values, so a refusal must leave them able to judge the next
    // chunk.
    EXPECT_EQ(run(session, chunk.data(), chunk.size(), &result), TRANSCRIBE_ERR_NON_FINITE);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(transcribe_vad_stream_feed(detector, chunk.data(), chunk.size()),
              TRANSCRIBE_ERR_NON_FINITE);
  }
  transcribe_session_free(session);
  transcribe_vad_session_free(detector);
  transcribe_model_free(speech);
  transcribe_model_free(vad);
}

// The largest probability seen over `samples` (16 kHz) fed in 512-sample chunks.
float peak_probability(transcribe_vad_session* detector, const std::vector<float>& samples,
                       size_t* frames) {
  float peak = 0;
  // A tail shorter than 512 samples is left out: 32000 samples make 62 chunks, and the last 256
  // are not fed. The frame count is added to `frames`, so the caller sets it to zero first.
  for (size_t at = 0; at + 512 <= samples.size(); at += 512) {
    EXPECT_EQ(transcribe_vad_stream_feed(detector, samples.data() + at, 512), TRANSCRIBE_OK);
    const transcribe_vad_result* result = nullptr;
    EXPECT_EQ(transcribe_vad_get_result(detector, &result), TRANSCRIBE_OK);
    size_t n = 0;
    const float* probs = transcribe_vad_probs(result, &n);
    *frames += n;
    for (size_t i = 0; i < n; ++i) peak = std::max(peak, probs[i]);
  }
  return peak;
}

TEST_F(EngineTest, TheDetectorHearsSpeechAndNotSilence) {
  transcribe_model* vad = load("vad.gguf");
  // Separate sessions, so nothing the detector keeps from the silence can colour what it makes of
  // the speech.
  transcribe_vad_session* quiet = nullptr;
  transcribe_vad_session* talk = nullptr;
  ASSERT_EQ(open(vad, &quiet), TRANSCRIBE_OK);
  ASSERT_EQ(open(vad, &talk), TRANSCRIBE_OK);
  const transcribe_vad_result* result = nullptr;
  EXPECT_EQ(transcribe_vad_get_result(quiet, &result), TRANSCRIBE_ERR_NO_RESULT);

  size_t frames = 0;
  std::vector<float> silence(16000 * 2, 0.0f);
  EXPECT_LT(peak_probability(quiet, silence, &frames), 0.5f);
  // 62 * 512 is 31744 samples, and 31744 / 160 gives 198 frames. A chunk holds 3.2 frames, so the
  // remainder must carry over to the next one; dropping it each time would give 62 * 3 = 186.
  EXPECT_EQ(frames, 62 * 512 / 160u);  // every whole 10 ms frame of 62 chunks

  frames = 0;
  std::vector<float> speech = test_voice::speak_16k("The quick brown fox jumps over the dog.");
  EXPECT_GE(peak_probability(talk, speech, &frames), 0.9f);

  transcribe_vad_session_free(quiet);
  transcribe_vad_session_free(talk);
  transcribe_model_free(vad);
}

// A second of silence (the warm-up of every start) is heard as nothing, which is no error.
TEST_F(EngineTest, SilenceGivesAnEmptyTextAndNoErrorLine) {
  transcribe_model* speech = load("speech.gguf");
  transcribe_session* session = nullptr;
  ASSERT_EQ(open(speech, &session), TRANSCRIBE_OK);
  std::vector<float> silence(16000, 0.0f);
  transcribe_result* result = nullptr;
  ASSERT_EQ(run(session, silence.data(), silence.size(), &result), TRANSCRIBE_OK);
  EXPECT_STREQ(transcribe_full_text(result), "");
  {
    // The hook appends under the same mutex.
    std::lock_guard lock(logged_.m);
    for (const auto& [level, text] : logged_.lines)
      EXPECT_NE(level, TRANSCRIBE_LOG_ERROR) << text;
  }
  transcribe_result_free(result);
  transcribe_session_free(session);
  transcribe_model_free(speech);
}

TEST_F(EngineTest, RecognisesASpokenSentence) {
  transcribe_model* speech = load("speech.gguf");
  transcribe_session* session = nullptr;
  ASSERT_EQ(open(speech, &session), TRANSCRIBE_OK);
  const std::string said = "we will meet again on monday morning";
  std::vector<float> samples = test_voice::speak_16k(said);
  transcribe_result* result = nullptr;
  ASSERT_EQ(run(session, samples.data(), samples.size(), &result), TRANSCRIBE_OK);
  const std::string heard = transcribe_full_text(result);
  // The sentence has seven words, so one wrong word (1/7, about 0.14) passes and two (about 0.29)
  // do not.
  EXPECT_LE(test_voice::word_error_rate(test_voice::words(said), test_voice::words(heard)), 0.2)
      << "heard \"" << heard << "\"";
  transcribe_result_free(result);
  transcribe_session_free(session);
  transcribe_model_free(speech);
}

// The recogniser's model is read once per process: a session ended leaves its decoder for the
// next (the next call), and a second decoder lives only while two sessions run at once.
TEST_F(EngineTest, TheRecogniserIsLoadedOnceAndKeptForTheNextSession) {
  // An idle decoder left by an earlier test would serve the first session, and the load counted
  // below would not happen.
  control::drop_idle_decoder();
  ASSERT_EQ(control::live_decoders(), 0);
  // Loads are compared with this starting value, since earlier tests in the process may have
  // loaded decoders too.
  const uint64_t loads = control::decoder_loads();
  transcribe_model* speech = load("speech.gguf");
  const std::string said = "we will meet again on monday morning";
  const std::vector<float> samples = test_voice::speak_16k(said);
  auto recognise = [&](transcribe_session* session) {
    transcribe_result* result = nullptr;
    EXPECT_EQ(run(session, samples.data(), samples.size(), &result), TRANSCRIBE_OK);
    // EXPECT_EQ does not stop the lambda, so a failed run can arrive here with a null result; it
    // then counts as having heard nothing.
    const std::string heard = result ? transcribe_full_text(result) : "";
    transcribe_result_free(result);
    return test_voice::word_error_rate(test_voice::words(said), test_voice::words(heard));
  };

  for (int call = 1; call <= 2; ++call) {
    SCOPED_TRACE("call " + std::to_string(call));
    transcribe_session* session = nullptr;
    ASSERT_EQ(open(speech, &session), TRANSCRIBE_OK);
    EXPECT_LE(recognise(session), 0.2);
    transcribe_session_free(session);
    // No session is open now, yet one decoder lives on. The second pass expects the same load
    // count as the first, which shows it was reused.
    EXPECT_EQ(control::live_decoders(), 1);
    EXPECT_EQ(control::decoder_loads(), loads + 1);
  }

  transcribe_session* live = nullptr;
  transcribe_session* saved = nullptr;
  ASSERT_EQ(open(speech, &live), TRANSCRIBE_OK);
  ASSERT_EQ(open(speech, &saved), TRANSCRIBE_OK);
  // `live` takes the idle decoder and `saved` has to load another, which makes loads + 2 in all.
  EXPECT_EQ(control::live_decoders(), 2);
  EXPECT_LE(recognise(saved), 0.2);
  transcribe_session_free(saved);
  transcribe_session_free(live);
  // Of the two decoders given back, one is kept and the other is freed.
  EXPECT_EQ(control::live_decoders(), 1);
  EXPECT_EQ(control::decoder_loads(), loads + 2);

  transcribe_model_free(speech);
  control::drop_idle_decoder();
  EXPECT_EQ(control::live_decoders(), 0);
}

// A call's recogniser gets each utterance again about once a second as it grows, and its final at
// the end: a version that begins with all of the last run's samples goes on from there.
TEST_F(EngineTest, AGrowingUtteranceIsSearchedOnceAndItsFinalHeard) {
  transcribe_model* speech = load("speech.gguf");
  transcribe_session* session = nullptr;
  ASSERT_EQ(open(speech, &session), TRANSCRIBE_OK);
  const std::string said = "we will meet again on monday morning";
  const std::vector<float> samples = test_voice::speak_16k(said);
  std::string heard;
  // Lengths grow by a second and are cut to the full size at the end: 40000 samples would run as
  // 16000, 32000 and 40000. The sentence must last at least a second, as the first length is not
  // cut.
  for (size_t n = 16000;; n = std::min(n + 16000, samples.size())) {
    transcribe_result* result = nullptr;
    ASSERT_EQ(run(session, samples.data(), n, &result), TRANSCRIBE_OK);
    heard = transcribe_full_text(result);
    transcribe_result_free(result);
    if (n == samples.size()) break;
  }
  // Each sample is searched once over all the runs. With 40000 samples, searching every version
  // from its start would add up to 88000.
  EXPECT_EQ(control::searched_samples(), samples.size()) << "a version was searched from its start";
  EXPECT_LE(test_voice::word_error_rate(test_voice::words(said), test_voice::words(heard)), 0.2)
      << "heard \"" << heard << "\"";
  transcribe_session_free(session);
  transcribe_model_free(speech);
}

// Any run that does not go on from the last one on its session starts afresh and depends on
// nothing before it: it searches all its samples and gives what a new session gives. So does one
// that grows from a version ending in silence, which may have been the final and was finished.
TEST_F(EngineTest, ARunThatDoesNotGoOnFromTheLastIsDecodedAsANewSessionWould) {
  transcribe_model* speech = load("speech.gguf");
  const std::vector<float> a = test_voice::speak_16k("we will meet again on monday morning");
  const std::vector<float> b = test_voice::speak_16k("please send me the report before lunch");
  std::vector<float> a_changed = a;
  // Going from 16000 to 32000 samples looks like growth by length alone; only comparing the
  // samples already fed shows that sample 8000 differs.
  a_changed[8000] += 0.25f;  // within the first second
  std::vector<float> a_then_b = a;  // a final (it ends in silence), then more
  a_then_b.insert(a_then_b.end(), b.begin(), b.end());
  using Run = std::span<const float>;
  // The spans point into the vectors above, which must stay alive and unchanged while the cases
  // run.
  auto first = [](const std::vector<float>& v, size_t n) { return Run(v.data(), n); };
  const struct {
    const char* name;
    std::vector<Run> runs;
  } cases[] = {
      {"another voice's utterance between",
       {first(a, 16000), first(b, 16000), first(a, 32000), first(b, 32000), Run(a), Run(b)}},
      {"a shorter one", {Run(a), first(a, 32000)}},
      {"the same again", {first(a, 32000), first(a, 32000)}},
      {"one that differs in what was fed", {first(a, 16000), first(a_changed, 32000)}},
      {"after an empty one", {first(b, 16000), Run(), first(b, 32000)}},
      {"one that grows from one ending in silence", {Run(a), Run(a_then_b)}},
  };
  auto recognise = [&](transcribe_session* session, Run samples) {
    transcribe_result* result = nullptr;
    EXPECT_EQ(run(session, samples.data(), samples.size(), &result), TRANSCRIBE_OK);
    std::string text = result ? transcribe_full_text(result) : "";
    transcribe_result_free(result);
    return text;
  };
  // What a new session hears in each run's samples (the decoder kept between sessions is used
  // again, with all that came before).
  auto fresh = [&](Run samples) {
    // Opened and freed for each call, so nothing of an earlier run's session can reach the text.
    transcribe_session* session = nullptr;
    EXPECT_EQ(open(speech, &session), TRANSCRIBE_OK);
    std::string text = recognise(session, samples);
    transcribe_session_free(session);
    return text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> expected;
    // Worked out before the session under test opens, so the two do not run at once and call for a
    // second decoder.
    for (Run samples : c.runs) expected.push_back(fresh(samples));
    transcribe_session* session = nullptr;
    ASSERT_EQ(open(speech, &session), TRANSCRIBE_OK);
    for (size_t i = 0; i < c.runs.size(); ++i) {
      SCOPED_TRACE("run " + std::to_string(i));
      // The fresh runs above were counted too, so just the difference belongs to this run; for the
      // empty run it must be 0.
      const uint64_t searched = control::searched_samples();
      EXPECT_EQ(recognise(session, c.runs[i]), expected[i]);
      EXPECT_EQ(control::searched_samples() - searched, c.runs[i].size());
    }
    transcribe_session_free(session);
  }
  // If the recogniser heard nothing anywhere, every comparison above would hold between empty
  // strings.
  EXPECT_NE(fresh(first(a, 32000)), "") << "the texts compared above were all empty";
  transcribe_model_free(speech);
}

}  // namespace
}  // namespace speech
