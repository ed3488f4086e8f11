// Native popup menus: entries in, an NSMenu at the pointer, the chosen entry's index out through
// a channel that closes as soon as the menu is gone.
//
// Threads: main thread (show_menu and show_call_window_item check it; AppKit sends pick: there).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apple/app_kit.h"
#include "base/channel.h"

namespace fenla_desktop::platform {

struct MenuEntry {
  std::optional<std::string> title;  // none: a separator
  bool checked = false;
};

using PickSender = base::async::mpsc::Sender<int64_t>;
using PickReceiver = base::async::mpsc::Receiver<int64_t>;

// The pick channel: room for one value.
std::pair<PickSender, PickReceiver> pick_channel();

// Registers the runtime class FenlaMenuTarget once.
apple::Class register_menu_target();

// Pops up `entries` at the pointer; the chosen entry's index (separators counted) goes to
// `sender`. The sending end is dropped when the menu closes, so a dismissed menu closes the
// channel at once.
void show_menu(std::vector<MenuEntry> entries, PickSender sender);

// pick: of FenlaMenuTarget: sends the item's tag, unless the channel is closed or full.
void menu_pick(apple::NSObject* target, apple::NSMenuItem* item);

}  // namespace fenla_desktop::platform
