// The test face of the AppKit stand-ins: screens, events, scripted answers, drags.
#include <algorithm>

#include "apple/app_kit.h"
#include "apple/app_kit_internal.h"

namespace apple::control {
using namespace appkit_internal;

// A 1920 by 1080 main screen at scale 2. AppKit's origin is bottom left, so taking 25 points off
// the height while y stays 0 leaves the gap at the top, where set_screens reads it as the menu
// bar.
NSScreen::Spec default_screen() {
  NSScreen::Spec s;
  s.frame = NSMakeRect(0, 0, 1920, 1080);
  s.visibleFrame = NSMakeRect(0, 0, 1920, 1080 - 25);
  s.backingScaleFactor = 2;
  s.number = 1;
  s.maximumFramesPerSecond = 60;
  return s;
}

// Replaces the whole display table. The first screen must be the main one, because its height is
// the reference for flipping every other screen.
void set_screens(std::vector<NSScreen::Spec> screens) {
  // The table is CoreGraphics': NSScreen and the display functions agree.
  std::vector<Display> displays;
  double main_height = screens.empty() ? 0 : screens.front().frame.size.height;
  for (const auto& s : screens) {
    Display d;
    d.id = s.number;
    // AppKit measures y upwards from the bottom of the main screen, CoreGraphics downwards from
    // its top, hence main height - y - height. With a main height of 1080, a 600 high screen at y
    // 1080 lands at 1080 - 1080 - 600 = -600, directly above the main one.
    d.bounds = CGRectMake(s.frame.origin.x, main_height - s.frame.origin.y - s.frame.size.height,
                          s.frame.size.width, s.frame.size.height);
    d.scale = s.backingScaleFactor;
    // The menu bar is whatever the visible frame leaves free at the top: 1080 - 1055 = 25 for the
    // default screen. A Dock gap at the bottom does not count, and a visible frame reaching past
    // the top gives 0.
    d.menu_bar_height = std::max(0.0, NSMaxY(s.frame) - NSMaxY(s.visibleFrame));
    d.name = s.localizedName;
    const NSRect& v = s.visibleFrame;
    d.visible = CGRectMake(v.origin.x, main_height - v.origin.y - v.size.height, v.size.width,
                           v.size.height);
    d.refresh_rate = double(s.maximumFramesPerSecond);
    d.maximum_frames_per_second = double(s.maximumFramesPerSecond);
    // Just the low byte of the number is kept, so screens 1 and 257 would get the same last byte.
    if (d.uuid) d.uuid->bytes[15] = std::uint8_t(s.number);
    displays.push_back(d);
  }
  set_displays(std::move(displays));
  // Posted after the table is replaced, so observers that query the screens see the new layout.
  NSNotificationCenter::defaultCenter()->postNotificationName_object(
      NSApplicationDidChangeScreenParametersNotification, NSApp());
  // Walks a copy that holds references, so a callback that opens or closes windows can't
  // invalidate the loop or free the current window.
  for (auto& w : std::vector<Ref<NSWindow>>(st().windows)) Access::update_screen(w.get());
}

void send_event(NSEvent* e) { NSApplication::sharedApplication()->sendEvent(e); }

// A null window gives window number 0. A negative button keeps the event as the factory built it;
// zero or above overrides its button number.
Ref<NSEvent> mouse_event(NSEventType type, NSWindow* window, NSPoint location,
                         NSInteger click_count, NSEventModifierFlags flags, NSInteger button) {
  auto e = NSEvent::
      mouseEventWithType_location_modifierFlags_timestamp_windowNumber_context_eventNumber_clickCount_pressure(
          type, location, flags, 0, window ? window->windowNumber() : 0, nullptr, 0, click_count,
          1.0f);
  if (button < 0) return e;
  // The button isn't a factory parameter, so the fields are copied, changed and made into a second
  // event.
  NSEvent::Fields f = e->fields();
  f.buttonNumber = button;
  return make<NSEvent>(std::move(f));
}

Ref<NSEvent> key_event(NSEventType type, NSWindow* window, std::uint16_t key_code,
                       const NSString& characters, const NSString& characters_ignoring_modifiers,
                       NSEventModifierFlags flags, bool is_repeat) {
  return NSEvent::
      keyEventWithType_location_modifierFlags_timestamp_windowNumber_context_characters_charactersIgnoringModifiers_isARepeat_keyCode(
          type, {}, flags, 0, window ? window->windowNumber() : 0, nullptr, characters,
          characters_ignoring_modifiers, is_repeat, key_code);
}

Ref<NSEvent> event(NSEvent::Fields fields) { return make<NSEvent>(std::move(fields)); }

void set_pressed_mouse_buttons(NSUInteger buttons) { st().pressed_buttons = buttons; }
void set_mouse_location(NSPoint p) { st().mouse_location = p; }
void set_modifier_flags(NSEventModifierFlags flags) { st().modifier_flags = flags; }

void set_occlusion_state(NSWindow* window, NSWindowOcclusionState state) {
  if (window) Access::set_occlusion(window, state);
}

// Calls the delegate directly, without the notification centre and without changing which window
// is recorded as key.
void send_spurious_become_key(NSWindow* window) {
  if (!window) return;
  auto n = make<NSNotification>(NSWindowDidBecomeKeyNotification, window, NSDictionary{});
  ask_delegate<NSWindowDelegate>(window->delegate(), "windowDidBecomeKey:", n.get(),
                                 [&](NSWindowDelegate* d) { d->windowDidBecomeKey(n.get()); });
}

// Each call adds one entry, so calling twice for the same window queues two.
void fail_next_fullscreen_exit(NSWindow* window) { st().fail_fullscreen_exit.push_back(window); }

namespace {
NSDraggingDestination* destination(NSWindow* window) {
  return dynamic_cast<NSDraggingDestination*>(window);
}
}  // namespace

// Starts a simulated drag of file paths on its own pasteboard. The info is returned even if the
// window takes no drags, and the operation the window answers is dropped. Pass the same info to
// drag_update, drag_exit and drag_drop.
Ref<NSDraggingInfo> drag_enter(NSWindow* window, std::vector<NSString> paths, NSPoint location) {
  auto pb = NSPasteboard::pasteboardWithUniqueName();
  pb->setPropertyList_forType(std::move(paths), NSFilenamesPboardType);
  auto info = make<NSDraggingInfo>(pb.get(), location, nullptr);
  if (auto* d = destination(window);
      d && window->respondsToSelector(sel_registerName("draggingEntered:"))) {
    d->draggingEntered(info.get());
  }
  return info;
}

NSDragOperation drag_update(NSWindow* window, NSDraggingInfo* info, NSPoint location) {
  // Stored before the destination is checked, so the info keeps the new location even when the
  // window ignores updates. A later drag_drop uses it, having no location of its own.
  info->set_location(location);
  auto* d = destination(window);
  if (!d || !window->respondsToSelector(sel_registerName("draggingUpdated:"))) {
    return NSDragOperationNone;
  }
  return d->draggingUpdated(info);
}

void drag_exit(NSWindow* window, NSDraggingInfo* info) {
  if (auto* d = destination(window);
      d && window->respondsToSelector(sel_registerName("draggingExited:"))) {
    d->draggingExited(info);
  }
}

bool drag_drop(NSWindow* window, NSDraggingInfo* info) {
  auto* d = destination(window);
  if (!d || !window->respondsToSelector(sel_registerName("performDragOperation:"))) return false;
  bool ok = d->performDragOperation(info);
  // Conclude follows only an accepted drop; a refusal ends here with false.
  if (ok && window->respondsToSelector(sel_registerName("concludeDragOperation:"))) {
    d->concludeDragOperation(info);
  }
  return ok;
}

std::vector<Ref<NSDraggingSession>> drag_sessions() { return st().drag_sessions; }

// Finishes a session listed by drag_sessions and tells its source where and how it ended.
void end_drag_session(NSDraggingSession* session, NSPoint point, NSDragOperation operation) {
  if (!session) return;
  // The list may hold the last reference, and the session is still needed after the erase.
  Ref<NSDraggingSession> keep(session);
  auto& list = st().drag_sessions;
  // Removed before the source is told, so a callback that looks at the list or starts another drag
  // no longer finds this session there.
  list.erase(std::remove(list.begin(), list.end(), session), list.end());
  if (session->source)
    session->source->draggingSession_endedAtPoint_operation(session, point, operation);
}

// The name is stored first, so views that look it up while being notified get the new value.
void set_system_appearance(const NSAppearanceName& name) {
  st().system_appearance = name;
  for (auto& w : std::vector<Ref<NSWindow>>(st().windows)) {
    // A window's own appearance, or one set on the application, overrides the system's, so those
    // windows see no change. The application is checked again for each window because a callback
    // may have set it.
    if (!w->appearance() && (!NSApp() || !NSApp()->appearance()) && w->frame_view()) {
      w->frame_view()->notify_appearance_change();
    }
  }
}

bool reopen(bool has_visible_windows) {
  NSApplication* app = NSApplication::sharedApplication();
  // Stands when the delegate callback doesn't run, so a reopen counts as handled by default.
  bool answer = true;
  ask_delegate<NSApplicationDelegate>(
      app->delegate(), "applicationShouldHandleReopen:hasVisibleWindows:", app,
      [&](NSApplicationDelegate* d) {
        answer = d->applicationShouldHandleReopen_hasVisibleWindows(app, has_visible_windows);
      });
  return answer;
}

void open_urls(std::vector<NSURL> urls) {
  NSApplication* app = NSApplication::sharedApplication();
  ask_delegate<NSApplicationDelegate>(
      app->delegate(), "application:openURLs:", app,
      [&](NSApplicationDelegate* d) { d->application_openURLs(app, urls); });
}

NSMenu* dock_menu() {
  NSApplication* app = NSApplication::sharedApplication();
  NSMenu* menu = nullptr;
  ask_delegate<NSApplicationDelegate>(
      app->delegate(), "applicationDockMenu:", app,
      [&](NSApplicationDelegate* d) { menu = d->applicationDockMenu(app); });
  return menu;
}

void open_menu(NSMenu* menu) {
  if (menu) menu->will_open();
}

// Picks queue up in call order; script one for each menu expected to open.
void script_menu_pick(NSInteger index) { st().menu_picks.push_back(index); }

void script_panel_answer(NSModalResponse response, std::vector<NSURL> urls) {
  st().panel_answers.push_back({response, std::move(urls)});
}
void fail_next_panel_creation() { st().fail_panel_creation = true; }
void script_alert_answer(NSModalResponse response) { st().alert_answers.push_back(response); }
std::vector<Ref<NSSavePanel>> panels_shown() { return st().panels; }
std::vector<Ref<NSAlert>> alerts_shown() { return st().alerts; }

void set_input_method_composing(bool composing) { st().im_composing = composing; }
void set_input_method_declines(bool declines) { st().im_declines = declines; }

std::vector<std::string> workspace_requests() { return st().workspace_requests; }
void set_application_installed(bool installed) { st().application_installed = installed; }
// Both settings are replaced together, so passing no error clears one scripted earlier.
void script_url_scheme_registration(std::optional<NSError> error, bool never_answers) {
  st().scheme_error = std::move(error);
  st().scheme_never_answers = never_answers;
}
NSCursor* current_cursor() { return NSCursor::currentCursor(); }
// Hides are counted, so the cursor stays hidden until the count is back to zero.
bool cursor_hidden() { return st().cursor_hide_count > 0; }
NSInteger scroller_style() { return st().scroller_style; }
void set_scroller_style(NSInteger style) { st().scroller_style = style; }

// Returns the shared state to its defaults between tests, dropping unused scripted answers. Main
// thread only.
void reset_app_kit() {
  main_only("reset_app_kit");
  // The local list keeps the windows alive while the state's other mentions of them are cleared
  // and each is forgotten.
  auto windows = std::move(st().windows);
  st().windows.clear();
  st().ordered.clear();
  st().key = nullptr;
  st().main = nullptr;
  for (auto& w : windows) Access::forget(w.get());
  // Released while the old state is still in place, so teardown code that reaches for it finds a
  // whole object.
  windows.clear();
  State fresh;
  // Observers and the window mover outlive the reset, so they needn't be installed again.
  fresh.observer = std::move(st().observer);
  fresh.cursor_observer = std::move(st().cursor_observer);
  fresh.window_mover = std::move(st().window_mover);
  // Numbering continues, so a number kept from before the reset can't match a new window.
  fresh.next_window_number = st().next_window_number;
  // Held back so that the application is released after the fresh state is installed, not halfway
  // through the assignment.
  Ref<NSApplication> app = std::move(st().app);
  st() = std::move(fresh);
  app.reset();
  NSWindow::setAllowsAutomaticWindowTabbing(true);
  // Comes last, so calls recorded during the teardown are cleared as well.
  clear_appkit_calls();
}

}  // namespace apple::control
