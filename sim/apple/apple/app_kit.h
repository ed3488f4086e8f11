// AppKit as the platform layer uses it: the application with its event dispatch and responder
// chain, windows and panels, views, events, screens, cursors, pasteboards, menus, panels and
// alerts with scripted answers, and a small input method. Every message that changes AppKit
// state is recorded in order (control::appkit_calls) so tests can check what was sent.
//
// Subclasses (KilnWindow, KilnView, ...) are C++ subclasses registered by name in the class
// registry; AppKit sends them the messages their registered selectors answer. Delegates are held
// weakly and asked only for selectors their class answers (respondsToSelector:).
//
// Threads: everything here lives on the main thread (checked where a wrong thread would corrupt
// the window list); NSEvent and NSPasteboard contents may be built on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apple/app_kit_geometry.h"
#include "base/window_frame.h"
#include "apple/dispatch.h"
#include "apple/file_chooser.h"
#include "apple/foundation.h"
#include "apple/keyed_archiver.h"
#include "apple/objc.h"
#include "apple/quartz_core.h"
#include "apple/text_input_sources.h"  // the keyboard-selection notification

namespace apple {

class NSApplication;
class NSWindow;
class NSView;
class NSScreen;
class NSMenu;
class NSMenuItem;
class NSCursor;
class NSTextInputContext;
class NSTrackingArea;
class NSAppearance;
namespace appkit_internal {
struct Access;  // the control face's way in
}

// ---------------------------------------------------------------------------------------------
// Events

enum NSEventType : NSUInteger {
  NSEventTypeLeftMouseDown = 1,
  NSEventTypeLeftMouseUp = 2,
  NSEventTypeRightMouseDown = 3,
  NSEventTypeRightMouseUp = 4,
  NSEventTypeMouseMoved = 5,
  NSEventTypeLeftMouseDragged = 6,
  NSEventTypeRightMouseDragged = 7,
  NSEventTypeMouseEntered = 8,
  NSEventTypeMouseExited = 9,
  NSEventTypeKeyDown = 10,
  NSEventTypeKeyUp = 11,
  NSEventTypeFlagsChanged = 12,
  NSEventTypeAppKitDefined = 13,
  NSEventTypeSystemDefined = 14,
  NSEventTypeApplicationDefined = 15,
  NSEventTypePeriodic = 16,
  NSEventTypeCursorUpdate = 17,
  NSEventTypeScrollWheel = 22,
  NSEventTypeTabletPoint = 23,
  NSEventTypeTabletProximity = 24,
  NSEventTypeOtherMouseDown = 25,
  NSEventTypeOtherMouseUp = 26,
  NSEventTypeOtherMouseDragged = 27,
  NSEventTypeGesture = 29,
  NSEventTypeMagnify = 30,
  NSEventTypeSwipe = 31,
  NSEventTypeRotate = 18,
  NSEventTypeBeginGesture = 19,
  NSEventTypeEndGesture = 20,
  NSEventTypeSmartMagnify = 32,
  NSEventTypeQuickLook = 33,
  NSEventTypePressure = 34,
  NSEventTypeDirectTouch = 37,
  NSEventTypeChangeMode = 38,
};

using NSEventMask = std::uint64_t;
inline constexpr NSEventMask NSEventMaskFromType(NSEventType type) { return 1ull << type; }
inline constexpr NSEventMask NSEventMaskAny = ~0ull;
inline constexpr NSEventMask NSEventMaskKeyDown = 1ull << NSEventTypeKeyDown;
inline constexpr NSEventMask NSEventMaskKeyUp = 1ull << NSEventTypeKeyUp;
inline constexpr NSEventMask NSEventMaskFlagsChanged = 1ull << NSEventTypeFlagsChanged;
inline constexpr NSEventMask NSEventMaskLeftMouseDown = 1ull << NSEventTypeLeftMouseDown;
inline constexpr NSEventMask NSEventMaskLeftMouseUp = 1ull << NSEventTypeLeftMouseUp;
inline constexpr NSEventMask NSEventMaskMouseMoved = 1ull << NSEventTypeMouseMoved;
inline constexpr NSEventMask NSEventMaskScrollWheel = 1ull << NSEventTypeScrollWheel;

using NSEventModifierFlags = NSUInteger;
inline constexpr NSEventModifierFlags NSEventModifierFlagCapsLock = 1 << 16;
inline constexpr NSEventModifierFlags NSEventModifierFlagShift = 1 << 17;
inline constexpr NSEventModifierFlags NSEventModifierFlagControl = 1 << 18;
inline constexpr NSEventModifierFlags NSEventModifierFlagOption = 1 << 19;
inline constexpr NSEventModifierFlags NSEventModifierFlagCommand = 1 << 20;
inline constexpr NSEventModifierFlags NSEventModifierFlagNumericPad = 1 << 21;
inline constexpr NSEventModifierFlags NSEventModifierFlagHelp = 1 << 22;
inline constexpr NSEventModifierFlags NSEventModifierFlagFunction = 1 << 23;
inline constexpr NSEventModifierFlags NSEventModifierFlagDeviceIndependentFlagsMask = 0xffff0000;

using NSEventPhase = NSUInteger;
inline constexpr NSEventPhase NSEventPhaseNone = 0;
inline constexpr NSEventPhase NSEventPhaseBegan = 1;
inline constexpr NSEventPhase NSEventPhaseStationary = 2;
inline constexpr NSEventPhase NSEventPhaseChanged = 4;
inline constexpr NSEventPhase NSEventPhaseEnded = 8;
inline constexpr NSEventPhase NSEventPhaseCancelled = 16;
inline constexpr NSEventPhase NSEventPhaseMayBegin = 32;

// AppKit's private-use characters for function keys.
enum : char32_t {
  NSUpArrowFunctionKey = 0xF700,
  NSDownArrowFunctionKey = 0xF701,
  NSLeftArrowFunctionKey = 0xF702,
  NSRightArrowFunctionKey = 0xF703,
  NSF1FunctionKey = 0xF704,
  NSInsertFunctionKey = 0xF727,
  NSDeleteFunctionKey = 0xF728,
  NSHomeFunctionKey = 0xF729,
  NSEndFunctionKey = 0xF72B,
  NSPageUpFunctionKey = 0xF72C,
  NSPageDownFunctionKey = 0xF72D,
  NSHelpFunctionKey = 0xF746,
};

class NSEvent : public NSObject {
  APPLE_CLASS(NSEvent)
 public:
  // Everything an event carries; fields that do not apply to a type stay at their defaults.
  struct Fields {
    NSEventType type = NSEventTypeApplicationDefined;
    NSEventModifierFlags modifierFlags = 0;
    NSPoint locationInWindow;
    double timestamp = 0;
    NSInteger windowNumber = 0;
    NSInteger clickCount = 0;
    NSInteger buttonNumber = 0;
    std::uint16_t keyCode = 0;
    NSString characters;
    NSString charactersIgnoringModifiers;
    bool isARepeat = false;
    CGFloat scrollingDeltaX = 0, scrollingDeltaY = 0;
    bool hasPreciseScrollingDeltas = false;
    CGFloat deltaX = 0, deltaY = 0;
    NSEventPhase phase = NSEventPhaseNone;
    NSEventPhase momentumPhase = NSEventPhaseNone;
    CGFloat magnification = 0;
    float pressure = 0;
    NSInteger stage = 0;
  };
  explicit NSEvent(Fields f) : f_(std::move(f)) {}

  static Ref<NSEvent>
  mouseEventWithType_location_modifierFlags_timestamp_windowNumber_context_eventNumber_clickCount_pressure(
      NSEventType type, NSPoint location, NSEventModifierFlags flags, double timestamp,
      NSInteger window_number, id context, NSInteger event_number, NSInteger click_count,
      float pressure);
  static Ref<NSEvent>
  keyEventWithType_location_modifierFlags_timestamp_windowNumber_context_characters_charactersIgnoringModifiers_isARepeat_keyCode(
      NSEventType type, NSPoint location, NSEventModifierFlags flags, double timestamp,
      NSInteger window_number, id context, const NSString& characters,
      const NSString& characters_ignoring_modifiers, bool is_repeat, std::uint16_t key_code);

  NSEventType type() const { return f_.type; }
  NSEventModifierFlags modifierFlags() const { return f_.modifierFlags; }
  NSPoint locationInWindow() const { return f_.locationInWindow; }
  double timestamp() const { return f_.timestamp; }
  NSInteger windowNumber() const { return f_.windowNumber; }
  // The window with windowNumber, when it is still open.
  NSWindow* window() const;
  NSInteger clickCount() const { return f_.clickCount; }
  NSInteger buttonNumber() const { return f_.buttonNumber; }
  std::uint16_t keyCode() const { return f_.keyCode; }
  const NSString& characters() const { return f_.characters; }
  const NSString& charactersIgnoringModifiers() const { return f_.charactersIgnoringModifiers; }
  // What the key types under the current keyboard layout with `modifiers` held instead of the
  // event's own (a layout's Command map, e.g. Latin letters on a Cyrillic layout); empty for
  // events that are not keys.
  NSString charactersByApplyingModifiers(NSEventModifierFlags modifiers) const;
  bool isARepeat() const { return f_.isARepeat; }
  CGFloat scrollingDeltaX() const { return f_.scrollingDeltaX; }
  CGFloat scrollingDeltaY() const { return f_.scrollingDeltaY; }
  bool hasPreciseScrollingDeltas() const { return f_.hasPreciseScrollingDeltas; }
  CGFloat deltaX() const { return f_.deltaX; }
  CGFloat deltaY() const { return f_.deltaY; }
  NSEventPhase phase() const { return f_.phase; }
  NSEventPhase momentumPhase() const { return f_.momentumPhase; }
  CGFloat magnification() const { return f_.magnification; }
  float pressure() const { return f_.pressure; }
  NSInteger stage() const { return f_.stage; }
  // The tracking area of an entered or exited event.
  NSTrackingArea* trackingArea() const { return tracking_area_; }
  const Fields& fields() const { return f_; }

  // Class state: the pointer in screen coordinates, the buttons held (bit 0 left, 1 right, 2
  // middle, ...) and the modifier keys held. Kept up to date by NSApplication's sendEvent:.
  static NSPoint mouseLocation();
  static NSUInteger pressedMouseButtons();
  // Apple's class property modifierFlags (a C++ name of its own: the instance one is taken).
  static NSEventModifierFlags classModifierFlags();
  static double doubleClickInterval() { return 0.5; }

  // Local monitors (NSApplication keeps them; these are Apple's class entry points).
  static Ref<NSObject> addLocalMonitorForEventsMatchingMask_handler(
      NSEventMask mask, std::function<NSEvent*(NSEvent*)> handler);
  static void removeMonitor(NSObject* monitor);

