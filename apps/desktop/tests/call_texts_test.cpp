// The call's small pure pieces: sizes, data usage, links, recording names, back-off, line times.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>

#include "fenla_desktop/call/call.h"
#include "fenla_desktop/call/internal.h"

namespace fenla_desktop::call {
namespace {

// Units are decimal, and rounding differs by unit. Kilobytes round up, so 1 byte shows as 1 KB and
// 1001 as 2 KB; megabytes round down, so 999,999,999 is 999 MB; gigabytes keep one decimal.
TEST(CallTexts, FormatSize) {
  struct Row {
    uint64_t bytes;
    const char* text;
  };
  const Row rows[] = {
      {0, "0 KB"},
      {1, "1 KB"},
      {1000, "1 KB"},
      {1001, "2 KB"},
      {999'999, "1000 KB"},
      {1'000'000, "1 MB"},
      {999'999'999, "999 MB"},
      {1'000'000'000, "1.0 GB"},
      {1'500'000'000, "1.5 GB"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.bytes);
    EXPECT_EQ(format_size(row.bytes), row.text);
  }
}

TEST(CallTexts, TrafficOfEarlierItemsCountsOnlyTheSameRoomPrincipalAndSession) {
  auto item = [](std::string room, std::optional<std::string> principal, std::string sid,
                 uint64_t bytes) {
    store::HistoryItem h;
    h.room_id = std::move(room);
    h.traffic_principal = std::move(principal);
    // The same count goes in both directions, so the one matching item of 100 adds 200 to the
    // total.
    h.traffic.push_back(store::Traffic{std::move(sid), bytes, bytes});
    return h;
  };
  const std::vector<store::HistoryItem> history = {
      item("r1", "u1", "RM_a", 100),   // counted
      item("r1", "u1", "RM_b", 1000),  // another room session
      item("r2", "u1", "RM_a", 1000),  // another room
      item("r1", "u2", "RM_a", 1000),  // another principal
  };
  // Supplies the session id to match. Its own 5 + 5 bytes are not part of the result, and without
  // a connection there is no session to match, hence 0.
  const std::vector<fenla_core::traffic::Connection> now = {{"RM_a", 5, 5}};
  EXPECT_EQ(traffic_of_call(history, "r1", "u1", now), 200u);
  EXPECT_EQ(traffic_of_call(history, "r1", "u1", {}), 0u);
}

// Slashes at the end of the origin are dropped, however many. In the room id, letters, digits and
// "-_.~" stay, and other characters are percent-encoded so they can't start another parameter or a
// fragment.
TEST(CallTexts, InviteLinks) {
  struct Row {
    const char* origin;
    const char* room;
    const char* link;
  };
  const Row rows[] = {
      {"https://x.test", "r1", "https://x.test/?room=r1"},
      {"https://x.test///", "r1", "https://x.test/?room=r1"},
      {"https://x.test/", "AbC-09_~.", "https://x.test/?room=AbC-09_~."},
      {"https://x.test", "a b&c", "https://x.test/?room=a%20b%26c"},
      {"https://x.test", "x#y/z?", "https://x.test/?room=x%23y%2Fz%3F"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.room);
    EXPECT_EQ(room_link(row.origin, row.room), row.link);
  }
}

TEST(CallTexts, IdsInRequestPathsStayOneSegment) {
  struct Row {
    const char* id;
    const char* segment;
  };
  // "." and ".." are encoded although dots are normally kept, because URL handling would resolve
  // them as path steps; "..." has no such meaning. A "%" is encoded too, so "a%2F" can't turn into
  // a slash, and "é" goes byte by byte as UTF-8.
  const Row rows[] = {
      {"room-1_A.b~", "room-1_A.b~"},
      {"a/b?c", "a%2Fb%3Fc"},
      {"x/members/y", "x%2Fmembers%2Fy"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"...", "..."},
      {"a%2F", "a%252F"},
      {"é", "%C3%A9"},
      {"", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(auth::path_segment(row.id), row.segment);
  }
}

TEST(CallTexts, RecordingNamePart) {
  EXPECT_EQ(recording_name_part("a/b:c"), "a-b-c");
  EXPECT_EQ(recording_name_part("  back\\slash\ttab  "), "back-slash-tab");
  // The literal is split because a hex escape takes in every hex digit that follows: "\x7fc1"
  // would be one escape. The bytes c2 85 are a single control character, so they give one dash,
  // while "é" stays.
  EXPECT_EQ(recording_name_part("del\x7f"
                                "c1\xc2\x85"
                                "é"),
            "del-c1-é");
}

TEST(CallTexts, SignedDifferenceSaturates) {
  EXPECT_EQ(signed_difference(1500, 1000), 500);
  EXPECT_EQ(signed_difference(1000, 1500), -500);
  // The true difference doesn't fit a signed 64-bit value, so it stops at the limit instead of
  // wrapping to the wrong sign.
  EXPECT_EQ(signed_difference(std::numeric_limits<uint64_t>::max(), 0),
            std::numeric_limits<int64_t>::max());
  EXPECT_EQ(signed_difference(0, std::numeric_limits<uint64_t>::max()),
            std::numeric_limits<int64_t>::min());
}

TEST(CallTexts, RejoinBackOff) {
  // Indexed by attempt, from 0. The delay doubles up to 8, then goes to 15 and stays at 30 however
  // many attempts follow.
  const uint64_t expected[] = {1, 2, 4, 8, 15, 30, 30, 30};
  for (uint64_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(rejoin_delay(i), expected[i]) << i;
}

TEST(CallTexts, FirstNameAndPrincipal) {
  EXPECT_EQ(first_name("Ann Lee"), "Ann");
  EXPECT_EQ(first_name("  Ann"), "Ann");
  EXPECT_EQ(first_name(""), "");
  EXPECT_EQ(principal_of("u123:device7"), "u123");
  EXPECT_EQ(principal_of("u123"), "u123");
}

TEST(CallTexts, ElapsedLabel) {
  EXPECT_EQ(capsule::elapsed_label(0), "0:00");
  // Minutes have no leading zero until hours appear: 75 is 1:15, but 3661, which is 3600 + 60 + 1,
  // is 1:01:01.
  EXPECT_EQ(capsule::elapsed_label(75), "1:15");
  EXPECT_EQ(capsule::elapsed_label(3661), "1:01:01");
}

// Recording files with the time zone pinned, in a folder of the test's own.
class RecordingNames : public ::testing::Test {
 protected:
  RecordingNames() {
    // Saved before the override. An empty optional records that TZ was not set at all, so the
    // destructor can unset it rather than leave an empty value.
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The process id keeps test processes that run at the same time apart; a folder left by an
    // earlier process with that id is removed first.
    dir_ = std::filesystem::temp_directory_path() / ("fenla-rec-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  ~RecordingNames() override {
    if (saved_tz_)
      ::setenv("TZ", saved_tz_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
    std::filesystem::remove_all(dir_);
  }
  void touch(const std::string& name) { std::ofstream(dir_ / name) << "x"; }
  // Returns just the file name, as the folder differs from run to run. Nothing is created, so a
  // test must touch() a file to make its name taken.
  std::string name(bool audio_only) {
    return std::filesystem::path(recording_path(dir_.string(), "a/b:c", at_, audio_only))
        .filename()
        .string();
  }

  // 2026-01-01 14:07:30 UTC
  std::chrono::system_clock::time_point at_ = std::chrono::system_clock::from_time_t(1767276450);
  std::filesystem::path dir_;
  std::optional<std::string> saved_tz_;
};

// Seconds are left out of the stamp, so recordings begun in the same minute collide; the second
// gets " 2" before the extension.
TEST_F(RecordingNames, FirstFreeNameOfTheMinute) {
  EXPECT_EQ(name(false), "a-b-c 2026-01-01 14.07.mp4");
  EXPECT_EQ(name(true), "a-b-c 2026-01-01 14.07.m4a");
  touch("a-b-c 2026-01-01 14.07.mp4");
  EXPECT_EQ(name(false), "a-b-c 2026-01-01 14.07 2.mp4");
}

// Both kinds share one stem, so a name is free only if neither the .mp4 nor the .m4a exists.
TEST_F(RecordingNames, AudioAndScreenRecordingsBlockEachOther) {
  touch("a-b-c 2026-01-01 14.07.m4a");
  EXPECT_EQ(name(false), "a-b-c 2026-01-01 14.07 2.mp4");
  std::filesystem::remove(dir_ / "a-b-c 2026-01-01 14.07.m4a");
  touch("a-b-c 2026-01-01 14.07.mp4");
  EXPECT_EQ(name(true), "a-b-c 2026-01-01 14.07 2.m4a");
}

// A "voices" folder takes the stem even with no recording beside it; otherwise a new recording
// would be paired with the voices of an old one.
TEST_F(RecordingNames, ALoneVoicesFolderTakesTheName) {
  std::filesystem::create_directories(dir_ / "a-b-c 2026-01-01 14.07 voices");
  EXPECT_EQ(name(true), "a-b-c 2026-01-01 14.07 2.m4a");
}

TEST_F(RecordingNames, LocalTimeZoneDecidesTheStamp) {
  ::setenv("TZ", "Asia/Kolkata", 1);  // +05:30
  ::tzset();
  // 14:07 UTC plus 5:30 is 19:37. The fixture's destructor puts the zone back for later tests.
  EXPECT_EQ(recording_stamp(at_), "2026-01-01 19.37");
}

}  // namespace
}  // namespace fenla_desktop::call
