/*
 * Follows a drag by polling instead of by mouse events. `start_drag` lets the window move itself
 * and spawns a task that samples the pointer each tick; `drag_step` turns the sample into an
 * outcome, and `drag_tick` applies it to the capsule, down to `drop` at the release. The record
 * lives in the task, while the outline and the dock state live in the capsule. The functions at
 * the end reframe the window from tasks of their own and then place the riding bubbles again.
 */
#include "fenla_desktop/capsule/drag.h"

#include <cmath>

#include "fenla_desktop/capsule/capsule.h"
#include "fenla_desktop/capsule/log.h"

namespace fenla_desktop::capsule {

namespace {
// The outline waits until the pointer has rested this long before the tick.
constexpr std::chrono::milliseconds kRest{200};
}  // namespace

DragStep drag_step(DragRecord& r, Pt p, bool buttons_down,
                   const std::function<std::optional<Zone>(const DragRecord&)>& find) {
  DragStep step;
  // Widened before `find` runs, so the zone is judged on a box that includes this sample.
  r.box.widen(p);
  // Sticky: a drag that strays 5 points and comes back to its start still ends as a drop, not a
  // click.
  if (std::hypot(p.x - r.start.x, p.y - r.start.y) > kDragSlop) r.moved = true;
  if (!r.moved && !buttons_down) {
    step.end = DragStep::End::Click;
    // A set outer value around an empty inner one, which hides the outline; assigning
    // `std::nullopt` would leave the outline as it is.
    step.preview = std::optional<Rect>();
    return step;
  }
  if (r.moved) step.zone = find(r);
  if (!buttons_down) {
    step.end = DragStep::End::Drop;
    step.preview = std::optional<Rect>();
    return step;
  }
  if (p == r.last) {
    // `still` is tested before this tick is added, so with 40 ms ticks the first five unmoved ones
    // bring it to 200 and the sixth asks for the outline.
    const bool rested = r.still >= kRest;
    r.still += kDragTick;
    if (rested)
      step.preview = step.zone ? std::optional<Rect>(step.zone->pill) : std::optional<Rect>();
  } else {
    r.last = p;
    r.still = {};
    step.preview = std::optional<Rect>();
  }
  return step;
}

}  // namespace fenla_desktop::capsule

// ---- the capsule's side

