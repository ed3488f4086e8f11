#pragma once
// Plane geometry in logical pixels: points, sizes, rectangles, edges and corners, and the
// lengths styles are written in (px, rems, percent, auto).

#include <algorithm>
#include <cmath>
#include <optional>

namespace kiln {

// Logical pixels (points); the renderer multiplies by the window's scale.
using Pixels = float;

struct Point {
  Pixels x = 0;
  Pixels y = 0;

  friend constexpr Point operator+(Point a, Point b) { return {a.x + b.x, a.y + b.y}; }
  friend constexpr Point operator-(Point a, Point b) { return {a.x - b.x, a.y - b.y}; }
  friend constexpr Point operator*(Point a, float s) { return {a.x * s, a.y * s}; }
  constexpr Point& operator+=(Point o) {
    x += o.x;
    y += o.y;
    return *this;
  }
  constexpr Point& operator-=(Point o) {
    x -= o.x;
    y -= o.y;
    return *this;
  }
  friend constexpr bool operator==(Point, Point) = default;
};

struct Size {
  Pixels width = 0;
  Pixels height = 0;

  friend constexpr Size operator*(Size a, float s) { return {a.width * s, a.height * s}; }
  friend constexpr bool operator==(Size, Size) = default;
  constexpr bool is_empty() const { return width <= 0 || height <= 0; }
};

// One value per side, in the CSS order top, right, bottom, left.
template <class T = Pixels>
struct Edges {
  T top{};
  T right{};
  T bottom{};
  T left{};

  static constexpr Edges all(T v) { return {v, v, v, v}; }
  static constexpr Edges xy(T horizontal, T vertical) {
    return {vertical, horizontal, vertical, horizontal};
  }
  friend constexpr bool operator==(const Edges&, const Edges&) = default;
};

template <class T = Pixels>
struct Corners {
  T top_left{};
  T top_right{};
  T bottom_right{};
  T bottom_left{};

  static constexpr Corners all(T v) { return {v, v, v, v}; }
  friend constexpr bool operator==(const Corners&, const Corners&) = default;
};

// An axis-aligned rectangle; origin is its top-left corner, y grows downwards.
struct Bounds {
  Point origin;
  Size size;

  static constexpr Bounds from_corners(Point top_left, Point bottom_right) {
    return {top_left, {bottom_right.x - top_left.x, bottom_right.y - top_left.y}};
  }
  // A rectangle of `size` centred within `outer` (a window on a display, a label in a box).
  static constexpr Bounds centered(const Bounds& outer, Size size) {
    return {{outer.origin.x + (outer.size.width - size.width) / 2,
             outer.origin.y + (outer.size.height - size.height) / 2},
            size};
  }

  constexpr Pixels left() const { return origin.x; }
  constexpr Pixels top() const { return origin.y; }
  constexpr Pixels right() const { return origin.x + size.width; }
  constexpr Pixels bottom() const { return origin.y + size.height; }
  constexpr Point top_right() const { return {right(), top()}; }
  constexpr Point bottom_left() const { return {left(), bottom()}; }
  constexpr Point bottom_right() const { return {right(), bottom()}; }
  constexpr Point center() const { return {origin.x + size.width / 2, origin.y + size.height / 2}; }
  constexpr bool is_empty() const { return size.is_empty(); }

  // Half-open: a point on the right or bottom edge lies outside, so adjacent boxes never
  // both claim it.
  constexpr bool contains(Point p) const {
    return p.x >= left() && p.x < right() && p.y >= top() && p.y < bottom();
  }
  // The overlap of two rectangles; empty (zero size at a clamped origin) when they are apart.
  constexpr Bounds intersect(const Bounds& o) const {
    Pixels l = std::max(left(), o.left()), t = std::max(top(), o.top());
    Pixels r = std::min(right(), o.right()), b = std::min(bottom(), o.bottom());
    return {{l, t}, {std::max<Pixels>(0, r - l), std::max<Pixels>(0, b - t)}};
  }
  constexpr bool intersects(const Bounds& o) const { return !intersect(o).is_empty(); }
  // The smallest rectangle holding both.
  constexpr Bounds union_with(const Bounds& o) const {
    return from_corners({std::min(left(), o.left()), std::min(top(), o.top())},
                        {std::max(right(), o.right()), std::max(bottom(), o.bottom())});
  }
  // Shrinks by the edges (padding, border); never below zero size.
  constexpr Bounds inset(const Edges<Pixels>& e) const {
    return {{origin.x + e.left, origin.y + e.top},
            {std::max<Pixels>(0, size.width - e.left - e.right),
             std::max<Pixels>(0, size.height - e.top - e.bottom)}};
  }
  constexpr Bounds dilate(Pixels d) const {
    return {{origin.x - d, origin.y - d}, {size.width + 2 * d, size.height + 2 * d}};
  }
  constexpr Bounds offset(Point by) const { return {origin + by, size}; }
  constexpr Bounds scale(float s) const { return {origin * s, size * s}; }
  friend constexpr bool operator==(const Bounds&, const Bounds&) = default;
};

// A length as styles write it. Percentages resolve against the parent's content box in
// the same axis (CSS), rems against the window's rem size.
struct Length {
  enum class Kind : unsigned char { Auto, Px, Rems, Percent };
  Kind kind = Kind::Auto;
  float value = 0;  // px, rems, or a fraction (0.5 is 50 %)

  constexpr Length() = default;
  constexpr Length(float px) : kind(Kind::Px), value(px) {}  // a bare number is pixels
  constexpr Length(Kind k, float v) : kind(k), value(v) {}

  constexpr bool is_auto() const { return kind == Kind::Auto; }
  // The length in pixels, or nothing when auto or a percentage of an unknown size.
  constexpr std::optional<Pixels> resolve(std::optional<Pixels> parent, Pixels rem_size) const {
    switch (kind) {
      case Kind::Px:
        return value;
      case Kind::Rems:
        return value * rem_size;
      case Kind::Percent:
        if (parent) return value * *parent;
        return std::nullopt;
      case Kind::Auto:
        return std::nullopt;
    }
    return std::nullopt;
  }
  friend constexpr bool operator==(const Length&, const Length&) = default;
};

constexpr Length px(float v) { return Length(Length::Kind::Px, v); }
constexpr Length rems(float v) { return Length(Length::Kind::Rems, v); }
// `fraction` of the parent: relative(1) is 100 %.
constexpr Length relative(float fraction) { return Length(Length::Kind::Percent, fraction); }
constexpr Length percent(float pct) { return Length(Length::Kind::Percent, pct / 100.0f); }
constexpr Length auto_length() { return Length(); }

// Rounding of computed sizes: halves away from zero (13.5 → 14).
inline float round_half_away(float v) { return std::round(v); }

}  // namespace kiln
