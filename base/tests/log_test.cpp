/*
 * Drives the logging code from filter text to finished lines: parsing directives, picking a level
 * for a target, recording lines in memory, laying out a line, and writing or rotating a log file.
 * The filter in force is shared process state that set_filter, Capture and init all replace, so a
 * test that changes it has to put it back. Capture does so when it goes out of scope, and the
 * LogInit fixture does so in TearDown. Many cases sit in tables, with SCOPED_TRACE adding the
 * row's name or level to a failure message.
 */
#include "base/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Counts how often a line argument is formatted, to show that a filtered-out line costs nothing.
struct Counted {
  // Points at the test's own counter and does not own it. Copies of the struct share that counter,
  // so the count stays right however the argument is passed along to the formatter.
  int* formats;
};

}  // namespace

// Must be declared before the first log call that takes a Counted argument. Parsing of the format
// spec is inherited from the string_view formatter, so "{}" works as it does for text.
template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  auto format(const Counted& c, fmt::format_context& ctx) const {
    // The argument arrives as const, but the int behind the pointer can still be changed.
    ++*c.formats;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace base::log {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// A parse failure is recorded without ending the test, and the caller gets a default Filter to
// carry on with. The message after EXPECT_TRUE is evaluated on failure alone, so error() is not
// called on a good result.
Filter parse_ok(const char* text) {
  auto f = Filter::parse(text);
  EXPECT_TRUE(f.ok()) << text << ": " << f.error().to_string();
  return f.ok() ? *f : Filter();
}

constexpr const char* kAppDefault = "fenla_desktop=debug,fenla_core=debug,livekit=info,warn";

TEST(LogFilter, LevelForTarget) {
  struct Row {
    const char* name;
    const char* filter;
    const char* target;
    Level expected;
  };
  // Matching goes by whole "::" segments. With "fenla_core::http=error,fenla_core=debug", both
  // directives cover fenla_core::http and the longer one gives error, while fenla_core::tasks is
  // covered by the shorter one and gets debug. A target that no directive covers takes the bare
  // level, or error if the text has none.
  const Row rows[] = {
      {"app default: own crates at debug", kAppDefault, "fenla_desktop::call", Level::debug},
      {"app default: livekit at info", kAppDefault, "livekit", Level::info},
      {"app default: everything else at warn", kAppDefault, "sim::apple", Level::warn},
      {"a directive covers its exact target", "fenla_core=trace,warn", "fenla_core", Level::trace},
      {"a directive covers targets below it", "fenla_core=trace,warn", "fenla_core::http::pool",
       Level::trace},
      {"a directive does not cover a longer name", "fenla_core=trace,warn", "fenla_corex",
       Level::warn},
      {"a directive does not cover a longer last segment", "fenla_core::http=trace,info",
       "fenla_core::https", Level::info},
      {"a directive does not cover its parent", "fenla_core::http=trace,info", "fenla_core",
       Level::info},
      {"longest prefix wins", "fenla_core=debug,fenla_core::http=error", "fenla_core::http::pool",
       Level::error},
      {"longest prefix wins whatever the order", "fenla_core::http=error,fenla_core=debug",
       "fenla_core::http", Level::error},
      {"the shorter prefix still covers siblings", "fenla_core::http=error,fenla_core=debug",
       "fenla_core::tasks", Level::debug},
      {"off silences a target", "livekit=off,trace", "livekit::rtc", Level::off},
      {"without a bare level others log errors", "fenla_core=trace", "livekit", Level::error},
      {"an empty filter logs errors", "", "fenla_core", Level::error},
      {"levels ignore case", "fenla_core=DEBUG,Warn", "fenla_core", Level::debug},
      {"bare levels ignore case", "fenla_core=DEBUG,Warn", "livekit", Level::warn},
      {"white space and empty directives are ignored", " fenla_core = debug ,, info ,",
       "fenla_core::http", Level::debug},
      {"a later directive for a target replaces an earlier one", "livekit=debug,livekit=error",
       "livekit", Level::error},
      {"a later bare level replaces an earlier one", "debug,error", "fenla_core", Level::error},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_ok(row.filter).level_for(row.target), row.expected);
  }
}

TEST(LogFilter, MalformedTextIsRefused) {
  struct Row {
    const char* name;
    const char* filter;
    const char* error;
  };
  // The expected texts also pin down how a directive is split and trimmed. "a=b=c" splits at the
  // first equals sign, so the level quoted is `b=c`; " = debug" loses its outer space before it is
  // quoted as `= debug`; and in "=debug,warn" just the faulty directive is quoted, not the whole
  // filter.
  const Row rows[] = {
      {"unknown level", "fenla_core=loud",
       "unknown log level `loud` (expected trace, debug, info, warn, error or off)"},
      {"unknown bare level", "fenla_core=debug,verbose",
       "unknown log level `verbose` (expected trace, debug, info, warn, error or off)"},
      {"spdlog's spelling of warn", "warning",
       "unknown log level `warning` (expected trace, debug, info, warn, error or off)"},
      {"a target without a level", "fenla_core",
       "unknown log level `fenla_core` (expected trace, debug, info, warn, error or off)"},
      {"two equals signs", "a=b=c",
       "unknown log level `b=c` (expected trace, debug, info, warn, error or off)"},
      {"empty target", "=debug,warn", "empty target in log filter directive `=debug`"},
      {"blank target", " = debug", "empty target in log filter directive `= debug`"},
      {"missing level", "livekit=", "missing level in log filter directive `livekit=`"},
      {"space inside a target", "fenla core=debug",
       "invalid target `fenla core` in log filter directive `fenla core=debug`"},
      {"empty path segment", "fenla_core::=debug",
       "invalid target `fenla_core::` in log filter directive `fenla_core::=debug`"},
      {"single colon", "fenla_core:http=debug",
       "invalid target `fenla_core:http` in log filter directive `fenla_core:http=debug`"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto f = Filter::parse(row.filter);
    // Ends the whole test if a row parses, because the next line reads an error that a successful
    // result does not have.
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().to_string(), row.error);
  }
}

TEST(LogFilter, ChangingTheFilterReachesLoggersAlreadyHandedOut) {
  // Fetched before the Capture and before both filter changes. The logger must therefore look up
  // its level in the current filter when used, not keep the one from when it was created.
  const auto call = get("fenla_desktop::call");
  Capture cap{"fenla_desktop=off"};
  EXPECT_FALSE(call.enabled(Level::error));
  call.error("dropped");

  // Replaces the whole filter rather than adding to it: the earlier fenla_desktop=off is gone, and
  // the capture goes on recording under the new levels.
  set_filter(parse_ok("fenla_desktop::call=debug"));
  EXPECT_TRUE(call.enabled(Level::debug));
  EXPECT_FALSE(call.enabled(Level::trace));
  call.debug("kept");
  call.trace("dropped too");

  EXPECT_THAT(cap.lines(), ElementsAre(Entry{Level::debug, "fenla_desktop::call", "kept"}));
}

TEST(LogCapture, RecordsExactLinesWithLevelAndTarget) {
  Capture cap{"fenla_core=debug,warn"};
  const auto http = get("fenla_core::http");
  const auto room = get("livekit::room");

  http.debug("GET {} -> {}", "/v1/me", 200);
  http.trace("below debug");
  room.info("below warn");
  room.warn("reconnecting in {}s", 2);
  // Off is a threshold for filters, not a level for lines. Ranked above error it would pass this
  // filter's warn threshold, so it needs refusing in its own right.
  http.log(Level::off, "never a line");

  EXPECT_THAT(cap.lines(), ElementsAre(Entry{Level::debug, "fenla_core::http", "GET /v1/me -> 200"},
                                       Entry{Level::warn, "livekit::room", "reconnecting in 2s"}));
  EXPECT_TRUE(cap.contains(Level::warn, "livekit::room", "reconnecting in 2s"));
  EXPECT_FALSE(cap.contains(Level::error, "livekit::room", "reconnecting in 2s"));
  // The target is compared whole here, unlike in a filter: "livekit" does not find a line logged
  // under livekit::room.
  EXPECT_FALSE(cap.contains(Level::warn, "livekit", "reconnecting in 2s"));

  // Drops the recorded lines but leaves the capture and its filter working, as the info line that
  // follows shows.
  cap.clear();
  EXPECT_THAT(cap.lines(), IsEmpty());
  http.info("after clear");
  EXPECT_THAT(cap.lines(), ElementsAre(Entry{Level::info, "fenla_core::http", "after clear"}));
}

TEST(LogCapture, RestoresTheFilterItReplaced) {
  Capture outer{parse_ok("livekit=info,warn")};
  {
    // Captures nest: the inner one sets the filter for both, and each records every line that
    // passes. The outer one asked for livekit=info, yet it receives the debug line while trace is
    // in force.
    Capture inner{"trace"};
    EXPECT_EQ(filter().level_for("livekit"), Level::trace);
    get("livekit").debug("seen by both");
    EXPECT_TRUE(outer.contains(Level::debug, "livekit", "seen by both"));
    EXPECT_TRUE(inner.contains(Level::debug, "livekit", "seen by both"));
  }
  // The inner capture has ended, so the outer one's filter is back and livekit debug lines are
  // dropped again.
  EXPECT_EQ(filter().level_for("livekit"), Level::info);
  get("livekit").debug("filtered again");
  EXPECT_FALSE(outer.contains(Level::debug, "livekit", "filtered again"));
}

TEST(LogCapture, KeepsEveryLineFromConcurrentThreads) {
  Capture cap{"trace"};
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread fetches its own logger, so get() runs concurrently as well as the logging
      // itself.
      const auto log = get(fmt::format("fenla_stt::worker{}", t));
      for (int i = 0; i < kLines; ++i) log.info("{}", i);
    });
  }
  // All threads must finish before the lines are read, or the counts below could come up short.
  for (auto& thread : threads) thread.join();

  // Holds the message number expected next from each worker. Lines of different workers may
  // interleave, but those of one worker must stay in order: after "0" and "1" from worker2,
  // next[2] is 2 and its next message must be "2".
  std::vector<int> next(kThreads, 0);
  for (const auto& e : cap.lines()) {
    // The worker number is the last character of the target, which works for single digits, so
    // kThreads must not go above 10.
    const int t = e.target.back() - '0';
    ASSERT_EQ(e.message, std::to_string(next[t])) << e.target;
    ++next[t];
  }
  // The loop finds gaps and reordering; this finds lines missing from the end, or an empty
  // capture, which would leave the counts below 200.
  EXPECT_THAT(next, ::testing::Each(kLines));
}

