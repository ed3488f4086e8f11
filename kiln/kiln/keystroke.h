// Keystrokes and modifier flags, as the platform reports them and as key bindings name them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kiln {

// The five modifier keys; `platform` is command on macOS.
struct Modifiers {
  bool control = false;
  bool alt = false;
  bool shift = false;
  bool platform = false;
  bool function = false;

  static Modifiers none() { return {}; }
  static Modifiers command() { return {.platform = true}; }
  static Modifiers command_shift() { return {.shift = true, .platform = true}; }
  bool any() const { return control || alt || shift || platform || function; }
  // True when `other`'s held keys are all held here too.
  bool is_superset_of(const Modifiers& other) const;
  bool operator==(const Modifiers&) const = default;
};

// One key press: the modifiers, the key (a key name such as "escape" or "left", or the
// character(s) the key types without modifiers) and the text the key types, if any.
struct Keystroke {
  Modifiers modifiers;
  std::string key;
  std::optional<std::string> key_char;

  // Parses one keystroke of the binding notation: modifier names joined to the key by "-",
  // e.g. "cmd-shift-left", "ctrl-a", "cmd--" (the key "-"). Modifier names: "control"/"ctrl",
  // "alt"/"option", "shift", "cmd"/"platform", "fn"/"function".
  static base::Result<Keystroke> parse(std::string_view source);

  // The keystroke a US keyboard reports for `notation`, key character included: "a" types
  // "a", "shift-a" types "A"; "space", "enter" and "tab" type their characters whatever is
  // held (shift-tab types nothing); other named keys, and characters with control, command or
  // function held, type nothing.
  static base::Result<Keystroke> typed(std::string_view notation);

  // The notation form, modifiers in the fixed order ctrl, alt, shift, cmd, fn.
  std::string unparse() const;

  // Whether a typed keystroke triggers this one (as written in a binding): the same modifiers
  // and the same key. The key character plays no part: "shift-a" types "A" but binds as "a".
  bool should_match(const Keystroke& typed) const;

  bool operator==(const Keystroke&) const = default;
};

// The words of `source` between runs of spaces.
std::vector<std::string_view> split_on_spaces(std::string_view source);

// Parses a space-separated sequence of keystrokes ("cmd-k cmd-t").
base::Result<std::vector<Keystroke>> parse_keystrokes(std::string_view source);

}  // namespace kiln
