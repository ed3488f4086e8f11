// The voice trial from the Transcription tab on the real trial service: speech models from the
// speech engine stand-in (grown sparsely to their catalogue sizes, so they count as installed),
// a WAV of Flite's voice played as the microphone, and the microphone stand-in's faults.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "apple/trial_mic.h"
#include "fenla_desktop/call/models.h"
#include "fenla_desktop/settings/settings.h"
#include "settings_harness.h"
#include "speech/control.h"
#include "speech/test_voice.h"

namespace fenla_desktop::settings {
namespace {

using namespace std::chrono_literals;

// Packs the samples as 32-bit floats behind a 44-byte header: 16 bytes of tags, 20 zero bytes,
// "data" and the length. The format block says nothing about rate or sample type, so the result
// suits only a reader that already knows both.
std::string wav_of(const std::vector<float>& samples) {
  std::string out = "RIFF....WAVEfmt ";
  out += std::string(20, '\0');
  out += "data";
  // The length is in bytes, four to a sample: one second at 48 kHz is 48000 samples and 192000
  // bytes.
  const uint32_t n = static_cast<uint32_t>(samples.size() * 4);
  out.append(reinterpret_cast<const char*>(&n), 4);
  out.append(reinterpret_cast<const char*>(samples.data()), n);
  return out;
}

// Keeps the real trial service and replaces what lies below it: permission, microphone, model
// files and the environment variables that choose among them.
class TrialTabTest : public SettingsWindowTest {
 protected:
  void SetUp() override {
    SettingsWindowTest::SetUp();
    speech::control::reset();
    apple::control::reset();
    apple::control::reset_mic();
    // Granted after the resets, so that they cannot undo it.
    apple::control::set_status(apple::AVMediaTypeAudio, apple::AVAuthorizationStatusAuthorized);
    unset_mic_env();
    const auto models = dir_ / "models";
    fs::create_directories(models);
    // Set before a test opens its window, so that the tab looks for models in this folder.
    setenv("FENLA_MODELS_DIR", models.c_str(), 1);
    const auto& parakeet = fenla_stt::catalog::for_language("en");
    const auto& vad = fenla_stt::catalog::vad();
    for (const auto* m : {&parakeet, &vad}) {
      const auto path = models / std::string(m->file);
      // The voice-activity model is written with no languages, as it finds speech and does not
      // transcribe it.
      ASSERT_TRUE(speech::control::write_model_file(
                      path.string(), m == &vad ? "silero-vad" : "parakeet",
                      m == &vad ? std::vector<std::string>{} : std::vector<std::string>{"en"})
                      .ok());
      fs::resize_file(path, m->size);
    }
  }
  void TearDown() override {
    unset_mic_env();
    unsetenv("FENLA_MODELS_DIR");
    apple::control::reset_mic();
    apple::control::reset();
    speech::control::reset();
    SettingsWindowTest::TearDown();
  }
  // Clears the variables under both prefixes, since one left in the environment could change which
  // microphone a test gets.
  static void unset_mic_env() {
    for (const char* v : {"FENLA_NO_MIC", "LARKMOOT_NO_MIC", "FENLA_FAKE_MIC", "LARKMOOT_FAKE_MIC"})
      unsetenv(v);
  }
  const Settings& view(kiln::test::TestWindow& w) {
    return std::any_cast<kiln::Entity<Settings>>(w.window().root().handle).read(t_->app());
  }
  // Runs the app, with the clock, until the trial has ended (bounded in real time).
  void until_ended(kiln::test::TestWindow& w) {
    // The limit is in real time because the test clock moves only when the loop moves it, and so
    // could not end a hang.
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (view(w).trial_running()) {
      // A failed assertion leaves only this helper, and the test that called it goes on to its own
      // checks.
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the trial never ended";
      // Timers need the test clock to move, while work on other threads needs real time, so each
      // turn gives 10 ms to the one and 1 ms to the other.
      t_->advance(10ms);
      std::this_thread::sleep_for(1ms);
    }
    t_->run_until_parked();
  }
};

TEST_F(TrialTabTest, SpeechFromTheMicrophoneShowsAsFinalLines) {
  const std::string said = "this is a test of the voice trial";
  auto speech = speech::test_voice::speak_48k(said);
  // One second of silence at 48 kHz, so that the sentence is followed by a pause and not cut off
  // by the end of the file.
  speech.resize(speech.size() + 48000, 0.0f);
  std::ofstream(dir_ / "speech.wav", std::ios::binary) << wav_of(speech);
  // Both are set before "try-it" is clicked, since that click starts the trial.
  setenv("FENLA_NO_MIC", "1", 1);
  setenv("FENLA_FAKE_MIC", (dir_ / "speech.wav").c_str(), 1);

  auto w = open(std::nullopt);
  ASSERT_TRUE(w.find("try-it"));
  w.click("try-it");
  until_ended(w);
  std::string heard;
  for (size_t i = 0; i < view(w).trial_lines().size(); ++i) {
    const auto& line = view(w).trial_lines()[i];
    // Only final lines count as heard; a partial text would repeat words that a final line also
    // holds.
    if (!line.done) continue;
    heard += line.text + " ";
    EXPECT_EQ(w.get(kiln::ElementId("trial-line", i)).text_color(), ui::palette::kText);
  }
  // The sentence has eight words, so one wrong word gives 0.125 and passes, while two give 0.25
  // and fail.
  EXPECT_LE(speech::test_voice::word_error_rate(speech::test_voice::words(said),
                                                speech::test_voice::words(heard)),
            0.2)
      << "heard \"" << heard << "\"";
  EXPECT_TRUE(w.find("try-it")) << "the trial can run again";
  EXPECT_FALSE(w.find("trial-status")) << "the lines stay, without a status line";
}

TEST_F(TrialTabTest, NoMicrophoneShowsItsMessageInTheWarningColour) {
  // The fault has to be in place before the click, because the trial meets it on opening the
  // microphone.
  apple::control::set_mic_fault(apple::control::MicFault::kNoDevice);
  auto w = open(std::nullopt);
  w.click("try-it");
  until_ended(w);
  EXPECT_EQ(w.get("trial-status").text, "no microphone found");
  EXPECT_EQ(w.get("trial-status").text_color(), kiln::rgb(0xFF8A80));
  EXPECT_TRUE(w.find("try-it"));
}

}  // namespace
}  // namespace fenla_desktop::settings
