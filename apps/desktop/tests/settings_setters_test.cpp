/*
 * Runs the settings setters against a Shell and compares what ends up in its store in memory, in
 * local.json on disk and in the count of observer notifications. The fixture points FENLA_DATA_DIR
 * at a folder named for the process and the test, and saved() parses the file found there. A test
 * fills a store, moves it into a Shell, runs setters inside an update and then reads the results.
 * Plain choices must be on disk before any time passes, while summaries changes wait until 600 ms
 * after the last one, so that test moves the clock by hand. The last test covers how a 401 answer
 * ends the session.
 */
#include "fenla_desktop/settings/setters.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "fenla_core/http.h"
#include "kiln/test/test_app.h"

namespace fenla_desktop::settings {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A Shell over a store in a folder of its own; reads back what was written to disk.
class SettersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs of the binary apart, and the test name keeps the tests of
    // one run apart.
    dir_ = fs::temp_directory_path() /
           ("fenla-setters-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left by an earlier run with the same process id would let saved() find a store this
    // test never wrote.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Set before the test body makes a Shell, so that a save lands in the folder saved() reads.
    setenv("FENLA_DATA_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    // The variable belongs to the whole process, so leaving it set would point later tests at a
    // folder that is gone.
    unsetenv("FENLA_DATA_DIR");
    fs::remove_all(dir_);
  }

  // The store is handed over in memory, so a test can start from chosen values without writing
  // local.json first.
  kiln::Entity<Shell> make_shell(kiln::test::TestApp& t, store::Store s = {}) {
    return t->new_entity(Shell(std::move(s), auth::Session{}));
  }
  // Runs `change` inside one update of the Shell.
  static void update(kiln::test::TestApp& t, kiln::Entity<Shell>& shell,
                     const std::function<void(Shell&, ShellContext&)>& change) {
    shell.update(t.app(), [&](Shell& s, ShellContext& cx) { change(s, cx); });
  }
  // The store on disk; none before the first save.
  std::optional<store::Store> saved() const {
    // Reads the file anew on each call. A missing file gives nullopt, and so does one that does
    // not parse, which also fails the test; callers therefore assert on the result before they
    // look inside.
    std::ifstream in(dir_ / "local.json", std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    auto s = store::Store::from_json(text.str());
    EXPECT_TRUE(s.ok());
    return s.ok() ? std::optional(*s) : std::nullopt;
  }

  fs::path dir_;
};

TEST_F(SettersTest, SwitchesAndChoicesAreOnDiskAtOnce) {
  // `change` runs a setter, and `holds` is then asked twice, about the store on disk and about the
  // one in memory.
  struct Row {
    const char* name;
    std::function<void(Shell&, ShellContext&)> change;
    std::function<bool(const store::Store&)> holds;
  };
  const Row rows[] = {
      {"a recording folder", [](Shell& s, ShellContext& cx) { store_recording_folder(s, "/r", cx); },
       [](const store::Store& s) { return s.recording.folder == "/r"; }},
      {"the default folder again",
       [](Shell& s, ShellContext& cx) {
         // Written straight into the store, past the setter, so that there is a folder to clear;
         // otherwise the row would hold even if clearing did nothing.
         s.store.recording.folder = "/r";
         clear_recording_folder(s, cx);
       },
       [](const store::Store& s) { return !s.recording.folder; }},
      {"screen first", [](Shell& s, ShellContext& cx) { set_screen_first(s, true, cx); },
       [](const store::Store& s) { return s.recording.screen_first; }},
      {"each voice flips what was shown",
       [](Shell& s, ShellContext& cx) { toggle_each_voice(s, false, cx); },
       [](const store::Store& s) { return s.recording.each_voice; }},
      {"hold to talk flips what was shown",
       [](Shell& s, ShellContext& cx) {
         // The boolean is the value on screen, and the setter stores its opposite: true here ends
         // as hold_to_talk false. The two other options must still be on, which shows that only
         // the named one moved.
         toggle_call_option(s, CallOption::hold_to_talk, true, cx);
       },
       [](const store::Store& s) {
         return !s.call.hold_to_talk && s.call.muted_beep && s.call.caption_line;
       }},
      {"the caption line alone",
       [](Shell& s, ShellContext& cx) {
         toggle_call_option(s, CallOption::caption_line, true, cx);
       },
       [](const store::Store& s) {
         return s.call.hold_to_talk && s.call.muted_beep && !s.call.caption_line;
       }},
      {"a bubble each", [](Shell& s, ShellContext& cx) { set_bubble_each(s, true, cx); },
       [](const store::Store& s) { return s.call.bubble_each; }},
      {"a speech model",
       [](Shell& s, ShellContext& cx) { set_transcription_model(s, "qwen3-asr-0.6b", cx); },
       [](const store::Store& s) { return s.transcription.model == "qwen3-asr-0.6b"; }},
      {"keep the window closed",
       [](Shell& s, ShellContext& cx) { set_keep_window_closed(s, true, cx); },
       [](const store::Store& s) { return s.transcription.keep_window_closed; }},
      {"accept asks flips what was shown",
       [](Shell& s, ShellContext& cx) { toggle_accept_asks(s, false, cx); },
       [](const store::Store& s) { return s.transcription.accept_asks; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The file of the row before would otherwise pass for a save made by this one.
    fs::remove(dir_ / "local.json");
    kiln::test::TestApp t("setters");
    auto shell = make_shell(t);
    int notified = 0;
    auto watch = t->observe(shell, [&](kiln::Entity<Shell>, kiln::App&) { ++notified; });
    update(t, shell, row.change);
    // Read before the app runs its pending work or the clock moves, so a save put off until later
    // would be missing here and fail the row.
    auto on_disk = saved();
    ASSERT_TRUE(on_disk) << "nothing was written before any time passed";
    EXPECT_TRUE(row.holds(*on_disk));
    EXPECT_TRUE(row.holds(shell.read(t.app()).store));
    // Pending notifications are let through before counting. Exactly one is expected: none would
    // leave observers stale, and two would mean the change was announced twice.
    t.run_until_parked();
    EXPECT_EQ(notified, 1);
  }
}

TEST_F(SettersTest, ALanguageClearsAStoredModelThatDoesNotListIt) {
  // `language` is what gets set, with none for auto-detect, and `kept` is the model that must be
  // stored afterwards.
  struct Row {
    const char* name;
    std::optional<std::string> model;
    std::optional<std::string> language;
    std::optional<std::string> kept;
  };
  // A stored model goes only when the catalogue knows it and does not list the new language. So
  // "qwen3-asr-0.6b" stays with "de" and goes with "uk", while "whisper" stays with "uk" because
  // the catalogue has no entry to judge it by.
  const Row rows[] = {
      {"Qwen3-ASR lists German", "qwen3-asr-0.6b", "de", "qwen3-asr-0.6b"},
      {"Qwen3-ASR lacks Ukrainian", "qwen3-asr-0.6b", "uk", std::nullopt},
      {"Auto-detect never clears", "qwen3-asr-0.6b", std::nullopt, "qwen3-asr-0.6b"},
      {"Parakeet lacks Japanese", "parakeet-tdt-0.6b-v3", "ja", std::nullopt},
      {"a model outside the catalogue stays", "whisper", "uk", "whisper"},
      {"no model stored", std::nullopt, "ja", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    kiln::test::TestApp t("setters");
    store::Store s;
    s.transcription.model = row.model;
    auto shell = make_shell(t, std::move(s));
    update(t, shell, [&](Shell& sh, ShellContext& cx) {
      set_transcription_language(sh, row.language, cx);
    });
    // Language and model change in the same call, so both are checked in memory, and the model
    // once more on disk.
    const auto& stored = shell.read(t.app()).store.transcription;
    EXPECT_EQ(stored.language, row.language);
    EXPECT_EQ(stored.model, row.kept);
    ASSERT_TRUE(saved());
    EXPECT_EQ(saved()->transcription.model, row.kept);
  }
}

// Works in two halves: the rows check which id a new setup gets, and a fresh app below them checks
// what the other setters do to setups and to the summarizer mark.
TEST_F(SettersTest, ModelSetupsGetFreshIdsAndTheSummarizerFollowsRemovals) {
  struct Row {
    const char* name;
    std::vector<std::uint64_t> ids;  // setups already there, all under "openai"
    std::uint64_t floor;
    std::uint64_t expected;
  };
  // The new id is the larger of the floor and the largest id in use plus one. With 3 and 7 taken,
  // floor 0 gives 8 and floor 1700000000000 gives the floor itself; with no setups and floor 0 the
  // id is 0.
  const Row rows[] = {
      {"one more than the largest", {3, 7}, 0, 8},
      {"a larger floor wins", {3, 7}, 1700000000000, 1700000000000},
      {"nothing anywhere", {}, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    kiln::test::TestApp t("setters");
    store::Store s;
    s.summaries.providers.push_back({"openai", "", {}});
    // The new setup goes under this second provider while the taken ids sit under the first, so an
    // id counted per provider would come out as 0 instead of 8.
    s.summaries.providers.push_back({"anthropic", "", {}});
    for (auto id : row.ids) s.summaries.providers[0].models.push_back({id, "gpt", std::nullopt});
    auto shell = make_shell(t, std::move(s));
    update(t, shell, [&](Shell& sh, ShellContext& cx) {
      add_model_setup(sh, "anthropic", "claude", row.floor, cx);
    });
    const auto& added = shell.read(t.app()).store.summaries.providers[1].models;
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0], (store::ModelSetup{row.expected, "claude", std::nullopt}));
  }

  kiln::test::TestApp t("setters");
  store::Store s;
  // Setup 1 is the summarizer and has the effort "high"; setup 2 is there to be removed without
  // touching the mark.
  s.summaries.providers.push_back({"openai", "", {{1, "a", "high"}, {2, "b", std::nullopt}}});
  s.summaries.summarizer = 1;
  auto shell = make_shell(t, std::move(s));
  // Leaves out "high" on purpose, so that moving setup 1 to "a2" has to drop its effort.
  const std::vector<std::string> offered = {"low", "medium"};
  // Four calls in one update: connecting a provider already there and adding a setup under one
  // that is not must both change nothing, then setup 1 gets another model and setup 2 goes.
  update(t, shell, [&](Shell& sh, ShellContext& cx) {
    connect_provider(sh, "openai", cx);
    add_model_setup(sh, "nobody", "x", 0, cx);
    set_setup_model(sh, 1, "a2", offered, cx);
    remove_model_setup(sh, 2, cx);
  });
  // A copy, so these checks keep the values from before the next update.
  auto summaries = shell.read(t.app()).store.summaries;
  ASSERT_EQ(summaries.providers.size(), 1u) << "connecting twice adds nothing";
  ASSERT_EQ(summaries.providers[0].models.size(), 1u);
  EXPECT_EQ(summaries.providers[0].models[0], (store::ModelSetup{1, "a2", std::nullopt}))
      << "an effort the new model does not offer is dropped";
  EXPECT_EQ(summaries.summarizer, 1u) << "removing another setup keeps the summarizer";
  // Now the marked setup itself goes, and the mark must be emptied rather than keep an id that no
  // longer exists.
  update(t, shell, [&](Shell& sh, ShellContext& cx) { remove_model_setup(sh, 1, cx); });
  EXPECT_FALSE(shell.read(t.app()).store.summaries.summarizer);
}

TEST_F(SettersTest, SummariesChangesAreWrittenOnceAfterTheLastOfABurst) {
  kiln::test::TestApp t("setters");
  auto shell = make_shell(t);
  update(t, shell, [](Shell& sh, ShellContext& cx) { connect_provider(sh, "custom", cx); });
  // The changes come at 300, 600, 900, 1200 and 1500 ms after the connection. Together they
  // outlast the 600 ms delay, so a timer that was not started again by each change would have
  // written the file before the loop ends.
  for (int i = 0; i < 5; ++i) {
    t.advance(300ms);
    update(t, shell, [&](Shell& sh, ShellContext& cx) {
      set_provider_address(sh, "custom", "http://127.0.0.1:" + std::to_string(8000 + i), cx);
    });
  }
  EXPECT_FALSE(saved()) << "written while the burst went on";
  // Stops one millisecond short of the delay, counted from the last change; the single millisecond
  // after it completes the 600.
  t.advance(599ms);
  EXPECT_FALSE(saved());
  t.advance(1ms);
  auto on_disk = saved();
  ASSERT_TRUE(on_disk);
  ASSERT_EQ(on_disk->summaries.providers.size(), 1u);
  // The port is that of the last pass, 8000 + 4, so the one write carries the final state of the
  // burst.
  EXPECT_EQ(on_disk->summaries.providers[0].base_url, "http://127.0.0.1:8004");

  // With the earlier file gone, only the next setter can bring one back.
  fs::remove(dir_ / "local.json");
  // No setup has the id 99, so nothing in the store changes.
  update(t, shell, [](Shell& sh, ShellContext& cx) { set_effort(sh, 99, "high", cx); });
  t.advance(600ms);
  EXPECT_TRUE(saved()) << "a setter that matched nothing still saves";
}

TEST_F(SettersTest, OnlyAnUnauthorizedAnswerToTheCurrentTokenEndsTheSession) {
  // The two outcomes are separate: a 401 for an older token is still reported to the caller as
  // unauthorized, yet must leave the newer session alone.
  struct Row {
    const char* name;
    base::Error error;
    std::optional<std::string> token;
    bool unauthorized;  // what the setter answers
    bool signed_out;
  };
  // The session below holds "t1", so "t0" stands for a request sent before the token changed. The
  // last error is a bare message without a status, and must not sign anyone out just because the
  // connection failed.
  const Row rows[] = {
      {"the current token", base::Error(fenla_core::http::RequestError(401, "no")), "t1", true,
       true},
      {"an older token", base::Error(fenla_core::http::RequestError(401, "no")), "t0", true,
       false},
      {"not found", base::Error(fenla_core::http::RequestError(404, "gone")), "t1", false, false},
      {"no answer", base::Error("can't connect"), "t1", false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    kiln::test::TestApp t("setters");
    auth::Session session;
    session.token = "t1";
    auto shell = t->new_entity(Shell(store::Store{}, session));
    t->set_global(GlobalShell{shell});
    bool answered = false;
    update(t, shell, [&](Shell& s, ShellContext& cx) {
      answered = s.check_unauthorized(row.error, row.token, cx);
    });
    EXPECT_EQ(answered, row.unauthorized);
    const auto& after = shell.read(t.app());
    EXPECT_EQ(!after.session.token.has_value(), row.signed_out);
    EXPECT_EQ(after.sign_in_requests, row.signed_out ? 1u : 0u);
    // A second 401 for the same, now gone, token asks for nothing more.
    update(t, shell, [&](Shell& s, ShellContext& cx) {
      s.check_unauthorized(row.error, row.token, cx);
    });
    EXPECT_EQ(shell.read(t.app()).sign_in_requests, row.signed_out ? 1u : 0u);
  }
}

}  // namespace
}  // namespace fenla_desktop::settings
