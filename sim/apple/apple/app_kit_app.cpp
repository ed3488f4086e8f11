// NSApplication with its event dispatch and responder chain, menus, the input method,
// pasteboards, panels, alerts, the workspace, and the control face for tests.
#include <algorithm>
#include <atomic>
#include <thread>
#include <unordered_map>

#include "apple/app_kit.h"
#include "apple/app_kit_internal.h"
#include "apple/presenter.h"
#include "apple/desktop_files.h"
#include "apple/desktop_notifications.h"
#include "apple/file_chooser.h"
#include "apple/x_clipboard.h"
#include "base/async.h"
#include "base/log.h"

namespace apple {
using namespace appkit_internal;

// ---------------------------------------------------------------------------------------------
// NSApplication

struct NSApplication::Monitor {
  // The token is what the caller gets back from addLocalMonitorForEventsMatchingMask_handler.
  // removeMonitor finds the entry by this object's address, so the token stands for the
  // registration and carries no data.
  Ref<NSObject> token;
  NSEventMask mask;
  // Returning null swallows the event. Returning the same or another event lets that one travel on
  // to the next monitor and then to the window.
  std::function<NSEvent*(NSEvent*)> handler;
};

// The first call decides the class of the application. Later calls return the existing object and
// ignore cls. The main thread check applies just to creation, because the early return comes
// before it.
NSApplication* NSApplication::sharedApplication(Class cls) {
  if (st().app) return st().app.get();
  main_only("NSApplication");
  if (cls && cls != NSApplication::class_object()) {
    NSObject* obj = class_createInstance(cls);
    // The kind is checked before the static_cast below, which would be undefined for an object of
    // an unrelated class.
    if (!obj || !obj->isKindOfClass(NSApplication::class_object())) {
      detail::fatal(std::string("sharedApplication: ") + class_getName(cls) +
                    " is no NSApplication");
    }
    // The reference that came with the new instance is adopted, so no second one is taken that
    // nobody would release.
    st().app = Ref<NSApplication>::adopt(static_cast<NSApplication*>(obj));
  } else {
    st().app = make<NSApplication>();
  }
  return st().app.get();
}

void NSApplication::dealloc() { NSResponder::dealloc(); }

// Yields null both when there is no delegate and when the delegate does not derive from the C++
// protocol class, so callers have to test the result.
NSApplicationDelegate* NSApplication::delegate_protocol() const {
  return dynamic_cast<NSApplicationDelegate*>(delegate());
}

void NSApplication::setDelegate(NSObject* delegate) {
  note(this, "setDelegate:", delegate ? delegate->className() : "nil");
  delegate_ = delegate;
}

// Runs its body once, whether reached from run or called directly beforehand. Real windows are
// switched on first, so windows the delegate creates in its callbacks already have a presenter.
// Then come the "will" and "did" steps, each telling the delegate before the notification center's
// observers.
void NSApplication::finishLaunching() {
  if (launched_) return;
  // Set before any callback runs, so a delegate that calls finishLaunching again from inside one
  // returns at once instead of launching twice.
  launched_ = true;
  // With a display (and SIM_APPLE_HEADLESS unset) the program's windows are real ones.
  if (presenter::wanted()) presenter::start();
  // One strong reference covers both delegate calls. The delegate may drop its last other owner in
  // the first callback and must still exist for the second.
  Ref<NSObject> d = delegate_.lock();
  auto will =
      make<NSNotification>(NSApplicationWillFinishLaunchingNotification, this, NSDictionary{});
  ask_delegate<NSApplicationDelegate>(
      d.get(), "applicationWillFinishLaunching:", will.get(),
      [&](NSApplicationDelegate* p) { p->applicationWillFinishLaunching(will.get()); });
  NSNotificationCenter::defaultCenter()->postNotification(will.get());
  auto did =
      make<NSNotification>(NSApplicationDidFinishLaunchingNotification, this, NSDictionary{});
  ask_delegate<NSApplicationDelegate>(
      d.get(), "applicationDidFinishLaunching:", did.get(),
      [&](NSApplicationDelegate* p) { p->applicationDidFinishLaunching(did.get()); });
  NSNotificationCenter::defaultCenter()->postNotification(did.get());
}

void NSApplication::run() {
  main_only("NSApplication run");
  note(this, "run");
  // A callback during the loop may release the application. This reference keeps the members read
  // below valid until run returns.
  Ref<NSApplication> keep(this);
  // Must come before finishLaunching. If the delegate calls stop or terminate while launching,
  // running_ goes back to false and the loop below is not entered. Setting it afterwards would
  // lose that request.
  running_ = true;
  finishLaunching();
  while (running_ && !terminating_) CFRunLoopRun();
  running_ = false;
}

void NSApplication::stop(id sender) {
  note(this, "stop:");
  // The flag is cleared before the run loop is stopped. CFRunLoopStop just makes the current
  // CFRunLoopRun return, and run would start it again if running_ were still true.
  running_ = false;
  CFRunLoopStop(CFRunLoopGetMain());
}

// Asks the delegate, announces the end, then lets run return. The process itself is not ended
// here, so code after run still executes. A second call after termination has been agreed does
// nothing.
void NSApplication::terminate(id sender) {
  note(this, "terminate:");
  if (terminating_) return;
  Ref<NSApplication> keep(this);
  Ref<NSObject> d = delegate_.lock();
  // The default stands when there is no delegate to ask, so such an application terminates
  // straight away.
  NSApplicationTerminateReply reply = NSTerminateNow;
  ask_delegate<NSApplicationDelegate>(
      d.get(), "applicationShouldTerminate:", this,
      [&](NSApplicationDelegate* p) { reply = p->applicationShouldTerminate(this); });
  // A cancel or a "later" reply leaves the application running with terminating_ still false, so a
  // later terminate asks the delegate afresh.
  if (reply != NSTerminateNow) return;
  // Set before the notifications, so an observer that calls terminate again returns early and the
  // delegate is not asked twice.
  terminating_ = true;
  auto n = make<NSNotification>(NSApplicationWillTerminateNotification, this, NSDictionary{});
  ask_delegate<NSApplicationDelegate>(
      d.get(), "applicationWillTerminate:", n.get(),
      [&](NSApplicationDelegate* p) { p->applicationWillTerminate(n.get()); });
  NSNotificationCenter::defaultCenter()->postNotification(n.get());
  running_ = false;
  CFRunLoopStop(CFRunLoopGetMain());
}

bool NSApplication::setActivationPolicy(NSApplicationActivationPolicy p) {
  note(this, "setActivationPolicy:", std::to_string(p));
  policy_ = p;
  return true;
}

void NSApplication::activateIgnoringOtherApps(bool flag) {
  note(this, "activateIgnoringOtherApps:", yes(flag));
  activate();
}

// Acts just on the change from inactive to active, so repeated calls do not repeat the
// notification. Becoming active also ends the hidden state.
void NSApplication::activate() {
  if (active_) return;
  active_ = true;
  hidden_ = false;
  auto n = make<NSNotification>(NSApplicationDidBecomeActiveNotification, this, NSDictionary{});
  ask_delegate<NSApplicationDelegate>(
      delegate(), "applicationDidBecomeActive:", n.get(),
      [&](NSApplicationDelegate* p) { p->applicationDidBecomeActive(n.get()); });
  NSNotificationCenter::defaultCenter()->postNotification(n.get());
}

void NSApplication::deactivate() {
  note(this, "deactivate");
  if (!active_) return;
  active_ = false;
  auto n = make<NSNotification>(NSApplicationDidResignActiveNotification, this, NSDictionary{});
  ask_delegate<NSApplicationDelegate>(
      delegate(), "applicationDidResignActive:", n.get(),
      [&](NSApplicationDelegate* p) { p->applicationDidResignActive(n.get()); });
  NSNotificationCenter::defaultCenter()->postNotification(n.get());
}

void NSApplication::hide(id sender) {
  note(this, "hide:");
  hidden_ = true;
  // With active_ cleared, the next activate does not return early. It then clears hidden_ and
  // tells the delegate and observers.
  active_ = false;
}
void NSApplication::unhide(id sender) {
  note(this, "unhide:");
  hidden_ = false;
}
void NSApplication::unhideWithoutActivation() {
  note(this, "unhideWithoutActivation");
  hidden_ = false;
}
void NSApplication::hideOtherApplications(id sender) { note(this, "hideOtherApplications:"); }
void NSApplication::unhideAllApplications(id sender) { note(this, "unhideAllApplications:"); }

void NSApplication::setPresentationOptions(NSApplicationPresentationOptions o) {
  set_noted(this, "setPresentationOptions:", presentation_, o);
}

NSInteger NSApplication::requestUserAttention(NSRequestUserAttentionType type) {
  note(this, "requestUserAttention:", std::to_string(type));
  // Each request gets a fresh number, one above the previous one, which the caller can later hand
  // to cancelUserAttentionRequest.
  return ++attention_requests_;
}

void NSApplication::cancelUserAttentionRequest(NSInteger request) {
  note(this, "cancelUserAttentionRequest:", std::to_string(request));
}

void NSApplication::orderFrontCharacterPalette(id sender) {
  note(this, "orderFrontCharacterPalette:");
}

void NSApplication::setAppearance(NSAppearance* a) {
  note(this, "setAppearance:", a ? a->name().str() : "nil");
  appearance_ = Ref<NSAppearance>(a);
  // The loop walks a copy that holds strong references, because a view reacting to the change may
  // open or close windows and so alter the shared list.
  for (auto& w : std::vector<Ref<NSWindow>>(st().windows)) {
    // A window with an appearance of its own does not inherit the application's, so nothing
    // changes for it and its views are not told.
    if (!w->appearance() && w->frame_view()) w->frame_view()->notify_appearance_change();
  }
}

// An appearance set on the application wins. Without one, the simulated system appearance is
// looked up on each call, so a change of the system setting shows at once.
NSAppearance* NSApplication::effectiveAppearance() const {
  if (appearance_) return appearance_.get();
  return NSAppearance::appearanceNamed(st().system_appearance);
}

NSWindow* NSApplication::mainWindow() const { return st().main; }
NSWindow* NSApplication::keyWindow() const { return st().key; }

// Turns the plain pointers of the ordering list into strong references, so the caller's list stays
// valid even if a window is closed while it is being walked.
std::vector<Ref<NSWindow>> NSApplication::orderedWindows() const {
  std::vector<Ref<NSWindow>> out;
  for (NSWindow* w : st().ordered) out.emplace_back(w);
  return out;
}

std::vector<Ref<NSWindow>> NSApplication::windows() const { return st().windows; }

NSWindow* NSApplication::windowWithWindowNumber(NSInteger number) const {
  for (auto& w : st().windows) {
    if (w->windowNumber() == number) return w.get();
  }
  return nullptr;
}

void NSApplication::setMainMenu(NSMenu* m) {
  note(this, "setMainMenu:", m ? std::to_string(m->numberOfItems()) : "nil");
  main_menu_ = Ref<NSMenu>(m);
}
void NSApplication::setServicesMenu(NSMenu* m) {
  note(this, "setServicesMenu:");
  services_menu_ = Ref<NSMenu>(m);
}
void NSApplication::setWindowsMenu(NSMenu* m) {
  note(this, "setWindowsMenu:");
  windows_menu_ = Ref<NSMenu>(m);
}
void NSApplication::setHelpMenu(NSMenu* m) {
  note(this, "setHelpMenu:");
  help_menu_ = Ref<NSMenu>(m);
}
void NSApplication::changeWindowsItem_title_filename(NSWindow* window, const NSString& title,
                                                     bool filename) {
  note(this, "changeWindowsItem:title:filename:", title.str() + " " + yes(filename));
}
void NSApplication::addWindowsItem_title_filename(NSWindow* window, const NSString& title,
                                                  bool filename) {
  note(this, "addWindowsItem:title:filename:", title.str() + " " + yes(filename));
}
void NSApplication::removeWindowsItem(NSWindow* window) { note(this, "removeWindowsItem:"); }

Ref<NSObject> NSApplication::addLocalMonitorForEventsMatchingMask_handler(
    NSEventMask mask, std::function<NSEvent*(NSEvent*)> handler) {
  note(this, "addLocalMonitorForEventsMatchingMask:handler:", std::to_string(mask));
  auto m = std::make_shared<Monitor>();
  m->token = make<NSObject>();
  m->mask = mask;
  m->handler = std::move(handler);
  // Monitors are asked in the order they were added, and each sees the event as the previous ones
  // left it.
  monitors_.push_back(m);
  return m->token;
}

void NSApplication::removeMonitor(NSObject* monitor) {
  note(this, "removeMonitor:");
  monitors_.erase(std::remove_if(monitors_.begin(), monitors_.end(),
                                 [&](const auto& m) { return m->token.get() == monitor; }),
                  monitors_.end());
}

namespace {
void update_event_state(NSEvent* e) {
  NSEventType t = e->type();
  // One bit per button: button 0 gives 1, button 2 gives 4. The clamp keeps the shift within 0 to
  // 31 whatever number the event carries.
  auto bit = NSUInteger(1) << std::clamp<NSInteger>(e->buttonNumber(), 0, 31);
  switch (t) {
    case NSEventTypeLeftMouseDown:
    case NSEventTypeRightMouseDown:
    case NSEventTypeOtherMouseDown:
      st().pressed_buttons |= bit;
      break;
    case NSEventTypeLeftMouseUp:
    case NSEventTypeRightMouseUp:
    case NSEventTypeOtherMouseUp:
      st().pressed_buttons &= ~bit;
      break;
    default:
      break;
  }
  // AppKit numbers the left, right, moved, entered and exited mouse events up to MouseExited. The
  // scroll wheel and the other-button events lie apart from them, hence the three tests.
  bool pointer = t <= NSEventTypeMouseExited || t == NSEventTypeScrollWheel ||
                 (t >= NSEventTypeOtherMouseDown && t <= NSEventTypeOtherMouseDragged);
  if (pointer && t != NSEventTypeKeyDown) {
    // An event without a window leaves the last known mouse location as it was, since there is
    // nothing to convert its coordinates from.
    if (NSWindow* w = e->window()) {
      st().mouse_location = w->convertPointToScreen(e->locationInWindow());
    }
  }
  // Application-defined events are made by the program and say nothing about the keyboard, so they
  // must not overwrite the recorded modifier state.
  if (t != NSEventTypeApplicationDefined) {
    st().modifier_flags = e->modifierFlags() & NSEventModifierFlagDeviceIndependentFlagsMask;
  }
}
}  // namespace

// An event passes through four stages: the global mouse and modifier state, the local monitors,
// key equivalents, and finally the window. A monitor or a key equivalent can end the journey
// early. The previous current event is put back on each way out, because handlers may send events
// from within an event.
void NSApplication::sendEvent(NSEvent* e) {
  main_only("NSApplication sendEvent:");
  if (!e) return;
  Ref<NSApplication> keep(this);
  Ref<NSEvent> event(e);
  Ref<NSEvent> previous = current_event_;
  current_event_ = event;
  // Runs before the monitors and on the original event, so the recorded buttons, location and
  // modifiers are up to date even if a monitor swallows or replaces it.
  update_event_state(e);
  // The copy shares ownership of the entries. A handler may therefore remove itself or add others
  // without breaking the loop or destroying the function that is running. A monitor added
  // meanwhile first sees the next event.
  for (auto& m : std::vector<std::shared_ptr<Monitor>>(monitors_)) {
    // The type is read from the current event. If an earlier monitor replaced it, later ones are
    // matched against the replacement's type.
    if (!(m->mask & NSEventMaskFromType(event->type()))) continue;
    NSEvent* answer = m->handler(event.get());
    if (!answer) {
      current_event_ = previous;
      return;
    }
    event = Ref<NSEvent>(answer);
    current_event_ = event;
  }
  NSEventType t = event->type();
  Ref<NSWindow> window(event->window());
  if (t == NSEventTypeKeyDown || t == NSEventTypeKeyUp || t == NSEventTypeFlagsChanged) {
    // Keyboard events that name no window go to the key window. Other events without a window end
    // here unhandled once the monitors have seen them.
    if (!window) window = Ref<NSWindow>(st().key);
  }
  // Command and control keys, and function keys (arrows, F-keys: AppKit marks them with the
  // function flag), are offered as key equivalents first.
  const NSEventModifierFlags equivalents =
      NSEventModifierFlagCommand | NSEventModifierFlagControl | NSEventModifierFlagFunction;
  if (t == NSEventTypeKeyDown && (event->modifierFlags() & equivalents)) {
    // The window and its views come before the main menu, so a view can claim a shortcut that a
    // menu item also uses. If neither takes it, the key press goes on as an ordinary event.
    bool done = window && window->performKeyEquivalent(event.get());
    if (!done && main_menu_) done = main_menu_->performKeyEquivalent(event.get());
    if (done) {
      current_event_ = previous;
      return;
    }
  }
  if (window) window->sendEvent(event.get());
  current_event_ = previous;
}

void NSApplication::postEvent_atStart(NSEvent* e, bool at_start) {
  // The block holds a strong reference, because the caller may release its event before the main
  // run loop gets to it. Delivery happens in a later pass of that loop, not inside this call.
  Ref<NSEvent> keep(e);
  CFRunLoopPerformBlock(CFRunLoopGetMain(), [keep] {
    if (NSApp()) NSApp()->sendEvent(keep.get());
  });
}

namespace {
// A null object answers nothing, so callers can pass a missing delegate or target without a check
// of their own.
bool answers(NSObject* obj, SEL action) { return obj && obj->respondsToSelector(action); }

// Responders get the first chance through their own perform_action. Other objects, and responders
// that report false, are reached through send_added with the sender as the sole argument.
void perform(NSObject* target, SEL action, NSObject* sender) {
  if (auto* r = dynamic_cast<NSResponder*>(target)) {
    if (r->perform_action(action, sender)) return;
  }
  send_added(target, action, {std::any(static_cast<id>(sender))});
}
}  // namespace

// Finds who would receive an action without sending it, which lets menu validation and sendAction
// agree on the receiver. The search goes through the key window's chain, the main window's chain
// if that is another window, the application, and then its delegate.
NSObject* NSApplication::targetForAction_to_from(SEL action, NSObject* target,
                                                 NSObject* sender) const {
  // An explicit target is final. If it does not respond, the answer is null and the responder
  // chain is not searched instead.
  if (target) return answers(target, action) ? target : nullptr;
  auto chain = [&](NSWindow* w) -> NSObject* {
    if (!w) return nullptr;
    for (NSResponder* r = w->firstResponder(); r; r = r->nextResponder()) {
      if (answers(r, action)) return r;
      // Stops at the window so that the walk covers just this window's responders. The window and
      // its delegate are then asked explicitly, even when the chain ended before reaching the
      // window.
      if (r == w) break;
    }
    if (answers(w, action)) return w;
    if (answers(w->delegate(), action)) return w->delegate();
    return nullptr;
  };
  if (NSObject* t = chain(st().key)) return t;
  if (st().main != st().key) {
    if (NSObject* t = chain(st().main)) return t;
  }
  auto* self = const_cast<NSApplication*>(this);
  if (answers(self, action)) return self;
  if (answers(delegate(), action)) return delegate();
  return nullptr;
}

bool NSApplication::sendAction_to_from(SEL action, NSObject* target, NSObject* sender) {
  note(this, "sendAction:to:from:", action.name());
  // Held strongly during the call, since an action may well release its own receiver, for example
  // by closing a window.
  Ref<NSObject> t(targetForAction_to_from(action, target, sender));
  if (!t) return false;
  perform(t.get(), action, sender);
  return true;
}

// Maps selector names to the C++ methods. The comma form calls the void method and then reports
// true, meaning handled. Names not listed here go to the base class, whose false makes the caller
// try send_added.
bool NSApplication::perform_action(SEL action, id sender) {
  std::string_view a = action.name();
  if (a == "terminate:") return terminate(sender), true;
  if (a == "hide:") return hide(sender), true;
  if (a == "unhide:") return unhide(sender), true;
  if (a == "hideOtherApplications:") return hideOtherApplications(sender), true;
  if (a == "unhideAllApplications:") return unhideAllApplications(sender), true;
  if (a == "orderFrontCharacterPalette:") return orderFrontCharacterPalette(sender), true;
  if (a == "stop:") return stop(sender), true;
  return NSResponder::perform_action(action, sender);
}

// ---------------------------------------------------------------------------------------------
// Menus

Ref<NSMenuItem> NSMenuItem::separatorItem() {
  auto item = make<NSMenuItem>();
  item->separator_ = true;
  // A separator can never be chosen, and the disabled state makes menu tracking pass over it
  // without a special case.
  item->enabled_ = false;
  return item;
}

void NSMenuItem::setSubmenu(NSMenu* m) { submenu_ = Ref<NSMenu>(m); }

void NSMenu::addItem(NSMenuItem* item) { insertItem_atIndex(item, NSInteger(items_.size())); }

void NSMenu::insertItem_atIndex(NSMenuItem* item, NSInteger index) {
  if (!item) return;
  // An index out of range is moved to the nearest end. In a menu of three items, -1 inserts at the
  // front and 9 appends.
  index = std::clamp<NSInteger>(index, 0, NSInteger(items_.size()));
  items_.insert(items_.begin() + index, Ref<NSMenuItem>(item));
  // The menu owns its items, while each item just points back. dealloc, removeItem and
  // removeAllItems clear that pointer, because an item held elsewhere can outlive the menu.
  item->menu_ = this;
}

void NSMenu::dealloc() {
  for (auto& item : items_) item->menu_ = nullptr;
  items_.clear();
  NSObject::dealloc();
}

void NSMenu::removeItem(NSMenuItem* item) {
  // Done before the erase, which may drop the last reference to the item. An item that belongs to
  // another menu keeps its link.
  if (item && item->menu_ == this) item->menu_ = nullptr;
  items_.erase(std::remove(items_.begin(), items_.end(), item), items_.end());
}

void NSMenu::removeAllItems() {
  for (auto& item : items_) item->menu_ = nullptr;
  items_.clear();
}

NSMenuItem* NSMenu::itemAtIndex(NSInteger i) const {
  return i >= 0 && i < NSInteger(items_.size()) ? items_[i].get() : nullptr;
}

namespace {
// Changes A to Z and leaves other bytes alone, so UTF-8 text passes through intact and the result
// does not depend on the locale.
std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return s;
}

// Whether the item's target (or the responder chain) lets it be chosen now.
bool validate(NSMenuItem* item) {
  // Without an action or an application there is nobody to ask, so the item's own flag decides.
  if (!item->action() || !NSApp()) return item->isEnabled();
  NSObject* target = NSApp()->targetForAction_to_from(item->action(), item->target(), item);
  // No receiver means that choosing the item would do nothing, so it counts as disabled. A
  // receiver without validateMenuItem: accepts the item.
  if (!target) return false;
  SEL validate = sel_registerName("validateMenuItem:");
  if (!target->respondsToSelector(validate)) return true;
  if (auto* d = dynamic_cast<NSApplicationDelegate*>(target)) return d->validateMenuItem(item);
  if (auto answer = send_added(target, validate, {std::any(static_cast<id>(item))})) {
    return truthy(answer);
  }
  return true;
}
}  // namespace