  // A copy of this event with another type (used for synthesized entered/exited events).
  Ref<NSEvent> with_type(NSEventType type, NSTrackingArea* area) const;

 private:
  Fields f_;
  NSTrackingArea* tracking_area_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Responders

class NSResponder : public NSObject {
  APPLE_CLASS(NSResponder)
 public:
  virtual NSResponder* nextResponder() const { return next_responder_.lock().get(); }
  void setNextResponder(NSResponder* r) { next_responder_ = r; }

  virtual bool acceptsFirstResponder() { return false; }
  virtual bool becomeFirstResponder() { return true; }
  virtual bool resignFirstResponder() { return true; }

  // Each passes the event up the responder chain unless a subclass handles it.
  virtual void mouseDown(NSEvent* e);
  virtual void mouseUp(NSEvent* e);
  virtual void rightMouseDown(NSEvent* e);
  virtual void rightMouseUp(NSEvent* e);
  virtual void otherMouseDown(NSEvent* e);
  virtual void otherMouseUp(NSEvent* e);
  virtual void mouseMoved(NSEvent* e);
  virtual void mouseDragged(NSEvent* e);
  virtual void rightMouseDragged(NSEvent* e);
  virtual void otherMouseDragged(NSEvent* e);
  virtual void mouseEntered(NSEvent* e);
  virtual void mouseExited(NSEvent* e);
  virtual void scrollWheel(NSEvent* e);
  virtual void magnifyWithEvent(NSEvent* e);
  virtual void pressureChangeWithEvent(NSEvent* e);
  virtual void swipeWithEvent(NSEvent* e);
  virtual void flagsChanged(NSEvent* e);
  virtual void keyDown(NSEvent* e);
  virtual void keyUp(NSEvent* e);
  virtual bool performKeyEquivalent(NSEvent* e) { return false; }

  // Performs an action message when this object answers it: a C++ subclass overrides
  // perform_action for the actions it implements; methods added at run time are called too.
  virtual bool tryToPerform_with(SEL action, id sender);
  virtual bool perform_action(SEL action, id sender);

  // Sends the event to the method its type names (mouseDown:, keyDown:, ...).
  void dispatch_event(NSEvent* e);

 private:
  WeakRef<NSResponder> next_responder_;
};

// ---------------------------------------------------------------------------------------------
// Appearance and colour

using NSAppearanceName = NSString;
inline const NSAppearanceName NSAppearanceNameAqua = "NSAppearanceNameAqua";
inline const NSAppearanceName NSAppearanceNameDarkAqua = "NSAppearanceNameDarkAqua";
inline const NSAppearanceName NSAppearanceNameVibrantLight = "NSAppearanceNameVibrantLight";
inline const NSAppearanceName NSAppearanceNameVibrantDark = "NSAppearanceNameVibrantDark";
inline const NSAppearanceName NSAppearanceNameAccessibilityHighContrastAqua =
    "NSAppearanceNameAccessibilityHighContrastAqua";

class NSAppearance : public NSObject {
  APPLE_CLASS(NSAppearance)
 public:
  explicit NSAppearance(NSAppearanceName name) : name_(std::move(name)) {}
  // Null for names AppKit does not know.
  static NSAppearance* appearanceNamed(const NSAppearanceName& name);
  const NSAppearanceName& name() const { return name_; }

 private:
  NSAppearanceName name_;
};

class NSColor : public NSObject {
  APPLE_CLASS(NSColor)
 public:
  NSColor(CGFloat r, CGFloat g, CGFloat b, CGFloat a) : r_(r), g_(g), b_(b), a_(a) {}
  static Ref<NSColor> colorWithSRGBRed_green_blue_alpha(CGFloat r, CGFloat g, CGFloat b, CGFloat a);
  static Ref<NSColor> clearColor() { return colorWithSRGBRed_green_blue_alpha(0, 0, 0, 0); }
  static Ref<NSColor> windowBackgroundColor() {
    return colorWithSRGBRed_green_blue_alpha(0.93, 0.93, 0.93, 1);
  }
  CGFloat redComponent() const { return r_; }
  CGFloat greenComponent() const { return g_; }
  CGFloat blueComponent() const { return b_; }
  CGFloat alphaComponent() const { return a_; }
  std::string description() const override;

 private:
  CGFloat r_, g_, b_, a_;
};

// ---------------------------------------------------------------------------------------------
// Screens

class NSScreen : public NSObject {
  APPLE_CLASS(NSScreen)
 public:
  struct Spec {
    NSRect frame;
    NSRect visibleFrame;
    CGFloat backingScaleFactor = 1;
    std::uint32_t number = 1;  // "NSScreenNumber", the CoreGraphics display id
    NSInteger maximumFramesPerSecond = 60;
    std::string localizedName = "Built-in Display";
  };
  explicit NSScreen(Spec s) : s_(std::move(s)) {}

  // The first screen holds the menu bar; its bottom-left corner is the origin of global
  // coordinates.
  static std::vector<Ref<NSScreen>> screens();
  // The screen of the key window, else the first.
  static NSScreen* mainScreen();

  NSRect frame() const { return s_.frame; }
  NSRect visibleFrame() const { return s_.visibleFrame; }
  CGFloat backingScaleFactor() const { return s_.backingScaleFactor; }
  NSDictionary deviceDescription() const;
  NSInteger maximumFramesPerSecond() const { return s_.maximumFramesPerSecond; }
  const std::string& localizedName() const { return s_.localizedName; }
  const Spec& spec() const { return s_; }

 private:
  Spec s_;
};

inline const NSString NSApplicationDidChangeScreenParametersNotification =
    "NSApplicationDidChangeScreenParametersNotification";

// ---------------------------------------------------------------------------------------------
// Cursors

class NSCursor : public NSObject {
  APPLE_CLASS(NSCursor)
 public:
  explicit NSCursor(std::string name) : name_(std::move(name)) {}
  static NSCursor* arrowCursor();
  static NSCursor* IBeamCursor();
  static NSCursor* crosshairCursor();
  static NSCursor* closedHandCursor();
  static NSCursor* openHandCursor();
  static NSCursor* pointingHandCursor();
  static NSCursor* resizeLeftCursor();
  static NSCursor* resizeRightCursor();
  static NSCursor* resizeLeftRightCursor();
  static NSCursor* resizeUpCursor();
  static NSCursor* resizeDownCursor();
  static NSCursor* resizeUpDownCursor();
  static NSCursor* _windowResizeNorthWestSouthEastCursor();
  static NSCursor* _windowResizeNorthEastSouthWestCursor();
  static NSCursor* IBeamCursorForVerticalLayout();
  static NSCursor* operationNotAllowedCursor();
  static NSCursor* dragLinkCursor();
  static NSCursor* dragCopyCursor();
  static NSCursor* contextualMenuCursor();
  static NSCursor* disappearingItemCursor();
  static NSCursor* currentCursor();
  static void hide();
  static void unhide();
  static void setHiddenUntilMouseMoves(bool hidden);

  void set();
  void push();
  static void pop();
  // The class method's name without "Cursor" ("arrow", "IBeam", ...).
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// ---------------------------------------------------------------------------------------------
// Views

inline constexpr NSUInteger NSTrackingMouseEnteredAndExited = 0x01;
inline constexpr NSUInteger NSTrackingMouseMoved = 0x02;
inline constexpr NSUInteger NSTrackingCursorUpdate = 0x04;
inline constexpr NSUInteger NSTrackingActiveWhenFirstResponder = 0x10;
inline constexpr NSUInteger NSTrackingActiveInKeyWindow = 0x20;
inline constexpr NSUInteger NSTrackingActiveInActiveApp = 0x40;
inline constexpr NSUInteger NSTrackingActiveAlways = 0x80;
inline constexpr NSUInteger NSTrackingAssumeInside = 0x100;
inline constexpr NSUInteger NSTrackingInVisibleRect = 0x200;
inline constexpr NSUInteger NSTrackingEnabledDuringMouseDrag = 0x400;

class NSTrackingArea : public NSObject {
  APPLE_CLASS(NSTrackingArea)
 public:
  NSTrackingArea(NSRect rect, NSUInteger options, NSResponder* owner, id user_info);
  NSRect rect() const { return rect_; }
  NSUInteger options() const { return options_; }
  NSResponder* owner() const { return owner_.lock().get(); }

 private:
  friend class NSWindow;
  NSRect rect_;
  NSUInteger options_;
  WeakRef<NSResponder> owner_;
  Ref<NSObject> user_info_;
  bool inside_ = false;
};

inline constexpr NSUInteger NSViewWidthSizable = 2;
inline constexpr NSInteger NSViewLayerContentsRedrawDuringViewResize = 2;
inline constexpr NSUInteger NSViewHeightSizable = 16;

enum NSWindowOrderingMode : NSInteger { NSWindowBelow = -1, NSWindowOut = 0, NSWindowAbove = 1 };

// The text-input client protocol; a view that implements it gets an inputContext.
class NSTextInputClient {
 public:
  virtual ~NSTextInputClient() = default;
  // `string` is an NSAttributedString (its string is the text) or nil.
  virtual void insertText_replacementRange(id string, NSRange replacement) = 0;
  virtual void doCommandBySelector(SEL selector) = 0;
  virtual void setMarkedText_selectedRange_replacementRange(id string, NSRange selected,
                                                            NSRange replacement) = 0;
  virtual void unmarkText() = 0;
  virtual NSRange selectedRange() = 0;
  virtual NSRange markedRange() = 0;
  virtual bool hasMarkedText() = 0;
  virtual id attributedSubstringForProposedRange_actualRange(NSRange range, NSRange* actual) = 0;
  virtual std::vector<NSString> validAttributesForMarkedText() = 0;
  virtual NSRect firstRectForCharacterRange_actualRange(NSRange range, NSRange* actual) = 0;
  virtual NSUInteger characterIndexForPoint(NSPoint point) = 0;
};

class NSAttributedString : public NSObject {
  APPLE_CLASS(NSAttributedString)
 public:
  explicit NSAttributedString(NSString s) : s_(std::move(s)) {}
  static Ref<NSAttributedString> initWithString(const NSString& s) {
    return make<NSAttributedString>(s);
  }
  const NSString& string() const { return s_; }
  NSUInteger length() const { return s_.length(); }

