/*
 * Decides where a dragged capsule may land and where it belongs after the screens change.
 * find_zone weighs the drag's start, its box and the pointer, settles on at most one outer edge,
 * and has zone_at turn that edge into an anchor, an outline and the choice between docking and
 * tucking. corner_after_screens docks a docked capsule again through the same dock_corner, or
 * pulls a free one into the nearest visible frame. Anchors are the bar's bottom-right corner, and
 * an empty result means no zone or no move.
 */
#include "fenla_desktop/capsule/zones.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace fenla_desktop::capsule {

namespace {

constexpr std::array<Edge, 4> kEdgeOrder{Edge::Left, Edge::Right, Edge::Bottom, Edge::Top};
// The band along an edge is this share of the visible frame's size across it.
constexpr double kBand = 0.1;
// How far the pointer must come back toward an edge before it counts.
constexpr double kToward = 20;

bool horizontal(Edge e) { return e == Edge::Left || e == Edge::Right; }

double dim(Edge e, const Rect& v) { return horizontal(e) ? v.w : v.h; }

// How far the point lies inside rectangle `r` from its edge `e`.
double distance(Edge e, Pt q, const Rect& r) {
  switch (e) {
    case Edge::Left:
      return q.x - r.x;
    case Edge::Right:
      return r.x + r.w - q.x;
    case Edge::Top:
      return r.y + r.h - q.y;
    case Edge::Bottom:
      return q.y - r.y;
  }
  return 0;
}

// Gives 0 on the edge, 1 at the band's inner limit and a negative value beyond the edge: 36 points
// into a frame 1440 wide is 36 / 144 = 0.25.
double depth(Edge e, Pt q, const Rect& v) { return distance(e, q, v) / (kBand * dim(e, v)); }

Pt probe(Edge e, Pt p, const Rect& s) {
  switch (e) {
    case Edge::Left:
      return {s.x - 20, p.y};
    case Edge::Right:
      return {s.x + s.w + 20, p.y};
    case Edge::Top:
      return {p.x, s.y + s.h + 20};
    case Edge::Bottom:
      return {p.x, s.y - 20};
  }
  return p;
}

// The farthest the pointer has been from edge `e` of `v` during the drag.
double farthest(Edge e, const DragBox& box, const Rect& v) {
  switch (e) {
    case Edge::Left:
      return box.max_x - v.x;
    case Edge::Right:
      return v.x + v.w - box.min_x;
    case Edge::Top:
      return v.y + v.h - box.min_y;
    case Edge::Bottom:
      return box.max_y - v.y;
  }
  return 0;
}

// How far the pill sticks out past edge `e` of `v`.
double overhang(Edge e, const Rect& pill, const Rect& v) {
  switch (e) {
    case Edge::Left:
      return v.x - pill.x;
    case Edge::Right:
      return pill.x + pill.w - (v.x + v.w);
    case Edge::Bottom:
      return v.y - pill.y;
    case Edge::Top:
      return pill.y + pill.h - (v.y + v.h);
  }
  return 0;
}

// The pointer came toward the edge: 20 points from `ref`, or any amount onto the screen's rim.
bool came_toward(Edge e, double ref, Pt p, const ScreenFrames& s) {
  const double toward = ref - distance(e, p, s.visible);
  const double phys = distance(e, p, s.frame);
  // Going from 100 to 75 points away passes with 25. Within 2 points of the physical edge there
  // may be no room left for the full 20, so any approach is enough.
  return toward >= kToward || (phys <= 2 && toward > 0);
}

std::optional<Zone> zone_at(Edge e, const ZoneQuery& q, const ScreenFrames& s) {
  const Rect& v = s.visible;
  const Pt a = *q.corner;
  const Pt p = q.pointer;
  const double r = depth(e, p, v);
  const bool column = horizontal(e);
  const double len = column ? q.column_length : q.row_length;
  // An untucked capsule already lying this way keeps its position along the edge; otherwise the
  // bar is centred on the pointer. A 300-point row with the pointer at x 500 gets its right end at
  // 650, before clamping.
  const bool keep = column == q.column && !q.tucked;
  const Pt c = column ? dock_corner(e, keep ? a.y : p.y - len / 2, v, len)
                      : dock_corner(e, keep ? a.x : p.x + len / 2, v, len);
  Rect pill = bar_rect(c, column, len);
  // The half of the band nearer the edge tucks: under 72 points from a side of a frame 1440 wide.
  // This comes before the already-docked check, so a docked capsule can still be tucked.
  const bool tuck = r < 0.5;
  if (tuck) {
    pill = tab_frame(e, q.faces, v, c, static_cast<float>(len));
  } else if (keep && std::abs(a.x - c.x) < 4 && std::abs(a.y - c.y) < 4) {
    return std::nullopt;  // already docked there
  }
  return Zone{e, tuck, pill, c, column};
}

}  // namespace

