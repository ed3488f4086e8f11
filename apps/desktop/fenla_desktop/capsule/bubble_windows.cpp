/*
 * Opens, drags, resizes and closes the native windows that hold the capsule's bubbles. An opening
 * is marked in `opening`, runs on a later turn, and ends in bubble_opened whether or not it
 * worked, as long as the capsule still exists. A drag is a task that polls the window's frame
 * every 40 ms and, once the button is up, either docks the bubble near the bar or snaps it to the
 * screen's edges. Closing also runs on a later turn and takes a window off the screen before the
 * framework removes it.
 */
#include "fenla_desktop/capsule/bubble_windows.h"

#include <algorithm>
#include <cmath>

#include "fenla_desktop/bubble/bubble.h"
#include "fenla_desktop/call/views.h"
#include "fenla_desktop/capsule/capsule.h"
#include "fenla_desktop/capsule/controls.h"
#include "fenla_desktop/capsule/drag.h"
#include "fenla_desktop/capsule/log.h"

namespace fenla_desktop::capsule {

namespace {

constexpr std::chrono::milliseconds kBubbleTick{40};
constexpr double kBubbleSlop = 3;
constexpr double kSnapWithin = 26;
constexpr double kSnapMargin = 10;

bool own_screen(const BubbleKey& key) { return key.kind == BubbleKey::Kind::OwnScreen; }

// Takes a bubble window off its parent and the screen; on the main thread.
void order_out(apple::NSWindow* window) {
  // Null is accepted, because a bubble window is stored even when no native window was found for
  // it.
  if (!window) return;
  if (auto* parent = window->parentWindow()) parent->removeChildWindow(window);
  window->orderOut(nullptr);
}

// One tick of a bubble drag as an update of the capsule; whether the drag is over.
struct BubbleDrag {
  BubbleKey key;
  // The window the drag began with. The tick ends the drag if the key has since been given another
  // one.
  apple::Ref<apple::NSWindow> native;
  Pt origin;
  // Stays true once set, so a bubble brought back to its starting point still counts as dragged.
  bool moved = false;
};

bool bubble_drag_tick(Capsule& c, BubbleDrag& d, kiln::Context<Capsule>& cx) {
  auto it = c.bubbles.find(d.key);
  // The bubble was closed or its window replaced during the drag. The shared drag state is cleared
  // here too, or the bar would keep its dock highlight.
  if (it == c.bubbles.end() || !it->second || it->second->native.get() != d.native.get()) {
    c.moving_bubble.reset();
    c.dock_hint = false;
    cx.notify();
    return true;
  }
  const Rect f = d.native ? rect_of(d.native->frame()) : Rect{d.origin.x, d.origin.y, 0, 0};
  // Tested on each axis alone: a shift of 3 is still a click, anything more is a drag. Without a
  // native window the frame equals the origin, so the drag never counts as moved.
  if (std::abs(f.x - d.origin.x) > kBubbleSlop || std::abs(f.y - d.origin.y) > kBubbleSlop)
    d.moved = true;
  bool near = false;
  if (d.moved && !c.tucked) {
    if (auto anchor = c.anchor()) {
      const auto layout = c.layout(cx.app());
      const double len = bar_length(layout, c.column);
      const Pt a = anchor->first;
      // The anchor is the bar's corner with the greatest x and the least y, so a row reaches from
      // it towards smaller x and a column towards greater y.
      const Rect bar = c.column ? Rect{a.x - kBarThickness, a.y, kBarThickness, len}
                                : Rect{a.x - len, a.y, len, kBarThickness};
      near = rect_gap(f, bar) < bubble_near_limit(layout.caption.state != Caption::State::Off);
    }
  }
  // While the button is down only the highlight changes, and a redraw is asked for only when it
  // flips, not on every tick.
  if (buttons_down()) {
    if (c.dock_hint != near) {
      c.dock_hint = near;
      cx.notify();
    }
    return false;
  }
  c.moving_bubble.reset();
  c.dock_hint = false;
  if (d.moved) {
    if (auto size = c.bubble_sizes.find(d.key); size != c.bubble_sizes.end()) {
      // An own-screen bubble pulled out of the dock keeps the height its window has now. This has
      // to read `docked` before the next statement overwrites it.
      if (own_screen(d.key) && !near && size->second.docked)
        size->second.size = static_cast<float>(f.h);
      size->second.docked = near;
    }
    // Only a bubble left away from the bar snaps, and only if it is within reach of an edge.
    if (!near)
      if (auto screen = screen_of(d.native.get()))
        if (auto snapped = snap_to_edges(f, screen->visible)) {
          std::vector<platform::Placement> one;
          one.push_back({std::nullopt, d.native, ns_rect(*snapped), nullptr, false});
          platform::apply_placements(std::move(one), cx.app());
        }
  }
  cx.notify();
  return true;
}

}  // namespace

void open_bubble_window(kiln::WeakEntity<Capsule> me, BubbleKey key,
                        kiln::WeakEntity<call::Call> call, kiln::App& app) {
  const float side = default_bubble_size(key);
  // Borrows the capsule's pop-up style, but opens hidden as a square at the origin, since the
  // bubble gets its real place only afterwards.
  auto options = call::capsule_options(call::primary_visible(app));
  options.show = false;
  options.window_bounds = kiln::WindowBounds::windowed({{0, 0}, {side, side}});
  log().debug("open bubble: {}", bubble_key_text(key));
  auto opened = call::open_view(app, std::move(options), bubble::Bubble(key, me, call));
  if (!opened.ok()) {
    // The failure is reported as well, so that the key leaves `opening` and can be asked for
    // again.
    log().warn("open bubble: {}", opened.error().to_string());
    (void)me.update(app, [&](Capsule& c, kiln::Context<Capsule>& cx) {
      c.bubble_opened(key, std::nullopt, cx);
    });
    return;
  }
  BubbleWindow window{*opened, nullptr};
  if (auto* w = app.window(*opened)) window.native = platform::native_window(*w);
  auto stored = me.update(
      app, [&](Capsule& c, kiln::Context<Capsule>& cx) { c.bubble_opened(key, window, cx); });
  // The capsule went while the window opened: nobody would ever close it.
  if (!stored.ok()) Capsule::close_bubble(std::move(window), app);
}

// Zero when the rectangles touch or overlap, otherwise the straight distance between their nearest
// points: 30 apart across and 40 apart down gives 50.
double rect_gap(const Rect& a, const Rect& b) {
  const double gx = std::max({b.x - (a.x + a.w), a.x - (b.x + b.w), 0.0});
  const double gy = std::max({b.y - (a.y + a.h), a.y - (b.y + b.h), 0.0});
  return std::hypot(gx, gy);
}

double bubble_near_limit(bool caption) { return caption ? 68 : 30; }

// Within 26 of an edge, or past it, a side moves to 10 inside it. With a span of 0 to 1440 and a
// width of 200, x 20 becomes 10 and x 1220 becomes 1230. The low edge is tested first and wins if
// both are close. Gives nothing when the frame would not change.
std::optional<Rect> snap_to_edges(const Rect& f, const Rect& v) {
  auto axis = [](double at, double size, double lo, double span) {
    if (at < lo + kSnapWithin) return lo + kSnapMargin;
    if (at + size > lo + span - kSnapWithin) return lo + span - kSnapMargin - size;
    return at;
  };
  const Rect out{axis(f.x, f.w, v.x, v.w), axis(f.y, f.h, v.y, v.h), f.w, f.h};
  if (out == f) return std::nullopt;
  return out;
}

// The limit of 150 lies between the small and large sizes, so repeated calls alternate: 124 and
// 200 for one's own screen, 96 and 230 for the rest. A size scaled by hand goes to the opposite
// side of the limit.
float toggled_bubble_size(const BubbleKey& key, float size) {
  if (size < 150) return own_screen(key) ? 200 : 230;
  return own_screen(key) ? 124 : 96;
}

float scaled_bubble_size(const BubbleKey& key, float size, float factor) {
  const float lo = own_screen(key) ? 70 : 56;
  const float hi = own_screen(key) ? 240 : 340;
  // For example, 230 scaled by 2 gives 460 and is held at 340, or at 240 for one's own screen.
  return std::clamp(size * factor, lo, hi);
}

void Capsule::open_bubble(const BubbleKey& key, kiln::Context<Capsule>& cx) {
  // The insert is also the guard: a second request for a key still being opened stops here.
  if (!opening.insert(key).second) return;
  auto me = cx.entity().downgrade();
  // On a later turn, not as a deferred step: those run inside the frame being drawn, which
  // would drop the capsule's redraw for the opened window and leave the bubble unplaced.
  cx.app()
      .spawn([me, key, call = call](kiln::AsyncApp cx) -> base::async::Task<void> {
        (void)cx.update([&](kiln::App& app) { open_bubble_window(me, key, call, app); });
        co_return;
      })
      .detach();
}

void Capsule::bubble_opened(const BubbleKey& key, std::optional<BubbleWindow> window,
                            kiln::Context<Capsule>& cx) {
  opening.erase(key);
  // A failed opening leaves the key out of `opening`: the next render asks again, and this
  // update does not render on its own so a failing window cannot spin.
  if (!window) return;
  bubbles[key] = std::move(*window);
  cx.notify();
}

// Takes the window by value because the task runs after the caller has returned. The window is
// looked up again by id then, as it may already have been removed.
void Capsule::close_bubble(BubbleWindow window, kiln::App& app) {
  app.spawn([window = std::move(window)](kiln::AsyncApp cx) -> base::async::Task<void> {
       order_out(window.native.get());
       (void)cx.update([&](kiln::App& a) {
         if (auto* w = a.window(window.id); w && !w->removed()) w->remove_window();
       });
       co_return;
     })
      .detach();
}

void Capsule::start_bubble_move(const BubbleKey& key, kiln::Context<Capsule>& cx) {
  auto it = bubbles.find(key);
  if (it == bubbles.end() || !it->second) return;
  BubbleDrag drag{key, it->second->native, {}, false};
  if (drag.native) {
    const auto f = drag.native->frame();
    drag.origin = {f.origin.x, f.origin.y};
  }
  end_drag(cx);
  moving_bubble = key;
  // The first check comes 40 ms after the press, so even a short click is settled by a tick. The
  // task ends when the tick reports the drag over or the capsule is gone.
  bubble_drag_task =
      cx.spawn([drag = std::move(drag)](kiln::WeakEntity<Capsule> me,
                                        kiln::AsyncApp cx) mutable -> base::async::Task<void> {
        for (;;) {
          co_await cx.timer(kBubbleTick);
          auto done = me.update(cx, [&](Capsule& c, kiln::Context<Capsule>& ccx) {
            return bubble_drag_tick(c, drag, ccx);
          });
          if (!done.ok() || *done) co_return;
        }
      });
}

void Capsule::toggle_bubble_size(const BubbleKey& key, kiln::Context<Capsule>& cx) {
  auto it = bubble_sizes.find(key);
  if (it == bubble_sizes.end()) return;
  it->second.size = toggled_bubble_size(key, it->second.size);
  cx.notify();
}

void Capsule::scale_bubble(const BubbleKey& key, float factor, kiln::Context<Capsule>& cx) {
  auto it = bubble_sizes.find(key);
  if (it == bubble_sizes.end()) return;
  const float size = scaled_bubble_size(key, it->second.size, factor);
  // At a limit, further scaling changes nothing and asks for no redraw.
  if (size == it->second.size) return;
  it->second.size = size;
  cx.notify();
}

void Capsule::release(kiln::App& app) {
  if (screens_observer) {
    apple::NSNotificationCenter::defaultCenter()->removeObserver(screens_observer.get());
    screens_observer = {};
  }
  // Ends a hold-to-talk that is still open. The result is ignored because the call may be gone
  // already.
  if (hold_open) {
    hold_open = false;
    (void)call.update(
        app, [](call::Call& c, kiln::Context<call::Call>& cx) { end_hold_to_talk(c, cx); });
  }
  // The windows move into a list that the task owns, since it runs after this function has emptied
  // the capsule's own records.
  std::vector<BubbleWindow> windows;
  for (auto& [key, window] : bubbles)
    if (window) windows.push_back(std::move(*window));
  bubbles.clear();
  auto outline = std::exchange(preview, PreviewWindow{});
  // The bubbles go first, then the outline; a quitting app closes them itself.
  app.spawn([windows = std::move(windows),
             outline = outline.id](kiln::AsyncApp cx) -> base::async::Task<void> {
       for (const auto& w : windows) order_out(w.native.get());
       (void)cx.update([&](kiln::App& a) {
         for (const auto& w : windows)
           if (auto* win = a.window(w.id); win && !win->removed()) win->remove_window();
         if (outline)
           if (auto* win = a.window(*outline); win && !win->removed()) win->remove_window();
       });
       co_return;
     })
      .detach();
}

}  // namespace fenla_desktop::capsule
