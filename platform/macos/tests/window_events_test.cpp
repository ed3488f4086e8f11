// Mouse, modifier, key and text-input handling of the window's content view, as the framework
// sees it through the window's input callback.
#include <gtest/gtest.h>

#include <chrono>

#include "base/async.h"
#include "window_fixture.h"

namespace kiln_macos::window::test {
namespace {

using namespace std::chrono_literals;
using apple::control::key_event;
using apple::control::mouse_event;
using apple::control::send_event;

// The clock is paused before SetUp runs and stays so through TearDown, because the guard is a
// member of the test object. Time then moves only when a test advances it, which makes the 16 ms
// checks exact.
class WindowEventsTest : public WindowFixture {
 protected:
  base::async::clock::PauseGuard paused_;
};

// A left click with control held is rewritten to a right click. The control flag is removed, since
// it served only to choose the button, and the click count is forced to 1 although the events say
// 2.
TEST_F(WindowEventsTest, ControlClickArrivesAsRightClickWithoutControl) {
  MacWindow& w = open();
  send_event(mouse_event(apple::NSEventTypeLeftMouseDown, native(w), {50, 50}, 2,
                         apple::NSEventModifierFlagControl)
                 .get());
  send_event(mouse_event(apple::NSEventTypeLeftMouseUp, native(w), {50, 50}, 2,
                         apple::NSEventModifierFlagControl)
                 .get());

  auto downs = inputs_of<kiln::MouseDownEvent>();
  auto ups = inputs_of<kiln::MouseUpEvent>();
  ASSERT_EQ(downs.size(), 1u);
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(downs[0].button, kiln::MouseButton::Right);
  EXPECT_EQ(downs[0].click_count, 1);
  EXPECT_FALSE(downs[0].modifiers.control);
  // AppKit counts y from the bottom, kiln from the top. In content 300 points high, y = 50 becomes
  // 300 - 50 = 250.
  EXPECT_EQ(downs[0].position, (kiln::Point{50, 250}));
  EXPECT_EQ(ups[0].button, kiln::MouseButton::Right);
  EXPECT_EQ(ups[0].click_count, 1);
  EXPECT_FALSE(ups[0].modifiers.control);
}

TEST_F(WindowEventsTest, OnlyTheActivatingClickHasFirstMouse) {
  MacWindow& first = open();
  // The newer window takes key status, which leaves the first one inactive and its next click an
  // activating one.
  open();  // now key
  ASSERT_FALSE(native(first)->isKeyWindow());

  for (int i = 0; i < 2; ++i) {
    send_event(mouse_event(apple::NSEventTypeLeftMouseDown, native(first), {50, 50}).get());
    send_event(mouse_event(apple::NSEventTypeLeftMouseUp, native(first), {50, 50}).get());
  }
  auto downs = inputs_of<kiln::MouseDownEvent>();
  ASSERT_EQ(downs.size(), 2u);
  EXPECT_TRUE(downs[0].first_mouse) << "the click that activates the window";
  EXPECT_FALSE(downs[1].first_mouse) << "the click after it";
}

// The control click is delivered with first_mouse false and does not use up the pending mark. The
// plain click that follows still reports it, although it is the second press on the window.
TEST_F(WindowEventsTest, ControlClickKeepsFirstMouseForTheNextPlainClick) {
  MacWindow& first = open();
  open();
  send_event(mouse_event(apple::NSEventTypeLeftMouseDown, native(first), {50, 50}, 1,
                         apple::NSEventModifierFlagControl)
                 .get());
  send_event(mouse_event(apple::NSEventTypeLeftMouseUp, native(first), {50, 50}, 1,
                         apple::NSEventModifierFlagControl)
                 .get());
  send_event(mouse_event(apple::NSEventTypeLeftMouseDown, native(first), {50, 50}).get());
  auto downs = inputs_of<kiln::MouseDownEvent>();
  ASSERT_EQ(downs.size(), 2u);
  EXPECT_EQ(downs[0].button, kiln::MouseButton::Right);
  EXPECT_FALSE(downs[0].first_mouse);
  EXPECT_EQ(downs[1].button, kiln::MouseButton::Left);
  EXPECT_TRUE(downs[1].first_mouse);
}

// While the button is held, the last drag is sent again every 16 ms even if the pointer rests. The
// real drag is move 1, the repeats at 16 ms and 32 ms are moves 2 and 3, and all carry the same
// position, with y = 300 - 70 = 230.
TEST_F(WindowEventsTest, HeldDragRepeatsEvery16MsUntilTheButtonIsReleased) {
  MacWindow& w = open();
  // Bit 0 of this mask is the left button. The repeat polls the mask, so it has to be set before
  // the drag starts; otherwise the first poll would find the button released and stop.
  apple::control::set_pressed_mouse_buttons(1);
  send_event(mouse_event(apple::NSEventTypeLeftMouseDown, native(w), {50, 50}).get());
  send_event(mouse_event(apple::NSEventTypeLeftMouseDragged, native(w), {60, 70}).get());
  ASSERT_EQ(inputs_of<kiln::MouseMoveEvent>().size(), 1u);

  apple::control::advance(15ms);
  EXPECT_EQ(inputs_of<kiln::MouseMoveEvent>().size(), 1u) << "before 16 ms";
  apple::control::advance(1ms);
  EXPECT_EQ(inputs_of<kiln::MouseMoveEvent>().size(), 2u);
  apple::control::advance(16ms);
  auto moves = inputs_of<kiln::MouseMoveEvent>();
  ASSERT_EQ(moves.size(), 3u);
  for (auto& m : moves) {
    EXPECT_EQ(m.position, (kiln::Point{60, 230}));
    EXPECT_EQ(m.pressed_button, kiln::MouseButton::Left);
  }

  // Released without a mouse up reaching the view: polling notices and stops.
  apple::control::set_pressed_mouse_buttons(0);
  // Long enough for six more repeats if polling had gone on.
  apple::control::advance(100ms);
  EXPECT_EQ(inputs_of<kiln::MouseMoveEvent>().size(), 3u);
}

// The pressed-button mask is left at 1 on purpose. Polling would still see the button down, so it
// must be the mouse up event itself that stops the repeat.
TEST_F(WindowEventsTest, MouseUpEndsTheSyntheticDrag) {
  MacWindow& w = open();
  apple::control::set_pressed_mouse_buttons(1);
  send_event(mouse_event(apple::NSEventTypeLeftMouseDown, native(w), {50, 50}).get());
  send_event(mouse_event(apple::NSEventTypeLeftMouseDragged, native(w), {60, 70}).get());
  send_event(mouse_event(apple::NSEventTypeLeftMouseUp, native(w), {60, 70}).get());
  apple::control::advance(100ms);
  EXPECT_EQ(inputs_of<kiln::MouseMoveEvent>().size(), 1u);
}

// During a file drag from another application the view must not start its own repeat. The
// external_files_dragged flag set on entry suppresses it: the single move counted is still alone
// after 100 ms with the button held.
TEST_F(WindowEventsTest, NoSyntheticDragWhileFilesFromElsewhereHover) {
  MacWindow& w = open();
  apple::control::drag_enter(native(w), {"/tmp/a.txt"}, {60, 70});
  ASSERT_TRUE(w.state()->external_files_dragged);
  apple::control::set_pressed_mouse_buttons(1);
  send_event(mouse_event(apple::NSEventTypeLeftMouseDragged, native(w), {60, 70}).get());
  apple::control::advance(100ms);
  EXPECT_EQ(inputs_of<kiln::MouseMoveEvent>().size(), 1u);
  apple::control::set_pressed_mouse_buttons(0);
}

// An event whose modifiers equal the last reported ones is dropped. Of shift, shift, none, the
// second brings no change, so two events arrive: shift pressed and shift released.
TEST_F(WindowEventsTest, RepeatedFlagsChangedIsDispatchedOnce) {
  MacWindow& w = open();
  auto flags = [&](apple::NSEventModifierFlags f) {
    apple::NSEvent::Fields fields;
    fields.type = apple::NSEventTypeFlagsChanged;
    fields.modifierFlags = f;
    fields.windowNumber = native(w)->windowNumber();
    fields.keyCode = 56;
    send_event(apple::control::event(fields).get());
  };
  flags(apple::NSEventModifierFlagShift);
  flags(apple::NSEventModifierFlagShift);
  flags(0);
  auto changes = inputs_of<kiln::ModifiersChangedEvent>();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_TRUE(changes[0].modifiers.shift);
  EXPECT_FALSE(changes[1].modifiers.shift);
}

TEST_F(WindowEventsTest, NoEventCallbackMeansUnhandled) {
  MacWindow& w = open();
  // This removes the recorder that open() installed. The key must then come back as unhandled
  // instead of calling an empty function.
  w.on_input(nullptr);
  auto e = key_event(apple::NSEventTypeKeyDown, native(w), 0, "a", "a");
  EXPECT_FALSE(view(w)->on_key_event(e.get(), true));
}

// The cursor of each style, with the column and row resize styles as their left-right and
// up-down cursors.
TEST_F(WindowEventsTest, CursorStylesMapToAppKitCursors) {
  // Indexed by the numeric value of the style, so the order here has to match the enum. Entries 14
  // and 15 repeat the names at 8 and 11, because the column and row styles share those cursors.
  const char* names[21] = {"arrow",
                           "IBeam",
                           "crosshair",
                           "closedHand",
                           "openHand",
                           "pointingHand",
                           "resizeLeft",
                           "resizeRight",
                           "resizeLeftRight",
                           "resizeUp",
                           "resizeDown",
                           "resizeUpDown",
                           "_windowResizeNorthWestSouthEast",
                           "_windowResizeNorthEastSouthWest",
                           "resizeLeftRight",
                           "resizeUpDown",
                           "IBeamForVerticalLayout",
                           "operationNotAllowed",
                           "dragLink",
                           "dragCopy",
                           "contextualMenu"};
  for (uint8_t style = 0; style <= 20; ++style) {
    SCOPED_TRACE(int(style));
    EXPECT_EQ(cursor_for_style(style)->name(), names[style]);
  }
}

TEST_F(WindowEventsTest, SettingTheSameCursorStyleTwiceResetsTheRectanglesOnce) {
  MacWindow& w = open();
  // Opening the window may have recorded calls of its own; clearing them leaves only those caused
  // by the two style changes.
  apple::control::clear_appkit_calls();
  // The second call finds the style unchanged and returns without invalidating. The style is read
  // when AppKit asks for the cursor rectangles again, and then one rectangle carries it.
  set_cursor_style(native(w), kiln::CursorStyle::PointingHand);
  set_cursor_style(native(w), kiln::CursorStyle::PointingHand);
  EXPECT_EQ(calls_to(native(w), "invalidateCursorRectsForView:").size(), 1u);
  auto rects = view(w)->cursor_rects();
  ASSERT_EQ(rects.size(), 1u);
  EXPECT_EQ(rects[0].cursor->name(), "pointingHand");
}

// ---------------------------------------------------------------------------------------------
// Keys and text input

// A text field's input handler: a UTF-8 text (ASCII in these tests) with a marked range.
class FakeInput : public kiln::InputHandler {
 public:
  // UTF-16 offsets are used directly as byte indexes into this string, which is correct only while
  // the text is ASCII.
  std::string text;
  std::optional<kiln::Utf16Range> marked;
  // One entry per editing call, in order, so that a test can tell inserted text from marked text.
  std::vector<std::string> log;
  bool press_and_hold = true;

