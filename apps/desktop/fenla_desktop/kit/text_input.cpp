/*
 * Edits one line of UTF-8 text in a kiln window, driven by key bindings, the mouse, the clipboard
 * and the platform's input method. Selection and composition are byte offsets into the text;
 * platform requests count in UTF-16 units and are converted on the way in and out. Typed, pasted
 * and composed text goes through splice, which applies max_chars. InputLine shapes the text in
 * prepaint, draws it in paint, and leaves the line and its bounds in the shared painted_ record.
 * Mouse positions and range queries are answered from that record, so they need an earlier paint.
 */
#include "fenla_desktop/kit/text_input.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include <algorithm>
#include <vector>

#include "kiln/canvas.h"
#include "kiln/div.h"
#include "kiln/input.h"
#include "kiln/keymap.h"
#include "kiln/window.h"

namespace fenla_desktop::text_input {

namespace {

constexpr kiln::Rgba kPlaceholderColour = kiln::rgb(0x676D78);
constexpr kiln::Rgba kCaretColour = kiln::rgb(0x4F8CFF);
constexpr float kCaretWidth = 1.5f;

// UTF-8 bytes after the first of a character have the form 10xxxxxx.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The character starting at `i` and its length in bytes (1 for a broken byte).
std::pair<char32_t, size_t> decode(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The high bits of the first byte give the length. For the bytes C3 A9, n is 2, the first byte
  // leaves 0x03, and adding the low six bits of the second (0x29) gives 0xE9.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  // A character cut off by the end of the text counts as a single broken byte, so the loop below
  // cannot read past the end.
  if (i + n > s.size()) n = 1;
  if (n == 1) return {c, 1};
  char32_t cp = c & (0xFF >> (n + 1));
  for (size_t k = 1; k < n; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    // Only the first byte is consumed here, so the scan resumes at the byte that did not fit. The
    // length is at least 1 on every path, which is what lets the loops built on decode end.
    if (!is_continuation(d)) return {c, 1};
    cp = (cp << 6) | (d & 0x3F);
  }
  return {cp, n};
}

// The byte length of the longest prefix of `text` with at most `chars` characters.
size_t prefix_bytes(std::string_view text, size_t chars) {
  // Stops on whole characters: for "aéb" and a limit of 2 the result is 3 bytes.
  size_t i = 0;
  for (size_t n = 0; i < text.size() && n < chars; ++n) i += decode(text, i).second;
  return i;
}

// Grapheme cluster boundaries of a UTF-8 text, as byte offsets.
std::vector<size_t> grapheme_starts(std::string_view text) {
  std::vector<size_t> out;
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  // The iterator works on the UText over the caller's bytes, so `text` has to stay alive and
  // unchanged until the loop below is done.
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !it) {
    utext_close(ut);
    // Without ICU's data every character is its own step.
    for (size_t i = 0; i < text.size(); i += decode(text, i).second) out.push_back(i);
    // The end of the text is a boundary too, as it is in the list ICU gives. An empty text yields
    // the single entry 0.
    out.push_back(text.size());
    return out;
  }
  it->setText(ut, status);
  for (int32_t b = it->first(); b != icu::BreakIterator::DONE; b = it->next())
    out.push_back(static_cast<size_t>(b));
  utext_close(ut);
  return out;
}

}  // namespace

size_t char_count(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); i += decode(text, i).second) ++n;
  return n;
}

void bind_keys(kiln::App& app) {
  // The same name as the key_context set in render; if the two differ, these keys no longer reach
  // the input.
  constexpr std::string_view ctx = "TextInput";
  app.bind_keys({
      {"backspace", Backspace{}, ctx},
      {"delete", Delete{}, ctx},
      {"left", Left{}, ctx},
      {"right", Right{}, ctx},
      {"shift-left", SelectLeft{}, ctx},
      {"shift-right", SelectRight{}, ctx},
      {"cmd-a", SelectAll{}, ctx},
      {"home", Home{}, ctx},
      {"cmd-left", Home{}, ctx},
      {"end", End{}, ctx},
      {"cmd-right", End{}, ctx},
      {"cmd-v", Paste{}, ctx},
      {"cmd-c", Copy{}, ctx},
      {"cmd-x", Cut{}, ctx},
      {"enter", Submit{}, ctx},
      {"escape", Cancel{}, ctx},
  });
}

