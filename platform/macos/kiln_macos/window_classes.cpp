/*
 * Turns AppKit's messages to the windows, their content view and a blurred backdrop view into kiln
 * events and callbacks, and keeps drawable size, frame pacing and titlebar buttons in step with
 * the window. The window classes and the view look up one shared state and guard it with its
 * mutex. The event, frame and resize callbacks and the input handler are taken out of that state,
 * run with the mutex released and then put back, so they may call into the window again; a nested
 * event meanwhile finds the slot empty. Screen, visibility and activation changes are posted to
 * the executor instead of being reported inside the AppKit notification. Keys take the longest
 * path, through either the input method or the event callback first, depending on what is being
 * typed.
 */
#include "kiln_macos/window_classes.h"

#include <cmath>
#include <cstdio>

#include "apple/foundation.h"
#include "apple/text_input_sources.h"
#include "kiln_macos/accessibility.h"
#include "kiln_macos/events.h"
#include "kiln_macos/log.h"
#include "kiln_macos/presentation.h"
#include "kiln_macos/renderer.h"
#include "kiln_macos/unicode.h"

namespace kiln_macos::window {

using namespace apple;

// The selectors KilnWindow and KilnPanel both answer.
#define KILN_WINDOW_SELECTORS                                                                   \
  "dealloc", "canBecomeMainWindow", "canBecomeKeyWindow", "windowDidResize:",                  \
      "windowDidChangeOcclusionState:", "windowWillEnterFullScreen:",                          \
      "windowWillExitFullScreen:", "windowDidFailToExitFullScreen:", "windowDidExitFullScreen:", \
      "windowDidMove:", "windowDidChangeScreen:", "windowDidBecomeKey:", "windowDidResignKey:", \
      "windowShouldClose:", "close", "draggingEntered:", "draggingUpdated:", "draggingExited:",  \
      "performDragOperation:", "concludeDragOperation:",                                       \
      "draggingSession:sourceOperationMaskForDraggingContext:",                                \
      "draggingSession:endedAtPoint:operation:", "addTitlebarAccessoryViewController:",        \
      "moveTabToNewWindow:", "mergeAllWindows:", "selectNextTab:", "selectPreviousTab:",      \
      "toggleTabBar:"
APPLE_DEFINE_CLASS(KilnWindow, NSWindow, KILN_WINDOW_SELECTORS)
APPLE_DEFINE_CLASS(KilnPanel, NSPanel, KILN_WINDOW_SELECTORS)
#undef KILN_WINDOW_SELECTORS
APPLE_DEFINE_CLASS(KilnView, NSView, "dealloc",
                   "performKeyEquivalent:", "keyDown:", "keyUp:", "mouseDown:", "mouseUp:",
                   "rightMouseDown:", "rightMouseUp:", "otherMouseDown:", "otherMouseUp:",
                   "mouseMoved:", "mouseExited:", "mouseDragged:", "rightMouseDragged:",
                   "otherMouseDragged:", "scrollWheel:", "swipeWithEvent:", "magnifyWithEvent:",
                   "pressureChangeWithEvent:", "flagsChanged:", "resetCursorRects",
                   "makeBackingLayer", "displayLayer:", "viewDidChangeBackingProperties",
                   "setFrameSize:", "validAttributesForMarkedText", "hasMarkedText", "markedRange",
                   "selectedRange",
                   "firstRectForCharacterRange:actualRange:", "insertText:replacementRange:",
                   "setMarkedText:selectedRange:replacementRange:", "unmarkText",
                   "attributedSubstringForProposedRange:actualRange:", "characterIndexForPoint:",
                   "doCommandBySelector:", "viewDidChangeEffectiveAppearance",
                   "acceptsFirstMouse:", "_opaqueRectForWindowMoveWhenInTitlebar")
APPLE_DEFINE_CLASS(BlurredView, NSVisualEffectView, "initWithFrame:", "updateLayer")

namespace {

// A null window or a missing content view gives 0, so callers can pass the state's window
// unchecked. Event code uses this height to turn AppKit's y-up positions into y-down ones.
float content_height(const NSWindow* window) {
  NSView* content = window ? window->contentView() : nullptr;
  return content ? float(content->frame().size.height) : 0.f;
}

kiln::Size content_size(const NSWindow* window) {
  NSView* content = window ? window->contentView() : nullptr;
  if (!content) return {0, 0};
  return {float(content->frame().size.width), float(content->frame().size.height)};
}

// Halves away from zero, as the drawable's pixel size is rounded.
double round_away(double v) { return std::round(v); }

// Converts points to whole pixels: 800.25 by 600 points at scale 2 is 1600.5 by 1200, which
// becomes 1601 by 1200. Without a renderer there is no drawable and nothing happens.
void set_drawable_size(MacWindowState& s, double width, double height, float scale) {
  if (!s.renderer) return;
  s.renderer->update_drawable_size(
      CGSize{round_away(double(scale) * width), round_away(double(scale) * height)});
}

// Runs the resize callback with the content size and scale; called with the lock held, which it
// releases around the call.
void run_resize_callback(MacWindowState& s, std::unique_lock<std::mutex>& lock) {
  // With the slot emptied, a resize that happens inside the callback does not run it a second
  // time. Putting it back overwrites whatever was stored in the slot during the call, and the lock
  // is held again on return.
  auto cb = std::exchange(s.resize_callback, nullptr);
  if (!cb) return;
  kiln::Size size = content_size(s.window);
  float scale = scale_factor(s.window);
  lock.unlock();
  cb(size, scale);
  lock.lock();
  s.resize_callback = std::move(cb);
}

// Covers the C0 controls, DEL and the C1 controls. It expects a code point, so a raw UTF-8 byte of
// 0x80 or more must not be passed to it.
bool is_control_char(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

std::string text_of(id string) {
  if (!string) return {};
  if (auto* attributed = cast<NSAttributedString>(string)) {
    const char* utf8 = attributed->string().UTF8String();
    return utf8 ? utf8 : "";
  }
  return {};
}

// NSRange holds a start and a length, Utf16Range a start and an end: location 5 with length 3
// becomes 5 to 8. AppKit's NSNotFound location stands for no range at all.
std::optional<kiln::Utf16Range> range_or_none(NSRange r) {
  if (NSInteger(r.location) == NSNotFound) return std::nullopt;
  return kiln::Utf16Range{r.location, r.location + r.length};
}

// A range whose end lies before its start becomes an empty one at its start, since the unsigned
// subtraction would otherwise wrap to a huge length.
NSRange to_ns_range(std::optional<kiln::Utf16Range> r) {
  if (!r) return NSMakeRange(NSUInteger(NSNotFound), 0);
  return NSMakeRange(r->start, r->end >= r->start ? r->end - r->start : 0);
}

// The input handler taken out, `fn` run on it unlocked, and put back over any replacement.
template <class F>
auto with_input_handler(const StateRef& s, F fn)
    -> std::optional<decltype(fn(std::declval<kiln::InputHandler&>()))> {
  // The outer optional is empty when there is no handler, which is also what a text call made from
  // inside `fn` sees. When `fn` itself returns an optional, callers therefore have two layers to
  // check. The mutex must be free on entry, because it is taken here.
  std::unique_lock lock(s->mutex);
  auto handler = std::move(s->input_handler);
  lock.unlock();
  if (!handler) return std::nullopt;
  auto answer = fn(*handler);
  lock.lock();
  s->input_handler = std::move(handler);
  return answer;
}

// The content area's left and top in screen coordinates (y up).
std::pair<double, double> content_origin_on_screen(const NSWindow* window) {
  // The titlebar's height is what the layout rectangle leaves of the frame. A frame at y 100, 600
  // high, with a 572 high layout area has a 28 point titlebar, so the content's top is at 672.
  // With a full-size content view the content reaches the frame's top, at 700.
  NSRect frame = window->frame();
  double titlebar = frame.size.height - window->contentLayoutRect().size.height;
  if (window->styleMask() & NSWindowStyleMaskFullSizeContentView) titlebar = 0;
  return {frame.origin.x, frame.origin.y + frame.size.height - titlebar};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Helpers

float scale_factor(const NSWindow* window) {
  // A window that is on no screen, or a screen that reports 0, is given a scale of 2, so sizes
  // multiplied by the result never collapse to nothing.
  NSScreen* screen = window ? window->screen() : nullptr;
  if (!screen) return 2.0f;
  float scale = float(screen->backingScaleFactor());
  return scale == 0 ? 2.0f : scale;
}

// NSTrackingInVisibleRect makes AppKit follow the view's visible area and ignore the rectangle
// passed, which is why it can be empty. NSTrackingActiveAlways keeps mouse moves coming while the
// window is not key. The view retains the area, so the local reference may go.
void add_tracking_area(NSView* view) {
  auto area = make<NSTrackingArea>(NSZeroRect,
                                   NSTrackingMouseEnteredAndExited | NSTrackingMouseMoved |
                                       NSTrackingActiveAlways | NSTrackingInVisibleRect,
                                   view, nullptr);
  view->addTrackingArea(area.get());
}

// Styles without a case, 0 among them, show the arrow. Some numbers share a cursor: 8 and 14 both
// resize left and right, 11 and 15 both up and down.
NSCursor* cursor_for_style(uint8_t style) {
  switch (style) {
    case 1:
      return NSCursor::IBeamCursor();
    case 2:
      return NSCursor::crosshairCursor();
    case 3:
      return NSCursor::closedHandCursor();
    case 4:
      return NSCursor::openHandCursor();
    case 5:
      return NSCursor::pointingHandCursor();
    case 6:
      return NSCursor::resizeLeftCursor();
    case 7:
      return NSCursor::resizeRightCursor();
    case 8:
      return NSCursor::resizeLeftRightCursor();
    case 9:
      return NSCursor::resizeUpCursor();
    case 10:
      return NSCursor::resizeDownCursor();
    case 11:
      return NSCursor::resizeUpDownCursor();
    case 12:
      // The two diagonal resize cursors come from undocumented AppKit selectors, marked by their
      // leading underscore.
      return NSCursor::_windowResizeNorthWestSouthEastCursor();
    case 13:
      return NSCursor::_windowResizeNorthEastSouthWestCursor();
    case 14:
      return NSCursor::resizeLeftRightCursor();
    case 15:
      return NSCursor::resizeUpDownCursor();
    case 16:
      return NSCursor::IBeamCursorForVerticalLayout();
    case 17:
      return NSCursor::operationNotAllowedCursor();
    case 18:
      return NSCursor::dragLinkCursor();
    case 19:
      return NSCursor::dragCopyCursor();
    case 20:
      return NSCursor::contextualMenuCursor();
    default:
      return NSCursor::arrowCursor();
  }
}

// A missing appearance and an unknown name both count as Light; the unknown name is also printed,
// so that a new system appearance gets noticed. A name that is not valid UTF-8 is fatal.
kiln::WindowAppearance appearance_from_native(const NSAppearance* appearance) {
  if (!appearance) return kiln::WindowAppearance::Light;
  const NSString& name = appearance->name();
  if (name == NSAppearanceNameAqua) return kiln::WindowAppearance::Light;
  if (name == NSAppearanceNameVibrantLight) return kiln::WindowAppearance::VibrantLight;
  if (name == NSAppearanceNameDarkAqua) return kiln::WindowAppearance::Dark;
  if (name == NSAppearanceNameVibrantDark) return kiln::WindowAppearance::VibrantDark;
  if (!name.valid()) detail::fatal("appearance name is not UTF-8");
  std::printf("unknown appearance: %s\n", name.str().c_str());
  std::fflush(stdout);
  return kiln::WindowAppearance::Light;
}

// Walks the layer tree depth first and strips what tints the blur: the background colour, the
// CAChameleonLayer and a saturation filter. A CAChameleonLayer is hidden as a whole, so its
// sublayers need no visit.
void scrub_backdrop_layer(CALayer* layer) {
  if (!layer) return;
  layer->setBackgroundColor(std::nullopt);
  if (layer->className() == "CAChameleonLayer") {
    layer->setHidden(true);
    return;
  }
  if (auto& filters = layer->filters(); filters && !filters->empty()) {
    for (size_t i = 0; i < filters->size(); ++i) {
      // Matching the stem in the description catches "Saturate" as well as "Saturation". The first
      // match is the one removed.
      if ((*filters)[i]->description().find("Saturat") != std::string::npos) {
        std::vector<Ref<NSObject>> rest;
        for (size_t j = 0; j < filters->size(); ++j) {
          if (j != i) rest.push_back((*filters)[j]);
        }
        // The filter list is replaced by a copy without entry `i`. The loop must end here, because
        // `filters` refers to the layer's own list, which has just changed beneath the index.
        layer->setFilters(std::move(rest));
        break;
      }
    }
  }
  auto sublayers = layer->sublayers();
  for (auto& sub : sublayers) scrub_backdrop_layer(sub.get());
}

namespace {
// Borrowed pointers to buttons the window owns. Taken from standard_buttons, all three are
// non-null.
struct Buttons {
  NSButton* close;
  NSButton* miniaturize;
  NSButton* zoom;
};
// All or nothing: a window that lacks one of the buttons, such as a borderless one, gives nullopt,
// and the callers then leave the titlebar alone.
std::optional<Buttons> standard_buttons(NSWindow* w) {
  NSButton* c = w->standardWindowButton(NSWindowCloseButton);
  NSButton* m = w->standardWindowButton(NSWindowMiniaturizeButton);
  NSButton* z = w->standardWindowButton(NSWindowZoomButton);
  if (!c || !m || !z) return std::nullopt;
  return Buttons{c, m, z};
}
// The view to resize is the close button's grandparent: the direct parent holds the buttons, and
// the view around that one sets how tall the strip is.
NSView* button_container(const Buttons& b) {
  NSView* parent = b.close->superview();
  return parent ? parent->superview() : nullptr;
}
// Frames were just set by hand, so the hover areas are brought up to date for the strip and for
// its buttons.
void update_tracking(NSView* container, const Buttons& b) {
  container->updateTrackingAreas();
  b.close->updateTrackingAreas();
  b.miniaturize->updateTrackingAreas();
  b.zoom->updateTrackingAreas();
}
}  // namespace

// Puts back the frames move_traffic_lights saved before its first change. The saved frames are
// taken out, so a second call does nothing until a later move has saved them again. Callers hold
// the state's mutex.
void restore_traffic_lights(MacWindowState& s) {
  auto saved = std::exchange(s.traffic_light_frames, std::nullopt);
  if (!saved || !s.window) return;
  auto buttons = standard_buttons(s.window);
  if (!buttons) return;
  NSView* container = button_container(*buttons);
  if (!container) return;
  buttons->close->setFrame(saved->close);
  buttons->miniaturize->setFrame(saved->miniaturize);
  buttons->zoom->setFrame(saved->zoom);
  container->setFrame(saved->container);
  update_tracking(container, *buttons);
}

// Places the close, miniaturize and zoom buttons at the requested position. It can be called as
// often as needed, and is called after events that may have made AppKit lay out the titlebar
// again. Callers hold the state's mutex.
void move_traffic_lights(MacWindowState& s) {
  if (!s.traffic_light_position || !s.window) return;
  float x = s.traffic_light_position->x, y = s.traffic_light_position->y;
  NSWindow* w = s.window;
  // In full screen the system's own button layout is used. While leaving it the style mask still
  // says full screen, so exiting_fullscreen is what lets the custom position be applied early
  // enough.
  if ((w->styleMask() & NSWindowStyleMaskFullScreen) && !s.exiting_fullscreen) {
    restore_traffic_lights(s);
    return;
  }
  // Saved once only. A later call would otherwise record frames that were already moved, and
  // restore_traffic_lights could no longer find the system's layout.
  if (!s.traffic_light_frames) {
    auto buttons = standard_buttons(w);
    if (!buttons) return;
    NSView* container = button_container(*buttons);
    if (!container) return;
    s.traffic_light_frames =
        TrafficLightFrames{container->frame(), buttons->close->frame(),
                           buttons->miniaturize->frame(), buttons->zoom->frame()};
  }
  float window_height = float(w->frame().size.height);
  auto buttons = standard_buttons(w);
  if (!buttons) return;
  NSView* container = button_container(*buttons);
  if (!container) return;
  // The close and miniaturize frames are both read before either button is moved, because the gap
  // between them is worked out from these values below.
  NSRect close = buttons->close->frame();
  double x_m = buttons->miniaturize->frame().origin.x;
  NSRect t = container->frame();
  float w_c = float(close.size.width), h_c = float(close.size.height);
  // The strip is made as tall as the button plus `y` above and below it. With y 12 and a button
  // height of 14 that is 38 points; in a 600 point high window the strip then starts at 562 and
  // the buttons sit centred in it.
  float d = y + (y + h_c);
  container->setFrame(NSMakeRect(t.origin.x, double(window_height - d), t.size.width, double(d)));
  buttons->close->setFrameOrigin(NSMakePoint(x, y));
  // The system's spacing is kept. A close button at 7, 14 wide, with the next at 27 leaves a gap
  // of 6, so for x 20 the buttons land at 20, 40 and 60. Those positions have the same gap, so
  // repeated calls do not drift.
  float gap = float(x_m - close.origin.x - close.size.width);
  buttons->miniaturize->setFrameOrigin(NSMakePoint(double(x + w_c + gap), y));
  buttons->zoom->setFrameOrigin(NSMakePoint(double(x + w_c + gap + w_c + gap), y));
  update_tracking(container, *buttons);
}

// Takes the mutex itself, so it must be called without it. The layer's scale and the drawable's
// size are both set before the resize callback runs, so whatever that callback draws meets the new
// pixel size.
void update_scale_and_size(const StateRef& state) {
  std::unique_lock lock(state->mutex);
  float scale = scale_factor(state->window);
  kiln::Size size = content_size(state->window);
  if (state->renderer && state->renderer->layer())
    state->renderer->layer()->setContentsScale(scale);
  set_drawable_size(*state, size.width, size.height, scale);
  run_resize_callback(*state, lock);
}

// ---------------------------------------------------------------------------------------------
// Window methods

StateRef KilnWindowMethods::state() { return get_state(self_window()); }

bool KilnWindowMethods::windowShouldClose(NSWindow*) {
  auto s = state();
  auto answer = call_callback(*s, &MacWindowState::should_close_callback);
  // Without a callback nobody can object, so the window may close.
  return answer.value_or(true);
}

// AppKit puts the titlebar buttons back in its own place when the window is resized, so the custom
// position is applied again.
void KilnWindowMethods::windowDidResize(NSNotification*) {
  auto s = state();
  std::lock_guard lock(s->mutex);
  move_traffic_lights(*s);
}

void KilnWindowMethods::windowDidMove(NSNotification*) {
  auto s = state();
  call_callback(*s, &MacWindowState::moved_callback);
}

// Another screen can have a different refresh rate and scale factor, so the display link is
// started anew and the sizes are worked out again before kiln is told.
void KilnWindowMethods::windowDidChangeScreen(NSNotification*) {
  auto s = state();
  display_link::start_for_window(s);
  update_scale_and_size(s);
  // The task holds its own reference to the state, which therefore outlives the window if that
  // goes away before the task runs.
  s->executor.spawn([s] { call_callback(*s, &MacWindowState::display_changed_callback); });
}

// Frame pacing follows visibility at once, while the visibility callback is left to a task. A
// window that cannot be seen draws no paced frames.
void KilnWindowMethods::windowDidChangeOcclusionState(NSNotification*) {
  auto s = state();
  bool visible = (self_window()->occlusionState() & NSWindowOcclusionStateVisible) != 0;
  if (visible) {
    {
      // The guard ends before the display link is started; elsewhere in these methods
      // start_for_window is also called with the mutex free.
      std::lock_guard lock(s->mutex);
      move_traffic_lights(*s);
    }
    display_link::start_for_window(s);
  } else {
    stop_frame_pacing(*s);
  }
  {
    std::lock_guard lock(s->mutex);
    // As long as visibility is Unset no change is reported from here, since there is no earlier
    // value to compare with.
    if (s->visibility == Visibility::Unset) return;
  }
  // The occlusion state is read again when the task runs. A window that was covered and uncovered
  // in between matches the stored value, and no callback is made.
  s->executor.spawn([s] {
    std::unique_lock lock(s->mutex);
    if (!s->window) return;
    auto now = (s->window->occlusionState() & NSWindowOcclusionStateVisible) ? Visibility::Visible
                                                                             : Visibility::Occluded;
    if (now == s->visibility) return;
    s->visibility = now;
    lock.unlock();
    call_callback(*s, &MacWindowState::visibility_callback,
                  now == Visibility::Visible ? kiln::WindowVisibility::Visible
                                             : kiln::WindowVisibility::Hidden);
  });
}

void KilnWindowMethods::windowWillEnterFullScreen(NSNotification*) {
  auto s = state();
  std::lock_guard lock(s->mutex);
  // Recorded while the window still has its windowed frame; once the transition has begun, that
  // frame is gone.
  s->fullscreen_restore_bounds = window_bounds_on_screen(self_window());
  s->exiting_fullscreen = false;
  // This copy has to come before restore_traffic_lights, which empties traffic_light_frames.
  // windowDidExitFullScreen takes the copy back.
  s->fullscreen_traffic_light_frames = s->traffic_light_frames;
  restore_traffic_lights(*s);
  // From macOS 15.3 on, the titlebar is opaque during full screen. windowWillExitFullScreen makes
  // it transparent again, but only for windows that asked for that.
  if (os_version_at_least({15, 3, 0})) self_window()->setTitlebarAppearsTransparent(false);
}

void KilnWindowMethods::windowWillExitFullScreen(NSNotification*) {
  auto s = state();
  std::lock_guard lock(s->mutex);
  // Must be set before the buttons are moved: the style mask still has the full-screen bit, and
  // without the flag move_traffic_lights would restore the system layout instead.
  s->exiting_fullscreen = true;
  if (os_version_at_least({15, 3, 0}) && s->transparent_titlebar) {
    self_window()->setTitlebarAppearsTransparent(true);
  }
  move_traffic_lights(*s);
}

void KilnWindowMethods::windowDidExitFullScreen(NSNotification*) {
  auto s = state();
  std::lock_guard lock(s->mutex);
  s->exiting_fullscreen = false;
  // Frames saved during the exit animation were measured in a titlebar that was still changing.
  // They are replaced by those from before full screen; if there were none, move_traffic_lights
  // saves fresh ones.
  s->traffic_light_frames = std::exchange(s->fullscreen_traffic_light_frames, std::nullopt);
  move_traffic_lights(*s);
}

// The window is still in full screen, so the early move made by windowWillExitFullScreen is
// undone. The frames kept from before full screen stay stored for the next attempt.
void KilnWindowMethods::windowDidFailToExitFullScreen(NSWindow*) {
  auto s = state();
  std::lock_guard lock(s->mutex);
  s->exiting_fullscreen = false;
  restore_traffic_lights(*s);
}

void KilnWindowMethods::windowDidBecomeKey(NSNotification*) { key_status_changed(true); }
void KilnWindowMethods::windowDidResignKey(NSNotification*) { key_status_changed(false); }

// Shared by both key notifications. The window itself is asked whether it is key, since a
// notification can disagree with it. Accessibility hears first, then a frame may be drawn, and the
// activation callback follows from a task.
void KilnWindowMethods::key_status_changed(bool became_key) {
  auto s = state();
  NSWindow* w = self_window();
  bool is_active = w->isKeyWindow();
  s->input_activity->store(true, std::memory_order_relaxed);
  if (became_key && !is_active) {
    // A spurious notification for a window that is not key.
    w->resignKeyWindow();
    return;
  }
  {
    // The accessibility view hears of the focus change, with the window state let go of.
    apple::WeakRef<accessibility::KilnAccessibleContentView> a11y_view;
    {
      std::lock_guard lock(s->mutex);
      a11y_view = s->accessibility_view;
    }
    accessibility::view_focus_changed(a11y_view, is_active);
  }
  if (became_key) {
    std::unique_lock lock(s->mutex);
    // The first time a window becomes key nothing extra is drawn; the immediate frame is for later
    // returns to an inactive window.
    if (!s->has_been_key) {
      s->has_been_key = true;
    } else if (s->request_frame_callback) {
      // Draw one frame at once so the window shows its active look without waiting a refresh.
      auto cb = std::exchange(s->request_frame_callback, nullptr);
      // Presenting with the transaction makes the frame appear together with AppKit's own change
      // of the titlebar. Pacing is stopped so the display link does not ask for a frame meanwhile,
      // and both settings are undone once the callback has returned.
      if (s->renderer) s->renderer->set_presents_with_transaction(true);
      lock.unlock();
      stop_frame_pacing(*s);
      cb(kiln::RequestFrameOptions{});
      lock.lock();
      s->request_frame_callback = std::move(cb);
      if (s->renderer) s->renderer->set_presents_with_transaction(false);
      lock.unlock();
      display_link::start_for_window(s);
    }
  }
  // is_active is captured by value, so the callback reports the status as it was at this
  // notification, even if the window has changed again by the time the task runs.
  s->executor.spawn([s, is_active] {
    if (is_active) {
      std::lock_guard lock(s->mutex);
      move_traffic_lights(*s);
    }
    call_callback(*s, &MacWindowState::activate_callback, is_active);
  });
}

void KilnWindowMethods::close_state() {
  auto s = state();
  std::unique_lock lock(s->mutex);
  // A window closed twice (the user, then the framework's teardown) tells the framework once.
  if (s->closed->exchange(true, std::memory_order_acq_rel)) return;
  // Both values are taken out under the lock but acted on after it is released, because the close
  // callback may well tear the window down.
  auto close_cb = std::exchange(s->close_callback, nullptr);
  auto simple = std::exchange(s->simple_fullscreen, std::nullopt);
  lock.unlock();
  // This reference is dropped before the callback so that it does not keep the state alive through
  // the teardown. The unlock has to come first, since the mutex lives inside the state.
  s.reset();
  // A window closed while in simple full screen still holds its claim on the hidden menu bar and
  // Dock, which is given up here.
  if (simple) release_presentation_options();
  if (close_cb) close_cb();
}

// AppKit's own action runs first, so the callback sees its result. A null `inherited` leaves the
// action wholly to the callback, as for selecting the next or previous tab. `relayout` is for
// actions that change the titlebar's height and so disturb the buttons.
void KilnWindowMethods::tab_command(const std::function<void()>& inherited,
                                    std::function<void()> MacWindowState::*callback,
                                    bool relayout) {
  if (inherited) inherited();
  auto s = state();
  if (relayout) {
    std::lock_guard lock(s->mutex);
    move_traffic_lights(*s);
  }
  call_callback(*s, callback);
}

// Drags in.
namespace {
// Turns a window position with y up into one with y down: in a 600 point high content view, y 580
// becomes 20. It takes the mutex, so callers must not hold it.
kiln::Point drag_position(MacWindowState& s, NSDraggingInfo* info) {
  NSPoint p = info->draggingLocation();
  std::lock_guard lock(s.mutex);
  float height = content_height(s.window);
  return {float(p.x), height - float(p.y)};
}

// Returns false when there is no callback, which also happens when a drag event arrives from
// inside that callback; the drag is then refused and the flag below stays as it was.
bool send_file_drop_event(MacWindowState& s, kiln::FileDropEvent event) {
  std::unique_lock lock(s.mutex);
  auto cb = std::exchange(s.event_callback, nullptr);
  if (!cb) return false;
  lock.unlock();
  cb(kiln::PlatformInput(event));
  lock.lock();
  s.event_callback = std::move(cb);
  // While this is set, mouse_event starts no synthetic drags, because the drag itself keeps
  // reporting positions. Submit leaves it set; the Exited event sent by concludeDragOperation
  // clears it.
  if (event.kind == kiln::FileDropEvent::Kind::Entered) s.external_files_dragged = true;
  if (event.kind == kiln::FileDropEvent::Kind::Exited ||
      event.kind == kiln::FileDropEvent::Kind::SourceDragEnded) {
    s.external_files_dragged = false;
  }
  return true;
}
}  // namespace

// Drags without file names are turned away before kiln hears of them. The paths travel with
// Entered alone: the later events of the same drag carry an empty list.
NSDragOperation KilnWindowMethods::draggingEntered(NSDraggingInfo* info) {
  auto s = state();
  NSObject* source = info->draggingSource();
  kiln::Point position = drag_position(*s, info);
  NSPasteboard* pb = info->draggingPasteboard();
  if (!pb) return NSDragOperationNone;
  auto list = pb->propertyListForType(NSFilenamesPboardType);
  if (!list) return NSDragOperationNone;
  kiln::FileDropEvent event{kiln::FileDropEvent::Kind::Entered, position, {}};
  for (auto& item : *list) event.paths.emplace_back(unicode::utf8_lossy(item.str()));
  if (!send_file_drop_event(*s, std::move(event))) return NSDragOperationNone;
  // AppKit shows the matching cursor badge: a drag whose source is this window is a move, any
  // other a copy.
  return source == self_window() ? NSDragOperationMove : NSDragOperationCopy;
}

NSDragOperation KilnWindowMethods::draggingUpdated(NSDraggingInfo* info) {
  auto s = state();
  NSObject* source = info->draggingSource();
  kiln::Point position = drag_position(*s, info);
  if (!send_file_drop_event(*s, {kiln::FileDropEvent::Kind::Pending, position, {}})) {
    return NSDragOperationNone;
  }
  return source == self_window() ? NSDragOperationMove : NSDragOperationCopy;
}

bool KilnWindowMethods::performDragOperation(NSDraggingInfo* info) {
  auto s = state();
  return send_file_drop_event(*s, {kiln::FileDropEvent::Kind::Submit, drag_position(*s, info), {}});
}

void KilnWindowMethods::draggingExited(NSDraggingInfo* info) {
  auto s = state();
  // AppKit may pass no info when a drag leaves, and the position is then the zero point.
  kiln::Point position = info ? drag_position(*s, info) : kiln::Point{};
  send_file_drop_event(*s, {kiln::FileDropEvent::Kind::Exited, position, {}});
}

// After a drop the drag is closed with an Exited event too, so kiln sees Submit followed by
// Exited.
void KilnWindowMethods::concludeDragOperation(NSDraggingInfo* info) { draggingExited(info); }

NSDragOperation KilnWindowMethods::draggingSession_sourceOperationMaskForDraggingContext(
    NSDraggingSession*, NSDraggingContext context) {
  // Other applications may copy what is dragged out but not move it, as a move would leave this
  // application without its original.
  NSDragOperation mask = context == NSDraggingContextOutsideApplication
                             ? NSDragOperationCopy
                             : (NSDragOperationCopy | NSDragOperationMove);
  log().debug("dragging_session_source_operation_mask: context={}, operation={}", context, mask);
  return mask;
}

// AppKit's drag session consumes the mouse-up, so mouse_event never sees the release. Bumping the
// counter ends the synthetic drag and the stored press is dropped, just as a mouse-up would have
// done.
void KilnWindowMethods::draggingSession_endedAtPoint_operation(NSDraggingSession*, NSPoint,
                                                               NSDragOperation operation) {
  log().debug("dragging_session_ended operation={}", operation);
  auto s = state();
  {
    std::lock_guard lock(s->mutex);
    s->synthetic_drag_counter += 1;
    s->last_mouse_down.reset();
  }
  send_file_drop_event(*s, {kiln::FileDropEvent::Kind::SourceDragEnded, {}, {}});
}

// The two window classes.
#define KILN_WINDOW_CLASS_METHODS(Class, Super)                                          \
  void Class::close() {                                                                  \
    close_state();                                                                       \
    NSWindow::close();                                                                   \
  }                                                                                      \
  void Class::addTitlebarAccessoryViewController(NSTitlebarAccessoryViewController* c) { \
    Super::addTitlebarAccessoryViewController(c);                                        \
    if (c && c->view()) {                                                                \
      NSView* v = c->view();                                                             \
      v->setHidden(true);                                                                \
      NSRect f = v->frame();                                                             \
      v->setFrame(NSMakeRect(f.origin.x, f.origin.y, f.size.width, 0));                  \
    }                                                                                    \
  }                                                                                      \
  void Class::mergeAllWindows(id) {                                                      \
    tab_command([this] { NSWindow::mergeAllWindows(nullptr); },                          \
                &MacWindowState::merge_all_windows_callback, false);                     \
  }                                                                                      \
  void Class::moveTabToNewWindow(id) {                                                   \
    tab_command([this] { NSWindow::moveTabToNewWindow(nullptr); },                       \
                &MacWindowState::move_tab_to_new_window_callback, false);                \
  }                                                                                      \
  void Class::toggleTabBar(id) {                                                         \
    tab_command([this] { NSWindow::toggleTabBar(nullptr); },                             \
                &MacWindowState::toggle_tab_bar_callback, true);                         \
  }                                                                                      \
  void Class::selectNextTab(id) {                                                        \
    tab_command(nullptr, &MacWindowState::select_next_tab_callback, false);              \
  }                                                                                      \
  void Class::selectPreviousTab(id) {                                                    \
    tab_command(nullptr, &MacWindowState::select_previous_tab_callback, false);          \
  }                                                                                      \
  void Class::dealloc() {                                                                \
    release_window_state(this);                                                          \
    Super::dealloc();                                                                    \
  }

// Generates the same methods for both classes, each calling its own superclass. close tells kiln
// before AppKit closes the window. An added titlebar accessory is hidden and flattened to zero
// height, after the superclass has installed it. dealloc gives up the window's hold on the state
// before the superclass is torn down.
KILN_WINDOW_CLASS_METHODS(KilnWindow, NSWindow)
KILN_WINDOW_CLASS_METHODS(KilnPanel, NSPanel)
#undef KILN_WINDOW_CLASS_METHODS

// ---------------------------------------------------------------------------------------------
// View: mouse

namespace {
// The numbers follow NSEvent's pressedMouseButtons mask, where bit 0 is the left button, bit 1 the
// right and bit 2 the middle one, so synthetic_drag can test the button it is repeating.
int button_bit(kiln::MouseButton b) {
  switch (b) {
    case kiln::MouseButton::Left:
      return 0;
    case kiln::MouseButton::Right:
      return 1;
    case kiln::MouseButton::Middle:
      return 2;
    case kiln::MouseButton::NavigateBack:
      return 3;
    case kiln::MouseButton::NavigateForward:
      return 4;
  }
  return 0;
}

// Keys and modifier changes are left out, so mouse_event does not count them as pointer activity.
bool is_mouse_class(const kiln::PlatformInput& e) {
  return std::holds_alternative<kiln::MouseDownEvent>(e) ||
         std::holds_alternative<kiln::MouseUpEvent>(e) ||
         std::holds_alternative<kiln::MouseMoveEvent>(e) ||
         std::holds_alternative<kiln::MouseExitEvent>(e) ||
         std::holds_alternative<kiln::ScrollWheelEvent>(e) ||
         std::holds_alternative<kiln::PinchEvent>(e) ||
         std::holds_alternative<kiln::PressureEvent>(e);
}

// Repeats the last drag event about 60 times a second while the button is down, so that dragging
// past an edge keeps scrolling with the pointer at rest. `counter` identifies one chain of
// repeats: as soon as the state's counter moves on, the chain ends. The weak pointer keeps a
// pending timer from holding the state alive.
void synthetic_drag(std::weak_ptr<MacWindowState> weak, uint64_t counter,
                    kiln::MouseMoveEvent event) {
  auto s = weak.lock();
  if (!s) return;
  s->executor.after(std::chrono::milliseconds(16), [weak, counter, event] {
    auto s = weak.lock();
    if (!s) return;
    std::unique_lock lock(s->mutex);
    if (s->synthetic_drag_counter != counter) return;
    int bit = event.pressed_button ? button_bit(*event.pressed_button) : 0;
    // The real button state is polled because the release may have gone elsewhere. If the button
    // is up, the chain retires itself by moving the counter on.
    if (!(NSEvent::pressedMouseButtons() & (NSUInteger(1) << bit))) {
      s->synthetic_drag_counter += 1;
      return;
    }
    // An empty slot means the callback is already running or was never set. This tick is skipped,
    // but the chain goes on.
    auto cb = std::exchange(s->event_callback, nullptr);
    if (cb) {
      lock.unlock();
      cb(kiln::PlatformInput(event));
      lock.lock();
      s->event_callback = std::move(cb);
    }
    lock.unlock();
    // Armed again only after the callback has returned, so slow handling delays the repeats and
    // never stacks them. A mouse-up handled meanwhile has changed the counter, and the next tick
    // stops.
    synthetic_drag(weak, counter, event);
  });
}
}  // namespace

// Common handler for the view's pointer and modifier events: it translates the AppKit event,
// adjusts it, updates the drag bookkeeping and passes it to the event callback. Events with no
// kiln counterpart are dropped.
void KilnView::mouse_event(NSEvent* e) {
  auto s = get_state(this);
  std::weak_ptr<MacWindowState> weak = s;
  std::unique_lock lock(s->mutex);
  float height = content_height(s->window);
  // The press is retained until the release, or until a drag session ends.
  if (e->type() == NSEventTypeLeftMouseDown) {
    s->last_mouse_down = Ref<NSEvent>(e);
  } else if (e->type() == NSEventTypeLeftMouseUp) {
    s->last_mouse_down.reset();
  }
  auto input = events::input_from_event(e, height);
  if (!input) return;
  if (is_mouse_class(*input)) s->input_activity->store(true, std::memory_order_relaxed);
  if (auto* down = std::get_if<kiln::MouseDownEvent>(&*input)) {
    if (down->button == kiln::MouseButton::Left) {
      // Control with a left click is the Mac's secondary click. Kiln gets a plain right click,
      // with the control modifier removed so that it does not look like a control-right-click.
      if (down->modifiers.control) {
        down->button = kiln::MouseButton::Right;
        down->click_count = 1;
        down->modifiers.control = false;
      } else if (s->first_mouse) {
        down->first_mouse = true;
        s->first_mouse = false;
      }
    }
    // The input context may call straight back into the text methods below, such as unmarkText,
    // which take this same non-recursive mutex. Holding it here would deadlock.
    lock.unlock();
    if (NSTextInputContext* context = inputContext()) context->handleEvent(e);
    lock.lock();
  } else if (auto* up = std::get_if<kiln::MouseUpEvent>(&*input)) {
    // Mirrors the change made to the press, so that the right button's down and up match.
    if (up->button == kiln::MouseButton::Left && up->modifiers.control) {
      up->button = kiln::MouseButton::Right;
      up->click_count = 1;
      up->modifiers.control = false;
    }
    s->synthetic_drag_counter += 1;
  } else if (auto* move = std::get_if<kiln::MouseMoveEvent>(&*input)) {
    if (move->pressed_button && !s->external_files_dragged) {
      // Each real drag event starts a new chain and so retires the previous one, which would go on
      // repeating an old position. Starting it under the lock works because synthetic_drag locks
      // only in its timer task.
      uint64_t counter = ++s->synthetic_drag_counter;
      synthetic_drag(weak, counter, *move);
    }
  } else if (auto* mods = std::get_if<kiln::ModifiersChangedEvent>(&*input)) {
    // AppKit can send flagsChanged without a change in the modifiers kiln tracks; such duplicates
    // stop here.
    if (s->previous_modifiers_changed && *s->previous_modifiers_changed == *mods) return;
    s->previous_modifiers_changed = *mods;
  }
  auto cb = std::exchange(s->event_callback, nullptr);
  if (!cb) return;
  lock.unlock();
  cb(*input);
  lock.lock();
  s->event_callback = std::move(cb);
}

// Returning true delivers the click that activates the window to the view as well. The flag marks
// that click for mouse_event.
bool KilnView::acceptsFirstMouse(NSEvent*) {
  auto s = get_state(this);
  std::lock_guard lock(s->mutex);
  s->first_mouse = true;
  return true;
}

void KilnView::resetCursorRects() {
  NSView::resetCursorRects();
  auto s = get_state(this);
  uint8_t style;
  {
    std::lock_guard lock(s->mutex);
    // Copied out so that the AppKit call below runs without the mutex.
    style = s->cursor_style;
  }
  addCursorRect_cursor(bounds(), cursor_for_style(style));
}

// Returns true when the callback stopped the event's propagation, which is how kiln says it has
// used it. With no callback the event counts as unhandled. The mutex must be free on entry.
bool send_input_event(const StateRef& state, const kiln::PlatformInput& event) {
  std::unique_lock lock(state->mutex);
  auto cb = std::exchange(state->event_callback, nullptr);
  lock.unlock();
  bool handled = false;
  if (cb) handled = !cb(event).propagate;
  lock.lock();
  state->event_callback = std::move(cb);
  return handled;
}

// ---------------------------------------------------------------------------------------------
// View: keys and text input

namespace {
bool prefers_input_method(const StateRef& s) {
  return with_input_handler(
             s, [](kiln::InputHandler& h) { return h.prefers_ime_for_printable_keys(); })
      .value_or(false);
}

// True for an input mode that cannot type ASCII, such as Japanese kana; false for plain keyboard
// layouts and when the source or its type is unknown.
bool keyboard_input_mode_not_ascii() {
  TISInputSourceRef source = TISCopyCurrentKeyboardInputSource();
  if (!source) return false;
  bool answer = false;
  const std::any* type = TISGetInputSourceProperty(source, kTISPropertyInputSourceType);
  const std::any* ascii = TISGetInputSourceProperty(source, kTISPropertyInputSourceIsASCIICapable);
  // The property may be held as either string type, so both are tried; anything else reads as
  // empty and matches no type.
  auto text_of_any = [](const std::any* a) -> std::string {
    if (!a) return {};
    if (auto* s = std::any_cast<NSString>(a)) return s->str();
    if (auto* s = std::any_cast<std::string>(a)) return *s;
    return {};
  };
  bool is_ascii = false;
  if (ascii) {
    if (auto* b = std::any_cast<bool>(ascii)) is_ascii = *b;
  }
  answer = text_of_any(type) == kTISTypeKeyboardInputMode && !is_ascii;
  // The Copy in the function's name means the caller owns the reference. The only earlier return
  // is the one where there is no source.
  source->release();
  return answer;
}
}  // namespace

// Decides who sees a key first, the input method or kiln, and returns true once somebody has used
// it. AppKit can offer the same press twice, first through performKeyEquivalent and then through
// keyDown; recent_key_equivalent is what recognises the second.
bool KilnView::on_key_event(NSEvent* e, bool key_equivalent) {
  auto s = get_state(this);
  std::unique_lock lock(s->mutex);
  auto input = events::input_from_event(e, content_height(s->window));
  if (!input) return false;
  if (std::holds_alternative<kiln::KeyUpEvent>(*input)) {
    lock.unlock();
    return send_input_event(s, *input);
  }
  auto* down = std::get_if<kiln::KeyDownEvent>(&*input);
  if (!down) return false;
  if (key_equivalent) {
    s->recent_key_equivalent = *down;
  } else {
    // Taken out whether it matches or not, so it filters one keyDown at most. Pressing the same
    // key again is not mistaken for a duplicate.
    auto recent = std::exchange(s->recent_key_equivalent, std::nullopt);
    if (recent && *recent == *down) return false;
  }
  lock.unlock();

  const kiln::Keystroke& ks = down->keystroke;
  // While text is being composed the input method gets keys first even with modifiers held,
  // because arrows, Return or Escape may belong to its candidate list.
  bool composing = with_input_handler(s, [](kiln::InputHandler& h) {
                     return h.marked_text_range().has_value();
                   }).value_or(false);
  // Shift and alt are missing on purpose: they choose which character is typed, whereas control,
  // fn and command make a shortcut.
  bool blocked = ks.modifiers.control || ks.modifiers.function || ks.modifiers.platform;
  bool ime_first = composing;
  if (!ime_first && ks.key_char && !blocked) {
    bool printable = true;
    // These are bytes, not characters. Those from 0x80 up are let through because they belong to
    // longer sequences: "À" is C3 80, and its second byte would pass for a C1 control.
    for (unsigned char c : *ks.key_char) printable &= c >= 0x80 || !is_control_char(c);
    // C1 controls (U+0080..U+009F) are two bytes C2 80..C2 9F in UTF-8.
    const std::string& kc = *ks.key_char;
    for (size_t i = 0; i + 1 < kc.size(); ++i) {
      if (uint8_t(kc[i]) == 0xC2 && uint8_t(kc[i + 1]) >= 0x80 && uint8_t(kc[i + 1]) <= 0x9F) {
        printable = false;
      }
    }
    // The input source is asked last: it is the costly question.
    ime_first = printable && prefers_input_method(s) && keyboard_input_mode_not_ascii();
  }
  // A key without a character goes to the input method as well: a dead key, for instance, gives
  // text only together with the key that follows.
  if (!ime_first && !ks.key_char && !blocked) ime_first = true;

  if (ime_first) {
    {
      std::lock_guard g(s->mutex);
      // While handling the event, the context may call doCommandBySelector. It finds the key here
      // and leaves kiln's answer in command_handled, which is cleared first so that no older
      // answer is read.
      s->command_keystroke = ks;
      s->command_handled.reset();
    }
    NSTextInputContext* context = inputContext();
    bool handled = context && context->handleEvent(e);
    std::optional<bool> command_handled;
    {
      std::lock_guard g(s->mutex);
      s->command_keystroke.reset();
      command_handled = std::exchange(s->command_handled, std::nullopt);
    }
    // Kiln's own answer outranks the context's, which counts a key as handled once it has turned
    // it into a command. If neither applies, kiln gets the key as an ordinary event.
    if (command_handled) return *command_handled;
    if (handled) return true;
    return send_input_event(s, *input);
  }

  if (send_input_event(s, *input)) return true;
  // A held key repeats its character by direct insertion, unless the handler leaves
  // press-and-hold, with its accent popup, to the system.
  if (down->is_held && ks.key_char) {
    std::string text = *ks.key_char;
    auto inserted = with_input_handler(s, [&](kiln::InputHandler& h) {
      if (h.apple_press_and_hold_enabled()) return false;
      h.replace_text_in_range(std::nullopt, text);
      return true;
    });
    if (inserted.value_or(false)) return true;
  }
  // An unused key equivalent goes back to AppKit, which can still try its menus. Keys with fn as
  // their sole modifier go on to the input context instead.
  if (key_equivalent) {
    const auto& m = ks.modifiers;
    bool only_fn = m.function && !m.control && !m.alt && !m.shift && !m.platform;
    if (!only_fn) return false;
  }
  NSTextInputContext* context = inputContext();
  return context && context->handleEvent(e);
}

// Called by the input context when a key means a command rather than text. The selector is ignored
// and the original key is sent to kiln, whose own bindings decide.
void KilnView::doCommandBySelector(SEL) {
  auto s = get_state(this);
  std::unique_lock lock(s->mutex);
  // Taken out, so a key that the context turns into several commands reaches kiln once. With no
  // stored key or no callback, command_handled stays empty and on_key_event goes by the context's
  // answer.
  auto keystroke = std::exchange(s->command_keystroke, std::nullopt);
  auto cb = std::exchange(s->event_callback, nullptr);
  lock.unlock();
  if (keystroke && cb) {
    bool handled = !cb(kiln::PlatformInput(kiln::KeyDownEvent{*keystroke, false, false})).propagate;
    lock.lock();
    s->command_handled = handled;
    lock.unlock();
  }
  lock.lock();
  s->event_callback = std::move(cb);
}

void KilnView::insertText_replacementRange(id string, NSRange replacement) {
  auto s = get_state(this);
  std::string text = text_of(string);
  // The lambda returns a value nobody reads, because with_input_handler has to store an answer and
  // cannot store void.
  with_input_handler(s, [&](kiln::InputHandler& h) {
    h.replace_text_in_range(range_or_none(replacement), text);
    return true;
  });
}

void KilnView::setMarkedText_selectedRange_replacementRange(id string, NSRange selected,
                                                            NSRange replacement) {
  auto s = get_state(this);
  std::string text = text_of(string);
  with_input_handler(s, [&](kiln::InputHandler& h) {
    // `selected` counts from the start of the new text, `replacement` from the start of the
    // document. NSNotFound in either reaches the handler as no range.
    h.replace_and_mark_text_in_range(range_or_none(replacement), text, range_or_none(selected));
    return true;
  });
}

void KilnView::unmarkText() {
  auto s = get_state(this);
  with_input_handler(s, [](kiln::InputHandler& h) {
    h.unmark_text();
    return true;
  });
}

bool KilnView::hasMarkedText() {
  auto s = get_state(this);
  return with_input_handler(s,
                            [](kiln::InputHandler& h) { return h.marked_text_range().has_value(); })
      .value_or(false);
}

NSRange KilnView::markedRange() {
  auto s = get_state(this);
  auto r = with_input_handler(s, [](kiln::InputHandler& h) { return h.marked_text_range(); });
  // No handler and no marked text look the same to AppKit: location NSNotFound with length 0.
  return to_ns_range(r ? *r : std::nullopt);
}

NSRange KilnView::selectedRange() {
  auto s = get_state(this);
  auto r = with_input_handler(s, [](kiln::InputHandler& h) {
    auto sel = h.selected_text_range(false);
    return sel ? std::optional<kiln::Utf16Range>(sel->range) : std::nullopt;
  });
  return to_ns_range(r ? *r : std::nullopt);
}

id KilnView::attributedSubstringForProposedRange_actualRange(NSRange range, NSRange* actual) {
  if (NSInteger(range.location) == NSNotFound || range.length == 0) return nullptr;
  auto s = get_state(this);
  kiln::Utf16Range wanted{range.location, range.location + range.length};
  std::optional<kiln::Utf16Range> adjusted;
  auto text = with_input_handler(
      s, [&](kiln::InputHandler& h) { return h.text_for_range(wanted, adjusted); });
  // Both layers are checked: no handler, and a handler without text for this range.
  if (!text || !*text) return nullptr;
  // Written only when the handler chose a different range, so the caller's variable is otherwise
  // untouched.
  if (adjusted && *adjusted != wanted && actual) *actual = to_ns_range(adjusted);
  // The reference is handed to the autorelease pool, since AppKit expects a result it does not
  // have to release.
  return NSAttributedString::initWithString(NSString(**text)).leak()->autorelease();
}

// Tells the input method where to put its candidate window. NSZeroRect is the answer when there is
// no range, handler, bounds or window.
NSRect KilnView::firstRectForCharacterRange_actualRange(NSRange range, NSRange*) {
  if (NSInteger(range.location) == NSNotFound) return NSZeroRect;
  auto s = get_state(this);
  kiln::Utf16Range wanted{range.location, range.location + range.length};
  auto bounds =
      with_input_handler(s, [&](kiln::InputHandler& h) { return h.bounds_for_range(wanted); });
  if (!bounds || !*bounds || !s->window) return NSZeroRect;
  auto [left, top] = content_origin_on_screen(s->window);
  const kiln::Bounds& b = **bounds;
  // The handler's bounds run down from the content's top, while the screen's y runs up and a
  // rectangle starts at its lower edge. With the top at 672, a box at y 100 that is 20 high starts
  // at 552.
  return NSMakeRect(left + b.origin.x, top - b.origin.y - b.size.height, b.size.width,
                    b.size.height);
}

NSUInteger KilnView::characterIndexForPoint(NSPoint point) {
  auto s = get_state(this);
  if (!s->window) return NSUInteger(NSNotFound);
  auto [left, top] = content_origin_on_screen(s->window);
  // The reverse conversion: with the content's top at 672, a screen y of 562 is 110 points down.
  kiln::Point p{float(point.x - left), float(top - point.y)};
  auto index =
      with_input_handler(s, [&](kiln::InputHandler& h) { return h.character_index_for_point(p); });
  if (!index || !*index) return NSUInteger(NSNotFound);
  return **index;
}

// ---------------------------------------------------------------------------------------------
// View: layer, size, appearance

Ref<CALayer> KilnView::makeBackingLayer() {
  auto s = get_state(this);
  std::lock_guard lock(s->mutex);
  // The renderer's own layer backs the view, so what it draws appears without a copy. Before there
  // is a renderer, AppKit's ordinary layer is used.
  if (s->renderer && s->renderer->layer()) return Ref<CALayer>(s->renderer->layer());
  return NSView::makeBackingLayer();
}

// AppKit wants the layer's contents now, so a frame is drawn within this call instead of at the
// next refresh. An empty slot also covers a request that arrives while a frame callback is already
// running.
void KilnView::displayLayer(CALayer*) {
  auto s = get_state(this);
  std::unique_lock lock(s->mutex);
  auto cb = std::exchange(s->request_frame_callback, nullptr);
  if (!cb) {
    log().debug("window {}: displayLayer: called without a frame callback", s->handle.value);
    return;
  }
  // The frame is tied to the current transaction, so it shows together with the view's new size.
  // As in key_status_changed, pacing pauses for the call, and this setting is cleared before
  // pacing starts again.
  if (s->renderer) s->renderer->set_presents_with_transaction(true);
  lock.unlock();
  stop_frame_pacing(*s);
  cb(kiln::RequestFrameOptions{.require_presentation = true, .force_render = false});
  lock.lock();
  s->request_frame_callback = std::move(cb);
  if (s->renderer) s->renderer->set_presents_with_transaction(false);
  lock.unlock();
  display_link::start_for_window(s);
}

void KilnView::setFrameSize(NSSize size) {
  auto s = get_state(this);
  std::unique_lock lock(s->mutex);
  NSSize current = frame().size;
  // Compared as floats, the precision kiln's sizes have, so a difference too small for kiln to see
  // causes no new drawable and no callback.
  if (float(current.width) == float(size.width) && float(current.height) == float(size.height)) {
    return;
  }
  // The frame changes before the callback runs, because run_resize_callback reads the size from
  // the window's content view and not from `size`.
  NSView::setFrameSize(size);
  float scale = scale_factor(s->window);
  set_drawable_size(*s, size.width, size.height, scale);
  run_resize_callback(*s, lock);
}

void KilnView::viewDidChangeBackingProperties() { update_scale_and_size(get_state(this)); }

void KilnView::viewDidChangeEffectiveAppearance() {
  auto s = get_state(this);
  // Runs before the mutex is taken, since the callback may call back into the window. The buttons
  // are placed again afterwards, in case the new appearance made AppKit lay out the titlebar.
  call_callback(*s, &MacWindowState::appearance_changed_callback);
  std::lock_guard lock(s->mutex);
  move_traffic_lights(*s);
}

// An undocumented AppKit hook, answered with all of the view or none of it.
NSRect KilnView::_opaqueRectForWindowMoveWhenInTitlebar() {
  auto s = get_state(this);
  bool moves;
  {
    std::lock_guard lock(s->mutex);
    moves = s->view_moves_window;
  }
  return moves ? bounds() : NSZeroRect;
}

void KilnView::dealloc() {
  // The view has its own hold on the shared state, separate from the window's, and gives it up
  // while the object is still whole.
  release_window_state(this);
  NSView::dealloc();
}

// ---------------------------------------------------------------------------------------------
// BlurredView

BlurredView::BlurredView() : BlurredView(NSZeroRect) {}

// The settings match those in initWithFrame, so both ways of creating the view give the same
// result. Blending behind the window blurs the desktop rather than the window's own content, and
// the active state keeps the blur when the window loses focus.
BlurredView::BlurredView(NSRect frame) : NSVisualEffectView(frame) {
  setMaterial(NSVisualEffectMaterialUnderWindowBackground);
  setBlendingMode(NSVisualEffectBlendingModeBehindWindow);
  setState(NSVisualEffectStateActive);
}

NSView* BlurredView::initWithFrame(NSRect frame) {
  NSVisualEffectView::initWithFrame(frame);
  setMaterial(NSVisualEffectMaterialUnderWindowBackground);
  setBlendingMode(NSVisualEffectBlendingModeBehindWindow);
  setState(NSVisualEffectStateActive);
  return this;
}

void BlurredView::updateLayer() {
  // The superclass goes first because it may set up the layers' colours and filters again;
  // scrubbing before it would be undone.
  NSVisualEffectView::updateLayer();
  if (CALayer* l = layer()) scrub_backdrop_layer(l);
}

}  // namespace kiln_macos::window
