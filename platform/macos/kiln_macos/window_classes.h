// The run-time classes of the macOS back end: KilnWindow (an NSWindow) and KilnPanel (an NSPanel)
// as their own delegates, drag destinations and drag sources; KilnView, the content view with
// mouse, key and text input, cursor, layer and size handling; and BlurredView behind blurred
// windows. Each method reaches the window's shared state through "windowState".
//
// Thread: main thread (AppKit calls these methods there).
#pragma once

#include <cstdint>
#include <optional>

#include "apple/app_kit.h"
#include "apple/quartz_core.h"
#include "kiln/platform.h"
#include "kiln_macos/window.h"

namespace kiln_macos::window {

// The window-level methods KilnWindow and KilnPanel share.
class KilnWindowMethods : public apple::NSWindowDelegate,
                          public apple::NSDraggingDestination,
                          public apple::NSDraggingSource {
 public:
  // NSWindowDelegate.
  bool windowShouldClose(apple::NSWindow* sender) override;
  void windowDidResize(apple::NSNotification* n) override;
  void windowDidMove(apple::NSNotification* n) override;
  void windowDidChangeScreen(apple::NSNotification* n) override;
  void windowDidChangeOcclusionState(apple::NSNotification* n) override;
  void windowDidBecomeKey(apple::NSNotification* n) override;
  void windowDidResignKey(apple::NSNotification* n) override;
  void windowWillEnterFullScreen(apple::NSNotification* n) override;
  void windowWillExitFullScreen(apple::NSNotification* n) override;
  void windowDidExitFullScreen(apple::NSNotification* n) override;
  void windowDidFailToExitFullScreen(apple::NSWindow* window) override;

  // NSDraggingDestination.
  apple::NSDragOperation draggingEntered(apple::NSDraggingInfo* info) override;
  apple::NSDragOperation draggingUpdated(apple::NSDraggingInfo* info) override;
  void draggingExited(apple::NSDraggingInfo* info) override;
  bool performDragOperation(apple::NSDraggingInfo* info) override;
  void concludeDragOperation(apple::NSDraggingInfo* info) override;

  // NSDraggingSource.
  apple::NSDragOperation draggingSession_sourceOperationMaskForDraggingContext(
      apple::NSDraggingSession* session, apple::NSDraggingContext context) override;
  void draggingSession_endedAtPoint_operation(apple::NSDraggingSession* session,
                                              apple::NSPoint point,
                                              apple::NSDragOperation operation) override;

 protected:
  virtual apple::NSWindow* self_window() = 0;
  StateRef state();
  void key_status_changed(bool became_key);
  // The shared close: marks closed, gives back a simple-full-screen hold, runs the close
  // callback once; the caller then runs NSWindow's close.
  void close_state();
  // Runs NSWindow's own method (when given), then the framework's callback.
  void tab_command(const std::function<void()>& inherited,
                   std::function<void()> MacWindowState::*callback, bool relayout);
};

class KilnWindow : public apple::NSWindow, public KilnWindowMethods {
  APPLE_CLASS(KilnWindow)
 public:
  bool canBecomeKeyWindow() override { return true; }
  bool canBecomeMainWindow() override { return true; }
  void close() override;
  void addTitlebarAccessoryViewController(apple::NSTitlebarAccessoryViewController* c) override;
  void mergeAllWindows(apple::id sender) override;
  void moveTabToNewWindow(apple::id sender) override;
  void toggleTabBar(apple::id sender) override;
  void selectNextTab(apple::id sender) override;
  void selectPreviousTab(apple::id sender) override;

 protected:
  apple::NSWindow* self_window() override { return this; }
  void dealloc() override;
};

class KilnPanel : public apple::NSPanel, public KilnWindowMethods {
  APPLE_CLASS(KilnPanel)
 public:
  bool canBecomeKeyWindow() override { return true; }
  bool canBecomeMainWindow() override { return true; }
  void close() override;
  void addTitlebarAccessoryViewController(apple::NSTitlebarAccessoryViewController* c) override;
  void mergeAllWindows(apple::id sender) override;
  void moveTabToNewWindow(apple::id sender) override;
  void toggleTabBar(apple::id sender) override;
  void selectNextTab(apple::id sender) override;
  void selectPreviousTab(apple::id sender) override;