 private:
  NSString s_;
};

struct NSDraggingItem;
class NSDraggingSession;

// The source protocol of an outgoing drag.
using NSDragOperation = NSUInteger;
inline constexpr NSDragOperation NSDragOperationNone = 0;
inline constexpr NSDragOperation NSDragOperationCopy = 1;
inline constexpr NSDragOperation NSDragOperationLink = 2;
inline constexpr NSDragOperation NSDragOperationGeneric = 4;
inline constexpr NSDragOperation NSDragOperationMove = 16;
inline constexpr NSDragOperation NSDragOperationEvery = ~0ull;
using NSDraggingContext = NSInteger;
inline constexpr NSDraggingContext NSDraggingContextOutsideApplication = 0;
inline constexpr NSDraggingContext NSDraggingContextWithinApplication = 1;

class NSDraggingSource {
 public:
  virtual ~NSDraggingSource() = default;
  virtual NSDragOperation draggingSession_sourceOperationMaskForDraggingContext(
      NSDraggingSession* session, NSDraggingContext context) = 0;
  virtual void draggingSession_endedAtPoint_operation(NSDraggingSession* session, NSPoint point,
                                                      NSDragOperation operation) {}
};

using NSDraggingImageComponentKey = NSString;
inline const NSDraggingImageComponentKey NSDraggingImageComponentIconKey = "icon";
inline const NSDraggingImageComponentKey NSDraggingImageComponentLabelKey = "label";

class NSImage : public NSObject {
  APPLE_CLASS(NSImage)
 public:
  explicit NSImage(std::string name, NSSize size = {32, 32})
      : name_(std::move(name)), size_(size) {}
  const std::string& name() const { return name_; }
  NSSize size() const { return size_; }
  void setSize(NSSize s) { size_ = s; }

 private:
  std::string name_;
  NSSize size_;
};

class NSDraggingImageComponent : public NSObject {
  APPLE_CLASS(NSDraggingImageComponent)
 public:
  explicit NSDraggingImageComponent(NSDraggingImageComponentKey key) : key_(std::move(key)) {}
  static Ref<NSDraggingImageComponent> draggingImageComponentWithKey(
      const NSDraggingImageComponentKey& key) {
    return make<NSDraggingImageComponent>(key);
  }
  const NSDraggingImageComponentKey& key() const { return key_; }
  NSImage* contents() const { return contents_.get(); }
  void setContents(NSImage* image) { contents_ = Ref<NSImage>(image); }
  NSRect frame() const { return frame_; }
  void setFrame(NSRect r) { frame_ = r; }

 private:
  NSDraggingImageComponentKey key_;
  Ref<NSImage> contents_;
  NSRect frame_;
};

struct NSDraggingItem {
  // What goes on the pasteboard: here a file URL.
  NSURL pasteboardWriter;
  NSRect draggingFrame;
  std::function<std::vector<Ref<NSDraggingImageComponent>>()> imageComponentsProvider;
  std::vector<Ref<NSDraggingImageComponent>> imageComponents() const {
    return imageComponentsProvider ? imageComponentsProvider()
                                   : std::vector<Ref<NSDraggingImageComponent>>{};
  }
};

class NSDraggingSession : public NSObject {
  APPLE_CLASS(NSDraggingSession)
 public:
  std::vector<NSDraggingItem> items;
  Ref<NSEvent> event;
  NSObject* source_object = nullptr;
  NSDraggingSource* source = nullptr;
};

class NSView : public NSResponder {
  APPLE_CLASS(NSView)
 public:
  NSView();
  explicit NSView(NSRect frame);
  // Sets the frame of a view made by class_createInstance (initWithFrame:).
  virtual NSView* initWithFrame(NSRect frame);

  NSRect frame() const { return frame_; }
  NSRect bounds() const { return NSMakeRect(0, 0, frame_.size.width, frame_.size.height); }
  virtual void setFrame(NSRect frame);
  virtual void setFrameSize(NSSize size);
  virtual void setFrameOrigin(NSPoint origin);
  bool isHidden() const { return hidden_; }
  virtual void setHidden(bool hidden);
  // Width- and height-sizable views follow their superview's size changes.
  NSUInteger autoresizingMask() const { return autoresizing_mask_; }
  void setAutoresizingMask(NSUInteger mask);
  NSView* superview() const { return superview_; }
  const std::vector<Ref<NSView>>& subviews() const { return subviews_; }
  NSWindow* window() const { return window_; }
  void addSubview(NSView* view);
  void addSubview_positioned_relativeTo(NSView* view, NSWindowOrderingMode place, NSView* other);
  void removeFromSuperview();
  // The deepest visible view under `point` (in the superview's coordinates), or null.
  virtual NSView* hitTest(NSPoint point);
  // Between this view and `view` (null: the window's content coordinates).
  NSPoint convertPoint_fromView(NSPoint point, const NSView* view) const;
  NSPoint convertPoint_toView(NSPoint point, const NSView* view) const;
  NSRect visibleRect() const { return bounds(); }
  bool isDescendantOf(const NSView* view) const;

  // Layers: a layer-backed view gets makeBackingLayer's layer, with the view as the layer's
  // delegate when the view is a CALayerDelegate. setNeedsDisplay: YES makes the next display
  // pass call the delegate's displayLayer: (or updateLayer when the class does not answer
  // displayLayer:). A Metal layer's presented drawables become the window's frame (presenter).
  bool wantsLayer() const { return wants_layer_; }
  void setWantsLayer(bool wants);
  // Recorded only: the stand-in draws at the backing scale whatever they say.
  bool wantsBestResolutionOpenGLSurface() const { return best_resolution_; }
  void setWantsBestResolutionOpenGLSurface(bool wants);
  NSInteger layerContentsRedrawPolicy() const { return redraw_policy_; }
  void setLayerContentsRedrawPolicy(NSInteger policy);
  CALayer* layer() const { return layer_.get(); }
  void setLayer(CALayer* layer);
  virtual Ref<CALayer> makeBackingLayer();
  bool needsDisplay() const { return needs_display_; }
  void setNeedsDisplay(bool needs);
  virtual void updateLayer() {}
  virtual bool wantsUpdateLayer() { return false; }
  // Runs the display pass for this view and its subviews now.
  void displayIfNeeded();

  // Tracking areas and cursor rectangles.
  void addTrackingArea(NSTrackingArea* area);
  void removeTrackingArea(NSTrackingArea* area);
  const std::vector<Ref<NSTrackingArea>>& trackingAreas() const { return tracking_areas_; }
  virtual void updateTrackingAreas();
  virtual void resetCursorRects() {}
  void discardCursorRects() { cursor_rects_.clear(); }
  void addCursorRect_cursor(NSRect rect, NSCursor* cursor);
  struct CursorRect {
    NSRect rect;
    Ref<NSCursor> cursor;
  };
  const std::vector<CursorRect>& cursor_rects() const { return cursor_rects_; }

  // The view's input context: one per view whose class implements NSTextInputClient.
  virtual NSTextInputContext* inputContext();

  virtual bool acceptsFirstMouse(NSEvent* e) { return false; }
  // AppKit's private question to views under a full-size title bar: the part of the view (in
  // its own coordinates) where a press moves the window. Empty by default.
  virtual NSRect _opaqueRectForWindowMoveWhenInTitlebar() { return NSZeroRect; }
  virtual void viewDidChangeBackingProperties() {}
  virtual void viewDidChangeEffectiveAppearance() {}
  virtual void viewDidMoveToWindow() {}
  NSAppearance* appearance() const { return appearance_.get(); }
  void setAppearance(NSAppearance* a);
  NSAppearance* effectiveAppearance() const;

  // Starts an outgoing drag; the session ends when control::end_drag_session says so.
  Ref<NSDraggingSession> beginDraggingSessionWithItems_event_source(
      std::vector<NSDraggingItem> items, NSEvent* event, NSObject* source);
  void registerForDraggedTypes(std::vector<NSString> types) { dragged_types_ = std::move(types); }

  NSResponder* nextResponder() const override;

 protected:
  void dealloc() override;

 private:
  friend class NSWindow;
  void set_window(NSWindow* w);
  void attach_layer(Ref<CALayer> layer);

 public:
  // Tell this view and its subviews (that have no appearance of their own) of a change.
  void notify_backing_change();
  void notify_appearance_change();

 private:
  NSRect frame_;
  bool hidden_ = false;
  bool fills_superview_ = false;  // follows its superview's size (title-bar views)
  NSUInteger autoresizing_mask_ = 0;
  NSView* superview_ = nullptr;
  NSWindow* window_ = nullptr;
  std::vector<Ref<NSView>> subviews_;
  bool wants_layer_ = false;
  bool best_resolution_ = false;
  NSInteger redraw_policy_ = 1;  // NSViewLayerContentsRedrawOnSetNeedsDisplay
  Ref<CALayer> layer_;
  bool needs_display_ = false;
  std::vector<Ref<NSTrackingArea>> tracking_areas_;
  std::vector<CursorRect> cursor_rects_;
  Ref<NSTextInputContext> input_context_;
  Ref<NSAppearance> appearance_;
  std::vector<NSString> dragged_types_;
};

using NSVisualEffectMaterial = NSInteger;
inline constexpr NSVisualEffectMaterial NSVisualEffectMaterialUnderWindowBackground = 21;
using NSVisualEffectBlendingMode = NSInteger;
inline constexpr NSVisualEffectBlendingMode NSVisualEffectBlendingModeBehindWindow = 0;
inline constexpr NSVisualEffectBlendingMode NSVisualEffectBlendingModeWithinWindow = 1;
using NSVisualEffectState = NSInteger;
inline constexpr NSVisualEffectState NSVisualEffectStateFollowsWindowActiveState = 0;
inline constexpr NSVisualEffectState NSVisualEffectStateActive = 1;
inline constexpr NSVisualEffectState NSVisualEffectStateInactive = 2;

class NSVisualEffectView : public NSView {
  APPLE_CLASS(NSVisualEffectView)
 public:
  using NSView::NSView;
  NSVisualEffectMaterial material() const { return material_; }
  void setMaterial(NSVisualEffectMaterial m);
  NSVisualEffectBlendingMode blendingMode() const { return blending_; }
  void setBlendingMode(NSVisualEffectBlendingMode m);
  NSVisualEffectState state() const { return state_; }
  void setState(NSVisualEffectState s);

 private:
  NSVisualEffectMaterial material_ = 0;
  NSVisualEffectBlendingMode blending_ = NSVisualEffectBlendingModeWithinWindow;
  NSVisualEffectState state_ = NSVisualEffectStateFollowsWindowActiveState;
};

// A button; the window's standard buttons are these. A click sends the action to the target
// (nil: along the responder chain).
class NSButton : public NSView {
  APPLE_CLASS(NSButton)
 public:
  using NSView::NSView;
  SEL action() const { return action_; }
  void setAction(SEL a) { action_ = a; }
  NSObject* target() const { return target_.lock().get(); }
  void setTarget(NSObject* t) { target_ = t; }
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool e) { enabled_ = e; }
  void performClick(id sender);
  void mouseDown(NSEvent* e) override;
  void mouseUp(NSEvent* e) override;
  bool pressed() const { return pressed_; }
  NSInteger tag() const { return tag_; }
  void setTag(NSInteger t);
  const NSString& keyEquivalent() const { return key_equivalent_; }
  void setKeyEquivalent(const NSString& k);
  const NSString& title() const { return title_; }
  void setTitle(const NSString& t) { title_ = t; }

