/*
 * Drives a TextInput in a test window and checks its text, selection, composition and events after
 * keys, clipboard, mouse and input-method calls. InputFixture opens the window around a Form,
 * focuses the input and records its events; the tests act on it and read the state back. Editing
 * rules sit in a table of cases, with a fresh fixture for each row. Selections and compositions
 * are byte offsets into UTF-8 text, while the platform's input handler counts UTF-16 units.
 * Geometry queries depend on the last painted line, so some tests edit without letting a frame
 * run.
 */
#include "fenla_desktop/kit/text_input.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kiln/div.h"
#include "kiln/test/test_app.h"

namespace fenla_desktop::text_input {
namespace {

using kiln::Utf16Range;

// The 10 px padding puts the field's corner at (10, 10) and the 300 px width ends it at x = 310;
// the mouse and geometry tests calculate with these numbers.
struct Form {
  kiln::Entity<TextInput> input;
  kiln::AnyElement render(kiln::Window&, kiln::Context<Form>&) {
    return kiln::div()
        .id("root")
        .size_full()
        .p(kiln::px(10))
        .flex()
        .flex_col()
        .items_start()
        .text_size(kiln::px(16))  // also kiln's default: the colour shows inheritance
        .text_color(kiln::rgb(0xF2F3F5))
        .bg(kiln::rgb(0x141519))
        .child(kiln::div().id("field").w(kiln::px(300)).flex().child(input));
  }
};

// One input in a window, focused, with its events counted. Fixed-advance text: 8 px a
// character at 16 px, lines 20 high; the line starts at (10, 10).
class InputFixture {
 public:
  explicit InputFixture(std::string initial, size_t max_chars = 64, bool masked = false,
                        std::string name = "text")
      : t_(std::move(name)) {
    // The editing keys are bound per app, so this has to come before the first press.
    bind_keys(t_.app());
    auto w = t_.open_window<Form>([&](kiln::Window&, kiln::App& app) {
      input = app.new_entity_with<TextInput>([&](kiln::Context<TextInput>& cx) {
        TextInput in(initial, "Your name", cx);
        in.max_chars = max_chars;
        in.masked = masked;
        return in;
      });
      return app.new_entity(Form{input});
    });
    EXPECT_TRUE(w.ok());
    window_.emplace(std::move(*w));
    // Subscribed only after the input has been built, so events holds what the test's own steps
    // cause.
    sub_ = t_->subscribe<TextInputEvent>(
        input, [this](kiln::Entity<TextInput>, const TextInputEvent& e, kiln::App&) {
          events.push_back(e);
        });
    focus();
  }

  // Running until parked lets a frame be painted, after which the window offers the input handler
  // that platform() needs.
  void focus() {
    focus_input(input, window_->window(), t_.app());
    t_.run_until_parked();
  }
  const TextInput& in() { return input.read(t_.app()); }
  kiln::test::TestWindow& w() { return *window_; }
  kiln::test::TestApp& t() { return t_; }
  // Counts only Changed; Submit and Cancel land in the same list but are left out.
  size_t changed() const {
    return std::count(events.begin(), events.end(), TextInputEvent::Changed);
  }
  // Runs `fn(TextInput&, Context&)` as one update, with no frame in between.
  template <class F>
  void update(F&& fn) {
    (void)input.update(t_.app(), [&](TextInput& in, kiln::Context<TextInput>& cx) { fn(in, cx); });
  }
  // Calls the input as the system's input method would, in UTF-16 ranges. It fails the test when
  // no input has focus, and it lets the app settle so that the next step sees a painted line.
  void platform(const std::function<void(kiln::InputHandler&)>& fn) {
    ASSERT_TRUE(w().platform().with_input_handler(fn)) << "no focused input handler";
    t_.run_until_parked();
  }
  void set_clipboard(std::string text) {
    t_.platform().write_to_clipboard(kiln::ClipboardItem::text(std::move(text)));
  }
  std::optional<std::string> clipboard() {
    auto item = t_.platform().read_from_clipboard();
    return item ? item->text() : std::nullopt;
  }
  // One pixel right of a character boundary, so that rounding to the nearest boundary gives
  // `chars`: for 3 it is x = 10 + 24 + 1 = 35. The y of 20 is the middle of the line, which spans
  // 10 to 30.
  kiln::Point at_offset(size_t chars) { return {10 + 8.0f * chars + 1, 20}; }

