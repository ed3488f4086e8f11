/*
 * Checks the WAV reader alone, then runs whole voice trials against a simulated speech library and
 * a simulated Apple microphone. A trial test arranges permission, faults, environment and model
 * files first, because start() sets the trial going at once, and then reads its events up to the
 * closing Ended or Failed. The simulated state and the environment belong to the whole process, so
 * the fixture resets them on both sides of a test. Tests that play a WAV pause the clock and step
 * it while they read events; the others run in real time.
 */
#include "fenla_core/trial.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "apple/trial_mic.h"
#include "base/async.h"
#include "speech/control.h"
#include "speech/test_voice.h"
#include "support/temp_dir.h"

namespace fenla_core::trial {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds just enough of a WAV for the reader: the tags, a size and raw floats. The format fields
// are left zero, so a reader that began to check them would refuse these files.
std::string wav_of(const std::vector<float>& samples) {
  std::string out = "RIFF....WAVEfmt ";
  // The 16 characters above and these 20 bytes put the data tag at offset 36 and the samples at
  // 44, where a plain WAV header has them.
  out += std::string(20, '\0');
  out += "data";
  // The size counts bytes, not samples: two samples give 8.
  const uint32_t n = static_cast<uint32_t>(samples.size() * 4);
  out.append(reinterpret_cast<const char*>(&n), 4);
  out.append(reinterpret_cast<const char*>(samples.data()), n);
  return out;
}

TEST(TrialWavTest, SamplesFollowTheFirstDataTagAndItsSize) {
  struct Row {
    const char* name;
    std::string bytes;
    std::optional<size_t> samples;  // none: "not a WAV"
  };
  // In the second row six bytes follow the size, which says 4, so one sample comes out. The last
  // row passes its length, 8, because a plain C string would end at the first zero byte and lose
  // the size.
  const Row rows[] = {
      {"a WAV", wav_of({0.5f, -0.25f}), 2},
      {"a trailing remainder is ignored", wav_of({0.5f}) + "xy", 1},
      {"no tag", "RIFF....WAVEfmt nothing here", std::nullopt},
      {"shorter than the tag", "da", std::nullopt},
      {"a tag with no room for its size", "RIFF....data\x04", std::nullopt},
      {"a tag and its size, no samples", std::string("data\0\0\0\0", 8), 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = wav_samples(row.bytes);
    if (!row.samples) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), "not a WAV");
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->size(), *row.samples);
  }
  // The rows compare counts alone; this checks a value and its place. Both numbers are exact in
  // binary, so plain equality holds.
  EXPECT_EQ((*wav_samples(wav_of({0.5f, -0.25f})))[1], -0.25f);
}