TextInput::TextInput(std::string initial, std::string placeholder_text,
                     kiln::Context<TextInput>& cx)
    : focus(cx.focus_handle()), text(std::move(initial)), placeholder(std::move(placeholder_text)) {
  // The whole initial text starts out selected, so the first typed character replaces it.
  selection = {0, text.size()};
}

// ---- offsets

size_t TextInput::clamp_offset(size_t offset) const {
  // Stale offsets (from a line of an older text) land inside the text, on a character start.
  offset = std::min(offset, text.size());
  // Steps back from the middle of a character to its first byte: with "aé", offset 2 lies inside
  // the é and becomes 1. The end of the text is a valid offset and is left alone.
  while (offset > 0 && offset < text.size() &&
         is_continuation(static_cast<unsigned char>(text[offset])))
    --offset;
  return offset;
}

Selection TextInput::clamp_range(Selection r) const {
  // Ordering the ends first keeps start <= end after clamping too, so callers can subtract the two
  // without wrapping below zero.
  if (r.start > r.end) std::swap(r.start, r.end);
  return {clamp_offset(r.start), clamp_offset(r.end)};
}

size_t TextInput::to_utf16(size_t b) const {
  size_t units = 0;
  b = std::min(b, text.size());
  // A character counts as a whole once its first byte lies before `b`. In "a😀" offset 5 gives 3
  // units: one for the letter and two for the character above U+FFFF.
  for (size_t i = 0; i < b;) {
    auto [cp, n] = decode(text, i);
    units += cp >= 0x10000 ? 2 : 1;
    i += n;
  }
  return units;
}

size_t TextInput::from_utf16(size_t u) const {
  size_t units = 0, i = 0;
  // An index between the two halves of a surrogate pair lands after the character: in "a😀" unit 2
  // gives byte 5. An index past the end gives the text's length.
  while (i < text.size() && units < u) {
    auto [cp, n] = decode(text, i);
    units += cp >= 0x10000 ? 2 : 1;
    i += n;
  }
  return i;
}

size_t TextInput::grapheme_before(size_t offset) const {
  // Steps go by grapheme cluster, not by character, so a letter with a combining accent is passed
  // in one step. The boundaries are worked out again on each call, as none are stored with the
  // text.
  auto starts = grapheme_starts(text);
  for (auto it = starts.rbegin(); it != starts.rend(); ++it)
    if (*it < offset) return *it;
  return 0;
}

size_t TextInput::grapheme_after(size_t offset) const {
  // The first boundary past `offset` is the nearest, since the list is ascending. At the end of
  // the text there is none and the offset stays at the end.
  for (size_t b : grapheme_starts(text))
    if (b > offset) return b;
  return text.size();
}

// ---- selection

void TextInput::collapse_to(size_t offset, kiln::Context<TextInput>& cx) {
  offset = clamp_offset(offset);
  // The anchor moves along with the caret, so a later extend_to grows the selection from this
  // point.
  selection = {offset, offset};
  selection_backward = false;
  cx.notify();
}

void TextInput::extend_to(size_t offset, kiln::Context<TextInput>& cx) {
  offset = clamp_offset(offset);
  // selection_backward tells which end moves; the other one is the anchor.
  if (selection_backward)
    selection.start = offset;
  else
    selection.end = offset;
  // The moving end has crossed the anchor. Extending {3, 5} to 1 first gives {3, 1}, then {1, 3}
  // with the direction reversed, so 3 remains the anchor and start <= end holds.
  if (selection.end < selection.start) {
    std::swap(selection.start, selection.end);
    selection_backward = !selection_backward;
  }
  cx.notify();
}

void TextInput::select_utf16_range(kiln::Utf16Range range, kiln::Context<TextInput>& cx) {
  // A reversed range is put in order by clamp_range, so the direction is reset to forward below.
  selection = clamp_range({from_utf16(range.start), from_utf16(range.end)});
  selection_backward = false;
  cx.notify();
}

// ---- editing

