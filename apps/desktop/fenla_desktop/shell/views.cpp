/*
 * Finds an open window by its exact title, skipping removed ones; the first match wins.
 */
#include "fenla_desktop/shell/views.h"

namespace fenla_desktop {

std::optional<kiln::WindowId> window_titled(kiln::App& app, std::string_view title) {
  for (auto id : app.windows()) {
    auto* w = app.window(id);
    if (w && !w->removed() && w->platform_window().get_title() == title) return id;
  }
  return std::nullopt;
}

}  // namespace fenla_desktop
