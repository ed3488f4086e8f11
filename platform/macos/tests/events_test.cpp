/*
 * Feeds fabricated AppKit events through the key and input translation and compares the portable
 * values that come out. Key tests go through press(), which builds a key-down event from a key
 * code, characters and flags; the other tests fill in NSEvent::Fields and go through translate(),
 * which places the event in a view 600 high. The keyboard layout and its simulated failures are
 * state outside the tests, so the Keys fixture resets them. Expected values stand in tables, and
 * SCOPED_TRACE tells which row failed.
 */
#include "kiln_macos/events.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kiln {
// GoogleTest finds this function by argument-dependent lookup, so it has to stay in Keystroke's
// own namespace. An unset key_char prints as the bare word nothing and an empty one as a pair of
// quotes, which keeps the two apart in a failure message.
void PrintTo(const Keystroke& k, std::ostream* os) {
  *os << '"' << k.unparse() << "\" typing " << (k.key_char ? '"' + *k.key_char + '"' : "nothing");
}
}  // namespace kiln

namespace kiln_macos::events {
namespace {

using namespace apple;
using kiln::Keystroke;
using kiln::Modifiers;
using kiln::MouseButton;
using kiln::PlatformInput;
using kiln::TouchPhase;

constexpr NSEventModifierFlags kShift = NSEventModifierFlagShift;
constexpr NSEventModifierFlags kCmd = NSEventModifierFlagCommand;
constexpr NSEventModifierFlags kOpt = NSEventModifierFlagOption;
constexpr NSEventModifierFlags kCtrl = NSEventModifierFlagControl;
constexpr NSEventModifierFlags kFn = NSEventModifierFlagFunction;

class Keys : public ::testing::Test {
 protected:
  // Runs even when a test stops at a failed ASSERT, so a German layout or a simulated missing
  // source does not leak into the next test, which expects US.
  void TearDown() override { control::reset_text_input_sources(); }