size_t TextInput::splice(Selection range, std::string_view new_text) {
  // Swaps the bytes of the range for as much of new_text as fits and returns the number of bytes
  // inserted. Offsets held by the caller may be stale afterwards, so selection and composition
  // must be set again.
  range = clamp_range(range);
  size_t total = char_count(text);
  size_t inside = char_count(std::string_view(text).substr(range.start, range.end - range.start));
  size_t remaining = total - inside;
  size_t keep = 0;
  // Only the characters that stay outside the range count against the limit. With max_chars 10 and
  // 2 of 9 characters selected, 7 remain and 3 of 5 pasted ones are kept. The test also keeps the
  // unsigned subtraction from wrapping when the text is already at or over the limit; the range is
  // then still removed.
  if (remaining < max_chars && !new_text.empty())
    keep = prefix_bytes(new_text, max_chars - remaining);
  std::string next;
  next.reserve(range.start + keep + (text.size() - range.end));
  next.append(text, 0, range.start);
  next.append(new_text.substr(0, keep));
  next.append(text, range.end, std::string::npos);
  text = std::move(next);
  return keep;
}

void TextInput::replace_range(std::optional<kiln::Utf16Range> range, std::string_view new_text,
                              kiln::Context<TextInput>& cx) {
  if (read_only) return;
  // An explicit range wins, then the text being composed, then the selection. So a commit from the
  // input method without a range replaces the provisional text and not just the caret position.
  Selection target = range         ? Selection{from_utf16(range->start), from_utf16(range->end)}
                     : composition ? *composition
                                   : selection;
  target = clamp_range(target);
  size_t n = splice(target, new_text);
  // The caret goes after the bytes that were kept, which can be fewer than new_text has.
  selection = {target.start + n, target.start + n};
  selection_backward = false;
  composition.reset();
  cx.emit(TextInputEvent::Changed);
  cx.notify();
}

void TextInput::set_text(std::string new_text, kiln::Context<TextInput>& cx) {
  // A read-only input ignores its owner here as well, so read_only must be cleared before the text
  // can be set. Unlike replace_range this emits no Changed event, and max_chars is not applied.
  if (read_only) return;
  text = std::move(new_text);
  selection = {text.size(), text.size()};
  selection_backward = false;
  composition.reset();
  cx.notify();
}

// ---- actions

void TextInput::left(kiln::Context<TextInput>& cx) {
  // With a selection the caret goes to its left edge without a further step: {1, 4} collapses to
  // 1.
  collapse_to(selection.empty() ? grapheme_before(caret()) : selection.start, cx);
}
void TextInput::right(kiln::Context<TextInput>& cx) {
  collapse_to(selection.empty() ? grapheme_after(caret()) : selection.end, cx);
}
void TextInput::select_left(kiln::Context<TextInput>& cx) {
  extend_to(grapheme_before(caret()), cx);
}
void TextInput::select_right(kiln::Context<TextInput>& cx) {
  extend_to(grapheme_after(caret()), cx);
}
void TextInput::select_all(kiln::Context<TextInput>& cx) {
  // Collapsing first puts the anchor at 0 and clears the direction, so the extension runs forward
  // and the caret ends up at the end.
  collapse_to(0, cx);
  extend_to(text.size(), cx);
}
void TextInput::home(kiln::Context<TextInput>& cx) { collapse_to(0, cx); }
void TextInput::end(kiln::Context<TextInput>& cx) { collapse_to(text.size(), cx); }

void TextInput::backspace(kiln::Context<TextInput>& cx) {
  if (selection.empty()) {
    size_t before = grapheme_before(caret());
    // At the start of the text there is nothing before the caret, and returning here avoids a
    // Changed event for no change.
    if (before == caret()) return;
    // Selecting the cluster before the caret lets replace_range treat this case like a backspace
    // over a selection.
    extend_to(before, cx);
  }
  replace_range(std::nullopt, "", cx);
}

void TextInput::delete_forward(kiln::Context<TextInput>& cx) {
  if (selection.empty()) {
    size_t after = grapheme_after(caret());
    // The mirror of backspace: at the end of the text nothing happens and no event goes out.
    if (after == caret()) return;
    extend_to(after, cx);
  }
  replace_range(std::nullopt, "", cx);
}

void TextInput::copy(kiln::Context<TextInput>& cx) {
  // A masked text (a key, a password) never leaves through the clipboard.
  if (selection.empty() || masked) return;
  cx.app().platform().write_to_clipboard(
      kiln::ClipboardItem::text(text.substr(selection.start, selection.end - selection.start)));
}

void TextInput::cut(kiln::Context<TextInput>& cx) {
  // copy has the same check, but its early return would not stop the removal below: a masked text
  // would be deleted without reaching the clipboard. In a read-only input the copy still happens
  // and replace_range then leaves the text as it is.
  if (selection.empty() || masked) return;
  copy(cx);
  replace_range(std::nullopt, "", cx);
}

