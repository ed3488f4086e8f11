// Native popup menus, the "Call Window" menu item, and placing the call's small windows.
#include <gtest/gtest.h>

#include <thread>

#include "apple/control.h"
#include "apple/dispatch.h"
#include "apple/quartz_core.h"
#include "base/log.h"
#include "fenla_desktop/shell/placement.h"
#include "fenla_desktop/shell/popups.h"
#include "fenla_desktop/shell/shell.h"
#include "shell_harness.h"
#include "kiln/test/test_app.h"

namespace fenla_desktop::platform {
namespace {

// Starts and ends a test with the control state reset, because scripted picks, recorded calls and
// the main menu outlive a single test object and would reach the next one.
struct AppKit : ::testing::Test {
  AppKit() { apple::control::reset_all(); }
  ~AppKit() override {
    // What ordering windows queued on the main run loop runs before the next test.
    apple::control::run_until_idle();
    // The menu bar hangs on the shared application, so a bar that a test installed is taken off
    // before its own references are forgotten.
    apple::NSApplication::sharedApplication()->setMainMenu(nullptr);
    apple::control::reset_all();
  }
};

using Popup = AppKit;

TEST_F(Popup, TagsCountSeparatorsAndAPickArrivesOnce) {
  auto [tx, rx] = pick_channel();
  // The pick has to be scripted before show_menu, since the result is read as soon as that call
  // returns. Tags follow the position in the list with the separator included: A is 0, B is 1, the
  // separator takes 2 and C is 3.
  apple::control::script_menu_pick(3);
  show_menu({{"A", false}, {"B", true}, {std::nullopt, false}, {"C", false}}, std::move(tx));
  EXPECT_EQ(rx.try_recv(), std::optional<int64_t>(3));
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  // An empty result alone does not tell a quiet channel from a finished one, so the status is
  // asked for as well.
  base::async::mpsc::Receiver<int64_t>::TryRecv status;
  (void)rx.try_recv(&status);
  EXPECT_EQ(status, base::async::mpsc::Receiver<int64_t>::TryRecv::kEnded)
      << "the menu is gone: nothing more comes";
}

TEST_F(Popup, ItemsCarryTagsAndChecks) {
  auto [tx, rx] = pick_channel();
  // A scripted -1 is a menu closed without a choice, which leaves the menu itself as the only
  // thing to look at here.
  apple::control::script_menu_pick(-1);
  show_menu({{"A", false}, {"B", true}, {std::nullopt, false}, {"C", false}}, std::move(tx));
  // The menu is not handed back by show_menu, so it is found through the recorded popup call,
  // whose receiver is the menu. The loop does not stop at a match, so the last menu shown wins.
  apple::NSMenu* shown = nullptr;
  for (const auto& call : apple::control::appkit_calls())
    if (call.selector == "popUpMenuPositioningItem:atLocation:inView:")
      shown = static_cast<apple::NSMenu*>(const_cast<void*>(call.object));
  ASSERT_TRUE(shown);
  ASSERT_EQ(shown->numberOfItems(), 4);
  // C expects tag 3 and not 2, because the separator uses up a position. Only B, passed with true,
  // expects state 1.
  const struct {
    bool separator;
    apple::NSInteger tag;
    apple::NSInteger state;
  } want[] = {{false, 0, 0}, {false, 1, 1}, {true, 0, 0}, {false, 3, 0}};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    auto* item = shown->itemAtIndex(i);
    EXPECT_EQ(item->isSeparatorItem(), want[i].separator);
    // The tag and state given for the separator row are placeholders and are not compared.
    if (want[i].separator) continue;
    EXPECT_EQ(item->tag(), want[i].tag);
    EXPECT_EQ(item->state(), want[i].state);
  }
}

TEST_F(Popup, ADismissedMenuClosesTheChannelAtOnce) {
  // The closing line is logged at debug, so the capture has to be opened at that level and before
  // the menu is shown.
  base::log::Capture log("fenla_desktop::platform=debug");
  auto [tx, rx] = pick_channel();
  apple::control::script_menu_pick(-1);
  show_menu({{"A", false}}, std::move(tx));
  base::async::mpsc::Receiver<int64_t>::TryRecv status;
  EXPECT_EQ(rx.try_recv(&status), std::nullopt);
  // Ended, and not merely empty, is what lets a waiter stop at once when the user picks nothing.
  EXPECT_EQ(status, base::async::mpsc::Receiver<int64_t>::TryRecv::kEnded);
  EXPECT_TRUE(log.contains(base::log::Level::debug, "fenla_desktop::platform",
                           "native menu: closed picked=false"));
}

TEST_F(Popup, OffTheMainThreadNothingShowsAndTheChannelCloses) {
  auto [tx, rx] = pick_channel();
  // The lambda is mutable so that the sending end can be moved on into show_menu. Joining first
  // makes sure the call has returned, so the state of the channel is settled when it is read
  // below.
  std::thread([tx = std::move(tx)]() mutable { show_menu({{"A", false}}, std::move(tx)); }).join();
  base::async::mpsc::Receiver<int64_t>::TryRecv status;
  EXPECT_EQ(rx.try_recv(&status), std::nullopt);
  EXPECT_EQ(status, base::async::mpsc::Receiver<int64_t>::TryRecv::kEnded);
}

// A pick whose waiter went while the menu showed (the capsule closed, a newer menu took over) is
// dropped with a line in the log; nothing else happens.
TEST_F(Popup, APickNobodyWaitsForIsDroppedWithALine) {
  base::log::Capture log("fenla_desktop::platform=info");
  {
    auto [tx, rx] = pick_channel();
    apple::control::script_menu_pick(1);
    // A structured binding cannot be destroyed early, so the receiver is moved into an optional
    // and reset. By the time the menu opens nobody waits, yet the sending end is still there to
    // try.
    std::optional<PickReceiver> gone(std::move(rx));
    gone.reset();
    show_menu({{"A", false}, {"B", false}}, std::move(tx));
  }
  EXPECT_TRUE(log.contains(base::log::Level::info, "fenla_desktop::platform",
                           "native menu: pick 1 dropped: nobody waits for it any more"));

  // The target of a menu that a newer one replaced: its sending end is gone.
  auto [tx, rx] = pick_channel();
  // Dismissing this menu uses up its sending end without a pick, while its item and the item's
  // target stay reachable through the recorded call.
  apple::control::script_menu_pick(-1);
  show_menu({{"A", false}}, std::move(tx));
  apple::NSMenu* shown = nullptr;
  for (const auto& call : apple::control::appkit_calls())
    if (call.selector == "popUpMenuPositioningItem:atLocation:inView:")
      shown = static_cast<apple::NSMenu*>(const_cast<void*>(call.object));
  ASSERT_TRUE(shown);
  const apple::Ref<apple::NSMenu> kept(shown);  // the slot lets go of it for the newer one
  auto [tx2, rx2] = pick_channel();
  apple::control::script_menu_pick(-1);
  // Showing a second menu is what replaces the first. The pick sent below then comes from an item
  // whose menu is no longer the current one.
  show_menu({{"B", false}}, std::move(tx2));
  apple::NSMenuItem* old_item = shown->itemAtIndex(0);
  // Calls the action directly with the old item and its own target, as AppKit would for a late
  // click. The 0 in the log line is the tag of that item.
  menu_pick(old_item->target(), old_item);
  EXPECT_TRUE(log.contains(base::log::Level::info, "fenla_desktop::platform",
                           "native menu: pick 0 dropped: its menu was replaced"));
}

// The item's own hidden flag, as AppKit shows the menu bar, follows the calls; with no "Call
// Window" item nothing in the menu bar changes and a warning says so.
TEST_F(Popup, CallWindowItemNeedsTheWindowMenu) {
  base::log::Capture log("fenla_desktop::menus=warn");
  // Builds a bar whose Window menu holds only Minimize, so the first call finds the menu but not
  // the item it wants.
  auto bar = apple::make<apple::NSMenu>();
  auto window = apple::make<apple::NSMenuItem>();
  window->setTitle("Window");
  auto sub = apple::make<apple::NSMenu>();
  auto other = apple::make<apple::NSMenuItem>();
  other->setTitle("Minimize");
  sub->addItem(other.get());
  window->setSubmenu(sub.get());
  bar->addItem(window.get());
  apple::NSApplication::sharedApplication()->setMainMenu(bar.get());
  menus::show_call_window_item(false);
  EXPECT_TRUE(log.contains(base::log::Level::warn, "fenla_desktop::menus",
                           "no Call Window item in the menu bar"));
  EXPECT_FALSE(other->isHidden()) << "another item of the Window menu was hidden";

  // The item joins the same submenu after the first call failed, so the next call has to search
  // the menu bar again and not rely on an earlier result.
  auto item = apple::make<apple::NSMenuItem>();
  item->setTitle("Call Window");
  sub->addItem(item.get());
  menus::show_call_window_item(false);
  EXPECT_TRUE(item->isHidden());
  menus::show_call_window_item(true);
  EXPECT_FALSE(item->isHidden());
  // Checked again after hiding and showing, because both must touch the matching item alone.
  EXPECT_FALSE(other->isHidden());
}

using Placing = AppKit;

apple::Ref<apple::NSWindow> window_at(apple::NSRect frame) {
  auto w = apple::make<apple::NSWindow>();
  // A borderless window has no title bar, so its content rectangle and its frame are the same
  // size. The setFrame below then fixes the position too, giving tests an exact starting frame.
  w->initWithContentRect_styleMask_backing_defer(frame, apple::NSWindowStyleMaskBorderless,
                                                 apple::NSBackingStoreBuffered, false);
  w->setFrame_display(frame, false);
  return w;
}

TEST_F(Placing, ResizesAboutTheAnchor) {
  // Coordinates grow upwards from the bottom left, so keeping a top edge in place while the height
  // changes means moving y.
  const apple::NSRect visible{{0, 0}, {1440, 875}};
  struct Row {
    const char* name;
    apple::NSRect frame;
    Anchor anchor;
    double w, h;
    apple::NSRect want;
  };
  // Centre: the middle (300, 250) stays, so 200x200 starts at (200, 150). Top left: the top edge
  // is 400, so y is 400 - 200 = 200. Past the edge: x would be 1350 - 200 = 1150 and end at 1550,
  // so it is pulled back to 1440 - 400 = 1040. Wider than the screen: the left edge wins, at 0.
  // Point: the top stays at 110, so y is 110 - 300 = -190 and is left there. Already outside: the
  // old frame ends at 1500, beyond 1440, so 1450 - 200 = 1250 stands.
  const Row rows[] = {
      {"centre", {{100, 100}, {400, 300}}, Anchor::center(), 200, 200, {{200, 150}, {200, 200}}},
      {"top left",
       {{100, 100}, {400, 300}},
       Anchor::top_left(),
       200,
       200,
       {{100, 200}, {200, 200}}},
      {"centre past the right edge",
       {{1300, 100}, {100, 100}},
       Anchor::center(),
       400,
       100,
       {{1040, 100}, {400, 100}}},
      {"wider than the screen",
       {{100, 100}, {100, 100}},
       Anchor::center(),
       2000,
       100,
       {{0, 100}, {2000, 100}}},
      {"point: may leave at the bottom",
       {{100, 10}, {100, 100}},
       Anchor::point(0, 0, 0, 0),
       100,
       300,
       {{100, -190}, {100, 300}}},
      {"point: kept inside horizontally",
       {{1300, 100}, {100, 100}},
       Anchor::point(0, 0, 0, 0),
       400,
       100,
       {{1040, 100}, {400, 100}}},
      {"already outside: unclamped",
       {{1400, 100}, {100, 100}},
       Anchor::center(),
       400,
       100,
       {{1250, 100}, {400, 100}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(resized_frame(row.frame, visible, row.anchor, row.w, row.h), row.want);
  }
  // The same numbers as the last row, now with no visible area to clamp against.
  EXPECT_EQ(resized_frame({{1400, 100}, {100, 100}}, std::nullopt, Anchor::center(), 400, 100),
            (apple::NSRect{{1250, 100}, {400, 100}}))
      << "no screen: unclamped";
}

TEST_F(Placing, RidingHidingAndStandingAlone) {
  auto parent = window_at({{0, 0}, {500, 500}});
  auto child = window_at({{10, 10}, {100, 100}});
  base::log::Capture log("fenla_desktop::platform=debug");
  // The fields are the corner radius, the window, its frame, the parent to ride on and whether to
  // hide it. A missing radius shows as -1 in the log line.
  place_windows({{std::nullopt, child, {{20, 20}, {100, 50}}, parent, false}});
  EXPECT_EQ(child->parentWindow(), parent.get());
  EXPECT_EQ(child->frame(), (apple::NSRect{{20, 20}, {100, 50}}));
  EXPECT_TRUE(log.contains(base::log::Level::debug, "fenla_desktop::platform",
                           fmt::format("place window {}: 100x50 at (20, 20), radius -1, riding",
                                       child->windowNumber())));

  // Forgets the calls of the first placement, so the counts below cover only the repeated one.
  apple::control::clear_appkit_calls();
  // Same parent and frame, only the radius differs. Attaching again or setting an equal frame
  // would be needless window traffic, so neither call may be sent.
  place_windows({{8.0, child, {{20, 20}, {100, 50}}, parent, false}});
  auto sent = apple::control::appkit_selectors(parent.get());
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "addChildWindow:ordered:"), 0);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "removeChildWindow:"), 0);
  auto to_child = apple::control::appkit_selectors(child.get());
  EXPECT_EQ(std::count(to_child.begin(), to_child.end(), "setFrame:display:"), 0)
      << "the frame was already right";
  EXPECT_EQ(child->contentView()->layer()->cornerRadius(), 8.0) << "the radius still applies";

  // Hiding takes the window off its parent even though a parent is passed, and the 1x1 frame given
  // along with it is ignored.
  place_windows({{std::nullopt, child, {{0, 0}, {1, 1}}, parent, true}});
  EXPECT_EQ(child->parentWindow(), nullptr);
  EXPECT_FALSE(child->isVisible());
  EXPECT_EQ(child->frame(), (apple::NSRect{{20, 20}, {100, 50}}))
      << "a hidden window keeps its frame";

  // Without a parent the window stands alone: it comes back on screen by itself and has no shadow.
  place_windows({{std::nullopt, child, {{20, 20}, {100, 50}}, nullptr, false}});
  EXPECT_TRUE(child->isVisible());
  EXPECT_FALSE(child->hasShadow());
  child->close();
  parent->close();
}