  // Puts the same text in characters and charactersIgnoringModifiers, so these rows cannot show
  // which of the two a result came from. The temporary event lives until the end of the full
  // expression, long enough for the call, and the Keystroke comes back by value.
  static Keystroke press(std::uint16_t key_code, std::string chars, NSEventModifierFlags flags) {
    NSEvent::Fields f;
    f.type = NSEventTypeKeyDown;
    f.keyCode = key_code;
    f.characters = chars;
    f.charactersIgnoringModifiers = chars;
    f.modifierFlags = flags;
    return keystroke_from_event(*control::event(f));
  }
};

// Spells AppKit's function-key characters, which sit in Unicode's private use area from U+F700 on,
// and accented letters by code point.
std::string u8(char32_t c) { return kiln::encode_utf8(c); }

TEST_F(Keys, KeystrokesOnUsLayout) {
  struct Row {
    const char* name;
    std::uint16_t key_code;
    std::string chars;
    NSEventModifierFlags flags;
    // In the rows below, an empty last brace means that the key types nothing (an unset key_char),
    // which does not compare equal to an empty string.
    Keystroke want;
  };
  // Named keys are recognised by their character: U+F726 arrives with key code 0x00, the code of
  // the a key, and still gives f35. Function keys count up from U+F704 for f1, so f12 is 0xF704 +
  // 11 = 0xF70F. Ordinary keys go by key code and layout, which is why code 0x00 with no
  // characters still gives a. Shift is dropped where it produced another symbol (shift+1 is a
  // plain !), but kept for letters, tab and space.
  const Row rows[] = {
      {"shift+a keeps shift, types A", 0x00, "A", kShift, {{.shift = true}, "a", "A"}},
      {"shift+1 gives ! and clears shift", 0x12, "!", kShift, {{}, "!", "!"}},
      {"cmd+shift+s", 0x01, "s", kCmd | kShift, {{.shift = true, .platform = true}, "s", {}}},
      {"option+e types the dead key's accent", 0x0E, "e", kOpt, {{.alt = true}, "e", u8(0xB4)}},
      {"control+a types nothing", 0x00, "a", kCtrl, {{.control = true}, "a", {}}},
      {"plain a", 0x00, "a", 0, {{}, "a", "a"}},
      {"no characters at all", 0x00, "", 0, {{}, "a", "a"}},
      {"up arrow drops function", 0x7E, u8(0xF700), kFn, {{}, "up", {}}},
      {"cmd+return is enter with a line feed",
       0x24,
       "\r",
       kCmd,
       {{.platform = true}, "enter", "\n"}},
      {"keypad enter", 0x4C, "\x03", 0, {{}, "enter", "\n"}},
      {"help key is insert", 0x72, u8(0xF746), kFn, {{}, "insert", {}}},
      {"f12", 0x6F, u8(0xF70F), kFn, {{}, "f12", {}}},
      {"f35", 0x00, u8(0xF726), 0, {{}, "f35", {}}},
      {"forward delete", 0x75, u8(0xF728), kFn, {{}, "delete", {}}},
      {"page down", 0x79, u8(0xF72D), kFn, {{}, "pagedown", {}}},
      {"tab", 0x30, "\t", 0, {{}, "tab", "\t"}},
      {"back-tab keeps shift, types nothing", 0x30, "\x19", kShift, {{.shift = true}, "tab", {}}},
      {"escape", 0x35, "\x1b", 0, {{}, "escape", {}}},
      {"space with shift", 0x31, " ", kShift, {{.shift = true}, "space", " "}},
      {"backspace", 0x33, "\x7f", 0, {{}, "backspace", {}}},
      // AppKit's own insert key is no special key: it takes the layout's translation.
      {"U+F727 goes through the layout", 0x00, u8(0xF727), kFn, {{}, "a", "a"}},
      {"function bit kept for an ordinary key", 0x00, "a", kFn, {{.function = true}, "a", {}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(press(row.key_code, row.chars, row.flags), row.want);
  }
}

// With command held the event still brings the unshifted 7, yet the key becomes / and shift is
// cleared, since shift has been used up in reaching that character. On US, cmd+shift+s keeps both
// its shift and its s.
TEST_F(Keys, GermanCommandShiftTakesTheShiftedCharacter) {
  ASSERT_TRUE(control::select_keyboard_layout("com.apple.keylayout.German"));
  // The 7 key types "/" with shift on German.
  EXPECT_EQ(press(0x1A, "7", kCmd | kShift), (Keystroke{{.platform = true}, "/", {}}));
  EXPECT_EQ(press(0x1A, "/", kShift), (Keystroke{{}, "/", "/"}));
  // A key outside ASCII is named by its UTF-8 text, here the two bytes of U+00DF.
  EXPECT_EQ(press(0x1B, u8(0xDF), 0), (Keystroke{{}, u8(0xDF), u8(0xDF)}));
}

// Translation can fail in two ways, through a layout without data or through no layout source.
// Each is switched on by itself, so that one failure cannot hide the other.
TEST_F(Keys, TranslationFailuresGiveEmptyText) {
  EXPECT_EQ(translate_key_code(0x00, kShiftState), "A");
  EXPECT_EQ(translate_key_code(0x0E, kOptionState), u8(0xB4));
  control::set_layout_data_missing(true);
  EXPECT_EQ(translate_key_code(0x00, 0), "");
  // Key and typed text are both present but empty, and shift stays: with no translation there is
  // no shifted symbol that could have used it up.
  EXPECT_EQ(press(0x00, "a", kShift), (Keystroke{{.shift = true}, "", ""}));
  control::set_layout_data_missing(false);
  control::set_layout_source_missing(true);
  EXPECT_EQ(translate_key_code(0x00, 0), "");
  // Special keys need no layout.
  EXPECT_EQ(press(0x24, "\r", 0), (Keystroke{{}, "enter", "\n"}));
  control::set_layout_source_missing(false);
}

// ---------------------------------------------------------------------------------------------

constexpr double kHeight = 600;

// A location of exactly (0, 0) counts as not set and is replaced by (10, 100), so a test cannot
// place an event at the window's origin through this helper. The event handle is a temporary that
// lasts until the call has returned.
std::optional<PlatformInput> translate(NSEvent::Fields f) {
  if (f.locationInWindow.x == 0 && f.locationInWindow.y == 0) f.locationInWindow = {10, 100};
  return input_from_event(control::event(std::move(f)).get(), kHeight);
}

NSEvent::Fields fields(NSEventType type) {
  NSEvent::Fields f;
  f.type = type;
  return f;
}

TEST(Events, MouseButtonsAndPositions) {
  // AppKit measures y from the bottom of the window and the portable point from the top: 600 - 100
  // = 500.
  const kiln::Point at{10, 500};
  struct Row {
    const char* name;
    NSEventType type;
    NSInteger button;
    std::optional<PlatformInput> want;
  };
  // Buttons 0 to 4 are left, right, middle, back and forward; 5 and 7 have no counterpart, so the
  // whole event is dropped rather than reported with a wrong button. A plain move reports no
  // button although its buttonNumber is 0, which on a press means left.
  const Row rows[] = {
      {"left down", NSEventTypeLeftMouseDown, 0,
       kiln::MouseDownEvent{MouseButton::Left, at, {.shift = true}, 2, false}},
      {"right up", NSEventTypeRightMouseUp, 1,
       kiln::MouseUpEvent{MouseButton::Right, at, {.shift = true}, 2}},
      {"middle down", NSEventTypeOtherMouseDown, 2,
       kiln::MouseDownEvent{MouseButton::Middle, at, {.shift = true}, 2, false}},
      {"button 3 is back", NSEventTypeOtherMouseUp, 3,
       kiln::MouseUpEvent{MouseButton::NavigateBack, at, {.shift = true}, 2}},
      {"button 4 is forward", NSEventTypeOtherMouseDown, 4,
       kiln::MouseDownEvent{MouseButton::NavigateForward, at, {.shift = true}, 2, false}},
      {"button 5 is dropped", NSEventTypeOtherMouseDown, 5, std::nullopt},
      {"drag carries its button", NSEventTypeRightMouseDragged, 1,
       kiln::MouseMoveEvent{at, MouseButton::Right, {.shift = true}}},
      {"drag with button 7 is dropped", NSEventTypeOtherMouseDragged, 7, std::nullopt},
      {"move has no button", NSEventTypeMouseMoved, 0,
       kiln::MouseMoveEvent{at, std::nullopt, {.shift = true}}},
      {"exit", NSEventTypeMouseExited, 0, kiln::MouseExitEvent{at, std::nullopt, {.shift = true}}},
      {"entered gives nothing", NSEventTypeMouseEntered, 0, std::nullopt},
      {"cursor update gives nothing", NSEventTypeCursorUpdate, 0, std::nullopt},
      {"type past the table", NSEventType(38), 0, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto f = fields(row.type);
    f.buttonNumber = row.button;
    f.clickCount = 2;
    // Caps lock goes in with shift, but the expected modifiers hold shift alone: mouse events do
    // not report caps lock.
    f.modifierFlags = kShift | NSEventModifierFlagCapsLock;
    EXPECT_EQ(translate(f), row.want);
  }
  // A null event gives no input instead of being dereferenced.
  EXPECT_EQ(input_from_event(nullptr, kHeight), std::nullopt);
}

TEST(Events, KeysAndModifierChanges) {
  auto f = fields(NSEventTypeKeyDown);
  f.keyCode = 0x00;
  f.charactersIgnoringModifiers = "a";
  f.isARepeat = true;
  EXPECT_EQ(translate(f), PlatformInput(kiln::KeyDownEvent{{{}, "a", "a"}, true, false}));
  // The same fields are sent again as a key-up, which has no place for the repeat flag.
  f.type = NSEventTypeKeyUp;
  EXPECT_EQ(translate(f), PlatformInput(kiln::KeyUpEvent{{{}, "a", "a"}}));

  auto flags = fields(NSEventTypeFlagsChanged);
  // Caps lock is no part of the modifiers here either; it arrives as the separate boolean at the
  // end of the event.
  flags.modifierFlags = kCmd | kFn | NSEventModifierFlagCapsLock;
  EXPECT_EQ(translate(flags),
            PlatformInput(kiln::ModifiersChangedEvent{{.platform = true, .function = true}, true}));
}

TEST(Events, ScrollPinchSwipeAndPressure) {
  const kiln::Point at{10, 500};
  auto scroll = fields(NSEventTypeScrollWheel);
  scroll.scrollingDeltaX = 1.5;
  scroll.scrollingDeltaY = -3;
  // Precise deltas are taken as pixels and the others as lines. The numbers pass through unscaled
  // in both cases, 1.5 and -3.
  scroll.hasPreciseScrollingDeltas = true;
  scroll.phase = NSEventPhaseMayBegin;
  scroll.modifierFlags = kFn;
  EXPECT_EQ(
      translate(scroll),
      PlatformInput(kiln::ScrollWheelEvent{
          at, kiln::ScrollDelta::pixels({1.5, -3}), {.function = true}, TouchPhase::Started}));
  scroll.hasPreciseScrollingDeltas = false;
  // A cancelled scroll is reported as Moved, not Ended, so a receiver gets no end of gesture from
  // it.
  scroll.phase = NSEventPhaseCancelled;
  EXPECT_EQ(translate(scroll),
            PlatformInput(kiln::ScrollWheelEvent{
                at, kiln::ScrollDelta::lines({1.5, -3}), {.function = true}, TouchPhase::Moved}));

  struct PhaseRow {
    NSEventPhase phase;
    TouchPhase want;
  };
  for (auto row : {PhaseRow{NSEventPhaseBegan, TouchPhase::Started},
                   PhaseRow{NSEventPhaseEnded, TouchPhase::Ended},
                   PhaseRow{NSEventPhaseNone, TouchPhase::Moved},
                   PhaseRow{NSEventPhaseStationary, TouchPhase::Moved},
                   PhaseRow{NSEventPhaseChanged, TouchPhase::Moved}}) {
    SCOPED_TRACE(row.phase);
    auto pinch = fields(NSEventTypeMagnify);
    // 0.25 has an exact float form, so narrowing it from double still allows comparison with ==.
    pinch.magnification = 0.25;
    pinch.phase = row.phase;
    EXPECT_EQ(translate(pinch), PlatformInput(kiln::PinchEvent{at, 0.25f, {}, row.want}));
  }

  struct SwipeRow {
    const char* name;
    double dx;
    NSEventPhase phase;
    std::optional<MouseButton> want;
  };
  // The sign of deltaX picks the direction and its size does not matter: -0.5 is enough for
  // forward. Zero and NaN are neither above nor below zero, so they give nothing, and neither does
  // a swipe that has not ended.
  const SwipeRow swipes[] = {
      {"right is back", 1, NSEventPhaseEnded, MouseButton::NavigateBack},
      {"left is forward", -0.5, NSEventPhaseEnded, MouseButton::NavigateForward},
      {"zero", 0, NSEventPhaseEnded, std::nullopt},
      {"nan", std::nan(""), NSEventPhaseEnded, std::nullopt},
      {"not ended", 1, NSEventPhaseChanged, std::nullopt},
  };
  for (const auto& row : swipes) {
    SCOPED_TRACE(row.name);
    auto swipe = fields(NSEventTypeSwipe);
    swipe.deltaX = row.dx;
    swipe.phase = row.phase;
    // The event says 0 clicks while the expected mouse-down says 1: a swipe is turned into one
    // press of a navigation button, whatever click count it carries.
    swipe.clickCount = 0;
    auto got = translate(swipe);
    if (!row.want) {
      EXPECT_EQ(got, std::nullopt);
    } else {
      EXPECT_EQ(got, PlatformInput(kiln::MouseDownEvent{*row.want, at, {}, 1, false}));
    }
  }

  // Stages 0 to 2 map to themselves. Stage 3 is out of range and falls back to 0, not to the
  // nearest known stage.
  for (auto [stage, want] : {std::pair<NSInteger, std::uint8_t>{0, 0}, {1, 1}, {2, 2}, {3, 0}}) {
    SCOPED_TRACE(stage);
    auto pressure = fields(NSEventTypePressure);
    pressure.pressure = 0.75f;
    pressure.stage = stage;
    EXPECT_EQ(translate(pressure), PlatformInput(kiln::PressureEvent{at, 0.75f, want, {}}));
  }
}

}  // namespace
}  // namespace kiln_macos::events