void TextInput::paste(kiln::Context<TextInput>& cx) {
  auto item = cx.app().platform().read_from_clipboard();
  if (!item) return;
  auto pasted = item->text();
  if (!pasted) return;
  // The text is drawn as one line, so line feeds become spaces: "a\nb" is pasted as "a b".
  std::replace(pasted->begin(), pasted->end(), '\n', ' ');
  replace_range(std::nullopt, *pasted, cx);
}

// ---- platform requests

std::optional<kiln::Utf16Selection> TextInput::selected_text_range(bool, kiln::Window&,
                                                                   kiln::Context<TextInput>&) {
  // start <= end holds whatever the direction, so the flag has to say separately that the caret is
  // at the start.
  return kiln::Utf16Selection{{to_utf16(selection.start), to_utf16(selection.end)},
                              selection_backward};
}

std::optional<kiln::Utf16Range> TextInput::marked_text_range(kiln::Window&,
                                                             kiln::Context<TextInput>&) {
  if (!composition) return std::nullopt;
  return kiln::Utf16Range{to_utf16(composition->start), to_utf16(composition->end)};
}

std::optional<std::string> TextInput::text_for_range(kiln::Utf16Range range,
                                                     std::optional<kiln::Utf16Range>& adjusted,
                                                     kiln::Window&, kiln::Context<TextInput>&) {
  Selection r = clamp_range({from_utf16(range.start), from_utf16(range.end)});
  // Clamping and rounding to whole characters can move the ends, so the range really used is
  // reported back.
  adjusted = kiln::Utf16Range{to_utf16(r.start), to_utf16(r.end)};
  // The input method sees what is shown: stars for a masked text.
  if (masked) return std::string(r.end - r.start, '*');
  return text.substr(r.start, r.end - r.start);
}

void TextInput::replace_text_in_range(std::optional<kiln::Utf16Range> range,
                                      std::string_view new_text, kiln::Window&,
                                      kiln::Context<TextInput>& cx) {
  replace_range(range, new_text, cx);
}

void TextInput::replace_and_mark_text_in_range(std::optional<kiln::Utf16Range> range,
                                               std::string_view new_text,
                                               std::optional<kiln::Utf16Range> selected,
                                               kiln::Window&, kiln::Context<TextInput>& cx) {
  // Puts provisional text in place as replace_range does, but keeps it marked, so that the next
  // call without a range replaces it again.
  if (read_only) return;
  Selection target = range         ? Selection{from_utf16(range->start), from_utf16(range->end)}
                     : composition ? *composition
                                   : selection;
  target = clamp_range(target);
  size_t n = splice(target, new_text);
  // When nothing was inserted, because the new text is empty or max_chars leaves no room, the
  // composition ends instead of keeping an empty range.
  if (n > 0)
    composition = Selection{target.start, target.start + n};
  else
    composition.reset();
  if (selected) {
    kiln::Utf16Range sel = selected->start <= selected->end
                               ? *selected
                               : kiln::Utf16Range{selected->end, selected->start};
    // `selected` counts from the start of the inserted text, in UTF-16 units. For "にほん" put in
    // after "ab ", base is 3 and m is 3; a caret at 1 becomes unit 4, which is byte 6. Limiting to
    // m keeps the selection inside the inserted part when splice has cut it short.
    size_t base = to_utf16(target.start);
    size_t m = to_utf16(target.start + n) - base;
    selection = clamp_range(
        {from_utf16(base + std::min(m, sel.start)), from_utf16(base + std::min(m, sel.end))});
  } else {
    selection = {target.start + n, target.start + n};
  }
  selection_backward = false;
  cx.emit(TextInputEvent::Changed);
  cx.notify();
}

void TextInput::unmark_text(kiln::Window&, kiln::Context<TextInput>& cx) {
  // The composed text stays in place as ordinary text; only its mark goes.
  composition.reset();
  cx.notify();
}

const kiln::ShapedLine* TextInput::current_line() const {
  // An edit since the last paint makes the line's positions wrong for the present text, so the
  // answer is null until the next paint. shaped_from holds the real text, so this works for stars
  // and placeholder too.
  if (!painted_->line || painted_->shaped_from != text) return nullptr;
  return painted_->line.get();
}

