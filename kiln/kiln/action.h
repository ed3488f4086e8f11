// Actions: small values named "namespace::Name" that key bindings, menus and elements dispatch.
// Unit actions are declared and registered at load time with KILN_ACTION, so an action can also
// be built from its name (any JSON given with the name is ignored).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "base/error.h"

namespace kiln {

class Action {
 public:
  virtual ~Action() = default;
  virtual std::string_view name() const = 0;
  virtual std::unique_ptr<Action> boxed_clone() const = 0;
  // Same type and same fields.
  virtual bool equals(const Action& other) const = 0;
  const std::type_info& type() const { return typeid(*this); }

  template <class A>
  bool is() const {
    return typeid(*this) == typeid(A);
  }
  template <class A>
  const A* as() const {
    return is<A>() ? static_cast<const A*>(this) : nullptr;
  }
};

// Actions are immutable once built; bindings and menu items share them.
using ActionPtr = std::shared_ptr<const Action>;

// Base of a field-less action type A with `static constexpr std::string_view kName`.
template <class A>
class UnitAction : public Action {
 public:
  std::string_view name() const override { return A::kName; }
  std::unique_ptr<Action> boxed_clone() const override { return std::make_unique<A>(); }
  bool equals(const Action& other) const override { return other.is<A>(); }
};

// "No action": a binding to it takes earlier bindings of the same keystrokes out of force.
struct NoAction final : UnitAction<NoAction> {
  static constexpr std::string_view kName = "kiln::NoAction";
};

// Takes earlier bindings of the same keystrokes to the named action out of force.
class Unbind final : public Action {
 public:
  static constexpr std::string_view kName = "kiln::Unbind";
  explicit Unbind(std::string action_name) : action_name_(std::move(action_name)) {}
  const std::string& action_name() const { return action_name_; }
  std::string_view name() const override { return kName; }
  std::unique_ptr<Action> boxed_clone() const override {
    return std::make_unique<Unbind>(action_name_);
  }
  bool equals(const Action& other) const override {
    auto* o = other.as<Unbind>();
    return o && o->action_name_ == action_name_;
  }

 private:
  std::string action_name_;
};

// The process-wide table of actions buildable by name. Filled during static initialisation;
// read-only afterwards, so lookups need no lock.
class ActionRegistry {
 public:
  using Builder = std::function<std::unique_ptr<Action>()>;

  // Registers `name`; a second registration of the same name is a fatal error.
  static bool add(std::string_view name, Builder build);
  template <class A>
  static bool add() {
    return add(A::kName, [] { return std::unique_ptr<Action>(std::make_unique<A>()); });
  }

  // Builds the action named `name`; `json` (the action's arguments) is ignored.
  static base::Result<std::unique_ptr<Action>> build(std::string_view name,
                                                     std::string_view json = {});
  static bool contains(std::string_view name);
  // Every registered name, sorted.
  static std::vector<std::string> names();
};

template <class A>
ActionPtr make_action(A action = {}) {
  return std::make_shared<const A>(std::move(action));
}

}  // namespace kiln

// Declares the unit action `ns::Name` (named "ns::Name") in the enclosing namespace and
// registers it at load time. Use at namespace scope.
#define KILN_ACTION(ns, Name)                                                                      \
  namespace ns {                                                                                   \
  struct Name final : ::kiln::UnitAction<Name> {                                                   \
    static constexpr std::string_view kName = #ns "::" #Name;                                      \
  };                                                                                               \
  [[maybe_unused]] inline const bool kiln_registered_##Name = ::kiln::ActionRegistry::add<Name>(); \
  }
