// Menu-bar and dock-menu entries as AppKit menu items, each action item showing the shortcut the
// keymap binds to its action.
//
// Thread: main thread, inside the platform operations that set the menus.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "apple/app_kit.h"
#include "kiln/keymap.h"
#include "kiln/menu.h"

namespace kiln_macos::platform {

// The context stack shortcuts in menus are judged in: the defaults with "Workspace", extended by
// "Pane", extended by "Editor". Built once, on first use, from any thread.
std::span<const kiln::KeyContext> menu_key_context();

// The binding at `index` when it binds `action` and no later no-op or unbind takes it out of
// force.
const kiln::KeyBinding* binding_in_force(const kiln::Keymap& keymap, std::size_t index,
                                         const kiln::Action& action);

// The key equivalent text of a key name: arrows, F-keys and the like become AppKit's function-key
// characters; any other key passes unchanged.
std::string key_equivalent_text(const std::string& key);
apple::NSEventModifierFlags key_equivalent_mask(const kiln::Modifiers& modifiers);

struct MenuKeyEquivalent {
  std::string key;
  apple::NSEventModifierFlags mask = 0;
  bool operator==(const MenuKeyEquivalent&) const = default;
};
// What an item for `action` shows: none when no binding is in force or the one shown has more
// than one keystroke.
std::optional<MenuKeyEquivalent> menu_key_equivalent(const kiln::Keymap& keymap,
                                                     const kiln::Action& action);

// A new item for `entry` (recursively for submenus). Every menu made gets `delegate`; each action
// item's tag is its index in `actions`, to which its action is appended.
apple::Ref<apple::NSMenuItem> build_menu_item(const kiln::MenuItem& entry,
                                              apple::NSObject* delegate,
                                              std::vector<kiln::ActionPtr>& actions,
                                              const kiln::Keymap& keymap);

}  // namespace kiln_macos::platform
