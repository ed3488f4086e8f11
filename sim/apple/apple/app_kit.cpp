/*
 * Simulates AppKit's shared state, events, responder chain, cursors and views, recording calls in
 * a bounded log that tests can read. State lives in one process-wide object, while the log has its
 * own lock. Events enter through dispatch_event, which prefers methods added at run time over the
 * C++ ones; an unhandled event climbs from view to superview to window. View changes are reported
 * to an observer when the view has a window, and redraw requests are gathered into one pass queued
 * on the main run loop. Screens are rebuilt when the simulated displays change.
 */
#include "apple/app_kit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <unordered_map>

#include "apple/app_kit_internal.h"
#include "apple/presenter.h"
#include "apple/snapshots.h"
#include "apple/text_input_sources.h"

namespace apple {
namespace appkit_internal {

// Made on first use and not freed, so code that runs during static destruction can still reach it.
// It carries no lock of its own here.
State& st() {
  static State* s = new State();
  return *s;
}

namespace {
// Bounded, so a long Linux run (a setNeedsDisplay: every frame) does not grow without end.
constexpr std::size_t kCallLogLimit = 50000;
// The mutex guards the deque, and every access in the functions below takes it first. A deque is
// used because old entries leave at the front while new ones join at the back.
struct CallLog {
  std::mutex m;
  std::deque<control::AppKitCall> calls;
};
CallLog& call_log() {
  static CallLog* l = new CallLog();
  return *l;
}
}  // namespace

// The entry is built before the lock is taken, so className() runs outside it. The object is
// stored as a plain pointer and is not kept alive by the log.
void note(const NSObject* obj, std::string_view selector, std::string args) {
  control::AppKitCall c{obj ? obj->className() : "nil", obj, std::string(selector),
                        std::move(args)};
  std::lock_guard lock(call_log().m);
  call_log().calls.push_back(std::move(c));
  // Trimmed after the push: call number 50001 drops the oldest entry and leaves the size at the
  // limit.
  if (call_log().calls.size() > kCallLogLimit) call_log().calls.pop_front();
}

// %g gives at most six significant digits and drops trailing zeros: 100 becomes "100", 0.5 stays
// "0.5" and 1234567 becomes "1.23457e+06". Tests that compare logged arguments see this rounding.
std::string num(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}
std::string pt(NSPoint p) { return "{" + num(p.x) + ", " + num(p.y) + "}"; }
std::string sz(NSSize s) { return "{" + num(s.width) + ", " + num(s.height) + "}"; }
// Nests the two helpers above: a rectangle at the origin, 800 by 600, reads "{{0, 0}, {800,
// 600}}".
std::string rc(NSRect r) { return "{" + pt(r.origin) + ", " + sz(r.size) + "}"; }

// Reports the offending call by name through the fatal handler when the current thread is not the
// main one.
void main_only(const char* what) {
  if (!pthread_main_np()) {
    detail::fatal(std::string(what) + " must be used from the main thread");
  }
}

void tell_observer(NSWindow* w, detail::WindowChange change) {
  if (st().observer) st().observer(w, change);
}

// Climbs from the object's own class through its superclasses and looks in both method tables of
// each. It tells whether a method was registered in those tables, so a plain C++ member function
// is not found by it.
bool has_added_method(const NSObject* obj, SEL sel) {
  for (Class c = object_getClass(obj); c; c = c->superclass) {
    if (c->methods.count(sel) || c->methods_v.count(sel)) return true;
  }
  return false;
}

// An empty optional means that the method was not there to call. A method that ran but returned
// nothing still gives a filled optional, perhaps around an empty any, so callers can tell "not
// handled" from "handled without an answer".
std::optional<std::any> send_added(NSObject* obj, SEL sel, std::vector<std::any> args) {
  if (!obj || !has_added_method(obj, sel)) return std::nullopt;
  return objc_msgSendv(obj, sel, std::move(args));
}

// No answer and an empty answer are false, a bool speaks for itself and an object pointer is true
// when not null. A value of another type counts as true whatever it holds. any_cast matches the
// exact stored type, so a pointer must have been stored as id to be tested for null.
bool truthy(const std::optional<std::any>& answer) {
  if (!answer || !answer->has_value()) return false;
  if (const auto* b = std::any_cast<bool>(&*answer)) return *b;
  if (const auto* o = std::any_cast<id>(&*answer)) return *o != nullptr;
  return true;
}

void schedule_display() {
  // The flag folds many requests into one queued pass: ten views marked dirty in one turn queue a
  // single block. It is set before queuing, so a request made meanwhile does not add another.
  if (st().display_scheduled) return;
  st().display_scheduled = true;
  CFRunLoopPerformBlock(CFRunLoopGetMain(), [] { run_display_pass(); });
}

namespace {
// Compares position by position, so the same displays in another order count as a change. That
// matters because the first display is treated as the main one.
bool same_displays(const std::vector<control::Display>& a, const std::vector<control::Display>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto &x = a[i], &y = b[i];
    if (x.id != y.id || x.bounds != y.bounds || x.scale != y.scale ||
        x.menu_bar_height != y.menu_bar_height ||
        x.maximum_frames_per_second != y.maximum_frames_per_second ||
        x.refresh_rate != y.refresh_rate || x.name != y.name || x.visible != y.visible) {
      return false;
    }
  }
  return true;
}
}  // namespace

// Screens are CoreGraphics' displays seen from AppKit: y up from the main display's bottom,
// the menu bar taken off the main display's visible frame.
std::vector<Ref<NSScreen>>& screen_list() {
  auto displays = control::displays();
  // While the displays are unchanged the same screen objects are handed out, so pointers to them
  // can be compared and kept. A change replaces the whole list, including screens whose own
  // display did not change.
  if (!st().screens.empty() && same_displays(displays, st().screens_from)) return st().screens;
  std::vector<Ref<NSScreen>> list;
  // The first display is the main one, and its height is the axis for every flip below. With no
  // displays the loop does not run and the list stays empty.
  double main_height = displays.empty() ? 0 : displays.front().bounds.size.height;
  for (std::size_t i = 0; i < displays.size(); ++i) {
    const auto& d = displays[i];
    NSScreen::Spec s;
    // Flips y about the main display. With a main display 900 high, a second one at y 100 and 600
    // high lands at 900 - 100 - 600 = 200; the main display itself lands at 0.
    s.frame = NSMakeRect(d.bounds.origin.x, main_height - d.bounds.origin.y - d.bounds.size.height,
                         d.bounds.size.width, d.bounds.size.height);
    s.visibleFrame = s.frame;
    // An explicit visible rectangle wins over the menu bar rule and gets the same flip as the
    // frame.
    if (d.visible) {
      const CGRect& v = *d.visible;
      s.visibleFrame = NSMakeRect(v.origin.x, main_height - v.origin.y - v.size.height,
                                  v.size.width, v.size.height);
    } else if (i == 0) {
      // With y pointing up the menu bar lies at the top, so taking its height off is enough and
      // the origin stays: 900 high with a bar of 25 leaves 875.
      s.visibleFrame.size.height -= d.menu_bar_height;
    }
    s.backingScaleFactor = d.scale;
    s.localizedName = d.name;
    s.number = d.id;
    // An unspecified maximum rate is reported as 0.
    s.maximumFramesPerSecond = NSInteger(d.maximum_frames_per_second.value_or(0));
    list.push_back(make<NSScreen>(std::move(s)));
  }
  st().screens = std::move(list);
  // Moved into the cache last, because the loop above still reads the list. It is what the next
  // call compares against.
  st().screens_from = std::move(displays);
  return st().screens;
}

// Decodes the first UTF-8 sequence of the string; an empty string gives 0. The input is expected
// to be valid UTF-8, as continuation bytes are masked without being checked.
char32_t first_codepoint(const std::string& s) {
  if (s.empty()) return 0;
  // char may be signed; without the cast, bytes from 0x80 up could be negative and would pass the
  // ASCII test.
  auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return c;
  // n is the number of continuation bytes, and shifting the mask by it strips the length bits from
  // the lead byte. For C3 A9, n is 1, the lead gives 0xC3 & 0x1F = 3, and (3 << 6) | 0x29 = 0xE9.
  int n = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
  char32_t cp = c & (0x3F >> n);
  // A sequence cut off by the end of the string stops early and yields the bits gathered so far.
  for (int i = 1; i <= n && i < int(s.size()); ++i) cp = (cp << 6) | (s[i] & 0x3F);
  return cp;
}

}  // namespace appkit_internal
using namespace appkit_internal;

