// Shared state of the AppKit stand-ins, split over several files. Not for users.
#pragma once

#include <any>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "apple/app_kit.h"
#include "apple/core_graphics.h"

namespace apple::appkit_internal {

struct PanelAnswer {
  NSModalResponse response;
  std::vector<NSURL> urls;
};

// Windows, key status and scripts belong to the main thread; the call log and pasteboards
// take their own locks.
struct State {
  std::vector<Ref<NSWindow>> windows;  // open windows, in creation order
  std::vector<NSWindow*> ordered;      // visible windows, front to back
  NSWindow* key = nullptr;
  NSWindow* main = nullptr;
  NSInteger next_window_number = 1;
  // NSScreen objects made from CoreGraphics' display table, remade when the table changes.
  std::vector<Ref<NSScreen>> screens;
  std::vector<control::Display> screens_from;
  Ref<NSApplication> app;
  NSPoint mouse_location;
  NSUInteger pressed_buttons = 0;
  NSEventModifierFlags modifier_flags = 0;
  std::vector<NSWindow*> fail_fullscreen_exit;
  std::vector<Ref<NSDraggingSession>> drag_sessions;
  NSAppearanceName system_appearance = NSAppearanceNameAqua;
  std::deque<NSInteger> menu_picks;
  std::deque<PanelAnswer> panel_answers;
  bool fail_panel_creation = false;
  bool real_file_chooser = false;  // unscripted panels ask the desktop's file dialog
  std::deque<NSModalResponse> alert_answers;
  std::vector<Ref<NSSavePanel>> panels;
  std::vector<Ref<NSAlert>> alerts;
  bool im_composing = false, im_declines = false;
  std::vector<std::string> workspace_requests;
  bool application_installed = false;
  // The next URL-scheme registration: an error to answer, or the block never called.
  std::optional<NSError> scheme_error;
  bool scheme_never_answers = false;
  Ref<NSCursor> cursor;
  std::vector<Ref<NSCursor>> cursor_stack;
  int cursor_hide_count = 0;
  NSInteger scroller_style = 1;
  bool display_scheduled = false;
  detail::WindowObserver observer;
  detail::CursorObserver cursor_observer;
  detail::WindowMover window_mover;
};

State& st();
void note(const NSObject* obj, std::string_view selector, std::string args = {});
std::string num(double v);
inline std::string yes(bool b) { return b ? "YES" : "NO"; }
std::string pt(NSPoint p);
std::string sz(NSSize s);
std::string rc(NSRect r);
inline std::string describe(bool b) { return yes(b); }
inline std::string describe(const NSString& s) { return s.str(); }
template <class T>
requires std::is_arithmetic_v<T> || std::is_enum_v<T> std::string describe(T v) {
  return std::to_string(static_cast<std::int64_t>(v));
}
// A property setter: records the message, then stores the value.
template <class T, class V>
void set_noted(const NSObject* obj, std::string_view selector, T& field, const V& value) {
  note(obj, selector, describe(value));
  field = value;
}
void main_only(const char* what);
void tell_observer(NSWindow* w, detail::WindowChange change);
// Methods added at run time (class_addMethod or class_addMethodV) on the object's class or an
// ancestor; send_added calls one with the arguments as they are, or answers none.
bool has_added_method(const NSObject* obj, SEL sel);
std::optional<std::any> send_added(NSObject* obj, SEL sel, std::vector<std::any> args);
// An answer read as a BOOL: a bool, or a non-nil object.
bool truthy(const std::optional<std::any>& answer);
void schedule_display();
void run_display_pass();
std::vector<Ref<NSScreen>>& screen_list();
char32_t first_codepoint(const std::string& s);

// Sends a delegate message: through the delegate's C++ protocol when it has one, else through a
// method added at run time; only when its class answers the selector. Answers whether sent.
template <class Protocol, class Fn>
bool ask_delegate(NSObject* delegate, const char* selector, NSObject* arg, Fn fn) {
  if (!delegate) return false;
  SEL sel = sel_registerName(selector);
  if (!delegate->respondsToSelector(sel)) return false;
  if (auto* p = dynamic_cast<Protocol*>(delegate)) {
    fn(p);
    return true;
  }
  return send_added(delegate, sel, {std::any(arg)}).has_value();
}

struct Access {
  static void set_occlusion(NSWindow* w, NSWindowOcclusionState s) { w->set_occlusion(s); }
  static void update_screen(NSWindow* w) { w->update_screen(); }
  // Forgets the window without delegate calls (a reset between tests).
  static void forget(NSWindow* w) {
    tell_observer(w, detail::WindowChange::closed);
    w->closed_ = true;
    w->visible_ = false;
    w->parent_ = nullptr;
    w->children_.clear();
    w->attached_sheet_.reset();
    w->sheet_parent_ = nullptr;
  }
};

}  // namespace apple::appkit_internal