TEST(LogLogger, LineBelowTheLevelIsNotFormatted) {
  Capture cap{"fenla_core=info"};
  const auto log = get("fenla_core::audio_tap");
  int formats = 0;

  log.debug("{}", Counted{&formats});
  log.trace("{}", Counted{&formats});
  EXPECT_EQ(formats, 0);

  log.info("frame {}", Counted{&formats});
  // One info line formats its argument exactly once, so the total goes from 0 to 1.
  EXPECT_EQ(formats, 1);
  EXPECT_THAT(cap.lines(),
              ElementsAre(Entry{Level::info, "fenla_core::audio_tap", "frame counted"}));
}

TEST(LogFormat, LineCarriesUtcTimeLevelAndTarget) {
  using namespace std::chrono;
  // The extra 999 microseconds show that the time is cut to milliseconds, not rounded: the line
  // must read .123, where rounding would give .124.
  const auto at = sys_days{2026y / 12 / 14} + 5h + 7min + 9s + 123ms + 999us;
  struct Row {
    Level level;
    const char* line;
  };
  // Level names are padded to five characters, so INFO and WARN are followed by two spaces and the
  // targets line up.
  const Row rows[] = {
      {Level::trace, "2026-12-14T05:07:09.123Z TRACE fenla_core::http: hello"},
      {Level::debug, "2026-12-14T05:07:09.123Z DEBUG fenla_core::http: hello"},
      {Level::info, "2026-12-14T05:07:09.123Z INFO  fenla_core::http: hello"},
      {Level::warn, "2026-12-14T05:07:09.123Z WARN  fenla_core::http: hello"},
      {Level::error, "2026-12-14T05:07:09.123Z ERROR fenla_core::http: hello"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(to_string(row.level));
    // The sum above counts in microseconds, while the system clock's own unit differs between
    // standard libraries; the cast gives format_line the clock's type on each.
    EXPECT_EQ(format_line(time_point_cast<system_clock::duration>(at), row.level,
                          "fenla_core::http", "hello"),
              row.line);
  }
}

// Runs init() with SPDLOG_LEVEL under the test's control, and leaves the process as it found it.
class LogInit : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string at once, since the pointer from getenv may stop being valid when the
    // environment is changed on the next line.
    if (const char* v = std::getenv("SPDLOG_LEVEL")) saved_env_ = v;
    ::unsetenv("SPDLOG_LEVEL");
    saved_filter_ = filter();
    // mkdtemp overwrites the six X characters in place, so this has to be a writable array and not
    // a pointer to a literal.
    char pattern[] = "/tmp/fenla-log-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    shutdown();
    // Comes after the test body because init installs a filter of its own, which would otherwise
    // carry over into later tests.
    set_filter(saved_filter_);
    if (saved_env_) {
      ::setenv("SPDLOG_LEVEL", saved_env_->c_str(), 1);
    } else {
      ::unsetenv("SPDLOG_LEVEL");
    }
    std::filesystem::remove_all(dir_);
  }

  static std::string read_file(const std::filesystem::path& path) {
    // A missing or empty file gives an empty string instead of an exception, so a test sees it as
    // a failed comparison.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static void write_file(const std::filesystem::path& path, const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the next call reads it. Existing content is overwritten.
    std::ofstream(path, std::ios::binary) << text;
  }

  std::filesystem::path dir_;

 private:
  // Empty when the variable was not set, which TearDown must tell apart from a variable set to an
  // empty string.
  std::optional<std::string> saved_env_;
  Filter saved_filter_;
};