namespace control {
// Returns a copy made under the lock, so the caller can walk it while other threads go on logging.
std::vector<AppKitCall> appkit_calls() {
  std::lock_guard lock(call_log().m);
  return {call_log().calls.begin(), call_log().calls.end()};
}

std::vector<std::string> appkit_selectors(const void* object) {
  std::lock_guard lock(call_log().m);
  std::vector<std::string> out;
  // Matches by address and does not dereference the pointer, so the object may already be gone.
  // Selectors come out in call order, oldest first, as far back as the bounded log reaches.
  for (auto& c : call_log().calls) {
    if (c.object == object) out.push_back(c.selector);
  }
  return out;
}

void clear_appkit_calls() {
  std::lock_guard lock(call_log().m);
  call_log().calls.clear();
}
}  // namespace control

// Null while no application object exists; the callers in this part of the code test for that
// before using it.
NSApplication* NSApp() { return st().app.get(); }

void NSBeep() { note(nullptr, "NSBeep"); }

// ---------------------------------------------------------------------------------------------
// Class registrations

APPLE_DEFINE_CLASS(NSEvent, NSObject, "type", "modifierFlags", "locationInWindow", "window",
                   "windowNumber", "clickCount", "buttonNumber", "keyCode", "characters",
                   "charactersIgnoringModifiers", "isARepeat", "scrollingDeltaX", "scrollingDeltaY",
                   "hasPreciseScrollingDeltas", "deltaX", "deltaY", "phase", "momentumPhase",
                   "magnification", "pressure", "stage", "timestamp", "trackingArea")
APPLE_DEFINE_CLASS(NSResponder, NSObject, "nextResponder",
                   "setNextResponder:", "acceptsFirstResponder", "becomeFirstResponder",
                   "resignFirstResponder", "mouseDown:", "mouseUp:", "rightMouseDown:",
                   "rightMouseUp:", "otherMouseDown:", "otherMouseUp:", "mouseMoved:",
                   "mouseDragged:", "rightMouseDragged:", "otherMouseDragged:", "mouseEntered:",
                   "mouseExited:", "scrollWheel:", "magnifyWithEvent:", "pressureChangeWithEvent:",
                   "swipeWithEvent:", "flagsChanged:", "keyDown:", "keyUp:",
                   "performKeyEquivalent:", "tryToPerform:with:")
APPLE_DEFINE_CLASS(NSAppearance, NSObject, "name")
APPLE_DEFINE_CLASS(NSColor, NSObject, "redComponent", "greenComponent", "blueComponent",
                   "alphaComponent")
APPLE_DEFINE_CLASS(NSScreen, NSObject, "frame", "visibleFrame", "backingScaleFactor",
                   "deviceDescription", "maximumFramesPerSecond", "localizedName")
APPLE_DEFINE_CLASS(NSCursor, NSObject, "set", "push", "pop")
APPLE_DEFINE_CLASS(NSTrackingArea, NSObject, "rect", "options", "owner", "userInfo")
APPLE_DEFINE_CLASS(NSAttributedString, NSObject, "string", "length")
APPLE_DEFINE_CLASS(NSImage, NSObject, "size", "setSize:")
APPLE_DEFINE_CLASS(NSDraggingImageComponent, NSObject, "key", "contents", "setContents:", "frame",
                   "setFrame:")
APPLE_DEFINE_CLASS(NSDraggingSession, NSObject, "draggingPasteboard")
APPLE_DEFINE_CLASS(NSView, NSResponder, "initWithFrame:", "frame", "bounds",
                   "setFrame:", "setFrameSize:", "setFrameOrigin:", "isHidden",
                   "setHidden:", "superview", "subviews", "window",
                   "addSubview:", "addSubview:positioned:relativeTo:", "removeFromSuperview",
                   "hitTest:", "convertPoint:fromView:", "convertPoint:toView:", "visibleRect",
                   "wantsLayer", "setWantsLayer:", "layer", "setLayer:", "makeBackingLayer",
                   "needsDisplay", "setNeedsDisplay:", "updateLayer", "wantsUpdateLayer",
                   "displayIfNeeded", "addTrackingArea:", "removeTrackingArea:", "trackingAreas",
                   "updateTrackingAreas", "resetCursorRects", "discardCursorRects",
                   "addCursorRect:cursor:", "inputContext",
                   "acceptsFirstMouse:", "viewDidChangeBackingProperties",
                   "viewDidChangeEffectiveAppearance", "viewDidMoveToWindow", "appearance",
                   "setAppearance:", "effectiveAppearance",
                   "beginDraggingSessionWithItems:event:source:", "registerForDraggedTypes:")
APPLE_DEFINE_CLASS(NSVisualEffectView, NSView, "material", "setMaterial:", "blendingMode",
                   "setBlendingMode:", "state", "setState:")
APPLE_DEFINE_CLASS(NSButton, NSView, "action", "setAction:", "target", "setTarget:", "isEnabled",
                   "setEnabled:", "performClick:")
APPLE_DEFINE_CLASS(NSViewController, NSObject, "view", "setView:")
APPLE_DEFINE_CLASS(NSTitlebarAccessoryViewController, NSViewController)
APPLE_DEFINE_CLASS(NSScroller, NSObject)
APPLE_DEFINE_CLASS(NSDraggingInfo, NSObject, "draggingPasteboard", "draggingLocation",
                   "draggingSource")
