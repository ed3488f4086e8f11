#include "base/window_frame.h"

#include <algorithm>

namespace base::window_frame {

Rect frame_for_content(Rect content, const Style& style) {
  content.height += style.title_bar;
  return content;
}

Rect content_for_frame(Rect frame, const Style& style) {
  frame.height = std::max(0.0, frame.height - style.title_bar);
  return frame;
}

Size min_frame_size(const Style& style) {
  return {std::max(style.min_frame.width, style.min_content.width),
          std::max(style.min_frame.height, style.min_content.height + style.title_bar)};
}

Rect constrain(Rect frame, const Style& style, const std::optional<Rect>& visible) {
  const double top = frame.top();
  const Size min = min_frame_size(style);
  frame.width = std::max(frame.width, min.width);
  frame.height = std::max(frame.height, min.height);
  frame.y = top - frame.height;
  if (!style.titled || !visible) return frame;
  const Rect& v = *visible;
  if (style.resizable && frame.height > v.height) {
    // Shortened to the screen, it fills the screen's height.
    frame.height = std::max(v.height, min.height);
    frame.y = v.top() - frame.height;
  }
  // The title bar is what the user drags the window by: under the menu bar, it would be out of
  // reach; below the bottom or past a side, the window would be lost.
  const double keep = kTitleBarHeight;
  if (frame.top() > v.top()) frame.y = v.top() - frame.height;
  if (frame.top() < v.y + keep) frame.y = v.y + keep - frame.height;
  if (frame.right() < v.x + keep) frame.x = v.x + keep - frame.width;
  if (frame.x > v.right() - keep) frame.x = v.right() - keep;
  return frame;
}

}  // namespace base::window_frame
