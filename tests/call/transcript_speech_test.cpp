// The transcript window of a call the app transcribes: Bob, on an engine of his own, speaks a
// Flite sentence; this Mac hears it with the speech stand-in's Parakeet and the window shows it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "call/app_fixture.h"
#include "fenla_core/internal/state.h"
#include "fenla_desktop/transcript/transcript_window.h"
#include "speech/control.h"
#include "speech/test_voice.h"

namespace fenla_desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TranscriptSpeech : public scenario::AppInRoom {
 protected:
  TranscriptSpeech()
      : AppInRoom({.folder = "fenla-transcript", .guest_email = "bob@example.com",
                   .guest_name = "Bob Stone", .pictures = true, .patience = 20s}) {}
  // The catalogue's files, grown to their sizes so the app counts them as installed.
  void before_app() override {
    speech::control::reset();
    const auto models = dir_ / "models";
    fs::create_directories(models);
    ::setenv("FENLA_MODELS_DIR", models.c_str(), 1);
    const auto& parakeet = fenla_stt::catalog::for_language("en");
    const auto& vad = fenla_stt::catalog::vad();
    ASSERT_TRUE(speech::control::write_model_file((models / std::string(parakeet.file)).string(),
                                                  "parakeet", {"en"})
                    .ok());
    ASSERT_TRUE(
        speech::control::write_model_file((models / std::string(vad.file)).string(), "silero-vad")
            .ok());
    // Resizing comes after writing: it needs an existing file and keeps the bytes already there,
    // filling the added length with zeros.
    fs::resize_file(models / std::string(parakeet.file), parakeet.size);
    fs::resize_file(models / std::string(vad.file), vad.size);
  }
  void TearDown() override {
    // Bob's engine goes before the base teardown, so it does not outlive the room that teardown
    // takes down.
    bob_engine_.reset();
    AppInRoom::TearDown();
    ::unsetenv("FENLA_MODELS_DIR");
    speech::control::reset();
  }

  // Bob joins on an engine of his own, his microphone fed by the test.
  void bob_joins() {
    bob_engine_ = join_engine(guest_, room_);
    ASSERT_TRUE(bob_engine_);
    EXPECT_TRUE(bob_engine_->expect<fenla_core::event::MicrophoneChanged>().on);
    auto lock = bob_engine_->engine->state()->lock();
    bob_engine_->engine->state()->get(lock).platform_audio->set_capture_source(
        ::livekit::CaptureSource::pushed());
  }
  // Bob says `sentence`, then keeps quiet for 1.2 s, while the app runs.
  void bob_says(const std::string& sentence) {
    // The capture tap is one per process: the microphone that went live last feeds it.
    bob_engine_->engine->set_mic_enabled(true);
    std::shared_ptr<::livekit::PlatformAudio> mic;
    {
      // The pointer is copied out and the lock released at the brace, so the capture loop below
      // runs without holding Bob's call state.
      auto lock = bob_engine_->engine->state()->lock();
      mic = bob_engine_->engine->state()->get(lock).platform_audio;
    }
    auto voice = speech::test_voice::speak_48k(sentence);
    voice.resize(voice.size() + 57600, 0.0f);
    // Rounds up to whole 480-sample blocks: 157600 samples become 157920, which is 329 blocks, so
    // the last one is full.
    voice.resize((voice.size() + 479) / 480 * 480, 0.0f);
    std::vector<int16_t> pcm(voice.size());
    // Full scale overshoots: 1.0 gives 32768, one more than int16_t holds, hence the clamp before
    // the cast.
    for (size_t i = 0; i < voice.size(); ++i)
      pcm[i] = static_cast<int16_t>(std::clamp(voice[i] * 32768.0f, -32768.0f, 32767.0f));
    // Counted before the move below, after which the vector's size can't be relied on.
    const size_t blocks = pcm.size() / 480;
    mic->push_capture(std::move(pcm));
    // Each step captures up to 100 ms of sound, then runs the app and sleeps 4 ms so other threads
    // can keep up. With 329 blocks the last step takes 9.
    for (size_t done = 0; done < blocks; done += 10) {
      mic->capture_blocks(std::min<size_t>(10, blocks - done));
      t_->run_until_parked();
      std::this_thread::sleep_for(4ms);
    }
  }

  std::unique_ptr<Member> bob_engine_;
};

TEST_F(TranscriptSpeech, BobsWordsShowUnderHisNameInTheWindow) {
  connected();
  bob_joins();
  ASSERT_TRUE(pump_until([&] { return call().members.size() >= 1; }, "Bob joined"));
  with([](call::Call& c, kiln::Context<call::Call>& cx) { c.begin_transcription(cx); });
  ASSERT_TRUE(pump_until([&] { return call().transcriber && call().transcriber->mine; },
                         "this Mac transcribing"));
  auto opened = transcript::TranscriptWindow::open(*current(), t_->app());
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  kiln::test::TestWindow w(*t_, *opened);
  t_->run_until_parked();

  const std::string said = "please send me the report";
  bob_says(said);
  // Joins finished lines only, so it stays empty while a line is still being revised.
  auto heard = [&] {
    std::string words;
    for (const auto& line : call().transcript.read(t_->app()).lines())
      if (const auto* s = std::get_if<transcript::SaidLine>(&line.body); s && s->done)
        words += s->text + " ";
    return words;
  };
  ASSERT_TRUE(pump_until([&] { return !heard().empty(); }, "Bob's line"));
  // Five words were said, so one wrong word gives 0.2 and passes, while two give 0.4 and fail.
  EXPECT_LE(speech::test_voice::word_error_rate(speech::test_voice::words(said),
                                                speech::test_voice::words(heard())),
            0.2)
      << heard();

  const auto texts = w.texts();
  // Matches a whole text, not a part of one.
  const auto has = [&](std::string_view text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  };
  const auto& tr = call().transcript.read(t_->app());
  const transcript::SaidLine* first = nullptr;
  for (const auto& line : tr.lines())
    if (!first) first = std::get_if<transcript::SaidLine>(&line.body);
  ASSERT_NE(first, nullptr);
  // The expected time comes from the transcript's own start and the line's offset, so it does not
  // depend on when the test runs.
  EXPECT_TRUE(has("Bob · " + transcript::time_label(tr.started().value_or(0), first->at_ms)))
      << ::testing::PrintToString(texts);
  EXPECT_TRUE(has("On your Mac · Parakeet v3")) << ::testing::PrintToString(texts);
  w.snapshot("transcript-speech");
}

}  // namespace
}  // namespace fenla_desktop