APPLE_DEFINE_CLASS(
    NSWindow, NSResponder, "initWithContentRect:styleMask:backing:defer:screen:",
    "initWithContentRect:styleMask:backing:defer:", "frame",
    "setFrame:display:", "setFrame:display:animate:", "setFrameOrigin:", "setFrameTopLeftPoint:",
    "setContentSize:", "contentRectForFrameRect:", "frameRectForContentRect:", "contentLayoutRect",
    "contentView", "setContentView:", "minSize", "setMinSize:", "contentMinSize",
    "setContentMinSize:", "convertPointToScreen:", "convertPointFromScreen:",
    "convertRectToScreen:", "mouseLocationOutsideOfEventStream", "styleMask",
    "setStyleMask:", "level", "setLevel:", "collectionBehavior",
    "setCollectionBehavior:", "hidesOnDeactivate", "setHidesOnDeactivate:", "animationBehavior",
    "setAnimationBehavior:", "isMovable", "setMovable:", "isMovableByWindowBackground",
    "setMovableByWindowBackground:", "acceptsMouseMovedEvents",
    "setAcceptsMouseMovedEvents:", "ignoresMouseEvents", "setIgnoresMouseEvents:", "title",
    "setTitle:", "isDocumentEdited", "setDocumentEdited:", "representedFilename",
    "setRepresentedFilename:", "titlebarAppearsTransparent",
    "setTitlebarAppearsTransparent:", "titleVisibility", "setTitleVisibility:", "hasShadow",
    "setHasShadow:", "isOpaque", "setOpaque:", "backgroundColor",
    "setBackgroundColor:", "alphaValue", "setAlphaValue:", "appearance",
    "setAppearance:", "effectiveAppearance", "isReleasedWhenClosed",
    "setReleasedWhenClosed:", "isRestorable", "setRestorable:", "delegate",
    "setDelegate:", "tabbingIdentifier", "setTabbingIdentifier:", "tabbingMode",
    "setTabbingMode:", "tabbedWindows", "tabGroup",
    "addTabbedWindow:ordered:", "mergeAllWindows:", "moveTabToNewWindow:", "toggleTabBar:",
    "toggleTabOverview:", "selectNextTab:", "selectPreviousTab:", "beginSheet:completionHandler:",
    "endSheet:", "endSheet:returnCode:", "attachedSheet", "sheetParent", "isSheet", "isVisible",
    "isKeyWindow", "isMainWindow", "canBecomeKeyWindow", "canBecomeMainWindow", "makeKeyWindow",
    "makeMainWindow", "becomeKeyWindow", "resignKeyWindow", "becomeMainWindow", "resignMainWindow",
    "makeKeyAndOrderFront:", "orderFront:", "orderFrontRegardless",
    "orderBack:", "orderOut:", "orderWindow:relativeTo:", "close",
    "performClose:", "miniaturize:", "deminiaturize:", "performMiniaturize:", "isMiniaturized",
    "zoom:", "performZoom:", "isZoomed", "toggleFullScreen:", "occlusionState", "screen",
    "backingScaleFactor", "standardWindowButton:", "addTitlebarAccessoryViewController:",
    "titlebarAccessoryViewControllers",
    "performWindowDragWithEvent:", "sendEvent:", "firstResponder",
    "makeFirstResponder:", "invalidateCursorRectsForView:", "registerForDraggedTypes:",
    "addChildWindow:ordered:", "removeChildWindow:", "parentWindow", "childWindows", "windowNumber",
    "display", "displayIfNeeded", "encodeRestorableStateWithCoder:", "restoreStateWithCoder:")
APPLE_DEFINE_CLASS(NSWindowTabGroup, NSObject, "windows", "isTabBarVisible", "isOverviewVisible",
                   "setOverviewVisible:", "selectedWindow")
APPLE_DEFINE_CLASS(NSPanel, NSWindow, "isFloatingPanel",
                   "setFloatingPanel:", "becomesKeyOnlyIfNeeded",
                   "setBecomesKeyOnlyIfNeeded:", "worksWhenModal", "setWorksWhenModal:")
APPLE_DEFINE_CLASS(NSMenuItem, NSObject, "initWithTitle:action:keyEquivalent:", "title",
                   "setTitle:", "action", "setAction:", "target", "setTarget:", "keyEquivalent",
                   "setKeyEquivalent:", "keyEquivalentModifierMask",
                   "setKeyEquivalentModifierMask:", "allowsAutomaticKeyEquivalentLocalization",
                   "setAllowsAutomaticKeyEquivalentLocalization:", "tag", "setTag:", "state",
                   "setState:", "isEnabled", "setEnabled:", "isSeparatorItem", "isHidden",
                   "setHidden:", "submenu", "setSubmenu:", "menu")
APPLE_DEFINE_CLASS(NSMenu, NSObject, "initWithTitle:", "title",
                   "addItem:", "insertItem:atIndex:", "removeItem:", "removeAllItems", "itemArray",
                   "numberOfItems", "itemAtIndex:", "delegate", "setDelegate:", "autoenablesItems",
                   "setAutoenablesItems:", "performKeyEquivalent:", "performActionForItemAtIndex:",
                   "popUpMenuPositioningItem:atLocation:inView:")
APPLE_DEFINE_CLASS(NSTextInputContext, NSObject, "client", "handleEvent:", "activate", "deactivate",
                   "discardMarkedText", "invalidateCharacterCoordinates",
                   "selectedKeyboardInputSource")
APPLE_DEFINE_CLASS(NSPasteboard, NSObject, "name", "clearContents", "changeCount", "types",
                   "setData:forType:", "setString:forType:", "setPropertyList:forType:",
                   "dataForType:", "stringForType:", "propertyListForType:",
                   "availableTypeFromArray:", "writeObjects:")
APPLE_DEFINE_CLASS(UTType, NSObject, "identifier", "preferredFilenameExtension")
APPLE_DEFINE_CLASS(NSSavePanel, NSWindow, "directoryURL",
                   "setDirectoryURL:", "nameFieldStringValue", "setNameFieldStringValue:", "prompt",
                   "setPrompt:", "message", "setMessage:", "canCreateDirectories",
                   "setCanCreateDirectories:", "allowedContentTypes",
                   "setAllowedContentTypes:", "setShowsTagField:", "beginWithCompletionHandler:",
                   "beginSheetModalForWindow:completionHandler:", "runModal", "URL")
APPLE_DEFINE_CLASS(NSOpenPanel, NSSavePanel, "canChooseFiles",
                   "setCanChooseFiles:", "canChooseDirectories",
                   "setCanChooseDirectories:", "allowsMultipleSelection",
                   "setAllowsMultipleSelection:", "resolvesAliases", "setResolvesAliases:", "URLs")
APPLE_DEFINE_CLASS(NSAlert, NSObject, "messageText", "setMessageText:", "informativeText",
                   "setInformativeText:", "alertStyle",
                   "setAlertStyle:", "addButtonWithTitle:", "window",
                   "beginSheetModalForWindow:completionHandler:", "runModal")
APPLE_DEFINE_CLASS(NSWorkspace, NSObject, "notificationCenter", "openURL:",
                   "selectFile:inFileViewerRootedAtPath:", "iconForContentType:", "iconForFile:",
                   "URLForApplicationWithBundleIdentifier:",
                   "setDefaultApplicationAtURL:toOpenURLsWithScheme:completionHandler:")
APPLE_DEFINE_CLASS(NSDocumentController, NSObject,
                   "noteNewRecentDocumentURL:", "recentDocumentURLs", "clearRecentDocuments:")