 private:
  SEL action_;
  WeakRef<NSObject> target_;
  bool enabled_ = true;
  bool pressed_ = false;
  NSInteger tag_ = 0;
  NSString key_equivalent_, title_;
};

class NSViewController : public NSObject {
  APPLE_CLASS(NSViewController)
 public:
  NSView* view() const { return view_.get(); }
  void setView(NSView* v) { view_ = Ref<NSView>(v); }

 private:
  Ref<NSView> view_;
};

class NSTitlebarAccessoryViewController : public NSViewController {
  APPLE_CLASS(NSTitlebarAccessoryViewController)
};

class NSScroller : public NSObject {
  APPLE_CLASS(NSScroller)
 public:
  static NSInteger preferredScrollerStyle();  // 0 legacy, 1 overlay
};

// ---------------------------------------------------------------------------------------------
// Windows

using NSWindowStyleMask = NSUInteger;
inline constexpr NSWindowStyleMask NSWindowStyleMaskBorderless = 0;
inline constexpr NSWindowStyleMask NSWindowStyleMaskTitled = 1 << 0;
inline constexpr NSWindowStyleMask NSWindowStyleMaskClosable = 1 << 1;
inline constexpr NSWindowStyleMask NSWindowStyleMaskMiniaturizable = 1 << 2;
inline constexpr NSWindowStyleMask NSWindowStyleMaskResizable = 1 << 3;
inline constexpr NSWindowStyleMask NSWindowStyleMaskUtilityWindow = 1 << 4;
inline constexpr NSWindowStyleMask NSWindowStyleMaskDocModalWindow = 1 << 6;
inline constexpr NSWindowStyleMask NSWindowStyleMaskNonactivatingPanel = 1 << 7;
inline constexpr NSWindowStyleMask NSWindowStyleMaskUnifiedTitleAndToolbar = 1 << 12;
inline constexpr NSWindowStyleMask NSWindowStyleMaskHUDWindow = 1 << 13;
inline constexpr NSWindowStyleMask NSWindowStyleMaskFullScreen = 1 << 14;
inline constexpr NSWindowStyleMask NSWindowStyleMaskFullSizeContentView = 1 << 15;

using NSBackingStoreType = NSUInteger;
inline constexpr NSBackingStoreType NSBackingStoreBuffered = 2;

using NSWindowLevel = NSInteger;
inline constexpr NSWindowLevel NSNormalWindowLevel = 0;
inline constexpr NSWindowLevel NSFloatingWindowLevel = 3;
inline constexpr NSWindowLevel NSModalPanelWindowLevel = 8;
inline constexpr NSWindowLevel NSPopUpMenuWindowLevel = 101;
inline constexpr NSWindowLevel NSScreenSaverWindowLevel = 1000;

using NSWindowCollectionBehavior = NSUInteger;
inline constexpr NSWindowCollectionBehavior NSWindowCollectionBehaviorCanJoinAllSpaces = 1 << 0;
inline constexpr NSWindowCollectionBehavior NSWindowCollectionBehaviorMoveToActiveSpace = 1 << 1;
inline constexpr NSWindowCollectionBehavior NSWindowCollectionBehaviorFullScreenPrimary = 1 << 7;
inline constexpr NSWindowCollectionBehavior NSWindowCollectionBehaviorFullScreenAuxiliary = 1 << 8;
inline constexpr NSWindowCollectionBehavior NSWindowCollectionBehaviorFullScreenNone = 1 << 9;

using NSWindowOcclusionState = NSUInteger;
using NSWindowOcclusionState = NSUInteger;
inline constexpr NSWindowOcclusionState NSWindowOcclusionStateVisible = 1 << 1;

enum NSWindowButton : NSUInteger {
  NSWindowCloseButton = 0,
  NSWindowMiniaturizeButton = 1,
  NSWindowZoomButton = 2,
  NSWindowToolbarButton = 3,
  NSWindowDocumentIconButton = 4,
};

enum NSWindowTitleVisibility : NSInteger { NSWindowTitleVisible = 0, NSWindowTitleHidden = 1 };
enum NSWindowTabbingMode : NSInteger {
  NSWindowTabbingModeAutomatic = 0,
  NSWindowTabbingModePreferred = 1,
  NSWindowTabbingModeDisallowed = 2,
};
enum NSWindowAnimationBehavior : NSInteger {
  NSWindowAnimationBehaviorDefault = 0,
  NSWindowAnimationBehaviorNone = 2,
  NSWindowAnimationBehaviorDocumentWindow = 3,
  NSWindowAnimationBehaviorUtilityWindow = 4,
  NSWindowAnimationBehaviorAlertPanel = 5,
};

using NSModalResponse = NSInteger;
inline constexpr NSModalResponse NSModalResponseOK = 1;
inline constexpr NSModalResponse NSModalResponseCancel = 0;
inline constexpr NSModalResponse NSModalResponseStop = -1000;
inline constexpr NSModalResponse NSModalResponseAbort = -1001;
inline constexpr NSModalResponse NSAlertFirstButtonReturn = 1000;
inline constexpr NSModalResponse NSAlertSecondButtonReturn = 1001;
inline constexpr NSModalResponse NSAlertThirdButtonReturn = 1002;

// Height of a titled window's title bar above its content.
inline constexpr CGFloat kTitlebarHeight = base::window_frame::kTitleBarHeight;

// Window notification names, as posted on the default centre with the window as object.
inline const NSString NSWindowDidBecomeKeyNotification = "NSWindowDidBecomeKeyNotification";
inline const NSString NSWindowDidResignKeyNotification = "NSWindowDidResignKeyNotification";
inline const NSString NSWindowDidBecomeMainNotification = "NSWindowDidBecomeMainNotification";
inline const NSString NSWindowDidResignMainNotification = "NSWindowDidResignMainNotification";
inline const NSString NSWindowDidResizeNotification = "NSWindowDidResizeNotification";
inline const NSString NSWindowDidMoveNotification = "NSWindowDidMoveNotification";
inline const NSString NSWindowDidChangeScreenNotification = "NSWindowDidChangeScreenNotification";
inline const NSString NSWindowDidChangeBackingPropertiesNotification =
    "NSWindowDidChangeBackingPropertiesNotification";
inline const NSString NSWindowDidChangeOcclusionStateNotification =
    "NSWindowDidChangeOcclusionStateNotification";
inline const NSString NSWindowWillCloseNotification = "NSWindowWillCloseNotification";
inline const NSString NSWindowWillEnterFullScreenNotification =
    "NSWindowWillEnterFullScreenNotification";
inline const NSString NSWindowDidEnterFullScreenNotification =
    "NSWindowDidEnterFullScreenNotification";
inline const NSString NSWindowWillExitFullScreenNotification =
    "NSWindowWillExitFullScreenNotification";
inline const NSString NSWindowDidExitFullScreenNotification =
    "NSWindowDidExitFullScreenNotification";
inline const NSString NSWindowDidMiniaturizeNotification = "NSWindowDidMiniaturizeNotification";
inline const NSString NSWindowDidDeminiaturizeNotification = "NSWindowDidDeminiaturizeNotification";

// The window delegate protocol. AppKit calls a method only when the delegate's class answers
// its selector.
class NSWindowDelegate {
 public:
  virtual ~NSWindowDelegate() = default;
  virtual bool windowShouldClose(NSWindow* sender) { return true; }
  virtual void windowWillClose(NSNotification* n) {}
  virtual void windowDidResize(NSNotification* n) {}
  virtual void windowDidMove(NSNotification* n) {}
  virtual void windowDidChangeScreen(NSNotification* n) {}
  virtual void windowDidChangeBackingProperties(NSNotification* n) {}
  virtual void windowDidChangeOcclusionState(NSNotification* n) {}
  virtual void windowDidBecomeKey(NSNotification* n) {}
  virtual void windowDidResignKey(NSNotification* n) {}
  virtual void windowDidBecomeMain(NSNotification* n) {}
  virtual void windowDidResignMain(NSNotification* n) {}
  virtual void windowWillEnterFullScreen(NSNotification* n) {}
  virtual void windowDidEnterFullScreen(NSNotification* n) {}
  virtual void windowWillExitFullScreen(NSNotification* n) {}
  virtual void windowDidExitFullScreen(NSNotification* n) {}
  virtual void windowDidFailToExitFullScreen(NSWindow* window) {}
  virtual void windowDidMiniaturize(NSNotification* n) {}
  virtual void windowDidDeminiaturize(NSNotification* n) {}
};

// The dragging-destination protocol a window implements to accept drops.
class NSDraggingInfo;
class NSDraggingDestination {
 public:
  virtual ~NSDraggingDestination() = default;
  virtual NSDragOperation draggingEntered(NSDraggingInfo* info) { return NSDragOperationNone; }
  virtual NSDragOperation draggingUpdated(NSDraggingInfo* info) { return NSDragOperationNone; }
  virtual void draggingExited(NSDraggingInfo* info) {}
  virtual bool performDragOperation(NSDraggingInfo* info) { return false; }
  virtual void concludeDragOperation(NSDraggingInfo* info) {}
};

class NSPasteboard;
class NSDraggingInfo : public NSObject {
  APPLE_CLASS(NSDraggingInfo)
 public:
  NSDraggingInfo(NSPasteboard* pasteboard, NSPoint location, NSObject* source);
  NSPasteboard* draggingPasteboard() const { return pasteboard_.get(); }
  NSPoint draggingLocation() const { return location_; }
  void set_location(NSPoint p) { location_ = p; }
  NSObject* draggingSource() const { return source_; }

 private:
  Ref<NSPasteboard> pasteboard_;
  NSPoint location_;
  NSObject* source_;
};

class NSWindowTabGroup;

class NSWindow : public NSResponder {
  APPLE_CLASS(NSWindow)
 public:
  NSWindow();
  // Sets up a window made by class_createInstance or `make`; answers this.
  virtual NSWindow* initWithContentRect_styleMask_backing_defer_screen(NSRect content_rect,
                                                                       NSWindowStyleMask style,
                                                                       NSBackingStoreType backing,
                                                                       bool defer,
                                                                       NSScreen* screen);
  NSWindow* initWithContentRect_styleMask_backing_defer(NSRect content_rect,
                                                        NSWindowStyleMask style,
                                                        NSBackingStoreType backing, bool defer) {
    return initWithContentRect_styleMask_backing_defer_screen(content_rect, style, backing, defer,
                                                              nullptr);
  }

