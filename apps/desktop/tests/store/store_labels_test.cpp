// Day, time and call labels of past calls, on a pinned clock and zone.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "fenla_desktop/store/store.h"

namespace fenla_desktop::store {
namespace {

// Saturday 2023-03-11 12:00 at UTC+1.
constexpr std::int64_t kNow = 1678532400;
// Offsets are in seconds and are added to UTC: kNow is 11:00 UTC, so 3600 makes the local clock
// read 12:00.
constexpr std::int64_t kPlusOne = 3600;

TEST(StoreLabels, CallLabelsOnAPinnedClock) {
  struct Row {
    const char* name;
    std::int64_t now;
    std::int64_t offset;
    // Unsigned, unlike the clock in now, so that a row can hold a start beyond the range of int64.
    // The last row does, and its label is that of the largest int64, 15:30:07 UTC, moved one hour
    // on to 16:30.
    std::uint64_t start;
    std::uint64_t duration;
    const char* short_label;
    const char* long_label;
  };
  // Days are counted by local calendar date, not in spans of 24 hours. 1678296600 is 65.5 hours
  // before kNow, yet its date, Mar 8, is three days back and so gets a weekday. In the same way a
  // call that began 91 seconds ago is already Yesterday once midnight has passed.
  const Row rows[] = {
      {"never connected", kNow, kPlusOne, 0, 754, "Didn't connect", "Didn't connect"},
      {"today, under a minute", kNow, kPlusOne, 1678521900, 59, "Today 09:05 \u00B7 59 s",
       "Today 09:05 \u00B7 59 s"},
      {"one minute", kNow, kPlusOne, 1678521900, 60, "Today 09:05 \u00B7 1 min",
       "Today 09:05 \u00B7 1 min"},
      {"partial minutes dropped", kNow, kPlusOne, 1678521900, 3599, "Today 09:05 \u00B7 59 min",
       "Today 09:05 \u00B7 59 min"},
      {"one hour", kNow, kPlusOne, 1678521900, 3600, "Today 09:05 \u00B7 1 h 0 min",
       "Today 09:05 \u00B7 1 h 0 min"},
      {"hours and minutes", kNow, kPlusOne, 1678521900, 7260, "Today 09:05 \u00B7 2 h 1 min",
       "Today 09:05 \u00B7 2 h 1 min"},
      {"three days ago, a Wednesday", kNow, kPlusOne, 1678296600, 300, "Wed 18:30 \u00B7 5 min",
       "Wednesday 18:30 \u00B7 5 min"},
      {"eight days ago", kNow, kPlusOne, 1677864600, 300, "Mar 3 18:30 \u00B7 5 min",
       "Mar 3 18:30 \u00B7 5 min"},
      {"a day in the future", kNow, kPlusOne, 1678611600, 300, "Mar 12 10:00 \u00B7 5 min",
       "Mar 12 10:00 \u00B7 5 min"},
      {"just before local midnight", 1678489199, kPlusOne, 1678489139, 30,
       "Today 23:58 \u00B7 30 s", "Today 23:58 \u00B7 30 s"},
      {"the same call just after local midnight", 1678489230, kPlusOne, 1678489139, 30,
       "Yesterday 23:58 \u00B7 30 s", "Yesterday 23:58 \u00B7 30 s"},
      {"another zone moves day and time of an old call", kNow, -36000, 1678521900, 59,
       "Yesterday 22:05 \u00B7 59 s", "Yesterday 22:05 \u00B7 59 s"},
      {"the clock reads before 1970: now counts as 0", -5000, 0, 30, 1, "Today 00:00 \u00B7 1 s",
       "Today 00:00 \u00B7 1 s"},
      {"the largest start and duration", kNow, kPlusOne, std::numeric_limits<std::uint64_t>::max(),
       std::numeric_limits<std::uint64_t>::max(), "Dec 4 16:30 \u00B7 5124095576030431 h 0 min",
       "Dec 4 16:30 \u00B7 5124095576030431 h 0 min"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The lambdas hold row by reference, so pinned has to end with this pass of the loop, before
    // row moves on.
    ScopedHooks pinned{
        Hooks{.now = [&] { return row.now; }, .utc_offset = [&] { return row.offset; }}};
    // The third argument asks for the short form, which differs from the long one just in the
    // weekday's name.
    EXPECT_EQ(call_label(row.start, row.duration, true), row.short_label);
    EXPECT_EQ(call_label(row.start, row.duration, false), row.long_label);
  }
}

TEST(StoreLabels, DaysAndTimesBefore1970FallOnEarlierDays) {
  struct Row {
    const char* name;
    std::int64_t offset;
    std::int64_t t;
    const char* day;
    const char* time;
  };
  // These times need division that rounds down: at offset 0, -1 is second 86399 of day -1, hence
  // Dec 31 23:59, where truncation would give day 0. 146097 days are 400 Gregorian years, so that
  // row lands on Jan 1 again.
  const Row rows[] = {
      {"one second before 1970 in UTC", 0, -1, "Dec 31", "23:59"},
      {"one second before 1970 at UTC+1 is already 1970", kPlusOne, -1, "Jan 1", "00:59"},
      {"the epoch at UTC-5", -18000, 0, "Dec 31", "19:00"},
      {"four hundred years back", 0, -86400LL * 146097, "Jan 1", "00:00"},
      {"the smallest time", kPlusOne, std::numeric_limits<std::int64_t>::min(), "Jan 27", "09:29"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedHooks pinned{Hooks{.now = [] { return kNow; }, .utc_offset = [&] { return row.offset; }}};
    EXPECT_EQ(day_label(row.t), row.day);
    EXPECT_EQ(time_of_day(row.t), row.time);
  }
}

TEST(StoreLabels, WeekdaysForTwoToSixDaysAgo) {
  ScopedHooks pinned{Hooks{.now = [] { return kNow; }, .utc_offset = [] { return kPlusOne; }}};
  const char* expected[] = {"Today",   "Yesterday", "Thursday", "Wednesday",
                            "Tuesday", "Monday",    "Sunday",   "Mar 4"};
  // At d = 7 the weekday would be Saturday, the same as today's, so the label becomes a date. The
  // array needs one entry for each d.
  for (int d = 0; d < 8; ++d) {
    SCOPED_TRACE(d);
    EXPECT_EQ(day_label(kNow - d * 86400), expected[d]);
  }
}

}  // namespace
}  // namespace fenla_desktop::store
