// The home window's texts and figures: phrases naming people, durations, sizes, data volume,
// the timeline of a past call, recording titles, summary lines, and opening files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "fenla_desktop/home/helpers.h"
#include "fenla_desktop/home/pages.h"
#include "shell_harness.h"

namespace fenla_desktop::home {
namespace {

// Names are cut to their first word, and at most three are shown. The count of others includes
// you: four names leave Di and you, so 2 others, and five leave 3. Blank names are neither skipped
// nor trimmed, so three spaces come out as three spaces before " and you".
TEST(HomePhrases, PeoplePhrase) {
  struct Row {
    const char* name;
    std::vector<std::string> names;
    std::string expected;
  };
  const Row rows[] = {
      {"nobody", {}, "just you"},
      {"one", {"Ada Lovelace"}, "Ada and you"},
      {"three", {"Ada Lovelace", "Bob", "Cy Young"}, "Ada, Bob, Cy and you"},
      {"four", {"Ada", "Bob", "Cy", "Di"}, "Ada, Bob, Cy and 2 others"},
      {"five", {"Ada", "Bob", "Cy", "Di", "Ed"}, "Ada, Bob, Cy and 3 others"},
      {"a name of spaces", {"   "}, "    and you"},
      {"an empty name", {"", "Bob"}, ", Bob and you"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(people_phrase(row.names), row.expected);
  }
}

// The count is used only when names are missing or empty. With names, nobody is added for the
// reader, so unlike people_phrase four names give 4 - 3 = 1 others, and the plural word stays even
// for one.
TEST(HomePhrases, LivePeoplePhrase) {
  struct Row {
    const char* name;
    std::optional<std::vector<std::string>> names;
    std::uint64_t count;
    std::string expected;
  };
  const Row rows[] = {
      {"no names, count 1", std::nullopt, 1, "1 person"},
      {"empty names, count 3", std::vector<std::string>{}, 3, "3 people"},
      {"one", std::vector<std::string>{"Ada Lovelace"}, 1, "Ada"},
      {"two", std::vector<std::string>{"Ada", "Bob"}, 2, "Ada and Bob"},
      {"three", std::vector<std::string>{"Ada", "Bob", "Cy Young"}, 3, "Ada, Bob and Cy"},
      {"four", std::vector<std::string>{"Ada", "Bob", "Cy", "Di"}, 4, "Ada, Bob, Cy and 1 others"},
      {"five", std::vector<std::string>{"A", "B", "C", "D", "E"}, 5, "A, B, C and 2 others"},
      {"spaces", std::vector<std::string>{"  "}, 1, "  "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    store::Live live;
    live.names = row.names;
    live.count = row.count;
    EXPECT_EQ(live_people_phrase(live), row.expected);
  }
}

// A null item and an item without people fall back to the same plain text. With several people
// only the first one's first word is used, so Bob does not appear.
TEST(HomePhrases, QuickCallNameAndCallsOfRoom) {
  EXPECT_EQ(quick_call_name(nullptr), "Quick call");
  store::HistoryItem item;
  EXPECT_EQ(quick_call_name(&item), "Quick call");
  item.people = {"Ada Lovelace", "Bob"};
  EXPECT_EQ(quick_call_name(&item), "Quick call with Ada");

  // Room ids match by exact case, so "Room" is left out, and the history's order is kept. The
  // results point into the history vector itself, so they hold only while it is alive and not
  // reallocated.
  std::vector<store::HistoryItem> history(4);
  history[0].room_id = "Room";
  history[1].room_id = "room";
  history[2].room_id = "room";
  history[3].room_id = "other";
  auto calls = calls_of_room(history, "room");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], &history[1]);
  EXPECT_EQ(calls[1], &history[2]);
  EXPECT_TRUE(calls_of_room(history, "none").empty());
}

TEST(HomeFigures, DurationsSizesAndClock) {
  // Units are cut, not rounded: 3599 s is 59 min with the last 59 s dropped. From one hour on both
  // units are shown, even when the minutes are 0.
  const std::pair<std::uint64_t, const char*> durations[] = {
      {0, "0 s"}, {59, "59 s"}, {60, "1 min"}, {3599, "59 min"}, {3660, "1 h 1 min"}, {7200, "2 h 0 min"}};
  for (const auto& [secs, text] : durations) {
    SCOPED_TRACE(text);
    EXPECT_EQ(duration_text(secs), text);
  }
  // Units are decimal. A single byte already shows as 1 KB, and 999'999 bytes stay in KB as 1000
  // KB instead of moving up to 1 MB. MB are cut, so 999'999'999 is 999 MB, and only GB carry a
  // decimal.
  const std::pair<std::uint64_t, const char*> sizes[] = {
      {1, "1 KB"},          {999'999, "1000 KB"},        {1'000'000, "1 MB"},
      {999'999'999, "999 MB"}, {1'000'000'000, "1.0 GB"}, {1'500'000'000, "1.5 GB"},
      {0, "0 KB"},
  };
  for (const auto& [bytes, text] : sizes) {
    SCOPED_TRACE(text);
    EXPECT_EQ(size_text(bytes), text);
  }
  // Fractions of a second are dropped, the hour field appears only when needed, and a negative
  // position is held at 0:00.
  EXPECT_EQ(clock_text(65.9), "1:05");
  EXPECT_EQ(clock_text(3605), "1:00:05");
  EXPECT_EQ(clock_text(-3), "0:00");
}

// A live count lasts 90 seconds, the end excluded: fetched at 1000 it holds at 1089 (age 89) and
// not at 1090. A count of 0 is not fresh even at age 0, so both conditions must hold.
TEST(HomeFigures, LiveCountsOnlyWhileFresh) {
  store::Live live;
  live.count = 2;
  live.fetched_at = 1000;
  EXPECT_TRUE(live_is_fresh(live, 1089));
  EXPECT_FALSE(live_is_fresh(live, 1090));
  EXPECT_TRUE(live_is_fresh(live, 900)) << "a clock gone back counts as age 0";
  EXPECT_TRUE(live_is_fresh(live, -5)) << "before 1970 the part is fresh";
  live.count = 0;
  EXPECT_FALSE(live_is_fresh(live, 1000));
}

// Builds one metering record; data_volume adds its sent and received bytes together. A null sid
// makes a record that cannot be matched with any other call's.
store::Traffic traffic(std::optional<std::string> sid, std::uint64_t sent, std::uint64_t got) {
  store::Traffic t;
  t.room_sid = std::move(sid);
  t.sent_bytes = sent;
  t.received_bytes = got;
  return t;
}

// Each call's engine meters only its own connection, so a call joined again in the same room
// session shows the whole session's data on every one of its pages.
TEST(HomeFigures, DataVolumeOfCallsSharingAndNotSharingSessions) {
  struct Call {
    const char* room;
    std::optional<std::string> principal;
    std::vector<store::Traffic> traffic;
  };
  struct Row {
    const char* name;
    std::vector<Call> history;            // newest first
    std::vector<std::uint64_t> expected;  // per call, in history order
  };
  constexpr std::uint64_t MB = 1'000'000;
  // Sharing goes record by record and does not chain. In the row of the moved call, the newest has
  // 8 in S2 and takes the middle call's 3 there; the oldest has 4 in S1 and takes the middle
  // call's 5; the middle one touches both sessions and gets all 20. Room and principal must match
  // too, and a missing principal matches nothing, not even another missing one.
  const Row rows[] = {
      {"four calls in one room session",
       {{"r", "me", {traffic("S1", 3 * MB, 15 * MB)}},
        {"r", "me", {traffic("S1", 2 * MB, 11 * MB)}},
        {"r", "me", {traffic("S1", 5 * MB, 10 * MB)}},
        {"r", "me", {traffic("S1", 4 * MB, 16 * MB)}}},
       {66 * MB, 66 * MB, 66 * MB, 66 * MB}},
      {"three calls in separate sessions",
       {{"r", "me", {traffic("S3", 10, 0)}},
        {"r", "me", {traffic("S2", 0, 20)}},
        {"r", "me", {traffic("S1", 15, 15)}}},
       {10, 20, 30}},
      {"three calls in one session and one in a new session",
       {{"r", "me", {traffic("S2", 7 * MB, 0)}},
        {"r", "me", {traffic("S1", 10 * MB, 8 * MB)}},
        {"r", "me", {traffic("S1", 9 * MB, 4 * MB)}},
        {"r", "me", {traffic("S1", 8 * MB, 8 * MB)}}},
       {7 * MB, 47 * MB, 47 * MB, 47 * MB}},
      {"a call that moved to a new session counts both",
       {{"r", "me", {traffic("S2", 8, 0)}},
        {"r", "me", {traffic("S1", 5, 0), traffic("S2", 3, 0)}},
        {"r", "me", {traffic("S1", 4, 0)}}},
       {8 + 3, 5 + 3 + 8 + 4, 4 + 5}},
      {"two records of one session in one call (reconnected to it)",
       {{"r", "me", {traffic("S1", 3, 0), traffic("S1", 4, 0)}},
        {"r", "me", {traffic("S1", 5, 0)}}},
       {12, 12}},
      {"records without a session count only for their own call",
       {{"r", "me", {traffic(std::nullopt, 2, 0), traffic("S1", 10, 0)}},
        {"r", "me", {traffic(std::nullopt, 7, 0), traffic("S1", 20, 0)}}},
       {2 + 10 + 20, 7 + 20 + 10}},
      {"another principal, another room, or none share nothing",
       {{"r", "me", {traffic("S1", 10, 0)}},
        {"r", "someone else", {traffic("S1", 100, 0)}},
        {"q", "me", {traffic("S1", 1000, 0)}},
        {"r", std::nullopt, {traffic("S1", 10000, 0)}}},
       {10, 100, 1000, 10000}},
      {"without a principal every own record counts and nothing else",
       {{"r", std::nullopt, {traffic("S1", 100, 50), traffic(std::nullopt, 1, 2)}},
        {"r", std::nullopt, {traffic("S1", 1000, 0)}}},
       {153, 1000}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<store::HistoryItem> history;
    for (const auto& c : row.history) {
      // The reference is used only within this pass, since the next emplace_back may move the
      // items.
      auto& item = history.emplace_back();
      item.room_id = c.room;
      item.traffic_principal = c.principal;
      item.traffic = c.traffic;
    }
    for (std::size_t i = 0; i < history.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(data_volume(history, history[i]), row.expected[i]);
      // A copy of the call, as a page or a list hands it on, is the same call: counted once.
      const store::HistoryItem copy = history[i];
      // The copy has another address, so telling calls apart by pointer alone would add its
      // records again: the first call of the first row would show 66 + 18 = 84 MB.
      EXPECT_EQ(data_volume(history, copy), row.expected[i]) << "a copy counted twice";
    }
  }
}

TEST(HomeFigures, DataVolumeEdges) {
  std::vector<store::HistoryItem> history(3);
  for (auto& h : history) {
    h.room_id = "r";
    h.traffic_principal = "me";
  }
  history[0].traffic = {traffic("S1", 1, 0)};
  history[1].traffic = {traffic("S1", 20, 0)};
  history[2].traffic = {traffic("S2", 300, 0)};
  // This call differs from history[0] and history[1] only in its traffic, so room and principal
  // are not enough to take it for one of them. It counts its own 4000 plus their 1 and 20 from S1;
  // the 300 in S2 stays out.
  store::HistoryItem outside;
  outside.room_id = "r";
  outside.traffic_principal = "me";
  outside.traffic = {traffic("S1", 4000, 0)};
  EXPECT_EQ(data_volume(history, outside), 4000u + 1u + 20u)
      << "a call outside the history still counts its own records once";

  // No records at all gives no value, while a record of zero bytes gives 0, so a caller can tell
  // "not metered" from "nothing sent".
  store::HistoryItem none;
  EXPECT_EQ(data_volume(history, none), std::nullopt);
  store::HistoryItem zero;
  zero.traffic = {traffic(std::nullopt, 0, 0)};
  EXPECT_EQ(data_volume(history, zero), 0u) << "a record counted with no bytes still shows";
  // The sum must hold at the maximum both inside one record (max + 1) and from one record to the
  // next; a wrapped sum would show a tiny figure for a huge one.
  store::HistoryItem huge;
  const auto max = std::numeric_limits<std::uint64_t>::max();
  huge.traffic = {traffic(std::nullopt, max, 1), traffic(std::nullopt, max, max)};
  EXPECT_EQ(data_volume(history, huge), max);
  // Here the overflow comes from another call: 1 of its own plus max from history[1].
  history[1].traffic = {traffic("S1", max, 0)};
  EXPECT_EQ(data_volume(history, history[0]), max) << "a shared session's sum saturates";
  EXPECT_EQ(size_text(66'000'000), "66 MB");
}

// Lines carry milliseconds and events whole seconds, so timeline converts before it sorts. Given
// out of order, the entries come back as -500, 0, 1000 (event), 1000 (line), 2000. Each points at
// its line or event inside the call, which must therefore outlive the entries.
TEST(HomeTimeline, EventsBeforeLinesOfTheSameMillisecondAndSaturating) {
  store::HistoryItem call;
  call.transcript = {{2000, "Ada", false, "b"}, {1000, "Ada", false, "a"}, {-500, "Bob", false, "early"}};
  call.events = {{1, "Ada", store::CallEventKind::joined}, {0, "Bob", store::CallEventKind::joined}};
  auto entries = timeline(call);
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].line, &call.transcript[2]);
  EXPECT_EQ(entries[1].event, &call.events[1]);
  EXPECT_EQ(entries[2].event, &call.events[0]) << "the event at 1 s before the line at 1000 ms";
  EXPECT_EQ(entries[3].line, &call.transcript[1]);
  EXPECT_EQ(entries[4].line, &call.transcript[0]);

  // Max / 1000 seconds fits its unsigned field, but times 1000 it is about twice the largest
  // signed 64-bit value, so it must clamp. Dividing the minimum by 999 and multiplying by 1000
  // likewise lands just below the range.
  store::HistoryItem far;
  far.events = {{std::numeric_limits<std::uint64_t>::max() / 1000, "x", store::CallEventKind::left}};
  auto far_entries = timeline(far);
  EXPECT_EQ(far_entries[0].at_ms, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(seconds_to_ms(std::numeric_limits<std::int64_t>::min() / 999),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(saturating_add(std::numeric_limits<std::int64_t>::max(), 1),
            std::numeric_limits<std::int64_t>::max());
}

TEST(HomeRecordings, CoverageAndTitles) {
  // The window is half open and runs one second past the stated duration: start 10'000 plus 5 + 1
  // seconds covers 10'000 up to, but not including, 16'000.
  store::RecordingFile r;
  r.at = 10;
  r.duration_secs = 5;
  EXPECT_EQ(recording_start_ms(r), 10'000);
  EXPECT_TRUE(recording_covers(r, 10'000));
  EXPECT_TRUE(recording_covers(r, 15'999));
  EXPECT_FALSE(recording_covers(r, 16'000));
  EXPECT_FALSE(recording_covers(r, 9'999));
  // Once set, at_ms takes precedence over the whole seconds in at, which is still 10 here. It may
  // be negative.
  r.at_ms = -250;
  EXPECT_EQ(recording_start_ms(r), -250);
  EXPECT_TRUE(recording_covers(r, -250));
  // The end would lie about 6000 ms past the largest value. If it wrapped to a negative number,
  // the recording would cover nothing.
  r.at_ms = std::numeric_limits<std::int64_t>::max() - 10;
  EXPECT_TRUE(recording_covers(r, std::numeric_limits<std::int64_t>::max() - 1)) << "no wrap";

  // Only the last extension goes, and a name that merely starts with a dot is kept whole. Paths
  // that end in no file name get the fallback title, and a byte that is not valid UTF-8 becomes
  // the replacement character U+FFFD, so the title can be drawn as text.
  const std::pair<const char*, const char*> stems[] = {
      {"/a/call.tar.m4a", "call.tar"}, {"/a/.m4a", ".m4a"}, {"/a/call", "call"},
      {"/a/b/", "Recording"},           {"/a/..", "Recording"}, {"/a/\xff.m4a", "\xEF\xBF\xBD"},
  };
  for (const auto& [path, title] : stems) {
    SCOPED_TRACE(path);
    EXPECT_EQ(recording_title(path), title);
  }
}

TEST(HomeRecordings, PartsReadTheFile) {
  testing::TempHome home;
  // The temporary stream closes at the end of its statement, so all 1500 bytes are on disk before
  // the size is read and shown as 2 KB. The file holds no real audio: the "1 min" comes from
  // duration_secs.
  const auto file = home.home() / "call.m4a";
  { std::ofstream(file) << std::string(1500, 'x'); }
  const auto voices = home.home() / "voices";
  std::filesystem::create_directories(voices);
  store::RecordingFile r;
  r.path = file.string();
  r.duration_secs = 60;
  r.voices = voices.string();
  EXPECT_EQ(recording_parts(r, 0), "1 min · audio · each voice too · 2 KB");
  // A missing file puts "moved or deleted" where the size was, and a voices folder that does not
  // exist drops its part without a word.
  r.screen = true;
  r.path = (home.home() / "gone.mp4").string();
  r.voices = (home.home() / "no-such").string();
  EXPECT_EQ(recording_parts(r, 0), "1 min · audio and screen · moved or deleted");
}

TEST(HomeSummary, LinesAndFacts) {
  // Blank lines vanish; marks, indentation and the carriage return are stripped. A lone # still
  // yields a heading, with empty text.
  auto lines = summary_lines("## Plan\n\n  • buy milk\r\nplain\n#\n");
  using K = SummaryLine::Kind;
  const std::vector<SummaryLine> expected = {
      {K::heading, "Plan"}, {K::bullet, "buy milk"}, {K::plain, "plain"}, {K::heading, ""}};
  EXPECT_EQ(lines, expected);

  // Pins the zone to UTC for as long as tz lives, so a time in the facts does not depend on the
  // machine.
  store::ScopedHooks tz({.utc_offset = [] { return std::int64_t{0}; }});
  store::Summary s;
  s.by = "Claude";
  s.model = "sonnet";
  s.made = 0;
  struct Row {
    const char* name;
    std::optional<std::string> effort;
    const char* middle;
  };
  // A missing effort leaves its part out, while the stored word "none" is spelled out as no
  // thinking. An id without a wording of its own passes through as it is.
  const Row rows[] = {{"none given", std::nullopt, "sonnet · "},
                      {"no thinking", "none", "sonnet · no thinking · "},
                      {"extra high", "xhigh", "sonnet · extra high effort · "},
                      {"unknown id", "turbo", "sonnet · turbo effort · "}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    s.effort = row.effort;
    const auto facts = summary_facts(s);
    EXPECT_EQ(facts.rfind("Claude · ", 0), 0u) << facts;
    EXPECT_NE(facts.find(row.middle), std::string::npos) << facts;
  }
}

// A recording "open" first on PATH: it writes its arguments, one per line, and exits.
struct FakeOpen : ::testing::Test {
  FakeOpen() {
    const auto bin = home.home() / "bin";
    std::filesystem::create_directories(bin);
    const auto script = bin / "open";
    // The script writes to a .tmp file and renames it, so the log appears complete or not at all,
    // and arguments() cannot read half of it. One line per argument makes a path split at its
    // spaces show up as extra lines.
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \""
                          << log.string() << ".tmp\"\nmv \"" << log.string() << ".tmp\" \""
                          << log.string() << "\"\n";
    ::chmod(script.c_str(), 0755);
    // Copied before setenv, which may invalidate the pointer. The old PATH stays behind bin
    // because the script itself needs mv.
    if (const char* p = std::getenv("PATH")) saved_path = p;
    ::setenv("PATH", (bin.string() + ":" + saved_path).c_str(), 1);
  }
  ~FakeOpen() override { ::setenv("PATH", saved_path.c_str(), 1); }

  // What the command got, once it has run (bounded real wait: it is another process).
  std::optional<std::string> arguments() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      if (std::filesystem::exists(log)) return testing::read_file(log);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }

  // Must be declared before log, whose initializer uses it; both are ready when the constructor
  // body runs.
  testing::TempHome home;
  std::filesystem::path log = home.home() / "open.log";
  std::string saved_path;
};

TEST_F(FakeOpen, OpenAndRevealPassThePathAsOneArgumentWithoutAShell) {
  // A shell would split this at the spaces, end the command at the semicolon and expand $HOME and
  // the backticks. Arriving unchanged on one line shows that none of that happened.
  const std::string path = "/tmp/a file; rm -rf $HOME `x`.m4a";
  open_path(path);
  auto got = arguments();
  ASSERT_TRUE(got) << "open never ran";
  EXPECT_EQ(*got, path + "\n");
  // arguments() returns as soon as the log exists, so without this it would hand back the first
  // command's output.
  std::filesystem::remove(log);
  reveal_in_finder(path);
  got = arguments();
  ASSERT_TRUE(got) << "open -R never ran";
  EXPECT_EQ(*got, "-R\n" + path + "\n");
}

// Our children, running or zombies, from /proc: looking must not reap them.
std::size_t children_of_this_process() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    // Entries that are not processes have no stat file, and a process may end during the walk;
    // both fail the read and are skipped.
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    // The command name stands in parentheses and may itself hold spaces or a ")", so fields are
    // counted from the last one: "42 (a) b) Z 7" gives state Z and parent 7.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid()) ++n;
  }
  return n;
}

TEST_F(FakeOpen, TheChildIsReaped) {
  open_path("/tmp/x");
  // Shows that the child was started before the count is taken; otherwise zero children could just
  // mean it had not begun.
  ASSERT_TRUE(arguments());
  // Bounded real wait: the reaper is another thread.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (children_of_this_process() != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(children_of_this_process(), 0u) << "a finished child was left unreaped";
}

// There are no expectations: the test passes when both calls return normally although no open
// command can be found. PATH is process-wide, so it is put back for the tests that follow.
TEST(HomeOpen, AMissingCommandIsOnlyLogged) {
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  ::setenv("PATH", "/nonexistent", 1);
  open_path("/tmp/x");
  reveal_in_finder("/tmp/x");
  ::setenv("PATH", saved.c_str(), 1);
}

}  // namespace
}  // namespace fenla_desktop::home