TEST_F(LogInit, EnvironmentOverridesTheDefaultFilter) {
  struct Row {
    const char* name;
    const char* env;  // null: unset
    Level core;       // level then in force for fenla_core::http
    Level livekit;
    const char* warning;  // logged under base::log, or null
  };
  const char* const kDefault = "fenla_core=debug,livekit=info,warn";
  // A valid value is not merged with the default. "fenla_core::http=trace" has no bare level, so
  // livekit falls to error although the default gives it info.
  const Row rows[] = {
      {"unset: the default", nullptr, Level::debug, Level::info, nullptr},
      {"blank: the default", "  ", Level::debug, Level::info, nullptr},
      {"valid: replaces the default whole", "fenla_core::http=trace", Level::trace, Level::error,
       nullptr},
      {"malformed: the default, with a warning", "fenla_core=loud", Level::debug, Level::info,
       "ignoring SPDLOG_LEVEL `fenla_core=loud`: unknown log level `loud` (expected trace, debug, "
       "info, warn, error or off)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.env) {
      ::setenv("SPDLOG_LEVEL", row.env, 1);
    } else {
      ::unsetenv("SPDLOG_LEVEL");
    }
    // Created before init so that it records the warning init logs, and anew for each row so that
    // no line carries over from the row before.
    Capture cap;
    // Runs once per row with no shutdown between, so a repeated init must replace the filter set
    // by the earlier one.
    ASSERT_TRUE(init({.default_filter = kDefault, .terminal = Terminal::none}).ok());
    EXPECT_EQ(filter().level_for("fenla_core::http"), row.core);
    EXPECT_EQ(filter().level_for("livekit"), row.livekit);
    if (row.warning) {
      EXPECT_THAT(cap.lines(), ElementsAre(Entry{Level::warn, "base::log", row.warning}));
    } else {
      EXPECT_THAT(cap.lines(), IsEmpty());
    }
  }
}