std::optional<kiln::Bounds> TextInput::bounds_for_range(kiln::Utf16Range range,
                                                        kiln::Bounds element, kiln::Window&,
                                                        kiln::Context<TextInput>&) {
  const kiln::ShapedLine* line = current_line();
  if (!line) return std::nullopt;
  Selection r = clamp_range({from_utf16(range.start), from_utf16(range.end)});
  // For an empty text the painted line is the placeholder, so positions are not taken from it.
  float x0 = text.empty() ? 0 : line->x_for_index(r.start);
  float x1 = text.empty() ? 0 : line->x_for_index(r.end);
  return kiln::Bounds::from_corners({element.left() + x0, element.top()},
                                    {element.left() + x1, element.bottom()});
}

std::vector<kiln::Bounds> TextInput::rects_for_range(kiln::Utf16Range range, kiln::Bounds element,
                                                     kiln::Window& window,
                                                     kiln::Context<TextInput>& cx) {
  // There is a single line, so one rectangle at most covers the range.
  if (auto b = bounds_for_range(range, element, window, cx)) return {*b};
  return {};
}

void TextInput::insert_clipboard_item(const kiln::ClipboardItem& item,
                                      kiln::Context<TextInput>& cx) {
  if (auto t = item.text()) replace_range(std::nullopt, *t, cx);
}

std::optional<size_t> TextInput::character_index_for_point(kiln::Point point, kiln::Window&,
                                                           kiln::Context<TextInput>&) {
  const kiln::ShapedLine* line = current_line();
  auto bounds = painted_->bounds;
  if (!line || !bounds || !bounds->contains(point)) return std::nullopt;
  // A masked line has one star for each byte, so the index found can fall inside a character;
  // clamp_offset moves it back to the first byte.
  return to_utf16(clamp_offset(line->closest_index_for_x(point.x - bounds->left())));
}

size_t TextInput::offset_at_point(kiln::Point point) const {
  auto bounds = painted_->bounds;
  // With an empty text the line on screen is the placeholder, and an index into it would mean
  // nothing for the text.
  if (text.empty() || !bounds || !painted_->line) return 0;
  // Above the box means the start and below it the end, whatever the horizontal position.
  if (point.y < bounds->top()) return 0;
  if (point.y > bounds->bottom()) return text.size();
  // The line may be from an older text: the caller clamps what this gives.
  return clamp_offset(painted_->line->closest_index_for_x(point.x - bounds->left()));
}

// ---- mouse

void TextInput::mouse_down(const kiln::MouseDownEvent& e, kiln::Context<TextInput>& cx) {
  // mouse_move extends the selection only while this is set; the mouse-up listeners in render
  // clear it.
  dragging = true;
  if (e.click_count >= 2) {
    collapse_to(0, cx);
    extend_to(text.size(), cx);
  } else if (e.modifiers.shift) {
    // Shift keeps the anchor and moves only the caret end; a plain click moves both.
    extend_to(offset_at_point(e.position), cx);
  } else {
    collapse_to(offset_at_point(e.position), cx);
  }
}

void TextInput::mouse_move(const kiln::MouseMoveEvent& e, kiln::Context<TextInput>& cx) {
  // kiln hands every move to the listener; only moves over the box extend the selection.
  auto bounds = painted_->bounds;
  if (dragging && bounds && bounds->contains(e.position))
    extend_to(offset_at_point(e.position), cx);
}

// ---- drawing

std::string TextInput::shown_text() const {
  if (text.empty()) return placeholder;
  // One star for each byte, not each character, so byte offsets into the text also fit the shown
  // string. InputLine::prepaint makes the same choice on its own, so the two must change together.
  return masked ? std::string(text.size(), '*') : text;
}

namespace {

// The single line of a TextInput: shaped in prepaint (caret or selection rectangle), painted
// with the focused input registered as the window's text-input handler.
class InputLine final : public kiln::Element {
 public:
  InputLine(kiln::WeakEntity<TextInput> input, std::shared_ptr<TextInput::Painted> painted)
      : input_(std::move(input)), painted_(std::move(painted)) {}

  kiln::LayoutId request_layout(kiln::Window& window, kiln::App&) override {
    // The inherited text style is in force here (prepaint has none of its own).
    style_ = window.text_style();
    kiln::Style s;
    s.width = kiln::relative(1);
    s.height = kiln::px(style_.line_height_px(window.rem_size()));
    return window.layout_engine().request_layout(s, {});
  }

