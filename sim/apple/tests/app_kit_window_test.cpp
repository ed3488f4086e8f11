#include <gtest/gtest.h>

#include "app_kit_test_support.h"
#include "apple/app_kit.h"

namespace apple::testing {

namespace {

using Windows = AppKitTest;

TEST_F(Windows, FrameAddsTheTitleBarAboveTheContentUnlessTheContentIsFullSize) {
  struct Row {
    const char* name;
    NSWindowStyleMask style;
    NSRect frame, layout, content_view;
  };
  const Row rows[] = {
      {"titled", NSWindowStyleMaskTitled, NSMakeRect(100, 200, 400, 328),
       NSMakeRect(0, 0, 400, 300), NSMakeRect(0, 0, 400, 300)},
      {"full-size content", NSWindowStyleMaskTitled | NSWindowStyleMaskFullSizeContentView,
       NSMakeRect(100, 200, 400, 300), NSMakeRect(0, 0, 400, 272), NSMakeRect(0, 0, 400, 300)},
      {"borderless", NSWindowStyleMaskBorderless, NSMakeRect(100, 200, 400, 300),
       NSMakeRect(0, 0, 400, 300), NSMakeRect(0, 0, 400, 300)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto w = open(NSMakeRect(100, 200, 400, 300), row.style);
    EXPECT_EQ(w->frame(), row.frame);
    EXPECT_EQ(w->contentLayoutRect(), row.layout);
    EXPECT_EQ(w->contentView()->frame(), row.content_view);
  }
}

TEST_F(Windows, ResizingKeepsTheContentViewAndTitleBarInPlaceAndTellsTheDelegate) {
  auto w = open(NSMakeRect(0, 0, 400, 300));
  w->take();
  w->setContentSize(NSMakeSize(500, 200));
  EXPECT_EQ(w->frame(), NSMakeRect(0, 0, 500, 228));
  EXPECT_EQ(w->contentView()->frame(), NSMakeRect(0, 0, 500, 200));
  EXPECT_EQ(w->titlebar_container()->frame(), NSMakeRect(0, 200, 500, 28));
  EXPECT_EQ(w->take(), std::vector<std::string>{"windowDidResize:"});

  w->setFrameTopLeftPoint(NSMakePoint(50, 1000));
  EXPECT_EQ(w->frame(), NSMakeRect(50, 772, 500, 228));
  EXPECT_EQ(w->take(), std::vector<std::string>{"windowDidMove:"});
  w->setFrame_display(w->frame(), true);  // no change, no call
  EXPECT_TRUE(w->take().empty());
}

TEST_F(Windows, StandardButtonsSitAtAppKitsPlacesInsideTheTitleBarContainer) {
  auto w = open(NSMakeRect(0, 0, 400, 300));
  const double xs[] = {7, 27, 47};
  for (int i = 0; i < 3; ++i) {
    NSButton* b = w->standardWindowButton(NSWindowButton(i));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->frame(), NSMakeRect(xs[i], 7, 14, 14));
    EXPECT_EQ(b->superview()->superview(), w->titlebar_container());
  }
  auto borderless = open(NSMakeRect(0, 0, 400, 300), NSWindowStyleMaskBorderless);
  EXPECT_EQ(borderless->standardWindowButton(NSWindowCloseButton), nullptr);
}

TEST_F(Windows, KeyStatusMovesWithOrderingAndTheDelegateHearsResignBeforeBecome) {
  auto a = open(NSMakeRect(0, 0, 200, 200));
  auto b = open(NSMakeRect(300, 0, 200, 200));
  a->makeKeyAndOrderFront(nullptr);
  EXPECT_TRUE(a->isKeyWindow());
  EXPECT_TRUE(a->isMainWindow());
  a->take();
  b->makeKeyAndOrderFront(nullptr);
  EXPECT_EQ(a->take(), std::vector<std::string>{"windowDidResignKey:"});
  EXPECT_EQ(b->take(),
            (std::vector<std::string>{"windowDidChangeOcclusionState:", "windowDidBecomeKey:"}));
  auto ordered = NSApplication::sharedApplication()->orderedWindows();
  ASSERT_EQ(ordered.size(), 2u);
  EXPECT_EQ(ordered[0].get(), b.get());

  // The key window leaving hands key status to the next window in front.
  b->orderOut(nullptr);
  EXPECT_TRUE(a->isKeyWindow());
  EXPECT_EQ(b->occlusionState(), 0u);
  EXPECT_EQ(NSApp()->orderedWindows().size(), 1u);

  // A borderless window cannot become key.
  auto plain = open(NSMakeRect(0, 0, 10, 10), NSWindowStyleMaskBorderless);
  plain->makeKeyAndOrderFront(nullptr);
  EXPECT_TRUE(a->isKeyWindow());
  EXPECT_TRUE(plain->isVisible());
}

TEST_F(Windows, HigherLevelsStayInFront) {
  auto floating = open(NSMakeRect(0, 0, 100, 100));
  floating->setLevel(NSFloatingWindowLevel);
  floating->orderFront(nullptr);
  auto normal = open(NSMakeRect(0, 0, 100, 100));
  normal->makeKeyAndOrderFront(nullptr);
  auto ordered = NSApplication::sharedApplication()->orderedWindows();
  ASSERT_EQ(ordered.size(), 2u);
  EXPECT_EQ(ordered[0].get(), floating.get());
  EXPECT_EQ(ordered[1].get(), normal.get());
}

TEST_F(Windows, ClosingAsksTheDelegateAndEndsTheWindowOnce) {
  auto w = open(NSMakeRect(0, 0, 200, 200));
  w->makeKeyAndOrderFront(nullptr);
  w->should_close = false;
  w->take();
  w->performClose(nullptr);
  EXPECT_EQ(w->take(), std::vector<std::string>{"windowShouldClose:"});
  EXPECT_TRUE(w->isVisible());

  w->should_close = true;
  w->performClose(nullptr);
  EXPECT_EQ(w->take(),
            (std::vector<std::string>{"windowShouldClose:", "windowWillClose:",
                                      "windowDidChangeOcclusionState:", "windowDidResignKey:"}));
  EXPECT_FALSE(w->isVisible());
  EXPECT_EQ(NSApp()->windowWithWindowNumber(w->windowNumber()), nullptr);
  w->close();
  EXPECT_TRUE(w->take().empty());
}

TEST_F(Windows, AClickOnTheCloseButtonPerformsClose) {
  auto w = open(NSMakeRect(0, 0, 200, 200));
  w->makeKeyAndOrderFront(nullptr);
  w->take();
  // The close button is 14 points at x 7, 7 points below the top of the 228-point frame.
  NSPoint p = NSMakePoint(12, 228 - 14);
  control::send_event(control::mouse_event(NSEventTypeLeftMouseDown, w.get(), p).get());
  EXPECT_TRUE(w->isVisible());  // buttons act on the way up
  control::send_event(control::mouse_event(NSEventTypeLeftMouseUp, w.get(), p).get());
  EXPECT_FALSE(w->isVisible());
  auto calls = w->take();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "windowShouldClose:");
  EXPECT_TRUE(view_of(w.get())->take().empty());
}

TEST_F(Windows, FullScreenEntersAndExitsOnALaterTurnAndAnExitCanFail) {
  auto w = open(NSMakeRect(100, 100, 400, 300));
  w->makeKeyAndOrderFront(nullptr);
  NSRect before = w->frame();
  w->take();

  w->toggleFullScreen(nullptr);
  EXPECT_EQ(w->take(), std::vector<std::string>{"windowWillEnterFullScreen:"});
  EXPECT_TRUE(w->styleMask() & NSWindowStyleMaskFullScreen);
  control::run_until_idle();
  EXPECT_EQ(w->frame(), NSMakeRect(0, 0, 1920, 1080));
  auto calls = w->take();
  EXPECT_EQ(calls.back(), "windowDidEnterFullScreen:");

  control::fail_next_fullscreen_exit(w.get());
  w->toggleFullScreen(nullptr);
  control::run_until_idle();
  EXPECT_EQ(w->take(), (std::vector<std::string>{"windowWillExitFullScreen:",
                                                 "windowDidFailToExitFullScreen:"}));
  EXPECT_TRUE(w->styleMask() & NSWindowStyleMaskFullScreen);

  w->toggleFullScreen(nullptr);
  control::run_until_idle();
  calls = w->take();
  EXPECT_EQ(calls.front(), "windowWillExitFullScreen:");
  EXPECT_EQ(calls.back(), "windowDidExitFullScreen:");
  EXPECT_FALSE(w->styleMask() & NSWindowStyleMaskFullScreen);
  EXPECT_EQ(w->frame(), before);
}

TEST_F(Windows, OcclusionIsScriptableAndAlwaysNotifies) {
  auto w = open(NSMakeRect(0, 0, 200, 200));
  EXPECT_EQ(w->occlusionState(), 0u);
  w->orderFront(nullptr);
  EXPECT_EQ(w->occlusionState(), NSWindowOcclusionStateVisible);
  w->take();
  int posted = 0;
  auto token = NSNotificationCenter::defaultCenter()->addObserverForName_object_queue_usingBlock(
      NSWindowDidChangeOcclusionStateNotification, w.get(), nullptr,
      [&](NSNotification*) { ++posted; });
  control::set_occlusion_state(w.get(), 0);
  control::set_occlusion_state(w.get(), 0);
  EXPECT_EQ(w->occlusionState(), 0u);
  EXPECT_EQ(w->take(), (std::vector<std::string>{"windowDidChangeOcclusionState:",
                                                 "windowDidChangeOcclusionState:"}));
  EXPECT_EQ(posted, 2);
  NSNotificationCenter::defaultCenter()->removeObserver(token.get());
}

TEST_F(Windows, ScreensComeFromTheTableAndMovingBetweenThemTellsWindowAndViews) {
  auto screens = NSScreen::screens();
  ASSERT_EQ(screens.size(), 1u);
  EXPECT_EQ(screens[0]->frame(), NSMakeRect(0, 0, 1920, 1080));
  EXPECT_EQ(screens[0]->visibleFrame(), NSMakeRect(0, 0, 1920, 1055));
  EXPECT_EQ(screens[0]->backingScaleFactor(), 2);
  EXPECT_EQ(std::any_cast<NSNumber>(screens[0]->deviceDescription().at("NSScreenNumber"))
                .unsignedIntValue(),
            1u);

  auto second = control::default_screen();
  second.frame = second.visibleFrame = NSMakeRect(1920, 0, 1280, 800);
  second.backingScaleFactor = 1;
  second.number = 7;
  control::set_screens({control::default_screen(), second});

  auto w = open(NSMakeRect(100, 100, 400, 300));
  EXPECT_EQ(w->backingScaleFactor(), 2);
  w->take();
  view_of(w.get())->take();
  w->setFrameOrigin(NSMakePoint(2000, 100));
  EXPECT_EQ(w->screen()->spec().number, 7u);
  EXPECT_EQ(w->backingScaleFactor(), 1);
  EXPECT_EQ(w->take(), (std::vector<std::string>{"windowDidMove:", "windowDidChangeScreen:",
                                                 "windowDidChangeBackingProperties:"}));
  EXPECT_EQ(view_of(w.get())->take(), std::vector<std::string>{"viewDidChangeBackingProperties"});

  control::set_screens({});
  EXPECT_EQ(w->screen(), nullptr);
  EXPECT_EQ(w->take(), std::vector<std::string>{"windowDidChangeScreen:"});
}

TEST_F(Windows, MiniaturizeAndZoom) {
  auto w = open(NSMakeRect(100, 100, 400, 300));
  w->makeKeyAndOrderFront(nullptr);
  NSRect before = w->frame();
  w->zoom(nullptr);
  EXPECT_EQ(w->frame(), NSMakeRect(0, 0, 1920, 1055));
  w->zoom(nullptr);
  EXPECT_EQ(w->frame(), before);
  w->take();
  w->miniaturize(nullptr);
  EXPECT_TRUE(w->isMiniaturized());
  EXPECT_FALSE(w->isVisible());
  EXPECT_FALSE(w->isKeyWindow());
  auto calls = w->take();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "windowDidMiniaturize:"), calls.end());
}

