// Window, view and delegate subclasses that record what AppKit sends them.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apple/app_kit.h"
#include "apple/control.h"
#include "base/async.h"

namespace apple::testing {

// A window that is its own delegate, as the program's windows are.
class RecordingWindow : public NSWindow, public NSWindowDelegate {
  APPLE_CLASS(RecordingWindow)
 public:
  // Selector strings in order of arrival. Tests compare them letter by letter, so the text pushed
  // by a callback must stay the same as its selector.
  std::vector<std::string> calls;
  // The answer windowShouldClose: gives. The call is logged before the answer goes back, so a
  // refused close still shows up in calls.
  bool should_close = true;

  bool windowShouldClose(NSWindow*) override {
    calls.push_back("windowShouldClose:");
    return should_close;
  }
  void windowWillClose(NSNotification*) override { calls.push_back("windowWillClose:"); }
  void windowDidResize(NSNotification*) override { calls.push_back("windowDidResize:"); }
  void windowDidMove(NSNotification*) override { calls.push_back("windowDidMove:"); }
  void windowDidChangeScreen(NSNotification*) override {
    calls.push_back("windowDidChangeScreen:");
  }
  void windowDidChangeBackingProperties(NSNotification*) override {
    calls.push_back("windowDidChangeBackingProperties:");
  }
  void windowDidChangeOcclusionState(NSNotification*) override {
    calls.push_back("windowDidChangeOcclusionState:");
  }
  void windowDidBecomeKey(NSNotification*) override { calls.push_back("windowDidBecomeKey:"); }
  void windowDidResignKey(NSNotification*) override { calls.push_back("windowDidResignKey:"); }
  void windowWillEnterFullScreen(NSNotification*) override {
    calls.push_back("windowWillEnterFullScreen:");
  }
  void windowDidEnterFullScreen(NSNotification*) override {
    calls.push_back("windowDidEnterFullScreen:");
  }
  void windowWillExitFullScreen(NSNotification*) override {
    calls.push_back("windowWillExitFullScreen:");
  }
  void windowDidExitFullScreen(NSNotification*) override {
    calls.push_back("windowDidExitFullScreen:");
  }
  void windowDidFailToExitFullScreen(NSWindow*) override {
    calls.push_back("windowDidFailToExitFullScreen:");
  }
  void windowDidMiniaturize(NSNotification*) override { calls.push_back("windowDidMiniaturize:"); }

  // Returns the log and leaves it empty. A call before the step under test drops what the setup
  // caused; a call after it sees that step alone.
  std::vector<std::string> take() { return std::exchange(calls, {}); }
};

// A content view that records events and takes part in text input.
class RecordingView : public NSView, public NSTextInputClient, public CALayerDelegate {
  APPLE_CLASS(RecordingView)
 public:
  using NSView::NSView;
  std::vector<std::string> events;
  bool accepts_first_mouse = false;
  // What performKeyEquivalent: answers; false tells AppKit that the view did not use the key.
  bool key_equivalent_answer = false;
  // Counted apart from events, so a redraw cannot upset a test that compares the event list.
  int displays = 0;
  // marked is the text still being composed, replaced by each setMarkedText; inserted grows with
  // each insertText and is not cleared by take().
  std::string marked, inserted;

  // Points are in window coordinates with fractions cut off, so a single click at (150.7, 190)
  // reads "mouseDown 150,190 n=1".
  std::string describe(const char* what, NSEvent* e) {
    NSPoint p = e->locationInWindow();
    return std::string(what) + " " + std::to_string(int(p.x)) + "," + std::to_string(int(p.y)) +
           " n=" + std::to_string(e->clickCount());
  }
  void mouseDown(NSEvent* e) override { events.push_back(describe("mouseDown", e)); }
  void mouseUp(NSEvent* e) override { events.push_back(describe("mouseUp", e)); }
  void rightMouseDown(NSEvent* e) override { events.push_back(describe("rightMouseDown", e)); }
  void mouseDragged(NSEvent* e) override { events.push_back(describe("mouseDragged", e)); }
  void mouseMoved(NSEvent* e) override { events.push_back(describe("mouseMoved", e)); }
  void mouseEntered(NSEvent* e) override { events.push_back(describe("mouseEntered", e)); }
  void mouseExited(NSEvent* e) override { events.push_back(describe("mouseExited", e)); }
  void scrollWheel(NSEvent* e) override { events.push_back(describe("scrollWheel", e)); }
  void keyDown(NSEvent* e) override {
    events.push_back("keyDown " + std::to_string(e->keyCode()) + " " + e->characters().str());
  }
  void keyUp(NSEvent* e) override { events.push_back("keyUp " + std::to_string(e->keyCode())); }
  void flagsChanged(NSEvent* e) override { events.push_back("flagsChanged"); }
  bool performKeyEquivalent(NSEvent* e) override {
    events.push_back("performKeyEquivalent " + e->charactersIgnoringModifiers().str());
    return key_equivalent_answer;
  }
  bool acceptsFirstMouse(NSEvent*) override {
    events.push_back("acceptsFirstMouse:");
    return accepts_first_mouse;
  }
  // NSView answers false by default; without this the view could not take the keyboard focus.
  bool acceptsFirstResponder() override { return true; }
  void displayLayer(CALayer*) override { ++displays; }
  void viewDidChangeBackingProperties() override {
    events.push_back("viewDidChangeBackingProperties");
  }
  void viewDidChangeEffectiveAppearance() override {
    events.push_back("viewDidChangeEffectiveAppearance");
  }