  void prepaint(kiln::Bounds bounds, kiln::Window& window, kiln::App& app) override {
    auto entity = input_.upgrade();
    // With the input gone, a new element's line_ stays null and paint draws nothing.
    if (!entity) return;
    const TextInput& in = entity->read(app);
    const kiln::TextStyle& style = style_;
    bool empty = in.text.empty();
    std::string shown = empty       ? in.placeholder
                        : in.masked ? std::string(in.text.size(), '*')
                                    : in.text;
    kiln::Rgba colour = empty ? kPlaceholderColour : style.color;
    kiln::Font font{style.font_family, style.font_weight, style.italic};
    std::vector<kiln::TextRun> runs;
    auto add = [&](size_t len, bool underline) {
      if (len > 0) runs.push_back({len, font, colour, underline});
    };
    if (in.composition && !empty) {
      // The runs must add up to the length of the shown string. A composition of {3, 9} in 12
      // bytes gives 3 plain, 6 underlined and 3 plain; the limits keep the unsigned lengths from
      // wrapping.
      size_t a = std::min(in.composition->start, shown.size());
      size_t b = std::min(std::max(in.composition->end, a), shown.size());
      add(a, false);
      add(b - a, true);
      add(shown.size() - b, false);
    } else {
      add(shown.size(), false);
    }
    line_ = window.text_system().shape_line(shown, style.font_size, runs);
    // The real text and not the shown one, as current_line compares it with the input's text.
    shaped_from_ = in.text;
    line_height_ = style.line_height_px(window.rem_size());
    colour_ = colour;
    focus_ = in.focus;
    rect_.reset();
    selection_ = !in.selection.empty();
    auto x = [&](size_t offset) { return empty ? 0.0f : line_->x_for_index(offset); };
    if (!selection_) {
      // The caret bar stops 1 short of the line at top and bottom: 18 high in a line of 20. A
      // selection uses the full height.
      rect_ = kiln::Bounds{{bounds.left() + x(in.caret()), bounds.top() + 1},
                           {kCaretWidth, bounds.size.height - 2}};
    } else {
      rect_ = kiln::Bounds::from_corners({bounds.left() + x(in.selection.start), bounds.top()},
                                         {bounds.left() + x(in.selection.end), bounds.bottom()});
    }
  }

  void paint(kiln::Bounds bounds, kiln::Window& window, kiln::App& app) override {
    if (!line_) return;
    bool focused = focus_.is_focused(window);
    if (focused) {
      // Registered anew in each paint while focused, with the bounds of this paint.
      window.handle_input(focus_, std::make_unique<kiln::ElementInputHandler<TextInput>>(
                                      app, window.id(), input_, bounds));
      // Painted before the text so that the glyphs lie on top of it; the caret is painted after
      // the text.
      if (selection_ && rect_)
        window.paint_quad(kiln::fill_quad(*rect_, kiln::hsla(0.6f, 0.9f, 0.6f, 0.35f)));
    }
    kiln::TextLayout layout;
    layout.lines.push_back(line_);
    layout.line_height = line_height_;
    layout.size = {line_->width, line_height_};
    window.paint_text(layout, bounds.origin, colour_, line_->text);
    if (focused && !selection_ && rect_) window.paint_quad(kiln::fill_quad(*rect_, kCaretColour));
    // Published even without focus, because the click that comes next needs the line and bounds to
    // find its offset.
    painted_->line = line_;
    painted_->shaped_from = shaped_from_;
    painted_->bounds = bounds;
  }

 private:
  kiln::WeakEntity<TextInput> input_;
  // Shared with the TextInput, so what was painted can be read after this element is gone.
  std::shared_ptr<TextInput::Painted> painted_;
  kiln::TextStyle style_;
  std::shared_ptr<const kiln::ShapedLine> line_;
  std::string shaped_from_;
  kiln::Pixels line_height_ = 0;
  kiln::Rgba colour_;
  kiln::FocusHandle focus_;
  // The caret bar or the selection box, as selection_ tells.
  std::optional<kiln::Bounds> rect_;
  bool selection_ = false;
};

}  // namespace

