/*
 * Works out lengths and places for the bar, its tab and the window around them, from the passed
 * values and fixed sizes. Screen rects have y growing upward, and an anchor is the bar's bottom
 * right corner: a row runs left from it, a column up. `bar_corner` is that same corner inside the
 * window, measured from the window's top left.
 */
#include "fenla_desktop/capsule/geometry.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "fenla_desktop/capsule/layout.h"

namespace fenla_desktop::capsule {

const char* edge_name(Edge edge) {
  switch (edge) {
    case Edge::Left: return "left";
    case Edge::Right: return "right";
    case Edge::Top: return "top";
    case Edge::Bottom: return "bottom";
  }
  return "?";
}

std::string zone_text(const Zone& z) {
  return fmt::format("{} tuck={} pill=({}, {}, {}, {}) corner=({}, {}) column={}", edge_name(z.edge),
                     z.tuck, z.pill.x, z.pill.y, z.pill.w, z.pill.h, z.corner.x, z.corner.y,
                     z.column);
}

double round_half_away(double v) { return std::round(v); }  // std::round rounds halves away

namespace {
// A clamp whose upper bound never falls below the lower one.
double clamp_low(double v, double lo, double hi) { return std::clamp(v, lo, std::max(hi, lo)); }
}  // namespace

float bar_length(const CapsuleLayout& layout, bool vertical) {
  float sum = 0;
  int items = 0;
  auto add = [&](float len) {
    sum += len;
    ++items;
  };
  for (size_t i = 0; i < layout.seated.size(); ++i) add(40);
  if (layout.alone) add(40);
  const size_t n = layout.others.size();
  if (n > 0) {
    // The step of 9 stops at three others: in a row one takes 51, three or more take 103.
    add(42 + 9 * float(std::min<size_t>(n - 1, 2)) + (n > 1 ? (vertical ? 20.f : 34.f) : 0.f) +
        (vertical ? 8.f : 9.f));
  }
  add(5);
  if (layout.recording) add(38);
  if (layout.transcript_on) add(38);
  add(170);
  // Two seated, not `alone`, no others, recording or transcript: 40 + 40 + 5 + 170 = 255, plus 14
  // and three gaps of 6, gives 287.
  return sum + 14 + 6 * float(items - 1) + (n > 0 ? 6.f : 0.f);
}

Rect tab_frame(Edge edge, size_t seated, const Rect& v, Pt anchor, float length) {
  const double f = 15.0 * double(seated) + 14;
  const double t = kTabThickness;
  switch (edge) {
    case Edge::Top:
    case Edge::Bottom: {
      // Centres the tab on the bar's middle. Two seated give f = 44; anchor 600 and length 300
      // give 600 - 150 - 22 = 428. On a screen narrower than the tab the left edge wins.
      double x = round_half_away(clamp_low(anchor.x - length / 2.0 - f / 2, v.x, v.x + v.w - f));
      return {x, edge == Edge::Top ? v.y + v.h - t : v.y, f, t};
    }
    case Edge::Left:
    case Edge::Right: {
      double y = round_half_away(clamp_low(anchor.y + length / 2.0 - f / 2, v.y, v.y + v.h - f));
      return {edge == Edge::Left ? v.x : v.x + v.w - t, y, t, f};
    }
  }
  return {};
}

WindowShape tab_shape(const Rect& tab) {
  WindowShape s;
  s.size = {float(tab.w), float(tab.h)};
  s.bar_corner = s.size;
  return s;
}

WindowShape window_shape(const SizeInputs& in, Pt anchor, const Rect& v) {
  WindowShape s;
  const float L = in.length;
  const float K = in.caption ? kCaptionBand : 0;
  if (in.column) {
    s.column_on_left = anchor.x - 26 < v.x + v.w / 2;
    s.card_above = true;
    s.extras_above = true;
    float W = in.card ? in.card_width : 0;
    if (in.caption) W = std::max(W, 300.f);
    const float width = W > 0 ? W + kCardGap + kBarThickness : kBarThickness;
    float side = 0;
    if (in.card) side = *in.card + 2 + (in.caption ? kCaptionBand : 0);
    else if (in.caption) side = 30;
    const float height = std::max(L, side);
    s.size = {width, height};
    s.bar_corner = {s.column_on_left ? kBarThickness : width, height};
    return s;
  }
  const float C = in.card ? *in.card + 2 + kCardGap : 0;
  const float B = in.docked_bubble_height;
  // The bubble's height counts in choosing a side but adds nothing to the window's size, which
  // grows for the caption and the card alone.
  const float E = (B > 0 ? B + 8 : 0) + K;
  const double above = v.y + v.h - anchor.y - kBarThickness;
  const double below = anchor.y - v.y;
  // Below is chosen only when the extras don't fit above and do fit below; if neither side has
  // room they stay above.
  s.extras_above = above >= E || E > below;
  float top = 0, bottom = 0;
  if (!in.card) {
    s.card_above = false;
    top = s.extras_above ? K : 0;
    bottom = s.extras_above ? 0 : K;
  } else if (E == 0) {
    s.card_above = above >= C + 4;
    top = s.card_above ? C : 0;
    bottom = s.card_above ? 0 : C;
  } else if (s.extras_above) {
    // The card takes the side the extras left free if it fits: with C = 200, 212 points below
    // suffice, and fewer stack it above with them.
    s.card_above = C + 12 > below;
    top = s.card_above ? C + K : K;
    bottom = s.card_above ? 0 : C;
  } else {
    s.card_above = above >= C + 4;
    top = s.card_above ? C : 0;
    bottom = s.card_above ? K : C + K;
  }
  s.size = {L, top + kBarThickness + bottom};
  s.bar_corner = {L, top + kBarThickness};
  return s;
}

// Limits the corner so the whole bar stays in `v`: a row of 300 on a screen from 0 to 1000 keeps x
// between 300 and 1000. A bar longer than the screen starts at its left or bottom edge and runs
// over the far one.
Pt untuck_clamp(Pt c, const Rect& v, float length, bool column) {
  const double wx = column ? kBarThickness : length;
  const double wy = column ? length : kBarThickness;
  return {clamp_low(c.x, v.x + wx, v.x + v.w), clamp_low(c.y, v.y, v.y + v.h - wy)};
}

}  // namespace fenla_desktop::capsule