// Searches the items in order and submenus depth first, and performs the first enabled match. A
// disabled match does not end the search, so a later item with the same key can still fire.
bool NSMenu::performKeyEquivalent(NSEvent* e) {
  // Just these four modifiers are compared. Caps lock and the function flag that arrow and F-keys
  // carry would otherwise stop a shortcut from matching.
  const NSEventModifierFlags relevant = NSEventModifierFlagCommand | NSEventModifierFlagShift |
                                        NSEventModifierFlagOption | NSEventModifierFlagControl;
  std::string chars = lower_ascii(e->charactersIgnoringModifiers().str());
  NSEventModifierFlags flags = e->modifierFlags() & relevant;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    Ref<NSMenuItem> item = items_[i];
    if (NSMenu* sub = item->submenu()) {
      if (sub->performKeyEquivalent(e)) return true;
      // An item with a submenu acts purely as a container here. Its own key equivalent is not
      // considered.
      continue;
    }
    const std::string& key = item->keyEquivalent().str();
    if (key.empty() || item->isSeparatorItem()) continue;
    NSEventModifierFlags want = item->keyEquivalentModifierMask() & relevant;
    // An upper-case key implies shift. "S" with a command mask wants command and shift, so it
    // matches Command-Shift-S but not Command-S, which is left to an item with the key "s".
    if (key != lower_ascii(key)) want |= NSEventModifierFlagShift;
    if (lower_ascii(key) != chars || want != flags) continue;
    // Checked at the moment of the key press, since the menu may not have been opened lately and
    // its stored enabled flags could be stale.
    bool enabled = autoenables_ ? validate(item.get()) : item->isEnabled();
    if (!enabled) continue;
    note(this, "performKeyEquivalent:", key);
    performActionForItemAtIndex(NSInteger(i));
    return true;
  }
  return false;
}

