/*
 * Sends an AppKit event through one switch in input_from_event, where small helpers supply the
 * button, the flipped position and the modifiers. Key presses take a longer path through
 * keystroke_from_event: special_key names the keys whose meaning is fixed, and the others are read
 * by calling translate_key_code with several modifier states and choosing between the answers. An
 * event with no counterpart, such as one with an unknown button number or an unfinished swipe,
 * comes back as nullopt.
 */
#include "kiln_macos/events.h"

#include <cmath>

#include "kiln_macos/unicode.h"

namespace kiln_macos::events {

using namespace apple;
using kiln::Modifiers;
using kiln::MouseButton;
using kiln::TouchPhase;

// Caps lock has no place in Modifiers; input_from_event reads that flag separately when the flags
// change.
Modifiers modifiers_from_flags(NSEventModifierFlags flags) {
  return Modifiers{
      .control = (flags & NSEventModifierFlagControl) != 0,
      .alt = (flags & NSEventModifierFlagOption) != 0,
      .shift = (flags & NSEventModifierFlagShift) != 0,
      .platform = (flags & NSEventModifierFlagCommand) != 0,
      .function = (flags & NSEventModifierFlagFunction) != 0,
  };
}

namespace {

// Numbers outside 0 to 4 give nullopt, and the callers then drop the whole event rather than
// report a wrong button.
std::optional<MouseButton> button_from_number(NSInteger n) {
  switch (n) {
    case 0:
      return MouseButton::Left;
    case 1:
      return MouseButton::Right;
    case 2:
      return MouseButton::Middle;
    case 3:
      return MouseButton::NavigateBack;
    case 4:
      return MouseButton::NavigateForward;
    default:
      return std::nullopt;
  }
}

// Compares whole values, not bits. Whatever is neither a start nor an end counts as Moved,
// including the empty phase of a plain mouse wheel.
TouchPhase touch_phase(NSEventPhase phase) {
  if (phase == NSEventPhaseMayBegin || phase == NSEventPhaseBegan) return TouchPhase::Started;
  if (phase == NSEventPhaseEnded) return TouchPhase::Ended;
  return TouchPhase::Moved;
}

// The unsigned loop variable matters: with a signed char, bytes from 0x80 up would be negative and
// pass the test. An empty string counts as ASCII.
bool is_ascii(const std::string& s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// True for an empty string too, so a key that types nothing keeps its shift modifier in
// keystroke_from_event.
bool all_lowercase_ascii(const std::string& s) {
  for (char c : s) {
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

// Leaves everything but a to z alone, so comparing the result with the input tells whether there
// was a letter to raise.
std::string ascii_upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  return s;
}

// A null key_char means the key types no text, and the keystroke's key_char is then left unset.
struct Special {
  const char* key;
  const char* key_char;
};

// Keys whose name and typed text are fixed whatever the layout and the modifiers.
std::optional<Special> special_key(char32_t c) {
  static const char* const kFunctionKeys[] = {
      "f1",  "f2",  "f3",  "f4",  "f5",  "f6",  "f7",  "f8",  "f9",  "f10", "f11", "f12",
      "f13", "f14", "f15", "f16", "f17", "f18", "f19", "f20", "f21", "f22", "f23", "f24",
      "f25", "f26", "f27", "f28", "f29", "f30", "f31", "f32", "f33", "f34", "f35"};
  // The F-keys have consecutive code points, so the distance from F1 is the index: F12 is 11 past
  // F1 and gives "f12". The bound of 34 matches the 35 names.
  if (c >= NSF1FunctionKey && c <= NSF1FunctionKey + 34) {
    return Special{kFunctionKeys[c - NSF1FunctionKey], nullptr};
  }
  switch (c) {
    case 0x03:
    case 0x0d:
      return Special{"enter", "\n"};
    case 0x09:
      return Special{"tab", "\t"};
    // The back-tab character that Shift+Tab sends. It is still "tab", but types nothing; the shift
    // flag stays set in the keystroke.
    case 0x19:
      return Special{"tab", nullptr};
    case 0x1b:
      return Special{"escape", nullptr};
    case 0x20:
      return Special{"space", " "};
    // The key above Return sends this character; forward delete has its own function-key code
    // below.
    case 0x7f:
      return Special{"backspace", nullptr};
    case NSUpArrowFunctionKey:
      return Special{"up", nullptr};
    case NSDownArrowFunctionKey:
      return Special{"down", nullptr};
    case NSLeftArrowFunctionKey:
      return Special{"left", nullptr};
    case NSRightArrowFunctionKey:
      return Special{"right", nullptr};
    case NSDeleteFunctionKey:
      return Special{"delete", nullptr};
    case NSHomeFunctionKey:
      return Special{"home", nullptr};
    case NSEndFunctionKey:
      return Special{"end", nullptr};
    case NSPageUpFunctionKey:
      return Special{"pageup", nullptr};
    case NSPageDownFunctionKey:
      return Special{"pagedown", nullptr};
    case NSHelpFunctionKey:
      return Special{"insert", nullptr};
    default:
      return std::nullopt;
  }
}

// AppKit measures y up from the bottom of the window, so it is subtracted: in a height of 600, y =
// 150 becomes 450.
kiln::Point position(const NSEvent& e, double window_height) {
  NSPoint p = e.locationInWindow();
  return kiln::Point{float(p.x), float(window_height - p.y)};
}

// A finished horizontal swipe is the back or forward button; no mouse up follows.
std::optional<kiln::PlatformInput> navigation_mouse_down(const NSEvent& e, double window_height) {
  // A swipe reports several phases; acting on the last one alone gives one press per gesture.
  if (e.phase() != NSEventPhaseEnded) return std::nullopt;
  double dx = e.deltaX();
  if (!(dx > 0) && !(dx < 0)) return std::nullopt;  // zero or NaN
  auto button = dx > 0 ? MouseButton::NavigateBack : MouseButton::NavigateForward;
  return kiln::MouseDownEvent{button, position(e, window_height),
                              modifiers_from_flags(e.modifierFlags()), 1, false};
}

}  // namespace

std::string translate_key_code(std::uint16_t key_code, std::uint32_t modifier_state) {
  auto kbd_type = LMGetKbdType();
  // The Copy function hands over a reference, which adopt takes without adding another. The layout
  // bytes used below are reached through this source, so it has to stay alive until the
  // translation is done.
  auto source = Ref<TISInputSource>::adopt(TISCopyCurrentKeyboardLayoutInputSource());
  if (!source) return {};
  const std::any* prop = TISGetInputSourceProperty(source.get(), kTISPropertyUnicodeKeyLayoutData);
  auto* data = prop ? std::any_cast<NSData>(prop) : nullptr;
  if (!data) return {};
  auto* layout = reinterpret_cast<const UCKeyboardLayout*>(data->bytes());
  std::uint32_t dead = 0;
  UniChar buf[4];
  UniCharCount n = 0;
  UCKeyTranslate(layout, key_code, kUCKeyActionDown, modifier_state, kbd_type, 0, &dead, 4, &n,
                 buf);
  // A dead key yields no text, only a pending state in `dead`. A second key press with that state
  // completes it and brings out the accent.
  if (dead != 0) {
    UCKeyTranslate(layout, 49, kUCKeyActionDown, modifier_state, kbd_type, 0, &dead, 4, &n, buf);
  }
  // Keeps the view inside buf should the reported length exceed its four units.
  if (n > 4) n = 4;
  return unicode::utf16_to_utf8(std::u16string_view(buf, n)).value_or(std::string());
}

// Works in three steps: special keys return early, then the plain and shifted characters are
// found, then shift is either kept as a modifier or absorbed into the key.
kiln::Keystroke keystroke_from_event(const NSEvent& event) {
  std::optional<char32_t> first = unicode::first_scalar(event.charactersIgnoringModifiers().str());
  NSEventModifierFlags flags = event.modifierFlags();
  kiln::Keystroke ks;
  ks.modifiers = modifiers_from_flags(flags);
  // Arrow, page and F-keys always come with the function bit; it says nothing about them.
  if (first && *first >= 0xF700 && *first <= 0xF747) ks.modifiers.function = false;

  if (first) {
    if (auto special = special_key(*first)) {
      ks.key = special->key;
      if (special->key_char) ks.key_char = special->key_char;
      return ks;
    }
  }

  std::uint16_t k = event.keyCode();
  std::string plain = translate_key_code(k, 0);
  std::string shifted = translate_key_code(k, kShiftState);
  // Layouts whose letters are not ASCII (Cyrillic, Greek, ...) take shortcuts from their command
  // layer, which types ASCII.
  bool command_layout =
      !is_ascii(translate_key_code(0, 0)) && is_ascii(translate_key_code(0, kCommandState));
  // The command layer can differ from the typing layer even on a Latin layout, as in Dvorak with
  // QWERTY shortcuts, so it is also used whenever command is held.
  if (ks.modifiers.platform || command_layout) {
    std::string with_command = translate_key_code(k, kCommandState);
    std::string with_both = translate_key_code(k, kCommandState | kShiftState);
    // If command+shift types the same as command, shift was ignored there. A letter is then raised
    // by hand, "c" to "C"; for a key such as "4" raising changes nothing, and `shifted` keeps what
    // the shift layer gave, "$" on a US layout.
    if (with_both != with_command) {
      shifted = with_both;
    } else if (ascii_upper(with_command) != with_command) {
      shifted = ascii_upper(with_command);
    }
    plain = with_command;
  }
  // Text comes from the typing layer even when the key came from the command layer: on a Russian
  // layout the key can be "a" while key_char is "ф".
  if (!ks.modifiers.control && !ks.modifiers.platform && !ks.modifiers.function) {
    std::uint32_t state =
        (ks.modifiers.alt ? kOptionState : 0) | (ks.modifiers.shift ? kShiftState : 0);
    ks.key_char = translate_key_code(k, state);
  }
  // Shift+4 on a US layout becomes "$" without shift, while Shift+A stays "a" with shift. A letter
  // such as "ö" is not ASCII, so it becomes "Ö" without shift.
  if (ks.modifiers.shift && !all_lowercase_ascii(plain)) {
    ks.key = shifted;
    ks.modifiers.shift = false;
  } else {
    ks.key = plain;
  }
  return ks;
}

std::optional<kiln::PlatformInput> input_from_event(const NSEvent* event, double window_height) {
  if (!event) return std::nullopt;
  const NSEvent& e = *event;
  NSEventType type = e.type();
  // Leaves before any property other than the type is read.
  if (type > 37) return std::nullopt;
  Modifiers mods = modifiers_from_flags(e.modifierFlags());
  switch (type) {
    case NSEventTypeLeftMouseDown:
    case NSEventTypeRightMouseDown:
    case NSEventTypeOtherMouseDown: {
      auto button = button_from_number(e.buttonNumber());
      if (!button) return std::nullopt;
      return kiln::MouseDownEvent{*button, position(e, window_height), mods, int(e.clickCount()),
                                  false};
    }
    case NSEventTypeLeftMouseUp:
    case NSEventTypeRightMouseUp:
    case NSEventTypeOtherMouseUp: {
      auto button = button_from_number(e.buttonNumber());
      if (!button) return std::nullopt;
      return kiln::MouseUpEvent{*button, position(e, window_height), mods, int(e.clickCount())};
    }
    case NSEventTypeMouseMoved:
      return kiln::MouseMoveEvent{position(e, window_height), std::nullopt, mods};
    case NSEventTypeLeftMouseDragged:
    case NSEventTypeRightMouseDragged:
    case NSEventTypeOtherMouseDragged: {
      auto button = button_from_number(e.buttonNumber());
      if (!button) return std::nullopt;
      return kiln::MouseMoveEvent{position(e, window_height), button, mods};
    }
    case NSEventTypeMouseExited:
      return kiln::MouseExitEvent{position(e, window_height), std::nullopt, mods};
    case NSEventTypeKeyDown:
      return kiln::KeyDownEvent{keystroke_from_event(e), e.isARepeat(), false};
    case NSEventTypeKeyUp:
      return kiln::KeyUpEvent{keystroke_from_event(e)};
    case NSEventTypeFlagsChanged:
      return kiln::ModifiersChangedEvent{mods,
                                         (e.modifierFlags() & NSEventModifierFlagCapsLock) != 0};
    case NSEventTypeScrollWheel: {
      // The same numbers mean pixels from a precise device and lines from a notched wheel, so the
      // unit has to travel with them.
      kiln::Point d{float(e.scrollingDeltaX()), float(e.scrollingDeltaY())};
      auto delta = e.hasPreciseScrollingDeltas() ? kiln::ScrollDelta::pixels(d)
                                                 : kiln::ScrollDelta::lines(d);
      return kiln::ScrollWheelEvent{position(e, window_height), delta, mods,
                                    touch_phase(e.phase())};
    }
    case NSEventTypeMagnify:
      return kiln::PinchEvent{position(e, window_height), float(e.magnification()), mods,
                              touch_phase(e.phase())};
    case NSEventTypeSwipe:
      return navigation_mouse_down(e, window_height);
    case NSEventTypePressure: {
      NSInteger s = e.stage();
      // Stages other than 1 and 2 are reported as 0, which also keeps the narrowing cast in range.
      std::uint8_t stage = (s == 1 || s == 2) ? std::uint8_t(s) : 0;
      return kiln::PressureEvent{position(e, window_height), e.pressure(), stage, mods};
    }
    default:
      return std::nullopt;
  }
}

}  // namespace kiln_macos::events
