// Real windows while the X server's monitors change: AppKit's y-up coordinates are measured from
// the primary screen's height, so when that height changes (a new mode) the windows' frames, the
// pointer and a pop-up menu must follow it; a monitor added by hand must not upset them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "app_kit_test_support.h"
#include "apple/popup_menu.h"
#include "apple/presenter.h"
#include "apple/snapshots.h"
#include "apple/x_desktop_watch.h"
#include "support/xvfb.h"

// The X server's client libraries, loaded and unloaded by SDL, keep allocations the leak checker
// can neither name nor skip once their library is gone; the AppKit programs check our leaks.
extern "C" int __lsan_is_turned_off();

namespace apple::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ScreenChanges : public AppKitTest {
 protected:
  // SDL lets go of the X server before the server ends, a failed test's too.
  ~ScreenChanges() override { presenter::stop(); }
  template <class Fn>
  bool pump_until(Fn done, std::chrono::seconds limit = 20s) {
    const auto guard = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < guard) {
      control::run_until_idle();
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  int x(const std::string& command) {
    return support::run_with_limit("env DISPLAY=" + display + " " + command);
  }

  support::Xvfb xvfb;
  std::string display;
};

std::vector<std::string> only(const std::vector<std::string>& events, const char* prefix) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.rfind(prefix, 0) == 0) out.push_back(e);
  }
  return out;
}

// The primary monitor shrinks from 800 to 600 pixels in height: the window stays where the X
// server has it, and its AppKit frame, its clicks and a pop-up menu at the pointer all follow the
// new height. A virtual monitor added while the menu is open changes none of it.
TEST_F(ScreenChanges, PlacementAndThePointerFollowTheNewPrimaryHeight) {
  for (const char* tool : {"Xvfb", "xdotool", "xrandr", "import"}) {
    if (!support::have_program(tool)) GTEST_SKIP() << tool << " missing (scripts/setup installs it)";
  }
  display = xvfb.start("1280x800x24");
  ASSERT_FALSE(display.empty());
  ::setenv("DISPLAY", display.c_str(), 1);
  ::unsetenv("SIM_APPLE_HEADLESS");
  NSApplication::sharedApplication()->finishLaunching();
  ASSERT_TRUE(presenter::active());
  auto watch = xwatch::Watch::start(display);
  ASSERT_TRUE(watch.ok()) << watch.error().to_string();
  ASSERT_EQ(NSScreen::screens()[0]->frame(), NSMakeRect(0, 0, 1280, 800));

  auto w = open(NSMakeRect(100, 300, 200, 150));
  w->setTitle("Placed");
  w->makeKeyAndOrderFront(nullptr);
  // Frame (100, 300, 200, 178): its X top is 800 - 478 = 322.
  ASSERT_TRUE(pump_until([&] { return x("xdotool search --onlyvisible --name Placed") == 0; }));

  ASSERT_EQ(x("xrandr --newmode short 0 1280 0 0 0 600 0 0 0"), 0);
  ASSERT_EQ(x("xrandr --addmode screen short"), 0);
  ASSERT_EQ(x("xrandr --output screen --mode short"), 0);
  ASSERT_TRUE(pump_until([] { return NSScreen::screens()[0]->frame() == NSMakeRect(0, 0, 1280, 600); }))
      << "the new height never reached the screens";
  // The X window did not move: top 322 of 600 is y 600 - 322 - 178 = 100 in AppKit's terms.
  ASSERT_TRUE(pump_until([&] { return w->frame().origin == NSMakePoint(100, 100); }))
      << "the frame is at " << w->frame().origin.x << "," << w->frame().origin.y;

  // A click at X (160, 420) is 60 across and 420 - 322 = 98 down the window: 80 up.
  auto* view = view_of(w.get());
  view->take();
  ASSERT_EQ(x("xdotool mousemove --sync 160 420 click 1"), 0);
  ASSERT_TRUE(pump_until([&] { return !only(view->events, "mouseUp").empty(); }));
  EXPECT_EQ(only(view->events, "mouseDown"), std::vector<std::string>{"mouseDown 60,80 n=1"});

  // A window placed now lands where AppKit says: frame top 500 of 600 is X top 100.
  w->setFrameOrigin(NSMakePoint(300, 600 - 100 - w->frame().size.height));
  ASSERT_TRUE(pump_until([&] {
    return x("sh -c 'xdotool search --onlyvisible --name Placed getwindowgeometry | grep -q \"Position: 300,100\"'") == 0;
  })) << "the window was placed by the old height";

  // A menu at the pointer, X (400, 300): AppKit's y is 600 - 300 = 300. While it shows, a
  // monitor is added; a click on its second item (B) picks it.
  auto menu = make<NSMenu>();
  menu->setAutoenablesItems(false);
  for (const char* title : {"A", "B"}) {
    auto item = make<NSMenuItem>();
    item->setTitle(title);
    menu->addItem(item.get());
  }
  popup_menu::Model model(*menu);
  const int b_y = 300 + int(model.rows()[1].top + model.rows()[1].height / 2);
  fs::path dir = fs::temp_directory_path() / ("sim-apple-screens-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string shot = (dir / "screen.png").string();
  std::optional<snapshots::Image> screen;
  CFRunLoopPerformBlock(CFRunLoopGetMain(), [&] {
    if (x("import -window root png:" + shot) == 0) screen = snapshots::read_png(shot);
    EXPECT_EQ(x("xrandr --setmonitor extra 400/100x300/80+880+0 none"), 0);
    EXPECT_EQ(x("xdotool mousemove --sync 430 " + std::to_string(b_y) + " click 1"), 0);
  });
  const bool picked = menu->popUpMenuPositioningItem_atLocation_inView(nullptr, NSMakePoint(400, 300), nullptr);
  EXPECT_TRUE(picked) << "the click missed the menu's second item";
  ASSERT_TRUE(screen) << "no screenshot of the menu";
  EXPECT_TRUE(support::near(screen->pixel(400 + 60, 300 + 2), 0xFFF5F5F5))
      << "the menu is not at the pointer";
  EXPECT_FALSE(support::near(screen->pixel(400 + 60, 100 + 2), 0xFFF5F5F5))
      << "the menu stands where the old height puts it";
  ASSERT_TRUE(pump_until([] { return NSScreen::screens().size() == 2; }));
  EXPECT_EQ(w->frame().origin, NSMakePoint(300, 600 - 100 - w->frame().size.height));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace apple::testing