APPLE_DEFINE_CLASS(
    NSApplication, NSResponder, "run", "finishLaunching", "isRunning",
    "stop:", "terminate:", "delegate", "setDelegate:", "activationPolicy",
    "setActivationPolicy:", "activateIgnoringOtherApps:", "activate", "deactivate", "isActive",
    "hide:", "unhide:", "unhideWithoutActivation", "isHidden",
    "hideOtherApplications:", "unhideAllApplications:", "presentationOptions",
    "setPresentationOptions:", "requestUserAttention:", "cancelUserAttentionRequest:",
    "orderFrontCharacterPalette:", "appearance", "setAppearance:", "effectiveAppearance",
    "mainWindow", "keyWindow", "orderedWindows", "windows", "windowWithWindowNumber:", "mainMenu",
    "setMainMenu:", "servicesMenu", "setServicesMenu:", "windowsMenu",
    "setWindowsMenu:", "helpMenu", "setHelpMenu:", "changeWindowsItem:title:filename:",
    "addWindowsItem:title:filename:", "removeWindowsItem:", "currentEvent",
    "sendEvent:", "postEvent:atStart:", "sendAction:to:from:", "targetForAction:to:from:")

// ---------------------------------------------------------------------------------------------
// NSEvent

namespace {
// Fills the fields that mouse and key events share. The others keep the defaults of Fields until
// the caller sets them.
NSEvent::Fields event_head(NSEventType type, NSPoint location, NSEventModifierFlags flags,
                           double timestamp, NSInteger window_number) {
  NSEvent::Fields f;
  f.type = type;
  f.locationInWindow = location;
  f.modifierFlags = flags;
  f.timestamp = timestamp;
  f.windowNumber = window_number;
  return f;
}
}  // namespace

Ref<NSEvent> NSEvent::
    mouseEventWithType_location_modifierFlags_timestamp_windowNumber_context_eventNumber_clickCount_pressure(
        NSEventType type, NSPoint location, NSEventModifierFlags flags, double timestamp,
        NSInteger window_number, id, NSInteger, NSInteger click_count, float pressure) {
  Fields f = event_head(type, location, flags, timestamp, window_number);
  f.clickCount = click_count;
  f.pressure = pressure;
  // The arguments carry no button number, so it is derived from the type: right events get 1,
  // other events get 2 and the rest get 0. The context and event number arguments are not kept.
  switch (type) {
    case NSEventTypeRightMouseDown:
    case NSEventTypeRightMouseUp:
    case NSEventTypeRightMouseDragged:
      f.buttonNumber = 1;
      break;
    case NSEventTypeOtherMouseDown:
    case NSEventTypeOtherMouseUp:
    case NSEventTypeOtherMouseDragged:
      f.buttonNumber = 2;
      break;
    default:
      f.buttonNumber = 0;
  }
  return make<NSEvent>(std::move(f));
}

Ref<NSEvent> NSEvent::
    keyEventWithType_location_modifierFlags_timestamp_windowNumber_context_characters_charactersIgnoringModifiers_isARepeat_keyCode(
        NSEventType type, NSPoint location, NSEventModifierFlags flags, double timestamp,
        NSInteger window_number, id, const NSString& characters,
        const NSString& characters_ignoring_modifiers, bool is_repeat, std::uint16_t key_code) {
  // The key code and both texts are stored as given, with no check that they agree.
  // charactersByApplyingModifiers later works from the key code alone and ignores these texts.
  Fields f = event_head(type, location, flags, timestamp, window_number);
  f.characters = characters;
  f.charactersIgnoringModifiers = characters_ignoring_modifiers;
  f.isARepeat = is_repeat;
  f.keyCode = key_code;
  return make<NSEvent>(std::move(f));
}

// Looks the window up by number on each call instead of holding it, so an event that outlives its
// window answers null once the window has left the list.
NSWindow* NSEvent::window() const {
  for (auto& w : st().windows) {
    if (w->windowNumber() == f_.windowNumber) return w.get();
  }
  return nullptr;
}

