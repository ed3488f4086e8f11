/*
 * Checks what MacDisplay reports about a display: bounds, usable area, refresh interval, UUID and
 * its place in the system's list. Each test describes simulated displays through
 * control::set_displays() and then queries them by id, so a display that has gone away is simply
 * an id not in the set. Lookups that go through NSScreen need the main thread, while the bounds
 * and the UUID can be read from another one. The answers for missing displays and failing calls
 * are checked beside the usual ones.
 */
#include "kiln_macos/display.h"

#include <gtest/gtest.h>

#include <thread>

#include "apple/control.h"
#include "base/log.h"

namespace kiln_macos::display {
namespace {

using namespace apple;
using std::chrono::nanoseconds;

class Displays : public ::testing::Test {
 protected:
  Displays() {
    ::setenv("SIM_APPLE_HEADLESS", "1", 0);
    control::reset_all();
  }
  ~Displays() override {
    // One test hides this selector. Undoing it here covers a test that ends before its own
    // cleanup.
    control::set_selector_absent("NSScreen", "maximumFramesPerSecond", false);
    control::reset_all();
  }

  static control::Display display(CGDirectDisplayID id, CGRect bounds) {
    control::Display d;
    d.id = id;
    d.bounds = bounds;
    return d;
  }
};

// AppKit measures y upwards from the bottom, the result downwards from the top, so y is the
// frame's top edge minus the visible top edge. With the dock at the bottom that is 1080 - (80 +
// 975) = 25. x is the distance between the left edges, so the screen at 1920 still gives 0.
TEST_F(Displays, VisibleBoundsAreMeasuredFromTheScreensTopLeft) {
  struct Row {
    const char* name;
    NSRect frame, visible;
    kiln::Bounds want;
  };
  const Row rows[] = {
      {"menu bar on a screen right of the primary",
       NSMakeRect(1920, 0, 2560, 1440),
       NSMakeRect(1920, 0, 2560, 1415),
       {{0, 25}, {2560, 1415}}},
      {"menu bar and a dock at the bottom",
       NSMakeRect(0, 0, 1920, 1080),
       NSMakeRect(0, 80, 1920, 975),
       {{0, 25}, {1920, 975}}},
      {"dock on the left",
       NSMakeRect(0, 0, 1920, 1080),
       NSMakeRect(70, 0, 1850, 1055),
       {{70, 25}, {1850, 1055}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(visible_bounds_in_screen(row.frame, row.visible), row.want);
  }
}

TEST_F(Displays, BoundsDefaultRectangleAndVisibleBoundsOfLiveDisplays) {
  control::set_displays(
      {display(1, CGRectMake(0, 0, 1280, 800)), display(2, CGRectMake(1280, 0, 2560, 1440))});
  MacDisplay small(1), big(2);
  // A secondary display's bounds still start at (0, 0).
  EXPECT_EQ(big.bounds(), (kiln::Bounds{{0, 0}, {2560, 1440}}));
  EXPECT_EQ(small.default_bounds(), (kiln::Bounds{{0, 0}, {1280, 800}}));
  // A 1536 x 1095 window centred on the display: (2560 - 1536) / 2 = 512 and (1440 - 1095) / 2 =
  // 172.5. The small display is below that size both ways and is filled entirely.
  EXPECT_EQ(big.default_bounds(), (kiln::Bounds{{512, 172.5f}, {1536, 1095}}));
  // The primary screen loses its menu bar; the other screen has none.
  EXPECT_EQ(small.visible_bounds(), (kiln::Bounds{{0, 25}, {1280, 775}}));
  EXPECT_EQ(big.visible_bounds(), (kiln::Bounds{{0, 0}, {2560, 1440}}));
  // A display that went away measures from CoreGraphics alone.
  EXPECT_EQ(MacDisplay(9).visible_bounds(), (kiln::Bounds{{0, 0}, {0, 0}}));
}

TEST_F(Displays, RefreshIntervalPrefersTheScreenThenTheDisplayMode) {
  struct Row {
    const char* name;
    std::optional<double> screen_fps;
    double mode_hz;
    bool selector_absent;
    std::optional<nanoseconds> want;
  };
  // The interval is one second divided by the rate, cut to whole nanoseconds: 1000000000 / 120
  // gives 8333333, and 50 Hz gives 20000000. A rate of 0 counts as no answer and must not reach
  // the division.
  const Row rows[] = {
      {"screen at 120", 120, 60, false, nanoseconds(8333333)},
      {"screen answers 0: the mode decides", 0, 50, false, nanoseconds(20000000)},
      {"screen does not know the selector", 120, 50, true, nanoseconds(20000000)},
      {"a 0 Hz mode: none", 0, 0, false, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto d = display(1, CGRectMake(0, 0, 1920, 1080));
    d.maximum_frames_per_second = row.screen_fps;
    d.refresh_rate = row.mode_hz;
    control::set_displays({d});
    // Set for every row, so the row that hides the selector does not affect the one after it.
    control::set_selector_absent("NSScreen", "maximumFramesPerSecond", row.selector_absent);
    EXPECT_EQ(MacDisplay(1).refresh_interval(), row.want);
  }
  control::set_selector_absent("NSScreen", "maximumFramesPerSecond", false);
  // No screen and no mode (the display is gone): none.
  EXPECT_EQ(MacDisplay(7).refresh_interval(), std::nullopt);
}

TEST_F(Displays, UuidIsTheSystemsBytesOrAnError) {
  auto d = display(3, CGRectMake(0, 0, 1920, 1080));
  d.uuid = CFUUIDBytes{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
  auto gone = display(4, CGRectMake(1920, 0, 800, 600));
  gone.uuid = std::nullopt;
  control::set_displays({d, gone});
  auto uuid = MacDisplay(3).uuid();
  ASSERT_TRUE(uuid.ok());
  EXPECT_EQ(*uuid,
            (std::array<std::uint8_t, 16>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
  auto missing = MacDisplay(4).uuid();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(),
            "AppKit returned a null from CGDisplayCreateUUIDFromDisplayID");
}

TEST_F(Displays, ListKeepsTheSystemsOrderUpTo32AndLogsAFailure) {
  std::vector<control::Display> many;
  // The ids run downwards from 40 to 1, so a list sorted by id would fail. The first 32 are 40 to
  // 9.
  for (CGDirectDisplayID id = 40; id > 0; --id) {
    many.push_back(display(id, CGRectMake(double(40 - id) * 100, 0, 100, 100)));
  }
  control::set_displays(many);
  auto all = MacDisplay::all();
  ASSERT_EQ(all.size(), 32u);
  EXPECT_EQ(all.front().id(), 40u);
  EXPECT_EQ(all.back().id(), 9u);

  base::log::Capture capture("kiln_macos::display=error");
  control::set_display_list_error(kCGErrorIllegalArgument);
  EXPECT_TRUE(MacDisplay::all().empty());
  EXPECT_EQ(capture.lines(),
            (std::vector<base::log::Entry>{{base::log::Level::error, "kiln_macos::display",
                                            "Failed to get active display list. Result: 1001"}}));
  control::set_display_list_error(kCGErrorSuccess);
}

TEST_F(Displays, PrimaryIsTheFirstScreenAndScreensAreFoundByNumber) {
  control::set_displays(
      {display(5, CGRectMake(0, 0, 1920, 1080)), display(6, CGRectMake(1920, 0, 1280, 1024))});
  EXPECT_EQ(MacDisplay::primary().id(), 5u);
  auto screen = screen_for_display_id(6);
  ASSERT_TRUE(screen);
  EXPECT_EQ(screen->frame().origin.x, 1920);
  EXPECT_EQ(display_id_for_screen(screen.get()), 6u);
  EXPECT_FALSE(screen_for_display_id(1));
  // A null screen is allowed and has no id, so callers can pass on a failed lookup without
  // checking it first.
  EXPECT_EQ(display_id_for_screen(nullptr), std::nullopt);
  EXPECT_EQ(MacDisplay(5), MacDisplay::primary());
  EXPECT_EQ(MacDisplay::primary().debug_text(), "MacDisplay(5)");
}

using DisplaysDeathTest = Displays;

TEST_F(DisplaysDeathTest, ScreensNeedTheMainThreadAndAPrimaryNeedsAScreen) {
  // In this style googletest runs the binary again for each death test, which suits statements
  // that start threads. The statement runs in the child process, so the emptied display list does
  // not reach this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        std::thread t([] { screen_for_display_id(1); });
        t.join();
      },
      "displays require the main thread");
  EXPECT_DEATH(
      {
        std::thread t([] { MacDisplay(1).visible_bounds(); });
        t.join();
      },
      "displays require the main thread");
  EXPECT_DEATH(
      {
        control::set_displays({});
        MacDisplay::primary();
      },
      "no primary screen");
}

// The sizes are those of the single default display that reset_all() leaves. Both results are
// written by the worker and read after the join.
TEST_F(Displays, DisplayValuesNeedNoMainThreadForCoreGraphicsQueries) {
  kiln::Bounds bounds;
  bool uuid_ok = false;
  std::thread t([&] {
    bounds = MacDisplay(1).bounds();
    uuid_ok = MacDisplay(1).uuid().ok();
  });
  t.join();
  EXPECT_EQ(bounds, (kiln::Bounds{{0, 0}, {1920, 1080}}));
  EXPECT_TRUE(uuid_ok);
}

}  // namespace
}  // namespace kiln_macos::display
