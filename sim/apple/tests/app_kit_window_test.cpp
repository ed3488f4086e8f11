/*
 * Drives simulated AppKit windows and checks both the state they end in and the callbacks they
 * send. A test opens windows through the fixture, acts on them directly or through the events,
 * screens and drags that control:: supplies, and compares the frames, flags and recorded strings
 * with what it expects. Full-screen changes and redraws finish on a later turn, so their tests
 * call control::run_until_idle() before looking at the result. The later parts cover drag and
 * drop, moving windows by the pointer, use from a wrong thread, and saving and restoring a frame.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app_kit_test_support.h"
#include "apple/app_kit.h"

namespace apple::testing {

namespace {

using Windows = AppKitTest;

// The title bar is 28 points high. Normally it is added to the content: 300 + 28 = 328. With
// full-size content the frame stays at 300 and the layout rectangle gives up the bar: 300 - 28 =
// 272. The origin stays at (100, 200) because y grows upward and the bar goes on top.
TEST_F(Windows, FrameAddsTheTitleBarAboveTheContentUnlessTheContentIsFullSize) {
  struct Row {
    const char* name;
    NSWindowStyleMask style;
    // frame is in screen coordinates, the other two are in the window's own, so their origins are
    // zero.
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
  // The size given is the content's, so the frame comes out 28 points higher: 200 + 28 = 228. The
  // title bar then starts where the content ends, at y 200.
  w->setContentSize(NSMakeSize(500, 200));
  EXPECT_EQ(w->frame(), NSMakeRect(0, 0, 500, 228));
  EXPECT_EQ(w->contentView()->frame(), NSMakeRect(0, 0, 500, 200));
  EXPECT_EQ(w->titlebar_container()->frame(), NSMakeRect(0, 200, 500, 28));
  EXPECT_EQ(w->take(), std::vector<std::string>{"windowDidResize:"});

  // The point is the top left corner while a frame's origin is the bottom left: 1000 - 228 = 772.
  // The size is the same, so only a move is reported.
  w->setFrameTopLeftPoint(NSMakePoint(50, 1000));
  EXPECT_EQ(w->frame(), NSMakeRect(50, 772, 500, 228));
  EXPECT_EQ(w->take(), std::vector<std::string>{"windowDidMove:"});
  w->setFrame_display(w->frame(), true);  // no change, no call
  EXPECT_TRUE(w->take().empty());
}

TEST_F(Windows, StandardButtonsSitAtAppKitsPlacesInsideTheTitleBarContainer) {
  auto w = open(NSMakeRect(0, 0, 400, 300));
  // Buttons are 14 points wide and start 20 apart, which leaves gaps of 6. In a bar of 28 points,
  // y 7 centres them: (28 - 14) / 2.
  const double xs[] = {7, 27, 47};
  for (int i = 0; i < 3; ++i) {
    // The values 0, 1 and 2 are the close, miniaturize and zoom buttons.
    NSButton* b = w->standardWindowButton(NSWindowButton(i));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->frame(), NSMakeRect(xs[i], 7, 14, 14));
    // A button is not a direct child of the container; one more view lies between them.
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
  // Each window has its own log, so this shows what a was told and the next check what b was told.
  EXPECT_EQ(a->take(), std::vector<std::string>{"windowDidResignKey:"});
  // b comes on screen first and becomes key second, so the occlusion change leads.
  EXPECT_EQ(b->take(),
            (std::vector<std::string>{"windowDidChangeOcclusionState:", "windowDidBecomeKey:"}));
  auto ordered = NSApplication::sharedApplication()->orderedWindows();
  // The list runs from front to back. The size is asserted because the next line indexes into it.
  ASSERT_EQ(ordered.size(), 2u);
  EXPECT_EQ(ordered[0].get(), b.get());

  // The key window leaving hands key status to the next window in front.
  b->orderOut(nullptr);
  EXPECT_TRUE(a->isKeyWindow());
  // Off the screen, the window has no visible bit left in its occlusion state.
  EXPECT_EQ(b->occlusionState(), 0u);
  EXPECT_EQ(NSApp()->orderedWindows().size(), 1u);

  // A borderless window cannot become key.
  auto plain = open(NSMakeRect(0, 0, 10, 10), NSWindowStyleMaskBorderless);
  // Only the key half of the call is refused: the window is still ordered in, and a stays key.
  plain->makeKeyAndOrderFront(nullptr);
  EXPECT_TRUE(a->isKeyWindow());
  EXPECT_TRUE(plain->isVisible());
}

TEST_F(Windows, HigherLevelsStayInFront) {
  auto floating = open(NSMakeRect(0, 0, 100, 100));
  // The level outranks the order of the calls: normal is brought to the front last and made key,
  // yet it is listed second.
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
  // performClose: asks first. A refusal ends it there, so the question is the only entry in the
  // log and the window stays up.
  w->performClose(nullptr);
  EXPECT_EQ(w->take(), std::vector<std::string>{"windowShouldClose:"});
  EXPECT_TRUE(w->isVisible());

  w->should_close = true;
  w->performClose(nullptr);
  // windowWillClose: comes while the window is still up; losing its place on screen and its key
  // status follow.
  EXPECT_EQ(w->take(),
            (std::vector<std::string>{"windowShouldClose:", "windowWillClose:",
                                      "windowDidChangeOcclusionState:", "windowDidResignKey:"}));
  EXPECT_FALSE(w->isVisible());
  // The Ref in w keeps the object alive after the close, so its number can still be read, but the
  // application no longer finds a window under it.
  EXPECT_EQ(NSApplication::sharedApplication()->windowWithWindowNumber(w->windowNumber()), nullptr);
  // Closing a window that is already closed sends nothing, so windowWillClose: is heard once in a
  // window's life here.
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
  // take() empties the log, so the result is kept for the two checks that follow.
  auto calls = w->take();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "windowShouldClose:");
  // Both halves of the click belong to the title bar's button; the content view hears neither.
  EXPECT_TRUE(view_of(w.get())->take().empty());
}

TEST_F(Windows, FullScreenEntersAndExitsOnALaterTurnAndAnExitCanFail) {
  auto w = open(NSMakeRect(100, 100, 400, 300));
  w->makeKeyAndOrderFront(nullptr);
  NSRect before = w->frame();
  w->take();

  // The will-callback and the style bit come at once, within the call. The new frame and the
  // did-callback are checked after the queue has run.
  w->toggleFullScreen(nullptr);
  EXPECT_EQ(w->take(), std::vector<std::string>{"windowWillEnterFullScreen:"});
  EXPECT_TRUE(w->styleMask() & NSWindowStyleMaskFullScreen);
  control::run_until_idle();
  EXPECT_EQ(w->frame(), NSMakeRect(0, 0, 1920, 1080));
  auto calls = w->take();
  // Only the last entry is checked, which leaves room for other callbacks, such as a resize,
  // before it.
  EXPECT_EQ(calls.back(), "windowDidEnterFullScreen:");

  // The failure is used up by one exit: the toggle below fails, and the one after it goes through.
  control::fail_next_fullscreen_exit(w.get());
  w->toggleFullScreen(nullptr);
  control::run_until_idle();
  // The whole list is compared here: a failed exit sends just these two, and the style bit stays
  // set.
  EXPECT_EQ(w->take(), (std::vector<std::string>{"windowWillExitFullScreen:",
                                                 "windowDidFailToExitFullScreen:"}));
  EXPECT_TRUE(w->styleMask() & NSWindowStyleMaskFullScreen);

  w->toggleFullScreen(nullptr);
  control::run_until_idle();
  calls = w->take();
  EXPECT_EQ(calls.front(), "windowWillExitFullScreen:");
  EXPECT_EQ(calls.back(), "windowDidExitFullScreen:");
  EXPECT_FALSE(w->styleMask() & NSWindowStyleMaskFullScreen);
  // Leaving full screen brings back the frame saved before entering, (100, 100, 400, 328).
  EXPECT_EQ(w->frame(), before);
}

TEST_F(Windows, OcclusionIsScriptableAndAlwaysNotifies) {
  auto w = open(NSMakeRect(0, 0, 200, 200));
  EXPECT_EQ(w->occlusionState(), 0u);
  w->orderFront(nullptr);
  EXPECT_EQ(w->occlusionState(), NSWindowOcclusionStateVisible);
  w->take();
  int posted = 0;
  // Counts the notification that is posted in addition to the delegate call, for this window only.
  auto token = NSNotificationCenter::defaultCenter()->addObserverForName_object_queue_usingBlock(
      NSWindowDidChangeOcclusionStateNotification, w.get(), nullptr,
      [&](NSNotification*) { ++posted; });
  control::set_occlusion_state(w.get(), 0);
  // Setting the same state again still notifies, unlike setting an unchanged frame.
  control::set_occlusion_state(w.get(), 0);
  EXPECT_EQ(w->occlusionState(), 0u);
  EXPECT_EQ(w->take(), (std::vector<std::string>{"windowDidChangeOcclusionState:",
                                                 "windowDidChangeOcclusionState:"}));
  EXPECT_EQ(posted, 2);
  // The block refers to posted, which goes out of scope before w does. Removing the observer here
  // keeps a late notification from reaching a dead variable.
  NSNotificationCenter::defaultCenter()->removeObserver(token.get());
}

TEST_F(Windows, ScreensComeFromTheTableAndMovingBetweenThemTellsWindowAndViews) {
  auto screens = NSScreen::screens();
  ASSERT_EQ(screens.size(), 1u);
  EXPECT_EQ(screens[0]->frame(), NSMakeRect(0, 0, 1920, 1080));
  // The visible frame has the same origin but is 1080 - 1055 = 25 points lower, so the strip left
  // out is at the top.
  EXPECT_EQ(screens[0]->visibleFrame(), NSMakeRect(0, 0, 1920, 1055));
  EXPECT_EQ(screens[0]->backingScaleFactor(), 2);
  // The description holds std::any values; any_cast throws if the stored type is not NSNumber.
  EXPECT_EQ(std::any_cast<NSNumber>(screens[0]->deviceDescription().at("NSScreenNumber"))
                .unsignedIntValue(),
            1u);

  auto second = control::default_screen();
  // The second screen begins at x 1920, where the first one ends, and shares its bottom edge.
  second.frame = second.visibleFrame = NSMakeRect(1920, 0, 1280, 800);
  second.backingScaleFactor = 1;
  second.number = 7;
  control::set_screens({control::default_screen(), second});
  // CoreGraphics sees the same displays, y down from the main display's top.
  ASSERT_TRUE(control::display(7));
  // AppKit measures y up from the bottom and CoreGraphics down from the top of the main display:
  // 1080 - (0 + 800) = 280.
  EXPECT_EQ(control::display(7)->bounds, CGRectMake(1920, 280, 1280, 800));
  EXPECT_EQ(control::display(7)->scale, 1);

  auto w = open(NSMakeRect(100, 100, 400, 300));
  EXPECT_EQ(w->backingScaleFactor(), 2);
  w->take();
  view_of(w.get())->take();
  // At x 2000 the window, 400 wide, lies wholly on the second screen, which covers 1920 to 3200.
  // The scale drops from 2 to 1, so a backing change follows the screen change.
  w->setFrameOrigin(NSMakePoint(2000, 100));
  EXPECT_EQ(w->screen()->spec().number, 7u);
  EXPECT_EQ(w->backingScaleFactor(), 1);
  EXPECT_EQ(w->take(), (std::vector<std::string>{"windowDidMove:", "windowDidChangeScreen:",
                                                 "windowDidChangeBackingProperties:"}));
  // The view hears of the new scale but not of the move or the screen.
  EXPECT_EQ(view_of(w.get())->take(), std::vector<std::string>{"viewDidChangeBackingProperties"});

  // With no screens left the window has none either. It is told of the screen change alone, with
  // no backing change.
  control::set_screens({});
  EXPECT_EQ(w->screen(), nullptr);
  EXPECT_EQ(w->take(), std::vector<std::string>{"windowDidChangeScreen:"});
}

TEST_F(Windows, MiniaturizeAndZoom) {
  auto w = open(NSMakeRect(100, 100, 400, 300));
  w->makeKeyAndOrderFront(nullptr);
  NSRect before = w->frame();
  // Zoom fills the visible frame, not the full one, hence 1055. A second zoom goes back to the
  // frame the window had before.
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
  // Miniaturizing also takes the window off the screen and ends its key status, so other callbacks
  // may surround this one and the test only asks that it is there.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "windowDidMiniaturize:"), calls.end());
}

// Every way of bringing a minimised window up again (the app's reopen shows its main window
// with makeKeyAndOrderFront:) takes it out of the Dock first.
TEST_F(Windows, BringingAMinimisedWindowUpDeminiaturizesIt) {
  struct Row {
    const char* name;
    // A plain function pointer is enough, since the lambdas in the table capture nothing.
    void (*bring_up)(NSWindow*);
    // True for orderFront: as well, though that call alone does not make a window key in AppKit:
    // coming out of the Dock gives the status back.
    bool key;
  };
  const Row rows[] = {
      {"deminiaturize:", [](NSWindow* w) { w->deminiaturize(nullptr); }, true},
      {"makeKeyAndOrderFront:", [](NSWindow* w) { w->makeKeyAndOrderFront(nullptr); }, true},
      {"orderFront:", [](NSWindow* w) { w->orderFront(nullptr); }, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto w = open(NSMakeRect(100, 100, 400, 300));
    w->makeKeyAndOrderFront(nullptr);
    w->miniaturize(nullptr);
    w->take();
    row.bring_up(w.get());
    EXPECT_FALSE(w->isMiniaturized());
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(w->isKeyWindow(), row.key);
    // Otherwise this row's window would still be up, and perhaps key, while the next row runs.
    w->close();
  }
}

TEST_F(Windows, ChildWindowsMoveWithTheirParentAndSheetsAnswerTheirCompletion) {
  auto parent = open(NSMakeRect(100, 100, 400, 300));
  auto child = open(NSMakeRect(150, 150, 50, 50), NSWindowStyleMaskBorderless);
  parent->makeKeyAndOrderFront(nullptr);
  // Adding a child also brings it on screen; nothing else orders it in.
  parent->addChildWindow_ordered(child.get(), NSWindowAbove);
  EXPECT_TRUE(child->isVisible());
  EXPECT_EQ(child->parentWindow(), parent.get());
  // The parent moves by (100, 20) and the child by the same step: 150 + 100 = 250 and 150 + 20 =
  // 170.
  parent->setFrameOrigin(NSMakePoint(200, 120));
  EXPECT_EQ(child->frame().origin, NSMakePoint(250, 170));

  auto sheet = open(NSMakeRect(0, 0, 200, 100));
  // Stays empty until the handler runs, so a handler that is not called cannot pass for an answer.
  std::optional<NSModalResponse> answer;
  parent->beginSheet_completionHandler(sheet.get(), [&](NSModalResponse r) { answer = r; });
  EXPECT_EQ(parent->attachedSheet(), sheet.get());
  EXPECT_TRUE(sheet->isKeyWindow());
  // The handler runs before this returns, so the answer is checked without running the queue.
  // Ending the sheet also hides it and gives key status back to the parent.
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
  // Merging goes by identifier, so c is now left out and a and b form the group.
  c->setTabbingIdentifier("other");
  EXPECT_TRUE(a->tabbedWindows().empty());
  a->mergeAllWindows(nullptr);
  ASSERT_EQ(a->tabbedWindows().size(), 2u);
  EXPECT_EQ(b->tabbedWindows().size(), 2u);
  EXPECT_TRUE(c->tabbedWindows().empty());
  b->moveTabToNewWindow(nullptr);
  EXPECT_TRUE(a->tabbedWindows().empty());
  // Adding a window by hand does not look at identifiers: c is still "other" and joins a all the
  // same.
  a->addTabbedWindow_ordered(c.get(), NSWindowAbove);
  EXPECT_EQ(a->tabGroup()->windows().size(), 2u);
  a->toggleTabBar(nullptr);
  EXPECT_TRUE(a->tabGroup()->isTabBarVisible());
}

TEST_F(Windows, SettersAreRecordedInOrder) {
  auto w = open(NSMakeRect(0, 0, 200, 200));
  // Opening the window may log setters of its own; clearing them lets the test count exactly
  // three.
  control::clear_appkit_calls();
  w->setTitlebarAppearsTransparent(true);
  w->setTitle("Room");
  w->standardWindowButton(NSWindowCloseButton)->setFrameOrigin(NSMakePoint(20, 16));
  auto calls = control::appkit_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].selector, "setTitlebarAppearsTransparent:");
  EXPECT_EQ(calls[0].args, "YES");
  // The receiver is recorded by the name of its own class, not of NSWindow, the class that has the
  // setter.
  EXPECT_EQ(calls[0].receiver, "RecordingWindow");
  EXPECT_EQ(calls[1].args, "Room");
  EXPECT_EQ(calls[2].receiver, "NSButton");
  EXPECT_EQ(calls[2].args, "{20, 16}");
  // Asking for one object leaves out the button's setFrameOrigin:, so two of the three selectors
  // remain.
  EXPECT_EQ(control::appkit_selectors(w.get()),
            (std::vector<std::string>{"setTitlebarAppearsTransparent:", "setTitle:"}));
}

TEST_F(Windows, NeedsDisplayCoalescesIntoOneDisplayLayerOnTheNextTurn) {
  auto w = open(NSMakeRect(0, 0, 200, 200));
  auto* view = view_of(w.get());
  // displayLayer: is a call from a layer to its delegate, so the view needs a layer before it can
  // be counted.
  view->setWantsLayer(true);
  w->orderFront(nullptr);
  control::run_until_idle();
  // Showing the window may draw it already; the count starts again after that has settled.
  view->displays = 0;
  view->setNeedsDisplay(true);
  view->setNeedsDisplay(true);
  EXPECT_EQ(view->displays, 0);
  control::run_until_idle();
  EXPECT_EQ(view->displays, 1);
  // An ordered-out window is not drawn until it comes back.
  w->orderOut(nullptr);
  // The request is not lost while the window is out: it waits, and the count goes to 2 once the
  // window is ordered in.
  view->setNeedsDisplay(true);
  control::run_until_idle();
  EXPECT_EQ(view->displays, 1);
  w->orderFront(nullptr);
  control::run_until_idle();
  EXPECT_EQ(view->displays, 2);
}

}  // namespace
}  // namespace apple::testing

namespace apple::testing {
namespace {

// A window that takes file drops, and a view that moves its window from the title bar.
class DropWindow : public RecordingWindow, public NSDraggingDestination {
  APPLE_CLASS(DropWindow)
 public:
  NSDragOperation draggingEntered(NSDraggingInfo* info) override {
    calls.push_back("draggingEntered: " + paths(info));
    return NSDragOperationCopy;
  }
  NSDragOperation draggingUpdated(NSDraggingInfo* info) override {
    NSPoint p = info->draggingLocation();
    calls.push_back("draggingUpdated: " + std::to_string(int(p.x)) + "," +
                    std::to_string(int(p.y)));
    return NSDragOperationCopy;
  }
  void draggingExited(NSDraggingInfo*) override { calls.push_back("draggingExited:"); }
  bool performDragOperation(NSDraggingInfo* info) override {
    calls.push_back("performDragOperation: " + paths(info));
    // The attempt is logged before the answer, so a refused drop shows up too.
    // concludeDragOperation: follows only a true answer.
    return accept;
  }
  void concludeDragOperation(NSDraggingInfo*) override {
    calls.push_back("concludeDragOperation:");
  }
  // Joins the paths with single spaces, with none in front of the first. A pasteboard without file
  // names gives an empty string.
  static std::string paths(NSDraggingInfo* info) {
    std::string out;
    auto list = info->draggingPasteboard()->propertyListForType(NSFilenamesPboardType);
    for (auto& p : list.value_or(std::vector<NSString>{}))
      out += (out.empty() ? "" : " ") + p.str();
    return out;
  }
  bool accept = true;
};
// The base named here is RecordingWindow, so only the dragging selectors it lacks are listed.
APPLE_DEFINE_CLASS(DropWindow, RecordingWindow, "draggingEntered:", "draggingUpdated:",
                   "draggingExited:", "performDragOperation:", "concludeDragOperation:")

class TitlebarView : public RecordingView, public NSDraggingSource {
  APPLE_CLASS(TitlebarView)
 public:
  using RecordingView::RecordingView;
  // Claims the whole view, so a drag begun on any part of it that lies under the title bar may
  // move the window.
  NSRect _opaqueRectForWindowMoveWhenInTitlebar() override { return bounds(); }
  NSDragOperation draggingSession_sourceOperationMaskForDraggingContext(
      NSDraggingSession*, NSDraggingContext context) override {
    return context == NSDraggingContextOutsideApplication ? NSDragOperationCopy
                                                          : NSDragOperationMove;
  }
  void draggingSession_endedAtPoint_operation(NSDraggingSession*, NSPoint p,
                                              NSDragOperation op) override {
    // The operation is written as its number: a copy is 1. Of the point, only x is kept.
    events.push_back("endedAtPoint " + std::to_string(int(p.x)) + " op " + std::to_string(op));
  }
};
APPLE_DEFINE_CLASS(TitlebarView, RecordingView, "_opaqueRectForWindowMoveWhenInTitlebar")

using DragAndDrop = AppKitTest;

TEST_F(DragAndDrop, FilesFromElsewhereEnterMoveAndDropOnTheWindow) {
  // Set up by hand because open() makes a RecordingWindow, which is no drop target.
  auto w = make<DropWindow>();
  w->initWithContentRect_styleMask_backing_defer_screen(NSMakeRect(0, 0, 300, 200), 15,
                                                        NSBackingStoreBuffered, false, nullptr);
  w->setDelegate(w.get());
  w->registerForDraggedTypes({NSFilenamesPboardType});
  EXPECT_EQ(w->registeredDraggedTypes(), std::vector<NSString>{NSFilenamesPboardType});
  // The same info serves the whole sequence: it carries the paths, and drag_update gives it the
  // new point that draggingUpdated: reads.
  auto info = control::drag_enter(w.get(), {"/tmp/a.png", "/tmp/b.txt"}, NSMakePoint(10, 20));
  EXPECT_EQ(control::drag_update(w.get(), info.get(), NSMakePoint(30, 40)), NSDragOperationCopy);
  control::drag_exit(w.get(), info.get());
  EXPECT_TRUE(control::drag_drop(w.get(), info.get()));
  // The second drop is refused, so the expected list ends with performDragOperation: and has just
  // one conclude, from the first.
  w->accept = false;
  EXPECT_FALSE(control::drag_drop(w.get(), info.get()));
  EXPECT_EQ(w->take(),
            (std::vector<std::string>{
                "draggingEntered: /tmp/a.png /tmp/b.txt", "draggingUpdated: 30,40",
                "draggingExited:", "performDragOperation: /tmp/a.png /tmp/b.txt",
                "concludeDragOperation:", "performDragOperation: /tmp/a.png /tmp/b.txt"}));
  // A window that is no drop target hears nothing and refuses.
  auto plain = open(NSMakeRect(0, 0, 100, 100));
  auto other = control::drag_enter(plain.get(), {"/tmp/a"}, {});
  EXPECT_EQ(control::drag_update(plain.get(), other.get(), {}), NSDragOperationNone);
  EXPECT_FALSE(control::drag_drop(plain.get(), other.get()));
}

TEST_F(DragAndDrop, OutgoingSessionsEndThroughTheSource) {
  auto w = open(NSMakeRect(0, 0, 300, 200));
  auto view = make<TitlebarView>(NSRect{});
  w->setContentView(view.get());
  // Built but not sent: the session needs a press to start from, and the view's log stays empty.
  // The item's frame is centred on it: 34 + 16 = 50 and 44 + 16 = 60.
  auto down = control::mouse_event(NSEventTypeLeftMouseDown, w.get(), NSMakePoint(50, 60));
  NSDraggingItem item{NSURL::fileURLWithPath("/tmp/a.png"), NSMakeRect(34, 44, 32, 32), {}};
  auto session = view->beginDraggingSessionWithItems_event_source({item}, down.get(), view.get());
  ASSERT_EQ(control::drag_sessions().size(), 1u);
  EXPECT_EQ(session->items.at(0).draggingFrame, NSMakeRect(34, 44, 32, 32));
  EXPECT_EQ(session->event.get(), down.get());
  // Asked through the session's source, which is the view; within the application it allows a move
  // and outside it a copy.
  EXPECT_EQ(session->source->draggingSession_sourceOperationMaskForDraggingContext(
                session.get(), NSDraggingContextWithinApplication),
            NSDragOperationMove);
  // Ending the session does both things checked below: it tells the source and takes the session
  // off the list.
  control::end_drag_session(session.get(), NSMakePoint(500, 10), NSDragOperationCopy);
  EXPECT_EQ(view->take(), std::vector<std::string>{"endedAtPoint 500 op 1"});
  EXPECT_TRUE(control::drag_sessions().empty());
}

TEST_F(DragAndDrop, AViewUnderAFullSizeTitleBarCanMoveTheWindow) {
  // With full-size content the window is 200 points high and the view reaches under the title bar,
  // which covers y 172 to 200.
  NSWindowStyleMask style = 15 | NSWindowStyleMaskFullSizeContentView;
  for (bool moves : {false, true}) {
    SCOPED_TRACE(moves ? "view moves the window" : "plain view");
    auto w = open(NSMakeRect(100, 100, 300, 200), style);
    Ref<RecordingView> view =
        moves ? Ref<RecordingView>(make<TitlebarView>(NSRect{})) : make<RecordingView>(NSRect{});
    w->setContentView(view.get());
    w->makeKeyAndOrderFront(nullptr);
    view->take();
    auto send = [&](NSEventType t, NSPoint p) {
      control::send_event(control::mouse_event(t, w.get(), p).get());
    };
    send(NSEventTypeLeftMouseDown, NSMakePoint(150, 190));  // in the top 28 points
    send(NSEventTypeLeftMouseDragged, NSMakePoint(160, 180));
    send(NSEventTypeLeftMouseUp, NSMakePoint(150, 190));
    auto events = view->take();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), "mouseDown 150,190 n=1");  // the press reaches the view either way
    if (moves) {
      // The pointer goes from (150, 190) to (160, 180), a step of (10, -10), and the window takes
      // the same step from (100, 100).
      EXPECT_EQ(w->frame().origin, NSMakePoint(110, 90));
      EXPECT_EQ(events.size(), 2u);  // the drag moved the window instead
    } else {
      EXPECT_EQ(w->frame().origin, NSMakePoint(100, 100));
      EXPECT_EQ(events.at(1), "mouseDragged 160,180 n=1");
    }
  }
}

// The system's move carries a window from where it stands: when the program moves or resizes
// the window during the drag (a floating bar shrinking as its card closes), the pressed point
// stays under the pointer instead of falling behind by the change.
TEST_F(DragAndDrop, AMovedWindowFollowsThePointerFromWhereTheProgramLastPutIt) {
  auto w = open(NSMakeRect(100, 100, 300, 90), NSWindowStyleMaskBorderless);
  w->orderFront(nullptr);
  // Takes a point on the screen. An event carries window coordinates, so the window's present
  // origin is subtracted anew each time, as the window moves between calls.
  auto drag = [&](NSPoint screen) {
    const NSPoint o = w->frame().origin;
    control::send_event(control::mouse_event(NSEventTypeLeftMouseDragged, w.get(),
                                             NSMakePoint(screen.x - o.x, screen.y - o.y))
                            .get());
  };
  auto down = control::mouse_event(NSEventTypeLeftMouseDown, w.get(), NSMakePoint(10, 64));
  // The press at (10, 64) in the window is (110, 164) on the screen. The drag to y 150 is a step
  // of -14, so the origin goes from 100 to 86.
  w->performWindowDragWithEvent(down.get());
  drag({110, 150});
  EXPECT_EQ(w->frame().origin, NSMakePoint(100, 86));
  // 38 points come off the window's bottom: its top and the pressed point stay.
  w->setFrame_display(NSMakeRect(100, 124, 300, 52), true);
  // The top was 86 + 90 = 176 and is still 124 + 52 = 176. The pointer goes from y 150 to 100, and
  // 124 - 50 = 74. Working from the old origin would give 36.
  drag({110, 100});
  EXPECT_EQ(w->frame().origin, NSMakePoint(100, 74)) << "the pressed point is under the pointer";
  // Moved aside by the program too: the next drag goes on from there.
  w->setFrameOrigin(NSMakePoint(400, 400));
  // The step is taken from the last pointer position, (110, 100), and added to the place the
  // program chose: 400 + 40 = 440 and 400 - 20 = 380.
  drag({150, 80});
  EXPECT_EQ(w->frame().origin, NSMakePoint(440, 380));
  control::send_event(
      control::mouse_event(NSEventTypeLeftMouseUp, w.get(), NSMakePoint(10, 26)).get());
  drag({300, 300});
  EXPECT_EQ(w->frame().origin, NSMakePoint(440, 380)) << "the release ends the move";
}

// A titled window's move is offered to the window system (a window manager), whether it starts
// at a press on the title bar or from the program; a borderless window's stays the program's.
TEST_F(DragAndDrop, TitledWindowsOfferTheirMovesToTheWindowSystem) {
  std::vector<std::pair<NSInteger, NSPoint>> offered;
  bool take = true;
  // Stands in for the window system. Returning true means it carries the window itself; false
  // leaves the move to the program.
  detail::set_window_mover([&](NSWindow* w, NSPoint at) {
    offered.push_back({w->windowNumber(), at});
    return take;
  });
  struct Row {
    const char* name;
    NSWindowStyleMask style;
    bool by_program;  // performWindowDragWithEvent: rather than a press on the title bar
    // What the mover answers. When it takes the move, the drag leaves the origin at (100, 100);
    // when it declines, the window goes to (110, 90).
    bool taken;
    bool offered;
    NSPoint origin;  // after a drag by (10, -10)
  } rows[] = {
      {"title bar, taken", 15, false, true, true, {100, 100}},
      {"title bar, declined", 15, false, false, true, {110, 90}},
      {"titled, by the program, taken", 15, true, true, true, {100, 100}},
      {"borderless, by the program", NSWindowStyleMaskBorderless, true, true, false, {110, 90}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    offered.clear();
    take = row.taken;
    auto w = open(NSMakeRect(100, 100, 300, 200), row.style);
    w->makeKeyAndOrderFront(nullptr);
    // On the title bar of a titled window, clear of its buttons.
    const double top = w->frame().size.height - 10;
    // For a titled window top is 228 - 10 = 218, inside the bar from 200 to 228, and x 150 is well
    // past the last button, which ends at 61. For the borderless one top is 190.
    auto send = [&](NSEventType t, NSPoint p) {
      control::send_event(control::mouse_event(t, w.get(), p).get());
    };
    if (row.by_program) {
      // This press is handed straight to the window and not sent as an event, so the program's
      // call is what starts the move.
      auto down = control::mouse_event(NSEventTypeLeftMouseDown, w.get(), NSMakePoint(150, top));
      w->performWindowDragWithEvent(down.get());
    } else {
      send(NSEventTypeLeftMouseDown, NSMakePoint(150, top));
    }
    send(NSEventTypeLeftMouseDragged, NSMakePoint(160, top - 10));
    send(NSEventTypeLeftMouseUp, NSMakePoint(150, top));
    EXPECT_EQ(w->frame().origin, row.origin);
    // One offer for the whole move: the drag and the release do not repeat it. The assertion also
    // guards the index below.
    ASSERT_EQ(offered.size(), row.offered ? 1u : 0u);
    if (row.offered) {
      EXPECT_EQ(offered[0].first, w->windowNumber());
      // The press is turned into a screen point by adding the origin: 100 + 150 = 250 across and
      // 100 + 218 = 318 up.
      EXPECT_EQ(offered[0].second, NSMakePoint(250, 100 + top)) << "the pointer on the screen";
    }
    w->close();
  }
  // The mover refers to offered and take, which end with this test, so it must not stay installed.
  detail::set_window_mover(nullptr);
}

// While the window system carries the window, the drags are its: a view under a full-size title
// bar that took the press hears the release, not the moves between.
TEST_F(DragAndDrop, AViewHearsNoDragsWhileTheWindowSystemMovesItsWindow) {
  detail::set_window_mover([](NSWindow*, NSPoint) { return true; });
  auto w = open(NSMakeRect(100, 100, 300, 200), 15 | NSWindowStyleMaskFullSizeContentView);
  auto view = make<TitlebarView>(NSRect{});
  w->setContentView(view.get());
  w->makeKeyAndOrderFront(nullptr);
  view->take();
  auto send = [&](NSEventType t, NSPoint p) {
    control::send_event(control::mouse_event(t, w.get(), p).get());
  };
  // y 190 is in the top 28 points of a 200-point window, so this press starts a move, and the
  // mover accepts it.
  send(NSEventTypeLeftMouseDown, NSMakePoint(150, 190));
  send(NSEventTypeLeftMouseDragged, NSMakePoint(160, 180));
  send(NSEventTypeLeftMouseUp, NSMakePoint(150, 190));
  EXPECT_EQ(view->take(),
            (std::vector<std::string>{"mouseDown 150,190 n=1", "mouseUp 150,190 n=1"}));
  EXPECT_EQ(w->frame().origin, NSMakePoint(100, 100))
      << "the window system moves it, not the drags";
  // The next press in the content is the view's again, drags and all.
  send(NSEventTypeLeftMouseDown, NSMakePoint(150, 50));
  // The press at y 50 was below the title bar, so no move began and the drag reaches the view.
  // This also shows that the release above ended the window system's hold.
  send(NSEventTypeLeftMouseDragged, NSMakePoint(160, 40));
  EXPECT_EQ(view->take(),
            (std::vector<std::string>{"mouseDown 150,50 n=1", "mouseDragged 160,40 n=1"}));
  // Taken out again so that windows opened later are not offered to it.
  detail::set_window_mover(nullptr);
}

using Threads = AppKitTest;

TEST_F(Threads, WindowsOffTheMainThreadAreFatal) {
  // This style runs the test program afresh for the child process instead of only forking, which
  // suits a body that starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The body runs in a child process. It must die there and print a message that matches the last
  // argument.
  EXPECT_DEATH(
      {
        std::thread([] {
          make<NSWindow>()->initWithContentRect_styleMask_backing_defer(
              NSMakeRect(0, 0, 1, 1), 0, NSBackingStoreBuffered, false);
        }).join();
      },
      "NSWindow must be used from the main thread");
}

TEST_F(Threads, AScreenCanLackMaximumFramesPerSecond) {
  NSScreen* screen = NSScreen::mainScreen();
  SEL fps = sel_registerName("maximumFramesPerSecond");
  EXPECT_TRUE(screen->respondsToSelector(fps));
  // Hides the method by class and selector name, so code that asks respondsToSelector: first can
  // be tried both ways.
  control::set_selector_absent("NSScreen", "maximumFramesPerSecond", true);
  EXPECT_FALSE(screen->respondsToSelector(fps));
  // Puts the method back for the code that runs after this test.
  control::set_selector_absent("NSScreen", "maximumFramesPerSecond", false);
}

}  // namespace
}  // namespace apple::testing

namespace apple::testing {
namespace {

using Restoration = AppKitTest;

TEST_F(Restoration, TheFrameRoundTripsThroughAKeyedArchiveAndBadFramesAreIgnored) {
  auto w = open(NSMakeRect(120, 80, 400, 300));
  auto archiver = NSKeyedArchiver::initRequiringSecureCoding(true);
  w->encodeRestorableStateWithCoder(archiver.get());
  // The archive has to be finished before its bytes are read on the next line.
  archiver->finishEncoding();
  NSData bytes = archiver->encodedData();

  // Moves the window well away from the saved frame, so that only a real restore can bring it
  // back.
  w->setFrame_display(NSMakeRect(0, 0, 50, 50), true);
  std::optional<NSError> error;
  auto reader = NSKeyedUnarchiver::initForReadingFromData_error(bytes, &error);
  ASSERT_TRUE(reader);
  w->restoreStateWithCoder(reader.get());
  // The whole frame is saved, title bar included: 300 + 28 = 328.
  EXPECT_EQ(w->frame(), NSMakeRect(120, 80, 400, 328));

  // In turn: nothing, too few numbers, a negative width, too many numbers, a value that is no
  // number, and plain letters.
  for (const char* bad : {"", "1 2 3", "1 2 -5 4", "1 2 3 4 5", "nan 2 3 4", "a b c d"}) {
    SCOPED_TRACE(bad);
    auto a = NSKeyedArchiver::initRequiringSecureCoding(true);
    // Written under the key the window reads its frame from. The archive itself is sound, so the
    // reader opens and only the text inside is bad.
    a->encodeString_forKey(bad, "NSWindowFrame");
    a->finishEncoding();
    auto r = NSKeyedUnarchiver::initForReadingFromData_error(a->encodedData(), &error);
    ASSERT_TRUE(r);
    w->restoreStateWithCoder(r.get());
    // Still the frame from the good restore above: a bad string changes nothing, not even in part.
    EXPECT_EQ(w->frame(), NSMakeRect(120, 80, 400, 328));
  }
}

}  // namespace
}  // namespace apple::testing
