// Placing the call's small windows on AppKit: rounded corners, riding on a parent, resizing about
// an anchor inside the screen's visible area, the screen under a point; and the notifications
// launch follows for the log.
//
// Threads: main thread (round_corners, place_windows, set_window_frame, screen_at check it).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apple/app_kit.h"
#include "kiln/app.h"
#include "kiln/window.h"

namespace fenla_desktop::platform {

// The wanted state of one window; the frame is in AppKit screen coordinates.
struct Placement {
  std::optional<double> radius;
  apple::Ref<apple::NSWindow> window;
  apple::NSRect frame;
  apple::Ref<apple::NSWindow> parent;  // null: the window stands by itself
  bool hidden = false;
};

// What a resize keeps in place. Point: (from_x, from_y) of the old frame lands on (to_x, to_y)
// of the new one, both from the frame's top-left corner, y down.
struct Anchor {
  enum class Kind : uint8_t { Center = 0, TopLeft = 1, Point = 2 } kind = Kind::Center;
  float from_x = 0, from_y = 0, to_x = 0, to_y = 0;
  static Anchor center() { return {}; }
  static Anchor top_left() { return {Kind::TopLeft}; }
  static Anchor point(float fx, float fy, float tx, float ty) {
    return {Kind::Point, fx, fy, tx, ty};
  }
};

// The NSWindow behind a framework window: its AppKit handle's view's window; null for any other.
apple::Ref<apple::NSWindow> native_window(kiln::Window& window);

// These take what they need now and do the AppKit work on a later turn of the main thread.
// Shadowless with rounded corners.
void float_window(kiln::Window& window, kiln::App& app, double radius);
void apply_placements(std::vector<Placement> placements, kiln::App& app);
void resize_window(kiln::Window& window, const Anchor& anchor, float width, float height,
                   kiln::App& app, double radius);
// Centres the window in the main screen's whole frame.
void center_on_main_screen(kiln::Window& window, kiln::App& app);

void round_corners(apple::NSWindow* window, double radius);
void place_windows(std::vector<Placement> placements);
// The frame a resize to width × height gives, kept inside the visible area by the anchor's rule.
apple::NSRect resized_frame(apple::NSRect frame, std::optional<apple::NSRect> visible,
                            const Anchor& anchor, double width, double height);
void set_window_frame(apple::NSWindow* window, const Anchor& anchor, float width, float height,
                      double radius);
// The first screen containing the point (edges included): its visible frame and frame.
std::optional<std::pair<apple::NSRect, apple::NSRect>> screen_at(double x, double y);
// Logs each `name` notification of `center` with `label`, for the life of the process.
void watch_notification(apple::NSNotificationCenter* center, const std::string& name,
                        std::string label);
// The nine notifications launch follows.
void watch_launch_notifications();

}  // namespace fenla_desktop::platform
