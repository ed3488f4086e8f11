// The application's single-line text field: an entity holding the text, a placeholder, the
// selection and the input method's composition, edited by the "TextInput" key bindings, the
// mouse and the platform's text-input requests. Offsets are UTF-8 byte offsets on character
// boundaries; the limit counts scalar values; the caret steps by grapheme clusters; the platform
// speaks UTF-16. Lives on the main thread (kiln's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "kiln/action.h"
#include "kiln/app.h"
#include "kiln/element.h"
#include "kiln/entity.h"
#include "kiln/focus.h"
#include "kiln/platform.h"
#include "kiln/text.h"

namespace fenla_desktop {
KILN_ACTION(text_input, Left)
KILN_ACTION(text_input, Right)
KILN_ACTION(text_input, SelectLeft)
KILN_ACTION(text_input, SelectRight)
KILN_ACTION(text_input, SelectAll)
KILN_ACTION(text_input, Home)
KILN_ACTION(text_input, End)
KILN_ACTION(text_input, Backspace)
KILN_ACTION(text_input, Delete)
KILN_ACTION(text_input, Cut)
KILN_ACTION(text_input, Copy)
KILN_ACTION(text_input, Paste)
KILN_ACTION(text_input, Submit)
KILN_ACTION(text_input, Cancel)
}  // namespace fenla_desktop

namespace fenla_desktop::text_input {

enum class TextInputEvent : uint8_t { Changed = 0, Submit = 1, Cancel = 2 };

// Byte offsets, start <= end.
struct Selection {
  size_t start = 0;
  size_t end = 0;
  bool empty() const { return start == end; }
  bool operator==(const Selection&) const = default;
};

// Binds the fourteen actions' keys in the "TextInput" context (the shell does it at start).
void bind_keys(kiln::App& app);

class TextInput : public kiln::EventEmitter<TextInputEvent> {
 public:
  // The whole initial text selected, so typing replaces it; the limit does not apply to it.
  TextInput(std::string initial, std::string placeholder, kiln::Context<TextInput>& cx);

  // ---- state (owners read these; `max_chars` and `masked` may be set before storing)
  kiln::FocusHandle focus;
  std::string text;
  std::string placeholder;
  Selection selection;
  bool selection_backward = false;
  std::optional<Selection> composition;
  size_t max_chars = 64;
  bool read_only = false;
  bool dragging = false;
  // Shows one "*" per byte of `text`, so offsets map one to one onto the stars.
  bool masked = false;

  size_t caret() const { return selection_backward ? selection.start : selection.end; }
  // The line of the last paint and the text it was shaped from; the element's bounds then.
  std::shared_ptr<const kiln::ShapedLine> cached_line() const { return painted_->line; }
  std::optional<kiln::Bounds> cached_bounds() const { return painted_->bounds; }

  // ---- owner operations (no events)
  void set_text(std::string text, kiln::Context<TextInput>& cx);

  // ---- editing
  size_t grapheme_before(size_t offset) const;
  size_t grapheme_after(size_t offset) const;
  void collapse_to(size_t offset, kiln::Context<TextInput>& cx);
  void extend_to(size_t offset, kiln::Context<TextInput>& cx);
  // Replaces `range` (clamped and ordered) within the limit; answers the bytes inserted.
  size_t splice(Selection range, std::string_view new_text);
  void replace_range(std::optional<kiln::Utf16Range> range, std::string_view new_text,
                     kiln::Context<TextInput>& cx);
  size_t offset_at_point(kiln::Point point) const;
  size_t to_utf16(size_t byte_offset) const;
  size_t from_utf16(size_t utf16_offset) const;

  // ---- actions
  void left(kiln::Context<TextInput>& cx);
  void right(kiln::Context<TextInput>& cx);
  void select_left(kiln::Context<TextInput>& cx);
  void select_right(kiln::Context<TextInput>& cx);
  void select_all(kiln::Context<TextInput>& cx);
  void home(kiln::Context<TextInput>& cx);
  void end(kiln::Context<TextInput>& cx);
  void backspace(kiln::Context<TextInput>& cx);
  void delete_forward(kiln::Context<TextInput>& cx);
  void cut(kiln::Context<TextInput>& cx);
  void copy(kiln::Context<TextInput>& cx);
  void paste(kiln::Context<TextInput>& cx);

