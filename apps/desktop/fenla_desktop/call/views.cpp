#include "fenla_desktop/call/views.h"

#include <fmt/format.h>

#include <algorithm>

#include "kiln/div.h"

namespace fenla_desktop::call {

namespace {

std::optional<kiln::Bounds> primary_visible(kiln::App& app) {
  if (auto d = app.primary_display()) return d->visible_bounds();
  return std::nullopt;
}

kiln::WindowOptions pop_up(kiln::Bounds bounds, kiln::WindowBackgroundAppearance background) {
  kiln::WindowOptions o;
  o.kind = kiln::WindowKind::PopUp;
  o.window_bounds = kiln::WindowBounds::windowed(bounds);
  o.titlebar = std::nullopt;
  o.focus = false;
  o.show = true;
  o.is_movable = true;
  o.is_resizable = false;
  o.is_minimizable = false;
  o.window_background = background;
  return o;
}

kiln::WindowOptions normal(kiln::Bounds bounds, std::string title) {
  kiln::WindowOptions o;
  o.kind = kiln::WindowKind::Normal;
  o.window_bounds = kiln::WindowBounds::windowed(bounds);
  o.titlebar = kiln::TitlebarOptions{std::move(title), true, std::nullopt};
  o.focus = true;
  o.show = true;
  o.is_movable = true;
  o.is_resizable = true;
  o.is_minimizable = true;
  o.window_background = kiln::WindowBackgroundAppearance::Opaque;
  return o;
}

float primary_height(kiln::App& app) {
  if (auto d = app.primary_display()) return d->bounds().size.height;
  return 0;
}

}  // namespace

kiln::WindowOptions capsule_options(kiln::App& app) {
  kiln::Point origin{600, 820};
  if (auto v = primary_visible(app))
    origin = {v->origin.x + (v->size.width - 240) / 2, v->origin.y + v->size.height - 80};
  return pop_up({origin, {240, 52}}, kiln::WindowBackgroundAppearance::Transparent);
}

kiln::WindowOptions screen_window_options(kiln::App& app, const std::optional<Frame>& remembered,
                                          size_t index) {
  kiln::Point cascade{48, 48};
  if (auto v = primary_visible(app)) cascade = {v->origin.x + 48, v->origin.y + 48};
  const float step = 32.0f * static_cast<float>(index);
  float width = remembered ? static_cast<float>(remembered->width) : 640.0f;
  kiln::Bounds bounds{{cascade.x + step, cascade.y + step}, {width, width * 9 / 16}};
  if (remembered) bounds = from_screen_frame(app, *remembered);
  auto o = pop_up(bounds, kiln::WindowBackgroundAppearance::Transparent);
  return o;
}

kiln::WindowOptions fullscreen_options(kiln::App& app, const std::string& sharer,
                                       std::optional<kiln::DisplayId> display) {
  std::shared_ptr<kiln::PlatformDisplay> d;
  if (display) d = app.find_display(*display);
  if (!d) d = app.primary_display();
  kiln::Bounds bounds{{0, 0}, {1280, 800}};
  if (d) bounds = d->visible_bounds();
  auto o = normal(bounds, fmt::format("{} · screen", sharer));
  o.window_bounds = kiln::WindowBounds::fullscreen(bounds);
  if (d) o.display_id = d->id();
  return o;
}

kiln::WindowOptions regular_options(kiln::App& app, const std::string& room_name) {
  kiln::Size size{1040, 680};
  kiln::Bounds bounds{{0, 0}, size};
  if (auto v = primary_visible(app)) {
    size = {std::min(size.width, v->size.width), std::min(size.height, v->size.height)};
    bounds = kiln::Bounds::centered(*v, size);
  }
  auto o = normal(bounds, fmt::format("{} — Fenla", room_name));
  o.window_min_size = kiln::Size{560, 400};
  return o;
}

kiln::WindowOptions transcript_options(kiln::App& app) {
  kiln::Point origin{910, 432};
  if (auto v = primary_visible(app))
    origin = {std::min(v->origin.x + v->size.width - 356, v->origin.x + v->size.width / 2 + 190),
              v->origin.y + v->size.height - 468};
  return pop_up({origin, {340, 440}}, kiln::WindowBackgroundAppearance::Blurred);
}

Frame to_screen_frame(kiln::App& app, kiln::Bounds b) {
  return Frame{b.origin.x, primary_height(app) - (b.origin.y + b.size.height), b.size.width,
               b.size.height};
}

kiln::Bounds from_screen_frame(kiln::App& app, const Frame& f) {
  return {{static_cast<float>(f.x), static_cast<float>(primary_height(app) - (f.y + f.height))},
          {static_cast<float>(f.width), static_cast<float>(f.height)}};
}

bool on_some_display(kiln::App& app, kiln::Point p) {
  for (const auto& d : app.displays()) {
    auto b = d->bounds();
    if (p.x >= b.left() && p.x <= b.right() && p.y >= b.top() && p.y <= b.origin.y + b.size.height)
      return true;
  }
  return false;
}

}  // namespace fenla_desktop::call

