// How a window's frame answers what it is asked for, as the macOS window server answers it: the
// size stays within the window's minimum, a titled window keeps its title bar on its screen
// (below the menu bar, never wholly off an edge) and, when resizable, fits the screen's height.
// The AppKit stand-in and the headless test platform both place windows by these rules, so a
// headless test meets the sizes a real window gets.
//
// Rectangles are in screen points with the origin at the bottom left and y up, as AppKit's.
// Pure functions: any thread.
#pragma once

#include <optional>

namespace base::window_frame {

// The height of a title bar drawn above the content.
inline constexpr double kTitleBarHeight = 28;

struct Size {
  double width = 0, height = 0;
  bool operator==(const Size&) const = default;
};

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  double top() const { return y + height; }
  double right() const { return x + width; }
  bool operator==(const Rect&) const = default;
};

struct Style {
  // Has a title bar the user must be able to reach (every window but pop-ups and borderless).
  bool titled = false;
  // The user may resize it, so the system may shorten it to fit the screen.
  bool resizable = false;
  // The frame's height above the content: kTitleBarHeight for a title bar of its own, 0 when the
  // content runs under it or there is none.
  double title_bar = 0;
  // Zero: no minimum.
  Size min_frame, min_content;
};

Rect frame_for_content(Rect content, const Style& style);
Rect content_for_frame(Rect frame, const Style& style);

// The smallest frame the style allows.
Size min_frame_size(const Style& style);

// The frame the window gets when asked for `frame`, on a screen whose usable area is `visible`
// (none: no screen, and only the size rules apply). Sizes first, then the position: a frame grown
// to its minimum keeps its top edge, so its title bar stays where it was; one shortened to the
// screen fills the screen's height.
Rect constrain(Rect frame, const Style& style, const std::optional<Rect>& visible);

}  // namespace base::window_frame