Pt dock_corner(Edge e, double along, const Rect& v, double length) {
  if (!horizontal(e)) {
    // The anchor is the row's right end, so this leaves 8 points free at the left. Raising the
    // upper limit to at least `lo` keeps std::clamp valid when the bar is too long; the left end
    // then stays in view and the right end runs over.
    const double lo = v.x + length + 8;
    return {round_half_away(std::clamp(along, lo, std::max(v.x + v.w - 8, lo))),
            e == Edge::Top ? v.y + v.h - 56 : v.y + 12};
  }
  const double lo = v.y + 8;
  // On the left, 60 is an 8-point margin plus the 52-point thickness, as the anchor is on the
  // column's right side.
  return {e == Edge::Left ? v.x + 60 : v.x + v.w - 8,
          round_half_away(std::clamp(along, lo, std::max(v.y + v.h - length - 2, lo)))};
}

Rect bar_rect(Pt corner, bool column, double length) {
  return column ? Rect{corner.x - kBarThickness, corner.y, kBarThickness, length}
                : Rect{corner.x - length, corner.y, length, kBarThickness};
}

bool still_docked(Edge e, Pt corner, const Rect& v, double length) {
  // Docks the corner's own position again and allows under 4 points of drift on each axis: an
  // anchor due at y 12 passes at 15 but not at 16.
  const Pt c = dock_corner(e, horizontal(e) ? corner.y : corner.x, v, length);
  return std::abs(c.x - corner.x) < 4 && std::abs(c.y - corner.y) < 4;
}

std::optional<Pt> corner_after_screens(const ComeBack& q, std::span<const ScreenFrames> screens) {
  if (q.docked) {
    const Pt c = dock_corner(*q.docked, horizontal(*q.docked) ? q.corner.y : q.corner.x, q.home,
                             q.length);
    if (c == q.corner) return std::nullopt;
    return c;
  }
  const Rect bar = bar_rect(q.corner, q.column, q.length);
  if (inside_a_visible(bar, screens)) return std::nullopt;
  const auto v = nearest_visible(bar, screens);
  if (!v) return std::nullopt;
  const Pt c = untuck_clamp(q.corner, *v, float(q.length), q.column);
  if (c == q.corner) return std::nullopt;
  return c;
}

bool inside_a_visible(const Rect& r, std::span<const ScreenFrames> screens) {
  // A single frame must hold the whole rectangle; one lying across two adjoining screens fails.
  return std::any_of(screens.begin(), screens.end(), [&](const ScreenFrames& s) {
    const Rect& v = s.visible;
    return r.x >= v.x && r.y >= v.y && r.x + r.w <= v.x + v.w && r.y + r.h <= v.y + v.h;
  });
}

std::optional<ScreenFrames> screen_holding(std::span<const ScreenFrames> screens, Pt p) {
  for (const auto& s : screens) {
    const Rect& f = s.frame;
    if (f.x <= p.x && p.x <= f.x + f.w && f.y <= p.y && p.y <= f.y + f.h) return s;
  }
  return std::nullopt;
}

void DragBox::widen(Pt p) {
  min_x = std::min(min_x, p.x);
  max_x = std::max(max_x, p.x);
  min_y = std::min(min_y, p.y);
  max_y = std::max(max_y, p.y);
}

bool outer_edge(Edge e, Pt p, const Rect& frame, std::span<const ScreenFrames> screens) {
  // The probe lies 20 points past the edge, level with the pointer. An edge that meets a neighbour
  // along part of its length is therefore outer only beside the rest.
  return !screen_holding(screens, probe(e, p, frame));
}

bool outer_edge_near(Edge e, std::optional<Edge> origin, Pt p, const ScreenFrames& screen,
                     std::span<const ScreenFrames> screens) {
  if (origin == e) return false;
  if (!(depth(e, p, screen.visible) < 1)) return false;
  return outer_edge(e, p, screen.frame, screens);
}

