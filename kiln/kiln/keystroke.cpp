/*
 * Turns binding notation into keystrokes and back, and decides whether a typed key triggers a
 * bound one. A sequence is first cut into words on spaces, then each word loses its modifier names
 * from the left until the key remains. The form for typed input builds on the same parser and adds
 * the text a key press would produce. Failures come back as errors that quote the offending
 * keystroke, and the first bad word ends the parse of a sequence.
 */
#include "kiln/keystroke.h"

#include <fmt/format.h>

namespace kiln {

// For each modifier, either it is held here or the other side does not ask for it; with nothing
// held in `o` the answer is therefore true.
bool Modifiers::is_superset_of(const Modifiers& o) const {
  return (control || !o.control) && (alt || !o.alt) && (shift || !o.shift) &&
         (platform || !o.platform) && (function || !o.function);
}

namespace {

// Sets the flag a modifier name stands for; false for a name that is no modifier.
bool apply_modifier(std::string_view name, Modifiers& m) {
  bool* flag = nullptr;
  if (name == "ctrl" || name == "control")
    flag = &m.control;
  else if (name == "alt" || name == "option")
    flag = &m.alt;
  else if (name == "shift")
    flag = &m.shift;
  else if (name == "cmd" || name == "platform")
    flag = &m.platform;
  else if (name == "fn" || name == "function")
    flag = &m.function;
  if (!flag) return false;
  *flag = true;
  return true;
}

}  // namespace

base::Result<Keystroke> Keystroke::parse(std::string_view source) {
  if (source.empty()) return base::Error("empty keystroke");
  Keystroke ks;
  std::string_view rest = source;
  // Everything before the last "-" that is followed by a key is a modifier; a trailing "-"
  // (as in "cmd--") is the key itself.
  for (;;) {
    size_t dash = rest.find('-');
    // The loop ends when no dash is left, when the rest starts with a dash (the "-" of "cmd--"),
    // or when the only dash left closes the word, which is rejected below.
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) break;
    std::string_view name = rest.substr(0, dash);
    Modifiers before = ks.modifiers;
    if (!apply_modifier(name, ks.modifiers)) {
      return base::Error(fmt::format("unknown modifier \"{}\" in keystroke \"{}\"", name, source));
    }
    // Flags are compared, not names, so aliases count as repeats too: "ctrl-control-a" sets one
    // flag twice and fails.
    if (before == ks.modifiers) {
      return base::Error(
          fmt::format("modifier \"{}\" given twice in keystroke \"{}\"", name, source));
    }
    rest.remove_prefix(dash + 1);
  }
  if (rest.empty()) return base::Error(fmt::format("keystroke \"{}\" has no key", source));
  // Catches "cmd-", where the loop stopped before taking "cmd" as a modifier. A lone "-" has size
  // 1 and passes as a key.
  if (rest.size() > 1 && rest.back() == '-') {
    return base::Error(fmt::format("keystroke \"{}\" has no key", source));
  }
  ks.key = std::string(rest);
  return ks;
}

base::Result<Keystroke> Keystroke::typed(std::string_view notation) {
  // A successful parse never yields an empty key, which the reads of `key[0]` below rely on.
  Keystroke ks = TRY(parse(notation));
  // Space, return and tab type their character whatever else is held.
  if (ks.key == "space") {
    ks.key_char = " ";
  } else if (ks.key == "enter") {
    ks.key_char = "\n";
  } else if (ks.key == "tab") {
    if (!ks.modifiers.shift) ks.key_char = "\t";
  } else if (ks.modifiers.control || ks.modifiers.platform || ks.modifiers.function) {
    return ks;
  } else if (ks.key.size() == 1 || static_cast<unsigned char>(ks.key[0]) >= 0x80) {
    // One character (possibly multi-byte); word-named keys type nothing.
    ks.key_char = ks.key;
    if (ks.modifiers.shift && ks.key.size() == 1 && ks.key[0] >= 'a' && ks.key[0] <= 'z') {
      (*ks.key_char)[0] = char(ks.key[0] - 'a' + 'A');
    }
  }
  return ks;
}

std::string Keystroke::unparse() const {
  std::string out;
  if (modifiers.control) out += "ctrl-";
  if (modifiers.alt) out += "alt-";
  if (modifiers.shift) out += "shift-";
  if (modifiers.platform) out += "cmd-";
  if (modifiers.function) out += "fn-";
  out += key;
  return out;
}

// `key_char` is left out on purpose: bindings come from parse(), which never sets it, so comparing
// whole keystrokes would fail for typed characters.
bool Keystroke::should_match(const Keystroke& typed) const {
  return modifiers == typed.modifiers && key == typed.key;
}

// The views point into `source`, so they are valid only as long as its characters are.
std::vector<std::string_view> split_on_spaces(std::string_view source) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < source.size()) {
    if (source[i] == ' ') {
      ++i;
      continue;
    }
    size_t end = source.find(' ', i);
    if (end == std::string_view::npos) end = source.size();
    out.push_back(source.substr(i, end - i));
    i = end;
  }
  return out;
}

base::Result<std::vector<Keystroke>> parse_keystrokes(std::string_view source) {
  std::vector<Keystroke> out;
  for (auto word : split_on_spaces(source)) out.push_back(TRY(Keystroke::parse(word)));
  // Reached for an empty source and for one made of spaces alone, so a successful result holds at
  // least one keystroke.
  if (out.empty()) return base::Error("no keystrokes given");
  return out;
}

}  // namespace kiln
