/*
 * Each factory starts from a default item, which is a separator, and sets the kind plus the fields
 * that kind uses.
 */
#include "kiln/menu.h"

namespace kiln {

MenuItem MenuItem::submenu(Menu menu) {
  MenuItem item;
  item.kind = Kind::Submenu;
  // A submenu's title and disabled flag live on the item itself; the Menu wrapper is dissolved.
  item.name = std::move(menu.name);
  item.children = std::move(menu.items);
  item.disabled = menu.disabled;
  return item;
}

MenuItem MenuItem::services(std::string name) {
  MenuItem item;
  item.kind = Kind::ServicesMenu;
  item.name = std::move(name);
  return item;
}

MenuItem MenuItem::action_item(std::string name, ActionPtr action,
                               std::optional<OsAction> os_action) {
  MenuItem item;
  item.kind = Kind::Action;
  item.name = std::move(name);
  item.action = std::move(action);
  item.os_action = os_action;
  return item;
}

}  // namespace kiln
