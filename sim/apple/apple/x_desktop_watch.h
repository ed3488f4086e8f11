// The X server's keyboard layout and monitors, followed while the program runs: the layout of
// the current XKB group (the names setxkbmap leaves on the root window, else the keymap's
// symbols) becomes the selected input source, and a RandR change (a monitor added, removed,
// moved or resized) becomes the screen list, with AppKit's screen-parameters notification.
// Xlib stays inside the .cpp.
//
// Threads: a watch reads the X server on a thread of its own ("x-desktop-watch") over its own
// connection and applies what changed on the main queue; start and stop on the main thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apple/app_kit.h"
#include "base/error.h"

namespace apple::xwatch {

struct GroupLayout {
  std::string layout;   // "de"
  std::string variant;  // "nodeadkeys", or empty
  bool operator==(const GroupLayout&) const = default;
};

// The layout of `group` (from 0) in the comma lists of the XKB rules names ("us,ru", ",phonetic");
// a group past the list is its first layout, as the server wraps groups.
GroupLayout layout_of_group(std::string_view layouts, std::string_view variants, int group);
// The same from a keymap's symbols name ("pc+us+ru:2+inet(evdev)"): each layout with the group
// it is in (":N", else the first group); the helper parts (pc, inet, group, ...) are not layouts.
GroupLayout layout_of_group_in_symbols(std::string_view symbols, int group);

struct Monitor {
  CGRect bounds;  // pixels, root window coordinates (y down)
  bool primary = false;
  std::string name;   // RandR's name of the monitor ("DP-1", a virtual one's own); "" unnamed
  int rate = 0;       // its mode's refresh rate, whole frames a second; 0 when not known
  CGRect work{};      // the desktop's work area (_NET_WORKAREA) within it; empty: all of it
  bool operator==(const Monitor&) const = default;
};
// The screens for the monitors: the primary first (else the one at the origin), numbered 1, 2, ...,
// in AppKit's coordinates (y up from the primary's bottom), at scale 1; the visible frame is the
// work area, the rate 60 where unknown, the name "Display N" where the monitor has none.
std::vector<NSScreen::Spec> screens_for(const std::vector<Monitor>& monitors);
// The monitors of the X display `display` ("" for $DISPLAY) now, as screens_for gives them; none
// when the server cannot be reached or has no RandR 1.5. Opens a connection of its own.
std::vector<NSScreen::Spec> read_screens(const std::string& display);

class Watch {
 public:
  // Follows the display `display` ("" for $DISPLAY): reads the layout at once (applied before
  // this returns) and the screens whenever they change.
  static base::Result<std::unique_ptr<Watch>> start(const std::string& display);
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  struct Impl;

 private:
  explicit Watch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace apple::xwatch