  // Frame and content
  NSRect frame() const { return frame_; }
  void setFrame_display(NSRect frame, bool display);
  void setFrame_display_animate(NSRect frame, bool display, bool animate) {
    setFrame_display(frame, display);
  }
  void setFrameOrigin(NSPoint origin);
  void setFrameTopLeftPoint(NSPoint point);
  void setContentSize(NSSize size);
  NSRect contentRectForFrameRect(NSRect frame) const;
  NSRect frameRectForContentRect(NSRect content) const;
  // The content area inside the title bar, in window coordinates.
  NSRect contentLayoutRect() const;
  NSView* contentView() const { return content_view_.get(); }
  void setContentView(NSView* view);
  NSSize minSize() const { return min_size_; }
  void setMinSize(NSSize s);
  void setContentMinSize(NSSize s);
  NSSize contentMinSize() const { return content_min_size_; }
  NSPoint convertPointToScreen(NSPoint p) const;
  NSPoint convertPointFromScreen(NSPoint p) const;
  NSRect convertRectToScreen(NSRect r) const;
  NSPoint mouseLocationOutsideOfEventStream() const;

  NSWindowStyleMask styleMask() const { return style_; }
  void setStyleMask(NSWindowStyleMask style);
  NSWindowLevel level() const { return level_; }
  void setLevel(NSWindowLevel level);
  NSWindowCollectionBehavior collectionBehavior() const { return collection_; }
  void setCollectionBehavior(NSWindowCollectionBehavior b);
  bool hidesOnDeactivate() const { return hides_on_deactivate_; }
  void setHidesOnDeactivate(bool h);
  NSWindowAnimationBehavior animationBehavior() const { return animation_; }
  void setAnimationBehavior(NSWindowAnimationBehavior b);
  bool isMovable() const { return movable_; }
  void setMovable(bool m);
  bool isMovableByWindowBackground() const { return movable_by_background_; }
  void setMovableByWindowBackground(bool m);
  bool acceptsMouseMovedEvents() const { return accepts_mouse_moved_; }
  void setAcceptsMouseMovedEvents(bool a);
  bool ignoresMouseEvents() const { return ignores_mouse_; }
  void setIgnoresMouseEvents(bool i);
  const NSString& title() const { return title_; }
  void setTitle(const NSString& title);
  bool isDocumentEdited() const { return edited_; }
  void setDocumentEdited(bool edited);
  const NSString& representedFilename() const { return represented_filename_; }
  void setRepresentedFilename(const NSString& path);
  bool titlebarAppearsTransparent() const { return titlebar_transparent_; }
  void setTitlebarAppearsTransparent(bool t);
  NSWindowTitleVisibility titleVisibility() const { return title_visibility_; }
  void setTitleVisibility(NSWindowTitleVisibility v);
  bool hasShadow() const { return shadow_; }
  void setHasShadow(bool s);
  bool isOpaque() const { return opaque_; }
  void setOpaque(bool o);
  NSColor* backgroundColor() const { return background_.get(); }
  void setBackgroundColor(NSColor* c);
  CGFloat alphaValue() const { return alpha_; }
  void setAlphaValue(CGFloat a);
  NSAppearance* appearance() const { return appearance_.get(); }
  void setAppearance(NSAppearance* a);
  NSAppearance* effectiveAppearance() const;
  bool isReleasedWhenClosed() const { return released_when_closed_; }
  void setReleasedWhenClosed(bool r) { released_when_closed_ = r; }
  bool isRestorable() const { return restorable_; }
  void setRestorable(bool r) { restorable_ = r; }

  // Delegate (held weakly)
  NSObject* delegate() const { return delegate_.lock().get(); }
  void setDelegate(NSObject* delegate);

  // Tabs
  const NSString& tabbingIdentifier() const { return tabbing_identifier_; }
  void setTabbingIdentifier(const NSString& id);
  NSWindowTabbingMode tabbingMode() const { return tabbing_mode_; }
  void setTabbingMode(NSWindowTabbingMode m);
  static bool allowsAutomaticWindowTabbing();
  static void setAllowsAutomaticWindowTabbing(bool allow);
  // The windows of this window's tab group when it has more than one, else empty.
  std::vector<Ref<NSWindow>> tabbedWindows() const;
  NSWindowTabGroup* tabGroup();
  void addTabbedWindow_ordered(NSWindow* window, NSWindowOrderingMode mode);
  virtual void mergeAllWindows(id sender);
  virtual void moveTabToNewWindow(id sender);
  virtual void toggleTabBar(id sender);
  virtual void toggleTabOverview(id sender);
  virtual void selectNextTab(id sender);
  virtual void selectPreviousTab(id sender);

  // Sheets
  void beginSheet_completionHandler(NSWindow* sheet, std::function<void(NSModalResponse)> done);
  void endSheet(NSWindow* sheet) { endSheet_returnCode(sheet, NSModalResponseStop); }
  void endSheet_returnCode(NSWindow* sheet, NSModalResponse code);
  NSWindow* attachedSheet() const { return attached_sheet_.get(); }
  NSWindow* sheetParent() const { return sheet_parent_; }
  bool isSheet() const { return sheet_parent_ != nullptr; }

  // Visibility, key and main status, ordering
  bool isVisible() const { return visible_; }
  bool isKeyWindow() const;
  bool isMainWindow() const;
  virtual bool canBecomeKeyWindow();
  virtual bool canBecomeMainWindow();
  void makeKeyWindow();
  void makeMainWindow();
  virtual void becomeKeyWindow();
  virtual void resignKeyWindow();
  virtual void becomeMainWindow();
  virtual void resignMainWindow();
  void makeKeyAndOrderFront(id sender);
  void orderFront(id sender);
  void orderFrontRegardless();
  void orderBack(id sender);
  void orderOut(id sender);
  void orderWindow_relativeTo(NSWindowOrderingMode mode, NSInteger other_window_number);
  virtual void close();
  virtual void performClose(id sender);
  virtual void miniaturize(id sender);
  virtual void deminiaturize(id sender);
  void performMiniaturize(id sender) { miniaturize(sender); }
  bool isMiniaturized() const { return miniaturized_; }
  virtual void zoom(id sender);
  void performZoom(id sender) { zoom(sender); }
  bool isZoomed() const { return zoomed_; }
  virtual void toggleFullScreen(id sender);

  NSWindowOcclusionState occlusionState() const { return occlusion_; }
  NSScreen* screen() const;
  CGFloat backingScaleFactor() const;

  // Title bar
  NSButton* standardWindowButton(NSWindowButton which) const;
  virtual void addTitlebarAccessoryViewController(NSTitlebarAccessoryViewController* c);
  const std::vector<Ref<NSTitlebarAccessoryViewController>>& titlebarAccessoryViewControllers()
      const {
    return accessories_;
  }
  // Starts a window move that follows the pointer until the button goes up.
  void performWindowDragWithEvent(NSEvent* e);

  // Events and responders
  virtual void sendEvent(NSEvent* e);
  NSResponder* firstResponder() const { return first_responder_.lock().get(); }
  // The view that becomes first responder when the window is first shown.
  NSView* initialFirstResponder() const { return initial_first_responder_.lock().get(); }
  void setInitialFirstResponder(NSView* view);
  bool makeFirstResponder(NSResponder* r);
  void invalidateCursorRectsForView(NSView* view);
  void registerForDraggedTypes(std::vector<NSString> types);
  const std::vector<NSString>& registeredDraggedTypes() const { return dragged_types_; }
  bool performKeyEquivalent(NSEvent* e) override;
  bool perform_action(SEL action, id sender) override;
  NSResponder* nextResponder() const override;

  // Child windows move with their parent.
  void addChildWindow_ordered(NSWindow* child, NSWindowOrderingMode mode);
  void removeChildWindow(NSWindow* child);
  NSWindow* parentWindow() const { return parent_; }
  std::vector<Ref<NSWindow>> childWindows() const { return children_; }

  NSInteger windowNumber() const { return number_; }
  void display();
  void displayIfNeeded();

  // Restorable state: AppKit writes the frame ("NSWindowFrame", as "x y width height") and
  // whether the window is in full screen ("NSIsFullScreen"); restoring puts the frame back.
  virtual void encodeRestorableStateWithCoder(NSCoder* coder);
  virtual void restoreStateWithCoder(NSCoder* coder);

  // The container view of the standard buttons (their superview's superview).
  NSView* titlebar_container() const { return titlebar_container_.get(); }
  // The view everything of the window sits in (frame view): title bar and content.
  NSView* frame_view() const { return frame_view_.get(); }

 protected:
  void dealloc() override;

 private:
  friend class NSApplication;
  friend class NSView;
  friend class NSWindowTabGroup;
  friend struct appkit_internal::Access;
  void post(const NSString& name);
  // Tells the delegate (when it answers `selector`), then posts the notification.
  void notify(const NSString& name, const char* selector,
              void (NSWindowDelegate::*method)(NSNotification*));
  void apply_frame(NSRect frame, bool from_user);
  // A move from the pointer's screen point `at`: offered to the window system when `offer`
  // holds, else (or declined) the drags carry the window.
  void begin_move(NSPoint at, bool offer);
  // The style and minimum sizes as the window server's placement rules read them.
  base::window_frame::Style frame_style() const;
  void layout_frame_view();
  void set_visible(bool visible, bool front);
  void set_occlusion(NSWindowOcclusionState s);
  void update_tracking(NSEvent* e);
  void update_screen();
  void leave_tab_group();
  void finish_fullscreen(bool entering);
  NSView* hit_view(NSPoint location_in_window);
  bool in_titlebar_strip(NSPoint location_in_window) const;
  void make_standard_buttons();