  // ---- the platform's text-input requests (kiln's ElementInputHandler)
  std::optional<kiln::Utf16Selection> selected_text_range(bool, kiln::Window&,
                                                          kiln::Context<TextInput>&);
  std::optional<kiln::Utf16Range> marked_text_range(kiln::Window&, kiln::Context<TextInput>&);
  std::optional<std::string> text_for_range(kiln::Utf16Range range,
                                            std::optional<kiln::Utf16Range>& adjusted,
                                            kiln::Window&, kiln::Context<TextInput>&);
  void replace_text_in_range(std::optional<kiln::Utf16Range> range, std::string_view new_text,
                             kiln::Window&, kiln::Context<TextInput>& cx);
  void replace_and_mark_text_in_range(std::optional<kiln::Utf16Range> range,
                                      std::string_view new_text,
                                      std::optional<kiln::Utf16Range> selected, kiln::Window&,
                                      kiln::Context<TextInput>& cx);
  void unmark_text(kiln::Window&, kiln::Context<TextInput>& cx);
  std::optional<kiln::Bounds> bounds_for_range(kiln::Utf16Range range, kiln::Bounds element,
                                               kiln::Window&, kiln::Context<TextInput>&);
  std::optional<size_t> character_index_for_point(kiln::Point point, kiln::Window&,
                                                  kiln::Context<TextInput>&);
  // The one rectangle of `range` (as bounds_for_range), or none.
  std::vector<kiln::Bounds> rects_for_range(kiln::Utf16Range range, kiln::Bounds element,
                                            kiln::Window& window, kiln::Context<TextInput>& cx);
  // A clipboard item handed over by the platform: its text replaces as typed text does, line
  // feeds kept.
  void insert_clipboard_item(const kiln::ClipboardItem& item, kiln::Context<TextInput>& cx);
  // Sets the selection from a UTF-16 range (also while read-only).
  void select_utf16_range(kiln::Utf16Range range, kiln::Context<TextInput>& cx);
  size_t utf16_length() const { return to_utf16(text.size()); }

  kiln::AnyElement render(kiln::Window& window, kiln::Context<TextInput>& cx);

  // What the last paint left behind; shared with the line element so painting needs no update.
  struct Painted {
    std::shared_ptr<const kiln::ShapedLine> line;
    std::string shaped_from;  // the `text` the line was shaped from
    std::optional<kiln::Bounds> bounds;
  };

 private:
  std::string shown_text() const;
  // A line usable for queries: painted from the current text.
  const kiln::ShapedLine* current_line() const;
  size_t clamp_offset(size_t offset) const;
  Selection clamp_range(Selection range) const;
  void mouse_down(const kiln::MouseDownEvent& e, kiln::Context<TextInput>& cx);
  void mouse_move(const kiln::MouseMoveEvent& e, kiln::Context<TextInput>& cx);

  std::shared_ptr<Painted> painted_ = std::make_shared<Painted>();
};

// Owner operations on the entity.
void set_input_text(const kiln::Entity<TextInput>& input, kiln::App& app, std::string_view text);
void clear_input(const kiln::Entity<TextInput>& input, kiln::App& app);
void clear_and_focus_input(const kiln::Entity<TextInput>& input, kiln::Window& window,
                           kiln::App& app);
void focus_input(const kiln::Entity<TextInput>& input, kiln::Window& window, kiln::App& app);
void set_read_only(const kiln::Entity<TextInput>& input, kiln::App& app, bool read_only);
// The text without leading and trailing Unicode white space.
std::string trimmed_text(const kiln::Entity<TextInput>& input, kiln::App& app);
using base::trim_white_space;

// Counts Unicode scalar values of valid UTF-8.
size_t char_count(std::string_view text);

}  // namespace fenla_desktop::text_input