// Gives each test a permitted microphone, a clear environment and both model files on disk. SetUp
// and TearDown can be run again within a test, which the failure table relies on.
class TrialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    speech::control::reset();
    apple::control::reset();
    apple::control::reset_mic();
    apple::control::set_status(apple::AVMediaTypeAudio, apple::AVAuthorizationStatusAuthorized);
    // The shell that runs the tests may have these set, and they would swap the microphone for a
    // WAV.
    for (const char* v :
         {"FENLA_NO_MIC", "LARKMOOT_NO_MIC", "FENLA_FAKE_MIC", "LARKMOOT_FAKE_MIC"}) {
      unsetenv(v);
    }
    // Both files carry the names the catalogue gives, since the trial looks for them by those
    // names in the directory it is handed.
    ASSERT_TRUE(speech::control::write_model_file(
                    (dir_ / std::string(fenla_stt::catalog::kVadFile)).string(), "silero-vad")
                    .ok());
    ASSERT_TRUE(speech::control::write_model_file((dir_ / std::string(model().file)).string(),
                                                  "parakeet", {"en"})
                    .ok());
  }
  void TearDown() override {
    for (const char* v :
         {"FENLA_NO_MIC", "LARKMOOT_NO_MIC", "FENLA_FAKE_MIC", "LARKMOOT_FAKE_MIC"}) {
      unsetenv(v);
    }
    apple::control::reset_mic();
    apple::control::reset();
    speech::control::reset();
  }
  static const fenla_stt::catalog::Model& model() { return fenla_stt::catalog::for_language("en"); }

  // Every event until the trial's last one. On a paused clock, bounded in real time; otherwise
  // it waits for each event.
  static std::vector<TrialEvent> events_of(Trial& t) {
    std::vector<TrialEvent> out;
    // Real time even when the trial's clock is paused, so a stuck trial fails the test instead of
    // stepping the clock forever.
    const auto limit = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      // On a paused clock a blocking read would hang: this thread is the one that has to advance
      // it.
      auto e = base::async::clock::paused() ? t.events.try_recv() : t.events.blocking_recv();
      if (e) {
        out.push_back(std::move(*e));
        if (std::holds_alternative<event::Ended>(out.back()) ||
            std::holds_alternative<event::Failed>(out.back())) {
          return out;
        }
        continue;
      }
      if (std::chrono::steady_clock::now() > limit) {
        ADD_FAILURE() << "the trial never ended";
        return out;
      }
      // A blocking read comes back empty when the channel has closed. On a paused clock empty just
      // means nothing yet, so the loop steps on.
      if (!base::async::clock::paused()) {
        ADD_FAILURE() << "the events ended without the trial's last one";
        return out;
      }
      // One fake-microphone block per step; advancing waits for the woken threads to settle.
      base::async::clock::advance(10ms);
    }
  }

  // Waits (bounded in real time) until the trial has taken `blocks` microphone blocks.
  static bool heard(const Trial& t, uint64_t blocks) {
    // Returns false on a timeout, leaving the caller to fail with its own message.
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (t.heard->load() < blocks) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // Made once per test, so the rows of the failure table share one directory and its path.
  support::TempDir dir_{"fenla-trial"};
};

TEST_F(TrialTest, EachFailureEndsTheTrialWithItsMessageAlone) {
  struct Row {
    const char* name;
    std::function<void()> arrange;
    std::string message;
  };
  const std::string model_path = (dir_ / std::string(model().file)).string();
  const Row rows[] = {
      {"access denied",
       [] {
         apple::control::set_status(apple::AVMediaTypeAudio, apple::AVAuthorizationStatusDenied);
       },
       "microphone access is off. Allow it in System Settings → Privacy & Security → "
       "Microphone"},
      {"no model", [&] { fs::remove(model_path); },
       "loading " + model_path + ": cannot read the model file (status 2)"},
      {"no WAV named", [] { setenv("FENLA_NO_MIC", "1", 1); }, "FENLA_FAKE_MIC: a WAV to speak"},
      {"not a WAV",
       [&] {
         // This row uses the LARKMOOT_ names and the one above a FENLA_ name, so both prefixes are
         // covered.
         setenv("LARKMOOT_NO_MIC", "", 1);
         // The temporary stream closes at the end of this statement, so the bytes are on disk
         // before the trial opens the file.
         std::ofstream(dir_ / "x.wav") << "RIFF nothing";
         setenv("LARKMOOT_FAKE_MIC", (dir_ / "x.wav").c_str(), 1);
       },
       "not a WAV"},
      {"no audio media type", [] { apple::control::set_audio_media_type_missing(true); },
       "AVMediaTypeAudio"},
      {"no microphone", [] { apple::control::set_mic_fault(apple::control::MicFault::kNoDevice); },
       "no microphone found"},
      {"input error", [] { apple::control::set_mic_fault(apple::control::MicFault::kInputError); },
       "open microphone: The operation couldn’t be completed. (OSStatus error -10851.)"},
      {"input rejected",
       [] { apple::control::set_mic_fault(apple::control::MicFault::kInputRejected); },
       "microphone input rejected"},
      {"output rejected",
       [] { apple::control::set_mic_fault(apple::control::MicFault::kOutputRejected); },
       "microphone output rejected"},
      {"not running", [] { apple::control::set_mic_fault(apple::control::MicFault::kNotRunning); },
       "the microphone did not start"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears what the row before arranged: the fault, the variables, and the model file that "no
    // model" deletes, which SetUp writes again.
    TearDown();
    SetUp();
    speech::control::script_runs({});
    row.arrange();
    Trial t = start(model(), dir_, "en");
    auto events = events_of(t);
    ASSERT_EQ(events.size(), 1u) << "only the failure is told";
    ASSERT_TRUE(std::holds_alternative<event::Failed>(events[0]));
    EXPECT_EQ(std::get<event::Failed>(events[0]).message, row.message);
    // Checked without waiting, so the trial has to release its models before it sends Failed.
    EXPECT_EQ(speech::control::live_models(), 0) << "the models were not released";
  }
}

TEST_F(TrialTest, AStopBeforeTheMicrophoneOpensEndsWithoutStarting) {
  speech::control::script_runs({});
  apple::control::answer_prompts(apple::AVMediaTypeAudio, apple::control::Answer::kLate);
  // Replaces the permission SetUp gave, so the trial has to ask, and kLate holds the answer until
  // release_held().
  apple::control::set_status(apple::AVMediaTypeAudio, apple::AVAuthorizationStatusNotDetermined);
  Trial t = start(model(), dir_, std::nullopt);
  // The trial waits for the user's answer; the stop comes meanwhile.
  const auto limit = std::chrono::steady_clock::now() + 10s;
  // Once the prompt is up the trial is past its start and waiting, so the stop lands in that wait
  // and not before it.
  while (apple::control::prompts(apple::AVMediaTypeAudio) == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "no prompt was shown";
    std::this_thread::sleep_for(1ms);
  }
  *t.stop = true;
  // The answer is yes, so the end below is owed to the stop and not to a refusal. With no Started
  // among the events, the microphone was not announced as open.
  apple::control::release_held(true);
  auto events = events_of(t);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<event::Ended>(events[0]));
  EXPECT_EQ(speech::control::live_models(), 0);
}