  kiln::Entity<TextInput> input;
  std::vector<TextInputEvent> events;

 private:
  kiln::test::TestApp t_;
  std::optional<kiln::test::TestWindow> window_;
  kiln::Subscription sub_;
};

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// One row of the editing table: the steps run on a focused input holding `initial`, and the other
// fields are the state expected afterwards. `selection` and `composition` are in bytes, `changed`
// is the number of Changed events, and a row that leaves out `composition` expects none to be
// open.
struct Case {
  const char* name;
  std::string initial;
  std::function<void(InputFixture&)> steps;
  std::string text;
  Selection selection;
  size_t changed;
  std::optional<Selection> composition = std::nullopt;
};

TEST(TextInputTest, EditingThroughKeysClipboardAndTheInputMethod) {
  const std::string full = repeat("a", 64);
  const std::string u_umlaut = "\u00FC";
  // Five code points, three people and two joiners, in 4 + 3 + 4 + 3 + 4 = 18 bytes of UTF-8.
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  std::vector<Case> cases = {
      {"a new input selects all, so typing replaces it",
       "abcd",
       [](InputFixture& f) { f.w().type_text("x"); },
       "x",
       {1, 1},
       1},
      {"right instead collapses to the end without deleting",
       "abcd",
       [](InputFixture& f) { f.w().press("right"); },
       "abcd",
       {4, 4},
       0},
      {"typing at the limit changes nothing but still reports",
       full,
       [](InputFixture& f) {
         // A new input has everything selected; without this key the letter would replace the
         // whole text instead of meeting the limit.
         f.w().press("end");
         f.w().type_text("b");
       },
       full,
       {64, 64},
       1},
      {"paste over two selected characters at the limit keeps two letters",
       full,
       [](InputFixture& f) {
         // Two selected characters are given up, so 62 remain and there is room for two of the
         // three pasted ones.
         f.w().press("end shift-left shift-left");
         f.set_clipboard("xyz");
         f.w().press("cmd-v");
       },
       repeat("a", 62) + "xy",
       {64, 64},
       1},
      {"the limit counts characters, not bytes",
       "",
       [&](InputFixture& f) { f.w().type_text(repeat(u_umlaut, 65)); },
       repeat(u_umlaut, 64),
       {128, 128},
       1},
      {"every joined character of an emoji counts",
       repeat("a", 61),
       [&](InputFixture& f) {
         // With 61 letters in place three code points still fit: person, joiner, person, which is
         // 4 + 3 + 4 = 11 bytes. The cut goes through the middle of the grapheme, because the
         // limit counts code points.
         f.w().press("end");
         f.w().type_text(family);
       },
       repeat("a", 61) + "\U0001F468\u200D\U0001F469",
       {61 + 11, 61 + 11},
       1},
      {"left steps over a combining accent in one go",
       "e\u0301",
       [](InputFixture& f) { f.w().press("end left"); },
       "e\u0301",
       {0, 0},
       0},
      {"backspace removes a whole grapheme",
       "xe\u0301",
       [](InputFixture& f) { f.w().press("end backspace"); },
       "x",
       {1, 1},
       1},
      {"paste turns line feeds into spaces and keeps carriage returns",
       "",
       [](InputFixture& f) {
         // Only the two line feeds become spaces. The carriage return stays, which makes six
         // bytes: a, space, b, return, space, c.
         f.set_clipboard("a\nb\r\nc");
         f.w().press("cmd-v");
       },
       "a b\r c",
       {6, 6},
       1},
      {"backspace at the start and delete at the end emit nothing",
       "ab",
       [](InputFixture& f) { f.w().press("home backspace end delete"); },
       "ab",
       {2, 2},
       0},
      {"an empty clipboard pastes nothing",
       "ab",
       [](InputFixture& f) { f.w().press("end cmd-v"); },
       "ab",
       {2, 2},
       0},
      {"read-only backspace selects the grapheme and keeps the text",
       "ab",
       [](InputFixture& f) {
         // Backspace from the caret at 2 only widens the selection to {1, 2}. Setting, clearing
         // and typing afterwards must leave both the text and that selection alone, and none of
         // the steps may report a change.
         f.w().press("end");
         set_read_only(f.input, f.t().app(), true);
         f.w().press("backspace");
         set_input_text(f.input, f.t().app(), "ignored");
         clear_input(f.input, f.t().app());
         f.w().type_text("x");
       },
       "ab",
       {1, 2},
       0},
      {"set_text stores a text past the limit whole and typing is refused",
       "",
       [&](InputFixture& f) {
         // The limit of 64 binds typing but not set_input_text, so all 70 characters stay; the
         // typed letter finds no room and is dropped without cutting the text back to the limit.
         set_input_text(f.input, f.t().app(), repeat("b", 70));
         f.w().type_text("c");
       },
       repeat("b", 70),
       {70, 70},
       1},
      {"select all then select left leaves the last grapheme out",
       "abc",
       [](InputFixture& f) { f.w().press("home cmd-a shift-left"); },
       "abc",
       {0, 2},
       0},
      {"home and end drop a selection",
       "abc",
       [](InputFixture& f) { f.w().press("cmd-a home"); },
       "abc",
       {0, 0},
       0},
      {"selecting leftwards past the anchor turns the selection round",
       "abcd",
       [](InputFixture& f) {
         // The anchor is at 2 after the two plain steps. The selection then goes {2, 3}, {2, 2},
         // {1, 2}, {0, 2}: it closes at the anchor and opens again on the other side, still stored
         // with the smaller offset first.
         f.w().press("home right right shift-right shift-left shift-left shift-left");
       },
       "abcd",
       {0, 2},
       0},
      {"cut copies then removes; copy without a selection keeps the clipboard",
       "hello",
       [](InputFixture& f) {
         // The cut takes all of "hello", as a new input is fully selected. The copy then finds an
         // empty selection and must not overwrite the clipboard with an empty text.
         f.w().press("cmd-x cmd-c");
         EXPECT_EQ(f.clipboard(), "hello");
       },
       "",
       {0, 0},
       1},
      {"a composition at 63 of 64 keeps its first character",
       repeat("a", 63),
       [](InputFixture& f) {
         f.w().press("end");
         f.platform([](kiln::InputHandler& h) {
           // No range means the caret at 63. One character of room is left, so "xyz" shrinks to
           // "x", and the marked range has to shrink with it to {63, 64}.
           h.replace_and_mark_text_in_range(std::nullopt, "xyz", std::nullopt);
         });
       },
       repeat("a", 63) + "x",
       {64, 64},
       1,
       Selection{63, 64}},
      {"committing a composition clears it and puts the caret after it",
       "ab",
       [](InputFixture& f) {
         f.w().press("end");
         f.platform([](kiln::InputHandler& h) {
           // The selected range counts from the start of the new text, not of the field: 1 inside
           // "ni", placed at 2, gives the caret 3.
           h.replace_and_mark_text_in_range(std::nullopt, "ni", Utf16Range{1, 1});
         });
         EXPECT_EQ(f.in().selection, (Selection{3, 3}));
         // Without a range a commit replaces the marked text, here bytes 2 to 4. The new character
         // has three bytes, so the caret ends at 2 + 3 = 5. Marking and committing report one
         // change each.
         f.platform([](kiln::InputHandler& h) { h.replace_text_in_range(std::nullopt, "\u4F60"); });
       },
       "ab\u4F60",
       {5, 5},
       2},
      {"a reversed range from the platform acts on the ordered range",
       "abcd",
       [](InputFixture& f) {
         f.update([](TextInput& in, kiln::Context<TextInput>& cx) {
           // {3, 1} is read as {1, 3}, so "bc" is replaced and the caret stands behind the X, at
           // 2.
           in.replace_range(Utf16Range{3, 1}, "X", cx);
         });
       },
       "aXd",
       {2, 2},
       1},
      {"a range past the end is clamped to the text",
       "abcd",
       [](InputFixture& f) {
         // 40 is cut to the text's length of 4, so "cd" is what gets replaced.
         f.platform([](kiln::InputHandler& h) { h.replace_text_in_range(Utf16Range{2, 40}, "Z"); });
       },
       "abZ",
       {3, 3},
       1},
      {"a reversed selected range of a composition is ordered and clamped",
       "ab",
       [](InputFixture& f) {
         f.w().press("end");
         f.update([](TextInput& in, kiln::Context<TextInput>& cx) {
           kiln::Window* w = cx.app().window(cx.app().windows().front());
           // {9, 1} is ordered to {1, 9} and cut to the two characters of "cd", giving {1, 2};
           // moved by the insertion point 2 this is {3, 4}.
           in.replace_and_mark_text_in_range(std::nullopt, "cd", Utf16Range{9, 1}, *w, cx);
         });
       },
       "abcd",
       {3, 4},
       1,
       Selection{2, 4}},
      {"enter and escape report and change nothing",
       "ab",
       [](InputFixture& f) {
         f.w().press("enter escape");
         // The whole list is compared, which checks the order and also that nothing else was sent.
         EXPECT_EQ(f.events,
                   (std::vector<TextInputEvent>{TextInputEvent::Submit, TextInputEvent::Cancel}));
       },
       "ab",
       {0, 2},
       0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture per row, so that clipboard, events and selection cannot carry over from the
    // row before.
    InputFixture f(c.initial);
    c.steps(f);
    EXPECT_EQ(f.in().text, c.text);
    EXPECT_EQ(f.in().selection, c.selection);
    EXPECT_EQ(f.changed(), c.changed);
    EXPECT_EQ(f.in().composition, c.composition);
  }
}

// The one emoji is four bytes in the stored text but two units, a surrogate pair, in UTF-16, so
// the two kinds of offset differ and a platform offset can fall inside the character.
TEST(TextInputTest, SpeaksUtf16WithThePlatform) {
  InputFixture f("\U0001F600");
  f.w().press("end");
  f.platform([&](kiln::InputHandler& h) {
    auto sel = h.selected_text_range(false);
    ASSERT_TRUE(sel.has_value());
    EXPECT_EQ(sel->range, (Utf16Range{2, 2}));
    std::optional<Utf16Range> adjusted;
    // The range ends inside the pair, so it is widened to the whole character and the range really
    // used is handed back in `adjusted`.
    EXPECT_EQ(h.text_for_range({0, 1}, adjusted), "\U0001F600");
    EXPECT_EQ(adjusted, (Utf16Range{0, 2}));
    // Both ends inside the pair map to the boundary after it.
    EXPECT_EQ(h.text_for_range({1, 1}, adjusted), "");
    EXPECT_EQ(adjusted, (Utf16Range{2, 2}));
  });
  // An offset inside the pair moves on to the boundary after it, byte 4; one past the end is held
  // at the text's length, also 4.
  EXPECT_EQ(f.in().from_utf16(1), 4u);
  EXPECT_EQ(f.in().from_utf16(99), 4u);
  EXPECT_EQ(f.in().to_utf16(4), 2u);
}

TEST(TextInputTest, GeometryQueriesUseOnlyALineOfTheCurrentText) {
  InputFixture f("abcd");
  f.w().press("end");
  std::optional<kiln::Bounds> painted;
  std::optional<size_t> index;
  f.platform([&](kiln::InputHandler& h) {
    painted = h.bounds_for_range({1, 3});
    index = h.character_index_for_point({10 + 8 * 3 + 1, 15});
  });
  ASSERT_TRUE(painted.has_value());
  EXPECT_EQ(*painted, (kiln::Bounds{{18, 10}, {16, 20}}));
  EXPECT_EQ(index, 3u);
  // Between an edit and the next paint the cached line is of the old text.
  f.update([](TextInput& in, kiln::Context<TextInput>& cx) {
    // Both queries run in the same update as the edit, before any frame. They must answer nothing
    // rather than positions measured on "abcd".
    in.set_text("abcdef", cx);
    kiln::Window* w = cx.app().window(cx.app().windows().front());
    EXPECT_FALSE(in.bounds_for_range({0, 1}, {{10, 10}, {300, 20}}, *w, cx).has_value());
    EXPECT_FALSE(in.character_index_for_point({12, 15}, *w, cx).has_value());
  });
}

TEST(TextInputTest, MouseSelects) {
  InputFixture f(repeat("a", 50));  // 400 px of text in a 300 px field
  auto field = f.w().get("field").bounds();
  f.w().click_at(f.at_offset(3));
  EXPECT_EQ(f.in().selection, (Selection{3, 3}));
  // The fifty letters form a single word, so a double click already selects everything, as the
  // triple click below does.
  f.w().click_at(f.at_offset(5), 2);
  EXPECT_EQ(f.in().selection, (Selection{0, 50}));
  f.w().click_at(f.at_offset(5), 3);
  EXPECT_EQ(f.in().selection, (Selection{0, 50}));

  // Shift-click extends from the anchor.
  f.w().click_at(f.at_offset(2));
  kiln::Modifiers shift{.shift = true};
  // Sent as raw events so that they can carry the shift key. The anchor is the 2 set by the plain
  // click just before, hence {2, 6}.
  f.w().platform().simulate_input(
      kiln::MouseDownEvent{kiln::MouseButton::Left, f.at_offset(6), shift, 1});
  f.w().platform().simulate_input(
      kiln::MouseUpEvent{kiln::MouseButton::Left, f.at_offset(6), shift, 1});
  f.t().run_until_parked();
  EXPECT_EQ(f.in().selection, (Selection{2, 6}));

  // A drag that leaves the box at its right edge stops extending there.
  f.w().mouse_move(f.at_offset(1));
  f.w().mouse_down(f.at_offset(1));
  f.w().mouse_move({field.right() - 5, 20});
  // Already outside the field: the selection must stay where the last move inside it left it.
  f.w().mouse_move({field.right() + 80, 20});
  EXPECT_EQ(f.in().selection, (Selection{1, 37}));  // 295 px in: nearest boundary 37
  f.w().mouse_up({field.right() + 80, 20});
  // The button is released outside the box, and the drag must end all the same; otherwise later
  // moves would go on selecting.
  EXPECT_FALSE(f.in().dragging);
}

TEST(TextInputTest, OffsetsFromALineOfAnOlderTextStayInsideTheText) {
  InputFixture f("\u00E9\u00E9\u00E9\u00E9\u00E9");  // five two-byte characters, painted
  f.w().press("end");
  f.update([&](TextInput& in, kiln::Context<TextInput>& cx) {
    in.set_text("a\u00E9", cx);  // three bytes; no paint yet
    // x of the old line's fourth character (byte 6) and of its second one (byte 2)
    in.collapse_to(in.offset_at_point(f.at_offset(3)), cx);
    EXPECT_EQ(in.selection, (Selection{3, 3}));
    in.collapse_to(in.offset_at_point(f.at_offset(1)), cx);
    EXPECT_EQ(in.selection, (Selection{1, 1}));  // byte 2 is inside "é": snapped down
    // Here 99 is cut to 3 while the anchor stays at 1.
    in.extend_to(99, cx);
    EXPECT_EQ(in.selection, (Selection{1, 3}));
    // Above the line is the start, below it the end, whatever x says.
    EXPECT_EQ(in.offset_at_point({200, 5}), 0u);
    EXPECT_EQ(in.offset_at_point({10, 35}), 3u);
  });
}

TEST(TextInputTest, TrimmedTextDropsUnicodeWhiteSpace) {
  // A no-break space in front and an ideographic space behind go, while the plain space between
  // the words stays.
  EXPECT_EQ(trim_white_space(" \u00A0Blue Room\u3000"), "Blue Room");
  EXPECT_EQ(trim_white_space("\t\n\u2028"), "");
  EXPECT_EQ(trim_white_space("a\u200Bb"), "a\u200Bb");  // a zero-width space is not white space
}

TEST(TextInputTest, DrawsPlaceholderCaretSelectionAndStars) {
  // Without focus: the placeholder, dimmed, and no caret.
  InputFixture f("");
  // The fixture focuses its input on construction, so the unfocused state has to be made first.
  f.w().window().blur();
  f.t().run_until_parked();
  // Counts the quads of the last painted scene whose background is exactly this colour; this is
  // how caret and selection are told apart from the rest of the drawing.
  auto quads_of = [&](kiln::Rgba colour) {
    size_t n = 0;
    for (const auto& p : f.w().window().last_scene()->primitives())
      if (auto* q = std::get_if<kiln::Quad>(&p); q && q->background == kiln::Background(colour))
        ++n;
    return n;
  };
  const kiln::Rgba caret = kiln::rgb(0x4F8CFF);
  EXPECT_EQ(f.w().texts(), (std::vector<std::string>{"Your name"}));
  EXPECT_EQ(f.w().window().painted_texts()[0].color, kiln::rgb(0x676D78));
  EXPECT_EQ(quads_of(caret), 0u);
  f.focus();
  EXPECT_EQ(quads_of(caret), 1u);
  EXPECT_TRUE(f.w().platform().has_input_handler());
  // Over the placeholder the caret stands at the line's start: 1.5 wide, 1 in from top and bottom.
  for (const auto& p : f.w().window().last_scene()->primitives())
    if (auto* q = std::get_if<kiln::Quad>(&p); q && q->background == kiln::Background(caret)) {
      EXPECT_EQ(q->bounds, (kiln::Bounds{{10, 11}, {1.5f, 18}}));
    }

  // A selection is drawn only while focused; without focus no handler is offered either.
  const kiln::Rgba selection = kiln::hsla(0.6f, 0.9f, 0.6f, 0.35f).to_rgba();
  f.w().type_text("Ada");
  f.w().press("cmd-a");
  EXPECT_EQ(quads_of(selection), 1u);
  // A selection that is not empty is drawn in place of the caret, not together with it.
  EXPECT_EQ(quads_of(caret), 0u);
  f.w().window().blur();
  f.t().run_until_parked();
  EXPECT_EQ(quads_of(selection), 0u);
  EXPECT_FALSE(f.w().platform().has_input_handler());
  f.focus();
  // Empties the field again: "Ada" is typed anew below, and its text must be the first thing
  // painted.
  f.w().press("end backspace backspace backspace");

  // Typed text takes the owner's text style.
  f.w().type_text("Ada");
  EXPECT_EQ(f.w().window().painted_texts()[0].color, kiln::rgb(0xF2F3F5));
  auto line = f.in().cached_line();
  ASSERT_TRUE(line);
  EXPECT_FLOAT_EQ(line->font_size, 16);

  InputFixture masked("sk-\u00E9", 64, true);
  // The text has four characters but five bytes, and a star is drawn for each byte.
  EXPECT_EQ(masked.w().texts(), (std::vector<std::string>{"*****"}));
  // Its secret stays out of the clipboard and out of the input method's view.
  masked.w().press("cmd-c cmd-x");
  EXPECT_EQ(masked.clipboard(), std::nullopt);
  // Cut must not remove the text either, since no copy of it reached the clipboard.
  EXPECT_EQ(masked.in().text, "sk-\u00E9");
  masked.platform([](kiln::InputHandler& h) {
    std::optional<Utf16Range> adjusted;
    // The handler gives stars as well: the four UTF-16 units cover the whole text, which comes
    // back as five stars.
    EXPECT_EQ(h.text_for_range({0, 4}, adjusted), "*****");
  });
}

}  // namespace
}  // namespace fenla_desktop::text_input
