#include "base/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <functional>

namespace base::json {
namespace {

// Deep enough for any message we exchange; stops a hostile peer from exhausting the stack of the
// recursive writers and readers.
constexpr std::size_t kMaxDepth = 128;

// Joins a path segment ("id", "[2]") to the path below it ("[2].id", "name").
std::string join(std::string segment, std::string_view rest) {
  if (!rest.empty() && rest.front() != '[') segment += '.';
  segment += rest;
  return segment;
}

// Puts `error` at `segment`. A shape error of our own gains the segment in its path; any other
// error (a reader's own check) becomes a shape error at the segment with its full text.
Error at(Error error, std::string segment) {
  if (const auto* d = error.as<DecodeError>(); d && error.chain().size() == 1) {
    return DecodeError{join(std::move(segment), d->path), d->what};
  }
  return DecodeError{std::move(segment), error.to_string()};
}

std::string quoted(const std::string& s) {
  return Value(s).dump(-1, ' ', false, Value::error_handler_t::replace);
}

// serde's words for what was found: "integer `-1`", "string \"x\"", "map".
std::string unexpected(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Value::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Value::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Value::value_t::number_float: {
      auto text = fmt::format("{}", v.get<double>());
      // Shows that the number was read as a float: 5.0 rather than 5.
      if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
      return fmt::format("floating point `{}`", text);
    }
    case Value::value_t::string:
      return "string " + quoted(v.get_ref<const std::string&>());
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
    case Value::value_t::binary:
      return "bytes";
    case Value::value_t::discarded:
      break;
  }
  return "discarded value";
}

template <class N>
Error invalid_integer(N n, std::string_view name) {
  return DecodeError{"", fmt::format("invalid value: integer `{}`, expected {}", n, name)};
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Offset just past the first value of `t`, which the parser has already accepted. nlohmann
// reports where the offending token ends; a reader wants where the trailing text begins.
std::size_t end_of_value(std::string_view t) {
  std::size_t i = t.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  while (i < t.size() && is_space(t[i])) ++i;
  if (i >= t.size()) return i;
  const char first = t[i];
  if (first == 't' || first == 'n') return i + 4;
  if (first == 'f') return i + 5;
  if (first == '"' || first == '{' || first == '[') {
    int depth = 0;
    bool in_string = false;
    for (; i < t.size(); ++i) {
      const char c = t[i];
      if (in_string) {
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          in_string = false;
          if (depth == 0) return i + 1;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return i;
  }
  // A number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  if (t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else {
    while (i < t.size() && is_digit(t[i])) ++i;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_digit(t[i])) ++i;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    while (i < t.size() && is_digit(t[i])) ++i;
  }
  return i;
}

// "line 2 column 3" for the byte at `offset`, or at the first non-space byte after it.
std::string line_column(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  while (offset < text.size() && is_space(text[offset])) ++offset;
  const auto before = text.substr(0, offset);
  const auto line = 1 + std::count(before.begin(), before.end(), '\n');
  const auto line_start = before.rfind('\n');
  const auto column = line_start == std::string_view::npos ? offset + 1 : offset - line_start;
  return fmt::format("line {} column {}", line, column);
}

// Builds the Value from nlohmann's SAX events, refusing what the DOM parser lets through.
class Builder {
 public:
  Builder(std::string_view text, const ParseOptions& options) : text_(text) {
    for (const auto& path : options.last_wins) patterns_.push_back(split_path(path));
  }

  bool null() { return put(nullptr); }
  bool boolean(bool b) { return put(b); }
  bool number_integer(Value::number_integer_t n) { return put(n); }
  bool number_unsigned(Value::number_unsigned_t n) { return put(n); }
  bool number_float(Value::number_float_t n, const Value::string_t&) { return put(n); }
  bool string(Value::string_t& s) { return put(std::move(s)); }
  bool binary(Value::binary_t& b) { return put(std::move(b)); }

  bool start_object(std::size_t) { return open(Value::object()); }
  bool key(Value::string_t& k) {
    auto& top = stack_.back();
    // Straight onto the vector: ordered_map's own emplace and find scan every key.
    auto& members = static_cast<Members&>(top.value->get_ref<Value::object_t&>());
    const std::size_t at = top.index_of(members, k);
    if (at != kAbsent) {
      if (!top.last_wins) {
        const auto path = path_of_top();
        const auto what = fmt::format("duplicate field `{}`", k);
        error_ = path.empty() ? what : path + ": " + what;
        return false;
      }
      member_ = &members[at].second;
      member_at_ = at;
      return true;
    }
    members.emplace_back(k, nullptr);
    top.remember(members, members.size() - 1);
    member_ = &members.back().second;
    member_at_ = members.size() - 1;
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) {
    if (complete_) {
      error_ = fmt::format("trailing characters at {}", line_column(text_, end_of_value(text_)));
    } else {
      // Drop nlohmann's "[json.exception.parse_error.101] " tag; keep its line and column.
      std::string_view what = ex.what();
      if (what.starts_with("[json.exception.")) {
        if (const auto close = what.find("] "); close != std::string_view::npos) {
          what.remove_prefix(close + 2);
        }
      }
      error_ = std::string(what);
      // Number overflow comes without a position; give the one where the number ends.
      if (error_.find(" at line ") == std::string::npos) {
        error_ += fmt::format(" at {}", line_column(text_, position > 0 ? position - 1 : 0));
      }
    }
    return false;
  }

  Value& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  using Members = Value::object_t::Container;
  static constexpr std::size_t kAbsent = static_cast<std::size_t>(-1);
  // Objects up to this size are searched key by key; larger ones keep a hash index.
  static constexpr std::size_t kScanned = 16;

  struct Frame {
    Value* value;
    std::string segment;       // how the parent reaches it: "key" or "[3]"
    std::vector<std::size_t> patterns;  // last-wins paths still matching down here
    bool last_wins = false;
    // Open addressing over the member list: slot holds index + 1, 0 when free.
    std::vector<std::uint32_t> slots;

    std::size_t index_of(const Members& members, const std::string& k) const {
      if (slots.empty()) {
        for (std::size_t i = 0; i < members.size(); ++i) {
          if (members[i].first == k) return i;
        }
        return kAbsent;
      }
      const std::size_t mask = slots.size() - 1;
      for (std::size_t at = hash(k) & mask;; at = (at + 1) & mask) {
        const std::uint32_t slot = slots[at];
        if (slot == 0) return kAbsent;
        if (members[slot - 1].first == k) return slot - 1;
      }
    }
    // Records member `at`, the one just added.
    void remember(const Members& members, std::size_t at) {
      if (members.size() <= kScanned) return;
      if (members.size() * 2 > slots.size()) {
        slots.assign(std::max<std::size_t>(64, slots.size() * 2), 0);
        for (std::size_t i = 0; i < members.size(); ++i) insert(members, i);
      } else {
        insert(members, at);
      }
    }
    void insert(const Members& members, std::size_t i) {
      const std::size_t mask = slots.size() - 1;
      std::size_t at = hash(members[i].first) & mask;
      while (slots[at] != 0) at = (at + 1) & mask;
      slots[at] = static_cast<std::uint32_t>(i + 1);
    }
    static std::size_t hash(const std::string& k) { return std::hash<std::string>{}(k); }
  };

  // "bookmarks.*" -> {"bookmarks", "*"}; "rooms[].x" -> {"rooms", "[]", "x"}; "" -> {}.
  static std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> out;
    std::string part;
    auto flush = [&] {
      if (!part.empty()) out.push_back(std::exchange(part, {}));
    };
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (path[i] == '.') {
        flush();
      } else if (path.substr(i).starts_with("[]")) {
        flush();
        out.emplace_back("[]");
        ++i;
      } else {
        part += path[i];
      }
    }
    flush();
    return out;
  }