TEST_F(LogInit, MalformedDefaultIsRefused) {
  const auto before = filter().level_for("fenla_core");
  auto r = init({.default_filter = "fenla_core=", .terminal = Terminal::none});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "default log filter: missing level in log filter directive `fenla_core=`");
  // A refused default leaves the filter as it was.
  EXPECT_EQ(filter().level_for("fenla_core"), before);
}

TEST_F(LogInit, FileSinkWritesFormattedLinesAsTheyHappen) {
  // Neither "logs" nor "nested" exists yet, so init has to create the whole chain of directories.
  const auto path = dir_ / "logs" / "nested" / "fenla.log";
  ASSERT_TRUE(init({.default_filter = "fenla_core=info,error",
                    .terminal = Terminal::none,
                    .file = path.string()})
                  .ok());
  const auto http = get("fenla_core::http");
  http.info("connected to {}", "127.0.0.1");
  http.debug("below info");
  get("livekit").warn("below error");
  get("livekit").error("room closed");

  // No flush or shutdown first: a line is on disk once logged, so a crash keeps it.
  // GoogleTest's matcher (POSIX extended syntax): <regex> costs this file a quarter of its build.
  const std::string stamp = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z";
  // The pattern must match the entire file, so a filtered line that slipped through would fail it
  // too.
  EXPECT_THAT(read_file(path),
              MatchesRegex(stamp + " INFO  fenla_core::http: connected to 127\\.0\\.0\\.1\n" +
                           stamp + " ERROR livekit: room closed\n"));
}