void NSMenu::performActionForItemAtIndex(NSInteger index) {
  NSMenuItem* item = itemAtIndex(index);
  if (!item || !item->action()) return;
  // The action may rebuild the menu and remove this very item, which is still needed as the
  // sender.
  Ref<NSMenuItem> keep(item);
  note(this, "performActionForItemAtIndex:", std::to_string(index));
  NSApplication::sharedApplication()->sendAction_to_from(item->action(), item->target(), item);
}

// Prepares the menu for display. The delegate comes first because it may add or change items, and
// the enabled states are worked out from what it leaves behind.
void NSMenu::will_open() {
  Ref<NSObject> d = delegate_.lock();
  if (d && d->respondsToSelector(sel_registerName("menuWillOpen:"))) {
    if (auto* p = dynamic_cast<NSMenuDelegate*>(d.get())) {
      p->menuWillOpen(this);
    } else if (auto* a = dynamic_cast<NSApplicationDelegate*>(d.get())) {
      a->menuWillOpen(this);
    } else {
      send_added(d.get(), sel_registerName("menuWillOpen:"), {std::any(static_cast<id>(this))});
    }
  }
  if (autoenables_) {
    for (auto& item : items_) {
      // Separators keep their disabled state, and items with a submenu stay as they are because
      // they just open another menu.
      if (!item->isSeparatorItem() && !item->submenu()) item->setEnabled(validate(item.get()));
    }
  }
}