  // Gives an empty string for an object that is not an NSAttributedString.
  static std::string text_of(id string) {
    auto* a = cast<NSAttributedString>(string);
    return a ? a->string().str() : "";
  }
  // Inserting commits the composition: the text is added to inserted and marked is emptied. The
  // replacement range is ignored.
  void insertText_replacementRange(id string, NSRange) override {
    events.push_back("insertText " + text_of(string));
    inserted += text_of(string);
    marked.clear();
  }
  void doCommandBySelector(SEL selector) override {
    events.push_back(std::string("doCommandBySelector ") + selector.name());
  }
  // marked is set first because the log line is built from it: "ab" with the selection at 2 gives
  // "setMarkedText ab 2".
  void setMarkedText_selectedRange_replacementRange(id string, NSRange selected, NSRange) override {
    marked = text_of(string);
    events.push_back("setMarkedText " + marked + " " + std::to_string(selected.location));
  }
  void unmarkText() override {
    events.push_back("unmarkText");
    marked.clear();
  }
  NSRange selectedRange() override { return {0, 0}; }
  // With no composition the answer is NSNotFound with length 0, as the protocol asks. Otherwise
  // the range starts at 0, whatever was inserted before.
  NSRange markedRange() override {
    return marked.empty() ? NSRange{NSUInteger(NSNotFound), 0} : NSRange{0, marked.size()};
  }
  bool hasMarkedText() override { return !marked.empty(); }
  id attributedSubstringForProposedRange_actualRange(NSRange, NSRange*) override { return nullptr; }
  std::vector<NSString> validAttributesForMarkedText() override { return {}; }
  NSRect firstRectForCharacterRange_actualRange(NSRange, NSRange*) override { return {}; }
  NSUInteger characterIndexForPoint(NSPoint) override { return NSUInteger(NSNotFound); }

  // Empties only events; displays, marked and inserted keep their values.
  std::vector<std::string> take() { return std::exchange(events, {}); }
};

// Resets AppKit around each test and pauses the clock.
class AppKitTest : public ::testing::Test {
 protected:
  AppKitTest() {
    ::setenv("SIM_APPLE_HEADLESS", "1", 0);  // a developer's DISPLAY must not open windows
    control::reset_all();
    control::reset_app_kit();
  }
  // The first run lets work queued by the test finish before AppKit is reset. The second takes up
  // work the reset itself may have queued, before the rest of the simulation is cleared.
  ~AppKitTest() override {
    control::run_until_idle();
    control::reset_app_kit();
    control::run_until_idle();
    control::reset_all();
  }

  // A titled, closable, miniaturizable, resizable window with a recording content view.
  Ref<RecordingWindow> open(NSRect content, NSWindowStyleMask style = 15) {
    auto w = make<RecordingWindow>();
    // content is the content rectangle, not the frame, so a titled window of height 300 gets a
    // taller frame. The default style 15 is 1 + 2 + 4 + 8, one bit for each ability named above.
    w->initWithContentRect_styleMask_backing_defer_screen(content, style, NSBackingStoreBuffered,
                                                          false, nullptr);
    w->setDelegate(w.get());
    // An empty rectangle will do, because setContentView sizes the view to the content area. The
    // window keeps the view alive after this local Ref is gone.
    auto view = make<RecordingView>(NSRect{});
    w->setContentView(view.get());
    return w;
  }
  // The cast is unchecked: use it only while the content view is a RecordingView or a subclass of
  // it, as it is after open().
  static RecordingView* view_of(NSWindow* w) {
    return static_cast<RecordingView*>(w->contentView());
  }

  // As a member it is built before the constructor's body and destroyed after the destructor's, so
  // the clock stands still through the resets as well as the test.
  base::async::clock::PauseGuard paused_;
};

}  // namespace apple::testing
