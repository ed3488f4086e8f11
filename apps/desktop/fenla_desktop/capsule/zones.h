// Where a dragged capsule would land: the outer screen edge near the pointer, docked along it or
// tucked into a tab. A pure function of the drag, the pill and the screens.
//
// Threads: any (no state).
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "fenla_desktop/capsule/geometry.h"

namespace fenla_desktop::capsule {

// One display: its visible frame (less the menu bar and the Dock) and its whole frame.
struct ScreenFrames {
  Rect visible;
  Rect frame;
  bool operator==(const ScreenFrames&) const = default;
};

// The first screen whose frame holds the point, edges included (the order the system lists them).
std::optional<ScreenFrames> screen_holding(std::span<const ScreenFrames> screens, Pt p);

// The pointer's extremes since the drag began.
struct DragBox {
  double min_x = 0, max_x = 0, min_y = 0, max_y = 0;
  static DragBox at(Pt p) { return {p.x, p.x, p.y, p.y}; }
  void widen(Pt p);
};

struct ZoneQuery {
  Pt start;     // the pointer when the drag began
  DragBox box;  // includes `pointer`
  Pt pointer;
  std::optional<Pt> corner;  // the pill's anchor now; none without a window
  bool column = false;
  std::optional<Edge> tucked;
  float row_length = 0;  // the pill's length lying down and standing
  float column_length = 0;
  size_t faces = 0;                           // faces the tab shows
  std::optional<ScreenFrames> window_screen;  // the capsule window's screen
};

// An edge is outer when no screen lies 20 points beyond it at the pointer.
bool outer_edge(Edge e, Pt p, const Rect& frame, std::span<const ScreenFrames> screens);
// Whether the pointer lies within 10 % of the visible frame's size from outer edge `e` (never
// the origin edge).
bool outer_edge_near(Edge e, std::optional<Edge> origin, Pt p, const ScreenFrames& screen,
                     std::span<const ScreenFrames> screens);

// The zone a release at `q.pointer` would choose; none leaves the window where it is dropped.
std::optional<Zone> find_zone(const ZoneQuery& q, std::span<const ScreenFrames> screens);

// After the screens changed: whether `r` shares no area with any screen's visible frame (out of
// the user's reach), and the visible frame nearest to it, where it comes back (of those it
// touches, the one holding most of it; the first of equal ones; none without screens).
bool off_every_visible(const Rect& r, std::span<const ScreenFrames> screens);
std::optional<Rect> nearest_visible(const Rect& r, std::span<const ScreenFrames> screens);
// Whether `r` lies wholly inside one visible frame, edges included.
bool inside_a_visible(const Rect& r, std::span<const ScreenFrames> screens);

// The bar's corner docked at edge `e` of visible frame `v`, as near `along` (the corner's x at the
// top and bottom, its y at the sides) as the frame lets it lie; `length` is the bar's length
// along that edge. A frame too small for the bar puts it at its left or bottom.
Pt dock_corner(Edge e, double along, const Rect& v, double length);
// The bar (a row, or a column standing) whose corner is `corner`.
Rect bar_rect(Pt corner, bool column, double length);
// Whether the bar at `corner` still lies docked at edge `e` of `v` (within 4 points each way).
bool still_docked(Edge e, Pt corner, const Rect& v, double length);

// Where the capsule goes after the screens changed; none: it stays. Docked (or tucked) at an
// edge, it docks at that edge of its home frame again, as near where it lay along the edge as
// fits; otherwise only a bar not wholly inside a visible frame comes back, into the nearest one.
struct ComeBack {
  Pt corner;  // the bar's corner now (for a tucked capsule, where it comes out)
  bool column = false;
  double length = 0;            // the bar's
  std::optional<Edge> docked;   // the edge it was docked or tucked at
  Rect home;                    // the visible frame of the screen it is on, or nearest to it
};
std::optional<Pt> corner_after_screens(const ComeBack& q, std::span<const ScreenFrames> screens);

}  // namespace fenla_desktop::capsule
