/*
 * Draws one shared screen and turns pointer input into window changes. The knob, the wheel and a
 * pinch each work out a target width with a small pure function and pass it to resize_to, which
 * stores it and resizes the platform window to match, the height following as width * 9 / 16. A
 * knob drag spans several events: the press sets `resizing`, moves on the root act on it, and a
 * release or a move without the button ends it. The event handlers reach the view through a weak
 * handle, and a changed flag or width asks for a new draw. open makes the window first and only
 * then subscribes the view to its screen.
 */
#include "fenla_desktop/screen_window/screen_window.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "fenla_desktop/call/views.h"
#include "fenla_desktop/kit/ui.h"
#include "fenla_desktop/shell/placement.h"
#include "kiln/div.h"

namespace fenla_desktop::screen_window {
namespace {

using kiln::div;
using kiln::px;

// The line height given to to_pixels when a wheel delta is converted.
constexpr float kLinePoints = 16;

// At 16:9 these limits keep the height between 180 and 900 points.
float clamp_width(float w) { return std::clamp(w, kMinWidth, kMaxWidth); }

}  // namespace

float knob_width(float x, float y) {
  // The knob's centre sits 16 points in from the right and bottom edges, so adding 16 turns the
  // pointer into the wanted corner. The axis asking for more wins: (624, 344) gives max(640, 360 *
  // 16 / 9 = 640) = 640, while (624, 434) gives 800 from the height.
  return clamp_width(std::max(x + 16, (y + 16) * 16 / 9));
}
// A positive dy shrinks the window by two points for each point scrolled: 640 with dy 10 becomes
// 620, with dy -10 it becomes 660.
float wheel_width(float width, float dy) { return clamp_width(width - 2 * dy); }
float pinch_width(float width, float magnification) {
  // The magnification is a relative step, so 640 pinched by 0.25 becomes 800.
  return clamp_width(width * (1 + magnification));
}

void ScreenWindow::resize_to(float w, bool keep_top_left, kiln::Window& window,
                             kiln::Context<ScreenWindow>& cx) {
  // A skipped step is not stored either. Pushing against a width limit therefore costs no window
  // call or redraw, and wheel steps under a quarter point do not add up.
  if (std::abs(w - width) < 0.5f) return;
  // render places the knob from this field and not from the window's bounds, so it has to change
  // together with the window.
  width = w;
  // A knob drag pins the top left corner, so the pointer's position in the window reads directly
  // as the new size. The wheel and the pinch grow or shrink around the centre.
  platform::resize_window(window,
                          keep_top_left ? platform::Anchor::top_left() : platform::Anchor::center(),
                          w, w * 9 / 16, cx.app(), kCornerRadius);
  cx.notify();
}

void ScreenWindow::toggle_fullscreen(kiln::Window& window, kiln::App& app) {
  // The screen's key and the window's display are read before the call is updated; with no display
  // the call gets nullopt.
  const auto key = screen.read(app).key();
  std::optional<kiln::DisplayId> display;
  if (auto d = window.display()) display = d->id();
  (void)call.update(app, [&](call::Call& c, kiln::Context<call::Call>& cx) {
    c.enter_fullscreen(key, display, cx);
  });
}

kiln::AnyElement ScreenWindow::render(kiln::Window& window, kiln::Context<ScreenWindow>& cx) {
  // Sampled at each draw. The mouse-move handler asks for a draw while the stored value is still
  // false, which is how the controls appear when the pointer comes in.
  hovered = window.pointer_inside();
  const auto& s = screen.read(cx.app());
  auto me = cx.weak_entity();
  // The release ends a knob drag wherever the pointer is.
  auto release = [me](const kiln::MouseUpEvent&, kiln::Window&, kiln::App& app) {
    (void)me.update(app, [](ScreenWindow& v, kiln::Context<ScreenWindow>& vcx) {
      // Ordinary clicks end here too, and they need no redraw.
      if (!v.resizing) return;
      v.resizing = false;
      vcx.notify();
    });
  };
  auto root = div()
                  .id("screen")
                  .size_full()
                  .position_relative()
                  .overflow_hidden()
                  .bg(kiln::rgb(0x000000))
                  .on_mouse_move([me](const kiln::MouseMoveEvent& e, kiln::Window& w, kiln::App& app) {
                    (void)me.update(app, [&](ScreenWindow& v, kiln::Context<ScreenWindow>& vcx) {
                      if (!v.resizing) {
                        if (!v.hovered) vcx.notify();
                        return;
                      }
                      // A move without the left button means the release went unnoticed, so the
                      // drag ends here without one more resize.
                      if (e.pressed_button != kiln::MouseButton::Left) {
                        v.resizing = false;
                        vcx.notify();
                        return;
                      }
                      v.resize_to(knob_width(e.position.x, e.position.y), true, w, vcx);
                    });
                  })
                  .on_mouse_up(kiln::MouseButton::Left, release)
                  .on_mouse_up_out(kiln::MouseButton::Left, release)
                  .on_mouse_down(kiln::MouseButton::Left,
                                 [me](const kiln::MouseDownEvent& e, kiln::Window& w,
                                      kiln::App& app) {
                                   (void)me.update(app, [&](ScreenWindow& v, auto&) {
                                     // The first press of a double click has already gone through
                                     // start_window_move; the second one toggles full screen
                                     // instead.
                                     if (e.click_count >= 2)
                                       v.toggle_fullscreen(w, app);
                                     else
                                       w.start_window_move();
                                   });
                                 })
                  .on_scroll_wheel([me](const kiln::ScrollWheelEvent& e, kiln::Window& w,
                                        kiln::App& app) {
                    (void)me.update(app, [&](ScreenWindow& v, kiln::Context<ScreenWindow>& vcx) {
                      const float dy = e.delta.to_pixels(kiln::Pixels(kLinePoints)).y;
                      v.resize_to(wheel_width(v.width, dy), false, w, vcx);
                    });
                  })
                  .on_pinch([me](const kiln::PinchEvent& e, kiln::Window& w, kiln::App& app) {
                    (void)me.update(app, [&](ScreenWindow& v, kiln::Context<ScreenWindow>& vcx) {
                      v.resize_to(pinch_width(v.width, e.delta), false, w, vcx);
                    });
                  });
  // Without a sink, or while it has no frame to view, the black background stays.
  if (s.video.sink) {
    if (auto frame = video_mac::view_frame(*s.video.sink))
      root = std::move(root).child(
          div().absolute().inset(px(0)).child(
              // The window is 16:9 whatever was shared: the picture keeps its own shape.
              ui::video_canvas(std::move(frame), ui::ObjectFit::Contain, 0, 0)));
  }
  if (hovered) {
    // The full screen button stops its own mouse-down, or the press would reach the root and start
    // a window move.
    root = std::move(root).child(
        div()
            .absolute()
            .top(px(0))
            .left(px(0))
            .right(px(0))
            .flex()
            .flex_row()
            .items_center()
            .justify_between()
            .p(px(8))
            .child(div()
                       .id("screen-title")
                       .padding_y(px(3))
                       .padding_x(px(8))
                       .rounded(6)
                       .bg(kiln::rgb(0x000000).with_alpha(0.55f))
                       .text_color(kiln::rgb(0xF2F3F5))
                       .text_size(px(12))
                       .child(fmt::format("{} · screen", s.name)))
            .child(div()
                       .id("fullscreen")
                       .size(px(28))
                       .rounded(9999)
                       .flex()
                       .items_center()
                       .justify_center()
                       .bg(kiln::rgb(0x000000).with_alpha(0.55f))
                       .cursor_pointer()
                       .on_mouse_down(kiln::MouseButton::Left,
                                      [](const kiln::MouseDownEvent&, kiln::Window&,
                                         kiln::App& app) { app.stop_propagation(); })
                       .on_click([me](const kiln::ClickEvent&, kiln::Window& w, kiln::App& app) {
                         app.stop_propagation();
                         (void)me.update(app, [&](ScreenWindow& v, auto&) {
                           v.toggle_fullscreen(w, app);
                         });
                       })
                       .child(ui::icon(ui::Icon::Maximize2, kiln::rgb(0xFFFFFF), 14))));
  }
  // During a drag the pointer can leave the window, for example at a width limit; the knob stays
  // drawn all the same.
  if (hovered || resizing) {
    // 30 points from the edges with a size of 28 leaves a 2 point margin and puts the centre 16
    // points in, the offset knob_width adds back. Change these together.
    root = std::move(root).child(
        div()
            .id("resize-knob")
            .absolute()
            .left(px(width - 30))
            .top(px(width * 9 / 16 - 30))
            .size(px(kKnobSize))
            .rounded(kKnobSize / 2)
            .flex()
            .items_center()
            .justify_center()
            .bg(kiln::rgb(0x000000).with_alpha(0.55f))
            .on_mouse_down(kiln::MouseButton::Left,
                           [me](const kiln::MouseDownEvent&, kiln::Window&, kiln::App& app) {
                             // Keeps the root from starting a window move with the same press.
                             app.stop_propagation();
                             (void)me.update(app, [](ScreenWindow& v, auto& vcx) {
                               v.resizing = true;
                               vcx.notify();
                             });
                           })
            .child(ui::icon(ui::Icon::MoveDiagonal2, kiln::rgb(0xFFFFFF).with_alpha(0.95f), 14)));
  }
  // Added last, so during a drag it lies over the title, the button and the knob.
  if (resizing)
    root = std::move(root).child(div().id("resize-cover").absolute().inset(px(0)).occlude());
  return kiln::AnyElement(std::move(root));
}

base::Result<call::WindowRef> ScreenWindow::open(const kiln::Entity<call::Call>& call,
                                                 const kiln::Entity<call::Screen>& screen,
                                                 std::optional<call::Frame> remembered,
                                                 size_t index, kiln::App& app) {
  std::optional<kiln::Bounds> at;
  if (remembered) at = call::from_screen_frame(app, *remembered);
  ScreenWindow view{call.downgrade(), screen};
  // Only the remembered width is used for the view, and a frame saved at 200 opens as 320. With
  // nothing remembered the default width stands.
  if (remembered) view.width = clamp_width(float(remembered->width));
  auto opened = call::floating(
      call::open_view(app, call::screen_window_options(call::primary_visible(app), at, index),
                      std::move(view)),
      app, kCornerRadius);
  // The subscription needs the view's own context, which exists only once the window is open. The
  // view keeps it, and a failed open skips this and is returned as it came.
  if (opened.ok())
    (void)kiln::WindowHandle<ScreenWindow>(*opened).update(
        app, [](ScreenWindow& v, kiln::Window&, kiln::Context<ScreenWindow>& vcx) {
          v.screen_subscription = vcx.observe(
              v.screen,
              [](ScreenWindow&, kiln::Entity<call::Screen>, kiln::Context<ScreenWindow>& c) {
                c.notify();
              });
        });
  return opened;
}

}  // namespace fenla_desktop::screen_window
