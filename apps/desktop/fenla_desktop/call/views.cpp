/*
 * Works out the window options for the call's windows from the primary display's visible bounds,
 * and converts frames between y-down and y-up coordinates. The builders start from one of two
 * presets, a pop-up that takes no focus or a normal titled window, and then override what differs.
 * Without a display they fall back to fixed numbers, so a window still gets a frame. An opener
 * passes the options to open_view and may hand the result to floating, which styles the native
 * window and returns the same result.
 */
#include "fenla_desktop/call/views.h"

#include <fmt/format.h>

#include <algorithm>

#include "fenla_desktop/shell/placement.h"
#include "kiln/div.h"

namespace fenla_desktop::call {

namespace {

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
  // The strip under the transparent title bar moves the window, as a title bar does.
  o.titlebar_opaque = true;
  o.focus = true;
  o.show = true;
  o.is_movable = true;
  o.is_resizable = true;
  o.is_minimizable = true;
  o.window_background = kiln::WindowBackgroundAppearance::Opaque;
  return o;
}

// Gives 0 without a display, which leaves the frame conversions below as a plain sign flip that
// still round-trips.
float primary_height(kiln::App& app) {
  if (app.displays().empty()) return 0;
  if (auto d = app.primary_display()) return d->bounds().size.height;
  return 0;
}

}  // namespace

Visible primary_visible(kiln::App& app) {
  if (app.displays().empty()) return std::nullopt;
  if (auto d = app.primary_display()) return d->visible_bounds();
  return std::nullopt;
}

kiln::WindowOptions capsule_options(Visible visible) {
  kiln::Point origin{600, 820};
  // Centred, with the top 80 above the bottom edge, so the 52 high window leaves 28 below it.
  // Visible bounds of 1440 by 900 at the origin give (600, 820), the same as the fallback.
  if (auto v = visible)
    origin = {v->origin.x + (v->size.width - 240) / 2, v->origin.y + v->size.height - 80};
  return pop_up({origin, {240, 52}}, kiln::WindowBackgroundAppearance::Transparent);
}

kiln::WindowOptions screen_window_options(Visible visible, std::optional<kiln::Bounds> remembered,
                                          size_t index) {
  kiln::Point cascade{48, 48};
  if (auto v = visible) cascade = {v->origin.x + 48, v->origin.y + 48};
  // Each index shifts the window 32 right and down: index 2 on a display at the origin lands at
  // (112, 112). A remembered frame replaces the cascade and its size entirely.
  const float step = 32.0f * static_cast<float>(index);
  kiln::Bounds bounds{{cascade.x + step, cascade.y + step}, {640, 360}};
  if (remembered) bounds = *remembered;
  return pop_up(bounds, kiln::WindowBackgroundAppearance::Transparent);
}

kiln::WindowOptions fullscreen_options(
    std::optional<std::pair<kiln::DisplayId, kiln::Bounds>> display, const std::string& sharer) {
  kiln::Bounds bounds{{0, 0}, {1280, 800}};
  if (display) bounds = display->second;
  auto o = normal(bounds, fmt::format("{} · screen", sharer));
  // Replaces the windowed bounds that normal() has just set, so it must come after that call.
  o.window_bounds = kiln::WindowBounds::fullscreen(bounds);
  if (display) o.display_id = display->first;
  return o;
}

kiln::WindowOptions regular_options(Visible visible, const std::string& room_name) {
  kiln::Size size{1040, 680};
  kiln::Bounds bounds{{0, 0}, size};
  if (auto v = visible) {
    // Shrinks to the display when it is smaller, so 1024 by 640 is filled exactly. The minimum
    // size set below does not shrink with it.
    size = {std::min(size.width, v->size.width), std::min(size.height, v->size.height)};
    bounds = kiln::Bounds::centered(*v, size);
  }
  auto o = normal(bounds, fmt::format("{} — Fenla", room_name));
  o.window_min_size = kiln::Size{560, 400};
  return o;
}

kiln::WindowOptions transcript_options(Visible visible) {
  kiln::Point origin{910, 432};
  // Starts 190 right of the centre, but no further than leaves 16 beside the 340 wide window; the
  // second term wins below a width of 1092. Its bottom edge is 28 above the display's, level with
  // the capsule's opening position.
  if (auto v = visible)
    origin = {std::min(v->origin.x + v->size.width - 356, v->origin.x + v->size.width / 2 + 190),
              v->origin.y + v->size.height - 468};
  return pop_up({origin, {340, 440}}, kiln::WindowBackgroundAppearance::Blurred);
}

Frame to_screen_frame(kiln::App& app, kiln::Bounds b) {
  // A y-up frame is placed by its bottom edge, hence the added height. With a primary height of
  // 900, y 820 and height 52 become 28, and from_screen_frame turns 28 back into 820.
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

// Passes an error through untouched, and skips the styling if the app no longer knows the window.
base::Result<WindowRef> floating(base::Result<WindowRef> opened, kiln::App& app, double radius) {
  if (opened.ok())
    if (auto* w = app.window(*opened)) platform::float_window(*w, app, radius);
  return opened;
}

std::string room_of(const kiln::WeakEntity<Call>& call, kiln::App& app) {
  auto r = call.read(app, [](const Call& c, kiln::App&) { return c.room_name; });
  return r.ok() ? *r : std::string();
}

kiln::AnyElement plain_label(const char* id, std::string text) {
  return kiln::AnyElement(kiln::div().id(id).size_full().child(std::move(text)));
}

}  // namespace fenla_desktop::call
