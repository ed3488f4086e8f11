#include "fenla_desktop/shell/views.h"

#include "base/log.h"
#include "fenla_desktop/shell/shell.h"
#include "kiln/div.h"

namespace fenla_desktop {

kiln::WindowOptions titled_window_options(const char* title, std::optional<kiln::Size> size,
                                          kiln::App& app) {
  kiln::WindowOptions options;
  options.titlebar = kiln::TitlebarOptions{.title = title, .appears_transparent = true};
  options.focus = true;
  options.show = true;
  if (size) {
    kiln::Bounds screen{{0, 0}, *size};
    if (auto display = app.primary_display()) screen = display->bounds();
    options.window_bounds = kiln::WindowBounds::windowed(kiln::Bounds::centered(screen, *size));
  }
  return options;
}

base::Result<kiln::WindowHandle<PlainView>> open_plain(const char* title,
                                                       std::optional<kiln::Size> size,
                                                       kiln::App& app) {
  auto options = titled_window_options(title, size, app);
  return app.open_window<PlainView>(
      options, [title](kiln::Window&, kiln::App& a) { return a.new_entity(PlainView{title}); });
}

bool bring_forward(kiln::App& app, const char* title) {
  auto open = window_titled(app, title);
  if (!open) return false;
  if (auto* w = app.window(*open)) w->activate_window();
  return true;
}

kiln::AnyElement PlainView::render(kiln::Window&, kiln::Context<PlainView>&) {
  return kiln::div()
      .size_full()
      .flex()
      .items_center()
      .justify_center()
      .bg(kiln::rgb(kWindowBackground))
      .text_color(kiln::rgb(0xF2F3F5))
      .child(text);
}

std::optional<kiln::WindowId> window_titled(kiln::App& app, std::string_view title) {
  for (auto id : app.windows()) {
    auto* w = app.window(id);
    if (w && !w->removed() && w->platform_window().get_title() == title) return id;
  }
  return std::nullopt;
}

}  // namespace fenla_desktop
