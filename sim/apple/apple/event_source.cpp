/*
 * Keeps one mutex-guarded record of simulated input, sound and capture-prompt state, which the
 * control functions write and the CoreGraphics and NSSound functions read. Presses store a time
 * stamp per event type, and the age is worked out only when asked for, so it grows with the shared
 * clock. A scripted age takes precedence over the stamps until reset_event_sources() clears both.
 */
#include "apple/event_source.h"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "apple/screen_capture_kit.h"
#include "base/async.h"

namespace apple {

APPLE_DEFINE_CLASS(NSSound, NSObject, "volume", "setVolume:", "play", "name")

namespace {

struct SourceState {
  std::mutex m;
  std::set<CGKeyCode> down;
  std::map<CGEventType, base::async::Instant> last;
  // Looked up before `last`, so a press made after scripting does not change the answer for that
  // type.
  std::map<CGEventType, double> scripted;
  std::int64_t reads = 0;
  bool capture_answer = false;
  std::int64_t capture_requests = 0;
  std::set<std::string> removed;
  std::vector<control::PlayedSound> played;
};

SourceState& source_state() {
  // Never deleted, so a thread still running during static destruction can lock the mutex.
  static SourceState* s = new SourceState();
  return *s;
}

// In seconds, about 31 years: finite, yet beyond any ordinary idle threshold.
constexpr double kNever = 1e9;

const std::set<std::string>& system_sounds() {
  static const std::set<std::string> names = {"Basso", "Blow",   "Bottle", "Frog",
                                              "Funk",  "Glass",  "Hero",   "Morse",
                                              "Ping",  "Pop",    "Purr",   "Sosumi",
                                              "Submarine", "Tink"};
  return names;
}

}  // namespace

bool CGEventSourceKeyState(CGEventSourceStateID, CGKeyCode key) {
  auto& s = source_state();
  std::lock_guard lock(s.m);
  ++s.reads;
  return s.down.count(key) != 0;
}

double CGEventSourceSecondsSinceLastEventType(CGEventSourceStateID, CGEventType type) {
  auto& s = source_state();
  std::lock_guard lock(s.m);
  if (auto it = s.scripted.find(type); it != s.scripted.end()) return it->second;
  auto it = s.last.find(type);
  if (it == s.last.end()) return kNever;
  // A press 250 ms ago gives 0.25.
  return std::chrono::duration<double>(base::async::clock::now() - it->second).count();
}

bool CGRequestScreenCaptureAccess() {
  // With access already there no prompt is counted. After a refusal, each further call counts as
  // another.
  if (CGPreflightScreenCaptureAccess()) return true;
  bool granted;
  {
    auto& s = source_state();
    std::lock_guard lock(s.m);
    ++s.capture_requests;
    granted = s.capture_answer;
  }
  // Called once the block has released the mutex, so this lock is not held while other state
  // changes.
  if (granted) control::set_screen_capture_allowed(true);
  return granted;
}

NSSound* NSSound::soundNamed(const std::string& name) {
  // Holds a reference to each sound, which keeps the returned raw pointer valid. Repeated lookups
  // give the same object, so a volume set on it carries over.
  static auto* known = new std::map<std::string, Ref<NSSound>>();
  auto& s = source_state();
  std::lock_guard lock(s.m);
  // Checked ahead of the cache, so a removed sound is refused even if it was handed out earlier.
  if (!system_sounds().count(name) || s.removed.count(name)) return nullptr;
  auto& slot = (*known)[name];
  if (!slot) slot = make<NSSound>(name);
  return slot.get();
}

BOOL NSSound::play() {
  auto& s = source_state();
  std::lock_guard lock(s.m);
  // Stores the volume as it is at this play; a later setVolume leaves the entry alone.
  s.played.push_back({name_, volume_});
  return YES;
}

namespace control {

void press_key(CGKeyCode key) {
  auto& s = source_state();
  std::lock_guard lock(s.m);
  s.down.insert(key);
  const bool modifier = key >= 54 && key <= 63;
  // Key 58 stamps kCGEventFlagsChanged, key 48 kCGEventKeyDown. Pressing a key already down renews
  // the stamp.
  s.last[modifier ? kCGEventFlagsChanged : kCGEventKeyDown] = base::async::clock::now();
}

void release_key(CGKeyCode key) {
  auto& s = source_state();
  std::lock_guard lock(s.m);
  s.down.erase(key);
  // An ordinary key's release stamps nothing: the key-down age still counts from its press.
  if (key >= 54 && key <= 63) s.last[kCGEventFlagsChanged] = base::async::clock::now();
}

void press_mouse(int button) {
  auto& s = source_state();
  std::lock_guard lock(s.m);
  const CGEventType type = button == 0   ? kCGEventLeftMouseDown
                           : button == 1 ? kCGEventRightMouseDown
                                         : kCGEventOtherMouseDown;
  s.last[type] = base::async::clock::now();
}

void set_seconds_since(CGEventType type, double seconds) {
  auto& s = source_state();
  std::lock_guard lock(s.m);
  s.scripted[type] = seconds;
}

std::int64_t key_state_reads() {
  auto& s = source_state();
  std::lock_guard lock(s.m);
  return s.reads;
}

void set_screen_capture_answer(bool granted) {
  auto& s = source_state();
  std::lock_guard lock(s.m);
  s.capture_answer = granted;
}

std::int64_t screen_capture_requests() {
  auto& s = source_state();
  std::lock_guard lock(s.m);
  return s.capture_requests;
}

void remove_sound(const std::string& name) {
  auto& s = source_state();
  std::lock_guard lock(s.m);
  s.removed.insert(name);
}

std::vector<PlayedSound> played_sounds() {
  auto& s = source_state();
  std::lock_guard lock(s.m);
  return s.played;
}

void reset_event_sources() {
  auto& s = source_state();
  std::lock_guard lock(s.m);
  s.down.clear();
  s.last.clear();
  s.scripted.clear();
  s.reads = 0;
  s.capture_answer = false;
  s.capture_requests = 0;
  s.removed.clear();
  s.played.clear();
}

}  // namespace control
}  // namespace apple