kiln::AnyElement TextInput::render(kiln::Window&, kiln::Context<TextInput>& cx) {
  using kiln::MouseButton;
  // The listener captures only the method pointer by value; cx is used just while render runs, so
  // no listener holds a reference to it.
  auto act = [&cx](void (TextInput::*fn)(kiln::Context<TextInput>&)) {
    return cx.listener([fn](TextInput& in, const auto&, kiln::Window&,
                            kiln::Context<TextInput>& c) { (in.*fn)(c); });
  };
  // Submit and Cancel leave the text alone and only tell the subscribers.
  auto emit = [&cx](TextInputEvent ev) {
    return cx.listener(
        [ev](TextInput&, const auto&, kiln::Window&, kiln::Context<TextInput>& c) { c.emit(ev); });
  };
  // The release is listened for both inside and outside the box. Without the second, a drag let go
  // elsewhere would leave `dragging` set, and moving back over the box would extend the selection
  // with no button held.
  return kiln::div()
      .flex()
      .flex_1()
      .items_center()
      .overflow_hidden()
      .key_context("TextInput")
      .track_focus(focus)
      .cursor(kiln::CursorStyle::IBeam)
      .on_action<Left>(act(&TextInput::left))
      .on_action<Right>(act(&TextInput::right))
      .on_action<SelectLeft>(act(&TextInput::select_left))
      .on_action<SelectRight>(act(&TextInput::select_right))
      .on_action<SelectAll>(act(&TextInput::select_all))
      .on_action<Home>(act(&TextInput::home))
      .on_action<End>(act(&TextInput::end))
      .on_action<Backspace>(act(&TextInput::backspace))
      .on_action<Delete>(act(&TextInput::delete_forward))
      .on_action<Cut>(act(&TextInput::cut))
      .on_action<Copy>(act(&TextInput::copy))
      .on_action<Paste>(act(&TextInput::paste))
      .on_action<Submit>(emit(TextInputEvent::Submit))
      .on_action<Cancel>(emit(TextInputEvent::Cancel))
      .on_mouse_down(MouseButton::Left,
                     cx.listener([](TextInput& in, const kiln::MouseDownEvent& e, kiln::Window&,
                                    kiln::Context<TextInput>& c) { in.mouse_down(e, c); }))
      .on_mouse_up(MouseButton::Left,
                   cx.listener([](TextInput& in, const kiln::MouseUpEvent&, kiln::Window&,
                                  kiln::Context<TextInput>&) { in.dragging = false; }))
      .on_mouse_up_out(MouseButton::Left,
                       cx.listener([](TextInput& in, const kiln::MouseUpEvent&, kiln::Window&,
                                      kiln::Context<TextInput>&) { in.dragging = false; }))
      .on_mouse_move(cx.listener([](TextInput& in, const kiln::MouseMoveEvent& e, kiln::Window&,
                                    kiln::Context<TextInput>& c) { in.mouse_move(e, c); }))
      .child(InputLine(cx.weak_entity(), painted_));
}

// ---- owner operations

void set_input_text(const kiln::Entity<TextInput>& input, kiln::App& app, std::string_view text) {
  input.update(app, [&](TextInput& in, kiln::Context<TextInput>& cx) {
    in.set_text(std::string(text), cx);
  });
}

void clear_input(const kiln::Entity<TextInput>& input, kiln::App& app) {
  input.update(app, [](TextInput& in, kiln::Context<TextInput>& cx) {
    // A read-only input keeps its text. As with set_text, no Changed event goes out.
    if (in.read_only) return;
    in.text.clear();
    in.composition.reset();
    in.selection = {0, 0};
    in.selection_backward = false;
    cx.notify();
  });
}

void clear_and_focus_input(const kiln::Entity<TextInput>& input, kiln::Window& window,
                           kiln::App& app) {
  // The focus moves even when a read-only input has kept its text.
  clear_input(input, app);
  focus_input(input, window, app);
}

void focus_input(const kiln::Entity<TextInput>& input, kiln::Window& window, kiln::App& app) {
  input.read(app).focus.focus(window);
}

void set_read_only(const kiln::Entity<TextInput>& input, kiln::App& app, bool read_only) {
  input.update(app, [&](TextInput& in, kiln::Context<TextInput>& cx) {
    // This blocks edits, including set_text and clear_input; moving the caret, selecting and
    // copying still work.
    in.read_only = read_only;
    cx.notify();
  });
}

std::string trimmed_text(const kiln::Entity<TextInput>& input, kiln::App& app) {
  // Works on what the input holds without changing it, so the surrounding white space stays in the
  // box.
  return trim_white_space(input.read(app).text);
}

}  // namespace fenla_desktop::text_input
