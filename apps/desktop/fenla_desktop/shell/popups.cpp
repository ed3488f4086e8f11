/*
 * Shows a native menu at the mouse pointer and reports the chosen entry's index through a one-slot
 * channel. show_menu stores the sender in a per-thread map under the menu's target object;
 * AppKit's action reaches menu_pick, which finds the sender by that target. When the menu closes,
 * show_menu erases the map entry, and the dropped sender lets the waiting side finish. A separate
 * function shows or hides the menu bar's "Call Window" item.
 */
#include "fenla_desktop/shell/popups.h"

#include <map>
#include <memory>

#include "apple/dispatch.h"
#include "fenla_desktop/shell/platform_internal.h"
#include "fenla_desktop/shell/shell.h"

namespace fenla_desktop::platform {

namespace {

// The sending ends the live targets hold, by target.
std::map<const apple::NSObject*, PickSender>& held_senders() {
  // The keys are plain pointers that own nothing, so an entry must be erased before its target can
  // be freed and the address used again.
  static thread_local std::map<const apple::NSObject*, PickSender> senders;
  return senders;
}

// The last popup's target and menu, kept until the next popup.
struct LastPopup {
  apple::Ref<apple::NSObject> target;
  apple::Ref<apple::NSMenu> menu;
};
LastPopup& last_popup() {
  static thread_local LastPopup slot;
  return slot;
}

}  // namespace

std::pair<PickSender, PickReceiver> pick_channel() {
  // The first pick fills the only slot; a second one before it is read is reported as full.
  return base::async::mpsc::bounded<int64_t>(1);
}

apple::Class register_menu_target() {
  // The static initialiser runs once, and later calls return the stored class.
  static apple::Class cls = [] {
    apple::Class c =
        apple::objc_allocateClassPair(apple::NSObject::class_object(), "FenlaMenuTarget");
    // Allocation fails when the name is already registered, so the existing class is looked up
    // instead.
    if (!c) return apple::objc_getClass("FenlaMenuTarget");
    apple::class_addMethod(c, apple::sel_registerName("pick:"),
                           [](apple::id self, apple::SEL, apple::id item) -> apple::id {
                             // A sender that is not a menu item becomes null, which menu_pick
                             // ignores.
                             menu_pick(self, dynamic_cast<apple::NSMenuItem*>(item));
                             return nullptr;
                           });
    apple::objc_registerClassPair(c);
    return c;
  }();
  return cls;
}

void menu_pick(apple::NSObject* target, apple::NSMenuItem* item) {
  if (!item) return;
  int64_t tag = item->tag();
  auto it = held_senders().find(target);
  if (it == held_senders().end()) {
    log().info("native menu: pick {} dropped: its menu was replaced", tag);
    return;
  }
  using base::async::mpsc::TrySend;
  // try_send does not wait, so a pick cannot block the main thread inside the menu action.
  switch (it->second.try_send(tag)) {
    case TrySend::kClosed:
      log().info("native menu: pick {} dropped: nobody waits for it any more", tag);
      break;
    case TrySend::kFull:
      log().info("native menu: pick {} dropped: the menu was answered already", tag);
      break;
    default:
      break;
  }
}

void show_menu(std::vector<MenuEntry> entries, PickSender sender) {
  if (!on_main_thread()) return;
  apple::Class cls = register_menu_target();
  // class_createInstance returns an object the caller already owns; adopt takes that reference
  // over without adding another.
  auto target = apple::Ref<apple::NSObject>::adopt(apple::class_createInstance(cls));
  // Stored before the menu opens, because the pick arrives while the popup call below is still
  // running.
  held_senders().insert_or_assign(target.get(), std::move(sender));
  auto menu = apple::make<apple::NSMenu>();
  // Otherwise AppKit would decide by itself which items are enabled.
  menu->setAutoenablesItems(false);
  const auto pick = apple::sel_registerName("pick:");
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    if (!entry.title) {
      menu->addItem(apple::NSMenuItem::separatorItem().get());
      continue;
    }
    auto item = apple::make<apple::NSMenuItem>();
    item->setTitle(*entry.title);
    // The tag is the position in `entries`, and separators use up a number: title, separator,
    // title gives tags 0 and 2.
    item->setTag(apple::NSInteger(i));
    item->setState(entry.checked ? 1 : 0);
    item->setTarget(target.get());
    item->setAction(pick);
    menu->addItem(item.get());
  }
  auto& slot = last_popup();
  // Erased before the slot is overwritten, since that may free the old target whose address is the
  // key. A late pick from the old menu then finds no sender.
  if (slot.target) held_senders().erase(slot.target.get());
  slot = LastPopup{target, menu};
  log().debug("native menu: open");
  // Blocks until the menu closes. With no view given, the location is taken in screen coordinates,
  // which is what mouseLocation returns.
  const bool picked = menu->popUpMenuPositioningItem_atLocation_inView(
      nullptr, apple::NSEvent::mouseLocation(), nullptr);
  log().debug("native menu: closed picked={}", picked);
  // The caller waits on the channel: once the menu is gone nothing more can come.
  held_senders().erase(target.get());
}

}  // namespace fenla_desktop::platform

namespace fenla_desktop::menus {

void show_call_window_item(bool visible) {
  if (apple::CFRunLoopGetCurrent() != apple::CFRunLoopGetMain()) return;
  auto* app = apple::NSApplication::sharedApplication();
  apple::NSMenu* main_menu = app->mainMenu();
  apple::NSMenuItem* window = nullptr;
  apple::NSMenuItem* item = nullptr;
  if (main_menu) {
    for (const auto& each : main_menu->itemArray())
      if (each->title() == apple::NSString("Window")) window = each.get();
  }
  // A missing menu bar, title or submenu leaves `item` null and ends in the warning below.
  if (window && window->submenu()) {
    for (const auto& each : window->submenu()->itemArray())
      if (each->title() == apple::NSString("Call Window")) item = each.get();
  }
  if (!item) {
    base::log::get("fenla_desktop::menus").warn("no {} item in the menu bar", "Call Window");
    return;
  }
  item->setHidden(!visible);
}

}  // namespace fenla_desktop::menus
