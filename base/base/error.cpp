/*
 * Builds errors and renders them as text. Copies of an error share one immutable cause but each
 * has its own context list, which grows outward and is therefore read backwards.
 */
#include "base/error.h"

namespace base {

// Reports its own private type, so a plain message doesn't match a named error in Error::as().
struct Error::Plain final : Cause {
  explicit Plain(std::string m) : text(std::move(m)) {}
  std::string message() const override { return text; }
  const std::type_info& type() const override { return typeid(Plain); }
  const void* ptr() const override { return this; }
  std::string text;
};

Error::Error(std::string message) : cause_(std::make_shared<Plain>(std::move(message))) {}

Error& Error::context(std::string message) & {
  context_.push_back(std::move(message));
  return *this;
}

// Returns the same object, not a new one, so a temporary must be consumed within its full
// expression.
Error&& Error::context(std::string message) && {
  context_.push_back(std::move(message));
  return std::move(*this);
}

std::vector<std::string> Error::chain() const {
  std::vector<std::string> out(context_.rbegin(), context_.rend());
  out.push_back(cause_->message());
  return out;
}

std::string Error::root_message() const { return cause_->message(); }

std::string Error::to_string() const {
  std::string out;
  // Cause "timeout" with context "connect", then "session init", gives "session init: connect:
  // timeout".
  for (auto it = context_.rbegin(); it != context_.rend(); ++it) {
    out += *it;
    out += ": ";
  }
  out += cause_->message();
  return out;
}

}  // namespace base
