/*
 * Builds the options of the opening window, opens it on a root view that paints nothing but the
 * background, and ends the application when its window list is empty. The subscription is set up
 * apart from `open`, so a caller wants both.
 */
#include "fenla_desktop/first_window.h"

#include "kiln/div.h"

namespace fenla_desktop::first_window {

namespace {
// The root box: the whole window in the background colour.
struct Root {
  kiln::AnyElement render(kiln::Window&, kiln::Context<Root>&) {
    return kiln::div().id("root").flex().size_full().bg(kiln::rgb(kBackground));
  }
};
}  // namespace

kiln::WindowOptions options(kiln::App& app) {
  kiln::WindowOptions o;
  o.kind = kiln::WindowKind::Normal;
  auto display = app.primary_display();
  // Without a primary display a 960 x 640 area at the origin stands in, which the window fills
  // exactly; on a 1920 x 1080 one it lands 480 and 220 points in.
  kiln::Bounds area = display ? display->bounds() : kiln::Bounds{{0, 0}, {960, 640}};
  o.window_bounds = kiln::WindowBounds::windowed(kiln::Bounds::centered(area, {960, 640}));
  if (display) o.display_id = display->id();
  o.titlebar = kiln::TitlebarOptions{.title = "Fenla", .appears_transparent = true};
  o.focus = true;
  o.show = true;
  o.is_movable = true;
  o.is_resizable = true;
  o.is_minimizable = true;
  o.window_min_size = kiln::Size{720, 460};
  return o;
}

base::Result<kiln::WindowId> open(kiln::App& app) {
  auto handle = app.open_window<Root>(
      options(app), [](kiln::Window&, kiln::App& cx) { return cx.new_entity(Root{}); });
  if (!handle.ok()) return std::move(handle).error();
  return handle->window_id();
}

kiln::Subscription quit_when_last_window_closes(kiln::App& app) {
  return app.on_window_closed([](kiln::WindowId, kiln::App& cx) {
    // Counts every open window, not just this one: closing it beside another keeps the program
    // running.
    if (cx.windows().empty()) cx.quit();
  });
}

}  // namespace fenla_desktop::first_window
