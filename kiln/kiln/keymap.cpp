/*
 * Decides which actions a keystroke triggers, given a stack of key contexts ordered from outermost
 * to innermost. Condition text is parsed into a predicate tree, and each binding pairs a keystroke
 * sequence with an action and an optional predicate. For typed input the keymap collects the
 * matching bindings, ranks them by context depth and then by how late they were added, and applies
 * the NoAction and Unbind entries among them. The matcher sits on top and keeps state between
 * keystrokes: the unfinished sequence, the actions held back while it may still grow, and the time
 * of the last key.
 */
#include "kiln/keymap.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace kiln {

// ---------------------------------------------------------------------------------------------
// KeyContext

base::Result<KeyContext> KeyContext::parse(std::string_view source) {
  KeyContext cx;
  for (auto word : split_on_spaces(source)) {
    // The split is at the first '=', so `a=b=c` sets `a` to `b=c`, while `=b` and `a=` are errors.
    size_t eq = word.find('=');
    if (eq == std::string_view::npos) {
      cx.add(std::string(word));
    } else if (eq == 0 || eq + 1 == word.size()) {
      return base::Error(fmt::format("malformed key context entry \"{}\"", word));
    } else {
      cx.set(std::string(word.substr(0, eq)), std::string(word.substr(eq + 1)));
    }
  }
  return cx;
}

KeyContext KeyContext::new_with_defaults() {
  KeyContext cx;
  cx.set("os", "macos");
  return cx;
}

KeyContext& KeyContext::add(std::string identifier) {
  // Identifiers behave as a set: adding one twice leaves a single entry.
  if (!contains(identifier)) entries_.push_back({std::move(identifier), std::nullopt});
  return *this;
}

KeyContext& KeyContext::set(std::string key, std::string value) {
  for (auto& e : entries_) {
    // Only entries with a value are replaced, so a plain identifier of the same name stays beside
    // the new pair.
    if (e.value && e.key == key) {
      e.value = std::move(value);
      return *this;
    }
  }
  entries_.push_back({std::move(key), std::move(value)});
  return *this;
}

// Merges the other context into this one; where both set a key, the other's value wins.
void KeyContext::extend(const KeyContext& other) {
  for (const auto& e : other.entries_) {
    if (e.value) {
      set(e.key, *e.value);
    } else {
      add(e.key);
    }
  }
}

// Looks at plain identifiers only: after set("os", "macos"), contains("os") is still false.
bool KeyContext::contains(std::string_view identifier) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return !e.value && e.key == identifier; });
}

