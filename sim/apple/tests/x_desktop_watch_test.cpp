// The keyboard layout and the screens follow an X server of the test's own: setxkbmap, a group
// switch and RandR monitors added and removed reach the input source and NSScreen, each with its
// notification; the pure parts (the group's layout, the screens for monitors) as tables.
#include "apple/x_desktop_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "apple/app_kit.h"
#include "apple/dispatch.h"
#include "apple/text_input_sources.h"
#include "base/log.h"
#include "support/xvfb.h"
// Last: Xlib's macros clash with names in the headers above.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace apple {
namespace {

TEST(XkbGroups, TheGroupPicksItsLayoutAndVariant) {
  struct Row {
    const char* name;
    const char* layouts;
    const char* variants;
    int group;
    xwatch::GroupLayout want;
  };
  const Row rows[] = {
      {"one layout", "de", "", 0, {"de", ""}},
      {"second group", "us,ru", ",phonetic", 1, {"ru", "phonetic"}},
      {"first group of two", "us,ru", "intl,", 0, {"us", "intl"}},
      {"fewer variants than layouts", "us,de", "", 1, {"de", ""}},
      {"group past the list wraps to the first", "us,de", "", 3, {"us", ""}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(xwatch::layout_of_group(row.layouts, row.variants, row.group), row.want);
  }
}

TEST(XkbGroups, TheSymbolsNameGivesTheGroupsLayoutWithoutItsHelpers) {
  struct Row {
    const char* name;
    const char* symbols;
    int group;
    xwatch::GroupLayout want;
  };
  const Row rows[] = {
      {"one layout", "pc+de+inet(evdev)", 0, {"de", ""}},
      {"variant", "pc+de(nodeadkeys)+inet(evdev)", 0, {"de", "nodeadkeys"}},
      {"second group", "pc+us+ru:2+inet(evdev)+group(alt_shift_toggle)", 1, {"ru", ""}},
      {"first group of two", "pc+us+ru:2+inet(evdev)", 0, {"us", ""}},
      {"a group with no layout: the first", "pc+us+inet(evdev)", 2, {"us", ""}},
      {"nothing but helpers", "pc+inet(evdev)", 0, {"", ""}},
      {"empty", "", 0, {"", ""}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(xwatch::layout_of_group_in_symbols(row.symbols, row.group), row.want);
  }
}

TEST(XMonitors, ScreensPutThePrimaryFirstInAppKitCoordinates) {
  auto screens = xwatch::screens_for({{CGRectMake(0, 0, 1024, 768), false},
                                      {CGRectMake(1024, 0, 1920, 1080), true},
                                      {CGRectMake(1024, 1080, 800, 600), false}});
  ASSERT_EQ(screens.size(), 3u);
  EXPECT_EQ(screens[0].frame, NSMakeRect(1024, 0, 1920, 1080));
  EXPECT_EQ(screens[1].frame, NSMakeRect(0, 1080 - 768, 1024, 768));
  EXPECT_EQ(screens[2].frame, NSMakeRect(1024, -600, 800, 600));  // below the primary
  for (std::size_t i = 0; i < screens.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(screens[i].number, i + 1);
    EXPECT_EQ(screens[i].visibleFrame, screens[i].frame);
  }
  EXPECT_TRUE(xwatch::screens_for({}).empty());
  // No primary: the monitor at the origin leads.
  auto unmarked = xwatch::screens_for({{CGRectMake(1280, 0, 1024, 768), false},
                                       {CGRectMake(0, 0, 1280, 800), false}});
  EXPECT_EQ(unmarked[0].frame, NSMakeRect(0, 0, 1280, 800));
}

// What the server tells of a monitor reaches its screen: the name, the rate of its mode (60
// where unknown), the work area a panel leaves (the visible frame), "Display N" when unnamed.
TEST(XMonitors, ScreensCarryTheMonitorsNamesRatesAndWorkAreas) {
  auto screens = xwatch::screens_for(
      {{CGRectMake(0, 0, 1920, 1080), true, "DP-1", 144, CGRectMake(0, 32, 1920, 1048)},
       {CGRectMake(1920, 0, 1280, 1024), false, "", 0, {}}});
  ASSERT_EQ(screens.size(), 2u);
  EXPECT_EQ(screens[0].localizedName, "DP-1");
  EXPECT_EQ(screens[0].maximumFramesPerSecond, 144);
  EXPECT_EQ(screens[0].visibleFrame, NSMakeRect(0, 0, 1920, 1048));  // a panel along the top
  EXPECT_EQ(screens[1].localizedName, "Display 2");
  EXPECT_EQ(screens[1].maximumFramesPerSecond, 60);
  EXPECT_EQ(screens[1].visibleFrame, screens[1].frame);
  EXPECT_EQ(screens[1].backingScaleFactor, 1);
}

class XDesktopWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!support::have_program("Xvfb") || !support::have_program("setxkbmap") ||
        !support::have_program("xrandr")) {
      GTEST_SKIP() << "Xvfb, setxkbmap or xrandr missing (scripts/setup installs them)";
    }
    xvfb_ = std::make_unique<support::Xvfb>();
    display_ = xvfb_->start("2304x800x24");
    ASSERT_FALSE(display_.empty()) << "Xvfb did not start";
    layout_changes_ =
        NSNotificationCenter::defaultCenter()->addObserverForName_object_queue_usingBlock(
            NSTextInputContextKeyboardSelectionDidChangeNotification, nullptr, nullptr,
            [this](NSNotification*) { ++layout_changes; });
    screen_changes_ =
        NSNotificationCenter::defaultCenter()->addObserverForName_object_queue_usingBlock(
            NSApplicationDidChangeScreenParametersNotification, nullptr, nullptr,
            [this](NSNotification*) { ++screen_changes; });
  }
  void TearDown() override {
    if (layout_changes_) NSNotificationCenter::defaultCenter()->removeObserver(layout_changes_.get());
    if (screen_changes_) NSNotificationCenter::defaultCenter()->removeObserver(screen_changes_.get());
    control::reset_text_input_sources();
    control::set_screens({control::default_screen()});
  }

