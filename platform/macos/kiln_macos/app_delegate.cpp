/*
 * Receives AppKit's application events on the delegate and passes them to the callbacks stored in
 * the shared platform state. A callback is moved out of its slot under the mutex, called unlocked
 * and put back, so it may itself use the state or register a successor. Menu commands and
 * validation follow the same pattern but first turn the item's tag into an action; screen, sleep
 * and wake events take an extra hop through the main queue. The platform pointer must be set
 * before events arrive, because state() stops the program without it.
 */
#include "kiln_macos/app_delegate.h"

#include <string_view>
#include <utility>

#include "apple/dispatch.h"
#include "kiln/entity.h"
#include "kiln_macos/keyboard.h"
#include "kiln_macos/log.h"

namespace kiln_macos::platform {

using apple::SEL;

// The observer selectors are missing from the delegate's list because add_observer_methods adds
// them at run time. The menu selectors listed there are carried out by perform_action.
APPLE_DEFINE_CLASS(KilnApplication, apple::NSApplication)
APPLE_DEFINE_CLASS(KilnApplicationDelegate, apple::NSResponder,
                   "applicationWillFinishLaunching:", "applicationDidFinishLaunching:",
                   "applicationShouldHandleReopen:hasVisibleWindows:", "applicationWillTerminate:",
                   "handleKilnMenuItem:", "cut:", "copy:", "paste:", "selectAll:", "undo:", "redo:",
                   "validateMenuItem:", "menuWillOpen:", "applicationDockMenu:",
                   "application:openURLs:")

namespace {

bool is_menu_command(std::string_view name) {
  return name == "handleKilnMenuItem:" || name == "cut:" || name == "copy:" || name == "paste:" ||
         name == "selectAll:" || name == "undo:" || name == "redo:";
}

// The observer selectors are run-time methods, as the notification centre calls them.
void add_observer_methods() {
  // The static initialiser makes this happen once per process, however many delegates are
  // constructed.
  static const bool added = [] {
    apple::Class cls = KilnApplicationDelegate::class_object();
    auto add = [&](const char* name,
                   void (KilnApplicationDelegate::*method)(apple::NSNotification*)) {
      apple::class_addMethod(cls, apple::sel_registerName(name),
                             [method](apple::id self, SEL, apple::id arg) -> apple::id {
                               // A receiver of another type is ignored, and the method's void
                               // result becomes nil for the caller.
                               auto* d = dynamic_cast<KilnApplicationDelegate*>(self);
                               if (d) (d->*method)(apple::cast<apple::NSNotification>(arg));
                               return nullptr;
                             });
    };
    add("onKeyboardLayoutChange:", &KilnApplicationDelegate::onKeyboardLayoutChange);
    add("onScreenParametersChange:", &KilnApplicationDelegate::onScreenParametersChange);
    add("onSystemSleep:", &KilnApplicationDelegate::onSystemSleep);
    add("onSystemWake:", &KilnApplicationDelegate::onSystemWake);
    return true;
  }();
  (void)added;
}

// Runs the callback in `slot` without the lock: taken out, called, and put back unless a
// replacement was registered meanwhile (then the one that ran is dropped).
template <class F, class Call>
void run_callback(MacPlatformState& s, F MacPlatformState::*slot, Call&& call) {
  std::unique_lock lock(s.mutex);
  // The slot is empty while the callback runs, so an event of the same kind arriving during the
  // call finds nothing and is dropped rather than re-entering it.
  F cb = std::exchange(s.*slot, nullptr);
  if (!cb) return;
  lock.unlock();
  call(cb);
  lock.lock();
  if (!(s.*slot)) s.*slot = std::move(cb);
  // Unlocks by hand so that a callback which was replaced is destroyed without the mutex, in case
  // its captures reach back into the state.
  lock.unlock();
}

// A job on the main dispatch queue that runs the callback of `slot`, when the platform is
// still there.
void queue_callback(const std::shared_ptr<MacPlatformState>& platform,
                    std::function<void()> MacPlatformState::*slot) {
  // Weak, so a job still waiting in the queue does not prolong the platform's life.
  std::weak_ptr<MacPlatformState> weak = platform;
  apple::dispatch_async(apple::dispatch_get_main_queue(), [weak, slot] {
    if (auto s = weak.lock()) run_callback(*s, slot, [](auto& cb) { cb(); });
  });
}

}  // namespace

// Adding the methods in the constructor guarantees they exist before any instance can be
// registered as an observer.
KilnApplicationDelegate::KilnApplicationDelegate() { add_observer_methods(); }

MacPlatformState& KilnApplicationDelegate::state() const {
  if (!platform) kiln::fatal("assertion failed: !platform_ptr.is_null()");
  return *platform;
}

void KilnApplicationDelegate::applicationWillFinishLaunching(apple::NSNotification*) {
  auto* defaults = apple::NSUserDefaults::standardUserDefaults();
  // Writes the default just when no value is found, so an existing setting is kept.
  if (!defaults->objectForKey("NSAutoFillHeuristicControllerEnabled")) {
    defaults->setObject_forKey(apple::NSNumber::numberWithBool(false),
                               "NSAutoFillHeuristicControllerEnabled");
  }
}

void KilnApplicationDelegate::applicationDidFinishLaunching(apple::NSNotification*) {
  MacPlatformState& s = state();
  // Copied out under the lock so that the AppKit call below runs without it. Any non-zero value
  // selects the accessory policy, zero the regular one.
  std::uint8_t policy;
  {
    std::lock_guard lock(s.mutex);
    policy = s.activation_policy;
  }
  apple::NSApplication::sharedApplication()->setActivationPolicy(
      policy ? apple::NSApplicationActivationPolicyAccessory
             : apple::NSApplicationActivationPolicyRegular);

  auto* center = apple::NSNotificationCenter::defaultCenter();
  center->addObserver_selector_name_object(
      this, apple::sel_registerName("onKeyboardLayoutChange:"),
      apple::NSTextInputContextKeyboardSelectionDidChangeNotification, nullptr);
  center->addObserver_selector_name_object(
      this, apple::sel_registerName("onScreenParametersChange:"),
      apple::NSApplicationDidChangeScreenParametersNotification, nullptr);

  std::function<void()> launched;
  bool observe = false;
  {
    std::lock_guard lock(s.mutex);
    // Workspace observers are installed if a sleep or wake callback is already registered by now.
    // The flag is set in the same locked section as the test, so whoever checks it under the mutex
    // cannot install them twice.
    if ((s.system_sleep || s.system_wake) && !s.sleep_wake_observers_installed) {
      s.sleep_wake_observers_installed = true;
      observe = true;
    }
    // Taken out for good, unlike the other callbacks: launch happens once, so it is not put back.
    launched = std::exchange(s.finished_launching, nullptr);
  }
  if (observe) observe_sleep_and_wake();
  // Runs last, when the policy and the observers are in place, and without the lock so that it can
  // use the platform freely.
  if (launched) launched();
}

void KilnApplicationDelegate::observe_sleep_and_wake() {
  auto* center = apple::NSWorkspace::sharedWorkspace()->notificationCenter();
  center->addObserver_selector_name_object(this, apple::sel_registerName("onSystemSleep:"),
                                           apple::NSWorkspaceWillSleepNotification, nullptr);
  center->addObserver_selector_name_object(this, apple::sel_registerName("onSystemWake:"),
                                           apple::NSWorkspaceDidWakeNotification, nullptr);
}

bool KilnApplicationDelegate::applicationShouldHandleReopen_hasVisibleWindows(apple::NSApplication*,
                                                                              bool) {
  run_callback(state(), &MacPlatformState::reopen, [](auto& cb) { cb(); });
  // True lets AppKit go on with its own reopen handling after the callback.
  return true;
}

void KilnApplicationDelegate::applicationWillTerminate(apple::NSNotification*) {
  run_callback(state(), &MacPlatformState::quit, [](auto& cb) { cb(); });
}

apple::NSMenu* KilnApplicationDelegate::applicationDockMenu(apple::NSApplication*) {
  MacPlatformState& s = state();
  std::lock_guard lock(s.mutex);
  // A borrowed pointer: the state keeps the reference that holds the menu alive.
  return s.dock_menu.get();
}

void KilnApplicationDelegate::application_openURLs(apple::NSApplication*,
                                                   const std::vector<apple::NSURL>& urls) {
  auto texts = open_url_strings(urls);
  // Moving the strings is fine because run_callback makes at most one call. With no callback
  // registered they are discarded.
  run_callback(state(), &MacPlatformState::open_urls, [&](auto& cb) { cb(std::move(texts)); });
}

namespace {
// The action a menu item's tag names. A nil sender or a tag outside the list names none: the
// edit selectors reach here from the responder chain with a nil sender too, and must not run
// whatever happens to be first in the menu bar.
kiln::ActionPtr action_for(MacPlatformState& s, apple::id sender) {
  auto* item = apple::cast<apple::NSMenuItem>(sender);
  if (!item) return nullptr;
  apple::NSInteger tag = item->tag();
  // The sign is tested before the cast, since -1 would otherwise become a huge index. With three
  // actions, tags 0 to 2 are valid and 3 names none.
  if (tag < 0 || std::size_t(tag) >= s.menu_actions.size()) return nullptr;
  return s.menu_actions[std::size_t(tag)];
}
}  // namespace

bool KilnApplicationDelegate::perform_action(SEL action, apple::id sender) {
  // These selectors count as handled even when no callback or action is found, so they are not
  // passed on to the superclass.
  if (is_menu_command(action.name())) {
    handle_menu_item(sender);
    return true;
  }
  return apple::NSResponder::perform_action(action, sender);
}

void KilnApplicationDelegate::handle_menu_item(apple::id sender) {
  MacPlatformState& s = state();
  std::unique_lock lock(s.mutex);
  // Same protocol as run_callback, written out because the action must be looked up under the same
  // lock that took the callback.
  auto cb = std::exchange(s.app_menu_action, nullptr);
  if (!cb) return;
  kiln::ActionPtr action = action_for(s, sender);
  if (!action) {
    logger().debug("menu command without a menu action (tag out of range or nil sender)");
    // The early exit must restore the callback too, or one command without an action would silence
    // the menu from then on.
    if (!s.app_menu_action) s.app_menu_action = std::move(cb);
    return;
  }
  // The action is held by its own pointer, so the callback may replace the menu and its action
  // list while it runs.
  lock.unlock();
  cb(*action);
  // Releases the action before locking again, so a last reference is not destroyed under the
  // mutex.
  action.reset();
  lock.lock();
  if (!s.app_menu_action) s.app_menu_action = std::move(cb);
  lock.unlock();
}

bool KilnApplicationDelegate::validateMenuItem(apple::NSMenuItem* item) {
  MacPlatformState& s = state();
  std::unique_lock lock(s.mutex);
  auto cb = std::exchange(s.validate_app_menu_command, nullptr);
  // Without a validator the item is disabled, as it is when its tag names no action.
  if (!cb) return false;
  kiln::ActionPtr action = action_for(s, item);
  bool answer = false;
  if (action) {
    lock.unlock();
    answer = cb(*action);
    action.reset();
    // Locks again so that both paths, with and without an action, reach the write below holding
    // the mutex.
    lock.lock();
  }
  if (!s.validate_app_menu_command) s.validate_app_menu_command = std::move(cb);
  lock.unlock();
  return answer;
}

void KilnApplicationDelegate::menuWillOpen(apple::NSMenu*) {
  run_callback(state(), &MacPlatformState::will_open_app_menu, [](auto& cb) { cb(); });
}

void KilnApplicationDelegate::onKeyboardLayoutChange(apple::NSNotification*) {
  MacPlatformState& s = state();
  {
    std::lock_guard lock(s.mutex);
    // The mapper is replaced before the callback runs, so a callback that reads it sees the new
    // layout. The scope ends first because run_callback takes the same mutex.
    s.keyboard_mapper = keyboard::mapper_for_layout(keyboard::current_layout().id);
  }
  run_callback(s, &MacPlatformState::keyboard_layout_changed, [](auto& cb) { cb(); });
}

void KilnApplicationDelegate::onScreenParametersChange(apple::NSNotification*) {
  // Called for its check alone: a missing platform stops the program here, not later inside the
  // queued job.
  state();
  queue_callback(platform, &MacPlatformState::displays_changed);
}

void KilnApplicationDelegate::onSystemSleep(apple::NSNotification*) {
  state();
  queue_callback(platform, &MacPlatformState::system_sleep);
}

void KilnApplicationDelegate::onSystemWake(apple::NSNotification*) {
  state();
  queue_callback(platform, &MacPlatformState::system_wake);
}

void queue_terminate() {
  // Queued so that termination starts from the main loop and not inside the caller, which may hold
  // locks or be in the middle of a callback.
  apple::dispatch_async(apple::dispatch_get_main_queue(),
                        [] { apple::NSApplication::sharedApplication()->terminate(nullptr); });
}

void queue_merge_all_windows(apple::NSWindow* window) {
  // The job captures this reference, so the window stays alive until the queue gets to it.
  apple::Ref<apple::NSWindow> keep(window);
  apple::dispatch_async(apple::dispatch_get_main_queue(),
                        [keep] { keep->mergeAllWindows(nullptr); });
}

void queue_move_tab_to_new_window(apple::NSWindow* window) {
  apple::Ref<apple::NSWindow> keep(window);
  apple::dispatch_async(apple::dispatch_get_main_queue(), [keep] {
    keep->moveTabToNewWindow(nullptr);
    // Runs after the move, so the window brought to the front is already on its own.
    keep->makeKeyAndOrderFront(nullptr);
  });
}

}  // namespace kiln_macos::platform