TEST_F(Placing, TheScreenUnderAPointIsTheFirstThatHasIt) {
  apple::NSScreen::Spec left, right;
  left.frame = {{0, 0}, {1000, 800}};
  // The visible frame is 25 points shorter than the full one, so the checks below can tell which
  // of the two is returned.
  left.visibleFrame = {{0, 0}, {1000, 775}};
  right.frame = {{1000, 0}, {1000, 800}};
  right.visibleFrame = {{1000, 0}, {1000, 800}};
  right.number = 2;
  apple::control::set_screens({left, right});
  // x = 1000 is the right edge of the left screen and the left edge of the right one. Edges count
  // as inside, so both have the point and the earlier in the list is taken.
  auto edge = screen_at(1000, 10);
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->second, left.frame);
  // The result pairs the visible frame, first, with the full frame, second.
  EXPECT_EQ(screen_at(1500, 10)->first, right.visibleFrame);
  EXPECT_FALSE(screen_at(-1, 10));
}

TEST_F(Placing, WindowsWithoutAnAppKitHandleAreLeftAlone) {
  kiln::test::TestApp t("placing");
  auto plain = t.open_window<testing::BlankView>(
      [](kiln::Window&, kiln::App& a) { return a.new_entity(testing::BlankView{}); });
  ASSERT_TRUE(plain.ok());
  // A window of the test platform has no NSWindow behind it, which is the case that the calls
  // below must get through.
  EXPECT_FALSE(native_window(plain->window()));
  const kiln::Bounds before = plain->window().bounds();
  float_window(plain->window(), t.app(), 12);
  resize_window(plain->window(), Anchor::center(), 10, 10, t.app(), 12);
  apply_placements({}, t.app());
  // Runs whatever the calls deferred before the bounds are compared, as a late change would
  // otherwise go unseen.
  t.run_until_parked();
  EXPECT_EQ(plain->window().bounds(), before);
}

TEST_F(Placing, WatchedNotificationsOnlyLog) {
  base::log::Capture log("fenla_desktop::platform=debug");
  auto* center = apple::NSNotificationCenter::defaultCenter();
  // The label given here, not the name of the notification, begins the logged line.
  watch_notification(center, "TestWindowNote", "window note");
  watch_notification(center, "TestAppNote", "app note");
  auto window = window_at({{10, 20}, {300, 200}});
  center->postNotificationName_object("TestWindowNote", window.get());
  // With no window as its object the notification is logged as the bare label, at info; with a
  // window, its state is added and the line is at debug.
  center->postNotificationName_object("TestAppNote", nullptr);
  EXPECT_TRUE(log.contains(
      base::log::Level::debug, "fenla_desktop::platform",
      fmt::format(
          "window note: window {} visible=false unobscured=false level=0 at (10, 20) 300x200",
          window->windowNumber())));
  EXPECT_TRUE(log.contains(base::log::Level::info, "fenla_desktop::platform", "app note"));
  window->close();
}

}  // namespace
}  // namespace fenla_desktop::platform