TEST_F(LogInit, FileSinkAppendsToAnExistingFile) {
  const auto path = dir_ / "fenla.log";
  write_file(path, "earlier line\n");
  ASSERT_TRUE(
      init({.default_filter = "info", .terminal = Terminal::none, .file = path.string()}).ok());
  get("fenla_desktop").info("started");
  const auto text = read_file(path);
  EXPECT_TRUE(text.starts_with("earlier line\n")) << text;
  EXPECT_TRUE(text.ends_with(" INFO  fenla_desktop: started\n")) << text;
}

TEST_F(LogInit, UnwritableFileIsReported) {
  // A regular file now has the name the log's directory needs, so creating that directory fails.
  write_file(dir_ / "blocker", "a file where a directory should be");
  auto r = init({.default_filter = "info",
                 .terminal = Terminal::none,
                 .file = (dir_ / "blocker" / "fenla.log").string()});
  ASSERT_FALSE(r.ok());
  // Matches up to the colon, as the reason after it is left open.
  EXPECT_THAT(r.error().to_string(),
              HasSubstr("cannot create log directory " + (dir_ / "blocker").string() + ": "));
}

TEST_F(LogInit, RotateMovesTheLogToThePreviousName) {
  struct Row {
    const char* name;
    const char* current;   // null: absent
    const char* previous;  // null: absent
    const char* previous_after;
  };
  const Row rows[] = {
      {"replaces an older previous file", "today\n", "yesterday\n", "today\n"},
      {"creates the previous file", "today\n", nullptr, "today\n"},
      {"keeps the previous file when there is no log", nullptr, "yesterday\n", "yesterday\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto path = dir_ / "fenla.log";
    const auto previous = dir_ / "fenla.previous.log";
    // Both files are removed first because each row leaves the previous file behind; without this,
    // the second row would not start with it absent.
    std::filesystem::remove(path);
    std::filesystem::remove(previous);
    if (row.current) write_file(path, row.current);
    if (row.previous) write_file(previous, row.previous);

    auto r = rotate(path.string(), previous.string());
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    // Holds for the last row too: with no log to move, rotate succeeds and leaves the previous
    // file alone.
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(read_file(previous), row.previous_after);
  }
}

TEST_F(LogInit, RotateReportsAFailedRename) {
  const auto path = dir_ / "fenla.log";
  const auto previous = dir_ / "previous";
  write_file(path, "today\n");
  // Makes the destination a directory with something in it, which a file cannot be renamed over.
  std::filesystem::create_directories(previous / "occupied");
  auto r = rotate(path.string(), previous.string());
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().to_string(), HasSubstr("cannot rotate log file " + path.string() + " to " +
                                               previous.string() + ": "));
  // After a failed rotation the log is still under its own name with its text intact.
  EXPECT_EQ(read_file(path), "today\n");
}

}  // namespace
}  // namespace base::log