  template <class T>
  Value* place(T&& x) {
    if (stack_.empty()) {
      root_ = Value(std::forward<T>(x));
      return &root_;
    }
    Value& top = *stack_.back().value;
    if (top.is_array()) {
      auto& elements = top.get_ref<Value::array_t&>();
      elements.emplace_back(std::forward<T>(x));
      return &elements.back();
    }
    *member_ = Value(std::forward<T>(x));
    return member_;
  }
  template <class T>
  bool put(T&& x) {
    place(std::forward<T>(x));
    if (stack_.empty()) complete_ = true;
    return true;
  }
  bool open(Value container) {
    if (stack_.size() >= kMaxDepth) {
      error_ = fmt::format("nesting deeper than {} levels", kMaxDepth);
      return false;
    }
    const bool is_object = container.is_object();
    Frame frame;
    if (!stack_.empty()) {
      const Value& parent = *stack_.back().value;
      frame.segment =
          parent.is_array()
              ? fmt::format("[{}]", parent.size())
              : static_cast<const Members&>(parent.get_ref<const Value::object_t&>())[member_at_]
                    .first;
    }
    frame.value = place(std::move(container));
    if (!patterns_.empty()) match(frame, is_object);
    stack_.push_back(std::move(frame));
    return true;
  }
  // Carries the parent's matching paths one level down and marks a last-wins object.
  void match(Frame& frame, bool is_object) {
    const std::size_t depth = stack_.size();  // segments from the root to this frame
    auto step = [&](std::size_t p) {
      const auto& pattern = patterns_[p];
      if (depth == 0) return true;
      if (pattern.size() < depth) return false;
      const auto& want = pattern[depth - 1];
      const bool element = frame.segment.starts_with('[');
      return element ? want == "[]" : (want == "*" || want == frame.segment);
    };
    auto consider = [&](std::size_t p) {
      if (!step(p)) return;
      if (patterns_[p].size() == depth) {
        frame.last_wins = frame.last_wins || is_object;
      } else {
        frame.patterns.push_back(p);
      }
    };
    if (depth == 0) {
      for (std::size_t p = 0; p < patterns_.size(); ++p) consider(p);
    } else {
      for (std::size_t p : stack_.back().patterns) consider(p);
    }
  }
  bool close() {
    stack_.pop_back();
    if (stack_.empty()) complete_ = true;
    return true;
  }

