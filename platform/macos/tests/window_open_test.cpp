// Opening windows of each kind, on which display and screen, as sheets and tabs, and closing
// them again when the framework drops them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "apple/foundation.h"
#include "apple/accessibility_tree.h"
#include "kiln_macos/accessibility.h"
#include "kiln_macos/renderer.h"
#include "window_fixture.h"

namespace kiln_macos::window::test {
namespace {

using apple::NSMakeRect;

using WindowOpenTest = WindowFixture;

// The default screen and a second one (display 2) to its right at `scale`.
void use_two_screens(double scale) {
  // The second screen copies the primary's settings, then gets its own frame, scale and number. It
  // starts at x = 1920, so any window x from there on belongs to it. The primary stays first in
  // the list, which is where AppKit keeps it.
  apple::NSScreen::Spec primary = apple::control::default_screen();
  apple::NSScreen::Spec second = primary;
  second.frame = NSMakeRect(1920, 0, 1920, 1080);
  second.visibleFrame = second.frame;
  second.backingScaleFactor = scale;
  second.number = 2;
  apple::control::set_screens({primary, second});
}

// Compares the whole option mask: an area with one flag more or less does not count.
bool has_tracking_area(apple::NSView* view, apple::NSUInteger options) {
  for (auto& a : view->trackingAreas()) {
    if (a->options() == options) return true;
  }
  return false;
}

// Opens one window per row and checks what the kind and the title bar option decide. Dropping the
// title bar also drops the close, resize and miniaturize styles, and only a PopUp loses the titled
// style with them.
TEST_F(WindowOpenTest, EachKindGetsItsClassStyleAndSettings) {
  constexpr apple::NSUInteger kTitled = apple::NSWindowStyleMaskTitled;
  constexpr apple::NSUInteger kAllButtons = kTitled | apple::NSWindowStyleMaskClosable |
                                            apple::NSWindowStyleMaskResizable |
                                            apple::NSWindowStyleMaskMiniaturizable;
  constexpr apple::NSUInteger kFullSize = apple::NSWindowStyleMaskFullSizeContentView;
  constexpr apple::NSUInteger kNonactivating = apple::NSWindowStyleMaskNonactivatingPanel;
  struct Row {
    const char* name;
    kiln::WindowKind kind;
    bool titlebar;
    const char* cls;
    apple::NSUInteger style;
    apple::NSInteger level;
    apple::NSUInteger collection;
    // The expected identifier. Every row asks for "tabs", so an empty value means that the kind
    // refuses tabbing.
    const char* tabbing;
    bool tracking;
  };
  const Row rows[] = {
      {"normal", kiln::WindowKind::Normal, true, "KilnWindow", kAllButtons, 0, 0, "tabs", true},
      {"normal, no title bar", kiln::WindowKind::Normal, false, "KilnWindow", kFullSize | kTitled,
       0, 0, "tabs", true},
      {"pop-up", kiln::WindowKind::PopUp, true, "KilnPanel", kAllButtons | kNonactivating, 101, 257,
       "", true},
      {"pop-up, no title bar: borderless", kiln::WindowKind::PopUp, false, "KilnPanel",
       kFullSize | kNonactivating, 101, 257, "", true},
      {"titled pop-up, no title bar: still titled", kiln::WindowKind::TitledPopUp, false,
       "KilnPanel", kFullSize | kTitled | kNonactivating, 101, 257, "", true},
      {"floating", kiln::WindowKind::Floating, true, "KilnPanel", kAllButtons, 3, 0, "tabs", false},
      {"dialog", kiln::WindowKind::Dialog, true, "KilnPanel", kAllButtons, 0, 0, "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    kiln::WindowOptions o = plain_options();
    o.kind = row.kind;
    o.tabbing_identifier = "tabs";
    if (!row.titlebar) o.titlebar.reset();
    MacWindow& w = open(o);
    apple::NSWindow* n = native(w);
    EXPECT_EQ(n->className(), row.cls);
    EXPECT_EQ(n->styleMask(), row.style);
    EXPECT_EQ(n->level(), row.level);
    EXPECT_EQ(n->collectionBehavior(), row.collection);
    EXPECT_EQ(n->tabbingIdentifier().str(), row.tabbing);
    // Panels hide by default when the application is deactivated, so this has to be switched off
    // for the panel kinds.
    EXPECT_FALSE(n->hidesOnDeactivate());
    EXPECT_EQ(has_tracking_area(view(w), 643), row.tracking);
    // The window is its own delegate; the link is cut when the framework drops the window.
    EXPECT_EQ(n->delegate(), n);
    EXPECT_EQ(view(w)->autoresizingMask(), 18u);
    EXPECT_TRUE(view(w)->wantsBestResolutionOpenGLSurface());
    EXPECT_TRUE(view(w)->wantsLayer());
    EXPECT_EQ(view(w)->layerContentsRedrawPolicy(), 2);
    EXPECT_TRUE(w.state()->renderer->is_opaque());
    if (!row.titlebar) {
      EXPECT_TRUE(n->titlebarAppearsTransparent());
      EXPECT_EQ(n->titleVisibility(), apple::NSWindowTitleHidden);
    }
    // Closing is deferred, so the loop must run before the next row. A window left over from this
    // row could become the parent of the dialog in the last one.
    windows.clear();
    apple::control::run_until_idle();
  }
}

// The suite name ends in DeathTest so that GoogleTest runs it ahead of the other suites. It needs
// no fixture, since plain AppKit objects that never got a window state are enough.
TEST(WindowStateDeathTest, AWindowOrViewWithoutItsStateIsFatalAndSaysWhich) {
  struct Row {
    const char* name;
    std::function<apple::Ref<apple::NSObject>()> make;
    const char* message;
  };
  const Row rows[] = {
      {"a plain window", [] { return apple::Ref<apple::NSObject>(apple::make<apple::NSWindow>()); },
       "KILN window state ivar"},
      {"a plain view", [] { return apple::Ref<apple::NSObject>(apple::make<apple::NSView>()); },
       "KILN view state ivar"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The object is made inside the statement, and so in the child process that dies. The
    // temporary reference keeps it alive until get_state has looked at it. The message is matched
    // as a pattern within the error output.
    EXPECT_DEATH((void)get_state(row.make().get()), row.message);
  }
}

TEST_F(WindowOpenTest, AnchoredPopupIsRefused) {
  kiln::WindowOptions o = plain_options();
  o.kind = kiln::WindowKind::AnchoredPopup;
  // The count is compared afterwards to show that the refusal leaves no half-opened native window
  // behind.
  size_t before = apple::NSApp()->windows().size();
  auto result = open_window(nullptr, kiln::WindowId{9}, o);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().is<kiln::PopupNotSupportedError>());
  EXPECT_EQ(result.error().to_string(), "popups are not supported on this platform");
  EXPECT_EQ(apple::NSApp()->windows().size(), before);
}

TEST_F(WindowOpenTest, UnknownDisplayPlacesTheWindowOnThePrimaryDisplay) {
  use_two_screens(2);

  kiln::WindowOptions o = plain_options();
  o.display_id = 2;
  MacWindow& on_second = open(o);
  // The requested bounds are relative to the chosen display, so an x of 100 on display 2 becomes
  // 1920 + 100 = 2020 in global coordinates.
  EXPECT_EQ(native(on_second)->frame().origin.x, 1920 + 100);

  // No screen has this number; opening still succeeds and the same bounds are applied to the
  // primary screen.
  o.display_id = 77;
  MacWindow& fallback = open(o);
  EXPECT_EQ(native(fallback)->frame().origin.x, 100);
  // The content's top edge sits 100 points below the primary screen's top.
  apple::NSRect f = native(fallback)->frame();
  EXPECT_EQ(f.origin.y + f.size.height, 1080 - 100);
}

// Focus counts only for a window that is shown: a hidden one must not appear or become key because
// of it. The second half is the reverse, a window that is visible without taking key status.
TEST_F(WindowOpenTest, FocusWithoutShowLeavesTheWindowHidden) {
  kiln::WindowOptions o = plain_options();
  o.show = false;
  o.focus = true;
  MacWindow& w = open(o);
  EXPECT_FALSE(native(w)->isVisible());
  EXPECT_FALSE(native(w)->isKeyWindow());

  o.show = true;
  o.focus = false;
  MacWindow& shown = open(o);
  EXPECT_TRUE(native(shown)->isVisible());
  EXPECT_FALSE(native(shown)->isKeyWindow());
}

TEST_F(WindowOpenTest, DialogWhileASheetIsAttachedBecomesASheetOfThatSheet) {
  MacWindow& main = open();
  // A precondition, since the dialog takes its parent from the application's main window.
  ASSERT_EQ(apple::NSApp()->mainWindow(), native(main));
  kiln::WindowOptions o = plain_options();
  o.kind = kiln::WindowKind::Dialog;
  MacWindow& first = open(o);
  EXPECT_EQ(native(first)->sheetParent(), native(main));
  MacWindow& second = open(o);
  // The main window already has a sheet, so the second dialog goes onto that sheet, giving the
  // chain main, first, second.
  EXPECT_EQ(native(second)->sheetParent(), native(first));
}

TEST_F(WindowOpenTest, TabbingModeDecidesWhetherANewWindowJoinsTheMainOne) {
  struct Row {
    const char* name;
    std::optional<std::string> mode;
    bool main_in_fullscreen;
    bool joins;
  };
  // "manual" never joins and "always" joins. Any other value, or none, joins only if the main
  // window is in full screen.
  const Row rows[] = {
      {"manual", "manual", false, false},
      {"manual, full screen", "manual", true, false},
      {"always", "always", false, true},
      {"other value", "fullscreen", false, false},
      {"other value, main in full screen", "fullscreen", true, true},
      {"no value, main in full screen", std::nullopt, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh dictionary replaces the whole domain in each row, so the row without a mode really
    // has no key and does not inherit the previous one. It has to be in place before the windows
    // open.
    apple::NSDictionary domain;
    if (row.mode) domain["AppleWindowTabbingMode"] = apple::NSString(*row.mode);
    apple::NSUserDefaults::standardUserDefaults()->setPersistentDomain_forName(domain,
                                                                               "NSGlobalDomain");
    kiln::WindowOptions o = plain_options();
    o.tabbing_identifier = "tabs";
    MacWindow& main = open(o);
    if (row.main_in_fullscreen) {
      native(main)->toggleFullScreen(nullptr);
      // Lets the full screen transition finish, so that the second window finds the main one fully
      // in that mode.
      apple::control::run_until_idle();
    }
    MacWindow& second = open(o);
    auto tabs = native(main)->tabbedWindows();
    bool joined =
        std::any_of(tabs.begin(), tabs.end(), [&](auto& t) { return t.get() == native(second); });
    EXPECT_EQ(joined, row.joins);
    if (joined) {
      // Taken before the query, so each entry's timestamp must fall between this moment and the
      // check. Both ends are inclusive because two clock readings may be equal.
      const auto before = std::chrono::steady_clock::now();
      auto entries = main.tabbed_windows();
      ASSERT_TRUE(entries.has_value());
      ASSERT_EQ(entries->size(), 2u);
      // Each entry names its window and the view that draws it, stamped when it was made.
      for (const auto& [entry, w] : {std::pair{entries->at(0), &main}, {entries->at(1), &second}}) {
        EXPECT_EQ(entry.id, w->state()->handle);
        EXPECT_EQ(entry.handle.kind, kiln::NativeWindowHandle::Kind::AppKit);
        EXPECT_EQ(entry.handle.ns_view, view(*w));
        EXPECT_GE(entry.timestamp, before);
        EXPECT_LE(entry.timestamp, std::chrono::steady_clock::now());
      }
    }
    // Without this, windows of this row would still be open, and could be main or tabbed, when the
    // next row starts.
    windows.clear();
    apple::control::run_until_idle();
  }
}

// The setting belongs to the NSWindow class, not to one window, so the window opened last decides
// it, even while the first one with an identifier is still open.
TEST_F(WindowOpenTest, WindowWithoutTabbingIdentifierTurnsAutomaticTabbingOff) {
  kiln::WindowOptions o = plain_options();
  o.tabbing_identifier = "tabs";
  open(o);
  EXPECT_TRUE(apple::NSWindow::allowsAutomaticWindowTabbing());
  open();
  EXPECT_FALSE(apple::NSWindow::allowsAutomaticWindowTabbing());
}

TEST_F(WindowOpenTest, DroppingAnAttachedSheetEndsItBeforeClosingOnALaterTurn) {
  MacWindow& main = open();
  kiln::WindowOptions o = plain_options();
  o.kind = kiln::WindowKind::Dialog;
  open(o);
  apple::NSWindow* sheet = native(*windows.back());
  // Holds the sheet beyond the drop, so that its delegate can be read and its address compared
  // with the recorded calls.
  apple::Ref<apple::NSWindow> keep(sheet);
  ASSERT_EQ(native(main)->attachedSheet(), sheet);

  apple::control::clear_appkit_calls();
  windows.pop_back();
  EXPECT_EQ(native(main)->attachedSheet(), sheet) << "nothing happens inside the drop";
  // The delegate is cleared within the drop itself, so AppKit cannot call back through it in the
  // time before the deferred close.
  EXPECT_EQ(sheet->delegate(), nullptr);
  apple::control::run_until_idle();
  EXPECT_EQ(native(main)->attachedSheet(), nullptr);

  // Finds the position of the first matching call of each kind in the log; -1 means it was not
  // seen. The parent has to end the sheet before the sheet closes, so end_at must be the smaller.
  long end_at = -1, close_at = -1, i = 0;
  for (auto& c : apple::control::appkit_calls()) {
    if (c.object == native(main) && c.selector == "endSheet:returnCode:" && end_at < 0) end_at = i;
    if (c.object == sheet && c.selector == "close" && close_at < 0) close_at = i;
    ++i;
  }
  ASSERT_GE(end_at, 0);
  ASSERT_GE(close_at, 0);
  EXPECT_LT(end_at, close_at);
}

TEST_F(WindowOpenTest, DroppingAWindowFreesTheNativeWindowAndItsState) {
  MacWindow& w = open();
  // Weak references observe the objects without keeping them alive. If a callback or a cycle still
  // held one of them after the deferred close, its check below would fail.
  apple::WeakRef<apple::NSWindow> native_window(native(w));
  apple::WeakRef<apple::NSView> content_view(view(w));
  std::weak_ptr<MacWindowState> state = w.state();
  windows.clear();
  EXPECT_FALSE(native_window.expired()) << "closed on a later turn";
  apple::control::run_until_idle();
  EXPECT_TRUE(native_window.expired());
  EXPECT_TRUE(content_view.expired());
  EXPECT_TRUE(state.expired());
}

TEST_F(WindowOpenTest, CloseRunsTheCloseCallbackOnceAndMarksTheWindowClosed) {
  MacWindow& w = open();
  int closes = 0, replacement = 0;
  // The callback replaces itself while it is running. The stored function must therefore be moved
  // out before it is called, or the assignment would destroy the closure being executed.
  w.on_close([&] {
    ++closes;
    w.on_close([&] { ++replacement; });
  });
  // The loop is not run here, so the callback, the closed flag and the hiding all happen within
  // the call.
  native(w)->performClose(nullptr);
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(w.state()->closed->load());
  EXPECT_FALSE(native(w)->isVisible());
  EXPECT_EQ(replacement, 0);
  // The replacement registered during the call stays, but a window closes once: the close
  // that the framework's teardown sends later does not run it.
  EXPECT_TRUE(bool(w.state()->close_callback));
  windows.clear();
  apple::control::run_until_idle();
  EXPECT_EQ(replacement, 0);
}

// A callback that returns false vetoes the close. With no callback registered the answer is yes.
TEST_F(WindowOpenTest, ShouldCloseCallbackDecidesAndWithoutOneTheWindowCloses) {
  MacWindow& keep = open();
  keep.on_should_close([] { return false; });
  native(keep)->performClose(nullptr);
  EXPECT_TRUE(native(keep)->isVisible());

  MacWindow& plain = open();
  native(plain)->performClose(nullptr);
  EXPECT_FALSE(native(plain)->isVisible());
}

TEST_F(WindowOpenTest, KeyChangesReachTheFrameworkOnALaterTurn) {
  MacWindow& a = open();
  std::vector<bool> active;
  int frames = 0;
  a.on_active_status_change([&](bool is) { active.push_back(is); });
  a.on_request_frame([&](kiln::RequestFrameOptions) { ++frames; });
  // Delivers the activation left over from opening, which is then cleared, so the vector holds
  // only what the second window causes.
  apple::control::run_until_idle();
  active.clear();

  MacWindow& b = open();
  EXPECT_TRUE(active.empty()) << "not inside the AppKit call";
  apple::control::run_until_idle();
  // Opening b takes key status from a, which hears of it exactly once.
  EXPECT_EQ(active, std::vector<bool>{false});

  // The second key gain draws one frame at once, presented in a transaction.
  native(a)->makeKeyAndOrderFront(nullptr);
  // The count is never reset, so 1 also shows that the loss of key status asked for no frame. The
  // transaction mode is already off again when the call returns, so later frames are presented
  // normally.
  EXPECT_EQ(frames, 1);
  EXPECT_FALSE(a.state()->renderer->presents_with_transaction());
  apple::control::run_until_idle();
  EXPECT_EQ(active.back(), true);
  (void)b;
}

// A screen reader hears that focus moved into the window when it becomes key again, to the
// element focused in it; losing key status says nothing.
TEST_F(WindowOpenTest, BecomingKeyTellsAccessibilityClientsWhereTheFocusIs) {
  namespace a11y = apple::accessibility;
  MacWindow& a = open();
  apple::control::run_until_idle();
  auto view = a.state()->accessibility_view;
  // The tree is a window with one child, the text field 7. The update names 1 as its root and 7 as
  // the focused node, so notifications should be about node 7 and not about the window.
  a11y::Node root{.id = 1, .role = a11y::Role::window, .name = "Call", .children = {7}};
  a11y::Node field{.id = 7, .role = a11y::Role::text_field, .name = "Your name",
                   .focusable = true};
  accessibility::a11y_init(view, [&] {
    return std::optional<a11y::TreeUpdate>(a11y::TreeUpdate{{root, field}, 1, 7});
  });
  ASSERT_TRUE(view.lock());
  (void)view.lock()->accessibilityChildren();  // a client asks: the adapter is active

  struct Step {
    const char* name;
    std::function<void()> act;
    std::vector<std::string> posted;
  };
  MacWindow* b = nullptr;
  // The steps depend on their order: the first takes key status away, the second gives it back,
  // and the third repeats the call without a change.
  const Step steps[] = {
      {"another window becomes key", [&] { b = &open(); }, {}},
      {"the window becomes key again",
       [&] { native(a)->makeKeyAndOrderFront(nullptr); },
       {a11y::NSAccessibilityFocusedUIElementChangedNotification}},
      {"key again while key", [&] { native(a)->makeKeyWindow(); }, {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    a11y::control::clear_posted_notifications();
    // The loop is not run after a step, so the expected notification must be posted within the
    // AppKit call itself.
    step.act();
    std::vector<std::string> posted;
    for (const auto& p : a11y::control::posted_notifications()) {
      posted.push_back(p.notification);
      EXPECT_EQ(p.node, 7u);
    }
    EXPECT_EQ(posted, step.posted);
  }
  (void)b;
}

TEST_F(WindowOpenTest, SpuriousBecomeKeyResignsAndTellsNobody) {
  MacWindow& a = open();
  // The second window takes key status, so the notification sent to the first one below does not
  // match its real state.
  open();
  apple::control::run_until_idle();
  std::vector<bool> active;
  a.on_active_status_change([&](bool is) { active.push_back(is); });
  apple::control::clear_appkit_calls();
  apple::control::send_spurious_become_key(native(a));
  apple::control::run_until_idle();
  EXPECT_TRUE(active.empty());
  // The window gives up the status it was wrongly told of, and the framework's callback never
  // hears of either change.
  EXPECT_FALSE(calls_to(native(a), "resignKeyWindow").empty());
}

TEST_F(WindowOpenTest, OcclusionIsReportedOnlyAfterAVisibilityCallbackAndOnlyOnChange) {
  MacWindow& w = open();
  // Occluded first, with the loop run before the callback exists, so the change to visible is a
  // real one and this earlier state stays out of the list.
  apple::control::set_occlusion_state(native(w), 0);
  apple::control::run_until_idle();

  std::vector<kiln::WindowVisibility> seen;
  w.on_visibility_change([&](kiln::WindowVisibility v) { seen.push_back(v); });
  apple::control::set_occlusion_state(native(w), apple::NSWindowOcclusionStateVisible);
  // The same state a second time must add no entry.
  apple::control::set_occlusion_state(native(w), apple::NSWindowOcclusionStateVisible);
  apple::control::run_until_idle();
  EXPECT_EQ(seen, std::vector<kiln::WindowVisibility>{kiln::WindowVisibility::Visible});
}

TEST_F(WindowOpenTest, MovingToAnotherScreenResizesAtOnceAndTellsOfTheDisplayLater) {
  // The second screen has scale 1 while the default one has 2, so the move changes the drawable
  // size although the size in points stays the same.
  use_two_screens(1);
  MacWindow& w = open();
  apple::control::run_until_idle();
  std::vector<std::string> order;
  w.on_resize(
      [&](kiln::Size, float scale) { order.push_back("resize " + std::to_string(int(scale))); });
  w.on_display_changed([&] { order.push_back("display"); });
  // An x of 2100 lies past 1920 and so on the second screen.
  native(w)->setFrameOrigin({2100, 300});
  EXPECT_EQ(std::count(order.begin(), order.end(), "display"), 0) << "on a later turn";
  apple::control::run_until_idle();
  ASSERT_FALSE(order.empty());
  // The resize must come first, so that a display callback already finds the new scale in use.
  EXPECT_EQ(order.front(), "resize 1");
  EXPECT_EQ(order.back(), "display");
  EXPECT_EQ(w.display()->id(), 2u);
  // 400 points at scale 1 are 400 pixels; the same view on the default screen would have 800.
  EXPECT_EQ(w.state()->renderer->drawable_size().width, 400);
}

TEST_F(WindowOpenTest, HandleQueryAnswersTheKilnView) {
  MacWindow& w = open();
  kiln::NativeWindowHandle h = w.window_handle();
  EXPECT_EQ(h.kind, kiln::NativeWindowHandle::Kind::AppKit);
  // The handle is an untyped pointer, so the view is converted to NSView* before void*. A base
  // class need not share the address of the derived object, and the receiver will treat the
  // pointer as an NSView.
  EXPECT_EQ(h.ns_view, static_cast<void*>(static_cast<apple::NSView*>(view(w))));
  EXPECT_EQ(window_id_of(native(w)), kiln::WindowId{1});
}

TEST_F(WindowOpenTest, TitleBarAccessoriesAreHiddenAndTakeNoRoom) {
  MacWindow& w = open();
  auto accessory = apple::make<apple::NSTitlebarAccessoryViewController>();
  auto v = apple::make<apple::NSView>(NSMakeRect(5, 3, 120, 30));
  accessory->setView(v.get());
  // The controller stays registered with the window. Only its view is hidden and its height set to
  // 0; the origin and the width of 120 are kept.
  native(w)->addTitlebarAccessoryViewController(accessory.get());
  EXPECT_EQ(native(w)->titlebarAccessoryViewControllers().size(), 1u);
  EXPECT_TRUE(v->isHidden());
  EXPECT_EQ(v->frame(), NSMakeRect(5, 3, 120, 0));
}

TEST_F(WindowOpenTest, SelectNextTabWithoutCallbackDoesNotSwitchTabs) {
  MacWindow& w = open();
  // The log holds calls that reach AppKit's own implementation, so an empty result means that the
  // override did not pass the action on.
  apple::control::clear_appkit_calls();
  native(w)->selectNextTab(nullptr);
  EXPECT_TRUE(calls_to(native(w), "selectNextTab:").empty());
  int toggles = 0;
  w.on_toggle_tab_bar([&] { ++toggles; });
  native(w)->toggleTabBar(nullptr);
  EXPECT_EQ(toggles, 1);
  // Toggling also updates the visibility the window reports, besides running the callback.
  EXPECT_TRUE(w.tab_bar_visible());
}

}  // namespace
}  // namespace kiln_macos::window::test
