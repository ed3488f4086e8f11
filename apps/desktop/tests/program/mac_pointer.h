// kiln's pointer driver for windows of the macOS back end: the pointer and its buttons go
// through the AppKit stand-ins (the system's pointer location and pressed buttons, NSEvents sent
// to the window as the run loop would), and the app settles and draws after each step.
//
// Threads: main thread (the AppKit stand-ins and the app live there).
#pragma once

#include <chrono>
#include <stdexcept>

#include "apple/app_kit.h"
#include "apple/control.h"
#include "apple/dispatch.h"
#include "apple/quartz_core.h"
#include "fenla_desktop/shell/placement.h"
#include "kiln/app.h"
#include "kiln/test/test_app.h"

namespace fenla_desktop::testing {

// Runs the main run loop's work and lets every window that wants a frame draw it.
inline void settle() {
  apple::control::run_until_idle();
  for (int round = 0; round < 4 && apple::control::fire_metal_display_links() > 0; ++round)
    apple::control::run_until_idle();
}

// Moves the paused clock forward by `d` and draws what changed.
inline void advance(std::chrono::nanoseconds d) {
  apple::control::advance(d);
  settle();
}

class MacPointer final : public kiln::test::PointerDriver {
 public:
  MacPointer(kiln::App& app, kiln::WindowId id) : app_(&app), id_(id) {}

  kiln::Window& window() const override {
    kiln::Window* w = app_->window(id_);
    if (!w) throw std::runtime_error("the window is closed");
    return *w;
  }
  apple::NSWindow* native() const {
    auto w = platform::native_window(window());
    if (!w) throw std::runtime_error("the window has no NSWindow");
    return w.get();
  }
  // A window point (y down) in AppKit's screen coordinates (y up), where the window stands now.
  apple::NSPoint to_screen(kiln::Point p) const {
    const auto content = native()->contentRectForFrameRect(native()->frame());
    return {content.origin.x + p.x, content.origin.y + content.size.height - p.y};
  }
  // The pointer to a screen point; with a button held the window hears a drag there (and a
  // window the system moves follows it).
  void move_on_screen(apple::NSPoint s) {
    apple::control::set_mouse_location(s);
    const bool held = buttons_ & 1;
    send(held ? apple::NSEventTypeLeftMouseDragged : apple::NSEventTypeMouseMoved, s, 0);
  }
  // Lets go of the left button at a screen point.
  void release_on_screen(apple::NSPoint s, int click_count = 1) {
    apple::control::set_mouse_location(s);
    buttons_ &= ~apple::NSUInteger(1);
    apple::control::set_pressed_mouse_buttons(buttons_);
    send(apple::NSEventTypeLeftMouseUp, s, click_count);
  }

 protected:
  void move_to(kiln::Point p) override {
    if (open()) move_on_screen(to_screen(p));
  }
  void down_at(kiln::Point p, int click_count, kiln::MouseButton button) override {
    if (!open()) return;
    const auto s = to_screen(p);
    apple::control::set_mouse_location(s);
    const bool right = button == kiln::MouseButton::Right;
    buttons_ |= right ? 2 : 1;
    apple::control::set_pressed_mouse_buttons(buttons_);
    send(right ? apple::NSEventTypeRightMouseDown : apple::NSEventTypeLeftMouseDown, s,
         click_count);
  }
  void up_at(kiln::Point p, int click_count, kiln::MouseButton button) override {
    if (!open()) {
      // The window closed under the pointer: the button still comes up.
      buttons_ = 0;
      apple::control::set_pressed_mouse_buttons(0);
      settle();
      return;
    }
    const auto s = to_screen(p);
    apple::control::set_mouse_location(s);
    const bool right = button == kiln::MouseButton::Right;
    buttons_ &= ~apple::NSUInteger(right ? 2 : 1);
    apple::control::set_pressed_mouse_buttons(buttons_);
    send(right ? apple::NSEventTypeRightMouseUp : apple::NSEventTypeLeftMouseUp, s, click_count);
  }

 private:
  bool open() const {
    kiln::Window* w = app_->window(id_);
    return w && !w->removed();
  }
  // The event carries the point in the window as it stands when it is sent.
  void send(apple::NSEventType type, apple::NSPoint s, int click_count) {
    apple::NSWindow* w = native();
    const auto frame = w->frame();
    const apple::NSPoint in_window{s.x - frame.origin.x, s.y - frame.origin.y};
    auto e = apple::control::mouse_event(type, w, in_window, click_count);
    apple::control::send_event(e.get());
    settle();
  }

  kiln::App* app_;
  kiln::WindowId id_;
  apple::NSUInteger buttons_ = 0;
};

}  // namespace fenla_desktop::testing
