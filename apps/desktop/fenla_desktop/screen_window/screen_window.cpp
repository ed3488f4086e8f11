#include "fenla_desktop/screen_window/screen_window.h"

#include "fenla_desktop/call/views.h"

namespace fenla_desktop::screen_window {

kiln::AnyElement ScreenWindow::render(kiln::Window&, kiln::Context<ScreenWindow>& cx) {
  return call::plain_label("screen-window", screen.read(cx.app()).name);
}
base::Result<call::WindowRef> ScreenWindow::open(const kiln::Entity<call::Call>& call,
                                                 const kiln::Entity<call::Screen>& screen,
                                                 std::optional<call::Frame> remembered,
                                                 size_t index, kiln::App& app) {
  std::optional<kiln::Bounds> at;
  if (remembered) at = call::from_screen_frame(app, *remembered);
  return call::floating(
      call::open_view(app, call::screen_window_options(call::primary_visible(app), at, index),
                      ScreenWindow{call.downgrade(), screen}),
      app, 14);
}

}  // namespace fenla_desktop::screen_window