NSString NSEvent::charactersByApplyingModifiers(NSEventModifierFlags modifiers) const {
  // Translates the event's key code through the current keyboard layout, using the modifiers
  // passed in and not those the event carries. Events other than key down and key up have no key
  // to translate and give an empty string.
  if (f_.type != NSEventTypeKeyDown && f_.type != NSEventTypeKeyUp) return NSString();
  TISInputSourceRef source = TISCopyCurrentKeyboardLayoutInputSource();
  if (!source) return NSString();
  const std::any* data = TISGetInputSourceProperty(source, kTISPropertyUnicodeKeyLayoutData);
  // The pointer form of any_cast gives null on a type mismatch instead of throwing, so missing and
  // unexpected data are both handled by the test on bytes.
  const auto* bytes = data ? std::any_cast<NSData>(data) : nullptr;
  std::uint32_t state = 0;
  // AppKit's modifier flags and the translator's state bits are different sets, so each flag is
  // carried over by itself. Flags not listed here have no effect on the result.
  if (modifiers & NSEventModifierFlagCommand) state |= kUCCommandBit;
  if (modifiers & NSEventModifierFlagShift) state |= kUCShiftBit;
  if (modifiers & NSEventModifierFlagCapsLock) state |= kUCAlphaLockBit;
  if (modifiers & NSEventModifierFlagOption) state |= kUCOptionBit;
  if (modifiers & NSEventModifierFlagControl) state |= kUCControlBit;
  UniChar buf[4];
  UniCharCount n = 0;
  std::uint32_t dead = 0;
  // Without layout data n stays 0 and the result is empty. The no-dead-keys option makes an accent
  // key produce a character at once instead of waiting for the next key.
  if (bytes) {
    UCKeyTranslate(reinterpret_cast<const UCKeyboardLayout*>(bytes->bytes()), f_.keyCode,
                   kUCKeyActionDisplay, state, LMGetKbdType(), kUCKeyTranslateNoDeadKeysMask,
                   &dead, 4, &n, buf);
  }
  // The copy call above gave this function its own reference. It is given back after the
  // translation, because the layout bytes are reached through the source.
  source->release();
  std::string out;
  // The rest turns the UTF-16 units into UTF-8 by hand, one code point per round.
  for (UniCharCount i = 0; i < std::min<UniCharCount>(n, 4); ++i) {
    char32_t c = buf[i];
    // Joins a surrogate pair and steps over its second unit: D83D DE00 gives 0x10000 + (0x3D <<
    // 10) + 0x200 = 0x1F600. A high surrogate in last place has no partner and is encoded as it
    // stands.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < n) c = 0x10000 + ((c - 0xD800) << 10) + (buf[++i] - 0xDC00);
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      // Two bytes: 0xE9 becomes 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      // Four bytes, reached through surrogate pairs: 0x1F600 becomes F0 9F 98 80.
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return NSString(out);
}

// These three class queries answer from the shared state as it is now, not from the fields of some
// event, so they can differ from an event that is still being handled.
NSPoint NSEvent::mouseLocation() { return st().mouse_location; }
NSUInteger NSEvent::pressedMouseButtons() { return st().pressed_buttons; }
NSEventModifierFlags NSEvent::classModifierFlags() { return st().modifier_flags; }

Ref<NSObject> NSEvent::addLocalMonitorForEventsMatchingMask_handler(
    NSEventMask mask, std::function<NSEvent*(NSEvent*)> handler) {
  return NSApplication::sharedApplication()->addLocalMonitorForEventsMatchingMask_handler(
      mask, std::move(handler));
}

void NSEvent::removeMonitor(NSObject* monitor) {
  // With no application there is nothing to remove the monitor from, and the call does nothing.
  if (NSApp()) NSApp()->removeMonitor(monitor);
}

// Gives a copy that differs in its type and tracking area; location, window number, modifiers and
// timestamp carry over. The original event is not changed. The area is kept outside Fields, so it
// is set after construction.
Ref<NSEvent> NSEvent::with_type(NSEventType type, NSTrackingArea* area) const {
  Fields f = f_;
  f.type = type;
  auto e = make<NSEvent>(std::move(f));
  e->tracking_area_ = area;
  return e;
}

// ---------------------------------------------------------------------------------------------
// NSResponder

#define PASS_UP(method)                                       \
  void NSResponder::method(NSEvent* e) {                      \
    if (NSResponder* next = nextResponder()) next->method(e); \
  }
// Each default handler generated here hands the event to the next responder and does nothing at
// the end of the chain. An override therefore stops an event simply by not calling the base
// version.
PASS_UP(mouseDown)
PASS_UP(mouseUp)
PASS_UP(rightMouseDown)
PASS_UP(rightMouseUp)
PASS_UP(otherMouseDown)
PASS_UP(otherMouseUp)
PASS_UP(mouseMoved)
PASS_UP(mouseDragged)
PASS_UP(rightMouseDragged)
PASS_UP(otherMouseDragged)
PASS_UP(mouseEntered)
PASS_UP(mouseExited)
PASS_UP(scrollWheel)
PASS_UP(magnifyWithEvent)
PASS_UP(pressureChangeWithEvent)
PASS_UP(swipeWithEvent)
PASS_UP(flagsChanged)
PASS_UP(keyDown)
PASS_UP(keyUp)
#undef PASS_UP

bool NSResponder::perform_action(SEL action, id sender) {
  // True means that a run-time method was found and called, whatever it returned.
  return send_added(this, action, {std::any(sender)}).has_value();
}

bool NSResponder::tryToPerform_with(SEL action, id sender) {
  // Starts with this responder and climbs. Claiming the selector is not enough: if perform_action
  // then finds no way to run it, the search goes on with the next responder. False means that the
  // chain ended with nobody performing the action.
  for (NSResponder* r = this; r; r = r->nextResponder()) {
    if (r->respondsToSelector(action) && r->perform_action(action, sender)) return true;
  }
  return false;
}

void NSResponder::dispatch_event(NSEvent* e) {
  using Method = void (NSResponder::*)(NSEvent*);
  // Ties an event type to both ways of delivering it: the selector for methods added at run time
  // and the member pointer for the C++ handler. A new event type needs a row here to be delivered.
  struct Entry {
    NSEventType type;
    const char* selector;
    Method method;
  };
  static const Entry table[] = {
      {NSEventTypeLeftMouseDown, "mouseDown:", &NSResponder::mouseDown},
      {NSEventTypeLeftMouseUp, "mouseUp:", &NSResponder::mouseUp},
      {NSEventTypeRightMouseDown, "rightMouseDown:", &NSResponder::rightMouseDown},
      {NSEventTypeRightMouseUp, "rightMouseUp:", &NSResponder::rightMouseUp},
      {NSEventTypeOtherMouseDown, "otherMouseDown:", &NSResponder::otherMouseDown},
      {NSEventTypeOtherMouseUp, "otherMouseUp:", &NSResponder::otherMouseUp},
      {NSEventTypeMouseMoved, "mouseMoved:", &NSResponder::mouseMoved},
      {NSEventTypeLeftMouseDragged, "mouseDragged:", &NSResponder::mouseDragged},
      {NSEventTypeRightMouseDragged, "rightMouseDragged:", &NSResponder::rightMouseDragged},
      {NSEventTypeOtherMouseDragged, "otherMouseDragged:", &NSResponder::otherMouseDragged},
      {NSEventTypeMouseEntered, "mouseEntered:", &NSResponder::mouseEntered},
      {NSEventTypeMouseExited, "mouseExited:", &NSResponder::mouseExited},
      {NSEventTypeKeyDown, "keyDown:", &NSResponder::keyDown},
      {NSEventTypeKeyUp, "keyUp:", &NSResponder::keyUp},
      {NSEventTypeFlagsChanged, "flagsChanged:", &NSResponder::flagsChanged},
      {NSEventTypeScrollWheel, "scrollWheel:", &NSResponder::scrollWheel},
      {NSEventTypeMagnify, "magnifyWithEvent:", &NSResponder::magnifyWithEvent},
      {NSEventTypeSwipe, "swipeWithEvent:", &NSResponder::swipeWithEvent},
      {NSEventTypePressure, "pressureChangeWithEvent:", &NSResponder::pressureChangeWithEvent},
  };
  // An event whose type has no row falls out of the loop and is dropped. The event is boxed as id,
  // not as NSEvent*, because std::any gives a value back just under the exact type it was stored
  // with.
  for (const Entry& entry : table) {
    if (entry.type != e->type()) continue;
    // A method added at run time takes the message before the C++ one.
    if (!send_added(this, sel_registerName(entry.selector), {std::any(static_cast<id>(e))})) {
      (this->*entry.method)(e);
    }
    // At most one handler is called directly per event; further ones are reached through the
    // responder chain.
    return;
  }
}

// ---------------------------------------------------------------------------------------------
// Appearance, colour, screens, cursors

NSAppearance* NSAppearance::appearanceNamed(const NSAppearanceName& name) {
  // The five known appearances are built together on first use and not freed. Each name maps to
  // one shared object, so appearances can be compared by pointer.
  static std::map<std::string, Ref<NSAppearance>>* known = [] {
    auto* m = new std::map<std::string, Ref<NSAppearance>>();
    for (const auto& n :
         {NSAppearanceNameAqua, NSAppearanceNameDarkAqua, NSAppearanceNameVibrantLight,
          NSAppearanceNameVibrantDark, NSAppearanceNameAccessibilityHighContrastAqua}) {
      (*m)[n.str()] = make<NSAppearance>(n);
    }
    return m;
  }();
  auto it = known->find(name.str());
  // A name outside the table gives null, not a default appearance.
  return it == known->end() ? nullptr : it->second.get();
}

Ref<NSColor> NSColor::colorWithSRGBRed_green_blue_alpha(CGFloat r, CGFloat g, CGFloat b,
                                                        CGFloat a) {
  return make<NSColor>(r, g, b, a);
}

std::string NSColor::description() const {
  // Opaque orange with half green reads "sRGB 1 0.5 0 1", with the rounding that num applies.
  return "sRGB " + num(r_) + " " + num(g_) + " " + num(b_) + " " + num(a_);
}

// Returned by value: the caller's copy keeps its screens alive even if a display change rebuilds
// the shared list.
std::vector<Ref<NSScreen>> NSScreen::screens() { return screen_list(); }

NSScreen* NSScreen::mainScreen() {
  // The key window's screen comes first, so this can differ from the first entry of screens().
  // With no key window, or one that is on no screen, the main display answers; with no displays
  // the result is null.
  if (st().key) {
    if (NSScreen* s = st().key->screen()) return s;
  }
  auto& list = screen_list();
  return list.empty() ? nullptr : list.front().get();
}

NSDictionary NSScreen::deviceDescription() const {
  NSDictionary d;
  // The values have different types: a number object, a size and a string. Readers must ask for
  // the matching type. The size is the frame's and is not multiplied by the backing scale.
  d["NSScreenNumber"] = NSNumber::numberWithUnsignedInt(s_.number);
  d["NSDeviceSize"] = s_.frame.size;
  d["NSDeviceIsScreen"] = NSString("YES");
  return d;
}

namespace {
NSCursor* named_cursor(const char* name) {
  // One shared object per name, made on first request and not freed, so cursors from the factories
  // below can be compared by pointer.
  static auto* cursors = new std::map<std::string, Ref<NSCursor>>();
  auto& c = (*cursors)[name];
  if (!c) c = make<NSCursor>(name);
  return c.get();
}
}  // namespace

namespace {
// Passes on the current cursor and whether it is hidden. It has to run after the state has
// changed, since it reads both from there.
void tell_cursor() {
  if (st().cursor_observer)
    st().cursor_observer(NSCursor::currentCursor(), st().cursor_hide_count > 0);
}
}  // namespace

NSCursor* NSCursor::arrowCursor() { return named_cursor("arrow"); }
NSCursor* NSCursor::IBeamCursor() { return named_cursor("IBeam"); }
NSCursor* NSCursor::crosshairCursor() { return named_cursor("crosshair"); }
NSCursor* NSCursor::closedHandCursor() { return named_cursor("closedHand"); }
NSCursor* NSCursor::openHandCursor() { return named_cursor("openHand"); }
NSCursor* NSCursor::pointingHandCursor() { return named_cursor("pointingHand"); }
NSCursor* NSCursor::resizeLeftCursor() { return named_cursor("resizeLeft"); }
NSCursor* NSCursor::resizeRightCursor() { return named_cursor("resizeRight"); }
NSCursor* NSCursor::resizeLeftRightCursor() { return named_cursor("resizeLeftRight"); }
NSCursor* NSCursor::resizeUpCursor() { return named_cursor("resizeUp"); }
NSCursor* NSCursor::resizeDownCursor() { return named_cursor("resizeDown"); }
NSCursor* NSCursor::resizeUpDownCursor() { return named_cursor("resizeUpDown"); }
NSCursor* NSCursor::_windowResizeNorthWestSouthEastCursor() {
  return named_cursor("_windowResizeNorthWestSouthEast");
}
NSCursor* NSCursor::_windowResizeNorthEastSouthWestCursor() {
  return named_cursor("_windowResizeNorthEastSouthWest");
}
NSCursor* NSCursor::IBeamCursorForVerticalLayout() {
  return named_cursor("IBeamForVerticalLayout");
}
NSCursor* NSCursor::operationNotAllowedCursor() { return named_cursor("operationNotAllowed"); }
NSCursor* NSCursor::dragLinkCursor() { return named_cursor("dragLink"); }
NSCursor* NSCursor::dragCopyCursor() { return named_cursor("dragCopy"); }
NSCursor* NSCursor::contextualMenuCursor() { return named_cursor("contextualMenu"); }
NSCursor* NSCursor::disappearingItemCursor() { return named_cursor("disappearingItem"); }
// Until a cursor has been set, the arrow counts as the current one.
NSCursor* NSCursor::currentCursor() { return st().cursor ? st().cursor.get() : arrowCursor(); }
void NSCursor::hide() {
  note(nullptr, "NSCursor hide");
  // Hiding is counted: after two hides, one unhide leaves the count at 1 and the cursor is still
  // hidden.
  ++st().cursor_hide_count;
  tell_cursor();
}
void NSCursor::unhide() {
  note(nullptr, "NSCursor unhide");
  // A surplus unhide is ignored. Without the test the count would go negative and the next hide
  // would have no effect.
  if (st().cursor_hide_count > 0) --st().cursor_hide_count;
  tell_cursor();
}
void NSCursor::setHiddenUntilMouseMoves(bool hidden) {
  // Just recorded: neither the hide count nor the current cursor changes, and the observer is not
  // told.
  note(nullptr, "NSCursor setHiddenUntilMouseMoves:", yes(hidden));
}
void NSCursor::set() {
  note(this, "set", name_);
  st().cursor = Ref<NSCursor>(this);
  tell_cursor();
}
void NSCursor::push() {
  note(this, "push", name_);
  // The old cursor must be saved before set() replaces it. If none was set yet, the arrow is
  // saved. The log shows a "push" followed by a "set".
  st().cursor_stack.push_back(Ref<NSCursor>(currentCursor()));
  set();
}
void NSCursor::pop() {
  note(nullptr, "NSCursor pop");
  // Popping an empty stack leaves the current cursor alone and does not notify. The call has been
  // logged by then either way.
  if (st().cursor_stack.empty()) return;
  st().cursor = st().cursor_stack.back();
  st().cursor_stack.pop_back();
  tell_cursor();
}

// ---------------------------------------------------------------------------------------------
// NSView

NSTrackingArea::NSTrackingArea(NSRect rect, NSUInteger options, NSResponder* owner, id user_info)
    : rect_(rect), options_(options), owner_(owner), user_info_(user_info) {}

NSView::NSView() = default;
NSView::NSView(NSRect frame) : frame_(frame) {}

void NSView::setAutoresizingMask(NSUInteger mask) {
  note(this, "setAutoresizingMask:", std::to_string(mask));
  // Stored for later: the mask takes effect when the superview's setFrameSize runs.
  autoresizing_mask_ = mask;
}

NSView* NSView::initWithFrame(NSRect frame) {
  // Assigns the frame directly, so nothing is logged, no subview is resized and the observer is
  // not told. Use setFrame for a view already in place.
  frame_ = frame;
  return this;
}

void NSView::setFrame(NSRect frame) {
  note(this, "setFrame:", rc(frame));
  // Each part goes to its own setter, and just when it differs. Setting an equal frame therefore
  // logs "setFrame:" alone and triggers no layout.
  if (frame.size != frame_.size) setFrameSize(frame.size);
  if (frame.origin != frame_.origin) setFrameOrigin(frame.origin);
}

void NSView::setFrameSize(NSSize size) {
  note(this, "setFrameSize:", sz(size));
  // The old size is needed for the growth below. The new one must be stored before the loop,
  // because subviews that fill this view take their frame from bounds().
  NSSize old = frame_.size;
  frame_.size = size;
  // Walks a copy, so the list may change while subviews react to their new size, and the
  // references keep each view alive meanwhile.
  for (auto& v : std::vector<Ref<NSView>>(subviews_)) {
    if (v->fills_superview_) {
      v->setFrame(bounds());
    } else if (v->autoresizing_mask_ & (NSViewWidthSizable | NSViewHeightSizable)) {
      // Sizable subviews grow and shrink with this view by the same amount.
      NSSize s = v->frame().size;
      // The growth is added to the subview's own size: when this view goes from 100 to 150 wide, a
      // subview 40 wide becomes 90. Its origin does not move, and a direction missing from the
      // mask keeps its size.
      if (v->autoresizing_mask_ & NSViewWidthSizable) s.width += size.width - old.width;
      if (v->autoresizing_mask_ & NSViewHeightSizable) s.height += size.height - old.height;
      v->setFrameSize(s);
    }
  }
  // Told after the subviews have been resized, so the observer finds the finished layout. Resized
  // subviews have reported by themselves before this.
  if (window_) tell_observer(window_, detail::WindowChange::layout);
}

void NSView::setFrameOrigin(NSPoint origin) {
  note(this, "setFrameOrigin:", pt(origin));
  // Subview origins are relative to this view, so they move along without being touched.
  frame_.origin = origin;
  if (window_) tell_observer(window_, detail::WindowChange::layout);
}

void NSView::setHidden(bool hidden) {
  note(this, "setHidden:", yes(hidden));
  hidden_ = hidden;
  if (window_) tell_observer(window_, detail::WindowChange::layout);
}

void NSView::addSubview(NSView* view) {
  addSubview_positioned_relativeTo(view, NSWindowAbove, nullptr);
}

void NSView::addSubview_positioned_relativeTo(NSView* view, NSWindowOrderingMode place,
                                              NSView* other) {
  // Refuses null and the view itself, which would otherwise become its own superview.
  if (!view || view == this) return;
  // The old superview may hold the last reference, so the view must be kept alive between removal
  // and insertion.
  Ref<NSView> keep(view);
  // Has to come before the search: if the view is already in this list, erasing it would
  // invalidate the iterator. A view moved within one window thus leaves the window and enters it
  // again, and is told of both.
  view->removeFromSuperview();
  auto it = std::find_if(subviews_.begin(), subviews_.end(),
                         [&](const Ref<NSView>& v) { return v.get() == other; });
  if (place == NSWindowBelow) {
    // Later entries lie on top. With [A, B, C], placing X below B gives [A, X, B, C]; with no
    // sibling named, or one that is not here, X goes to the very back.
    subviews_.insert(other && it != subviews_.end() ? it : subviews_.begin(), keep);
  } else {
    // The mirror case: above A gives [A, X, B, C], and without a known sibling X goes to the very
    // front.
    subviews_.insert(other && it != subviews_.end() ? it + 1 : subviews_.end(), keep);
  }
  // Linked before the window is set, so viewDidMoveToWindow can already see the new superview.
  view->superview_ = this;
  view->set_window(window_);
}

void NSView::removeFromSuperview() {
  if (!superview_) return;
  // Erasing from the list may drop the last reference, and the members are still used after it.
  Ref<NSView> keep(this);
  auto& list = superview_->subviews_;
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const Ref<NSView>& v) { return v.get() == this; }),
             list.end());
  superview_ = nullptr;
  set_window(nullptr);
}

