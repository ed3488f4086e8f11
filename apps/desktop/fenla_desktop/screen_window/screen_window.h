// A shared screen watched in its own small window: a 16:9 picture that moves with a drag,
// resizes with its knob, the wheel or a pinch, and goes full screen on a double click.
//
// Threads: main thread only.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "fenla_desktop/call/call.h"
#include "kiln/app.h"
#include "kiln/window.h"

namespace fenla_desktop::screen_window {

inline constexpr float kMinWidth = 320;
inline constexpr float kMaxWidth = 1600;
inline constexpr float kDefaultWidth = 640;
inline constexpr float kKnobSize = 28;
inline constexpr double kCornerRadius = 14;

// The width a knob drag to (x, y) asks for, clamped.
float knob_width(float x, float y);
// The width after a wheel scroll of `dy` points or a pinch of `magnification`, clamped.
float wheel_width(float width, float dy);
float pinch_width(float width, float magnification);

struct ScreenWindow {
  kiln::WeakEntity<call::Call> call;
  kiln::Entity<call::Screen> screen;
  float width = kDefaultWidth;
  bool hovered = false;
  bool resizing = false;
  kiln::Subscription screen_subscription;  // a new picture re-renders

  kiln::AnyElement render(kiln::Window& window, kiln::Context<ScreenWindow>& cx);
  void toggle_fullscreen(kiln::Window& window, kiln::App& app);
  // Applies a new width: resizes the window around `anchor` when it moved by half a point.
  void resize_to(float w, bool keep_top_left, kiln::Window& window,
                 kiln::Context<ScreenWindow>& cx);
  static base::Result<call::WindowRef> open(const kiln::Entity<call::Call>& call,
                                            const kiln::Entity<call::Screen>& screen,
                                            std::optional<call::Frame> remembered, size_t index,
                                            kiln::App& app);
};

}  // namespace fenla_desktop::screen_window
