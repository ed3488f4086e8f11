// Strict JSON on nlohmann-json: a reader that refuses duplicate fields and trailing text, typed
// decoding of records field by field with serde-like error texts, and writers that keep key order.
//
// This header includes <nlohmann/json.hpp>: the typed reading templates walk Values, and every
// file that decodes or writes JSON works with Values anyway. Headers that only pass Values along
// include base/json_fwd.h instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"

namespace base::json {

// Text that is not one well-formed JSON value: a syntax error, a duplicate field, trailing
// characters, or nesting deeper than 128 levels.
struct ParseError {
  std::string text;
  std::string message() const { return text; }
};

// A value not of the expected shape. `path` leads to it from the value given to the reader, as in
// "lines[2].id"; it is empty for the value itself.
struct DecodeError {
  std::string path;
  std::string what;
  std::string message() const { return path.empty() ? what : path + ": " + what; }
};

// Reads exactly one JSON value, with nothing but white space around it.
Result<Value> parse(std::string_view text);

struct ParseOptions {
  // Objects, named by their key path from the top, in which a repeated key is accepted and the
  // later value wins; a repeated key anywhere else is still refused. Keys are joined by ".",
  // "*" stands for any one key and "[]" for any element of a list: {"bookmarks", "bookmarks.*"}
  // names the object "bookmarks" and each object directly inside it; "" names the top object.
  std::vector<std::string> last_wins;
};
Result<Value> parse(std::string_view text, const ParseOptions& options);

// {"id":1,"speaker":"a"}: no spaces. Text is written as UTF-8, not escaped; invalid UTF-8 in a
// string is written as U+FFFD.
std::string to_compact(const Value& value);
// Indented by two spaces, one member or element per line; same text rules as to_compact().
std::string to_pretty(const Value& value);

// Decodes a value as T: bool, std::string, double, any fixed-width integer, std::optional<T>
// (null is nullopt) and std::vector<T> of these. Integers must be written without a fraction or
// exponent and fit T.
template <class T>
Result<T> read(const Value& value);

// Reads an array with `read_element` (a function from const Value& to Result<T>) per element:
// `o.required("lines", json::array_of(read_line))`.
template <class F>
auto array_of(F read_element);

// The members of a JSON object, read field by field. Refers to the Value it was made from, which
// must outlive it. Unknown fields are ignored unless deny_unknown() is called.
class Object {
 public:
  // The member `key`, or null when absent.
  const Value* find(std::string_view key) const;
  const Value& value() const { return *value_; }

  // The field must be present ("missing field `id`"); null is accepted only if T is optional.
  template <class T>
  Result<T> required(std::string_view key) const {
    return required(key, [](const Value& v) { return json::read<T>(v); });
  }
  // Absent or null gives std::nullopt.
  template <class T>
  Result<std::optional<T>> optional(std::string_view key) const {
    return optional(key, [](const Value& v) { return json::read<T>(v); });
  }

  // The same with a reader of one's own, a function from const Value& to Result<T>, for nested
  // records: `o.required("speaker", read_speaker)`.
  template <class F>
  auto required(std::string_view key, F&& read_field) const
      -> std::invoke_result_t<F&, const Value&> {
    const Value* v = find(key);
    if (!v) return missing(key);
    auto r = std::invoke(read_field, *v);
    if (!r.ok()) return at_key(std::move(r).error(), key);
    return r;
  }
  template <class F>
  auto optional(std::string_view key, F&& read_field) const
      -> Result<std::optional<typename std::invoke_result_t<F&, const Value&>::value_type>> {
    using T = typename std::invoke_result_t<F&, const Value&>::value_type;
    const Value* v = find(key);
    if (!v || v->is_null()) return std::optional<T>();
    auto r = std::invoke(read_field, *v);
    if (!r.ok()) return at_key(std::move(r).error(), key);
    return std::optional<T>(std::move(r).value());
  }

  // A field that may be missing (then `fallback`) but, when present, must not be null.
  template <class T>
  Result<T> or_default(std::string_view key, T fallback) const {
    if (!find(key)) return fallback;
    return required<T>(key);
  }
  template <class T, class F>
  Result<T> or_default(std::string_view key, F&& read_field, T fallback) const {
    if (!find(key)) return fallback;
    return required(key, std::forward<F>(read_field));
  }

  // Refuses a member whose key is not in `known`: "unknown field `x`, expected `id` or `by`".
  Result<void> deny_unknown(std::initializer_list<std::string_view> known) const;

 private:
  friend Result<Object> object(const Value& value);
  explicit Object(const Value* value) : value_(value) {}
  static Error missing(std::string_view key);
  static Error at_key(Error error, std::string_view key);

  const Value* value_;
};

// The value as an object: "invalid type: string \"x\", expected an object" otherwise.
Result<Object> object(const Value& value);

namespace detail {

Error invalid_type(const Value& value, std::string_view expected);
Error at_index(Error error, std::size_t index);
Result<bool> read_bool(const Value& value);
Result<std::string> read_string(const Value& value);
Result<double> read_double(const Value& value);
Result<std::uint64_t> read_unsigned(const Value& value, std::uint64_t max, std::string_view name);
Result<std::int64_t> read_signed(const Value& value, std::int64_t min, std::int64_t max,
                                 std::string_view name);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
constexpr bool kFixedInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
    !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
    !std::is_same_v<T, char32_t>;

// Rust's names, as in "expected u64".
template <class T>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}

template <class T>
constexpr bool kAlwaysFalse = false;

template <class T, class F>
Result<std::vector<T>> read_array(const Value& value, const F& read_element) {
  if (!value.is_array()) return invalid_type(value, "a sequence");
  std::vector<T> out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto r = std::invoke(read_element, value[i]);
    if (!r.ok()) return at_index(std::move(r).error(), i);
    out.push_back(std::move(r).value());
  }
  return out;
}

}  // namespace detail

template <class T>
Result<T> read(const Value& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return detail::read_bool(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return detail::read_string(value);
  } else if constexpr (std::is_same_v<T, double>) {
    return detail::read_double(value);
  } else if constexpr (detail::kFixedInteger<T> && std::is_unsigned_v<T>) {
    auto n =
        TRY(detail::read_unsigned(value, std::numeric_limits<T>::max(), detail::integer_name<T>()));
    return static_cast<T>(n);
  } else if constexpr (detail::kFixedInteger<T>) {
    auto n = TRY(detail::read_signed(value, std::numeric_limits<T>::min(),
                                     std::numeric_limits<T>::max(), detail::integer_name<T>()));
    return static_cast<T>(n);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (value.is_null()) return T();
    return T(TRY(json::read<typename T::value_type>(value)));
  } else if constexpr (detail::IsVector<T>::value) {
    using E = typename T::value_type;
    return detail::read_array<E>(value, [](const Value& v) { return json::read<E>(v); });
  } else {
    static_assert(detail::kAlwaysFalse<T>,
                  "json::read supports bool, std::string, double, fixed-width integers, "
                  "std::optional and std::vector of these; pass a reader for records");
  }
}

template <class F>
auto array_of(F read_element) {
  return [read_element = std::move(read_element)](const Value& value) {
    using T = typename std::invoke_result_t<const F&, const Value&>::value_type;
    return detail::read_array<T>(value, read_element);
  };
}

}  // namespace base::json