  NSRect frame_;
  NSWindowStyleMask style_ = 0;
  NSWindowLevel level_ = NSNormalWindowLevel;
  NSWindowCollectionBehavior collection_ = 0;
  bool hides_on_deactivate_ = false;
  NSWindowAnimationBehavior animation_ = NSWindowAnimationBehaviorDefault;
  bool movable_ = true, movable_by_background_ = false;
  bool accepts_mouse_moved_ = false, ignores_mouse_ = false;
  NSString title_, represented_filename_;
  bool edited_ = false, titlebar_transparent_ = false;
  NSWindowTitleVisibility title_visibility_ = NSWindowTitleVisible;
  bool shadow_ = true, opaque_ = true;
  Ref<NSColor> background_;
  CGFloat alpha_ = 1;
  Ref<NSAppearance> appearance_;
  bool released_when_closed_ = true, restorable_ = true;
  NSSize min_size_, content_min_size_;
  WeakRef<NSObject> delegate_;
  NSString tabbing_identifier_;
  NSWindowTabbingMode tabbing_mode_ = NSWindowTabbingModeAutomatic;
  std::shared_ptr<std::vector<NSWindow*>> tab_group_;
  Ref<NSWindowTabGroup> tab_group_object_;
  bool tab_bar_visible_ = false;
  Ref<NSWindow> attached_sheet_;
  std::function<void(NSModalResponse)> sheet_done_;
  NSWindow* sheet_parent_ = nullptr;
  bool visible_ = false, miniaturized_ = false, zoomed_ = false, closed_ = false;
  NSRect user_frame_, fullscreen_saved_frame_;
  bool fullscreen_transition_ = false;
  NSWindowOcclusionState occlusion_ = 0;
  NSInteger screen_number_ = -1;
  CGFloat last_scale_ = 0;
  Ref<NSView> frame_view_, content_view_, titlebar_container_, titlebar_view_;
  Ref<NSButton> buttons_[3];
  std::vector<Ref<NSTitlebarAccessoryViewController>> accessories_;
  WeakRef<NSResponder> first_responder_;
  WeakRef<NSView> initial_first_responder_;
  WeakRef<NSView> mouse_down_view_;
  WeakRef<NSButton> pressed_button_;
  bool titlebar_drag_ = false;
  // The window system carries the window (the mover took the move) until the button goes up:
  // the drags meanwhile are its, not the views'.
  bool system_move_ = false;
  NSPoint drag_last_;  // the pointer on the screen at the move's last event
  std::vector<NSString> dragged_types_;
  NSWindow* parent_ = nullptr;
  std::vector<Ref<NSWindow>> children_;
  NSInteger number_ = 0;
};

class NSWindowTabGroup : public NSObject {
  APPLE_CLASS(NSWindowTabGroup)
 public:
  explicit NSWindowTabGroup(NSWindow* w) : window_(w) {}
  std::vector<Ref<NSWindow>> windows() const;
  bool isTabBarVisible() const { return window_ && window_->tab_bar_visible_; }
  bool isOverviewVisible() const { return overview_; }
  void setOverviewVisible(bool v) { overview_ = v; }
  NSWindow* selectedWindow() const { return window_; }

 private:
  friend class NSWindow;
  NSWindow* window_;
  bool overview_ = false;
};

class NSPanel : public NSWindow {
  APPLE_CLASS(NSPanel)
 public:
  bool isFloatingPanel() const { return level() == NSFloatingWindowLevel; }
  void setFloatingPanel(bool f) { setLevel(f ? NSFloatingWindowLevel : NSNormalWindowLevel); }
  bool becomesKeyOnlyIfNeeded() const { return key_only_if_needed_; }
  void setBecomesKeyOnlyIfNeeded(bool b) { key_only_if_needed_ = b; }
  bool worksWhenModal() const { return works_when_modal_; }
  void setWorksWhenModal(bool w) { works_when_modal_ = w; }

 private:
  bool key_only_if_needed_ = false, works_when_modal_ = false;
};

// ---------------------------------------------------------------------------------------------
// Menus

class NSMenuItem : public NSObject {
  APPLE_CLASS(NSMenuItem)
 public:
  NSMenuItem() = default;
  NSMenuItem(NSString title, SEL action, NSString key_equivalent)
      : title_(std::move(title)), action_(action), key_(std::move(key_equivalent)) {}
  static Ref<NSMenuItem> initWithTitle_action_keyEquivalent(const NSString& title, SEL action,
                                                            const NSString& key) {
    return make<NSMenuItem>(title, action, key);
  }
  static Ref<NSMenuItem> separatorItem();

  const NSString& title() const { return title_; }
  void setTitle(const NSString& t) { title_ = t; }
  SEL action() const { return action_; }
  void setAction(SEL a) { action_ = a; }
  NSObject* target() const { return target_.lock().get(); }
  void setTarget(NSObject* t) { target_ = t; }
  const NSString& keyEquivalent() const { return key_; }
  void setKeyEquivalent(const NSString& k) { key_ = k; }
  NSEventModifierFlags keyEquivalentModifierMask() const { return key_mask_; }
  void setKeyEquivalentModifierMask(NSEventModifierFlags m) { key_mask_ = m; }
  bool allowsAutomaticKeyEquivalentLocalization() const { return auto_localize_; }
  void setAllowsAutomaticKeyEquivalentLocalization(bool a) { auto_localize_ = a; }
  NSInteger tag() const { return tag_; }
  void setTag(NSInteger t) { tag_ = t; }
  NSInteger state() const { return state_; }
  void setState(NSInteger s) { state_ = s; }
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool e) { enabled_ = e; }
  bool isSeparatorItem() const { return separator_; }
  // A hidden item is not shown (nor picked) when its menu opens.
  bool isHidden() const { return hidden_; }
  void setHidden(bool hidden) { hidden_ = hidden; }
  NSMenu* submenu() const { return submenu_.get(); }
  void setSubmenu(NSMenu* m);
  NSMenu* menu() const { return menu_; }

 private:
  friend class NSMenu;
  NSString title_;
  SEL action_;
  WeakRef<NSObject> target_;
  NSString key_;
  NSEventModifierFlags key_mask_ = NSEventModifierFlagCommand;
  bool auto_localize_ = true;
  NSInteger tag_ = 0, state_ = 0;
  bool enabled_ = true, separator_ = false, hidden_ = false;
  Ref<NSMenu> submenu_;
  NSMenu* menu_ = nullptr;
};

// The menu delegate protocol.
class NSMenuDelegate {
 public:
  virtual ~NSMenuDelegate() = default;
  virtual void menuWillOpen(NSMenu* menu) {}
  virtual void menuDidClose(NSMenu* menu) {}
};

class NSMenu : public NSObject {
  APPLE_CLASS(NSMenu)
 public:
  NSMenu() = default;
  explicit NSMenu(NSString title) : title_(std::move(title)) {}
  static Ref<NSMenu> initWithTitle(const NSString& title) { return make<NSMenu>(title); }
  const NSString& title() const { return title_; }
  void addItem(NSMenuItem* item);
  void insertItem_atIndex(NSMenuItem* item, NSInteger index);
  void removeItem(NSMenuItem* item);
  void removeAllItems();
  const std::vector<Ref<NSMenuItem>>& itemArray() const { return items_; }
  NSInteger numberOfItems() const { return NSInteger(items_.size()); }
  NSMenuItem* itemAtIndex(NSInteger i) const;
  NSObject* delegate() const { return delegate_.lock().get(); }
  void setDelegate(NSObject* d) { delegate_ = d; }
  bool autoenablesItems() const { return autoenables_; }
  void setAutoenablesItems(bool a) { autoenables_ = a; }
  // Finds an enabled item whose key equivalent and modifiers match and sends its action.
  bool performKeyEquivalent(NSEvent* e);
  // Sends the item's action (to its target, or along the responder chain).
  void performActionForItemAtIndex(NSInteger index);
  // Shows the menu as a pop-up and waits for it to close: the pick comes from
  // control::script_menu_pick, else (with real windows) from the user in a pop-up window. Sends
  // the picked item's action; answers whether an item was picked.
  bool popUpMenuPositioningItem_atLocation_inView(NSMenuItem* item, NSPoint location, NSView* view);
  // Asks the delegate menuWillOpen: (as the menu bar does before showing the menu).
  void will_open();

 protected:
  void dealloc() override;

 private:
  NSString title_;
  std::vector<Ref<NSMenuItem>> items_;
  WeakRef<NSObject> delegate_;
  bool autoenables_ = true;
};

// ---------------------------------------------------------------------------------------------
// Text input

class NSTextInputContext : public NSObject {
  APPLE_CLASS(NSTextInputContext)
 public:
  explicit NSTextInputContext(NSView* client);
  static NSTextInputContext* currentInputContext();
  NSView* client() const { return client_; }
  // Lets the input method see the event; answers whether it consumed it.
  bool handleEvent(NSEvent* e);
  void activate();
  void deactivate();
  void discardMarkedText();
  void invalidateCharacterCoordinates();
  const NSString& selectedKeyboardInputSource() const;

 private:
  NSView* client_;
  std::string composing_;
};

// ---------------------------------------------------------------------------------------------
// Pasteboard

using NSPasteboardType = NSString;
inline const NSPasteboardType NSPasteboardTypeString = "public.utf8-plain-text";
inline const NSPasteboardType NSPasteboardTypePNG = "public.png";
inline const NSPasteboardType NSPasteboardTypeTIFF = "public.tiff";
inline const NSPasteboardType NSPasteboardTypeFileURL = "public.file-url";
inline const NSPasteboardType NSPasteboardTypeURL = "public.url";
inline const NSPasteboardType NSFilenamesPboardType = "NSFilenamesPboardType";
using NSPasteboardName = NSString;
inline const NSPasteboardName NSPasteboardNameGeneral = "Apple CFPasteboard general";
inline const NSPasteboardName NSPasteboardNameFind = "Apple CFPasteboard find";
inline const NSPasteboardName NSPasteboardNameDrag = "Apple CFPasteboard drag";

class NSPasteboard : public NSObject {
  APPLE_CLASS(NSPasteboard)
 public:
  explicit NSPasteboard(NSPasteboardName name) : name_(std::move(name)) {}
  static NSPasteboard* generalPasteboard();
  // The same object for the same name; any thread.
  static NSPasteboard* pasteboardWithName(const NSPasteboardName& name);
  // A private pasteboard (as a drag's).
  static Ref<NSPasteboard> pasteboardWithUniqueName();

  const NSPasteboardName& name() const { return name_; }
  // Empties the pasteboard; answers the new change count.
  NSInteger clearContents();
  NSInteger changeCount() const;
  std::vector<NSPasteboardType> types() const;
  bool setData_forType(const NSData& data, const NSPasteboardType& type);
  bool setString_forType(const NSString& s, const NSPasteboardType& type);
  // A property list of strings (NSFilenamesPboardType holds the paths).
  bool setPropertyList_forType(std::vector<NSString> list, const NSPasteboardType& type);
  std::optional<NSData> dataForType(const NSPasteboardType& type) const;
  std::optional<NSString> stringForType(const NSPasteboardType& type) const;
  std::optional<std::vector<NSString>> propertyListForType(const NSPasteboardType& type) const;
  // The first of `types` the pasteboard holds.
  std::optional<NSPasteboardType> availableTypeFromArray(
      const std::vector<NSPasteboardType>& types) const;
  bool writeObjects(const std::vector<NSURL>& urls);