TEST_F(Windows, ChildWindowsMoveWithTheirParentAndSheetsAnswerTheirCompletion) {
  auto parent = open(NSMakeRect(100, 100, 400, 300));
  auto child = open(NSMakeRect(150, 150, 50, 50), NSWindowStyleMaskBorderless);
  parent->makeKeyAndOrderFront(nullptr);
  parent->addChildWindow_ordered(child.get(), NSWindowAbove);
  EXPECT_TRUE(child->isVisible());
  EXPECT_EQ(child->parentWindow(), parent.get());
  parent->setFrameOrigin(NSMakePoint(200, 120));
  EXPECT_EQ(child->frame().origin, NSMakePoint(250, 170));

  auto sheet = open(NSMakeRect(0, 0, 200, 100));
  std::optional<NSModalResponse> answer;
  parent->beginSheet_completionHandler(sheet.get(), [&](NSModalResponse r) { answer = r; });
  EXPECT_EQ(parent->attachedSheet(), sheet.get());
  EXPECT_TRUE(sheet->isKeyWindow());
  parent->endSheet_returnCode(sheet.get(), NSModalResponseOK);
  EXPECT_EQ(answer, NSModalResponseOK);
  EXPECT_EQ(parent->attachedSheet(), nullptr);
  EXPECT_FALSE(sheet->isVisible());
  EXPECT_TRUE(parent->isKeyWindow());
}