void NSView::set_window(NSWindow* w) {
  // Stops without visiting the subviews, relying on a subtree sharing its root's window. The walk
  // below keeps that true, with a view told before its subviews.
  if (window_ == w) return;
  window_ = w;
  viewDidMoveToWindow();
  for (auto& v : subviews_) v->set_window(w);
}

NSView* NSView::hitTest(NSPoint point) {
  // The point is in the superview's coordinates, as is frame_. A point outside the frame ends the
  // search, so a subview that sticks out cannot be hit there.
  if (hidden_ || !NSPointInRect(point, frame_)) return nullptr;
  NSPoint local{point.x - frame_.origin.x, point.y - frame_.origin.y};
  // Goes from the back of the list because later subviews lie on top. If none takes the point,
  // this view does.
  for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it) {
    if (NSView* hit = (*it)->hitTest(local)) return hit;
  }
  return this;
}

namespace {
// Adds up frame origins to the topmost view: one at {10, 20} inside one at {5, 5} gives {15, 25}.
// Just offsets are summed, with no flipping or scaling, and the conversions below rest on that.
NSPoint origin_in_window(const NSView* v) {
  NSPoint o;
  for (; v; v = v->superview()) {
    o.x += v->frame().origin.x;
    o.y += v->frame().origin.y;
  }
  return o;
}
}  // namespace