 private:
  // The general pasteboard and the desktop's clipboard (control::use_x_clipboard): what is set
  // here is offered there, and what another program put there is read back first.
  bool is_system() const;
  void offer_to_system();
  void take_from_system() const;

  NSPasteboardName name_;
  mutable std::mutex m_;
  // Mutable: a read brings in what another program put on the desktop's clipboard.
  mutable NSInteger change_count_ = 0;
  mutable std::vector<std::pair<NSPasteboardType, NSData>> items_;
  mutable std::map<std::string, std::vector<NSString>> lists_;
};

// ---------------------------------------------------------------------------------------------
// Panels and alerts

class UTType : public NSObject {
  APPLE_CLASS(UTType)
 public:
  explicit UTType(NSString identifier, NSString extension = {})
      : identifier_(std::move(identifier)), extension_(std::move(extension)) {}
  // Null for an empty extension.
  static Ref<UTType> typeWithFilenameExtension(const NSString& extension);
  static Ref<UTType> typeWithIdentifier(const NSString& identifier);
  const NSString& identifier() const { return identifier_; }
  const NSString& preferredFilenameExtension() const { return extension_; }

 private:
  NSString identifier_, extension_;
};

class NSSavePanel : public NSWindow {
  APPLE_CLASS(NSSavePanel)
 public:
  // Null when control::fail_next_panel_creation was called.
  static Ref<NSSavePanel> savePanel();

  std::optional<NSURL> directoryURL() const { return directory_; }
  void setDirectoryURL(const NSURL& url);
  const NSString& nameFieldStringValue() const { return name_field_; }
  void setNameFieldStringValue(const NSString& s);
  const NSString& prompt() const { return prompt_; }
  void setPrompt(const NSString& s);
  const NSString& message() const { return message_; }
  void setMessage(const NSString& s);
  bool canCreateDirectories() const { return can_create_dirs_; }
  void setCanCreateDirectories(bool c);
  void setAllowedContentTypes(std::vector<Ref<UTType>> types) { allowed_ = std::move(types); }
  const std::vector<Ref<UTType>>& allowedContentTypes() const { return allowed_; }
  void setShowsTagField(bool s) { shows_tags_ = s; }
  // Answers on a later turn of the main run loop: the scripted answer, else (with
  // control::use_desktop_file_chooser) the desktop's file dialog, else cancel.
  void beginWithCompletionHandler(std::function<void(NSModalResponse)> done);
  void beginSheetModalForWindow_completionHandler(NSWindow* window,
                                                  std::function<void(NSModalResponse)> done);
  NSModalResponse runModal();
  // The chosen URL after an OK answer.
  std::optional<NSURL> URL() const;

 protected:
  friend class NSOpenPanel;
  virtual void take_answer();
  // The dialog the desktop is asked for, and its answer taken as the panel's.
  virtual file_chooser::Request chooser_request() const;
  void take_chosen(const file_chooser::Answer& answer);
  bool uses_real_chooser() const;
  std::optional<NSURL> directory_;
  NSString name_field_, prompt_, message_;
  bool can_create_dirs_ = false, shows_tags_ = true;
  std::vector<Ref<UTType>> allowed_;
  NSModalResponse response_ = NSModalResponseCancel;
  std::vector<NSURL> urls_;
};

class NSOpenPanel : public NSSavePanel {
  APPLE_CLASS(NSOpenPanel)
 public:
  static Ref<NSOpenPanel> openPanel();
  bool canChooseFiles() const { return files_; }
  void setCanChooseFiles(bool c);
  bool canChooseDirectories() const { return dirs_; }
  void setCanChooseDirectories(bool c);
  bool allowsMultipleSelection() const { return multiple_; }
  void setAllowsMultipleSelection(bool m);
  bool resolvesAliases() const { return resolves_aliases_; }
  void setResolvesAliases(bool r);
  std::vector<NSURL> URLs() const { return urls_; }

 protected:
  file_chooser::Request chooser_request() const override;

 private:
  bool files_ = true, dirs_ = false, multiple_ = false, resolves_aliases_ = true;
};

enum NSAlertStyle : NSUInteger {
  NSAlertStyleWarning = 0,
  NSAlertStyleInformational = 1,
  NSAlertStyleCritical = 2,
};

class NSAlert : public NSObject {
  APPLE_CLASS(NSAlert)
 public:
  const NSString& messageText() const { return message_; }
  void setMessageText(const NSString& s) { message_ = s; }
  const NSString& informativeText() const { return informative_; }
  void setInformativeText(const NSString& s) { informative_ = s; }
  NSAlertStyle alertStyle() const { return style_; }
  void setAlertStyle(NSAlertStyle s) { style_ = s; }
  // Answers the button; the first added has the tag NSAlertFirstButtonReturn, and so on. A
  // scripted answer of NSAlertFirstButtonReturn + i clicks button i: the response is its tag.
  NSButton* addButtonWithTitle(const NSString& title);
  const std::vector<Ref<NSButton>>& buttons() const { return buttons_; }
  const std::vector<NSString>& button_titles() const { return titles_; }
  NSWindow* window() const { return window_.get(); }
  // The scripted answer arrives on a later turn of the main run loop.
  void beginSheetModalForWindow_completionHandler(NSWindow* window,
                                                  std::function<void(NSModalResponse)> done);
  NSModalResponse runModal();

 private:
  NSModalResponse answer();
  NSString message_, informative_;
  NSAlertStyle style_ = NSAlertStyleWarning;
  std::vector<NSString> titles_;
  std::vector<Ref<NSButton>> buttons_;
  Ref<NSWindow> window_;
};

// ---------------------------------------------------------------------------------------------
// Workspace and documents

inline const NSString NSWorkspaceWillSleepNotification = "NSWorkspaceWillSleepNotification";
inline const NSString NSWorkspaceDidWakeNotification = "NSWorkspaceDidWakeNotification";

class NSWorkspace : public NSObject {
  APPLE_CLASS(NSWorkspace)
 public:
  static NSWorkspace* sharedWorkspace();
  // The workspace's own centre (sleep and wake are posted there, not on the default one).
  NSNotificationCenter* notificationCenter();
  bool openURL(const NSURL& url);
  bool selectFile_inFileViewerRootedAtPath(const NSString& path, const NSString& root);
  // The main bundle's URL when its identifier is `identifier` and the application is installed
  // (control::set_application_installed), else null.
  std::optional<NSURL> URLForApplicationWithBundleIdentifier(const NSString& identifier);
  // The answer (control::script_url_scheme_registration) comes on a later turn of the main run
  // loop; a registration scripted never to answer drops the block uncalled.
  void setDefaultApplicationAtURL_toOpenURLsWithScheme_completionHandler(
      const NSURL& application, const NSString& scheme,
      std::function<void(std::optional<NSError>)> done);
  Ref<NSImage> iconForContentType(UTType* type);
  Ref<NSImage> iconForFile(const NSString& path);

 private:
  Ref<NSNotificationCenter> center_;
};

class NSDocumentController : public NSObject {
  APPLE_CLASS(NSDocumentController)
 public:
  static NSDocumentController* sharedDocumentController();
  void noteNewRecentDocumentURL(const NSURL& url);
  std::vector<NSURL> recentDocumentURLs() const { return recent_; }
  void clearRecentDocuments(id sender);

 private:
  std::vector<NSURL> recent_;
};

// ---------------------------------------------------------------------------------------------
// The application

enum NSApplicationActivationPolicy : NSInteger {
  NSApplicationActivationPolicyRegular = 0,
  NSApplicationActivationPolicyAccessory = 1,
  NSApplicationActivationPolicyProhibited = 2,
};
using NSApplicationPresentationOptions = NSUInteger;
inline constexpr NSApplicationPresentationOptions NSApplicationPresentationDefault = 0;
inline constexpr NSApplicationPresentationOptions NSApplicationPresentationAutoHideDock = 1 << 0;
inline constexpr NSApplicationPresentationOptions NSApplicationPresentationHideDock = 1 << 1;
inline constexpr NSApplicationPresentationOptions NSApplicationPresentationAutoHideMenuBar = 1 << 2;
inline constexpr NSApplicationPresentationOptions NSApplicationPresentationHideMenuBar = 1 << 3;
inline constexpr NSApplicationPresentationOptions NSApplicationPresentationFullScreen = 1 << 10;
enum NSRequestUserAttentionType : NSUInteger {
  NSCriticalRequest = 0,
  NSInformationalRequest = 10,
};
enum NSApplicationTerminateReply : NSUInteger {
  NSTerminateCancel = 0,
  NSTerminateNow = 1,
  NSTerminateLater = 2,
};

inline const NSString NSApplicationWillFinishLaunchingNotification =
    "NSApplicationWillFinishLaunchingNotification";
inline const NSString NSApplicationDidFinishLaunchingNotification =
    "NSApplicationDidFinishLaunchingNotification";
inline const NSString NSApplicationWillTerminateNotification =
    "NSApplicationWillTerminateNotification";
inline const NSString NSApplicationDidBecomeActiveNotification =
    "NSApplicationDidBecomeActiveNotification";
inline const NSString NSApplicationDidResignActiveNotification =
    "NSApplicationDidResignActiveNotification";

// The application delegate protocol. AppKit calls a method only when the delegate's class
// answers its selector.
class NSApplicationDelegate {
 public:
  virtual ~NSApplicationDelegate() = default;
  virtual void applicationWillFinishLaunching(NSNotification* n) {}
  virtual void applicationDidFinishLaunching(NSNotification* n) {}
  virtual NSApplicationTerminateReply applicationShouldTerminate(NSApplication* app) {
    return NSTerminateNow;
  }
  virtual void applicationWillTerminate(NSNotification* n) {}
  virtual bool applicationShouldHandleReopen_hasVisibleWindows(NSApplication* app, bool visible) {
    return true;
  }
  virtual NSMenu* applicationDockMenu(NSApplication* app) { return nullptr; }
  virtual void application_openURLs(NSApplication* app, const std::vector<NSURL>& urls) {}
  virtual void applicationDidBecomeActive(NSNotification* n) {}
  virtual void applicationDidResignActive(NSNotification* n) {}
  virtual bool validateMenuItem(NSMenuItem* item) { return true; }
  virtual void menuWillOpen(NSMenu* menu) {}
};

class NSApplication : public NSResponder {
  APPLE_CLASS(NSApplication)
 public:
  // The one application object: made on first use as an instance of `cls` (a registered
  // subclass, or NSApplication).
  static NSApplication* sharedApplication(Class cls = nullptr);

