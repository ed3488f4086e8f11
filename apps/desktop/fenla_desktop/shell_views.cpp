/*
 * Opens the sign-in, Home and name windows as plain titled windows and keeps the Shell informed
 * about them. Sign-in and the name window first look for an open window with their title and bring
 * it forward instead of opening another. When opening fails, the error is logged and the program
 * may quit for want of windows.
 */
#include "fenla_desktop/shell_views.h"

#include "base/log.h"
#include "fenla_desktop/shell.h"
#include "kiln/div.h"

namespace fenla_desktop {

namespace {

// Without a size no bounds are set and the choice is left to the window system.
kiln::WindowOptions titled(const char* title, std::optional<kiln::Size> size, kiln::App& app) {
  kiln::WindowOptions options;
  options.titlebar = kiln::TitlebarOptions{};
  options.titlebar->title = title;
  if (size) {
    // With no display the screen is taken to be the window's own size, so centring 400 × 500 in it
    // gives the position 0, 0.
    kiln::Bounds screen{{0, 0}, *size};
    if (auto display = app.primary_display()) screen = display->bounds();
    options.window_bounds = kiln::WindowBounds::windowed(kiln::Bounds::centered(screen, *size));
  }
  return options;
}

base::Result<kiln::WindowHandle<PlainView>> open_plain(const char* title,
                                                       std::optional<kiln::Size> size,
                                                       kiln::App& app) {
  auto options = titled(title, size, app);
  return app.open_window<PlainView>(
      options, [title](kiln::Window&, kiln::App& a) { return a.new_entity(PlainView{title}); });
}

bool bring_forward(kiln::App& app, const char* title) {
  auto open = window_titled(app, title);
  if (!open) return false;
  if (auto* w = app.window(*open)) w->activate_window();
  return true;
}

}  // namespace

kiln::AnyElement PlainView::render(kiln::Window&, kiln::Context<PlainView>&) {
  return kiln::div().size_full().flex().items_center().justify_center().child(text);
}

std::optional<kiln::WindowId> window_titled(kiln::App& app, std::string_view title) {
  for (auto id : app.windows()) {
    auto* w = app.window(id);
    if (w && !w->removed() && w->platform_window().get_title() == title) return id;
  }
  return std::nullopt;
}

namespace sign_in {

void SignInWindow::open(kiln::App& app) {
  if (bring_forward(app, kSignInTitle)) return;
  auto handle = shell(app);
  // The request may have been withdrawn before this runs; then no window is wanted.
  if (!handle.read(app).sign_in) return;
  auto opened = open_plain(kSignInTitle, kiln::Size{kWidth, kHeight}, app);
  // Shared by the failure path and the close handler, so the Shell's request ends either way.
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
    // The handler hears about every window that closes, not just this one.
    if (gone != id) return;
    drop(a);
    // The subscription owns this very callback, so it is released only after the callback has
    // returned. Clearing it also breaks the cycle through `closed`.
    a.defer([closed](kiln::App&) { *closed = {}; });
  });
}

}  // namespace sign_in

namespace home {

void Home::open(kiln::App& app) {
  auto opened = open_plain(kHomeTitle, std::nullopt, app);
  std::optional<kiln::WindowId> window;
  if (opened.ok())
    window = opened->window_id();
  else
    base::log::get("fenla_desktop").warn("open home: {}", opened.error().to_string());
  // Runs after a failure too: an empty id tells the Shell that there is no Home window.
  shell(app).update(app, [&](Shell& s, kiln::Context<Shell>&) { s.remember_home_window(window); });
  Shell::quit_if_windowless(app);
}

}  // namespace home

namespace onboarding {

void Onboarding::open(kiln::App& app) {
  if (bring_forward(app, kOnboardingTitle)) return;
  auto opened = open_plain(kOnboardingTitle, kiln::Size{400, 300}, app);
  if (!opened.ok()) {
    base::log::get("fenla_desktop").warn("open name window: {}", opened.error().to_string());
    Shell::quit_if_windowless(app);
  }
}

}  // namespace onboarding

}  // namespace fenla_desktop