  std::string path_of_top() const {
    std::string path;
    for (std::size_t i = 1; i < stack_.size(); ++i) path = join_tail(std::move(path), stack_[i].segment);
    return path;
  }
  static std::string join_tail(std::string path, const std::string& segment) {
    if (!path.empty() && !segment.starts_with('[')) path += '.';
    return path + segment;
  }

  std::string_view text_;
  std::vector<std::vector<std::string>> patterns_;
  Value root_;
  std::vector<Frame> stack_;
  Value* member_ = nullptr;
  std::size_t member_at_ = 0;  // where member_ stands in its object
  bool complete_ = false;
  std::string error_;
};

}  // namespace

Result<Value> parse(std::string_view text) { return parse(text, ParseOptions{}); }

Result<Value> parse(std::string_view text, const ParseOptions& options) {
  // The lexer takes a NUL byte for the end of the input, which would let anything after it
  // through; a raw NUL is never valid JSON (inside strings it must be escaped).
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    return ParseError{fmt::format("invalid character NUL at byte {}", nul)};
  }
  Builder builder(text, options);
  try {
    if (!Value::sax_parse(text.begin(), text.end(), &builder, Value::input_format_t::json,
                          /*strict=*/true, /*ignore_comments=*/false)) {
      return ParseError{builder.error().empty() ? "invalid JSON" : builder.error()};
    }
  } catch (const nlohmann::json::exception& e) {
    return ParseError{e.what()};
  }
  return std::move(builder.root());
}

std::string to_compact(const Value& value) {
  return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

std::string to_pretty(const Value& value) {
  return value.dump(2, ' ', false, Value::error_handler_t::replace);
}

const Value* Object::find(std::string_view key) const {
  const auto& members = value_->get_ref<const Value::object_t&>();
  const auto it = std::find_if(members.begin(), members.end(),
                               [&](const auto& member) { return member.first == key; });
  return it == members.end() ? nullptr : &it->second;
}

Result<void> Object::deny_unknown(std::initializer_list<std::string_view> known) const {
  for (const auto& [key, member] : value_->get_ref<const Value::object_t&>()) {
    if (std::find(known.begin(), known.end(), key) != known.end()) continue;
    std::string what = fmt::format("unknown field `{}`, ", key);
    const auto* k = known.begin();
    switch (known.size()) {
      case 0:
        what += "there are no fields";
        break;
      case 1:
        what += fmt::format("expected `{}`", k[0]);
        break;
      case 2:
        what += fmt::format("expected `{}` or `{}`", k[0], k[1]);
        break;
      default:
        what += "expected one of ";
        for (std::size_t i = 0; i < known.size(); ++i) {
          what += fmt::format("{}`{}`", i ? ", " : "", k[i]);
        }
    }
    return DecodeError{"", std::move(what)};
  }
  return ok();
}

Error Object::missing(std::string_view key) {
  return DecodeError{"", fmt::format("missing field `{}`", key)};
}

Error Object::at_key(Error error, std::string_view key) {
  return at(std::move(error), std::string(key));
}

Result<Object> object(const Value& value) {
  if (!value.is_object()) return detail::invalid_type(value, "an object");
  return Object(&value);
}

namespace detail {

Error invalid_type(const Value& value, std::string_view expected) {
  return DecodeError{"", fmt::format("invalid type: {}, expected {}", unexpected(value), expected)};
}

Error at_index(Error error, std::size_t index) {
  return at(std::move(error), fmt::format("[{}]", index));
}

Result<bool> read_bool(const Value& value) {
  if (!value.is_boolean()) return invalid_type(value, "a boolean");
  return value.get<bool>();
}

Result<std::string> read_string(const Value& value) {
  if (!value.is_string()) return invalid_type(value, "a string");
  return value.get_ref<const std::string&>();
}

Result<double> read_double(const Value& value) {
  if (!value.is_number()) return invalid_type(value, "f64");
  return value.get<double>();
}

Result<std::uint64_t> read_unsigned(const Value& value, std::uint64_t max, std::string_view name) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > max) return invalid_integer(n, name);
    return n;
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n < 0 || static_cast<std::uint64_t>(n) > max) return invalid_integer(n, name);
    return static_cast<std::uint64_t>(n);
  }
  // Floats too: nlohmann reads 5.0, 1e3 and integers beyond 64 bits as floats.
  return invalid_type(value, name);
}

Result<std::int64_t> read_signed(const Value& value, std::int64_t min, std::int64_t max,
                                 std::string_view name) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(max)) return invalid_integer(n, name);
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n < min || n > max) return invalid_integer(n, name);
    return n;
  }
  return invalid_type(value, name);
}

}  // namespace detail
}  // namespace base::json
