// Key contexts, binding context predicates, key bindings and the keymap that matches typed
// keystrokes against them. Main thread only.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async.h"
#include "base/error.h"
#include "kiln/action.h"
#include "kiln/keystroke.h"

namespace kiln {

// What one element of the focus path declares: identifiers ("Editor") and key=value entries
// ("os=macos").
class KeyContext {
 public:
  KeyContext() = default;
  // Parses "Editor mode=full": identifiers and key=value entries separated by spaces.
  static base::Result<KeyContext> parse(std::string_view source);
  // The framework's default entries: "os=macos".
  static KeyContext new_with_defaults();

  KeyContext& add(std::string identifier);
  KeyContext& set(std::string key, std::string value);
  // Appends the other's entries.
  void extend(const KeyContext& other);

  bool contains(std::string_view identifier) const;
  std::optional<std::string_view> get(std::string_view key) const;
  bool empty() const { return entries_.empty(); }
  bool operator==(const KeyContext&) const = default;

 private:
  struct Entry {
    std::string key;
    std::optional<std::string> value;  // none: a plain identifier
    bool operator==(const Entry&) const = default;
  };
  std::vector<Entry> entries_;
};

// A condition on the context stack (outermost first): `A`, `a == b`, `a != b`, `!P`, `P && Q`,
// `P || Q`, `P > Q` (Q holds here and P in some ancestor), and parentheses.
class KeyBindingContextPredicate {
 public:
  enum class Kind : uint8_t { Identifier, Equal, NotEqual, Not, And, Or, Child };

  static base::Result<KeyBindingContextPredicate> parse(std::string_view source);
  static KeyBindingContextPredicate identifier(std::string name);
  static KeyBindingContextPredicate equal(std::string key, std::string value);
  static KeyBindingContextPredicate not_equal(std::string key, std::string value);
  static KeyBindingContextPredicate negate(KeyBindingContextPredicate p);
  static KeyBindingContextPredicate both(KeyBindingContextPredicate a,
                                         KeyBindingContextPredicate b);
  static KeyBindingContextPredicate either(KeyBindingContextPredicate a,
                                           KeyBindingContextPredicate b);
  static KeyBindingContextPredicate child(KeyBindingContextPredicate parent,
                                          KeyBindingContextPredicate child);

  // Whether the predicate holds for the innermost context of `stack` (with its ancestors for
  // `>`). An empty stack satisfies only negations.
  bool eval(std::span<const KeyContext> stack) const;

  // The length of the longest prefix of `stack` for which the predicate holds, or none. Longer
  // means the binding belongs to a deeper element of the focus path.
  std::optional<size_t> depth_of(std::span<const KeyContext> stack) const;

  // Conservative: true only when this predicate surely holds wherever `other` holds.
  bool covers(const KeyBindingContextPredicate& other) const;

  Kind kind() const { return kind_; }
  std::string to_string() const;
  bool operator==(const KeyBindingContextPredicate& other) const;

 private:
  static KeyBindingContextPredicate binary(Kind kind, KeyBindingContextPredicate a,
                                           KeyBindingContextPredicate b);
  Kind kind_ = Kind::Identifier;
  std::string a_, b_;                                               // identifier, or key and value
  std::shared_ptr<const KeyBindingContextPredicate> left_, right_;  // operands
};

// A keystroke sequence bound to an action, optionally only within a context.
class KeyBinding {
 public:
  // Parses the keystrokes and the context; an error names the part that is wrong.
  static base::Result<KeyBinding> make(std::string_view keystrokes, ActionPtr action,
                                       std::optional<std::string_view> context = std::nullopt);
  // As make(), for bindings written in code: a malformed binding is a fatal error.
  KeyBinding(std::string_view keystrokes, ActionPtr action,
             std::optional<std::string_view> context = std::nullopt);
  template <class A>
  requires std::derived_from<A, Action> KeyBinding(
      std::string_view keystrokes, A action, std::optional<std::string_view> context = std::nullopt)
      : KeyBinding(keystrokes, make_action<A>(std::move(action)), context) {}

  const std::vector<Keystroke>& keystrokes() const { return keystrokes_; }
  const Action& action() const { return *action_; }
  const ActionPtr& action_ptr() const { return action_; }
  const std::optional<KeyBindingContextPredicate>& predicate() const { return predicate_; }

  // Whether the typed `input` is the whole sequence (Full), a strict prefix of it (Partial),
  // or neither.
  enum class Match : uint8_t { None, Partial, Full };
  Match match(std::span<const Keystroke> input) const;

 private:
  KeyBinding() = default;
  std::vector<Keystroke> keystrokes_;
  ActionPtr action_;
  std::optional<KeyBindingContextPredicate> predicate_;
};

// What typed keystrokes mean in a context stack.
struct KeyMatch {
  // The actions bound to the keystrokes, the one to dispatch first; later ones are fallbacks
  // for when a handler leaves the action unhandled.
  std::vector<ActionPtr> actions;
  // A longer binding in force starts with these keystrokes and sits at least as deep in the
  // focus path as `actions`: the keystrokes wait for the rest of the sequence.
  bool pending = false;
  // What an abandoned pending sequence binds by itself (a shorter binding that waited for the
  // longer one); dispatch it before `actions`.
  std::vector<ActionPtr> interrupted;
};

class Keymap {
 public:
  // Appended after the existing bindings: later bindings win over earlier ones in the same
  // context.
  void add_bindings(std::vector<KeyBinding> bindings);
  void clear();
  const std::vector<KeyBinding>& bindings() const { return bindings_; }

  // The binding at `index` when it binds `action` and no later NoAction or Unbind binding of
  // the same keystrokes takes it out of force.
  const KeyBinding* binding_in_force(size_t index, const Action& action) const;
  // The bindings in force for `action`, in keymap order.
  std::vector<const KeyBinding*> bindings_for_action(const Action& action) const;
  // The binding a menu item shows for `action`: the first in force whose context holds in
  // `context_stack` (or that has none), else the first in force.
  const KeyBinding* binding_to_display(const Action& action,
                                       std::span<const KeyContext> context_stack) const;

  // Matches `input` (the pending keystrokes and the new one) in the focus path's context stack.
  // The binding whose context matches deepest wins, the later among equals; a NoAction binding
  // hides the bindings of the same keystrokes below it, an Unbind those of its action.
  KeyMatch bindings_for_input(std::span<const Keystroke> input,
                              std::span<const KeyContext> context_stack) const;

 private:
  std::vector<KeyBinding> bindings_;
};

// Holds the keystrokes of an unfinished multi-stroke binding. A sequence is given up when the
// next keystroke comes kTimeout (virtual clock) or more after the last one.
class KeystrokeMatcher {
 public:
  static constexpr base::async::Duration kTimeout = std::chrono::seconds(1);

  // Feeds one typed keystroke. Answers the actions to dispatch now (possibly none while a
  // sequence is pending).
  KeyMatch push(const Keymap& keymap, const Keystroke& typed,
                std::span<const KeyContext> context_stack);
  // Gives the pending sequence up when kTimeout has passed since its last keystroke; answers
  // what its keystrokes bind on their own (the shorter binding that was waiting).
  std::vector<ActionPtr> flush_if_expired();
  // Drops the pending sequence (focus moved, window deactivated).
  void clear();

  const std::vector<Keystroke>& pending() const { return pending_; }
  std::optional<base::async::Instant> pending_since() const { return last_at_; }

 private:
  std::vector<Keystroke> pending_;
  std::vector<ActionPtr> waiting_;  // what the pending keystrokes bind by themselves
  std::optional<base::async::Instant> last_at_;
};

}  // namespace kiln