 protected:
  apple::NSWindow* self_window() override { return this; }
  void dealloc() override;
};

class KilnView : public apple::NSView,
                 public apple::NSTextInputClient,
                 public apple::CALayerDelegate {
  APPLE_CLASS(KilnView)
 public:
  using apple::NSView::NSView;

  // Mouse and gestures: one handler.
  void mouseDown(apple::NSEvent* e) override { mouse_event(e); }
  void mouseUp(apple::NSEvent* e) override { mouse_event(e); }
  void rightMouseDown(apple::NSEvent* e) override { mouse_event(e); }
  void rightMouseUp(apple::NSEvent* e) override { mouse_event(e); }
  void otherMouseDown(apple::NSEvent* e) override { mouse_event(e); }
  void otherMouseUp(apple::NSEvent* e) override { mouse_event(e); }
  void mouseMoved(apple::NSEvent* e) override { mouse_event(e); }
  void mouseDragged(apple::NSEvent* e) override { mouse_event(e); }
  void rightMouseDragged(apple::NSEvent* e) override { mouse_event(e); }
  void otherMouseDragged(apple::NSEvent* e) override { mouse_event(e); }
  void mouseExited(apple::NSEvent* e) override { mouse_event(e); }
  void scrollWheel(apple::NSEvent* e) override { mouse_event(e); }
  void magnifyWithEvent(apple::NSEvent* e) override { mouse_event(e); }
  void pressureChangeWithEvent(apple::NSEvent* e) override { mouse_event(e); }
  void swipeWithEvent(apple::NSEvent* e) override { mouse_event(e); }
  void flagsChanged(apple::NSEvent* e) override { mouse_event(e); }
  bool acceptsFirstMouse(apple::NSEvent* e) override;
  bool acceptsFirstResponder() override { return true; }
  void resetCursorRects() override;

  // Keys.
  void keyDown(apple::NSEvent* e) override { on_key_event(e, false); }
  void keyUp(apple::NSEvent* e) override { on_key_event(e, false); }
  bool performKeyEquivalent(apple::NSEvent* e) override { return on_key_event(e, true); }
  bool on_key_event(apple::NSEvent* e, bool key_equivalent);

  // Layer, size, appearance.
  apple::Ref<apple::CALayer> makeBackingLayer() override;
  void displayLayer(apple::CALayer* layer) override;
  void setFrameSize(apple::NSSize size) override;
  void viewDidChangeBackingProperties() override;
  void viewDidChangeEffectiveAppearance() override;
  apple::NSRect _opaqueRectForWindowMoveWhenInTitlebar() override;

  // NSTextInputClient.
  void insertText_replacementRange(apple::id string, apple::NSRange replacement) override;
  void doCommandBySelector(apple::SEL selector) override;
  void setMarkedText_selectedRange_replacementRange(apple::id string, apple::NSRange selected,
                                                    apple::NSRange replacement) override;
  void unmarkText() override;
  apple::NSRange selectedRange() override;
  apple::NSRange markedRange() override;
  bool hasMarkedText() override;
  apple::id attributedSubstringForProposedRange_actualRange(apple::NSRange range,
                                                            apple::NSRange* actual) override;
  std::vector<apple::NSString> validAttributesForMarkedText() override { return {}; }
  apple::NSRect firstRectForCharacterRange_actualRange(apple::NSRange range,
                                                       apple::NSRange* actual) override;
  apple::NSUInteger characterIndexForPoint(apple::NSPoint point) override;

 protected:
  void dealloc() override;

 private:
  void mouse_event(apple::NSEvent* e);
};

class BlurredView : public apple::NSVisualEffectView {
  APPLE_CLASS(BlurredView)
 public:
  BlurredView();
  explicit BlurredView(apple::NSRect frame);
  apple::NSView* initWithFrame(apple::NSRect frame) override;
  void updateLayer() override;
  bool wantsUpdateLayer() override { return true; }
};

// Adds the view's tracking area: entered/exited, moved, always, visible rect (643).
void add_tracking_area(apple::NSView* view);
// Places the title-bar buttons at the state's position; with the state locked.
void move_traffic_lights(MacWindowState& state);
void restore_traffic_lights(MacWindowState& state);
// New scale, drawable size and the resize callback.
void update_scale_and_size(const StateRef& state);
// The window's scale factor: 2 without a screen or when the screen reports 0.
float scale_factor(const apple::NSWindow* window);
kiln::WindowAppearance appearance_from_native(const apple::NSAppearance* appearance);
// Clears backgrounds, drops the first saturation filter, hides chameleon layers; recursive.
void scrub_backdrop_layer(apple::CALayer* layer);
// AppKit's cursor for a style byte (0 to 20).
apple::NSCursor* cursor_for_style(uint8_t style);

}  // namespace kiln_macos::window