// The returned view points into the stored entry, so it must not be used after the context is
// changed or destroyed.
std::optional<std::string_view> KeyContext::get(std::string_view key) const {
  for (const auto& e : entries_) {
    if (e.value && e.key == key) return std::string_view(*e.value);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Predicates

using Predicate = KeyBindingContextPredicate;

Predicate Predicate::identifier(std::string name) {
  Predicate p;
  p.kind_ = Kind::Identifier;
  p.a_ = std::move(name);
  return p;
}

Predicate Predicate::equal(std::string key, std::string value) {
  Predicate p;
  p.kind_ = Kind::Equal;
  p.a_ = std::move(key);
  p.b_ = std::move(value);
  return p;
}

Predicate Predicate::not_equal(std::string key, std::string value) {
  Predicate p = equal(std::move(key), std::move(value));
  p.kind_ = Kind::NotEqual;
  return p;
}

Predicate Predicate::negate(Predicate inner) {
  Predicate p;
  p.kind_ = Kind::Not;
  p.left_ = std::make_shared<const Predicate>(std::move(inner));
  return p;
}

// Children are held as shared pointers to const nodes, so copying a predicate shares its subtrees
// instead of cloning them. Negation fills only the left child; the kinds built here fill both.
Predicate Predicate::binary(Kind kind, Predicate a, Predicate b) {
  Predicate p;
  p.kind_ = kind;
  p.left_ = std::make_shared<const Predicate>(std::move(a));
  p.right_ = std::make_shared<const Predicate>(std::move(b));
  return p;
}

Predicate Predicate::both(Predicate a, Predicate b) {
  return binary(Kind::And, std::move(a), std::move(b));
}
Predicate Predicate::either(Predicate a, Predicate b) {
  return binary(Kind::Or, std::move(a), std::move(b));
}
Predicate Predicate::child(Predicate parent, Predicate child) {
  return binary(Kind::Child, std::move(parent), std::move(child));
}

namespace {

// Recursive descent over: child := or ('>' or)*; or := and ('||' and)*;
// and := unary ('&&' unary)*; unary := '!' unary | primary; primary := '(' child ')' |
// word (('==' | '!=') word)?
class Parser {
 public:
  explicit Parser(std::string_view src) : src_(src) {}

  base::Result<Predicate> parse() {
    auto p = TRY(parse_child());
    skip_space();
    // Leftover text is an error, which is how a single `&` or `=` after a complete term is caught.
    if (pos_ != src_.size()) return fail("unexpected text");
    return p;
  }

 private:
  base::Error fail(std::string_view what) const {
    return base::Error(fmt::format("{} at offset {} of context \"{}\"", what, pos_, src_));
  }
  void skip_space() {
    while (pos_ < src_.size() && std::isspace(static_cast<unsigned char>(src_[pos_]))) ++pos_;
  }
  // Skips leading space even when the token does not follow, so after a failed attempt the
  // position stands at the next visible character or at the end.
  bool eat(std::string_view token) {
    skip_space();
    if (src_.substr(pos_, token.size()) != token) return false;
    pos_ += token.size();
    return true;
  }
  static bool word_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
  }

  // Each binary level loops and folds to the left, so `a > b > c` becomes `(a > b) > c`. This
  // level binds loosest, so `a || b > c` reads as `(a || b) > c`.
  base::Result<Predicate> parse_child() {
    auto left = TRY(parse_or());
    while (eat(">")) {
      auto right = TRY(parse_or());
      left = Predicate::child(std::move(left), std::move(right));
    }
    return left;
  }
  base::Result<Predicate> parse_or() {
    auto left = TRY(parse_and());
    while (eat("||")) {
      auto right = TRY(parse_and());
      left = Predicate::either(std::move(left), std::move(right));
    }
    return left;
  }
  base::Result<Predicate> parse_and() {
    auto left = TRY(parse_unary());
    while (eat("&&")) {
      auto right = TRY(parse_unary());
      left = Predicate::both(std::move(left), std::move(right));
    }
    return left;
  }
  base::Result<Predicate> parse_unary() {
    skip_space();
    // "!=" only follows a word, so a "!" here is a negation.
    if (eat("!")) return Predicate::negate(TRY(parse_unary()));
    if (eat("(")) {
      auto inner = TRY(parse_child());
      if (!eat(")")) return fail("missing \")\"");
      return inner;
    }
    auto word = TRY(parse_word());
    // The comparison is read inside the unary level, so `!a == b` negates the whole comparison `a
    // == b`.
    if (eat("==")) return Predicate::equal(std::move(word), TRY(parse_word()));
    if (eat("!=")) return Predicate::not_equal(std::move(word), TRY(parse_word()));
    return Predicate::identifier(std::move(word));
  }
  base::Result<std::string> parse_word() {
    skip_space();
    size_t start = pos_;
    while (pos_ < src_.size() && word_char(src_[pos_])) ++pos_;
    if (start == pos_) return fail(pos_ == src_.size() ? "unexpected end" : "expected a name");
    return std::string(src_.substr(start, pos_ - start));
  }

  std::string_view src_;
  size_t pos_ = 0;
};

}  // namespace

base::Result<Predicate> Predicate::parse(std::string_view source) { return Parser(source).parse(); }

// Tests the predicate with the last context of the stack as the current one; the outer contexts
// matter only to `>`.
bool Predicate::eval(std::span<const KeyContext> stack) const {
  // With no context nothing holds, not even a negation; this also keeps back() valid.
  if (stack.empty()) return false;
  const KeyContext& cx = stack.back();
  switch (kind_) {
    case Kind::Identifier:
      return cx.contains(a_);
    case Kind::Equal:
      return cx.get(a_) == std::optional<std::string_view>(b_);
    case Kind::NotEqual:
      // A missing key counts as different, so `mode != full` holds in a context that has no
      // `mode`.
      return cx.get(a_) != std::optional<std::string_view>(b_);
    case Kind::Not:
      return !left_->eval(stack);
    case Kind::And:
      return left_->eval(stack) && right_->eval(stack);
    case Kind::Or:
      return left_->eval(stack) || right_->eval(stack);
    case Kind::Child:
      if (!right_->eval(stack)) return false;
      // The right side must hold at the innermost context, then the left is tried on every shorter
      // non-empty prefix, nearest ancestor first. The ancestor need not be the direct parent: with
      // the stack [A, B, C], `A > C` holds through the prefix [A].
      for (size_t n = stack.size() - 1; n > 0; --n) {
        if (left_->eval(stack.first(n))) return true;
      }
      return false;
  }
  return false;
}

// Finds the longest prefix of the stack on which the predicate holds and returns its length. With
// [Workspace, Editor], `Editor` gives 2 and `Workspace` gives 1. The result is at least 1, which
// leaves 0 free for bindings without a condition.
std::optional<size_t> Predicate::depth_of(std::span<const KeyContext> stack) const {
  for (size_t n = stack.size(); n > 0; --n) {
    if (eval(stack.first(n))) return n;
  }
  return std::nullopt;
}

// True when this predicate can be shown to hold wherever the other does. False means only that no
// rule proved it: `k != v` and `!(k == v)` are equivalent, yet neither covers the other here.
bool Predicate::covers(const Predicate& other) const {
  if (*this == other) return true;
  // Each rule below is sound on its own; any one of them suffices.
  if (kind_ == Kind::Or && (left_->covers(other) || right_->covers(other))) return true;
  if (kind_ == Kind::And && left_->covers(other) && right_->covers(other)) return true;
  // One covered half is enough because the other side demands both: `Editor` covers `Editor &&
  // mode == full`.
  if (other.kind_ == Kind::And && (covers(*other.left_) || covers(*other.right_))) return true;
  if (other.kind_ == Kind::Or && covers(*other.left_) && covers(*other.right_)) return true;
  if (other.kind_ == Kind::Child) {
    // `P > Q` holds only where Q holds on the same stack.
    if (covers(*other.right_)) return true;
    if (kind_ == Kind::Child && left_->covers(*other.left_) && right_->covers(*other.right_)) {
      return true;
    }
  }
  // Negation reverses the direction: `!a` covers `!b` when `b` covers `a`.
  if (kind_ == Kind::Not && other.kind_ == Kind::Not && other.left_->covers(*left_)) return true;
  // `k != v` holds wherever `k == w` does for another w.
  if (kind_ == Kind::NotEqual && other.kind_ == Kind::Equal && a_ == other.a_ && b_ != other.b_) {
    return true;
  }
  return false;
}

// Binary forms get parentheses and comparisons do not need them, so parsing the text of a parsed
// predicate gives back an equal tree.
std::string Predicate::to_string() const {
  switch (kind_) {
    case Kind::Identifier:
      return a_;
    case Kind::Equal:
      return a_ + " == " + b_;
    case Kind::NotEqual:
      return a_ + " != " + b_;
    case Kind::Not:
      return "!" + left_->to_string();
    case Kind::And:
      return "(" + left_->to_string() + " && " + right_->to_string() + ")";
    case Kind::Or:
      return "(" + left_->to_string() + " || " + right_->to_string() + ")";
    case Kind::Child:
      return "(" + left_->to_string() + " > " + right_->to_string() + ")";
  }
  return {};
}

// Compares trees by structure, following the child pointers. `a && b` and `b && a` are unequal,
// although each covers the other.
bool Predicate::operator==(const Predicate& o) const {
  if (kind_ != o.kind_ || a_ != o.a_ || b_ != o.b_) return false;
  auto same = [](const auto& x, const auto& y) { return (!x && !y) || (x && y && *x == *y); };
  return same(left_, o.left_) && same(right_, o.right_);
}

// ---------------------------------------------------------------------------------------------
// Bindings

base::Result<KeyBinding> KeyBinding::make(std::string_view keystrokes, ActionPtr action,
                                          std::optional<std::string_view> context) {
  KeyBinding b;
  b.keystrokes_ = TRY(parse_keystrokes(keystrokes));
  // An empty context string means no condition, the same as passing none.
  if (context && !context->empty()) b.predicate_ = TRY(Predicate::parse(*context));
  // A null action is refused here, so a binding that was made successfully can have its action
  // dereferenced.
  if (!action) return base::Error(fmt::format("binding \"{}\" has no action", keystrokes));
  b.action_ = std::move(action);
  return b;
}

// Ends the process on invalid input; callers that must survive a bad binding use make() and check
// its result.
KeyBinding::KeyBinding(std::string_view keystrokes, ActionPtr action,
                       std::optional<std::string_view> context) {
  auto made = make(keystrokes, std::move(action), context);
  if (!made.ok()) {
    std::fprintf(stderr, "invalid key binding: %s\n", made.error().to_string().c_str());
    std::abort();
  }
  *this = std::move(made).value();
}

// Partial means that the input is a proper prefix. For a binding on A B, typing A is Partial, A B
// is Full, and A B C or B is None.
KeyBinding::Match KeyBinding::match(std::span<const Keystroke> input) const {
  if (input.empty() || input.size() > keystrokes_.size()) return Match::None;
  for (size_t i = 0; i < input.size(); ++i) {
    if (!keystrokes_[i].should_match(input[i])) return Match::None;
  }
  return input.size() == keystrokes_.size() ? Match::Full : Match::Partial;
}

// ---------------------------------------------------------------------------------------------
// Keymap

void Keymap::add_bindings(std::vector<KeyBinding> bindings) {
  // Appending matters: a binding's index is its precedence, and later ones win at equal depth.
  for (auto& b : bindings) bindings_.push_back(std::move(b));
}

void Keymap::clear() { bindings_.clear(); }

// Returns the binding at this index if it carries the action and no later NoAction or matching
// Unbind on the same keystrokes cancels it. The pointer refers into the keymap's own list, so
// adding or clearing bindings can invalidate it.
const KeyBinding* Keymap::binding_in_force(size_t index, const Action& action) const {
  if (index >= bindings_.size()) return nullptr;
  const KeyBinding& b = bindings_[index];
  if (!b.action().equals(action)) return nullptr;
  for (size_t j = index + 1; j < bindings_.size(); ++j) {
    const KeyBinding& later = bindings_[j];
    if (later.keystrokes() != b.keystrokes()) continue;
    // Without a condition the later binding applies everywhere; with one, only where it holds
    // wherever this binding's condition does.
    bool reaches =
        !later.predicate() || (b.predicate() && later.predicate()->covers(*b.predicate()));
    // For a binding under `Pane && Editor`, a later entry under `Pane` reaches it; one under
    // `Editor` does not reach a binding that has no condition.
    if (!reaches) continue;
    if (later.action().is<NoAction>()) return nullptr;
    if (auto* unbind = later.action().as<Unbind>();
        unbind && unbind->action_name() == action.name()) {
      return nullptr;
    }
  }
  return &b;
}

std::vector<const KeyBinding*> Keymap::bindings_for_action(const Action& action) const {
  std::vector<const KeyBinding*> out;
  for (size_t i = 0; i < bindings_.size(); ++i) {
    if (auto* b = binding_in_force(i, action)) out.push_back(b);
  }
  return out;
}

// Takes the earliest added binding whose condition holds on the given stack, and otherwise the
// first one in force, so the result is null only when no binding is in force.
const KeyBinding* Keymap::binding_to_display(const Action& action,
                                             std::span<const KeyContext> context_stack) const {
  auto in_force = bindings_for_action(action);
  for (auto* b : in_force) {
    if (!b->predicate() || b->predicate()->eval(context_stack)) return b;
  }
  return in_force.empty() ? nullptr : in_force.front();
}

namespace {

struct Candidate {
  size_t depth;
  size_t index;
};

struct Resolved {
  std::vector<ActionPtr> actions;
  size_t depth = 0;  // of the first action
};

// Orders candidates deepest first, later first among equals, and walks them: a NoAction hides
// everything below it, an Unbind the bindings of its action below it.
Resolved resolve(const std::vector<KeyBinding>& bindings, std::vector<Candidate> candidates) {
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    // Indices are distinct, so this is a total order and the unstable sort still gives a fixed
    // result.
    return a.depth != b.depth ? a.depth > b.depth : a.index > b.index;
  });
  Resolved out;
  std::set<std::string, std::less<>> unbound;
  for (const auto& c : candidates) {
    const KeyBinding& b = bindings[c.index];
    // Candidates already collected are deeper or later and stay. With A at depth 2, NoAction at
    // depth 1 and B at depth 0, the result is just A.
    if (b.action().is<NoAction>()) break;
    if (auto* u = b.action().as<Unbind>()) {
      unbound.insert(u->action_name());
      continue;
    }
    if (unbound.count(b.action().name())) continue;
    if (out.actions.empty()) out.depth = c.depth;
    out.actions.push_back(b.action_ptr());
  }
  return out;
}

}  // namespace

