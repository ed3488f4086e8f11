/*
 * Tests how typed keys become actions: notation is parsed into keystrokes, context strings into a
 * stack, and predicates select the bindings that hold in that stack. The keymap then ranks the
 * matches by depth and order, after NoAction and Unbind have taken some out. Table rows ask the
 * keymap directly through `dispatched`, while the sequence tests go through a matcher that
 * remembers earlier strokes and reads a clock the tests advance by hand. The actions declared at
 * the top are shared by all the tests and are looked up by their full name, namespace included.
 */
#include "kiln/keymap.h"

#include <gtest/gtest.h>

#include "kiln/action.h"
#include "kiln/keystroke.h"

// The application's actions, as its launch step binds them.
KILN_ACTION(share_picker, Cancel)
KILN_ACTION(share_picker, Confirm)
KILN_ACTION(settings, OpenSettings)
KILN_ACTION(fullscreen, Exit)
KILN_ACTION(text_input, Backspace)
KILN_ACTION(text_input, Delete)
KILN_ACTION(text_input, Left)
KILN_ACTION(text_input, Right)
KILN_ACTION(text_input, SelectLeft)
KILN_ACTION(text_input, SelectRight)
KILN_ACTION(text_input, SelectAll)
KILN_ACTION(text_input, Home)
KILN_ACTION(text_input, End)
KILN_ACTION(text_input, Paste)
KILN_ACTION(text_input, Copy)
KILN_ACTION(text_input, Cut)
KILN_ACTION(text_input, Submit)
KILN_ACTION(text_input, Cancel)
KILN_ACTION(fenla, Quit)
KILN_ACTION(fenla, ShowHome)
KILN_ACTION(fenla, Minimize)
KILN_ACTION(fenla, Zoom)
KILN_ACTION(keymap_test, First)
KILN_ACTION(keymap_test, Second)
KILN_ACTION(keymap_test, Sequence)

