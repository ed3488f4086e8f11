/*
 * Switches a window in and out of a borderless, screen-sized mode and carries out the system's
 * title-bar double-click action. Both window operations are queued on the window's executor and
 * give up if the window has closed by the time they run. Windows in the borderless mode share one
 * process-wide count of holds on the Dock and menu bar options, so each entry takes a hold and
 * each exit releases one.
 */
#include "kiln_macos/presentation.h"

#include <mutex>

#include "apple/foundation.h"
#include "kiln_macos/window_classes.h"

namespace kiln_macos::window {

using namespace apple;

namespace {
struct PresentationHold {
  std::mutex mutex;
  bool active = false;
  uint64_t count = 0;
  NSApplicationPresentationOptions saved = 0;
};
PresentationHold& hold() {
  static PresentationHold h;
  return h;
}
}  // namespace

void take_presentation_options() {
  auto& h = hold();
  std::lock_guard lock(h.mutex);
  if (h.active) {
    h.count += 1;
    return;
  }
  NSApplication* app = NSApplication::sharedApplication();
  // Read only for the first hold; a later read would save the auto-hide options themselves as the
  // ones to restore.
  h.saved = app->presentationOptions();
  app->setPresentationOptions(NSApplicationPresentationAutoHideDock |
                              NSApplicationPresentationAutoHideMenuBar);
  h.active = true;
  h.count = 1;
}

void release_presentation_options() {
  auto& h = hold();
  std::lock_guard lock(h.mutex);
  if (!h.active) return;
  uint64_t before = h.count;
  if (h.count > 0) h.count -= 1;
  // With two holds, the first release leaves one and changes nothing; the second sees before == 1
  // and restores the saved options.
  if (before < 2) {
    NSApplication::sharedApplication()->setPresentationOptions(h.saved);
    h.active = false;
  }
}

uint64_t presentation_holds() {
  auto& h = hold();
  std::lock_guard lock(h.mutex);
  return h.active ? h.count : 0;
}

void toggle_simple_fullscreen_task(const StateRef& state) {
  state->executor.spawn([state] {
    if (state->closed->load(std::memory_order_acquire)) return;
    std::unique_lock lock(state->mutex);
    Ref<NSWindow> w(state->window);
    Ref<NSView> view(state->view);
    if (!w || (w->styleMask() & NSWindowStyleMaskFullScreen)) return;
    // The saved record doubles as the mode flag: taking it out under the lock means leaving, and
    // finding none means entering.
    if (auto saved = std::exchange(state->simple_fullscreen, std::nullopt)) {
      lock.unlock();
      release_presentation_options();
      w->setStyleMask(saved->style_mask);
      w->setFrame_display(saved->frame, true);
      w->makeKeyAndOrderFront(nullptr);
      w->makeFirstResponder(view.get());
      return;
    }
    NSScreen* screen = w->screen();
    if (!screen) return;
    NSRect screen_frame = screen->frame();
    state->simple_fullscreen =
        SimpleFullscreen{w->frame(), window_bounds_on_screen(w.get()), w->styleMask()};
    // Unlocked first because the AppKit calls below can call back into code that takes this
    // non-recursive mutex.
    lock.unlock();
    take_presentation_options();
    w->setStyleMask(NSWindowStyleMaskBorderless);
    w->setFrame_display(screen_frame, true);
    w->makeKeyAndOrderFront(nullptr);
    w->makeFirstResponder(view.get());
  });
}

void titlebar_double_click_task(const StateRef& state, bool may_zoom, bool may_minimize) {
  {
    std::lock_guard lock(state->mutex);
    if (state->simple_fullscreen) return;
  }
  auto closed = state->closed;
  Ref<NSWindow> w(state->window);
  state->executor.spawn([closed, w, may_zoom, may_minimize] {
    if (closed->load(std::memory_order_acquire)) return;
    std::string action;
    if (auto domain =
            NSUserDefaults::standardUserDefaults()->persistentDomainForName("NSGlobalDomain")) {
      auto it = domain->find("AppleActionOnDoubleClick");
      if (it != domain->end()) {
        // A pointer any_cast yields null on a type mismatch, so a value of another type leaves
        // action empty and falls through to zoom.
        if (auto* s = std::any_cast<NSString>(&it->second)) action = s->str();
        if (auto* s = std::any_cast<std::string>(&it->second)) action = *s;
      }
    }
    if (action == "Minimize") {
      if (may_minimize) w->miniaturize(nullptr);
    } else if (action == "None") {
    } else if (action == "Fill") {
      if (!may_zoom) return;
      SEL fill = sel_registerName("_zoomFill:");
      if (w->respondsToSelector(fill)) {
        w->performSelector(fill, nullptr);
      } else {
        w->zoom(nullptr);
      }
    } else if (may_zoom) {
      w->zoom(nullptr);
    }
  });
}

}  // namespace kiln_macos::window