// Real speech: what comes out has the words said, under "you".
void expect_heard(const std::vector<TrialEvent>& events, const std::string& said) {
  ASSERT_GE(events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<event::Started>(events.front()));
  EXPECT_TRUE(std::holds_alternative<event::Ended>(events.back()));
  std::string heard;
  for (const auto& e : events) {
    if (const auto* l = std::get_if<event::Line>(&e)) {
      EXPECT_EQ(l->line.speaker, "you");
      // Lines still being revised are left out, or their words would count again when the finished
      // line comes.
      if (l->line.done) heard += l->line.text + " ";
    }
  }
  // One word in five may be wrong. Of the eight words in "this is a test of the voice trial" one
  // error gives 0.125 and passes; two give 0.25 and fail.
  EXPECT_LE(speech::test_voice::word_error_rate(speech::test_voice::words(said),
                                                speech::test_voice::words(heard)),
            0.2)
      << "heard \"" << heard << "\"";
}

TEST_F(TrialTest, AWavPlayedAsTheMicrophoneIsTranscribed) {
  // Paused before start(), so the WAV is played from its first block by the steps events_of()
  // takes.
  base::async::clock::PauseGuard paused;
  const std::string said = "this is a test of the voice trial";
  auto speech = speech::test_voice::speak_48k(said);
  // One second of quiet at 48 kHz, so the last words are followed by a pause and their line can be
  // finished.
  speech.resize(speech.size() + 48000, 0.0f);
  {
    // The inner scope closes the file, which flushes it, before start() reads it.
    std::ofstream out(dir_ / "speech.wav", std::ios::binary);
    out << wav_of(speech);
  }
  setenv("FENLA_NO_MIC", "1", 1);
  setenv("FENLA_FAKE_MIC", (dir_ / "speech.wav").c_str(), 1);
  Trial t = start(model(), dir_, "en");
  // Nothing sets the stop flag here: the trial has to end by itself once the WAV has been played.
  expect_heard(events_of(t), said);
}