namespace fenla_desktop::capsule {

namespace {

// One tick of the drag as an update of the capsule; whether the drag is over.
bool drag_tick(Capsule& c, DragRecord& record, kiln::Context<Capsule>& cx) {
  // One sample serves both the step and the zone query, so the two can't disagree about where the
  // pointer is.
  const Pt p = pointer_now();
  const auto screens = screens_now();
  auto step = drag_step(record, p, buttons_down(), [&](const DragRecord& r) -> std::optional<Zone> {
    auto anchor = c.anchor();
    if (!anchor) return std::nullopt;
    const auto layout = c.layout(cx.app());
    ZoneQuery q;
    q.start = r.start;
    q.box = r.box;
    q.pointer = p;
    q.corner = anchor->first;
    q.column = c.column;
    q.tucked = c.tucked;
    // Both lengths are needed because the drop may turn the bar from a row into a column or back.
    q.row_length = bar_length(layout, false);
    q.column_length = bar_length(layout, true);
    q.faces = layout.seated.size();
    q.window_screen = screen_of(c.window.get());
    return find_zone(q, screens);
  });
  if (step.preview) {
    c.preview_rect = *step.preview;
    c.place_preview(cx);
  }
  switch (step.end) {
    case DragStep::End::Going:
      return false;
    case DragStep::End::Click:
      cx.notify();
      if (c.screens_changed_in_drag) c.come_back_on_screen(cx);
      return true;
    case DragStep::End::Drop:
      c.drop(step.zone, cx);
      // A drop at an edge already chose its place on the screens as they are now.
      if (c.screens_changed_in_drag && !step.zone) c.come_back_on_screen(cx);
      c.screens_changed_in_drag = false;
      return true;
  }
  return true;
}

}  // namespace

// AppKit screen coordinates, with y growing upward; the screen rects below use the same space.
Pt pointer_now() {
  const auto p = apple::NSEvent::mouseLocation();
  return {p.x, p.y};
}

// Counts any button, so a drag goes on while the right one is held: mask 2 is true here and false
// in `left_button_down`, which tests bit 0.
bool buttons_down() { return apple::NSEvent::pressedMouseButtons() != 0; }
bool left_button_down() { return (apple::NSEvent::pressedMouseButtons() & 1) != 0; }

Rect rect_of(const apple::NSRect& r) {
  return {r.origin.x, r.origin.y, r.size.width, r.size.height};
}
apple::NSRect ns_rect(const Rect& r) { return {{r.x, r.y}, {r.w, r.h}}; }

std::vector<ScreenFrames> screens_now() {
  std::vector<ScreenFrames> out;
  for (const auto& s : apple::NSScreen::screens())
    out.push_back({rect_of(s->visibleFrame()), rect_of(s->frame())});
  return out;
}

std::optional<ScreenFrames> screen_of(apple::NSWindow* window) {
  if (!window) return std::nullopt;
  auto* s = window->screen();
  if (!s) return std::nullopt;
  return ScreenFrames{rect_of(s->visibleFrame()), rect_of(s->frame())};
}

void Capsule::start_drag(kiln::Window& window, kiln::Context<Capsule>& cx) {
  window.start_window_move();
  end_drag(cx);
  const Pt start = pointer_now();
  drag_task =
      cx.spawn([start](kiln::WeakEntity<Capsule> me, kiln::AsyncApp cx) -> base::async::Task<void> {
        DragRecord record = DragRecord::begin(start);
        for (;;) {
          co_await cx.timer(kDragTick);
          auto done = me.update(cx, [&](Capsule& c, kiln::Context<Capsule>& ccx) {
            return drag_tick(c, record, ccx);
          });
          if (!done.ok() || *done) co_return;
        }
      });
}

void Capsule::end_drag(kiln::Context<Capsule>& cx) {
  drag_task.reset();
  bubble_drag_task.reset();
  if (moving_bubble || dock_hint) {
    moving_bubble.reset();
    dock_hint = false;
    cx.notify();
  }
  preview_rect.reset();
  place_preview(cx);
}

// `drag_tick` calls this from inside `drag_task`, so it clears the outline itself: `end_drag`
// would drop the task that is running.
void Capsule::drop(const std::optional<Zone>& zone, kiln::Context<Capsule>& cx) {
  preview_rect.reset();
  place_preview(cx);
  if (!zone) {
    // Let go where it already lies docked (no zone), it stays docked; anywhere else it is free.
    if (docked) {
      auto at = anchor();
      if (!at || !still_docked(*docked, at->first, at->second, bar_length(layout(cx.app()), column)))
        docked.reset();
    }
    cx.notify();
    return;
  }
  log().debug("widget dropped at an edge zone={}", zone_text(*zone));
  open_card(std::nullopt, cx);
  column = zone->column;
  // `docked` is set for both kinds of zone, `tucked` just for one that tucks: a right-edge zone
  // without a tuck leaves `docked` at Right and `tucked` empty.
  tucked = zone->tuck ? std::optional<Edge>(zone->edge) : std::nullopt;
  docked = zone->edge;
  untuck_corner = zone->corner;
  pending_corner = zone->corner;
  cx.notify();
}

namespace {

// Places the riding bubbles for the capsule as it stands now.
void place_riding_bubbles(const kiln::WeakEntity<Capsule>& me, kiln::App& app) {
  auto placements =
      me.read(app, [](const Capsule& c, kiln::App& a) { return c.place_bubbles(c.layout(a)); });
  if (placements.ok()) platform::apply_placements(std::move(*placements), app);
}

}  // namespace

// Spawned so that the layout is read after the current update has finished.
void Capsule::place_bubbles_soon(kiln::WeakEntity<Capsule> me, kiln::App& app) {
  app.spawn([me](kiln::AsyncApp cx) -> base::async::Task<void> {
       (void)cx.update([&](kiln::App& a) { place_riding_bubbles(me, a); });
       co_return;
     })
      .detach();
}

void Capsule::reframe_keeping_point(kiln::WeakEntity<Capsule> me,
                                    apple::Ref<apple::NSWindow> window, Vec2 size, Vec2 old_corner,
                                    Vec2 new_corner, double radius, kiln::App& app) {
  app.spawn([me, window, size, old_corner, new_corner,
             radius](kiln::AsyncApp cx) -> base::async::Task<void> {
       // The corner is stored before the frame changes, and a failed update ends the task with the
       // window untouched.
       auto placed = me.update(cx, [&](Capsule& c, kiln::Context<Capsule>& ccx) {
         c.placed_corner = new_corner;
         ccx.notify();
       });
       if (!placed.ok()) co_return;
       if (window)
         platform::set_window_frame(
             window.get(),
             platform::Anchor::point(old_corner.x, old_corner.y, new_corner.x, new_corner.y),
             size.x, size.y, radius);
       (void)cx.update([&](kiln::App& a) { place_riding_bubbles(me, a); });
     })
      .detach();
}

void Capsule::reframe_to_anchor(kiln::WeakEntity<Capsule> me, apple::Ref<apple::NSWindow> window,
                                Rect frame, Vec2 new_corner, double radius, kiln::App& app) {
  app.spawn([me, window, frame, new_corner, radius](kiln::AsyncApp cx) -> base::async::Task<void> {
       auto placed = me.update(cx, [&](Capsule& c, kiln::Context<Capsule>& ccx) {
         c.placed_corner = new_corner;
         // Cleared in the same update that stores the corner, so no reader sees the new corner
         // with the old pin.
         c.pinned_anchor.reset();
         ccx.notify();
       });
       if (!placed.ok()) co_return;
       if (window) {
         window->setFrame_display(ns_rect(frame), true);
         platform::round_corners(window.get(), radius);
       }
       (void)cx.update([&](kiln::App& a) { place_riding_bubbles(me, a); });
     })
      .detach();
}

}  // namespace fenla_desktop::capsule