namespace kiln {
namespace {

using namespace std::chrono_literals;
using Pred = KeyBindingContextPredicate;

// Takes the parsed value without checking it, so pass only notation that is meant to parse; tests
// of bad notation call Keystroke::parse themselves.
Keystroke ks(std::string_view s) { return Keystroke::parse(s).value(); }

KeyContext cx(std::string_view s) { return KeyContext::parse(s).value(); }

// A predicate that does not parse is recorded as a failure, and a stand-alone identifier is
// returned so that the calling test can go on to its other rows. EXPECT is needed here because
// ASSERT returns without a value, which a function returning Pred cannot do.
Pred pred(std::string_view s) {
  auto p = Pred::parse(s);
  EXPECT_TRUE(p.ok()) << s << ": " << (p.ok() ? "" : p.error().to_string());
  return p.ok() ? std::move(p).value() : Pred::identifier("unparsable");
}

// The first action `keystrokes` dispatch in `stack`, by name; "" for none.
std::string dispatched(const Keymap& keymap, std::string_view keystrokes,
                       const std::vector<KeyContext>& stack) {
  // The whole input is looked up at once, so no matcher, clock or pending state is involved.
  auto input = parse_keystrokes(keystrokes).value();
  auto m = keymap.bindings_for_input(input, stack);
  // The front action is the one with the highest precedence; the others are lower-ranked matches
  // and are ignored here.
  return m.actions.empty() ? "" : std::string(m.actions.front()->name());
}

// ---------------------------------------------------------------------------------------------
// Keystroke notation

TEST(KeystrokeTest, ParsesTheBindingNotation) {
  // `unparsed` is the canonical spelling: modifiers come out as ctrl, alt, shift, cmd, fn whatever
  // order or alias the source used. For example "cmd-shift-left" becomes "shift-cmd-left" and
  // "option-x" becomes "alt-x".
  struct Row {
    const char* name;
    const char* source;
    Modifiers modifiers;
    const char* key;
    const char* unparsed;
  } rows[] = {
      {"plain key name", "escape", {}, "escape", "escape"},
      {"command and shift",
       "cmd-shift-left",
       {.shift = true, .platform = true},
       "left",
       "shift-cmd-left"},
      {"ctrl alias", "ctrl-a", {.control = true}, "a", "ctrl-a"},
      {"control spelled out", "control-a", {.control = true}, "a", "ctrl-a"},
      {"option alias", "option-x", {.alt = true}, "x", "alt-x"},
      {"platform alias", "platform-,", {.platform = true}, ",", "cmd-,"},
      {"function key", "fn-f1", {.function = true}, "f1", "fn-f1"},
      {"all five in any order",
       "fn-cmd-shift-alt-ctrl-z",
       {.control = true, .alt = true, .shift = true, .platform = true, .function = true},
       "z",
       "ctrl-alt-shift-cmd-fn-z"},
      {"minus as the key", "cmd--", {.platform = true}, "-", "cmd--"},
      {"minus alone", "-", {}, "-", "-"},
      {"comma", "cmd-,", {.platform = true}, ",", "cmd-,"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto parsed = Keystroke::parse(row.source);
    // ASSERT rather than EXPECT, because the lines below dereference the result.
    ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
    EXPECT_EQ(parsed->modifiers, row.modifiers);
    EXPECT_EQ(parsed->key, row.key);
    // Parsing binding notation leaves the character unset; Keystroke::typed is what fills it in.
    EXPECT_FALSE(parsed->key_char.has_value());
    EXPECT_EQ(parsed->unparse(), row.unparsed);
    // Reading the canonical spelling back must give an equal keystroke. "cmd--" is the delicate
    // case, since the last minus is the key and the one before it is the separator.
    EXPECT_EQ(Keystroke::parse(parsed->unparse()).value(), *parsed) << "round trip";
  }
}

TEST(KeystrokeTest, RejectsMalformedKeystrokes) {
  // `message_part` needs to be only a substring of the error, so wording around it may change.
  // Everything before the last part is read as a modifier, which is why "a-cmd" complains about
  // "a". Aliases count as the same modifier, so "option-alt-x" is a repeat.
  struct Row {
    const char* name;
    const char* source;
    const char* message_part;
  } rows[] = {
      {"empty", "", "empty"},
      {"modifier without key", "cmd-", "no key"},
      {"unknown modifier", "hyper-a", "unknown modifier \"hyper\""},
      {"key before modifier", "a-cmd", "unknown modifier \"a\""},
      {"modifier twice", "cmd-cmd-a", "twice"},
      {"alias twice", "ctrl-control-a", "twice"},
      {"alt and option are one", "option-alt-x", "twice"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto parsed = Keystroke::parse(row.source);
    ASSERT_FALSE(parsed.ok());
    EXPECT_NE(parsed.error().to_string().find(row.message_part), std::string::npos)
        << parsed.error().to_string();
  }
}

TEST(KeystrokeTest, SequencesSplitOnSpacesAndMatchTypedKeysByModifiersAndKey) {
  // Leading, trailing and repeated spaces yield no empty keystrokes.
  auto seq = parse_keystrokes("  cmd-k   cmd-t ").value();
  ASSERT_EQ(seq.size(), 2u);
  EXPECT_EQ(seq[0], ks("cmd-k"));
  EXPECT_EQ(seq[1], ks("cmd-t"));
  // Only spaces is an error rather than an empty sequence, and a single bad keystroke fails the
  // whole input.
  EXPECT_FALSE(parse_keystrokes("   ").ok());
  EXPECT_FALSE(parse_keystrokes("cmd-k bogus-t").ok());

  // A typed shift-a carries the character "A"; the binding "shift-a" still matches it.
  Keystroke typed{{.shift = true}, "a", "A"};
  // Matching compares modifiers and key; the character "A" does not stand in the way of the key
  // "a". The modifiers must be equal in both directions: a held shift that is not bound fails, and
  // so does a bound cmd that is not held.
  EXPECT_TRUE(ks("shift-a").should_match(typed));
  EXPECT_FALSE(ks("a").should_match(typed)) << "shift held but not bound";
  EXPECT_FALSE(ks("cmd-shift-a").should_match(typed));
  // Shift folded into the character: shift-1 types "!" with shift cleared.
  Keystroke bang{{}, "!", "!"};
  EXPECT_TRUE(ks("!").should_match(bang));
}

TEST(KeystrokeTest, TypedKeystrokesCarryTheCharacterAUsKeyboardTypes) {
  // An empty `key_char` means that the keystroke types no text. Cmd, ctrl and fn suppress the
  // character of a letter, while alt does not; enter keeps its "\n" even with cmd.
  struct Row {
    const char* notation;
    std::optional<std::string> key_char;
  } rows[] = {
      {"a", "a"},        {"shift-a", "A"}, {"alt-a", "a"},  {"7", "7"},
      {"é", "é"},        {"space", " "},   {"enter", "\n"}, {"tab", "\t"},
      {"shift-tab", {}}, {"escape", {}},   {"left", {}},    {"backspace", {}},
      {"cmd-a", {}},     {"ctrl-a", {}},   {"fn-a", {}},    {"cmd-enter", "\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.notation);
    auto typed = Keystroke::typed(row.notation);
    ASSERT_TRUE(typed.ok());
    EXPECT_EQ(typed->key_char, row.key_char);
    // The added character must not stop a binding written in the same notation from matching.
    EXPECT_TRUE(ks(row.notation).should_match(*typed)) << "its binding still matches";
  }
  EXPECT_FALSE(Keystroke::typed("nope-a").ok());
}

// ---------------------------------------------------------------------------------------------
// Contexts and predicates

TEST(KeyContextTest, ParsesIdentifiersAndEntries) {
  // Entries are separated by any run of spaces. A bare word is an identifier and "key=value" is an
  // entry, and the two are looked up separately: contains() does not see keys and get() does not
  // see identifiers.
  auto c = cx("Editor mode=full  Pane");
  EXPECT_TRUE(c.contains("Editor"));
  EXPECT_TRUE(c.contains("Pane"));
  EXPECT_FALSE(c.contains("mode")) << "a key is no identifier";
  EXPECT_EQ(c.get("mode"), "full");
  EXPECT_FALSE(c.get("Editor").has_value()) << "an identifier has no value";
  // Both sides of "=" must be present.
  EXPECT_FALSE(KeyContext::parse("=x").ok());
  EXPECT_FALSE(KeyContext::parse("k=").ok());

  auto d = KeyContext::new_with_defaults();
  EXPECT_EQ(d.get("os"), "macos");
  // Extending merges into the existing context: new identifiers are added, and an entry with a
  // known key overwrites the old value, here "macos" with "other".
  d.extend(cx("Workspace os=other"));
  EXPECT_TRUE(d.contains("Workspace"));
  EXPECT_EQ(d.get("os"), "other") << "a later entry replaces the value";
}

TEST(PredicateTest, EvaluatesAgainstTheContextStack) {
  // Stacks run from the outermost context to the innermost, so the last element is the one that
  // has focus.
  const std::vector<KeyContext> workspace_editor = {cx("Workspace os=macos"), cx("Pane"),
                                                    cx("Editor mode=full")};
  const std::vector<KeyContext> lone_pane = {cx("Pane")};
  const std::vector<KeyContext> empty;
  // A plain predicate is tested against the innermost context alone, so "Workspace" is false and
  // "!Pane" is true although both names occur further out. Only ">" looks outward: its right side
  // must hold in the innermost context and its left side in some ancestor, not necessarily the
  // direct parent. On an empty stack nothing holds, not even a negation.
  struct Row {
    const char* name;
    const char* predicate;
    const std::vector<KeyContext>* stack;
    bool holds;
  } rows[] = {
      {"identifier in the innermost", "Editor", &workspace_editor, true},
      {"identifier only in an ancestor", "Workspace", &workspace_editor, false},
      {"equal", "mode == full", &workspace_editor, true},
      {"equal other value", "mode == auto", &workspace_editor, false},
      {"not equal on a missing key", "kind != x", &workspace_editor, true},
      {"not equal on the same value", "mode != full", &workspace_editor, false},
      {"negation", "!Pane", &workspace_editor, true},
      {"and", "Editor && mode == full", &workspace_editor, true},
      {"and with one false", "Editor && Pane", &workspace_editor, false},
      {"or", "Pane || Editor", &workspace_editor, true},
      {"and binds tighter than or", "Pane || Editor && Missing", &workspace_editor, false},
      {"parentheses", "(Pane || Editor) && mode == full", &workspace_editor, true},
      {"child of a direct parent", "Pane > Editor", &workspace_editor, true},
      {"child of a further ancestor", "Workspace > Editor", &workspace_editor, true},
      {"child with ancestor key", "os == macos > Editor", &workspace_editor, true},
      {"child whose parent is missing", "Missing > Editor", &workspace_editor, false},
      {"child is not its own parent", "Editor > Editor", &workspace_editor, false},
      {"child needs the innermost", "Workspace > Pane", &workspace_editor, false},
      {"child without ancestors", "Pane > Pane", &lone_pane, false},
      {"empty stack: identifier", "Pane", &empty, false},
      {"empty stack: negation", "!Pane", &empty, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(pred(row.predicate).eval(*row.stack), row.holds) << row.predicate;
  }
}

// Depth counts contexts from the outermost, starting at 1, and is what the keymap ranks matches
// by. "!Missing" holds at each of the three levels, and the deepest, 3, is the answer. A predicate
// that holds nowhere gives nullopt, not 0.
TEST(PredicateTest, DepthIsTheDeepestElementWhereItHolds) {
  const std::vector<KeyContext> stack = {cx("Workspace"), cx("SharePicker"), cx("TextInput")};
  EXPECT_EQ(pred("TextInput").depth_of(stack), 3u);
  EXPECT_EQ(pred("SharePicker").depth_of(stack), 2u);
  EXPECT_EQ(pred("Workspace").depth_of(stack), 1u);
  EXPECT_EQ(pred("Missing").depth_of(stack), std::nullopt);
  EXPECT_EQ(pred("!Missing").depth_of(stack), 3u);
}

TEST(PredicateTest, RejectsMalformedPredicatesWithTheOffset) {
  // Covers missing operands, an unclosed parenthesis, leftover input as in "A B", and the empty
  // string, which is no predicate that holds everywhere.
  for (const char* bad : {"", "A &&", "(A", "A ==", "&& B", "A B", "A > ", "A || || B", "!"}) {
    SCOPED_TRACE(bad);
    auto p = Pred::parse(bad);
    ASSERT_FALSE(p.ok());
    EXPECT_NE(p.error().to_string().find("offset"), std::string::npos);
  }
  // The printed form spells out the grouping, so it shows how operators bind: "A > B || C" prints
  // with the "or" inside the child, which means that ">" binds loosest.
  EXPECT_EQ(pred("  A&&B  ").to_string(), "(A && B)");
  EXPECT_EQ(pred("A > B || C").to_string(), "(A > (B || C))");
  EXPECT_EQ(pred("!a==b").to_string(), "!a == b");
}

TEST(PredicateTest, CoversOnlyWhereItSurelyHolds) {
  // `wide` covers `narrow` if it holds wherever `narrow` does. For example "mode == full" implies
  // "mode != vim", so the latter covers the former. Negation turns the direction round: "Editor"
  // covers "Editor && Pane", therefore "!(Editor && Pane)" covers "!Editor" and not the reverse.
  // The keymap relies on this when NoAction or Unbind takes out a binding with a context.
  struct Row {
    const char* name;
    const char* wide;
    const char* narrow;
    bool covers;
  } rows[] = {
      {"itself", "Editor", "Editor", true},
      {"other identifier", "Editor", "Pane", false},
      {"either side of an or", "Editor || Pane", "Pane", true},
      {"an and implies its parts", "Editor", "Editor && Pane", true},
      {"a part does not imply the and", "Editor && Pane", "Editor", false},
      {"and of covered parts", "Editor && mode != vim", "Editor && mode == full", true},
      {"or needs both sides covered", "Editor", "Editor || Pane", false},
      {"or with both sides covered", "Editor || Pane", "Pane || Editor", true},
      {"child holds where its child does", "Editor", "Workspace > Editor", true},
      {"child by parts", "Workspace > Editor", "Workspace > (Editor && Pane)", true},
      {"child parent narrower", "(Workspace && Pane) > Editor", "Workspace > Editor", false},
      {"a plain predicate is no child", "Workspace > Editor", "Editor", false},
      {"negations reverse", "!(Editor && Pane)", "!Editor", true},
      {"negations do not widen", "!Editor", "!(Editor && Pane)", false},
      {"not equal covers another value", "mode != vim", "mode == full", true},
      {"not equal does not cover the same value", "mode != full", "mode == full", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The receiver is the wide side; swapping the two would invert most of the asymmetric rows.
    EXPECT_EQ(pred(row.wide).covers(pred(row.narrow)), row.covers)
        << row.wide << " covers " << row.narrow;
  }
}

// ---------------------------------------------------------------------------------------------
// The application's bindings

// The launch step's 23 bindings, in its order and groups.
Keymap app_keymap() {
  // The order of these calls matters, since between bindings of equal depth the later one wins and
  // menus show the first that qualifies.
  Keymap km;
  km.add_bindings({{"escape", share_picker::Cancel{}, "SharePicker"},
                   {"enter", share_picker::Confirm{}, "SharePicker"}});
  // With no third element the binding has no context, so it applies whatever has focus, but ranks
  // below any matching binding that has one.
  km.add_bindings({{"cmd-,", settings::OpenSettings{}}});
  km.add_bindings({{"escape", fullscreen::Exit{}, "ScreenFullscreen"}});
  // "enter" and "escape" are bound here and for the share picker as well. When a text input sits
  // inside the picker both match, and the text input wins because it is deeper.
  km.add_bindings({
      {"backspace", text_input::Backspace{}, "TextInput"},
      {"delete", text_input::Delete{}, "TextInput"},
      {"left", text_input::Left{}, "TextInput"},
      {"right", text_input::Right{}, "TextInput"},
      {"shift-left", text_input::SelectLeft{}, "TextInput"},
      {"shift-right", text_input::SelectRight{}, "TextInput"},
      {"cmd-a", text_input::SelectAll{}, "TextInput"},
      {"home", text_input::Home{}, "TextInput"},
      {"end", text_input::End{}, "TextInput"},
      {"cmd-v", text_input::Paste{}, "TextInput"},
      {"cmd-c", text_input::Copy{}, "TextInput"},
      {"cmd-x", text_input::Cut{}, "TextInput"},
      {"enter", text_input::Submit{}, "TextInput"},
      {"escape", text_input::Cancel{}, "TextInput"},
  });
  // Second keys for Home and End. They come after "home" and "end", so that a menu still shows
  // those plain keys.
  km.add_bindings({{"cmd-left", text_input::Home{}, "TextInput"},
                   {"cmd-right", text_input::End{}, "TextInput"}});
  // fenla::Zoom is left without a binding; the menu test uses it as the action that has no key to
  // show.
  km.add_bindings(
      {{"cmd-q", fenla::Quit{}}, {"cmd-0", fenla::ShowHome{}}, {"cmd-m", fenla::Minimize{}}});
  return km;
}

TEST(AppKeymapTest, EachKeyDispatchesByTheFocusedContext) {
  const Keymap km = app_keymap();
  ASSERT_EQ(km.bindings().size(), 23u);
  // Each stack that is not empty starts with this context, as the outermost element.
  const auto root = KeyContext::new_with_defaults();
  const std::vector<KeyContext> nothing_focused = {root};
  const std::vector<KeyContext> text_input = {root, cx("Home"), cx("TextInput")};
  const std::vector<KeyContext> share_picker = {root, cx("SharePicker")};
  // Depth decides here: "TextInput" holds at 3 and "SharePicker" at 2, so "escape" cancels the
  // input and not the picker.
  const std::vector<KeyContext> input_in_picker = {root, cx("SharePicker"), cx("TextInput")};
  const std::vector<KeyContext> fullscreen = {root, cx("ScreenFullscreen")};
  // Nothing is bound for "Button", so "escape" falls through to the picker, whose predicate holds
  // one level further out.
  const std::vector<KeyContext> button_in_picker = {root, cx("SharePicker"), cx("Button")};
  const std::vector<KeyContext> no_stack = {};

  // Modifiers have to match exactly: "shift-cmd-left" dispatches nothing although both "cmd-left"
  // and "shift-left" are bound, and neither "m" nor "shift-cmd-m" triggers "cmd-m".
  struct Row {
    const char* keys;
    const std::vector<KeyContext>* stack;
    const char* stack_name;
    const char* action;  // "" for none
  } rows[] = {
      // "escape" in the three contexts, and nowhere else.
      {"escape", &text_input, "text input", "text_input::Cancel"},
      {"escape", &share_picker, "share picker", "share_picker::Cancel"},
      {"escape", &fullscreen, "full screen", "fullscreen::Exit"},
      {"escape", &nothing_focused, "nothing focused", ""},
      {"escape", &no_stack, "no window", ""},
      {"escape", &input_in_picker, "text input inside the picker", "text_input::Cancel"},
      {"escape", &button_in_picker, "button inside the picker", "share_picker::Cancel"},
      // "enter" likewise.
      {"enter", &text_input, "text input", "text_input::Submit"},
      {"enter", &share_picker, "share picker", "share_picker::Confirm"},
      {"enter", &input_in_picker, "text input inside the picker", "text_input::Submit"},
      {"enter", &fullscreen, "full screen", ""},
      // "cmd-," whatever has focus.
      {"cmd-,", &nothing_focused, "nothing focused", "settings::OpenSettings"},
      {"cmd-,", &text_input, "text input", "settings::OpenSettings"},
      {"cmd-,", &share_picker, "share picker", "settings::OpenSettings"},
      {"cmd-,", &fullscreen, "full screen", "settings::OpenSettings"},
      {"cmd-,", &input_in_picker, "text input inside the picker", "settings::OpenSettings"},
      // The text input's keys, only inside it.
      {"backspace", &text_input, "text input", "text_input::Backspace"},
      {"delete", &text_input, "text input", "text_input::Delete"},
      {"left", &text_input, "text input", "text_input::Left"},
      {"right", &text_input, "text input", "text_input::Right"},
      {"shift-left", &text_input, "text input", "text_input::SelectLeft"},
      {"shift-right", &text_input, "text input", "text_input::SelectRight"},
      {"cmd-a", &text_input, "text input", "text_input::SelectAll"},
      {"home", &text_input, "text input", "text_input::Home"},
      {"end", &text_input, "text input", "text_input::End"},
      {"cmd-left", &text_input, "text input", "text_input::Home"},
      {"cmd-right", &text_input, "text input", "text_input::End"},
      {"cmd-v", &text_input, "text input", "text_input::Paste"},
      {"cmd-c", &text_input, "text input", "text_input::Copy"},
      {"cmd-x", &text_input, "text input", "text_input::Cut"},
      {"left", &share_picker, "share picker", ""},
      {"cmd-a", &nothing_focused, "nothing focused", ""},
      {"shift-cmd-left", &text_input, "text input", ""},
      // The application's own keys, everywhere.
      {"cmd-q", &text_input, "text input", "fenla::Quit"},
      {"cmd-0", &nothing_focused, "nothing focused", "fenla::ShowHome"},
      {"cmd-m", &share_picker, "share picker", "fenla::Minimize"},
      {"m", &nothing_focused, "nothing focused", ""},
      {"shift-cmd-m", &nothing_focused, "nothing focused", ""},
  };
  for (const auto& row : rows) {
    // The key and stack name identify the failing row, as one key appears with several stacks.
    SCOPED_TRACE(std::string(row.keys) + " in " + row.stack_name);
    EXPECT_EQ(dispatched(km, row.keys, *row.stack), row.action);
  }
}

TEST(AppKeymapTest, MenuItemsShowTheirBindings) {
  const Keymap km = app_keymap();
  // One context carries all the identifiers, so bindings for any of them would hold at the same
  // level. "TextInput" is not among them.
  const std::vector<KeyContext> menu = {cx("os=macos Workspace Pane Editor")};
  // Shows only the first stroke, which is enough because the application's bindings are all single
  // strokes. A null binding gives "".
  auto shown = [&](const Action& a) -> std::string {
    auto* b = km.binding_to_display(a, menu);
    return b ? b->keystrokes().front().unparse() : "";
  };
  EXPECT_EQ(shown(fenla::Quit{}), "cmd-q");
  EXPECT_EQ(shown(fenla::Minimize{}), "cmd-m");
  EXPECT_EQ(shown(fenla::Zoom{}), "") << "no binding, no key equivalent";
  // Bound only where the menu context does not reach: the first binding in force anyway.
  EXPECT_EQ(shown(text_input::Home{}), "home");
}

// ---------------------------------------------------------------------------------------------
// Precedence, NoAction and Unbind

TEST(KeymapTest, PrecedenceIsDepthThenOrder) {
  // Here "Workspace" has depth 1, "Pane" 2 and "Editor" 3. In "deeper wins over later" First is at
  // 3 and Second at 2, so First leads although it was added earlier. A binding without a context
  // ranks even below depth 1.
  const std::vector<KeyContext> stack = {cx("Workspace"), cx("Pane"), cx("Editor")};
  struct Row {
    const char* name;
    std::vector<KeyBinding> bindings;
    std::vector<std::string> actions;  // all matches, first dispatched first
  } rows[] = {
      {"later wins in the same context",
       {{"cmd-k", keymap_test::First{}, "Editor"}, {"cmd-k", keymap_test::Second{}, "Editor"}},
       {"keymap_test::Second", "keymap_test::First"}},
      {"later wins without contexts",
       {{"cmd-k", keymap_test::First{}}, {"cmd-k", keymap_test::Second{}}},
       {"keymap_test::Second", "keymap_test::First"}},
      {"deeper wins over later",
       {{"cmd-k", keymap_test::First{}, "Editor"}, {"cmd-k", keymap_test::Second{}, "Pane"}},
       {"keymap_test::First", "keymap_test::Second"}},
      {"any context wins over none",
       {{"cmd-k", keymap_test::First{}, "Workspace"}, {"cmd-k", keymap_test::Second{}}},
       {"keymap_test::First", "keymap_test::Second"}},
      {"a context that does not hold is out",
       {{"cmd-k", keymap_test::First{}, "Missing"}, {"cmd-k", keymap_test::Second{}, "Pane"}},
       {"keymap_test::Second"}},
  };
  // Not const, because the row's bindings are moved into the keymap; each row can be used only
  // once.
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    Keymap km;
    km.add_bindings(std::move(row.bindings));
    auto m = km.bindings_for_input(parse_keystrokes("cmd-k").value(), stack);
    std::vector<std::string> names;
    for (auto& a : m.actions) names.emplace_back(a->name());
    EXPECT_EQ(names, row.actions);
    // No binding here is longer than the single stroke, so there is nothing to wait for.
    EXPECT_FALSE(m.pending);
  }
}

TEST(KeymapTest, NoActionAndUnbindTakeBindingsOut) {
  const std::vector<KeyContext> editor = {cx("Workspace"), cx("Editor")};
  const std::vector<KeyContext> workspace = {cx("Workspace")};
  // These handles are shared by many rows; a binding accepts either such a handle or an action by
  // value.
  auto home = make_action<fenla::ShowHome>();
  auto no_action = make_action<NoAction>();
  // Unbind names its target by the full action name, so it takes out only that action on the same
  // keys, whereas NoAction applies to whatever action the keys have.
  auto unbind_home = std::make_shared<const Unbind>("fenla::ShowHome");
  auto unbind_other = std::make_shared<const Unbind>("fenla::Quit");
  // `dispatched` depends on the stack, `in_force` does not: it asks whether a later binding
  // removes this one wherever it could apply. With NoAction on "Editor" and an unconditioned
  // binding, the key is dead inside the editor, yet the binding stays in force elsewhere. Against
  // "Editor && Pane" the same NoAction removes it entirely, because "Editor" covers that
  // predicate.
  struct Row {
    const char* name;
    std::vector<KeyBinding> bindings;
    const std::vector<KeyContext>* stack;
    const char* dispatched;
    bool in_force;  // binding 0 in force for the menu
  } rows[] = {
      {"bound", {{"cmd-0", home}}, &editor, "fenla::ShowHome", true},
      {"NoAction after it", {{"cmd-0", home}, {"cmd-0", no_action}}, &editor, "", false},
      {"NoAction before it",
       {{"cmd-0", no_action}, {"cmd-0", home}},
       &editor,
       "fenla::ShowHome",
       true},
      {"NoAction of other keys",
       {{"cmd-0", home}, {"cmd-9", no_action}},
       &editor,
       "fenla::ShowHome",
       true},
      // A conditioned NoAction hides an unconditioned binding only where it holds, so the menu
      // still shows the binding.
      {"NoAction in a context that holds",
       {{"cmd-0", home}, {"cmd-0", no_action, "Editor"}},
       &editor,
       "",
       true},
      {"NoAction in a context elsewhere",
       {{"cmd-0", home}, {"cmd-0", no_action, "Editor"}},
       &workspace,
       "fenla::ShowHome",
       true},
      {"NoAction shallower than the binding",
       {{"cmd-0", home, "Editor"}, {"cmd-0", no_action, "Workspace"}},
       &editor,
       "fenla::ShowHome",
       true},
      {"NoAction whose context covers the binding's",
       {{"cmd-0", home, "Editor && Pane"}, {"cmd-0", no_action, "Editor"}},
       &editor,
       "",
       false},
      {"Unbind of the action", {{"cmd-0", home}, {"cmd-0", unbind_home}}, &editor, "", false},
      {"Unbind of another action",
       {{"cmd-0", home}, {"cmd-0", unbind_other}},
       &editor,
       "fenla::ShowHome",
       true},
      {"Unbind in a context that holds",
       {{"cmd-0", home, "Editor"}, {"cmd-0", unbind_home, "Editor"}},
       &editor,
       "",
       false},
      {"Unbind with a context the binding lacks",
       {{"cmd-0", home}, {"cmd-0", unbind_home, "Editor"}},
       &workspace,
       "fenla::ShowHome",
       true},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    Keymap km;
    km.add_bindings(std::move(row.bindings));
    EXPECT_EQ(dispatched(km, "cmd-0", *row.stack), row.dispatched);
    // The row "NoAction before it" has ShowHome second, so its index is looked up instead of taken
    // to be 0.
    size_t home_index = km.bindings()[0].action().is<fenla::ShowHome>() ? 0 : 1;
    EXPECT_EQ(km.binding_in_force(home_index, fenla::ShowHome{}) != nullptr, row.in_force);
  }
}

TEST(KeymapTest, MenuShowsTheFirstBindingInForceThatHoldsThere) {
  const std::vector<KeyContext> menu = {cx("Workspace Pane Editor")};
  Keymap km;
  // Positions matter below: the two-stroke binding is 0, "cmd-1" is 1, "cmd-2" is 2, the NoAction
  // that removes it is 3 and "cmd-3" is 4.
  km.add_bindings({{"cmd-k cmd-h", fenla::ShowHome{}},
                   {"cmd-1", fenla::ShowHome{}, "Missing"},
                   {"cmd-2", fenla::ShowHome{}},
                   {"cmd-2", NoAction{}},
                   {"cmd-3", fenla::ShowHome{}, "Editor"}});
  auto* shown = km.binding_to_display(fenla::ShowHome{}, menu);
  ASSERT_NE(shown, nullptr);
  // The two-stroke binding is in force and listed first; a menu builder skips its key
  // equivalent, but the first binding in force with a holding context is the two-stroke one.
  EXPECT_EQ(shown->keystrokes().size(), 2u);
  // Positions 0, 1 and 4 remain. "cmd-1" counts although its context does not hold in the menu,
  // since this lookup takes no stack.
  EXPECT_EQ(km.bindings_for_action(fenla::ShowHome{}).size(), 3u) << "cmd-2 is taken out";
  EXPECT_EQ(km.binding_in_force(2, fenla::ShowHome{}), nullptr);
  EXPECT_EQ(km.binding_in_force(2, fenla::Quit{}), nullptr) << "another action";
  // An index past the end gives null, just like a binding that is not in force.
  EXPECT_EQ(km.binding_in_force(99, fenla::ShowHome{}), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Multi-stroke sequences on the virtual clock

class SequenceTest : public ::testing::Test {
 protected:
  // "cmd-t" is bound both alone and as the second stroke of the sequence, so the resulting action
  // shows whether "cmd-k" was still remembered. "x" continues no sequence and serves to break one
  // off.
  SequenceTest() {
    km_.add_bindings({{"cmd-k cmd-t", keymap_test::Sequence{}},
                      {"cmd-t", keymap_test::First{}},
                      {"x", keymap_test::Second{}}});
  }
  // Feeds one keystroke to the matcher and returns the action names in the order they are to run:
  // first those of an interrupted sequence, then those of the new key. The two groups are joined,
  // so a test tells them apart by name and position.
  std::vector<std::string> press(std::string_view key) {
    auto m = matcher_.push(km_, ks(key), stack_);
    std::vector<std::string> names;
    for (auto& a : m.interrupted) names.emplace_back(a->name());
    for (auto& a : m.actions) names.emplace_back(a->name());
    last_pending_ = m.pending;
    return names;
  }
  // Declared first, so it is constructed before the matcher and destroyed after it; time then
  // moves only through advance() and the limits can be tested to the millisecond.
  base::async::clock::PauseGuard paused_;
  Keymap km_;
  // Holds the strokes waiting for a continuation from one press to the next.
  KeystrokeMatcher matcher_;
  // Passed afresh on each press, so a test can move the focus between strokes by changing it.
  std::vector<KeyContext> stack_ = {KeyContext::new_with_defaults()};
  bool last_pending_ = false;
  using Names = std::vector<std::string>;
};

TEST_F(SequenceTest, SecondStrokeWithinTheLimitCompletesIt) {
  EXPECT_EQ(press("cmd-k"), Names{});
  EXPECT_TRUE(last_pending_);
  // Inside the limit of one second, so "cmd-k" is still waiting when "cmd-t" arrives.
  base::async::clock::advance(900ms);
  EXPECT_EQ(press("cmd-t"), Names{"keymap_test::Sequence"});
  EXPECT_FALSE(last_pending_);
  EXPECT_TRUE(matcher_.pending().empty());
}

TEST_F(SequenceTest, PauseOfOneSecondOrMoreStartsAfresh) {
  // 1000ms checks that the limit itself already counts as expired. The second round relies on the
  // first having left nothing pending.
  for (auto pause : {1000ms, 1100ms}) {
    SCOPED_TRACE(pause.count());
    EXPECT_EQ(press("cmd-k"), Names{});
    base::async::clock::advance(pause);
    // No flush is called in between: push itself notices the expiry. The old "cmd-k" contributes
    // no name because it has no binding of its own.
    EXPECT_EQ(press("cmd-t"), Names{"keymap_test::First"}) << "cmd-t alone, not the sequence";
    EXPECT_TRUE(matcher_.pending().empty());
  }
}

TEST_F(SequenceTest, ExpiryIsCheckedOnTheClockAndBrokenSequencesReplayTheNewKey) {
  press("cmd-k");
  base::async::clock::advance(999ms);
  // One call both clears expired strokes and returns the actions they had held back, so an empty
  // result alone does not tell whether anything expired; the pending strokes have to be checked
  // too.
  EXPECT_TRUE(matcher_.flush_if_expired().empty());
  EXPECT_EQ(matcher_.pending().size(), 1u);
  // 999ms and 1ms add up to exactly the limit.
  base::async::clock::advance(1ms);
  EXPECT_TRUE(matcher_.flush_if_expired().empty()) << "nothing waited behind cmd-k";
  EXPECT_TRUE(matcher_.pending().empty());

  // A key that does not continue the sequence is matched on its own.
  press("cmd-k");
  // "cmd-k" is dropped without an action and "x" is not lost with it.
  EXPECT_EQ(press("x"), Names{"keymap_test::Second"});
  EXPECT_TRUE(matcher_.pending().empty());
}

TEST_F(SequenceTest, ShorterBindingWaitsForTheLongerOne) {
  // Now "cmd-k" is a complete binding and also the start of a longer one, so its action has to be
  // held back until the sequence completes, breaks off or expires.
  km_.add_bindings({{"cmd-k", keymap_test::First{}}});
  EXPECT_EQ(press("cmd-k"), Names{}) << "cmd-k waits: cmd-k cmd-t may follow";
  EXPECT_TRUE(last_pending_);
  // The held action comes out first, which keeps the order in which the keys were pressed. The
  // extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(press("x"), (Names{"keymap_test::First", "keymap_test::Second"}))
      << "the sequence broke off: cmd-k's own action, then x";

  press("cmd-k");
  base::async::clock::advance(1s);
  // After the limit the held action is delivered without a further key, so a caller has to flush
  // for it to run when the user simply stops typing.
  auto flushed = matcher_.flush_if_expired();
  ASSERT_EQ(flushed.size(), 1u);
  EXPECT_EQ(flushed[0]->name(), "keymap_test::First");
}

TEST_F(SequenceTest, DeeperSingleKeyIsNotHeldBackByAShallowerSequence) {
  // This binding holds at depth 2, while the sequence has no context and ranks below it. Waiting
  // would delay a key whose winner is already settled, so it dispatches at once.
  km_.add_bindings({{"cmd-k", keymap_test::Second{}, "TextInput"}});
  stack_.push_back(cx("TextInput"));
  EXPECT_EQ(press("cmd-k"), Names{"keymap_test::Second"});
  EXPECT_FALSE(last_pending_);
  EXPECT_TRUE(matcher_.pending().empty());
  // Back at the root the new binding no longer holds, and the same key waits for "cmd-t" again.
  stack_.pop_back();
  EXPECT_EQ(press("cmd-k"), Names{}) << "outside the text input the sequence may go on";
  EXPECT_TRUE(last_pending_);
}

TEST_F(SequenceTest, NoActionOnTheSequenceLeavesNothingPending) {
  // Taking out the sequence must also remove its first stroke as a prefix; otherwise "cmd-k" would
  // wait for a continuation that can do nothing.
  km_.add_bindings({{"cmd-k cmd-t", NoAction{}}});
  EXPECT_EQ(press("cmd-k"), Names{});
  EXPECT_FALSE(last_pending_);
  // Matched as a fresh single stroke, since "cmd-k" was not kept.
  EXPECT_EQ(press("cmd-t"), Names{"keymap_test::First"});
}

// ---------------------------------------------------------------------------------------------
// Actions by name

TEST(ActionTest, BuildsRegisteredActionsByName) {
  // An action without data accepts arguments and ignores them; they may also be left out, as in
  // the later calls.
  auto built = ActionRegistry::build("text_input::Cancel", R"({"ignored": true})");
  ASSERT_TRUE(built.ok());
  EXPECT_TRUE((*built)->is<text_input::Cancel>());
  EXPECT_TRUE((*built)->equals(text_input::Cancel{}));
  // Equality looks at the action's type and not just at the last part of its name.
  EXPECT_FALSE((*built)->equals(share_picker::Cancel{})) << "same short name, other namespace";
  EXPECT_TRUE(ActionRegistry::build("kiln::NoAction").ok());

  auto missing = ActionRegistry::build("text_input::Nope");
  ASSERT_FALSE(missing.ok());
  // The error quotes the full name that was asked for.
  EXPECT_EQ(missing.error().to_string(), "no action named \"text_input::Nope\"");

  // Unbind carries data, so two of them are equal only if they name the same action, and a clone
  // must keep that name.
  Unbind a("fenla::Quit"), b("fenla::Quit"), c("fenla::Zoom");
  EXPECT_TRUE(a.equals(b));
  EXPECT_FALSE(a.equals(c));
  EXPECT_TRUE(a.boxed_clone()->equals(a));
}

TEST(ActionDeathTest, RegisteringANameTwiceIsFatal) {
  // Quit is already registered by its declaration at the top. The death test runs the second
  // registration in a child process, so the registry used by the other tests is not affected, and
  // the text is matched against what the child writes to stderr.
  EXPECT_DEATH(ActionRegistry::add<fenla::Quit>(), "registered twice");
}

}  // namespace
}  // namespace kiln