NSPoint NSView::convertPoint_fromView(NSPoint point, const NSView* view) const {
  // A null view stands for the window's own coordinates. Point {1, 1} in a view at {15, 25}
  // becomes {6, 26} in a view at {10, 0}.
  NSPoint from = view ? origin_in_window(view) : NSPoint{};
  NSPoint to = origin_in_window(this);
  return {point.x + from.x - to.x, point.y + from.y - to.y};
}

NSPoint NSView::convertPoint_toView(NSPoint point, const NSView* view) const {
  // The same sum with the roles swapped, so converting there and back returns the starting point,
  // apart from rounding.
  NSPoint from = origin_in_window(this);
  NSPoint to = view ? origin_in_window(view) : NSPoint{};
  return {point.x + from.x - to.x, point.y + from.y - to.y};
}

bool NSView::isDescendantOf(const NSView* view) const {
  // Starts at the view itself, so a view counts as its own descendant.
  for (const NSView* v = this; v; v = v->superview_) {
    if (v == view) return true;
  }
  return false;
}

void NSView::setWantsLayer(bool wants) {
  set_noted(this, "setWantsLayer:", wants_layer_, wants);
  // A layer is made just when there is none yet. Turning the wish off later leaves the existing
  // layer attached.
  if (wants && !layer_) attach_layer(makeBackingLayer());
}

void NSView::setWantsBestResolutionOpenGLSurface(bool wants) {
  set_noted(this, "setWantsBestResolutionOpenGLSurface:", best_resolution_, wants);
}

void NSView::setLayerContentsRedrawPolicy(NSInteger policy) {
  set_noted(this, "setLayerContentsRedrawPolicy:", redraw_policy_, policy);
}

void NSView::setLayer(CALayer* layer) {
  note(this, "setLayer:", layer ? layer->className() : "nil");
  // Null is accepted and takes the layer away.
  attach_layer(Ref<CALayer>(layer));
}

void NSView::attach_layer(Ref<CALayer> layer) {
  layer_ = std::move(layer);
  if (!layer_) return;
  // A view becomes the layer's delegate just when it implements that interface.
  if (auto* d = dynamic_cast<CALayerDelegate*>(this)) layer_->setDelegate(d);
  if (auto* metal = cast<CAMetalLayer>(layer_.get())) {
    // Weak on purpose: the view owns the layer and the layer owns this observer, so a strong
    // reference would form a cycle and neither would be freed.
    WeakRef<NSView> view(this);
    metal->set_present_observer([view](CAMetalLayer* l) {
      Ref<MTLTexture> t = l->last_presented();
      if (!t) return;
      // The texture is held, not copied: the layer's pool hands out no texture held elsewhere.
      bool opaque = l->isOpaque();
      auto show = [view, t, opaque] {
        // The view and its window are looked up when the block runs, not when it is queued; by
        // then the view may be gone or out of its window, and the frame is dropped.
        Ref<NSView> v = view.lock();
        if (v && v->window()) presenter::present_texture(v->window(), t, opaque);
      };
      // Drawables may be presented from a render thread; windows belong to the main one.
      if (pthread_main_np()) {
        // On the main thread the texture is shown before the observer returns, instead of waiting
        // for a turn of the run loop.
        show();
      } else {
        CFRunLoopPerformBlock(CFRunLoopGetMain(), show);
      }
    });
  }
}

Ref<CALayer> NSView::makeBackingLayer() { return CALayer::layer(); }

