// CoreGraphics event-source readings (which keys are down, how long since the last input event
// of a type), screen-capture access, and AppKit's named system sounds, scripted by tests on the
// shared clock.
//
// Threads: any; the state is guarded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "apple/objc.h"

namespace apple {

using CGKeyCode = std::uint16_t;
using CGEventType = std::uint32_t;
enum CGEventSourceStateID : std::int32_t {
  kCGEventSourceStatePrivate = -1,
  kCGEventSourceStateCombinedSessionState = 0,
  kCGEventSourceStateHIDSystemState = 1,
};
inline constexpr CGEventType kCGEventLeftMouseDown = 1;
inline constexpr CGEventType kCGEventRightMouseDown = 3;
inline constexpr CGEventType kCGEventKeyDown = 10;
inline constexpr CGEventType kCGEventFlagsChanged = 12;
inline constexpr CGEventType kCGEventOtherMouseDown = 25;

inline constexpr CGKeyCode kVK_Tab = 48;
inline constexpr CGKeyCode kVK_Option = 58;
inline constexpr CGKeyCode kVK_RightOption = 61;

// Whether the key is down now.
bool CGEventSourceKeyState(CGEventSourceStateID state, CGKeyCode key);
// Seconds since the last event of the type; a very large number when there was none.
double CGEventSourceSecondsSinceLastEventType(CGEventSourceStateID state, CGEventType type);

// Asks for Screen Recording access (the system prompt): true when it is granted, at once when it
// was already (CGPreflightScreenCaptureAccess, screen_capture_kit.h).
bool CGRequestScreenCaptureAccess();

class NSSound : public NSObject {
  APPLE_CLASS(NSSound)
 public:
  explicit NSSound(std::string name) : name_(std::move(name)) {}
  // One of the system sounds, or null when there is none of that name.
  static NSSound* soundNamed(const std::string& name);
  void setVolume(float volume) { volume_ = volume; }
  float volume() const { return volume_; }
  BOOL play();
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  float volume_ = 1.0f;
};

namespace control {
// Presses and releases keys at the current time on the shared clock. Modifier keys (54..63)
// post a flags change, not a key down, as the window server does.
void press_key(CGKeyCode key);
void release_key(CGKeyCode key);
// A mouse button press now: 0 left, 1 right, anything else other.
void press_mouse(int button);
// Answers `seconds` for this event type until reset (any double: NaN, negative, huge).
void set_seconds_since(CGEventType type, double seconds);
// Key-state reads so far.
std::int64_t key_state_reads();
// What the user answers the screen-capture prompt (a yes grants it); prompts so far.
void set_screen_capture_answer(bool granted);
std::int64_t screen_capture_requests();
// Removes a system sound (soundNamed answers null for it).
void remove_sound(const std::string& name);
struct PlayedSound {
  std::string name;
  float volume = 0;
  bool operator==(const PlayedSound&) const = default;
};
std::vector<PlayedSound> played_sounds();
// Back to no keys, no events, no readings, no plays, every sound present, no access.
void reset_event_sources();
}  // namespace control

}  // namespace apple
