/*
 * Checks transcribe(), which turns recorded voice files into one list of lines ordered by time. It
 * returns at once with a channel and a stop flag, while the job runs on its own thread, sends
 * Progress events and ends with Done or Failed. The fixture writes real audio files and small
 * model files, and speech::control decides what text the model returns. Tests that reach the
 * models must call install_models() first, and all() reads the channel until the job has ended.
 */
#include "fenla_core/recorded.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "fenla_core/record_mac.h"
#include "fenla_core_testing/thread_faults.h"
#include "media_probe.h"
#include "speech/control.h"
#include "speech/test_voice.h"

namespace fenla_core::recorded {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kLanguages[] = {"en"};
// The file name here must match the one install_models() writes, or the job will not find its
// speech model.
const fenla_stt::catalog::Model kModel{"test", "Test", "Fenla", "MIT", "", kLanguages,
                                       "speech.gguf", "", "", 0};

class RecordedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The scripted runs and other control state outlive a single test, so they are cleared both
    // before and after each one.
    speech::control::reset();
    char tmpl[] = "/tmp/fenla-recorded-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    models_ = dir_ + "/models";
    fs::create_directories(models_);
  }
  void TearDown() override {
    speech::control::reset();
    fs::remove_all(dir_);
  }
  void install_models() {
    ASSERT_TRUE(speech::control::write_model_file(models_ + "/silero-vad-v6.2-F32.gguf",
                                                  "silero-vad").ok());
    ASSERT_TRUE(speech::control::write_model_file(models_ + "/speech.gguf", "parakeet", {"en"}).ok());
  }
  // A voice's file of `seconds`, with `text` spoken at each of `at` seconds.
  std::string voice_file(const std::string& name, double seconds,
                         std::vector<std::pair<double, std::string>> said) {
    std::vector<float> samples(std::size_t(seconds * 48000), 0.0f);
    for (const auto& [at, text] : said) {
      auto speech = speech::test_voice::speak_48k(text);
      const std::size_t from = std::size_t(at * 48000);
      // Speech that would run past the end of the file is cut off. Where two texts overlap, the
      // later one replaces the earlier one and is not mixed with it.
      for (std::size_t i = 0; i < speech.size() && from + i < samples.size(); ++i) {
        samples[from + i] = speech[i];
      }
    }
    const std::string path = dir_ + "/" + name;
    auto w = record_mac::MediaWriter::create(path, std::nullopt);
    EXPECT_TRUE(w.ok());
    // The audio is appended in pieces of 4800 samples, 100 ms each, and the last piece may be
    // shorter.
    for (std::size_t at = 0; at < samples.size(); at += 4800) {
      EXPECT_TRUE(w->append_audio(samples.data() + at, std::min<std::size_t>(4800, samples.size() - at)).ok());
    }
    EXPECT_TRUE(std::move(*w).finish().ok());
    return path;
  }
  // Every event until the channel ends (bounded in real time).
  static std::vector<RecordedEvent> all(base::async::mpsc::Receiver<RecordedEvent>& rx) {
    std::vector<RecordedEvent> out;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    using Status = base::async::mpsc::Receiver<RecordedEvent>::TryRecv;
    for (;;) {
      Status status = Status::kEmpty;
      if (auto e = rx.try_recv(&status)) {
        out.push_back(std::move(*e));
        continue;
      }
      // An empty channel only means that the job is still working; the loop ends when the channel
      // itself has ended. The deadline is checked only when nothing is waiting, and the events
      // read so far are returned with the failure.
      if (status == Status::kEnded) return out;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the job did not end within 60 s";
        return out;
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  static std::optional<std::string> failure(const std::vector<RecordedEvent>& events) {
    // Only the last event counts. No events and a last event other than Failed both give nullopt,
    // so tests that need to tell them apart look at the list itself.
    if (events.empty()) return std::nullopt;
    if (auto* f = std::get_if<event::Failed>(&events.back())) return f->message;
    return std::nullopt;
  }

  std::string dir_;
  std::string models_;
};

TEST_F(RecordedTest, InterleavedVoicesComeBackAsOneListByTime) {
  install_models();
  const auto alice = voice_file("alice.m4a", 8, {{0.5, "hello there"}, {5.0, "good morning"}});
  const auto bob = voice_file("bob.m4a", 8, {{2.8, "thank you"}});
  // The first run is the speech model's warm-up at load.
  speech::control::script_runs({"", "first", "third", "second"});
  auto [rx, stop] = transcribe(kModel, models_, "en", {{"alice", alice, 0}, {"bob", bob, 0}});
  auto events = all(rx);
  ASSERT_FALSE(events.empty());
  auto* done = std::get_if<event::Done>(&events.back());
  ASSERT_NE(done, nullptr) << failure(events).value_or("no Done");
  ASSERT_EQ(done->said.size(), 3u);
  EXPECT_EQ(done->said[0].who, "alice");
  EXPECT_EQ(done->said[0].text, "first");
  EXPECT_EQ(done->said[1].who, "bob");
  EXPECT_EQ(done->said[1].text, "second");
  EXPECT_EQ(done->said[2].who, "alice");
  // Half a second of slack either way still keeps the three lines apart: 0 to 1000, 2300 to 3300
  // and 4500 to 5500 ms.
  EXPECT_NEAR(double(done->said[0].at_ms), 500, 500);
  EXPECT_NEAR(double(done->said[1].at_ms), 2800, 500);
  EXPECT_NEAR(double(done->said[2].at_ms), 5000, 500);
  float last = 0;
  // Everything before the final event must be Progress, and the fraction may stay the same or grow
  // but never fall back or pass 1.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    auto* p = std::get_if<event::Progress>(&events[i]);
    ASSERT_NE(p, nullptr);
    EXPECT_LE(p->fraction, 1.0f);
    EXPECT_GE(p->fraction, last);
    last = p->fraction;
  }
}

