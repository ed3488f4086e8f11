/*
 * Turns key, mouse and gesture events into Press, Release and Cancel signals and decides from them
 * when ⌘Q really quits. monitored copies the needed fields out of an NSEvent,
 * QuitKeyMonitor::handle reduces them to a signal, and the task started by install passes the
 * signals in order to QuitGuard. The guard quits on a second press in time or when its hold timer
 * finds the key still held; otherwise its expiry timer or a Cancel clears the state and closes the
 * overlay. await_calls_left stands apart and bounds the wait for calls to close.
 */
#include "fenla_desktop/shell/quit.h"

#include <utility>

#include "apple/app_kit.h"
#include "base/log.h"
#include "fenla_desktop/shell/placement.h"
#include "kiln/color.h"
#include "kiln/div.h"
#include "kiln/style.h"

namespace fenla_desktop::quit {

namespace {

constexpr uint64_t kShift = apple::NSEventModifierFlagShift;
constexpr uint64_t kControl = apple::NSEventModifierFlagControl;
constexpr uint64_t kOption = apple::NSEventModifierFlagOption;
constexpr uint64_t kCommand = apple::NSEventModifierFlagCommand;
constexpr uint64_t kFunction = apple::NSEventModifierFlagFunction;
constexpr uint16_t kRightCommandKey = 54, kLeftCommandKey = 55;

// Quitting runs the quit hooks and blocks; never inside the update that asked for it.
void request_quit(kiln::App& app) {
  app.defer([](kiln::App& a) { a.quit(); });
}

void send(const QuitKeyMonitor& monitor, QuitSignal signal) {
  (void)monitor.sender.send(signal);  // a closed channel: nobody listens any more
}

bool is_cmd_q(const MonitoredEvent& e) {
  // Caps Lock, the numeric pad and Help do not count.
  constexpr uint64_t kKeyModifiers = kShift | kControl | kOption | kCommand | kFunction;
  // Equality after masking means Command and nothing else: ⌘⇧Q fails here, and handle then treats
  // it as a cancelling key.
  if ((e.modifier_flags & kKeyModifiers) != kCommand) return false;
  // size() counts bytes, so a character that takes several bytes in UTF-8 is turned away as well.
  if (!e.characters_with_command || e.characters_with_command->size() != 1) return false;
  char c = (*e.characters_with_command)[0];
  return c == 'q' || c == 'Q';
}

}  // namespace

MonitoredEvent monitored(const apple::NSEvent& event) {
  MonitoredEvent seen;
  seen.type = uint32_t(event.type());
  seen.modifier_flags = event.modifierFlags();
  seen.key_code = event.keyCode();
  seen.is_repeat = event.isARepeat();
  constexpr uint64_t kKeyModifiers = kShift | kControl | kOption | kCommand | kFunction;
  // The same modifier test as in is_cmd_q, so the characters are looked up just for the key-downs
  // where that function goes on to read them.
  if (seen.type == apple::NSEventTypeKeyDown && (seen.modifier_flags & kKeyModifiers) == kCommand) {
    const std::string text = event.charactersByApplyingModifiers(apple::NSEventModifierFlagCommand).str();
    if (!text.empty()) seen.characters_with_command = text;
  }
  return seen;
}

bool QuitKeyMonitor::handle(const MonitoredEvent& e) {
  switch (static_cast<apple::NSEventType>(e.type)) {
    case apple::NSEventTypeKeyDown:
      if (is_cmd_q(e)) {
        // Set on repeats too, but only the first key-down sends Press. Otherwise the keyboard's
        // auto-repeat would count as the second press and quit at once.
        down = true;
        key_code = e.key_code;
        if (!e.is_repeat) send(*this, QuitSignal::Press);
        return false;
      }
      // Forgetting the press here means the later key-up of Q sends no Release after the Cancel.
      down = false;
      send(*this, QuitSignal::Cancel);
      return true;
    case apple::NSEventTypeLeftMouseDown:
    case apple::NSEventTypeRightMouseDown:
    case apple::NSEventTypeOtherMouseDown:
    case apple::NSEventTypeRotate:
    case apple::NSEventTypeBeginGesture:
    case apple::NSEventTypeScrollWheel:
    case apple::NSEventTypeGesture:
    case apple::NSEventTypeMagnify:
    case apple::NSEventTypeSwipe:
    case apple::NSEventTypeSmartMagnify:
      down = false;
      send(*this, QuitSignal::Cancel);
      return true;
    case apple::NSEventTypeKeyUp:
      // Only the key that made the press can release it; key-ups of other keys pass through
      // without a signal.
      if (down && e.key_code == key_code) {
        down = false;
        send(*this, QuitSignal::Release);
      }
      return true;
    case apple::NSEventTypeFlagsChanged: {
      constexpr uint64_t kOthers = kShift | kControl | kOption | kFunction;
      // True when the key that changed is a Command key and no other modifier is down.
      const bool plain = (e.modifier_flags & kOthers) == 0 &&
                         (e.key_code == kRightCommandKey || e.key_code == kLeftCommandKey);
      // Also reached when one Command key is let go while the other stays down, since the flag is
      // then still set.
      if ((e.modifier_flags & kCommand) && plain) return true;  // Command itself went down
      down = false;
      // Command let go alone counts as Release, so a second press may still follow; Shift,
      // Control, Option or Fn joining in counts as Cancel.
      send(*this, plain ? QuitSignal::Release : QuitSignal::Cancel);
      return true;
    }
    default:
      return true;
  }
}

kiln::AnyElement QuitOverlay::render(kiln::Window& window, kiln::Context<QuitOverlay>&) {
  const auto appearance = window.appearance();
  // The vibrant variant is a separate value and needs the dark colours too. Both background
  // colours are partly transparent, which lets the window's blur show through.
  const bool dark = appearance == kiln::WindowAppearance::Dark ||
                    appearance == kiln::WindowAppearance::VibrantDark;
  return kiln::div()
      .id("quit-overlay")
      .size_full()
      .flex()
      .items_center()
      .justify_center()
      .rounded(kOverlayRadius)
      .bg(dark ? kiln::hsla(0, 0, 0.08f, 0.78f) : kiln::hsla(0, 0, 1.0f, 0.92f))
      .text_color(dark ? kiln::hsla(0, 0, 1, 1) : kiln::hsla(0, 0, 0, 1))
      .text_size(kiln::px(26))
      .font_weight(kiln::FontWeight{700})
      .child(kOverlayText);
}

void QuitGuard::on_signal(QuitSignal signal, kiln::Context<QuitGuard>& cx) {
  switch (signal) {
    case QuitSignal::Press: {
      const auto now = base::async::clock::now();
      // Presses at 0 s and 1.5 s quit; one exactly 2 s after the first does not and starts over as
      // a first press.
      if (pressed_at && now - *pressed_at < kSecondPressWindow) {
        request_quit(cx.app());
        return;
      }
      pressed_at = now;
      held = true;
      // An overlay still open from an earlier press is reused, so there is at most one.
      if (!overlay) open_overlay(cx);
      // Storing the new task replaces the check of an earlier press, so only the latest press is
      // timed.
      hold_check = cx.spawn(
          [](kiln::WeakEntity<QuitGuard> me, kiln::AsyncApp cx) -> base::async::Task<void> {
            co_await cx.timer(kHoldTime);
            (void)me.update(cx, [](QuitGuard& g, kiln::Context<QuitGuard>& c) { g.check_hold(c); });
          });
      // Runs as long as a second press counts, so the overlay goes away when pressing again would
      // no longer quit.
      expiry = cx.spawn(
          [](kiln::WeakEntity<QuitGuard> me, kiln::AsyncApp cx) -> base::async::Task<void> {
            co_await cx.timer(kExpiry);
            (void)me.update(cx, [](QuitGuard& g, kiln::Context<QuitGuard>& c) {
              // This task is running the reset: let it end instead of aborting itself.
              if (g.expiry) g.expiry->detach();
              g.reset(c);
            });
          });
      return;
    }
    case QuitSignal::Release:
      // Only the hold ends. pressed_at, the overlay and the expiry timer stay, or a second press
      // could never be recognised.
      held = false;
      hold_check.reset();
      return;
    case QuitSignal::Cancel:
    default:
      reset(cx);
      return;
  }
}

void QuitGuard::check_hold(kiln::Context<QuitGuard>& cx) {
  // Tested again when the timer fires: a release clears `held`, a reset clears both, and the press
  // must be at least 700 ms old.
  if (held && pressed_at && base::async::clock::now() - *pressed_at >= kHoldTime)
    request_quit(cx.app());
}

void QuitGuard::reset(kiln::Context<QuitGuard>& cx) {
  pressed_at.reset();
  held = false;
  hold_check.reset();
  expiry.reset();
  // The handle is taken out of the member before the window is removed, so the guard holds no
  // handle to a closing window and the next press opens a new one.
  if (auto window = std::exchange(overlay, std::nullopt))
    (void)window->remove(cx.app());  // already gone: nothing to close
}

void QuitGuard::open_overlay(kiln::Context<QuitGuard>& cx) {
  kiln::App& app = cx.app();
  kiln::WindowOptions options;
  const kiln::Size size{kOverlayWidth, kOverlayHeight};
  // Without a display the screen is taken to be the overlay's own size, so centring puts it at 0,
  // 0.
  kiln::Bounds screen{{0, 0}, size};
  if (auto display = app.primary_display()) screen = display->bounds();
  options.window_bounds = kiln::WindowBounds::windowed(kiln::Bounds::centered(screen, size));
  options.titlebar = std::nullopt;
  options.kind = kiln::WindowKind::PopUp;
  // The overlay must not take the keyboard focus from the window in use.
  options.focus = false;
  options.show = true;
  options.is_movable = false;
  options.is_resizable = false;
  options.is_minimizable = false;
  options.window_background = kiln::WindowBackgroundAppearance::Blurred;
  auto opened = app.open_window<QuitOverlay>(
      options, [](kiln::Window&, kiln::App& a) { return a.new_entity(QuitOverlay{}); });
  // On failure `overlay` stays empty, but the press still counts: holding or pressing again quits
  // without the overlay.
  if (!opened.ok()) {
    base::log::get("fenla_desktop::quit").warn("open quit overlay: {}", opened.error().to_string());
    return;
  }
  overlay = *opened;
  if (auto* window = app.window(opened->window_id())) {
    // Both calls queue their work, so shadow, corners and position change on a later turn, once
    // this update is over.
    platform::float_window(*window, app, kOverlayRadius);
    platform::center_on_main_screen(*window, app);
  }
}

base::async::Task<void> forward_signals(base::async::mpsc::Receiver<QuitSignal> signals,
                                        kiln::Entity<QuitGuard> guard, kiln::AsyncApp cx) {
  // recv gives nothing once the channel has closed, which ends the loop and the task.
  while (auto signal = co_await signals.recv()) {
    auto app = cx.app();
    if (!app) co_return;
    guard.update(*app, [&](QuitGuard& g, kiln::Context<QuitGuard>& c) { g.on_signal(*signal, c); });
  }
}

void await_calls_left(kiln::App& app, std::vector<base::async::Task<void>> closing) {
  if (closing.empty()) return;
  const auto log = base::log::get("fenla_desktop");
  // The operations are joined, so the 3 s limit covers all of them together: two calls that need 1
  // s and 2 s side by side finish in time.
  if (app.block_with_timeout(kLeaveCallsLimit, base::async::join_all(std::move(closing))))
    log.info("left the call before quitting");
  else
    log.warn("leaving the call before quitting timed out");
}

base::async::mpsc::Sender<QuitSignal> install(kiln::App& app) {
  auto [tx, rx] = base::async::mpsc::unbounded<QuitSignal>();
  auto guard = app.new_entity(QuitGuard{});
  // The guard handle moves into the detached task, which keeps the entity in use until the channel
  // closes. The channel is unbounded, so an event handler does not wait for room when it sends.
  app.spawn([rx = std::move(rx), guard](kiln::AsyncApp cx) mutable {
       return forward_signals(std::move(rx), std::move(guard), std::move(cx));
     })
      .detach();
  return tx;
}

}  // namespace fenla_desktop::quit