KeyMatch Keymap::bindings_for_input(std::span<const Keystroke> input,
                                    std::span<const KeyContext> context_stack) const {
  std::vector<Candidate> full;
  // Partial matches grouped by their whole sequence: a sequence is pending only when something
  // bound to it survives its own NoAction and Unbind bindings.
  std::vector<std::pair<const std::vector<Keystroke>*, std::vector<Candidate>>> partial;
  for (size_t i = 0; i < bindings_.size(); ++i) {
    const KeyBinding& b = bindings_[i];
    auto m = b.match(input);
    if (m == KeyBinding::Match::None) continue;
    // A binding without a condition ranks at depth 0, below every binding whose condition matched
    // some context.
    size_t depth = 0;
    if (b.predicate()) {
      auto d = b.predicate()->depth_of(context_stack);
      if (!d) continue;
      depth = *d;
    }
    if (m == KeyBinding::Match::Full) {
      full.push_back({depth, i});
      continue;
    }
    auto it = std::find_if(partial.begin(), partial.end(),
                           [&](const auto& g) { return *g.first == b.keystrokes(); });
    if (it == partial.end()) {
      partial.push_back({&b.keystrokes(), {}});
      // The iterator is taken again because push_back may have reallocated the vector.
      it = partial.end() - 1;
    }
    it->second.push_back({depth, i});
  }
  KeyMatch out;
  Resolved now = resolve(bindings_, std::move(full));
  // A longer sequence makes the keystrokes wait only when it sits at least as deep as what they
  // bind now: a text field's own key is not held back by an application-wide sequence.
  for (auto& [_, group] : partial) {
    Resolved later = resolve(bindings_, std::move(group));
    // If the keys typed so far bind an action at depth 2, a longer sequence at depth 0 does not
    // hold it back, but one at depth 2 does. When they bind nothing, any surviving sequence makes
    // them wait.
    if (!later.actions.empty() && (now.actions.empty() || later.depth >= now.depth)) {
      out.pending = true;
      break;
    }
  }
  // Actions are returned even when pending is set; the matcher holds them until the sequence is
  // settled.
  out.actions = std::move(now.actions);
  return out;
}