  // Launches (will/did finish launching; real windows start here when the environment asks
  // for them, see apple/presenter.h) and serves the main run loop until terminate:.
  void run();
  void finishLaunching();
  bool isRunning() const { return running_; }
  void stop(id sender);
  // Asks the delegate, sends applicationWillTerminate:, and makes run return.
  virtual void terminate(id sender);

  NSObject* delegate() const { return delegate_.lock().get(); }
  void setDelegate(NSObject* delegate);

  NSApplicationActivationPolicy activationPolicy() const { return policy_; }
  bool setActivationPolicy(NSApplicationActivationPolicy p);
  void activateIgnoringOtherApps(bool flag);
  void activate();
  void deactivate();
  bool isActive() const { return active_; }
  void hide(id sender);
  void unhide(id sender);
  void unhideWithoutActivation();
  bool isHidden() const { return hidden_; }
  void hideOtherApplications(id sender);
  void unhideAllApplications(id sender);
  NSApplicationPresentationOptions presentationOptions() const { return presentation_; }
  void setPresentationOptions(NSApplicationPresentationOptions o);
  NSInteger requestUserAttention(NSRequestUserAttentionType type);
  void cancelUserAttentionRequest(NSInteger request);
  void orderFrontCharacterPalette(id sender);
  NSAppearance* appearance() const { return appearance_.get(); }
  void setAppearance(NSAppearance* a);
  NSAppearance* effectiveAppearance() const;

  NSWindow* mainWindow() const;
  NSWindow* keyWindow() const;
  // Visible windows front to back.
  std::vector<Ref<NSWindow>> orderedWindows() const;
  // Every window not yet closed.
  std::vector<Ref<NSWindow>> windows() const;
  NSWindow* windowWithWindowNumber(NSInteger number) const;

  NSMenu* mainMenu() const { return main_menu_.get(); }
  void setMainMenu(NSMenu* m);
  NSMenu* servicesMenu() const { return services_menu_.get(); }
  void setServicesMenu(NSMenu* m);
  NSMenu* windowsMenu() const { return windows_menu_.get(); }
  void setWindowsMenu(NSMenu* m);
  NSMenu* helpMenu() const { return help_menu_.get(); }
  void setHelpMenu(NSMenu* m);
  void changeWindowsItem_title_filename(NSWindow* window, const NSString& title, bool filename);
  void addWindowsItem_title_filename(NSWindow* window, const NSString& title, bool filename);
  void removeWindowsItem(NSWindow* window);

  NSEvent* currentEvent() const { return current_event_.get(); }
  // Local monitors first (in the order added); an answer of nil ends the event. Then key
  // equivalents for command, control and function keys, then the event's window.
  virtual void sendEvent(NSEvent* e);
  // Queues the event for the run loop (as the window server would deliver it).
  void postEvent_atStart(NSEvent* e, bool at_start);
  Ref<NSObject> addLocalMonitorForEventsMatchingMask_handler(
      NSEventMask mask, std::function<NSEvent*(NSEvent*)> handler);
  void removeMonitor(NSObject* monitor);

  // Sends an action: to `target`, or with nil along the responder chain (first responder of
  // the key window and its next responders, the key window, its delegate, the main window
  // likewise, the application, its delegate). Answers whether someone performed it.
  bool sendAction_to_from(SEL action, NSObject* target, NSObject* sender);
  NSObject* targetForAction_to_from(SEL action, NSObject* target, NSObject* sender) const;
  bool perform_action(SEL action, id sender) override;

  NSApplicationDelegate* delegate_protocol() const;

 protected:
  void dealloc() override;

 private:
  friend class NSWindow;
  friend class NSMenu;
  struct Monitor;
  bool running_ = false, launched_ = false, terminating_ = false;
  WeakRef<NSObject> delegate_;
  NSApplicationActivationPolicy policy_ = NSApplicationActivationPolicyProhibited;
  bool active_ = false, hidden_ = false;
  NSApplicationPresentationOptions presentation_ = 0;
  NSInteger attention_requests_ = 0;
  Ref<NSAppearance> appearance_;
  Ref<NSMenu> main_menu_, services_menu_, windows_menu_, help_menu_;
  Ref<NSEvent> current_event_;
  std::vector<std::shared_ptr<Monitor>> monitors_;
};

// The application object (null before sharedApplication).
NSApplication* NSApp();
// The system alert sound; recorded as "NSBeep".
void NSBeep();

// ---------------------------------------------------------------------------------------------
// Test control

namespace control {

// One message sent to an AppKit object: the receiver's class, the selector and its arguments
// as text ("setFrame:display:" with "{{0, 0}, {100, 100}} YES").
struct AppKitCall {
  std::string receiver;
  const void* object = nullptr;
  std::string selector;
  std::string args;
};
// The most recent 50,000 calls.
std::vector<AppKitCall> appkit_calls();
// The selectors sent to `object`, in order.
std::vector<std::string> appkit_selectors(const void* object);
void clear_appkit_calls();

// Screens: the table NSScreen answers from (the first is the primary screen). The default is
// one 1920 × 1080 screen at scale 2 with a 25-point menu bar. Posts the screen-parameters
// notification and moves windows' screens.
void set_screens(std::vector<NSScreen::Spec> screens);
NSScreen::Spec default_screen();

// Delivers an event to NSApplication's sendEvent: at once (as the run loop would).
void send_event(NSEvent* e);
// Builds events for tests; `window` sets windowNumber, the location is in window coordinates.
Ref<NSEvent> mouse_event(NSEventType type, NSWindow* window, NSPoint location,
                         NSInteger click_count = 1, NSEventModifierFlags flags = 0,
                         NSInteger button = -1);
Ref<NSEvent> key_event(NSEventType type, NSWindow* window, std::uint16_t key_code,
                       const NSString& characters, const NSString& characters_ignoring_modifiers,
                       NSEventModifierFlags flags = 0, bool is_repeat = false);
Ref<NSEvent> event(NSEvent::Fields fields);
// Class state of NSEvent.
void set_pressed_mouse_buttons(NSUInteger buttons);
void set_mouse_location(NSPoint screen_point);
void set_modifier_flags(NSEventModifierFlags flags);

// Windows: occlusion (posts the notification and tells the delegate), a spurious key
// notification, a failing full-screen exit, the main window list.
void set_occlusion_state(NSWindow* window, NSWindowOcclusionState state);
void send_spurious_become_key(NSWindow* window);
void fail_next_fullscreen_exit(NSWindow* window);
// Drag and drop from another application: enters, moves over and drops on a window.
Ref<NSDraggingInfo> drag_enter(NSWindow* window, std::vector<NSString> paths, NSPoint location);
NSDragOperation drag_update(NSWindow* window, NSDraggingInfo* info, NSPoint location);
void drag_exit(NSWindow* window, NSDraggingInfo* info);
bool drag_drop(NSWindow* window, NSDraggingInfo* info);
// The outgoing drags begun, and ending one (the source hears endedAtPoint:operation:).
std::vector<Ref<NSDraggingSession>> drag_sessions();
void end_drag_session(NSDraggingSession* session, NSPoint point, NSDragOperation operation);
// Appearance of the system (views and windows without their own hear the change).
void set_system_appearance(const NSAppearanceName& name);

// The delegate calls of the system: reopen (dock click), open URLs, dock menu, and a menu
// opening in the menu bar (asks menuWillOpen: of its delegate, validates its items).
bool reopen(bool has_visible_windows);
void open_urls(std::vector<NSURL> urls);
NSMenu* dock_menu();
void open_menu(NSMenu* menu);
// The answer of the next pop-up menu: an item index, or -1 to dismiss it.
void script_menu_pick(NSInteger index);

// Panels and alerts: the next answer (queued in order; without a script: cancel / the
// negative response), and a failing creation.
void script_panel_answer(NSModalResponse response, std::vector<NSURL> urls = {});
// Whether panels without a scripted answer show the desktop's file dialog (the portal's file
// chooser, else zenity) instead of answering cancel (default: not).
void use_desktop_file_chooser(bool on);
void fail_next_panel_creation();
void script_alert_answer(NSModalResponse response);
// The panels and alerts shown, newest last.
std::vector<Ref<NSSavePanel>> panels_shown();
std::vector<Ref<NSAlert>> alerts_shown();

// The input method: with composing on, printable keys build marked text that return commits;
// otherwise printable keys insert text and the others become doCommandBySelector:. With
// declining on, handleEvent: answers NO and tells the client nothing.
void set_input_method_composing(bool composing);
void set_input_method_declines(bool declines);

// URLs opened and files revealed through NSWorkspace.
std::vector<std::string> workspace_requests();
// Whether the main bundle counts as an installed application (default: not).
void set_application_installed(bool installed);
// The next URL-scheme registration answers `error` (none: success), or never calls its block.
void script_url_scheme_registration(std::optional<NSError> error, bool never_answers = false);
// The cursor set last, and whether it is hidden.
NSCursor* current_cursor();
bool cursor_hidden();
NSInteger scroller_style();
void set_scroller_style(NSInteger style);

// Joins the general pasteboard to the X clipboard of `display` (empty: $DISPLAY); false when no X
// server answers (the pasteboard then stays inside the program). An empty optional detaches it.
bool use_x_clipboard(std::optional<std::string> display);
// Whether NSWorkspace also opens URLs and reveals files on the Linux desktop (xdg-open and the
// file manager), each on a thread of its own (default: only written down).
void use_desktop_workspace(bool on);

// Closes every window, forgets the application, screens, pasteboards, scripts and calls.
void reset_app_kit();

}  // namespace control

namespace detail {
// What the presenter hears of windows: ordered in or out, moved or resized, retitled, closed,
// key status, level, and a new frame view layout (button frames).
enum class WindowChange { ordered_in, ordered_out, frame, title, closed, key, level, layout };
using WindowObserver = std::function<void(NSWindow*, WindowChange)>;
// One observer at a time (the presenter); null removes it. Main thread.
void set_window_observer(WindowObserver observer);
// Hears the cursor set (NSCursor set/pop) and its hiding: the cursor and whether it is hidden.
using CursorObserver = std::function<void(NSCursor*, bool hidden)>;
void set_cursor_observer(CursorObserver observer);
// Offered each move of a titled window as it starts (a press on its title strip, or
// performWindowDragWithEvent:) with the pointer's screen point: answers whether the window system
// (a window manager) carries the window from there. Declined, or without one, the window follows
// the drags itself. One at a time (the presenter); null removes it. Main thread.
using WindowMover = std::function<bool(NSWindow*, NSPoint)>;
void set_window_mover(WindowMover mover);
}  // namespace detail

}  // namespace apple
