// The menu-bar and dock-menu description the application hands to the platform.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kiln/action.h"

namespace kiln {

// Standard editing commands a menu item can stand for; the platform routes the first four to
// the system's own handlers.
enum class OsAction : uint8_t { Cut, Copy, Paste, SelectAll, Undo, Redo };

struct MenuItem;

struct Menu {
  std::string name;
  std::vector<MenuItem> items;
  bool disabled = false;
};

struct MenuItem {
  enum class Kind : uint8_t { Separator, Submenu, ServicesMenu, Action };
  Kind kind = Kind::Separator;
  std::string name;
  ActionPtr action;                   // Kind::Action
  std::optional<OsAction> os_action;  // Kind::Action
  bool checked = false;
  bool disabled = false;
  std::vector<MenuItem> children;  // Kind::Submenu

  static MenuItem separator() { return {}; }
  static MenuItem submenu(Menu menu);
  static MenuItem services(std::string name);
  static MenuItem action_item(std::string name, ActionPtr action,
                              std::optional<OsAction> os_action = std::nullopt);
  template <class A>
  static MenuItem action_item(std::string name, A a = {},
                              std::optional<OsAction> os_action = std::nullopt) {
    return action_item(std::move(name), make_action<A>(std::move(a)), os_action);
  }
  MenuItem&& with_checked(bool on) && {
    checked = on;
    return std::move(*this);
  }
  MenuItem&& with_disabled(bool on) && {
    disabled = on;
    return std::move(*this);
  }
};

}  // namespace kiln