// ---------------------------------------------------------------------------------------------
// KeystrokeMatcher

KeyMatch KeystrokeMatcher::push(const Keymap& keymap, const Keystroke& typed,
                                std::span<const KeyContext> context_stack) {
  auto now = base::async::clock::now();
  std::vector<ActionPtr> interrupted;
  if (last_at_ && now - *last_at_ >= kTimeout) {
    // The held actions must be moved out before clear(), which would discard them.
    interrupted = std::move(waiting_);
    clear();
  }

  std::vector<Keystroke> input = pending_;
  input.push_back(typed);
  KeyMatch m = keymap.bindings_for_input(input, context_stack);
  // The check on the pending keys avoids a second identical lookup for a lone unbound key. It also
  // keeps this branch from overwriting actions interrupted by the timeout, since that path has
  // just emptied the pending keys.
  if (!m.pending && m.actions.empty() && !pending_.empty()) {
    // The sequence broke off: the new keystroke starts afresh, after whatever the earlier
    // keystrokes bind by themselves.
    interrupted = std::move(waiting_);
    clear();
    input.assign(1, typed);
    m = keymap.bindings_for_input(input, context_stack);
  }
  if (m.pending) {
    pending_ = std::move(input);
    waiting_ = std::move(m.actions);
    // Each keystroke that extends the sequence restarts the timeout.
    last_at_ = now;
    // The caller must see no actions to run while the sequence is pending; a moved-from vector is
    // not guaranteed to be empty.
    m.actions.clear();
  } else {
    clear();
  }
  m.interrupted = std::move(interrupted);
  return m;
}

std::vector<ActionPtr> KeystrokeMatcher::flush_if_expired() {
  // Uses the same limit as push(), so a sequence expires at the same moment on either path.
  // Whichever comes first takes the held actions and clears the state, so they are handed out
  // once.
  if (!last_at_ || base::async::clock::now() - *last_at_ < kTimeout) return {};
  std::vector<ActionPtr> waiting = std::move(waiting_);
  clear();
  return waiting;
}

// The three fields are reset together because push() reads the time and the pending keys
// separately to tell whether a sequence is open.
void KeystrokeMatcher::clear() {
  pending_.clear();
  waiting_.clear();
  last_at_.reset();
}

}  // namespace kiln