void NSView::setNeedsDisplay(bool needs) {
  note(this, "setNeedsDisplay:", yes(needs));
  // Passing false clears the mark but does not cancel a pass that is already queued; that pass
  // then finds nothing to draw for this view.
  needs_display_ = needs;
  if (needs) schedule_display();
}

void NSView::displayIfNeeded() {
  // Drawing runs subclass code that could release the view, so it is kept alive until the end.
  Ref<NSView> keep(this);
  // A hidden view keeps its mark, so the drawing is not lost and a pass after it is shown again
  // can do it.
  if (needs_display_ && !hidden_) {
    // Cleared before drawing: a setNeedsDisplay made while drawing then survives and asks for
    // another pass.
    needs_display_ = false;
    auto* d = dynamic_cast<CALayerDelegate*>(this);
    // displayLayer: takes precedence and needs a layer, the delegate interface and a class that
    // answers the selector. Otherwise updateLayer is used if the view asks for it.
    if (layer_ && d && respondsToSelector(sel_registerName("displayLayer:"))) {
      d->displayLayer(layer_.get());
    } else if (wantsUpdateLayer()) {
      updateLayer();
    }
  }
  // Subviews are visited whether or not this view had to draw, from a copy because drawing may
  // change the list.
  auto subviews = subviews_;
  for (auto& v : subviews) v->displayIfNeeded();
}

void NSView::addTrackingArea(NSTrackingArea* area) {
  note(this, "addTrackingArea:", std::to_string(area ? area->options() : 0));
  // A null area is logged with options 0 but not stored.
  if (area) tracking_areas_.push_back(Ref<NSTrackingArea>(area));
}

void NSView::removeTrackingArea(NSTrackingArea* area) {
  note(this, "removeTrackingArea:");
  // Matches by pointer, so another area with the same rectangle stays. Removing an area that was
  // not added changes nothing.
  tracking_areas_.erase(std::remove(tracking_areas_.begin(), tracking_areas_.end(), area),
                        tracking_areas_.end());
}

void NSView::updateTrackingAreas() { note(this, "updateTrackingAreas"); }

void NSView::addCursorRect_cursor(NSRect rect, NSCursor* cursor) {
  note(this, "addCursorRect:cursor:", rc(rect) + " " + (cursor ? cursor->name() : "nil"));
  cursor_rects_.push_back({rect, Ref<NSCursor>(cursor)});
}

NSTextInputContext* NSView::inputContext() {
  // Views that do not accept text input have no context. For the others it is made on first
  // request and then kept, so each call returns the same object.
  if (!dynamic_cast<NSTextInputClient*>(this)) return nullptr;
  if (!input_context_) input_context_ = make<NSTextInputContext>(this);
  return input_context_.get();
}

void NSView::setAppearance(NSAppearance* a) {
  note(this, "setAppearance:", a ? a->name().str() : "nil");
  // Null removes the view's own appearance, and it inherits again. The notice goes out after the
  // change, so handlers read the new value.
  appearance_ = Ref<NSAppearance>(a);
  notify_appearance_change();
}

// The nearest appearance wins: this view, then its superviews, the window and the application. The
// system setting is the last resort, for a view outside a window with no application running.
NSAppearance* NSView::effectiveAppearance() const {
  for (const NSView* v = this; v; v = v->superview_) {
    if (v->appearance_) return v->appearance_.get();
  }
  if (window_) return window_->effectiveAppearance();
  if (NSApp()) return NSApp()->effectiveAppearance();
  return NSAppearance::appearanceNamed(st().system_appearance);
}

void NSView::notify_appearance_change() {
  viewDidChangeEffectiveAppearance();
  auto subviews = subviews_;
  for (auto& v : subviews) {
    // A subview with its own appearance is skipped together with its subtree, since what it
    // inherits does not affect it.
    if (!v->appearance_) v->notify_appearance_change();
  }
}

void NSView::notify_backing_change() {
  viewDidChangeBackingProperties();
  auto subviews = subviews_;
  // Unlike the appearance, the backing cannot be overridden by a view, so the whole subtree is
  // told.
  for (auto& v : subviews) v->notify_backing_change();
}

Ref<NSDraggingSession> NSView::beginDraggingSessionWithItems_event_source(
    std::vector<NSDraggingItem> items, NSEvent* event, NSObject* source) {
  note(this, "beginDraggingSessionWithItems:event:source:", std::to_string(items.size()));
  auto s = make<NSDraggingSession>();
  s->items = std::move(items);
  s->event = Ref<NSEvent>(event);
  s->source_object = source;
  // The same object seen through the dragging interface; null when the source does not implement
  // it.
  s->source = dynamic_cast<NSDraggingSource*>(source);
  // The shared list holds a reference, so the session lives on even if the caller drops the
  // returned one.
  st().drag_sessions.push_back(s);
  return s;
}

NSResponder* NSView::nextResponder() const {
  // An explicitly set responder wins. Otherwise the chain follows the hierarchy: the superview,
  // then the window from the topmost view.
  if (NSResponder* r = NSResponder::nextResponder()) return r;
  if (superview_) return superview_;
  return window_;
}

void NSView::dealloc() {
  // Subviews may be held elsewhere and outlive this view, so their back pointers are cleared. They
  // are written directly, so viewDidMoveToWindow is not called during teardown.
  for (auto& v : subviews_) {
    v->superview_ = nullptr;
    v->window_ = nullptr;
  }
  subviews_.clear();
  NSResponder::dealloc();
}

void NSVisualEffectView::setMaterial(NSVisualEffectMaterial m) {
  set_noted(this, "setMaterial:", material_, m);
}
void NSVisualEffectView::setBlendingMode(NSVisualEffectBlendingMode m) {
  set_noted(this, "setBlendingMode:", blending_, m);
}
void NSVisualEffectView::setState(NSVisualEffectState s) {
  set_noted(this, "setState:", state_, s);
}

void NSButton::setTag(NSInteger t) {
  note(this, "setTag:", std::to_string(t));
  tag_ = t;
}

void NSButton::setKeyEquivalent(const NSString& k) {
  note(this, "setKeyEquivalent:", k.str());
  key_equivalent_ = k;
}

void NSButton::performClick(id sender) {
  // Logged before the test, so a click on a disabled button still shows in the log although no
  // action is sent.
  note(this, "performClick:", action_.name());
  if (!enabled_ || !action_) return;
  // The button holds its target weakly. Locking it keeps the target alive during the action and
  // gives null when it is gone.
  Ref<NSObject> target = target_.lock();
  if (NSApp()) NSApp()->sendAction_to_from(action_, target.get(), this);
}

// Remembers a press that began on an enabled button; mouseUp needs it to tell a click from a
// release alone.
void NSButton::mouseDown(NSEvent* e) { pressed_ = enabled_; }

void NSButton::mouseUp(NSEvent* e) {
  bool was = pressed_;
  // Cleared before any return, so a press that ends outside the button is cancelled and cannot
  // count for a later release.
  pressed_ = false;
  if (!was || !superview()) return;
  // Event locations are in window coordinates, hence the null view. bounds() is in the button's
  // own space, so the point is converted before the test.
  NSPoint p = convertPoint_fromView(e->locationInWindow(), nullptr);
  if (NSPointInRect(p, bounds())) performClick(this);
}

NSInteger NSScroller::preferredScrollerStyle() { return st().scroller_style; }

}  // namespace apple