TEST_F(Windows, TabsGroupByMergeAndSplitByMove) {
  auto a = open(NSMakeRect(0, 0, 200, 200));
  auto b = open(NSMakeRect(0, 0, 200, 200));
  auto c = open(NSMakeRect(0, 0, 200, 200));
  for (auto* w : {a.get(), b.get(), c.get()}) {
    w->setTabbingIdentifier("doc");
    w->orderFront(nullptr);
  }
  c->setTabbingIdentifier("other");
  EXPECT_TRUE(a->tabbedWindows().empty());
  a->mergeAllWindows(nullptr);
  ASSERT_EQ(a->tabbedWindows().size(), 2u);
  EXPECT_EQ(b->tabbedWindows().size(), 2u);
  EXPECT_TRUE(c->tabbedWindows().empty());
  b->moveTabToNewWindow(nullptr);
  EXPECT_TRUE(a->tabbedWindows().empty());
  a->addTabbedWindow_ordered(c.get(), NSWindowAbove);
  EXPECT_EQ(a->tabGroup()->windows().size(), 2u);
  a->toggleTabBar(nullptr);
  EXPECT_TRUE(a->tabGroup()->isTabBarVisible());
}

TEST_F(Windows, SettersAreRecordedInOrder) {
  auto w = open(NSMakeRect(0, 0, 200, 200));
  control::clear_appkit_calls();
  w->setTitlebarAppearsTransparent(true);
  w->setTitle("Room");
  w->standardWindowButton(NSWindowCloseButton)->setFrameOrigin(NSMakePoint(20, 16));
  auto calls = control::appkit_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].selector, "setTitlebarAppearsTransparent:");
  EXPECT_EQ(calls[0].args, "YES");
  EXPECT_EQ(calls[0].receiver, "RecordingWindow");
  EXPECT_EQ(calls[1].args, "Room");
  EXPECT_EQ(calls[2].receiver, "NSButton");
  EXPECT_EQ(calls[2].args, "{20, 16}");
  EXPECT_EQ(control::appkit_selectors(w.get()),
            (std::vector<std::string>{"setTitlebarAppearsTransparent:", "setTitle:"}));
}

TEST_F(Windows, NeedsDisplayCoalescesIntoOneDisplayLayerOnTheNextTurn) {
  auto w = open(NSMakeRect(0, 0, 200, 200));
  auto* view = view_of(w.get());
  view->setWantsLayer(true);
  w->orderFront(nullptr);
  control::run_until_idle();
  view->displays = 0;
  view->setNeedsDisplay(true);
  view->setNeedsDisplay(true);
  EXPECT_EQ(view->displays, 0);
  control::run_until_idle();
  EXPECT_EQ(view->displays, 1);
  // An ordered-out window is not drawn until it comes back.
  w->orderOut(nullptr);
  view->setNeedsDisplay(true);
  control::run_until_idle();
  EXPECT_EQ(view->displays, 1);
  w->orderFront(nullptr);
  control::run_until_idle();
  EXPECT_EQ(view->displays, 2);
}

}  // namespace
}  // namespace apple::testing
