// Errors as values: base::Error carries a chain of context messages over a root cause,
// base::Result<T> holds a T or an Error. No exception crosses a library boundary.
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

namespace base {

// A named error is any copyable type with `std::string message() const`; callers test for it
// with Error::is<E>() / Error::as<E>() instead of matching text.
template <class E>
concept NamedError = requires(const E& e) {
  { e.message() } -> std::convertible_to<std::string>;
} && std::is_copy_constructible_v<E>;

class Error {
 public:
  // A plain error whose only content is its message.
  explicit Error(std::string message);

  // An error whose root cause is the named error `e`.
  template <NamedError E>
  Error(E e)  // NOLINT(google-explicit-constructor): named errors convert like values
      : cause_(std::make_shared<Named<E>>(std::move(e))) {}

  // Adds an outer context message ("session init").
  Error& context(std::string message) &;
  Error&& context(std::string message) &&;

  // Outermost first, joined by ": ".
  std::string to_string() const;
  // The root cause's own message, without context.
  std::string root_message() const;
  // Messages outermost first, the root cause's last.
  std::vector<std::string> chain() const;

  template <class E>
  const E* as() const {
    if (cause_->type() != typeid(E)) return nullptr;
    return static_cast<const E*>(cause_->ptr());
  }
  template <class E>
  bool is() const {
    return as<E>() != nullptr;
  }

 private:
  struct Cause {
    virtual ~Cause() = default;
    virtual std::string message() const = 0;
    virtual const std::type_info& type() const = 0;
    virtual const void* ptr() const = 0;
  };
  template <class E>
  struct Named final : Cause {
    explicit Named(E e) : value(std::move(e)) {}
    std::string message() const override { return value.message(); }
    const std::type_info& type() const override { return typeid(E); }
    const void* ptr() const override { return &value; }
    E value;
  };
  struct Plain;

  std::shared_ptr<const Cause> cause_;
  std::vector<std::string> context_;  // innermost first
};

template <class T>
class [[nodiscard]] Result;

namespace detail {
template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};
}  // namespace detail

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  template <NamedError E>
    requires(!std::is_convertible_v<E, T>)
  Result(E e) : v_(std::in_place_index<1>, Error(std::move(e))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

  T value_or(T other) && { return ok() ? std::move(*this).value() : std::move(other); }

  Result&& context(std::string message) && {
    if (!ok()) std::get<1>(v_).context(std::move(message));
    return std::move(*this);
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(Error error) : error_(std::make_unique<Error>(std::move(error))) {}  // NOLINT
  template <NamedError E>
  Result(E e) : error_(std::make_unique<Error>(std::move(e))) {}  // NOLINT
  Result(const Result& o) : error_(o.error_ ? std::make_unique<Error>(*o.error_) : nullptr) {}
  Result(Result&&) noexcept = default;
  Result& operator=(const Result& o) {
    error_ = o.error_ ? std::make_unique<Error>(*o.error_) : nullptr;
    return *this;
  }
  Result& operator=(Result&&) noexcept = default;

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  void value() const {}
  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

  Result&& context(std::string message) && {
    if (error_) error_->context(std::move(message));
    return std::move(*this);
  }

 private:
  std::unique_ptr<Error> error_;
};

inline Result<void> ok() { return {}; }

}  // namespace base

// Propagates an error in one line: `auto v = TRY(step());` returns the error from the enclosing
// function, else yields the value. CO_TRY does the same in a coroutine.
#define TRY(expr)                                         \
  ({                                                      \
    auto _fenla_try = (expr);                             \
    if (!_fenla_try.ok()) return std::move(_fenla_try).error(); \
    std::move(_fenla_try).value();                        \
  })
#define CO_TRY(expr)                                         \
  ({                                                         \
    auto _fenla_try = (expr);                                \
    if (!_fenla_try.ok()) co_return std::move(_fenla_try).error(); \
    std::move(_fenla_try).value();                           \
  })
