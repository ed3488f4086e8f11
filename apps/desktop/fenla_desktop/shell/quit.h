// The quit guard: ⌘Q from the keyboard quits only when held for 0.7 s or pressed again within
// 2 s of the first press; the first press shows a small overlay. Keyboard and mouse events
// become one-byte signals that a foreground task applies to the guard entity.
//
// Threads: main thread only (monitor, signal task, guard, overlay, quit hook).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/channel.h"
#include "kiln/app.h"
#include "kiln/element.h"
#include "kiln/window.h"

namespace apple {
class NSEvent;
}

namespace fenla_desktop::quit {

enum class QuitSignal : uint8_t { Press = 0, Release = 1, Cancel = 2 };

inline constexpr auto kHoldTime = std::chrono::milliseconds(700);
inline constexpr auto kSecondPressWindow = std::chrono::seconds(2);
inline constexpr auto kExpiry = std::chrono::seconds(2);
inline constexpr float kOverlayWidth = 452;
inline constexpr float kOverlayHeight = 72;
inline constexpr float kOverlayRadius = 36;
inline constexpr const char* kOverlayText = "Hold ⌘Q or press twice to quit";
// How long quitting waits for the calls' engines to close.
inline constexpr auto kLeaveCallsLimit = std::chrono::seconds(3);

// Event types the monitor watches: mouse downs, keys, modifier changes, scrolls and gestures.
inline constexpr uint64_t kMonitorMask = 0x1E24C1C0A;

// What the monitor reads of one event, in AppKit's type numbers and modifier flag bits.
struct MonitoredEvent {
  uint32_t type = 0;
  uint64_t modifier_flags = 0;
  uint16_t key_code = 0;
  bool is_repeat = false;
  // The key's characters with Command applied; none when the key gives none.
  std::optional<std::string> characters_with_command;
};

// What the monitor reads of `event`: the characters with Command applied come from the layout's
// Command map (Latin letters on a Cyrillic layout), not from the characters without modifiers.
MonitoredEvent monitored(const apple::NSEvent& event);

// The state the event monitor carries between events.
struct QuitKeyMonitor {
  base::async::mpsc::Sender<QuitSignal> sender;
  bool down = false;      // a ⌘Q key-down was seen and its key-up not yet
  uint16_t key_code = 0;  // that key-down's key code

  // Turns one event into a signal; false swallows the event (⌘Q key-downs and their repeats).
  bool handle(const MonitoredEvent& event);
};

// The overlay's view: one line of text on a rounded, blurred panel.
struct QuitOverlay {
  kiln::AnyElement render(kiln::Window& window, kiln::Context<QuitOverlay>& cx);
};

// The guard's state; an entity kept for the whole run.
struct QuitGuard {
  std::optional<base::async::Instant> pressed_at;
  bool held = false;
  std::optional<kiln::Task<base::async::Unit>> hold_check;
  std::optional<kiln::Task<base::async::Unit>> expiry;
  std::optional<kiln::WindowHandle<QuitOverlay>> overlay;

  void on_signal(QuitSignal signal, kiln::Context<QuitGuard>& cx);
  void check_hold(kiln::Context<QuitGuard>& cx);
  void reset(kiln::Context<QuitGuard>& cx);

 private:
  void open_overlay(kiln::Context<QuitGuard>& cx);
};

// Applies every signal of `signals` to `guard` until the channel closes.
base::async::Task<void> forward_signals(base::async::mpsc::Receiver<QuitSignal> signals,
                                        kiln::Entity<QuitGuard> guard, kiln::AsyncApp cx);

// Blocks the main thread until every operation of `closing` (the engines' `closed()` of the
// calls left for the quit) has ended or kLeaveCallsLimit has passed, and logs which came first.
// Nothing to wait for: returns at once, silently.
void await_calls_left(kiln::App& app, std::vector<base::async::Task<void>> closing);

// Makes the guard and starts its signal task; answers the sender the event sources hold.
base::async::mpsc::Sender<QuitSignal> install(kiln::App& app);

}  // namespace fenla_desktop::quit