std::optional<Zone> find_zone(const ZoneQuery& q, std::span<const ScreenFrames> screens) {
  const Pt p = q.pointer;
  auto found = screen_holding(screens, p);
  // The pointer can be on no screen at all, and then the window's own screen stands in.
  if (!found) found = q.window_screen;
  if (!found || !q.corner) return std::nullopt;
  const ScreenFrames& s = *found;
  const Rect& v = s.visible;
  const Pt a = *q.corner;
  const double len = q.column ? q.column_length : q.row_length;
  const double w = q.column ? kBarThickness : len;
  const double h = q.column ? len : kBarThickness;
  const Rect pill{a.x - w, a.y, w, h};
  auto is_outer = [&](Edge e) { return outer_edge(e, p, s.frame, screens); };

  // Where the drag started: within the band of an outer edge the pill lies along.
  std::optional<Edge> origin;
  const Pt st = q.start;
  const std::array<Edge, 2> along =
      h > w ? std::array{Edge::Left, Edge::Right} : std::array{Edge::Bottom, Edge::Top};
  for (Edge e : along)
    if (depth(e, st, v) < 1 && is_outer(e)) {
      origin = e;
      break;
    }

  auto pointer_search = [&]() -> std::optional<Zone> {
    std::optional<Edge> best;
    double best_depth = 0;
    for (Edge e : kEdgeOrder) {
      if (e == origin) continue;
      const double d = depth(e, p, v);
      if (!(d < 1) || !is_outer(e)) continue;
      if (!best || d < best_depth) best = e, best_depth = d;
    }
    // Only the shallowest edge is tried; when the pointer has not come toward it, no other is
    // considered.
    if (!best || !came_toward(*best, farthest(*best, q.box, v), p, s)) return std::nullopt;
    return zone_at(*best, q, s);
  };

  if (!origin) return pointer_search();
  // For a start 60 points from the edge, 40 or less picks that edge again and 80 or more drops it
  // for the pointer search. In between, the drag counts as sliding along the edge, and the pill's
  // overhang decides.
  const double ref = distance(*origin, st, v);
  if (came_toward(*origin, ref, p, s)) return zone_at(*origin, q, s);
  if (distance(*origin, p, v) >= ref + kToward) return pointer_search();

  // The pill sticks out past another outer edge near the pointer.
  std::optional<Edge> best;
  double most = 0;
  for (Edge e : kEdgeOrder) {
    if (!outer_edge_near(e, origin, p, s, screens)) continue;
    const double o = overhang(e, pill, v);
    if (o < kToward) continue;
    // A tie goes to the edge later in kEdgeOrder, whereas the pointer search gives it to the
    // earlier one.
    if (!best || o >= most) best = e, most = o;
  }
  if (!best) return std::nullopt;
  return zone_at(*best, q, s);
}

bool off_every_visible(const Rect& r, std::span<const ScreenFrames> screens) {
  return std::none_of(screens.begin(), screens.end(), [&](const ScreenFrames& s) {
    const Rect& v = s.visible;
    // The comparisons are strict, so a rectangle that merely touches a frame counts as off it.
    return std::min(r.x + r.w, v.x + v.w) > std::max(r.x, v.x) &&
           std::min(r.y + r.h, v.y + v.h) > std::max(r.y, v.y);
  });
}

std::optional<Rect> nearest_visible(const Rect& r, std::span<const ScreenFrames> screens) {
  std::optional<Rect> best;
  double best_gap = 0, best_shared = 0;
  for (const auto& s : screens) {
    const Rect& v = s.visible;
    // The gap between the two rectangles along each axis (0 where they overlap on it), and the
    // area they share: of the frames it touches, the one that holds most of it.
    const double gx = std::max({0.0, v.x - (r.x + r.w), r.x - (v.x + v.w)});
    const double gy = std::max({0.0, v.y - (r.y + r.h), r.y - (v.y + v.h)});
    // The square ranks gaps as the distance would, without a root: 30 across and 40 down is 2500.
    // A full tie keeps the screen listed first, and an empty list gives no frame.
    const double gap = gx * gx + gy * gy;
    const double shared = std::max(0.0, std::min(r.x + r.w, v.x + v.w) - std::max(r.x, v.x)) *
                          std::max(0.0, std::min(r.y + r.h, v.y + v.h) - std::max(r.y, v.y));
    if (!best || gap < best_gap || (gap == best_gap && shared > best_shared)) {
      best = v;
      best_gap = gap;
      best_shared = shared;
    }
  }
  return best;
}

}  // namespace fenla_desktop::capsule
