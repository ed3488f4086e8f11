/*
 * Turns menu entries into AppKit menu items. For an action entry, the keymap is asked which
 * binding to show in one fixed context stack, and that binding's key name and modifiers become the
 * item's key equivalent and mask. Submenus are built by recursion, with one action vector passed
 * down through the levels. An item's tag is an index into that vector, so the vector may grow but
 * must not be reordered or shortened while the items are in use.
 */
#include "kiln_macos/menu_items.h"

#include "kiln/platform.h"

namespace kiln_macos::platform {

using namespace apple;

std::span<const kiln::KeyContext> menu_key_context() {
  static const kiln::KeyContext context = [] {
    auto layer = [](const char* identifier) {
      kiln::KeyContext c = kiln::KeyContext::new_with_defaults();
      c.add(identifier);
      return c;
    };
    kiln::KeyContext c = layer("Workspace");
    c.extend(layer("Pane"));
    c.extend(layer("Editor"));
    return c;
  }();
  // The span covers a single static object, so it stays valid after the return.
  return {&context, 1};
}

const kiln::KeyBinding* binding_in_force(const kiln::Keymap& keymap, std::size_t index,
                                         const kiln::Action& action) {
  return keymap.binding_in_force(index, action);
}

std::string key_equivalent_text(const std::string& key) {
  struct Named {
    const char* name;
    char32_t c;
  };
  static const Named kNamed[] = {
      {"up", NSUpArrowFunctionKey},
      {"down", NSDownArrowFunctionKey},
      {"left", NSLeftArrowFunctionKey},
      {"right", NSRightArrowFunctionKey},
      {"home", NSHomeFunctionKey},
      {"end", NSEndFunctionKey},
      {"pageup", NSPageUpFunctionKey},
      {"pagedown", NSPageDownFunctionKey},
      {"delete", NSDeleteFunctionKey},
      {"insert", NSHelpFunctionKey},
      {"space", U' '},
      {"escape", U'\x1b'},
      {"backspace", U'\x7f'},
  };
  for (const auto& n : kNamed) {
    if (key == n.name) return kiln::encode_utf8(n.c);
  }
  // Takes "f1" to "f9" and two-digit names. For "f12", n starts as 1, becomes 1 * 10 + 2 = 12, and
  // the result is the character 11 past F1. "f" alone is too short, "f0" fails the first digit's
  // range, and "f36" is above 35, so these come back unchanged.
  if (key.size() >= 2 && key.size() <= 3 && key[0] == 'f' && key[1] >= '1' && key[1] <= '9') {
    int n = key[1] - '0';
    if (key.size() == 3) {
      if (key[2] < '0' || key[2] > '9') return key;
      n = n * 10 + (key[2] - '0');
    }
    if (n >= 1 && n <= 35) return kiln::encode_utf8(char32_t(NSF1FunctionKey + n - 1));
  }
  return key;
}

NSEventModifierFlags key_equivalent_mask(const kiln::Modifiers& m) {
  // The function key has no place in a menu's key equivalent.
  return (m.control ? NSEventModifierFlagControl : 0) | (m.alt ? NSEventModifierFlagOption : 0) |
         (m.shift ? NSEventModifierFlagShift : 0) | (m.platform ? NSEventModifierFlagCommand : 0);
}

std::optional<MenuKeyEquivalent> menu_key_equivalent(const kiln::Keymap& keymap,
                                                     const kiln::Action& action) {
  const kiln::KeyBinding* shown = keymap.binding_to_display(action, menu_key_context());
  if (!shown || shown->keystrokes().size() != 1) return std::nullopt;
  const kiln::Keystroke& ks = shown->keystrokes().front();
  return MenuKeyEquivalent{key_equivalent_text(ks.key), key_equivalent_mask(ks.modifiers)};
}

namespace {

// The editing commands use AppKit's standard selectors, so whichever responder has the focus can
// handle them, including a system text field. An entry without an OS action, or with one not
// listed here, gets the shared handler's selector.
SEL selector_for(const std::optional<kiln::OsAction>& os_action) {
  if (os_action) {
    switch (*os_action) {
      case kiln::OsAction::Cut:
        return sel_registerName("cut:");
      case kiln::OsAction::Copy:
        return sel_registerName("copy:");
      case kiln::OsAction::Paste:
        return sel_registerName("paste:");
      case kiln::OsAction::SelectAll:
        return sel_registerName("selectAll:");
      default:
        break;
    }
  }
  return sel_registerName("handleKilnMenuItem:");
}

}  // namespace

Ref<NSMenuItem> build_menu_item(const kiln::MenuItem& entry, NSObject* delegate,
                                std::vector<kiln::ActionPtr>& actions, const kiln::Keymap& keymap) {
  using Kind = kiln::MenuItem::Kind;
  switch (entry.kind) {
    case Kind::Separator:
      return NSMenuItem::separatorItem();
    case Kind::Submenu: {
      auto item = make<NSMenuItem>();
      auto menu = make<NSMenu>();
      menu->setDelegate(delegate);
      for (const auto& child : entry.children) {
        auto built = build_menu_item(child, delegate, actions, keymap);
        menu->addItem(built.get());
      }
      item->setSubmenu(menu.get());
      item->setEnabled(!entry.disabled);
      item->setTitle(entry.name);
      return item;
    }
    case Kind::ServicesMenu: {
      auto item = make<NSMenuItem>();
      auto menu = make<NSMenu>();
      menu->setDelegate(delegate);
      item->setSubmenu(menu.get());
      item->setTitle(entry.name);
      // AppKit takes the services menu itself, so the item's submenu is what it gets.
      NSApplication::sharedApplication()->setServicesMenu(menu.get());
      return item;
    }
    case Kind::Action:
      break;
  }
  std::optional<MenuKeyEquivalent> key;
  if (entry.action) key = menu_key_equivalent(keymap, *entry.action);
  auto item = NSMenuItem::initWithTitle_action_keyEquivalent(
      entry.name, selector_for(entry.os_action), key ? key->key : std::string());
  if (key) {
    if (NSProcessInfo::processInfo()->isOperatingSystemAtLeastVersion({12, 0, 0})) {
      // From macOS 12 AppKit may swap a key equivalent for another on some keyboard layouts. The
      // item has to show the key the keymap binds, so that is turned off; the version check is
      // needed because older systems lack the method.
      item->setAllowsAutomaticKeyEquivalentLocalization(false);
    }
    item->setKeyEquivalentModifierMask(key->mask);
  }
  if (entry.checked) item->setState(1);
  item->setEnabled(!entry.disabled);
  // The tag is read before the push, so it equals the index the action is about to get: with three
  // actions stored, the tag is 3 and the action lands at index 3. An entry without an action still
  // pushes a null, which keeps later tags in step, so readers of the vector must expect nulls.
  item->setTag(NSInteger(actions.size()));
  actions.push_back(entry.action ? kiln::ActionPtr(entry.action->boxed_clone()) : nullptr);
  return item;
}

}  // namespace kiln_macos::platform