namespace fenla_desktop {

namespace {

template <class V>
base::Result<call::WindowRef> open_view(kiln::App& app, kiln::WindowOptions options, V view) {
  auto handle = app.open_window<V>(std::move(options), [&](kiln::Window&, kiln::App& a) {
    return a.new_entity(std::move(view));
  });
  if (!handle.ok()) return handle.error();
  return handle->window_id();
}

std::string room_of(const kiln::WeakEntity<call::Call>& call, kiln::App& app) {
  auto r = call.read(app, [](const call::Call& c, kiln::App&) { return c.room_name; });
  return r.ok() ? *r : std::string();
}

kiln::AnyElement label(const char* id, std::string text) {
  return kiln::AnyElement(kiln::div().id(id).size_full().child(std::move(text)));
}

}  // namespace

namespace capsule {
kiln::AnyElement Capsule::render(kiln::Window&, kiln::Context<Capsule>& cx) {
  return label("capsule", room_of(call, cx.app()));
}
base::Result<call::WindowRef> Capsule::open(const kiln::Entity<call::Call>& call, kiln::App& app) {
  return open_view(app, call::capsule_options(app), Capsule{call.downgrade()});
}
}  // namespace capsule

namespace screen_window {
kiln::AnyElement ScreenWindow::render(kiln::Window&, kiln::Context<ScreenWindow>& cx) {
  return label("screen-window", screen.read(cx.app()).name);
}
base::Result<call::WindowRef> ScreenWindow::open(const kiln::Entity<call::Call>& call,
                                                 const kiln::Entity<call::Screen>& screen,
                                                 std::optional<call::Frame> remembered,
                                                 size_t index, kiln::App& app) {
  return open_view(app, call::screen_window_options(app, remembered, index),
                   ScreenWindow{call.downgrade(), screen});
}
}  // namespace screen_window

namespace fullscreen {
kiln::AnyElement Fullscreen::render(kiln::Window&, kiln::Context<Fullscreen>&) {
  return label("fullscreen", sharer);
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
  auto id = TRY(open_view(app, call::fullscreen_options(app, s.name, display),
                          Fullscreen{call.downgrade(), key, s.name}));
  if (auto* w = app.window(id)) {
    auto weak = call.downgrade();
    w->on_should_close([weak, key](kiln::Window&, kiln::App& a) {
      (void)weak.update(a, [&](call::Call& c, kiln::Context<call::Call>& cx) { c.exit_fullscreen(key, cx); });
      return true;
    });
  }
  return id;
}
}  // namespace fullscreen

namespace regular {
kiln::AnyElement Regular::render(kiln::Window&, kiln::Context<Regular>& cx) {
  return label("regular", room_of(call, cx.app()));
}
base::Result<call::WindowRef> Regular::open(const kiln::Entity<call::Call>& call, kiln::App& app) {
  auto id = TRY(open_view(app, call::regular_options(app, call.read(app).room_name),
                          Regular{call.downgrade()}));
  if (auto* w = app.window(id)) {
    auto weak = call.downgrade();
    // Closing the call window means "back to the capsule", never the end of the call.
    w->on_should_close([weak](kiln::Window&, kiln::App& a) {
      (void)weak.update(a, [](call::Call& c, kiln::Context<call::Call>& cx) { c.set_regular(false, cx); });
      return false;
    });
  }
  return id;
}
}  // namespace regular

namespace transcript {
kiln::AnyElement TranscriptWindow::render(kiln::Window&, kiln::Context<TranscriptWindow>& cx) {
  auto status = call.read(cx.app(), [](const call::Call& c, kiln::App&) {
    return call::transcription_status(c);
  });
  return label("transcript-window", status.ok() ? *status : std::string());
}
base::Result<call::WindowRef> TranscriptWindow::open(const kiln::Entity<call::Call>& call,
                                                     kiln::App& app) {
  return open_view(app, call::transcript_options(app), TranscriptWindow{call.downgrade()});
}
}  // namespace transcript

}  // namespace fenla_desktop