TEST_F(RecordedTest, FilesThatCannotBeReadFailBeforeAnyModelLoads) {
  // No models are installed: reaching them would fail differently.
  const std::string video = dir_ + "/screen.mp4";
  fenla_test::run_command("ffmpeg -nostdin -v error -f lavfi -i color=c=black:s=64x64:d=1 -c:v libx264 '" +
                          video + "'");
  // Without this check, a failed ffmpeg run would look like a deleted file and not like a video
  // without sound.
  ASSERT_TRUE(fs::exists(video));
  struct Row {
    const char* name;
    std::string path;
    std::string message;
  };
  for (const Row& row : {Row{"deleted", dir_ + "/gone.m4a",
                             "reading " + dir_ + "/gone.m4a: it was moved or deleted"},
                         Row{"video only", video, "reading " + video + ": no sound in it"}}) {
    SCOPED_TRACE(row.name);
    auto [rx, stop] = transcribe(kModel, models_, std::nullopt, {{"", row.path, 0}});
    auto events = all(rx);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(failure(events), row.message);
  }
}

TEST_F(RecordedTest, SilenceIsDoneWithNoLines) {
  install_models();
  const auto quiet = voice_file("quiet.m4a", 3, {});
  auto [rx, stop] = transcribe(kModel, models_, std::nullopt, {{"", quiet, 0}});
  auto events = all(rx);
  ASSERT_FALSE(events.empty());
  auto* done = std::get_if<event::Done>(&events.back());
  ASSERT_NE(done, nullptr) << failure(events).value_or("no Done");
  EXPECT_TRUE(done->said.empty());
  // The channel has ended by now, so the job must have released its models before it closed the
  // channel.
  EXPECT_EQ(speech::control::live_models(), 0) << "a voice-activity session kept its model";
}

TEST_F(RecordedTest, StoppingWhileDecodingFailsWithStopped) {
  install_models();
  const auto long_file = voice_file("long.m4a", 60, {{1.0, "one"}, {20.0, "two"}, {40.0, "three"}});
  auto [rx, stop] = transcribe(kModel, models_, std::nullopt, {{"", long_file, 0}});
  std::vector<RecordedEvent> events;
  // Waiting for the first Progress makes sure the job is under way before it is stopped. The file
  // is 60 s long so that work is still left at that point.
  for (;;) {
    auto e = rx.blocking_recv();
    ASSERT_TRUE(e.has_value()) << "the job ended before any progress";
    events.push_back(*e);
    if (std::holds_alternative<event::Progress>(*e)) break;
  }
  stop->store(true);
  auto rest = all(rx);
  EXPECT_EQ(failure(rest), "stopped");
}

TEST_F(RecordedTest, StoppingWhileAnotherJobRunsEndsWithoutAWord) {
  // Holding the lock keeps the job waiting for its turn on its own thread. Stopped there, it ends
  // its channel without an event, unlike a job stopped during its work, which reports "stopped".
  std::unique_lock held(job_lock());
  auto [rx, stop] = transcribe(kModel, models_, std::nullopt, {});
  stop->store(true);
  auto events = all(rx);
  EXPECT_TRUE(events.empty());
}

TEST_F(RecordedTest, AJobWhoseThreadCannotStartFails) {
  faults::refuse_next_recorded_thread();
  auto [rx, stop] = transcribe(kModel, models_, std::nullopt, {});
  auto events = all(rx);
  // The caller still gets a working channel, with the failure as its only event, and so needs no
  // separate path for a thread that did not start.
  ASSERT_EQ(events.size(), 1u);
  ASSERT_TRUE(failure(events).has_value());
  EXPECT_TRUE(failure(events)->starts_with("couldn't start transcribing"));
}

TEST_F(RecordedTest, AReaderThatStopsEarlyOrCannotCopyFails) {
  install_models();
  const auto file = voice_file("short.m4a", 2, {});
  // Each fault hits only the next use, so it is set right before its own job. As all() waits for
  // the first job to end, the second fault cannot reach it. A reader that stops early must count
  // as an error, not as the end of the file.
  apple::control::end_next_reader_early(3, std::nullopt);
  {
    auto [rx, stop] = transcribe(kModel, models_, std::nullopt, {{"", file, 0}});
    EXPECT_EQ(failure(all(rx)), "reading the recording failed");
  }
  apple::control::fail_next_block_copy(-12345);
  {
    auto [rx, stop] = transcribe(kModel, models_, std::nullopt, {{"", file, 0}});
    EXPECT_EQ(failure(all(rx)), "its sound couldn't be copied out (error -12345)");
  }
}

}  // namespace
}  // namespace fenla_core::recorded