  int x(const std::string& command) {
    return support::run_with_limit("env DISPLAY=" + display_ + " " + command);
  }

  // Runs the main queue until `done`: the watch answers from its own thread as the X server
  // reports. The guard only ends a test whose change never arrives.
  static bool pump_until(const std::function<bool()>& done) {
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      control::run_until_idle();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > guard) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  static std::string layout_id() {
    auto src = Ref<TISInputSource>::adopt(TISCopyCurrentKeyboardLayoutInputSource());
    auto* v = TISGetInputSourceProperty(src.get(), kTISPropertyInputSourceID);
    return v ? std::any_cast<NSString>(*v).str() : std::string();
  }

  // What the key right of T types now.
  static std::u16string y_key() {
    auto src = Ref<TISInputSource>::adopt(TISCopyCurrentKeyboardLayoutInputSource());
    auto* data =
        std::any_cast<NSData>(TISGetInputSourceProperty(src.get(), kTISPropertyUnicodeKeyLayoutData));
    std::uint32_t dead = 0;
    UniChar buf[4];
    UniCharCount n = 0;
    UCKeyTranslate(reinterpret_cast<const UCKeyboardLayout*>(data->bytes()), 0x10,
                   kUCKeyActionDown, 0, LMGetKbdType(), kUCKeyTranslateNoDeadKeysMask, &dead, 4,
                   &n, buf);
    return std::u16string(buf, buf + n);
  }

  std::unique_ptr<support::Xvfb> xvfb_;
  std::string display_;
  Ref<NSObject> layout_changes_, screen_changes_;
  int layout_changes = 0;
  int screen_changes = 0;
};

TEST_F(XDesktopWatch, SetxkbmapAndGroupSwitchesChangeWhatKeysTypeWithoutARestart) {
  ASSERT_EQ(x("setxkbmap de"), 0);
  auto watch = xwatch::Watch::start(display_);
  ASSERT_TRUE(watch.ok()) << watch.error().to_string();
  // The layout at start is there before the first key.
  EXPECT_EQ(layout_id(), "com.apple.keylayout.German");
  EXPECT_EQ(y_key(), u"z");

  ASSERT_EQ(x("setxkbmap ru"), 0);
  ASSERT_TRUE(pump_until([] { return layout_id() == "com.apple.keylayout.Russian"; }));
  EXPECT_EQ(y_key(), u"\u043D");

  // Two layouts, the second group locked by the user's toggle.
  ASSERT_EQ(x("setxkbmap -layout us,de"), 0);
  ASSERT_TRUE(pump_until([] { return layout_id() == "com.apple.keylayout.US"; }));
  Display* d = XOpenDisplay(display_.c_str());
  ASSERT_NE(d, nullptr);
  XkbLockGroup(d, XkbUseCoreKbd, 1);
  XSync(d, False);
  XCloseDisplay(d);
  ASSERT_TRUE(pump_until([] { return layout_id() == "com.apple.keylayout.German"; }));
  EXPECT_EQ(y_key(), u"z");
  // One notification per change, none for the events that changed nothing.
  EXPECT_EQ(layout_changes, 4);
}

// Monitors set by hand and mode switches, each told as it comes.
TEST_F(XDesktopWatch, MonitorsAddedResizedAndRemovedBecomeTheScreenList) {
  auto watch = xwatch::Watch::start(display_);
  ASSERT_TRUE(watch.ok()) << watch.error().to_string();
  ASSERT_EQ(x("xrandr --setmonitor extra 1024/270x768/203+1280+0 none"), 0);
  ASSERT_EQ(x("xrandr --newmode small 0 1280 0 0 0 800 0 0 0"), 0);
  ASSERT_EQ(x("xrandr --addmode screen small"), 0);
  ASSERT_EQ(x("xrandr --output screen --mode small"), 0);
  // The new monitor and the mode switch may be told one after the other: wait for both.
  ASSERT_TRUE(pump_until([] {
    return NSScreen::screens().size() == 2 &&
           NSScreen::screens()[0]->frame() == NSMakeRect(0, 0, 1280, 800);
  }));
  EXPECT_EQ(NSScreen::screens()[1]->frame(), NSMakeRect(1280, 800 - 768, 1024, 768));
  EXPECT_EQ(CGDisplayBounds(2), CGRectMake(1280, 0, 1024, 768));
  // The resize and the new monitor may arrive as two changes; each is told.
  const int told = screen_changes;
  EXPECT_GE(told, 1);

  ASSERT_EQ(x("xrandr --delmonitor extra"), 0);
  ASSERT_EQ(x("xrandr --output screen --mode 2304x800"), 0);
  // The monitor's removal is told on its own, before the mode switch: wait for both.
  ASSERT_TRUE(pump_until([] {
    return NSScreen::screens().size() == 1 &&
           NSScreen::screens()[0]->frame() == NSMakeRect(0, 0, 2304, 800);
  }));
  EXPECT_GT(screen_changes, told);
}

