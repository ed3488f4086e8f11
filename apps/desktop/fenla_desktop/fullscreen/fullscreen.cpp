#include "fenla_desktop/fullscreen/fullscreen.h"

#include "fenla_desktop/call/views.h"

namespace fenla_desktop::fullscreen {

kiln::AnyElement Fullscreen::render(kiln::Window&, kiln::Context<Fullscreen>&) {
  return call::plain_label("fullscreen", sharer);
}
void Fullscreen::share_ended(kiln::Window& window, kiln::Context<Fullscreen>&) {
  window.remove_window();
}
base::Result<call::WindowRef> Fullscreen::open(const kiln::Entity<call::Call>& call,
                                               const kiln::Entity<call::Screen>& screen,
                                               std::optional<kiln::DisplayId> display,
                                               kiln::App& app) {
  const auto& s = screen.read(app);
  auto key = s.key();
  std::shared_ptr<kiln::PlatformDisplay> d;
  if (display) d = app.find_display(*display);
  if (!d && !app.displays().empty()) d = app.primary_display();
  std::optional<std::pair<kiln::DisplayId, kiln::Bounds>> on;
  if (d) on = std::make_pair(d->id(), d->visible_bounds());
  auto id = TRY(call::open_view(app, call::fullscreen_options(on, s.name),
                                Fullscreen{call.downgrade(), key, s.name}));
  if (auto* w = app.window(id)) {
    auto weak = call.downgrade();
    w->on_should_close([weak, key](kiln::Window&, kiln::App& a) {
      (void)weak.update(
          a, [&](call::Call& c, kiln::Context<call::Call>& cx) { c.exit_fullscreen(key, cx); });
      return true;
    });
  }
  return id;
}

}  // namespace fenla_desktop::fullscreen