// Returns true just when an item was performed. Picks queued by a test are used before a real menu
// is shown. If there is neither, pick stays -1, itemAtIndex gives null and the result is false.
bool NSMenu::popUpMenuPositioningItem_atLocation_inView(NSMenuItem* item, NSPoint location,
                                                        NSView* view) {
  note(this, "popUpMenuPositioningItem:atLocation:inView:", pt(location));
  will_open();
  NSInteger pick = -1;
  if (!st().menu_picks.empty()) {
    pick = st().menu_picks.front();
    st().menu_picks.pop_front();
  } else if (auto shown = presenter::pop_up_menu(this, location, st().key)) {
    pick = *shown;
  }
  NSMenuItem* chosen = itemAtIndex(pick);
  // The pick is checked again after will_open has refreshed the enabled states, so a queued pick
  // cannot trigger an item that a user could not have clicked.
  if (!chosen || !chosen->isEnabled() || chosen->isSeparatorItem() || chosen->isHidden())
    return false;
  performActionForItemAtIndex(pick);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Text input: a small input method

NSTextInputContext::NSTextInputContext(NSView* client) : client_(client) {}

// Input goes to the first responder of the key window. The result is null if there is no key
// window or if its first responder is not a view, as when the window itself has that role.
NSTextInputContext* NSTextInputContext::currentInputContext() {
  NSWindow* key = st().key;
  if (!key) return nullptr;
  auto* view = dynamic_cast<NSView*>(key->firstResponder());
  return view ? view->inputContext() : nullptr;
}

namespace {
// Gives the editing command for a key that inserts no text. Unknown keys yield "noop:", so the
// client still gets a command and the caller needs no null check.
const char* command_for(char32_t c) {
  switch (c) {
    case 0x03:
    case 0x0D:
      return "insertNewline:";
    case 0x09:
      return "insertTab:";
    case 0x19:
      // Shift-Tab arrives as a character of its own, not as a tab with a shift flag.
      return "insertBacktab:";
    case 0x1B:
      return "cancelOperation:";
    case 0x7F:
      return "deleteBackward:";
    case NSUpArrowFunctionKey:
      return "moveUp:";
    case NSDownArrowFunctionKey:
      return "moveDown:";
    case NSLeftArrowFunctionKey:
      return "moveLeft:";
    case NSRightArrowFunctionKey:
      return "moveRight:";
    case NSDeleteFunctionKey:
      return "deleteForward:";
    case NSHomeFunctionKey:
      return "scrollToBeginningOfDocument:";
    case NSEndFunctionKey:
      return "scrollToEndOfDocument:";
    case NSPageUpFunctionKey:
      return "scrollPageUp:";
    case NSPageDownFunctionKey:
      return "scrollPageDown:";
    default:
      return "noop:";
  }
}

// Removes one whole code point from the end. Continuation bytes have the form 10xxxxxx and are
// popped until the lead byte goes too: for "é", bytes C3 A9, first A9 and then C3. Stopping
// earlier would leave broken UTF-8.
void pop_utf8(std::string& s) {
  while (!s.empty()) {
    unsigned char c = s.back();
    s.pop_back();
    if ((c & 0xC0) != 0x80) break;
  }
}

// Tells the client that no range is given, so it applies the text to its marked text or selection.
constexpr NSRange kNoRange{NSUInteger(NSNotFound), 0};
}  // namespace

// Turns a key press into one of three client calls: insert text, set marked text, or do a command.
// True means the event was consumed. It returns false for a null or non-key-down event, for a view
// that is no text input client, and when a test makes the input method decline.
bool NSTextInputContext::handleEvent(NSEvent* e) {
  note(this, "handleEvent:", e ? std::to_string(e->type()) : "nil");
  if (!e || st().im_declines) return false;
  auto* client = dynamic_cast<NSTextInputClient*>(client_);
  if (!client || e->type() != NSEventTypeKeyDown) return false;
  // The client may remove or release its view while handling the text, so the view is kept until
  // this method is done.
  Ref<NSView> keep(client_);
  const std::string& chars = e->characters().str();
  char32_t c = first_codepoint(chars);
  // AppKit reports arrows, F-keys and the like as code points from F700 to F8FF, which must not be
  // inserted as text. Control characters, delete, and anything typed with command or control are
  // left out as well.
  bool printable =
      !chars.empty() && c >= 0x20 && c != 0x7F && !(c >= 0xF700 && c <= 0xF8FF) &&
      !(e->modifierFlags() & (NSEventModifierFlagCommand | NSEventModifierFlagControl));
  if (st().im_composing) {
    if (printable) {
      // The text gathered so far is sent whole each time, with the caret at its end. After "k" and
      // "a" the client receives "k", then "ka". The caret position is in NSString units, not in
      // UTF-8 bytes.
      composing_ += chars;
      NSString marked(composing_);
      client->setMarkedText_selectedRange_replacementRange(
          make<NSAttributedString>(marked).get(), NSMakeRange(marked.length(), 0), kNoRange);
      return true;
    }
    if (!composing_.empty()) {
      if (c == 0x0D || c == 0x03) {
        auto text = make<NSAttributedString>(NSString(composing_));
        // Cleared before the client is called but after the text has been copied, so a client that
        // calls back into this context finds no composition in progress.
        composing_.clear();
        client->insertText_replacementRange(text.get(), kNoRange);
      } else if (c == 0x7F) {
        pop_utf8(composing_);
        // Deleting the last character ends the composition. Otherwise the shortened text is sent
        // again as marked text.
        if (composing_.empty()) {
          client->unmarkText();
        } else {
          NSString marked(composing_);
          client->setMarkedText_selectedRange_replacementRange(
              make<NSAttributedString>(marked).get(), NSMakeRange(marked.length(), 0), kNoRange);
        }
      } else if (c == 0x1B) {
        composing_.clear();
        client->unmarkText();
      } else {
        client->doCommandBySelector(sel_registerName(command_for(c)));
      }
      return true;
    }
  }
  if (printable) {
    client->insertText_replacementRange(make<NSAttributedString>(NSString(chars)).get(), kNoRange);
    return true;
  }
  client->doCommandBySelector(sel_registerName(command_for(c)));
  return true;
}

void NSTextInputContext::activate() { note(this, "activate"); }
void NSTextInputContext::deactivate() { note(this, "deactivate"); }
void NSTextInputContext::discardMarkedText() {
  note(this, "discardMarkedText");
  // Forgets the composed text on this side and does not call the client, which is expected to drop
  // its own marked text.
  composing_.clear();
}
void NSTextInputContext::invalidateCharacterCoordinates() {
  note(this, "invalidateCharacterCoordinates");
}
const NSString& NSTextInputContext::selectedKeyboardInputSource() const {
  static const NSString us("com.apple.keylayout.US");
  return us;
}

// ---------------------------------------------------------------------------------------------
// Pasteboard

namespace {
struct Pasteboards {
  // Guards the table, the counter and the clipboard pointer. The contents of a pasteboard are
  // under that pasteboard's own m_.
  std::mutex m;
  std::unordered_map<std::string, Ref<NSPasteboard>> by_name;
  int unique = 0;
  std::shared_ptr<XClipboard> x;  // the desktop's clipboard under the general pasteboard
};
Pasteboards& pasteboards() {
  // Deliberately not destroyed, so pasteboards can still be reached from code that runs while the
  // process is exiting.
  static auto* p = new Pasteboards();
  return *p;
}
}  // namespace

NSPasteboard* NSPasteboard::generalPasteboard() {
  return pasteboardWithName(NSPasteboardNameGeneral);
}

NSPasteboard* NSPasteboard::pasteboardWithName(const NSPasteboardName& name) {
  std::lock_guard lock(pasteboards().m);
  // The table keeps each named pasteboard for the life of the process, which is why a plain
  // pointer can be returned. Equal names give the same object.
  auto& p = pasteboards().by_name[name.str()];
  if (!p) p = make<NSPasteboard>(name);
  return p.get();
}

Ref<NSPasteboard> NSPasteboard::pasteboardWithUniqueName() {
  int n;
  {
    std::lock_guard lock(pasteboards().m);
    n = ++pasteboards().unique;
  }
  // Not entered in the table. The caller's reference is the owner, and looking the name up later
  // would create a different pasteboard.
  return make<NSPasteboard>(NSString("Apple CFPasteboard unique " + std::to_string(n)));
}

namespace control {
// Connects the general pasteboard to an X display, or disconnects it when no display is given.
// True means that a connection is now in use. If opening fails, any earlier connection is dropped
// as well and the pasteboard works within the process alone.
bool use_x_clipboard(std::optional<std::string> display) {
  std::shared_ptr<XClipboard> x;
  if (display) {
    x = XClipboard::open(*display);
    if (!x) base::log::get("sim_apple::clipboard").info("no X server for the clipboard");
  }
  // Takes over the former connection so that it is released after the lock is gone. Closing it
  // under the lock could hold up other threads that use pasteboards.
  std::shared_ptr<XClipboard> old;
  {
    std::lock_guard lock(pasteboards().m);
    old = std::exchange(pasteboards().x, x);
  }
  return x != nullptr;
}
}  // namespace control

bool NSPasteboard::is_system() const { return name_ == NSPasteboardNameGeneral; }

// Hands out a shared reference, so a caller can go on using the connection after the lock is
// released, even if use_x_clipboard replaces it meanwhile.
std::shared_ptr<XClipboard> x_clipboard() {
  std::lock_guard lock(pasteboards().m);
  return pasteboards().x;
}

// Publishes the present text, PNG and URL as one whole. Types other than these stay inside the
// process. After clearContents the published content is empty.
void NSPasteboard::offer_to_system() {
  if (!is_system()) return;
  auto x = x_clipboard();
  if (!x) return;
  XClipboard::Content content;
  {
    // Held just for the copy. Publishing goes to the X side and happens after the lock is
    // released.
    std::lock_guard lock(m_);
    for (auto& [type, data] : items_) {
      if (type == NSPasteboardTypeString) content.text = std::string(data.vec().begin(), data.vec().end());
      if (type == NSPasteboardTypePNG) content.png = data.vec();
      if (type == NSPasteboardTypeURL || type == NSPasteboardTypeFileURL)
        content.url = std::string(data.vec().begin(), data.vec().end());
    }
  }
  x->publish(content);
}

// Brings in what another program may have copied. The readers call it before taking m_, because it
// locks m_ itself. It is const for their sake, and changes the stored items and count all the
// same.
void NSPasteboard::take_from_system() const {
  if (!is_system()) return;
  auto x = x_clipboard();
  if (!x) return;
  auto content = x->fetch();
  if (!content) return;
  std::vector<std::pair<NSPasteboardType, NSData>> items;
  if (content->text)
    items.emplace_back(NSPasteboardTypeString,
                       NSData(std::vector<std::uint8_t>(content->text->begin(), content->text->end())));
  if (content->png) items.emplace_back(NSPasteboardTypePNG, NSData(*content->png));
  std::lock_guard lock(m_);
  // Unchanged content returns before the count is touched. Otherwise each read would look like a
  // new copy to programs that poll changeCount.
  if (items == items_ && lists_.empty()) return;
  items_ = std::move(items);
  lists_.clear();
  ++change_count_;
}

NSInteger NSPasteboard::clearContents() {
  note(this, "clearContents");
  NSInteger count;
  {
    std::lock_guard lock(m_);
    items_.clear();
    lists_.clear();
    // Read while still locked, so the caller gets the count that belongs to its own clearing.
    count = ++change_count_;
  }
  // Called outside the block above, because offer_to_system locks m_ itself.
  offer_to_system();
  return count;
}

NSInteger NSPasteboard::changeCount() const {
  take_from_system();
  std::lock_guard lock(m_);
  return change_count_;
}

std::vector<NSPasteboardType> NSPasteboard::types() const {
  take_from_system();
  std::lock_guard lock(m_);
  std::vector<NSPasteboardType> out;
  for (auto& [type, data] : items_) out.push_back(type);
  for (auto& [type, list] : lists_) out.emplace_back(type);
  return out;
}

// Replaces the data if the type is present, which keeps its place in the order of types, and
// appends it otherwise. The change count is not raised here; clearContents marks the start of a
// new copy.
bool NSPasteboard::setData_forType(const NSData& data, const NSPasteboardType& type) {
  note(this, "setData:forType:", type.str());
  {
    std::lock_guard lock(m_);
    auto it = std::find_if(items_.begin(), items_.end(), [&](auto& i) { return i.first == type; });
    if (it != items_.end()) {
      it->second = data;
    } else {
      items_.emplace_back(type, data);
    }
  }
  if (type == NSPasteboardTypeString || type == NSPasteboardTypePNG || type == NSPasteboardTypeURL ||
      type == NSPasteboardTypeFileURL)
    offer_to_system();
  return true;
}

bool NSPasteboard::setString_forType(const NSString& s, const NSPasteboardType& type) {
  const std::string& b = s.str();
  return setData_forType(NSData(std::vector<std::uint8_t>(b.begin(), b.end())), type);
}

bool NSPasteboard::setPropertyList_forType(std::vector<NSString> list,
                                           const NSPasteboardType& type) {
  note(this, "setPropertyList:forType:", type.str());
  std::lock_guard lock(m_);
  // Lists are kept apart from the byte data: dataForType does not find them and they are not
  // offered to the desktop, though types() names them after the data types.
  lists_[type.str()] = std::move(list);
  return true;
}

std::optional<NSData> NSPasteboard::dataForType(const NSPasteboardType& type) const {
  take_from_system();
  std::lock_guard lock(m_);
  for (auto& item : items_) {
    if (item.first == type) return item.second;
  }
  return std::nullopt;
}

std::optional<NSString> NSPasteboard::stringForType(const NSPasteboardType& type) const {
  auto d = dataForType(type);
  if (!d) return std::nullopt;
  // The bytes are taken as they are, whatever the type, so a type that holds binary data also
  // yields a string.
  return NSString::with_bytes(std::string(d->vec().begin(), d->vec().end()));
}

std::optional<std::vector<NSString>> NSPasteboard::propertyListForType(
    const NSPasteboardType& type) const {
  take_from_system();
  std::lock_guard lock(m_);
  auto it = lists_.find(type.str());
  if (it == lists_.end()) return std::nullopt;
  return it->second;
}

// The order of the caller's list decides, not the order on the pasteboard. If PNG and text are
// both present and the caller lists text first, text is returned.
std::optional<NSPasteboardType> NSPasteboard::availableTypeFromArray(
    const std::vector<NSPasteboardType>& wanted) const {
  auto have = types();
  for (auto& t : wanted) {
    if (std::find(have.begin(), have.end(), t) != have.end()) return t;
  }
  return std::nullopt;
}

// Adds to what is there without clearing it. For file URLs of /a and /b, the file URL type holds
// just /a, while the filenames list holds both paths.
bool NSPasteboard::writeObjects(const std::vector<NSURL>& urls) {
  note(this, "writeObjects:", std::to_string(urls.size()));
  std::vector<NSString> paths;
  for (auto& u : urls) {
    if (u.isFileURL()) paths.push_back(u.path());
  }
  if (!urls.empty()) setString_forType(urls.front().absoluteString(), NSPasteboardTypeFileURL);
  if (!paths.empty()) setPropertyList_forType(paths, NSFilenamesPboardType);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Types, panels, alerts, workspace, documents

Ref<UTType> UTType::typeWithFilenameExtension(const NSString& extension) {
  static const std::map<std::string, std::string> known = {
      {"png", "public.png"},         {"jpg", "public.jpeg"},
      {"jpeg", "public.jpeg"},       {"gif", "com.compuserve.gif"},
      {"tiff", "public.tiff"},       {"txt", "public.plain-text"},
      {"json", "public.json"},       {"md", "net.daringfireball.markdown"},
      {"html", "public.html"},       {"pdf", "com.adobe.pdf"},
      {"mp4", "public.mpeg-4"},      {"m4a", "com.apple.m4a-audio"},
      {"svg", "public.svg-image"},   {"webp", "org.webmproject.webp"},
      {"zip", "public.zip-archive"}, {"app", "com.apple.application-bundle"},
  };
  // Lower case first, so "PNG" and "png" give the same type. An empty extension gives a null
  // reference.
  std::string ext = lower_ascii(extension.str());
  if (ext.empty()) return {};
  auto it = known.find(ext);
  return make<UTType>(NSString(it != known.end() ? it->second : "dyn.ah62d4r34ge80" + ext),
                      NSString(ext));
}

Ref<UTType> UTType::typeWithIdentifier(const NSString& identifier) {
  return make<UTType>(identifier);
}

Ref<NSSavePanel> NSSavePanel::savePanel() {
  main_only("NSSavePanel");
  note(nullptr, "NSSavePanel savePanel");
  // A test can make one creation fail. The exchange resets the flag, so the next panel works
  // again. NSOpenPanel shares this flag, and whichever panel is created first uses it up.
  if (std::exchange(st().fail_panel_creation, false)) return {};
  return make<NSSavePanel>();
}

void NSSavePanel::setDirectoryURL(const NSURL& url) {
  note(this, "setDirectoryURL:", url.absoluteString().str());
  directory_ = url;
}
void NSSavePanel::setNameFieldStringValue(const NSString& s) {
  set_noted(this, "setNameFieldStringValue:", name_field_, s);
}
void NSSavePanel::setPrompt(const NSString& s) { set_noted(this, "setPrompt:", prompt_, s); }
void NSSavePanel::setMessage(const NSString& s) { set_noted(this, "setMessage:", message_, s); }
void NSSavePanel::setCanCreateDirectories(bool c) {
  set_noted(this, "setCanCreateDirectories:", can_create_dirs_, c);
}

// Takes the next scripted answer. With none queued, the panel behaves as if the user had
// cancelled, so nothing waits for input.
void NSSavePanel::take_answer() {
  if (st().panel_answers.empty()) {
    response_ = NSModalResponseCancel;
    urls_.clear();
    return;
  }
  PanelAnswer a = std::move(st().panel_answers.front());
  st().panel_answers.pop_front();
  response_ = a.response;
  urls_ = std::move(a.urls);
  // An OK without URLs stands for accepting the proposed name. Directory /tmp and name a.txt give
  // /tmp/a.txt, with a slash added just when the directory lacks one.
  if (response_ == NSModalResponseOK && urls_.empty() && directory_ && !name_field_.str().empty()) {
    std::string dir = directory_->path().str();
    if (!dir.empty() && dir.back() != '/') dir += '/';
    urls_.push_back(NSURL::fileURLWithPath(NSString(dir + name_field_.str())));
  }
}

file_chooser::Request NSSavePanel::chooser_request() const {
  file_chooser::Request r;
  r.save = true;
  r.title = prompt_.str().empty() ? message_.str() : prompt_.str();
  if (directory_) r.folder = directory_->path().str();
  r.name = name_field_.str();
  for (const auto& type : allowed_) {
    // Types without a known extension cannot serve as a file filter and are left out. This can
    // leave the list empty even though types were set.
    if (type && !type->preferredFilenameExtension().str().empty())
      r.extensions.push_back(type->preferredFilenameExtension().str());
  }
  return r;
}

// An answer has three forms: an error, an empty value for a user who cancelled, and a list of
// paths. The panel is set to cancelled first, so just the last form has to change the response.
void NSSavePanel::take_chosen(const file_chooser::Answer& answer) {
  urls_.clear();
  response_ = NSModalResponseCancel;
  if (!answer) {
    base::log::get("sim_apple::file_chooser")
        .warn("no file dialog: {}; answered as cancelled", answer.error().to_string());
    return;
  }
  if (!*answer) return;
  for (const auto& path : **answer) urls_.push_back(NSURL::fileURLWithPath(NSString(path)));
  response_ = NSModalResponseOK;
}

// Scripted answers go before the real dialog, even when the real one is switched on.
bool NSSavePanel::uses_real_chooser() const {
  return st().panel_answers.empty() && st().real_file_chooser;
}

void NSSavePanel::beginWithCompletionHandler(std::function<void(NSModalResponse)> done) {
  note(this, "beginWithCompletionHandler:");
  st().panels.emplace_back(this);
  // Keeps the panel until the answer has been delivered, since the caller may let go of it right
  // after this call.
  Ref<NSSavePanel> keep(this);
  if (uses_real_chooser()) {
    // The dialog waits for the user on the chooser's thread (ended and joined with the
    // application, see file_chooser::end_open_dialogs); its answer comes back through the main
    // run loop. The wait counts as work, so idle waits (tests) see the answer arrive.
    base::async::detail::activity_begin();
    file_chooser::choose_in_background(
        chooser_request(), [keep, done = std::move(done)](file_chooser::Answer answer) mutable {
          CFRunLoopPerformBlock(CFRunLoopGetMain(), [keep, answer = std::move(answer),
                                                     done = std::move(done)] {
            keep->take_chosen(answer);
            if (done) done(keep->response_);
          });
          // Ended after the block has been queued. Ending it earlier would leave a gap in which
          // nothing counts as pending, and an idle wait could return before the answer arrives.
          base::async::detail::activity_end();
        });
    return;
  }
  // Even a scripted answer arrives in a later pass of the run loop. Callers can rely on the
  // handler not running inside this call.
  CFRunLoopPerformBlock(CFRunLoopGetMain(), [keep, done = std::move(done)] {
    keep->take_answer();
    if (done) done(keep->response_);
  });
}

void NSSavePanel::beginSheetModalForWindow_completionHandler(
    NSWindow* window, std::function<void(NSModalResponse)> done) {
  note(this, "beginSheetModalForWindow:completionHandler:");
  beginWithCompletionHandler(std::move(done));
}

NSModalResponse NSSavePanel::runModal() {
  note(this, "runModal");
  st().panels.emplace_back(this);
  if (uses_real_chooser()) {
    take_chosen(file_chooser::choose(chooser_request()));  // modal: the caller waits
  } else {
    take_answer();
  }
  return response_;
}

// The first chosen file, or nothing after a cancel, since both ways of taking an answer empty the
// list in that case.
std::optional<NSURL> NSSavePanel::URL() const {
  if (urls_.empty()) return std::nullopt;
  return urls_.front();
}

Ref<NSOpenPanel> NSOpenPanel::openPanel() {
  main_only("NSOpenPanel");
  note(nullptr, "NSOpenPanel openPanel");
  if (std::exchange(st().fail_panel_creation, false)) return {};
  return make<NSOpenPanel>();
}

// Starts from the save panel's request for title, folder and extensions. The proposed name is
// removed, because opening picks among things that already exist.
file_chooser::Request NSOpenPanel::chooser_request() const {
  file_chooser::Request r = NSSavePanel::chooser_request();
  r.save = false;
  r.name.clear();
  r.files = files_;
  r.directories = dirs_;
  r.multiple = multiple_;
  return r;
}

void NSOpenPanel::setCanChooseFiles(bool c) { set_noted(this, "setCanChooseFiles:", files_, c); }
void NSOpenPanel::setCanChooseDirectories(bool c) {
  set_noted(this, "setCanChooseDirectories:", dirs_, c);
}
void NSOpenPanel::setAllowsMultipleSelection(bool m) {
  set_noted(this, "setAllowsMultipleSelection:", multiple_, m);
}
void NSOpenPanel::setResolvesAliases(bool r) {
  set_noted(this, "setResolvesAliases:", resolves_aliases_, r);
}

NSButton* NSAlert::addButtonWithTitle(const NSString& title) {
  note(this, "addButtonWithTitle:", title.str());
  titles_.push_back(title);
  if (!window_) window_ = make<NSPanel>();
  auto button = make<NSButton>(NSMakeRect(0, 0, 80, 24));
  button->setTitle(title);
  // Computed before the button is added, so the size is its index. The first button gets
  // NSAlertFirstButtonReturn, the third gets that value plus 2.
  button->setTag(NSAlertFirstButtonReturn + NSInteger(buttons_.size()));
  buttons_.push_back(button);
  return buttons_.back().get();
}

// Uses the next scripted answer, or the first button if none is queued. The result is the button's
// tag, so a caller that gave a button its own tag gets that back. A value that matches no button,
// as in an alert without buttons, is returned unchanged.
NSModalResponse NSAlert::answer() {
  NSModalResponse r = NSAlertFirstButtonReturn;
  if (!st().alert_answers.empty()) {
    r = st().alert_answers.front();
    st().alert_answers.pop_front();
  }
  NSInteger index = r - NSAlertFirstButtonReturn;
  if (index >= 0 && index < NSInteger(buttons_.size())) return buttons_[index]->tag();
  return r;
}

void NSAlert::beginSheetModalForWindow_completionHandler(
    NSWindow* window, std::function<void(NSModalResponse)> done) {
  note(this, "beginSheetModalForWindow:completionHandler:", messageText().str());
  st().alerts.emplace_back(this);
  Ref<NSAlert> keep(this);
  CFRunLoopPerformBlock(CFRunLoopGetMain(), [keep, done = std::move(done)] {
    // The scripted answer is taken when the block runs, not when the sheet begins. An alert run
    // modally in between uses up the queue first.
    NSModalResponse r = keep->answer();
    if (done) done(r);
  });
}

NSModalResponse NSAlert::runModal() {
  note(this, "runModal", messageText().str());
  st().alerts.emplace_back(this);
  return answer();
}

NSWorkspace* NSWorkspace::sharedWorkspace() {
  // The reference is allocated and never freed, so the workspace outlives static destruction. The
  // same holds for the shared document controller.
  static Ref<NSWorkspace>* w = new Ref<NSWorkspace>(make<NSWorkspace>());
  return w->get();
}

NSNotificationCenter* NSWorkspace::notificationCenter() {
  // Created on first use. It is separate from the default center, so observers registered there do
  // not see workspace notifications.
  if (!center_) center_ = make<NSNotificationCenter>();
  return center_.get();
}

namespace {
std::atomic<bool> desktop_workspace{false};

// Hands the job to the desktop on a thread of the desktop's own (the helper program may take its
// time; the program's end ends it); a failure is told to the user through the desktop's
// notifications.
void on_desktop(std::string what, std::function<base::Result<void>()> job) {
  desktop_files::in_background(std::move(job), [what = std::move(what)](const base::Error& e) {
    base::log::get("sim_apple::workspace").warn("{}: {}", what, e.to_string());
    (void)desktop_notifications::notify_failure(what, e.to_string());
  });
}
}  // namespace

namespace control {
void use_desktop_workspace(bool on) { desktop_workspace = on; }
void use_desktop_file_chooser(bool on) { st().real_file_chooser = on; }
}  // namespace control

bool NSWorkspace::openURL(const NSURL& url) {
  note(this, "openURL:", url.absoluteString().str());
  st().workspace_requests.push_back("open " + url.absoluteString().str());
  if (desktop_workspace) {
    std::string target = url.isFileURL() ? url.path().str() : url.absoluteString().str();
    // The target is captured by value, as the job runs on another thread after this method has
    // returned. A file URL is passed as a plain path, other URLs as full text.
    on_desktop("Could not open " + target, [target] { return desktop_files::open(target); });
  }
  // True just says that the request was accepted. With the real desktop in use, a failure shows up
  // later through on_desktop.
  return true;
}

bool NSWorkspace::selectFile_inFileViewerRootedAtPath(const NSString& path, const NSString& root) {
  note(this, "selectFile:inFileViewerRootedAtPath:", path.str() + " " + root.str());
  st().workspace_requests.push_back("reveal " + path.str() + " " + root.str());
  // An empty path names nothing to reveal, so the desktop is not asked. The request is still
  // recorded above.
  if (desktop_workspace && !path.str().empty()) {
    std::string p = path.str();
    on_desktop("Could not show " + p, [p] { return desktop_files::reveal(p); });
  }
  return true;
}

std::optional<NSURL> NSWorkspace::URLForApplicationWithBundleIdentifier(const NSString& identifier) {
  note(this, "URLForApplicationWithBundleIdentifier:", identifier.str());
  auto own = NSBundle::mainBundle()->bundleIdentifier();
  // The program's own bundle is the single application known here, and just while the simulation
  // says it is installed. Other identifiers find nothing.
  if (!st().application_installed || !own || *own != identifier) return std::nullopt;
  return NSBundle::mainBundle()->bundleURL();
}

void NSWorkspace::setDefaultApplicationAtURL_toOpenURLsWithScheme_completionHandler(
    const NSURL& application, const NSString& scheme,
    std::function<void(std::optional<NSError>)> done) {
  note(this, "setDefaultApplicationAtURL:toOpenURLsWithScheme:completionHandler:",
       application.absoluteString().str() + " " + scheme.str());
  st().workspace_requests.push_back("register " + scheme.str());
  // Both settings apply to one call. The error is taken before the check below, so a call that
  // never answers uses it up too.
  std::optional<NSError> error = std::exchange(st().scheme_error, std::nullopt);
  if (std::exchange(st().scheme_never_answers, false)) return;
  CFRunLoopPerformBlock(CFRunLoopGetMain(), [done = std::move(done), error] { done(error); });
}

Ref<NSImage> NSWorkspace::iconForContentType(UTType* type) {
  return make<NSImage>("icon " + (type ? type->identifier().str() : std::string("public.data")));
}

Ref<NSImage> NSWorkspace::iconForFile(const NSString& path) {
  return make<NSImage>("icon " + path.str());
}

NSDocumentController* NSDocumentController::sharedDocumentController() {
  static Ref<NSDocumentController>* d = new Ref<NSDocumentController>(make<NSDocumentController>());
  return d->get();
}

void NSDocumentController::noteNewRecentDocumentURL(const NSURL& url) {
  note(this, "noteNewRecentDocumentURL:", url.absoluteString().str());
  // Removing the old entry first keeps each URL in the list once, with the latest in front. With A
  // and B noted as A, B, noting B again gives B, A.
  recent_.erase(std::remove(recent_.begin(), recent_.end(), url), recent_.end());
  recent_.insert(recent_.begin(), url);
}

void NSDocumentController::clearRecentDocuments(id sender) {
  note(this, "clearRecentDocuments:");
  recent_.clear();
}

// ---------------------------------------------------------------------------------------------
// Control

namespace detail {
void set_window_observer(WindowObserver observer) { st().observer = std::move(observer); }
void set_cursor_observer(CursorObserver observer) { st().cursor_observer = std::move(observer); }
}  // namespace detail

}  // namespace apple
