#include "fenla_desktop/sign_in/sign_in_window.h"

#include "base/log.h"
#include "fenla_desktop/shell.h"
#include "fenla_desktop/shell_views.h"

namespace fenla_desktop::sign_in {

void SignInWindow::open(kiln::App& app) {
  if (bring_forward(app, kSignInTitle)) return;
  auto handle = shell(app);
  if (!handle.read(app).sign_in) return;
  auto opened = open_plain(kSignInTitle, kiln::Size{kWidth, kHeight}, app);
  auto drop = [](kiln::App& a) {
    shell(a).update(a, [](Shell& s, kiln::Context<Shell>& cx) { s.drop_sign_in_request(cx); });
  };
  if (!opened.ok()) {
    base::log::get("fenla_desktop").warn("open sign-in: {}", opened.error().to_string());
    drop(app);
    Shell::quit_if_windowless(app);
    return;
  }
  const auto id = opened->window_id();
  // Kept for the run: one closed window is all it waits for.
  auto closed = std::make_shared<kiln::Subscription>();
  *closed = app.on_window_closed([id, drop, closed](kiln::WindowId gone, kiln::App& a) {
    if (gone != id) return;
    drop(a);
    a.defer([closed](kiln::App&) { *closed = {}; });
  });
}

}  // namespace fenla_desktop::sign_in