// The trial hears 30 seconds of the microphone, however fast or slowly they are played.
TEST_F(TrialTest, ThirtySecondsOfSoundEndTheTrial) {
  base::async::clock::PauseGuard paused;
  {
    std::ofstream out(dir_ / "long.wav", std::ios::binary);
    // One second more than the limit, so running out of sound can't be what ends the trial.
    out << wav_of(std::vector<float>(48000 * 31, 0.0f));
  }
  setenv("FENLA_NO_MIC", "1", 1);
  setenv("FENLA_FAKE_MIC", (dir_ / "long.wav").c_str(), 1);
  Trial t = start(model(), dir_, "en");
  auto events = events_of(t);
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(std::holds_alternative<event::Ended>(events.back()));
  // The whole file would be 3100 blocks of 480 samples, so 3000 shows that the limit cut it.
  EXPECT_EQ(t.heard->load(), 3000u) << "30 s in 10 ms blocks";
}

// With no variable set, the trial opens the simulated capture device. The clock runs, so the test
// paces itself on the count of blocks heard.
TEST_F(TrialTest, TheMicrophoneIsOpenedAsAskedAndTranscribed) {
  const std::string said = "good afternoon and thank you";
  auto speech = speech::test_voice::speak_48k(said);
  speech.resize(speech.size() + 48000, 0.0f);
  Trial t = start(model(), dir_, "en");
  // Waiting for Started makes sure the microphone is open before its settings are read and sound
  // is sent.
  auto first = t.events.blocking_recv();
  ASSERT_TRUE(first && std::holds_alternative<event::Started>(*first));
  auto settings = apple::control::mic_settings();
  ASSERT_TRUE(settings);
  // Mono 32-bit little-endian floats at 48 kHz, the form of the samples spoken below. How the
  // trial reads a buffer depends on these, so they must change together.
  EXPECT_EQ(settings->AVFormatIDKey, apple::kAudioFormatLinearPCM);
  EXPECT_EQ(settings->AVSampleRateKey, 48000);
  EXPECT_EQ(settings->AVNumberOfChannelsKey, 1);
  EXPECT_EQ(settings->AVLinearPCMBitDepthKey, 32);
  EXPECT_TRUE(settings->AVLinearPCMIsFloatKey);
  EXPECT_FALSE(settings->AVLinearPCMIsNonInterleaved);
  EXPECT_FALSE(settings->AVLinearPCMIsBigEndianKey);
  EXPECT_EQ(apple::control::mic_queue(), "fenla.trial-mic");
  // The delegate is a class of the object runtime: the output delivers only to a class that
  // answers the delegate's selector.
  EXPECT_EQ(apple::control::mic_delegate_class(), "FenlaTrialMicDelegate");
  apple::Class cls = apple::objc_getClass("FenlaTrialMicDelegate");
  ASSERT_NE(cls, nullptr);
  EXPECT_EQ(apple::class_getSuperclass(cls), apple::NSObject::class_object());
  EXPECT_TRUE(apple::class_respondsToSelector(
      cls, apple::sel_registerName("captureOutput:didOutputSampleBuffer:fromConnection:")));
  // Played in steps the 64-block channel can hold, each once the trial took the one before: the
  // microphone drops what the trial is too slow to take, as a real one would.
  uint64_t spoken = 0;
  // 20 blocks of 480 samples, or 200 ms, a step: well under the 64 the channel holds.
  for (size_t at = 0; at < speech.size(); at += 480 * 20) {
    std::vector<float> part(speech.begin() + at,
                            speech.begin() + std::min(speech.size(), at + 480 * 20));
    ASSERT_TRUE(apple::control::speak(part));
    // Rounded up, as a short last part still takes a block: 500 samples count as 2. The sum runs
    // over all parts because the trial's counter does too.
    spoken += (part.size() + 479) / 480;
    ASSERT_TRUE(heard(t, spoken)) << "the trial stopped taking the microphone's blocks";
  }
  *t.stop = true;
  auto rest = events_of(t);
  // Started was taken from the channel above, and expect_heard() wants it in front.
  rest.insert(rest.begin(), event::Started{});
  expect_heard(rest, said);
  EXPECT_FALSE(apple::control::mic_running()) << "the microphone was left running";
}

}  // namespace
}  // namespace fenla_core::trial