  // The selection is an empty one at the end of the text, like a caret after the last character.
  std::optional<kiln::Utf16Selection> selected_text_range(bool) override {
    return kiln::Utf16Selection{{text.size(), text.size()}, false};
  }
  std::optional<kiln::Utf16Range> marked_text_range() override { return marked; }
  // A range past the end is cut to the text, and the part actually used is reported back. For
  // "hello", 3 to 13 becomes 3 to 5 and yields "lo".
  std::optional<std::string> text_for_range(kiln::Utf16Range r,
                                            std::optional<kiln::Utf16Range>& adjusted) override {
    auto c = r.clamped(text.size());
    adjusted = c;
    return text.substr(c.start, c.length());
  }
  // The requested range is ignored and the text appended. As in a real field, committing text also
  // ends the composition.
  void replace_text_in_range(std::optional<kiln::Utf16Range>, std::string_view t) override {
    log.push_back("insert " + std::string(t));
    text += t;
    marked.reset();
  }
  // Marked text is not stored in text. Only its range is kept, starting at 0 and as long as the
  // composed string, which is enough for the view to regard the field as composing.
  void replace_and_mark_text_in_range(std::optional<kiln::Utf16Range>, std::string_view t,
                                      std::optional<kiln::Utf16Range>) override {
    log.push_back("mark " + std::string(t));
    marked = kiln::Utf16Range{0, t.size()};
  }
  void unmark_text() override {
    log.push_back("unmark");
    marked.reset();
  }
  std::optional<kiln::Bounds> bounds_for_range(kiln::Utf16Range) override {
    return kiln::Bounds{{10, 20}, {5, 16}};
  }
  std::optional<size_t> character_index_for_point(kiln::Point) override { return 3; }
  bool apple_press_and_hold_enabled() override { return press_and_hold; }
};

// AppKit offers a command key as a key equivalent first and, if nobody takes it, sends the same
// event again as a key down. The bindings already saw it the first time, so the view has to
// recognise the repeat and not dispatch it twice.
TEST_F(WindowEventsTest, CommandKeyAsKeyEquivalentThenKeyDownIsDispatchedOnce) {
  MacWindow& w = open();
  auto e = key_event(apple::NSEventTypeKeyDown, native(w), 1, "s", "s",
                     apple::NSEventModifierFlagCommand);
  EXPECT_FALSE(view(w)->performKeyEquivalent(e.get()));
  view(w)->keyDown(e.get());
  auto downs = inputs_of<kiln::KeyDownEvent>();
  ASSERT_EQ(downs.size(), 1u);
  EXPECT_EQ(downs[0].keystroke.key, "s");
  EXPECT_TRUE(downs[0].keystroke.modifiers.platform);
}

// An unhandled command shortcut is returned to AppKit without involving the input method, so that
// menus can still have it. With only the function modifier held the key is passed on to the input
// context.
TEST_F(WindowEventsTest, UnhandledKeyEquivalentSkipsTheInputMethodUnlessOnlyFunctionIsHeld) {
  MacWindow& w = open();
  auto cmd = key_event(apple::NSEventTypeKeyDown, native(w), 0, "a", "a",
                       apple::NSEventModifierFlagCommand);
  apple::control::clear_appkit_calls();
  EXPECT_FALSE(view(w)->on_key_event(cmd.get(), true));
  EXPECT_TRUE(calls_to(view(w)->inputContext(), "handleEvent:").empty());

  auto fn = key_event(apple::NSEventTypeKeyDown, native(w), 122, "\xEF\x9C\x84", "\xEF\x9C\x84",
                      apple::NSEventModifierFlagFunction);
  // The count starts over, so the single handleEvent: below belongs to this key.
  apple::control::clear_appkit_calls();
  view(w)->on_key_event(fn.get(), true);
  EXPECT_EQ(calls_to(view(w)->inputContext(), "handleEvent:").size(), 1u);
}

TEST_F(WindowEventsTest, WhileComposingKeysGoToTheInputMethodFirst) {
  MacWindow& w = open();
  auto input = std::make_unique<FakeInput>();
  // The window takes ownership of the handler on the next lines; this pointer stays usable for as
  // long as the window keeps that handler.
  FakeInput* field = input.get();
  field->marked = kiln::Utf16Range{0, 1};
  w.set_input_handler(std::move(input));
  apple::control::set_input_method_composing(true);

  // A printable key becomes marked text; the bindings never see it.
  auto k = key_event(apple::NSEventTypeKeyDown, native(w), 40, "k", "k");
  // True although the recorder handles nothing here: the input method consumed the key.
  EXPECT_TRUE(view(w)->on_key_event(k.get(), false));
  EXPECT_TRUE(inputs_of<kiln::KeyDownEvent>().empty());
  EXPECT_EQ(field->log, (std::vector<std::string>{"mark k"}));

  // A key the input method turns into a command reaches the bindings with the stored
  // keystroke, and their answer is the key's answer.
  handle_inputs = true;
  auto tab = key_event(apple::NSEventTypeKeyDown, native(w), 48, "\t", "\t");
  EXPECT_TRUE(view(w)->on_key_event(tab.get(), false));
  auto downs = inputs_of<kiln::KeyDownEvent>();
  ASSERT_EQ(downs.size(), 1u);
  EXPECT_EQ(downs[0].keystroke.key, "tab");
  EXPECT_FALSE(downs[0].is_held);
  // The stored keystroke is cleared once the event is done, so a later command cannot be paired
  // with an old key.
  EXPECT_FALSE(w.state()->command_keystroke.has_value());
}

// The recorder lets the key propagate, so after the bindings decline it the input method inserts
// it. The key counts as handled because of that insertion.
TEST_F(WindowEventsTest, PrintableKeysGoToTheBindingsFirstAndThenTheInputMethod) {
  MacWindow& w = open();
  auto input = std::make_unique<FakeInput>();
  FakeInput* field = input.get();
  w.set_input_handler(std::move(input));
  auto a = key_event(apple::NSEventTypeKeyDown, native(w), 0, "a", "a");
  EXPECT_TRUE(view(w)->on_key_event(a.get(), false));
  ASSERT_EQ(inputs_of<kiln::KeyDownEvent>().size(), 1u);
  EXPECT_EQ(field->log, (std::vector<std::string>{"insert a"}));
}

// A field that wants printable keys to go through the input method.
class PrefersInputMethod : public FakeInput {
 public:
  bool prefers_ime_for_printable_keys() override { return true; }
};

// Both conditions are needed for the input method to go first: a Japanese input mode and a field
// that asks for it. The other two rows each lack one, and the bindings then see the key first.
TEST_F(WindowEventsTest, JapaneseInputModeTakesPrintableKeysFirstForFieldsThatPreferIt) {
  struct Row {
    const char* name;
    bool japanese;
    bool field_prefers;
    bool input_method_first;
  };
  const Row rows[] = {
      {"Japanese mode, field prefers the input method", true, true, true},
      {"Japanese mode, plain field", true, false, false},
      {"US layout, field prefers the input method", false, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MacWindow& w = open();
    if (row.japanese) {
      apple::control::select_input_mode(apple::control::InputMode{
          "com.apple.inputmethod.Kotoeri.RomajiTyping.Japanese", "Romaji", false});
    } else {
      apple::control::select_input_mode(std::nullopt);
    }
    if (row.field_prefers) {
      w.set_input_handler(std::make_unique<PrefersInputMethod>());
    } else {
      w.set_input_handler(std::make_unique<FakeInput>());
    }
    handle_inputs = false;
    // The recorder and its list belong to the fixture and outlive a row, so a key down from the
    // previous row would spoil the emptiness check.
    inputs.clear();
    auto a = key_event(apple::NSEventTypeKeyDown, native(w), 0, "a", "a");
    apple::control::clear_appkit_calls();
    view(w)->on_key_event(a.get(), false);
    // The input method inserts the text; the bindings never see the key when it came first.
    EXPECT_EQ(inputs_of<kiln::KeyDownEvent>().empty(), row.input_method_first);
    // Whichever side goes first, the key passes through the input method exactly once.
    EXPECT_EQ(calls_to(view(w)->inputContext(), "handleEvent:").size(), 1u);
    // The row's window is closed and its pending work drained before the next row opens one.
    windows.clear();
    apple::control::run_until_idle();
  }
  apple::control::select_input_mode(std::nullopt);
}

TEST_F(WindowEventsTest, EscapeGoesToTheInputMethodFirstThenToTheBindings) {
  MacWindow& w = open();
  // With the input method declining, escape must continue to the bindings. The exact counts show
  // one pass through each, not a second dispatch after the refusal.
  apple::control::set_input_method_declines(true);
  auto esc = key_event(apple::NSEventTypeKeyDown, native(w), 53, "\x1b", "\x1b");
  apple::control::clear_appkit_calls();
  view(w)->on_key_event(esc.get(), false);
  auto calls = apple::control::appkit_calls();
  EXPECT_EQ(calls_to(view(w)->inputContext(), "handleEvent:").size(), 1u);
  auto downs = inputs_of<kiln::KeyDownEvent>();
  ASSERT_EQ(downs.size(), 1u) << "declined by the input method, so the bindings get it";
  EXPECT_EQ(downs[0].keystroke.key, "escape");
  apple::control::set_input_method_declines(false);
}

// The last argument of key_event marks a repeat of a held key. With press and hold off, the view
// puts the character into the field itself and skips the input context, where a held e could bring
// up the accent popup instead of repeating.
TEST_F(WindowEventsTest, HeldKeyIsInsertedAgainWhenPressAndHoldIsOff) {
  MacWindow& w = open();
  auto input = std::make_unique<FakeInput>();
  FakeInput* field = input.get();
  field->press_and_hold = false;
  w.set_input_handler(std::move(input));
  auto e = key_event(apple::NSEventTypeKeyDown, native(w), 14, "e", "e", 0, true);
  apple::control::clear_appkit_calls();
  EXPECT_TRUE(view(w)->on_key_event(e.get(), false));
  EXPECT_EQ(field->log, (std::vector<std::string>{"insert e"}));
  EXPECT_TRUE(calls_to(view(w)->inputContext(), "handleEvent:").empty());
}

TEST_F(WindowEventsTest, TextInputClientAnswers) {
  MacWindow& w = open();
  KilnView* v = view(w);
  // Without a focused element.
  EXPECT_EQ(v->markedRange().location, apple::NSUInteger(apple::NSNotFound));
  EXPECT_FALSE(v->hasMarkedText());
  EXPECT_EQ(v->characterIndexForPoint({0, 0}), apple::NSUInteger(apple::NSNotFound));

  auto input = std::make_unique<FakeInput>();
  input->text = "hello";
  // The kiln range holds start and end, NSRange holds location and length: 1 to 3 becomes (1, 2).
  // An empty request, as in the substring check below, gives null and not an empty string.
  input->marked = kiln::Utf16Range{1, 3};
  w.set_input_handler(std::move(input));
  EXPECT_TRUE(v->hasMarkedText());
  EXPECT_EQ(v->markedRange(), apple::NSMakeRange(1, 2));
  EXPECT_EQ(v->attributedSubstringForProposedRange_actualRange(apple::NSMakeRange(1, 0), nullptr),
            nullptr);
  apple::NSRange actual{};
  auto* sub = apple::cast<apple::NSAttributedString>(
      v->attributedSubstringForProposedRange_actualRange(apple::NSMakeRange(3, 10), &actual));
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->string().str(), "lo");
  EXPECT_EQ(actual, apple::NSMakeRange(3, 2));
  EXPECT_EQ(v->firstRectForCharacterRange_actualRange(
                apple::NSMakeRange(apple::NSUInteger(apple::NSNotFound), 0), nullptr),
            apple::NSZeroRect);

  // The rectangle lands in screen space under the title bar: the content's top-left corner is
  // at the frame's top minus 28.
  apple::NSRect frame = native(w)->frame();
  // The field reports a rectangle 20 points below the content's top and 16 high. Screen y grows
  // upward and a rectangle's origin is its lower edge, so the height is subtracted as well: 28 +
  // 20 + 16 = 64 points below the frame's top.
  apple::NSRect r = v->firstRectForCharacterRange_actualRange(apple::NSMakeRange(0, 1), nullptr);
  EXPECT_EQ(r, apple::NSMakeRect(frame.origin.x + 10,
                                 frame.origin.y + frame.size.height - 28 - 20 - 16, 5, 16));
  EXPECT_EQ(v->characterIndexForPoint({frame.origin.x + 1, frame.origin.y + 1}), 3u);
}

// A callback set from inside the running one does not take effect: the running callback remains
// installed, so both moves count for the first and none for the second. Notification response
// callbacks behave the other way round, and there the replacement wins.
TEST_F(WindowEventsTest, CallbackReplacedDuringItsOwnCallIsDropped) {
  MacWindow& w = open();
  int first = 0, second = 0;
  w.on_moved([&] {
    ++first;
    w.on_moved([&] { ++second; });
  });
  native(w)->setFrameOrigin({300, 300});
  native(w)->setFrameOrigin({310, 300});
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 0);
}

}  // namespace
}  // namespace kiln_macos::window::test
