/*
 * Sends synthetic mouse, key and system events through a simulated AppKit and checks which object
 * receives each one and in what order. Views and delegates append a line of text per call to a
 * log, and taking the log of a view also empties it, so each expectation covers just the steps
 * since the last take. Input normally enters through the application-wide send function and passes
 * monitors, key equivalents and the window before it reaches a view; the input method test instead
 * hands keys to the input context itself. Some receivers are C++ subclasses and others are classes
 * assembled at run time, and both kinds are reached by selector.
 */
#include <gtest/gtest.h>

#include "app_kit_test_support.h"
#include "apple/app_kit.h"

namespace apple::testing {
namespace {

// Each callback logs its selector, followed where useful by a title or the first URL, so one list
// shows the order of calls across application and menus. The answer to menu validation can be
// switched by the test.
class Delegate : public NSObject, public NSApplicationDelegate {
  APPLE_CLASS(Delegate)
 public:
  std::vector<std::string> calls;
  bool validate_answer = true;
  void applicationWillFinishLaunching(NSNotification*) override {
    calls.push_back("applicationWillFinishLaunching:");
  }
  void applicationDidFinishLaunching(NSNotification*) override {
    calls.push_back("applicationDidFinishLaunching:");
  }
  void applicationWillTerminate(NSNotification*) override {
    calls.push_back("applicationWillTerminate:");
  }
  bool validateMenuItem(NSMenuItem* item) override {
    calls.push_back("validateMenuItem: " + item->title().str());
    return validate_answer;
  }
  void menuWillOpen(NSMenu* menu) override {
    calls.push_back("menuWillOpen: " + menu->title().str());
  }
  void application_openURLs(NSApplication*, const std::vector<NSURL>& urls) override {
    calls.push_back("application:openURLs: " + urls.at(0).absoluteString().str());
  }
};
// These are the selectors registered for the class. There is no member function for copy: above;
// the Edit menu test uses it as the action of an item that targets this delegate.
APPLE_DEFINE_CLASS(Delegate, NSObject, "applicationWillFinishLaunching:",
                   "applicationDidFinishLaunching:", "applicationWillTerminate:",
                   "validateMenuItem:", "menuWillOpen:", "application:openURLs:", "copy:")

// A delegate whose action method is added at run time, as the program adds its menu handler.
// The method is added once per process; it writes to the log of the test that runs.
std::vector<std::string>* g_log = nullptr;
Ref<NSObject> runtime_delegate(std::vector<std::string>& log) {
  // The log belongs to the calling test, so the action may fire only while that vector is alive.
  // Each call redirects the one shared method to the newest log.
  g_log = &log;
  // A class name can be registered once per process, hence the static. The method captures nothing
  // and finds its log through the global pointer.
  static Class cls = [] {
    Class c = objc_allocateClassPair(NSObject::class_object(), "TestRuntimeDelegate");
    objc_registerClassPair(c);
    class_addMethod(c, sel_registerName("handleTestItem:"), [](id, SEL, id sender) -> id {
      auto* item = cast<NSMenuItem>(sender);
      // A tag of -1 in the log means that the sender was not a menu item.
      g_log->push_back("handleTestItem: tag " + std::to_string(item ? item->tag() : -1));
      return nullptr;
    });
    return c;
  }();
  // The new instance already carries one reference, which adopt takes over instead of adding
  // another.
  return Ref<NSObject>::adopt(class_createInstance(cls));
}

// Gives each test a window whose 400 by 300 content starts at (100, 100) on the screen, with a
// recording view as its content. The view pointer is plain and relies on the window to keep the
// view alive, so a test that replaces the content view must hold its own reference.
class Events : public AppKitTest {
 protected:
  Events() {
    app_ = NSApplication::sharedApplication();
    window_ = open(NSMakeRect(100, 100, 400, 300));
    view_ = view_of(window_.get());
  }
  // The point is in window coordinates with the origin at the bottom left, so (10, 20) lies at
  // (110, 120) on the screen.
  void send(NSEventType type, NSPoint p, NSInteger clicks = 1, NSEventModifierFlags flags = 0) {
    control::send_event(control::mouse_event(type, window_.get(), p, clicks, flags).get());
  }
  // Sends a key down only, and uses the same text for both character arguments.
  void key(std::uint16_t code, const char* chars, NSEventModifierFlags flags = 0) {
    control::send_event(
        control::key_event(NSEventTypeKeyDown, window_.get(), code, chars, chars, flags).get());
  }
  NSApplication* app_;
  Ref<RecordingWindow> window_;
  RecordingView* view_;
};

TEST_F(Events, TheActivatingClickReachesTheViewOnlyWhenItAcceptsFirstMouse) {
  for (bool accepts : {false, true}) {
    SCOPED_TRACE(accepts ? "accepts first mouse" : "refuses first mouse");
    auto other = open(NSMakeRect(600, 100, 100, 100));
    // Making the other window key takes that status from window_, and the plain orderFront that
    // follows raises window_ without giving it back. The click below is therefore an activating
    // one.
    other->makeKeyAndOrderFront(nullptr);
    window_->orderFront(nullptr);
    // Drops whatever the window changes logged, so only the click is compared.
    view_->take();
    view_->accepts_first_mouse = accepts;
    send(NSEventTypeLeftMouseDown, NSMakePoint(10, 20));
    send(NSEventTypeLeftMouseUp, NSMakePoint(10, 20));
    // The click makes the window key in both cases; only its delivery to the view depends on the
    // answer.
    EXPECT_TRUE(window_->isKeyWindow());
    if (accepts) {
      EXPECT_EQ(view_->take(),
                (std::vector<std::string>{"acceptsFirstMouse:", "mouseDown 10,20 n=1",
                                          "mouseUp 10,20 n=1"}));
    } else {
      // The mouse up of the swallowed click still reaches the view under it.
      EXPECT_EQ(view_->take(),
                (std::vector<std::string>{"acceptsFirstMouse:", "mouseUp 10,20 n=1"}));
    }
    // Once key, clicks go straight through.
    send(NSEventTypeLeftMouseDown, NSMakePoint(11, 21), 2);
    EXPECT_EQ(view_->take(), std::vector<std::string>{"mouseDown 11,21 n=2"});
    send(NSEventTypeLeftMouseUp, NSMakePoint(11, 21), 2);
    // Closing it leaves the next round to build the same starting position with a fresh window.
    other->close();
  }
}

TEST_F(Events, LocalMonitorsSeeEventsFirstAndCanSwallowOrReplaceThem) {
  window_->makeKeyAndOrderFront(nullptr);
  std::vector<std::string> seen;
  auto swallow = app_->addLocalMonitorForEventsMatchingMask_handler(
      NSEventMaskKeyDown, [&](NSEvent* e) -> NSEvent* {
        seen.push_back("monitor " + e->characters().str());
        // Returning null stops the event, and returning it passes it on. Key 53 therefore reaches
        // neither the second monitor nor the view.
        return e->keyCode() == 53 ? nullptr : e;
      });
  // The handler returns a plain pointer to this event, so the reference must outlive the monitor.
  Ref<NSEvent> replacement = control::key_event(NSEventTypeKeyDown, window_.get(), 1, "s", "s", 0);
  auto replace = NSEvent::addLocalMonitorForEventsMatchingMask_handler(
      NSEventMaskKeyDown,
      [&](NSEvent* e) -> NSEvent* { return e->keyCode() == 0 ? replacement.get() : e; });
  key(53, "\x1b");
  key(0, "a");
  // The first monitor logs a and not s, which shows that monitors run in the order they were added
  // and that the replacement happens after it.
  EXPECT_EQ(seen, (std::vector<std::string>{"monitor \x1b", "monitor a"}));
  EXPECT_EQ(view_->take(), std::vector<std::string>{"keyDown 1 s"});
  // With both monitors gone, key 53 arrives at the view and the count of seen events stays at two.
  app_->removeMonitor(swallow.get());
  NSEvent::removeMonitor(replace.get());
  key(53, "\x1b");
  EXPECT_EQ(view_->take(), std::vector<std::string>{"keyDown 53 \x1b"});
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(Events, CommandControlAndFunctionKeysAreOfferedAsKeyEquivalentsFirst) {
  window_->makeKeyAndOrderFront(nullptr);
  struct Row {
    const char* name;
    std::uint16_t code;
    const char* chars;
    NSEventModifierFlags flags;
    bool offered;
  };
  const Row rows[] = {
      {"command s", 1, "s", NSEventModifierFlagCommand, true},
      {"control a", 0, "\x01", NSEventModifierFlagControl, true},
      {"up arrow", 126, "\xef\x9c\x80", NSEventModifierFlagFunction | NSEventModifierFlagNumericPad,
       true},
      {"plain a", 0, "a", 0, false},
      {"shift a", 0, "A", NSEventModifierFlagShift, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each key is tried with the view refusing and accepting the equivalent, since a refusal must
    // let the key carry on as an ordinary key down.
    for (bool handled : {false, true}) {
      view_->take();
      view_->key_equivalent_answer = handled;
      key(row.code, row.chars, row.flags);
      std::vector<std::string> want;
      if (row.offered) want.push_back(std::string("performKeyEquivalent ") + row.chars);
      // Command s gives both lines when refused and only performKeyEquivalent when accepted. Plain
      // a gives keyDown either way, because the view is never asked.
      if (!row.offered || !handled) {
        want.push_back("keyDown " + std::to_string(row.code) + " " + row.chars);
      }
      EXPECT_EQ(view_->take(), want);
    }
  }
}

TEST_F(Events, KeysGoToTheFirstResponder) {
  window_->makeKeyAndOrderFront(nullptr);
  EXPECT_EQ(window_->firstResponder(), view_);
  view_->take();
  // A null responder does not leave the window without one: the window takes the role, and the
  // view then gets no keys.
  window_->makeFirstResponder(nullptr);  // the window itself
  EXPECT_EQ(window_->firstResponder(), window_.get());
  key(0, "a");
  EXPECT_TRUE(view_->take().empty());
  window_->makeFirstResponder(view_);
  key(0, "a");
  EXPECT_EQ(view_->take(), std::vector<std::string>{"keyDown 0 a"});

  // A new content view takes the keys from the one it replaces.
  Ref<RecordingView> old(view_);
  // The extra reference on the old view lets the test read its log after the window has switched
  // to the new one.
  auto next = make<RecordingView>(NSRect{});
  window_->setContentView(next.get());
  key(1, "s");
  EXPECT_TRUE(old->take().empty());
  EXPECT_EQ(next->take(), std::vector<std::string>{"keyDown 1 s"});
}

TEST_F(Events, ClassStateFollowsTheEventsSent) {
  window_->makeKeyAndOrderFront(nullptr);
  send(NSEventTypeRightMouseDown, NSMakePoint(10, 20));
  // Each button has one bit, left 1 and right 2, so holding both reads 3. The state is built from
  // the events sent, and every down needs its up to bring it back to 0.
  EXPECT_EQ(NSEvent::pressedMouseButtons(), 2u);
  // The screen position is the window origin (100, 100) plus the event's (10, 20).
  EXPECT_EQ(NSEvent::mouseLocation(), NSMakePoint(110, 120));
  EXPECT_EQ(window_->mouseLocationOutsideOfEventStream(), NSMakePoint(10, 20));
  send(NSEventTypeLeftMouseDown, NSMakePoint(10, 20));
  EXPECT_EQ(NSEvent::pressedMouseButtons(), 3u);
  send(NSEventTypeRightMouseUp, NSMakePoint(10, 20));
  send(NSEventTypeLeftMouseUp, NSMakePoint(10, 20));
  EXPECT_EQ(NSEvent::pressedMouseButtons(), 0u);
  control::send_event(control::key_event(NSEventTypeFlagsChanged, window_.get(), 56, "", "",
                                         NSEventModifierFlagShift | 0x102)
                          .get());
  // The extra low bits 0x102 sent along with shift do not appear in the class-wide flags.
  EXPECT_EQ(NSEvent::classModifierFlags(), NSEventModifierFlagShift);
}

TEST_F(Events, DragsFollowTheMouseDownViewAndTitleBarDragsMoveTheWindow) {
  window_->makeKeyAndOrderFront(nullptr);
  view_->take();
  send(NSEventTypeLeftMouseDown, NSMakePoint(50, 50));
  // The view that took the mouse down keeps the drag and the mouse up, even at points outside the
  // window, and they stay in window coordinates.
  send(NSEventTypeLeftMouseDragged, NSMakePoint(-30, 500));  // outside the window
  send(NSEventTypeLeftMouseUp, NSMakePoint(-30, 500));
  EXPECT_EQ(view_->take(),
            (std::vector<std::string>{"mouseDown 50,50 n=1", "mouseDragged -30,500 n=1",
                                      "mouseUp -30,500 n=1"}));

  // The title bar is the top 28 points of the 328-point frame.
  send(NSEventTypeLeftMouseDown, NSMakePoint(200, 320));
  // The pointer moves by (30, -10), which takes the origin from (100, 100) to (130, 90). Measured
  // in the moved window, the same pointer is back at (200, 320), the point used for the mouse up.
  send(NSEventTypeLeftMouseDragged, NSMakePoint(230, 310));
  send(NSEventTypeLeftMouseUp, NSMakePoint(200, 320));
  EXPECT_EQ(window_->frame().origin, NSMakePoint(130, 90));
  // Height 320 is above the 300-point content, so the view sees nothing of the title bar drag.
  EXPECT_TRUE(view_->take().empty());
}

TEST_F(Events, TrackingAreasReportEnterMoveAndExitWhetherOrNotTheWindowIsKey) {
  window_->orderFront(nullptr);
  // The enter and exit calls would prove less with a key window, so this condition is checked
  // first.
  ASSERT_FALSE(window_->isKeyWindow());
  auto area = make<NSTrackingArea>(NSZeroRect, 643, view_, nullptr);
  view_->addTrackingArea(area.get());
  view_->take();
  send(NSEventTypeMouseMoved, NSMakePoint(10, 10));
  send(NSEventTypeMouseMoved, NSMakePoint(20, 10));
  send(NSEventTypeMouseMoved, NSMakePoint(500, 10));  // beyond the 400-point content
  // The first move inside yields an enter and a move from one event. The move to 500 yields only
  // the exit, with the coordinates of the point outside.
  EXPECT_EQ(view_->take(),
            (std::vector<std::string>{"mouseEntered 10,10 n=1", "mouseMoved 10,10 n=1",
                                      "mouseMoved 20,10 n=1", "mouseExited 500,10 n=1"}));
}

TEST_F(Events, NilTargetedActionsWalkTheResponderChainToTheApplicationDelegate) {
  std::vector<std::string> log;
  auto delegate = runtime_delegate(log);
  app_->setDelegate(delegate.get());
  window_->makeKeyAndOrderFront(nullptr);

  // The item gets no target, so its action is looked up along the responder chain and ends at the
  // application delegate, the one object here with handleTestItem:.
  auto item = NSMenuItem::initWithTitle_action_keyEquivalent(
      "Item", sel_registerName("handleTestItem:"), "k");
  item->setTag(7);
  auto menu = NSMenu::initWithTitle("Main");
  menu->addItem(item.get());
  app_->setMainMenu(menu.get());
  key(40, "k", NSEventModifierFlagCommand);
  EXPECT_EQ(log, std::vector<std::string>{"handleTestItem: tag 7"});
  // The view is offered the shortcut before the main menu. Once the menu has handled it, no
  // keyDown follows.
  EXPECT_EQ(view_->take(), std::vector<std::string>{"performKeyEquivalent k"});

  // An action that nothing answers is not sent; a window action reaches the key window.
  EXPECT_FALSE(app_->sendAction_to_from(sel_registerName("noSuchAction:"), nullptr, nullptr));
  // The key window answers performClose: itself, so the action succeeds without a target and the
  // window disappears.
  EXPECT_TRUE(app_->sendAction_to_from(sel_registerName("performClose:"), nullptr, nullptr));
  EXPECT_FALSE(window_->isVisible());
}

TEST_F(Events, RunLaunchesServesTheLoopAndReturnsAfterTerminate) {
  auto d = make<Delegate>();
  app_->setDelegate(d.get());
  // The block is queued before the loop starts, so it runs on the loop's first turn, after both
  // launch callbacks. Terminating from inside it makes run return to the test instead of ending
  // the process.
  CFRunLoopPerformBlock(CFRunLoopGetMain(), [&] {
    d->calls.push_back("turn");
    app_->terminate(nullptr);
  });
  app_->run();
  EXPECT_EQ(d->calls, (std::vector<std::string>{"applicationWillFinishLaunching:",
                                                "applicationDidFinishLaunching:", "turn",
                                                "applicationWillTerminate:"}));
  EXPECT_FALSE(app_->isRunning());
}

TEST_F(Events, MenusValidateAskTheDelegateAndTakeScriptedPicks) {
  auto d = make<Delegate>();
  app_->setDelegate(d.get());
  std::vector<std::string> log;
  auto handler = runtime_delegate(log);
  auto menu = NSMenu::initWithTitle("Popup");
  menu->setDelegate(d.get());
  for (int i = 0; i < 3; ++i) {
    auto item = NSMenuItem::initWithTitle_action_keyEquivalent(
        NSString("Item " + std::to_string(i)), sel_registerName("handleTestItem:"), "");
    item->setTag(i);
    // The item targets the handler, while the menu's delegate is d: d hears that the menu opens
    // and the handler receives the action.
    item->setTarget(handler.get());
    menu->addItem(item.get());
  }
  // The pick has to be scripted before the menu pops up, because the popup call returns with the
  // choice already made. Index 2 is the item with tag 2.
  control::script_menu_pick(2);
  EXPECT_TRUE(menu->popUpMenuPositioningItem_atLocation_inView(nullptr, {}, nullptr));
  EXPECT_EQ(log, std::vector<std::string>{"handleTestItem: tag 2"});
  // A pick of -1 dismisses the menu: the call returns false and no action is sent, so the log
  // keeps its one entry.
  control::script_menu_pick(-1);
  EXPECT_FALSE(menu->popUpMenuPositioningItem_atLocation_inView(nullptr, {}, nullptr));
  EXPECT_EQ(log.size(), 1u);
  EXPECT_EQ(d->calls.front(), "menuWillOpen: Popup");

  // Items whose target validates them NO are disabled when the menu opens.
  auto main = NSMenu::initWithTitle("Edit");
  main->setDelegate(d.get());
  auto copy =
      NSMenuItem::initWithTitle_action_keyEquivalent("Copy", sel_registerName("copy:"), "c");
  // Here the delegate is also the item's target, and it is as the target that it is asked to
  // validate.
  copy->setTarget(d.get());
  main->addItem(copy.get());
  d->calls.clear();
  d->validate_answer = false;
  control::open_menu(main.get());
  // The menu announces itself before it validates, so a delegate can still change items in
  // menuWillOpen.
  EXPECT_EQ(d->calls, (std::vector<std::string>{"menuWillOpen: Edit", "validateMenuItem: Copy"}));
  EXPECT_FALSE(copy->isEnabled());
}

TEST_F(Events, TheInputMethodInsertsComposesOrTurnsKeysIntoCommands) {
  window_->makeKeyAndOrderFront(nullptr);
  NSTextInputContext* ic = view_->inputContext();
  ASSERT_NE(ic, nullptr);
  EXPECT_EQ(NSTextInputContext::currentInputContext(), ic);
  // Passes the key straight to the input context, bypassing the window and any monitors. The
  // result tells whether the input method took the key.
  auto press = [&](std::uint16_t code, const char* chars) {
    auto e = control::key_event(NSEventTypeKeyDown, window_.get(), code, chars, chars);
    return ic->handleEvent(e.get());
  };
  view_->take();
  EXPECT_TRUE(press(0, "a"));
  EXPECT_TRUE(press(53, "\x1b"));
  // Printable text arrives as an insertion, while a key bound to an editing command arrives as the
  // selector of that command.
  EXPECT_EQ(view_->take(),
            (std::vector<std::string>{"insertText a", "doCommandBySelector cancelOperation:"}));

  control::set_input_method_composing(true);
  press(40, "k");
  press(0, "a");
  EXPECT_TRUE(view_->hasMarkedText());
  press(123, "\xef\x9c\x82");  // left arrow while composing: a command for the client
  press(36, "\r");
  // Composed letters pile up as marked text, first k and then ka. The arrow leaves that text in
  // place, so the return that follows commits ka and does not act as a command.
  EXPECT_EQ(view_->take(),
            (std::vector<std::string>{"setMarkedText k 1", "setMarkedText ka 2",
                                      "doCommandBySelector moveLeft:", "insertText ka"}));
  press(36, "\r");  // nothing composed: return is a command again
  EXPECT_EQ(view_->take(), std::vector<std::string>{"doCommandBySelector insertNewline:"});

  control::set_input_method_declines(true);
  // When the input method declines, the key is reported as unhandled and nothing reaches the view,
  // which leaves the caller to deal with it.
  EXPECT_FALSE(press(0, "a"));
  EXPECT_TRUE(view_->take().empty());
  // Both switches belong to the simulation and not to this view, so they are put back before the
  // test ends.
  control::set_input_method_declines(false);
  control::set_input_method_composing(false);

  // A view that is no text-input client has no input context.
  EXPECT_EQ(make<NSView>()->inputContext(), nullptr);
}

TEST_F(Events, SystemDelegateCallsReachTheDelegate) {
  auto d = make<Delegate>();
  app_->setDelegate(d.get());
  // URLWithString may yield nothing, so its result is dereferenced; the text given here parses.
  control::open_urls({*NSURL::URLWithString("fenla://room/abc")});
  EXPECT_TRUE(control::reopen(false));  // the delegate does not answer: AppKit's default
  EXPECT_EQ(control::dock_menu(), nullptr);
  // Only the URL call is logged, since reopening and the dock menu are not among the selectors the
  // delegate registers.
  EXPECT_EQ(d->calls, std::vector<std::string>{"application:openURLs: fenla://room/abc"});
}

TEST_F(Events, ClassesDefinedAtRunTimeTakeEventsAndDelegateMessages) {
  // The class methods are created once and capture nothing, so they reach the current run's list
  // through this static pointer, which must be set before any event is sent.
  static std::vector<std::string>* log;
  std::vector<std::string> calls;
  log = &calls;
  static Class view_class = [] {
    Class c = objc_allocateClassPair(NSView::class_object(), "TestRuntimeView");
    // A method added this way gets its arguments as a list of untyped values; the first is the
    // event, taken out as an object and then cast.
    class_addMethodV(c, sel_registerName("mouseDown:"), [](id, SEL, std::vector<std::any>& a) {
      auto* e = cast<NSEvent>(std::any_cast<id>(a.at(0)));
      log->push_back("mouseDown: n=" + std::to_string(e ? e->clickCount() : -1));
      return std::any();
    });
    objc_registerClassPair(c);
    return c;
  }();
  static Class window_class = [] {
    Class c = objc_allocateClassPair(NSWindow::class_object(), "TestRuntimeWindow");
    class_addMethodV(c, sel_registerName("windowShouldClose:"),
                     [](id, SEL, std::vector<std::any>&) {
                       // Logging and then returning false vetoes the close that performClose: asks
                       // for.
                       log->push_back("windowShouldClose:");
                       return std::any(false);
                     });
    objc_registerClassPair(c);
    return c;
  }();
  // Creating the instance only allocates it as the run-time class, so the usual initialiser still
  // has to be called before the window is used.
  auto w = Ref<NSWindow>::adopt(static_cast<NSWindow*>(class_createInstance(window_class)));
  w->initWithContentRect_styleMask_backing_defer(NSMakeRect(0, 0, 200, 100), 15,
                                                 NSBackingStoreBuffered, false);
  // The window acts as its own delegate, which is how the method added to its class gets asked.
  w->setDelegate(w.get());
  auto v = Ref<NSView>::adopt(static_cast<NSView*>(class_createInstance(view_class)));
  w->setContentView(v.get());
  w->makeKeyAndOrderFront(nullptr);
  control::send_event(control::mouse_event(NSEventTypeLeftMouseDown, w.get(), {5, 5}, 3).get());
  w->performClose(nullptr);
  EXPECT_EQ(calls, (std::vector<std::string>{"mouseDown: n=3", "windowShouldClose:"}));
  EXPECT_TRUE(w->isVisible());  // the run-time delegate said no
}

using Views = AppKitTest;

TEST_F(Views, SubviewsOrderHitTestingAndCoordinates) {
  auto root = make<NSView>(NSMakeRect(0, 0, 200, 200));
  auto a = make<NSView>(NSMakeRect(10, 10, 100, 100));
  auto b = make<NSView>(NSMakeRect(50, 50, 100, 100));
  auto c = make<NSView>(NSMakeRect(0, 0, 20, 20));
  root->addSubview(a.get());
  // Placing b below a puts it first in the list, because subviews are ordered from back to front.
  root->addSubview_positioned_relativeTo(b.get(), NSWindowBelow, a.get());
  ASSERT_EQ(root->subviews().size(), 2u);
  EXPECT_EQ(root->subviews()[0].get(), b.get());
  // The point (60, 60) lies in both a, from 10 to 110, and b, from 50 to 150, so the order
  // decides. (140, 140) lies in b alone.
  EXPECT_EQ(root->hitTest(NSMakePoint(60, 60)), a.get());  // a lies above b
  EXPECT_EQ(root->hitTest(NSMakePoint(140, 140)), b.get());
  a->setHidden(true);
  // A hidden view is passed over, and the one beneath it is hit.
  EXPECT_EQ(root->hitTest(NSMakePoint(60, 60)), b.get());
  b->addSubview(c.get());
  // c sits at the origin of b, and b at (50, 50) in the root, so (55, 56) becomes (5, 6). The next
  // line goes the other way.
  EXPECT_EQ(c->convertPoint_fromView(NSMakePoint(55, 56), root.get()), NSMakePoint(5, 6));
  EXPECT_EQ(c->convertPoint_toView(NSMakePoint(5, 6), root.get()), NSMakePoint(55, 56));
  c->removeFromSuperview();
  EXPECT_EQ(c->superview(), nullptr);
  EXPECT_TRUE(b->subviews().empty());
}

// Cursor rectangles are not kept by hand: a view adds them when asked, and invalidation makes it
// start over.
TEST_F(Views, CursorRectsComeBackThroughResetCursorRects) {
  struct Row {
    NSCursor* (*method)();
    const char* name;
  };
  const Row cursors[] = {
      {NSCursor::arrowCursor, "arrow"},
      {NSCursor::IBeamCursor, "IBeam"},
      {NSCursor::crosshairCursor, "crosshair"},
      {NSCursor::closedHandCursor, "closedHand"},
      {NSCursor::openHandCursor, "openHand"},
      {NSCursor::pointingHandCursor, "pointingHand"},
      {NSCursor::resizeLeftCursor, "resizeLeft"},
      {NSCursor::resizeRightCursor, "resizeRight"},
      {NSCursor::resizeLeftRightCursor, "resizeLeftRight"},
      {NSCursor::resizeUpCursor, "resizeUp"},
      {NSCursor::resizeDownCursor, "resizeDown"},
      {NSCursor::resizeUpDownCursor, "resizeUpDown"},
      {NSCursor::_windowResizeNorthWestSouthEastCursor, "_windowResizeNorthWestSouthEast"},
      {NSCursor::_windowResizeNorthEastSouthWestCursor, "_windowResizeNorthEastSouthWest"},
      {NSCursor::IBeamCursorForVerticalLayout, "IBeamForVerticalLayout"},
      {NSCursor::operationNotAllowedCursor, "operationNotAllowed"},
      {NSCursor::dragLinkCursor, "dragLink"},
      {NSCursor::dragCopyCursor, "dragCopy"},
      {NSCursor::contextualMenuCursor, "contextualMenu"},
  };
  for (const Row& row : cursors) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.method()->name(), row.name);
    EXPECT_EQ(row.method(), row.method());  // one object per cursor
  }

  struct CursorView : NSView {
    using NSView::NSView;
    void resetCursorRects() override { addCursorRect_cursor(bounds(), NSCursor::IBeamCursor()); }
  };
  auto w = open(NSMakeRect(0, 0, 100, 100));
  auto v = make<CursorView>(NSMakeRect(0, 0, 100, 100));
  w->contentView()->addSubview(v.get());
  // Invalidated twice on purpose: if the old rectangles stayed, the view would end up with two.
  w->invalidateCursorRectsForView(v.get());
  w->invalidateCursorRectsForView(v.get());
  ASSERT_EQ(v->cursor_rects().size(), 1u);  // old rectangles are discarded first
  EXPECT_EQ(v->cursor_rects()[0].cursor->name(), "IBeam");
  NSCursor::pointingHandCursor()->set();
  EXPECT_EQ(control::current_cursor()->name(), "pointingHand");
}

}  // namespace
}  // namespace apple::testing