// After a change the screens are read as at start (read_screens, which the real windows start
// with): a panel's work area, the monitors' names; a monitor set by hand is told at once.
TEST_F(XDesktopWatch, ScreensAfterAChangeAreReadInFullAsAtStart) {
  auto watch = xwatch::Watch::start(display_);
  ASSERT_TRUE(watch.ok()) << watch.error().to_string();
  const auto at_start = xwatch::read_screens(display_);
  ASSERT_EQ(at_start.size(), 1u);
  EXPECT_EQ(at_start[0].localizedName, "screen");  // Xvfb's one output
  EXPECT_EQ(at_start[0].frame, NSMakeRect(0, 0, 2304, 800));

  // A panel 30 pixels tall along the top: the window manager's work area.
  Display* d = XOpenDisplay(display_.c_str());
  ASSERT_NE(d, nullptr);
  long area[4] = {0, 30, 2304, 770};
  XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_WORKAREA", False), XA_CARDINAL,
                  32, PropModeReplace, reinterpret_cast<unsigned char*>(area), 4);
  XSync(d, False);
  XCloseDisplay(d);
  ASSERT_TRUE(pump_until([] {
    return NSScreen::screens()[0]->visibleFrame() == NSMakeRect(0, 0, 2304, 770);
  })) << "the work area never reached the visible frame";

  ASSERT_EQ(x("xrandr --setmonitor extra 1024/270x768/203+1280+0 none"), 0);
  ASSERT_TRUE(pump_until([] { return NSScreen::screens().size() == 2; }))
      << "a monitor set by hand was not told";
  const auto screens = NSScreen::screens();
  EXPECT_EQ(screens[0]->localizedName(), "screen");
  EXPECT_EQ(screens[1]->localizedName(), "extra");
  EXPECT_EQ(screens[1]->frame(), NSMakeRect(1280, 800 - 768, 1024, 768));
  EXPECT_EQ(screens[1]->visibleFrame(), NSMakeRect(1280, 800 - 768, 1024, 768 - 30));
  // The same as a fresh start would read.
  const auto fresh = xwatch::read_screens(display_);
  ASSERT_EQ(fresh.size(), screens.size());
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(screens[i]->frame(), fresh[i].frame);
    EXPECT_EQ(screens[i]->visibleFrame(), fresh[i].visibleFrame);
    EXPECT_EQ(screens[i]->localizedName(), fresh[i].localizedName);
    EXPECT_EQ(screens[i]->spec().maximumFramesPerSecond, fresh[i].maximumFramesPerSecond);
  }
}

// The handler that was there before the watch's: in a program it would be Xlib's, which ends
// the program. Only connections that are not the watch's may reach it.
std::vector<Display*> g_lost_seen;
int note_lost(Display* d) {
  g_lost_seen.push_back(d);
  return 0;
}

TEST_F(XDesktopWatch, ALostServerStopsTheWatchAndNotTheProgram) {
  g_lost_seen.clear();
  XIOErrorHandler before = XSetIOErrorHandler(note_lost);
  auto watch = xwatch::Watch::start(display_);
  ASSERT_TRUE(watch.ok()) << watch.error().to_string();
  // A connection of someone else's, which keeps going to the handler it had.
  Display* other = XOpenDisplay(display_.c_str());
  ASSERT_NE(other, nullptr);
  XSetIOErrorExitHandler(other, [](Display*, void*) {}, nullptr);
  base::log::Capture log("sim_apple::x_desktop=warn");

  xvfb_.reset();  // the server ends: Xlib's default would end this test program here
  auto lost = [&] {
    for (const auto& line : log.lines())
      if (line.message.starts_with("the X server went away")) return true;
    return false;
  };
  ASSERT_TRUE(pump_until(lost));
  XSync(other, False);
  EXPECT_EQ(g_lost_seen, std::vector<Display*>{other});
  // A lost connection is closed (freed) by the thread that met the loss: this one, for `other`;
  // the watch's own thread for the watch's (LeakSanitizer tells if either is left).
  XCloseDisplay(other);
  // The layout taken from the server stays, and the watch ends without the server.
  watch->reset();
  XSetIOErrorHandler(before);
}

}  // namespace
}  // namespace apple
