/*
 * Exercises load() against small model files written by speech::control, which also scripts
 * recognition runs, injects failures and counts live models. The fixture gives each test a
 * directory with one VAD file and one speech model that lists "en" and "de"; the tests then vary
 * the language or break one step and look at the result, the log and the models still alive. The
 * last test needs no files: it checks how clean_log_text() repairs text.
 */
#include "fenla_stt/load.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/log.h"
#include "speech/control.h"

namespace fenla_stt {
namespace {

namespace fs = std::filesystem;
using speech::control::Op;

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    speech::control::reset();
    speech::control::script_runs({});
    // The process id and test name keep test processes running at the same time out of each
    // other's files.
    dir_ = fs::temp_directory_path() /
           ("stt-load-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    ASSERT_TRUE(speech::control::write_model_file(vad_path(), "silero-vad").ok());
    ASSERT_TRUE(speech::control::write_model_file(model_path(), "parakeet", {"en", "de"}).ok());
  }
  void TearDown() override {
    speech::control::reset();
    fs::remove_all(dir_);
  }
  std::string vad_path() const { return (dir_ / "silero-vad-v6.2-F32.gguf").string(); }
  std::string model_path() const { return (dir_ / "parakeet.gguf").string(); }
  Config config(std::optional<std::string> language = std::nullopt) const {
    return Config{model_path(), vad_path(), std::move(language)};
  }

  fs::path dir_;
};

TEST_F(LoadTest, AcceptsAListedLanguageAndSaysItIsReadyOnce) {
  struct Row {
    const char* name;
    std::optional<std::string> language;
    std::optional<std::string> accepted;
    const char* shown;
  };
  // A language the model does not list is no error: loading succeeds, the accepted language is
  // empty and the log says "none".
  const Row rows[] = {
      {"listed", "de", "de", "language \"de\")"},
      {"unlisted: the model detects it", "ja", std::nullopt, "language none)"},
      {"none", std::nullopt, std::nullopt, "language none)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    base::log::Capture logs("fenla_stt=info");
    auto r = load(config(row.language));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->language, row.accepted);
    int ready = 0;
    for (const auto& line : logs.lines()) {
      // The loading time in the middle of the message varies, so only its beginning and end are
      // compared.
      if (line.message.starts_with("transcribing with parakeet on CPU (ready in ")) {
        ++ready;
        EXPECT_TRUE(line.message.ends_with(row.shown)) << line.message;
        EXPECT_EQ(line.level, base::log::Level::info);
      }
    }
    EXPECT_EQ(ready, 1);
    EXPECT_EQ(speech::control::runs(), 1u) << "one warm-up run";
    // The run count is checked against 1 in each row, so it has to start afresh; otherwise the
    // second row would also see the first row's warm-up.
    speech::control::reset();
    speech::control::script_runs({});
  }
}

TEST_F(LoadTest, EachFailingStepSaysWhatFailedAndReleasesWhatWasLoaded) {
  struct Row {
    const char* name;
    std::function<void()> arrange;
    std::string message;
  };
  // The rows follow the order of loading: VAD file, speech model, capabilities, session, warm-up.
  // The later a step fails, the more is already loaded and has to be released.
  const Row rows[] = {
      {"no VAD file", [&] { fs::remove(vad_path()); },
       "loading " + vad_path() + ": cannot read the model file (status 2)"},
      {"no speech model", [&] { fs::remove(model_path()); },
       "loading " + model_path() + ": cannot read the model file (status 2)"},
      {"capabilities", [] { speech::control::fail_next(Op::capabilities, 5); },
       "the compute back end failed (status 5)"},
      {"session", [] { speech::control::fail_next(Op::session, 5); },
       "session init: the compute back end failed (status 5)"},
      {"warm-up", [] { speech::control::fail_next(Op::run, 7); },
       "warming up: recognition failed (status 7)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Writes back a file that the previous row removed and resets the control state. The directory
    // name stays the same within a test, so the paths already built into the expected messages
    // still hold.
    SetUp();
    row.arrange();
    auto r = load(config());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), row.message);
    EXPECT_EQ(speech::control::live_models(), 0);
  }
}

TEST(EngineLogTest, LinesLoseTrailingBreaksAndBrokenBytes) {
  struct Row {
    const char* name;
    std::string in;
    std::string out;
  };
  // EF BF BD is U+FFFD, the replacement character. The overlong pair C0 AF gives two of them, one
  // for each byte, while a sequence cut short gives one. The literals are split before "b" because
  // a hexadecimal escape would otherwise take that letter in as another digit.
  const Row rows[] = {
      {"breaks", "loaded\r\n\n", "loaded"},
      {"stray byte",
       "a\xff"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"cut sequence", "caf\xC3", "caf\xEF\xBF\xBD"},
      {"overlong", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"kept", "Grüße 日本", "Grüße 日本"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(clean_log_text(row.in), row.out);
  }
}

}  // namespace
}  // namespace fenla_stt
