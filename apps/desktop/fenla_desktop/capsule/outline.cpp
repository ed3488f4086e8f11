/*
 * Keeps one outline window for the drop preview and places, shows or hides it to match
 * `preview_rect`. The window is opened on first need: place_preview defers open_preview, which
 * hands the result to preview_opened, which calls place_preview again with whatever the drag wants
 * by then. The `preview` record carries the state across that gap, with `asked` set while an
 * opening is under way.
 */
#include "fenla_desktop/capsule/outline.h"

#include <algorithm>

#include "fenla_desktop/call/views.h"
#include "fenla_desktop/capsule/capsule.h"
#include "fenla_desktop/capsule/drag.h"
#include "fenla_desktop/capsule/log.h"
#include "fenla_desktop/shell/placement.h"
#include "kiln/div.h"

namespace fenla_desktop::capsule {

namespace {

constexpr kiln::Rgba kAccent = kiln::rgb(0x4F8CFF);

}  // namespace

void open_preview(kiln::WeakEntity<Capsule> me, kiln::App& app) {
  auto options = call::capsule_options(call::primary_visible(app));
  options.show = false;
  options.window_bounds = kiln::WindowBounds::windowed({{0, 0}, {52, 52}});
  auto opened = call::open_view(app, std::move(options), Ghost{});
  std::optional<kiln::WindowId> id;
  apple::Ref<apple::NSWindow> native;
  if (opened.ok()) {
    id = *opened;
    if (auto* w = app.window(*opened)) native = platform::native_window(*w);
  } else {
    log().warn("open outline: {}", opened.error().to_string());
  }
  auto stored = me.update(
      app, [&](Capsule& c, kiln::Context<Capsule>& cx) { c.preview_opened(id, native, cx); });
  // The capsule is gone and never took the id, so the window has to be closed from here.
  if (!stored.ok() && id) call::close_window_later(*id, app);
}

double outline_radius(double width, double height) {
  // The 18-point tab falls under the limit and gets 8; the 52-point bar gets half its thickness,
  // 26.
  return std::min(width, height) > 18.5 ? 26 : 8;
}

kiln::AnyElement Ghost::render(kiln::Window& window, kiln::Context<Ghost>&) {
  const auto size = window.viewport_size();
  kiln::Rgba fill = kAccent;
  fill.a = 46 / 255.0f;
  return kiln::AnyElement(
      kiln::div().id("ghost").size_full().bg(fill).border(2).border_color(kAccent).rounded(
          static_cast<float>(outline_radius(size.width, size.height))));
}

void Capsule::place_preview(kiln::Context<Capsule>& cx) {
  if (preview_rect) {
    if (preview.shown && preview.applied == preview_rect) return;
    if (!preview.id) {
      // Drag moves can come through here repeatedly before the window exists; the flag keeps them
      // to one pending request.
      if (!preview.asked) {
        preview.asked = true;
        auto me = cx.entity().downgrade();
        cx.app().defer([me](kiln::App& app) { open_preview(me, app); });
      }
      return;
    }
    preview.shown = true;
    preview.applied = preview_rect;
    std::vector<platform::Placement> one;
    one.push_back({outline_radius(preview_rect->w, preview_rect->h), preview.native,
                   ns_rect(*preview_rect), nullptr, false});
    platform::apply_placements(std::move(one), cx.app());
    return;
  }
  if (!preview.shown || !preview.id) return;
  preview.shown = false;
  std::vector<platform::Placement> one;
  one.push_back(
      {std::nullopt, preview.native, ns_rect(preview.applied.value_or(Rect{})), nullptr, true});
  platform::apply_placements(std::move(one), cx.app());
}

void Capsule::preview_opened(std::optional<kiln::WindowId> id, apple::Ref<apple::NSWindow> native,
                             kiln::Context<Capsule>& cx) {
  preview.asked = false;
  preview.id = id;
  preview.native = std::move(native);
  // A preview marked as shown at the same rectangle is skipped, so this must be cleared for the
  // new window to get its first placement.
  preview.shown = false;
  place_preview(cx);
}

}  // namespace fenla_desktop::capsule
