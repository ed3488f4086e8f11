// Hold to talk: the right Option key opens the microphone while held, unless the press is part
// of a shortcut (another key or a click came with it).
#include <chrono>
#include <cmath>

#include "apple/event_source.h"
#include "fenla_desktop/call/call.h"
#include "fenla_desktop/call/internal.h"
#include "fenla_desktop/call/shell_access.h"

namespace fenla_desktop::call {
namespace {

using std::chrono::milliseconds;

constexpr Duration kHoldToOpen = milliseconds(200);
constexpr Duration kShortcutSlack = milliseconds(50);
constexpr Duration kPollHolding = milliseconds(50);
constexpr Duration kPollIdle = milliseconds(400);
constexpr Duration kPollOff = std::chrono::seconds(2);

// A reading that is NaN, negative or too large for a duration counts as never.
Duration reading(double seconds) {
  if (!(seconds >= 0) || seconds > 9e9) return Duration::max();
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

Duration since_last_input() {
  Duration idle = Duration::max();
  for (apple::CGEventType type : {apple::kCGEventKeyDown, apple::kCGEventLeftMouseDown,
                                  apple::kCGEventRightMouseDown, apple::kCGEventOtherMouseDown})
    idle = std::min(idle, reading(apple::CGEventSourceSecondsSinceLastEventType(
                              apple::kCGEventSourceStateHIDSystemState, type)));
  return idle;
}

}  // namespace

void Call::release_hold(bool key_down, kiln::Context<Call>& cx) {
  if (!key_down) {
    hold_started_at.reset();
    hold_spent = false;
  }
  if (hold_key_down && mic_held) {
    hold_key_down = false;
    mic_held = false;
    engine->set_mic_enabled(false);
    cx.notify();
  } else if (!key_down) {
    // A hold that could not open the microphone (while rejoining) ends with the key too.
    hold_key_down = false;
  }
}

std::optional<Duration> Call::tick(kiln::Context<Call>& cx) {
  if (!engine) return std::nullopt;
  const bool setting = hold_to_talk_setting(cx.app());
  if (!setting || phase != Phase::connected) {
    if (hold_key_down) release_hold(false, cx);
    return setting ? kPollIdle : kPollOff;
  }
  if (away) {
    if (hold_key_down) release_hold(false, cx);
    return kPollIdle;
  }
  const bool down = apple::CGEventSourceKeyState(apple::kCGEventSourceStateHIDSystemState,
                                                 apple::kVK_RightOption);
  if (down) {
    const Instant now = base::async::clock::now();
    if (!hold_started_at) hold_started_at = now;
    const Duration held = now - *hold_started_at;
    if (since_last_input() <= held + kShortcutSlack) hold_spent = true;
    if (hold_spent || held < kHoldToOpen) {
      release_hold(true, cx);
    } else if (!mic_on && !mic_held) {
      hold_key_down = true;
      if (rejoining == 0) {
        mic_held = true;
        muted_hint_at.reset();
        engine->set_mic_enabled(true);
        cx.notify();
      }
    }
  } else {
    release_hold(false, cx);
  }
  const bool chosen_on = mic_on && !mic_held && !hold_key_down;
  return chosen_on ? kPollIdle : kPollHolding;
}

}  // namespace fenla_desktop::call
