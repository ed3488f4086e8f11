#include "fenla_desktop/home/home.h"

#include "base/log.h"
#include "fenla_desktop/shell.h"
#include "fenla_desktop/shell_views.h"

namespace fenla_desktop::home {

void Home::open(kiln::App& app) {
  auto opened = open_plain(kHomeTitle, std::nullopt, app);
  std::optional<kiln::WindowId> window;
  if (opened.ok())
    window = opened->window_id();
  else
    base::log::get("fenla_desktop").warn("open home: {}", opened.error().to_string());
  shell(app).update(app, [&](Shell& s, kiln::Context<Shell>&) { s.remember_home_window(window); });
  Shell::quit_if_windowless(app);
}

}  // namespace fenla_desktop::home
