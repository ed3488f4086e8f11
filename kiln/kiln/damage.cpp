/*
 * Works out which device pixels differ between two scenes. Primitives that do not match are turned
 * into the area they may paint, then into whole pixels, and gathered in a Damage. Damage cuts each
 * rectangle to the frame, merges those that overlap and joins the cheapest pairs until the list is
 * short enough. Once the whole frame is covered, further additions do nothing and the scene
 * comparison stops early.
 */
#include "kiln/damage.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kiln {

PixelRect united(const PixelRect& a, const PixelRect& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  const int32_t x = std::min(a.x, b.x), y = std::min(a.y, b.y);
  // The right and bottom edges are exclusive: {0, 0, 2, 2} with {5, 0, 1, 1} gives {0, 0, 6, 2}.
  return {x, y, std::max(a.right(), b.right()) - x, std::max(a.bottom(), b.bottom()) - y};
}

bool intersects(const PixelRect& a, const PixelRect& b) {
  // Strict comparisons: rectangles that only share an edge, such as {0, 0, 4, 4} and {4, 0, 4, 4},
  // do not intersect and so stay separate in a Damage.
  return !a.empty() && !b.empty() && a.x < b.right() && b.x < a.right() && a.y < b.bottom() &&
         b.y < a.bottom();
}

PixelRect intersection(const PixelRect& a, const PixelRect& b) {
  const int32_t x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  const int32_t x1 = std::min(a.right(), b.right()), y1 = std::min(a.bottom(), b.bottom());
  if (x1 <= x0 || y1 <= y0) return {};
  return {x0, y0, x1 - x0, y1 - y0};
}

bool contains(const PixelRect& outer, const PixelRect& r) {
  return !outer.empty() && outer.x <= r.x && outer.y <= r.y && outer.right() >= r.right() &&
         outer.bottom() >= r.bottom();
}

Damage Damage::whole(int32_t width, int32_t height) {
  Damage d(width, height);
  // Going through add sets all_ together with the rectangle.
  d.add(PixelRect{0, 0, width, height});
  return d;
}

void Damage::add(PixelRect r) {
  if (all_) return;
  // Also removes the one-pixel overshoot that to_pixels allows.
  r = intersection(r, {0, 0, width_, height_});
  if (r.empty()) return;
  if (r.x == 0 && r.y == 0 && r.width == width_ && r.height == height_) {
    rects_.assign(1, r);
    all_ = true;
    return;
  }
  rects_.push_back(r);
  merge_overlaps();
  while (rects_.size() > kMaxRects) {
    // The pair whose union adds the least area.
    size_t best_i = 0, best_j = 1;
    int64_t best = std::numeric_limits<int64_t>::max();
    for (size_t i = 0; i < rects_.size(); ++i) {
      for (size_t j = i + 1; j < rects_.size(); ++j) {
        // Two 10 x 10 squares in one row with a gap of 10 have a 30 x 10 union, so the waste is
        // 300 - 200 = 100. The rectangles do not overlap here, so it is never negative.
        const int64_t waste =
            united(rects_[i], rects_[j]).area() - rects_[i].area() - rects_[j].area();
        if (waste < best) {
          best = waste;
          best_i = i;
          best_j = j;
        }
      }
    }
    rects_[best_i] = united(rects_[best_i], rects_[best_j]);
    // best_j is greater than best_i, so the erase does not move the united rectangle.
    rects_.erase(rects_.begin() + std::ptrdiff_t(best_j));
    // The larger rectangle may now reach others. Each round removes at least one, so the loop
    // ends.
    merge_overlaps();
  }
  // Pieces can grow into the full frame: in a frame 100 wide, full-height strips 0..60 and 40..100
  // merge into all of it.
  if (rects_.size() == 1 && rects_[0] == PixelRect{0, 0, width_, height_}) all_ = true;
}

void Damage::add(const Damage& other) {
  if (other.all_) {
    *this = whole(width_, height_);
    return;
  }
  for (const PixelRect& r : other.rects_) add(r);
}

void Damage::merge_overlaps() {
  // The scan starts over after each merge, because the union may overlap a rectangle that was
  // already compared. Every merge shortens the list, so this ends.
  for (bool merged = true; merged;) {
    merged = false;
    for (size_t i = 0; i < rects_.size() && !merged; ++i) {
      for (size_t j = i + 1; j < rects_.size(); ++j) {
        if (intersects(rects_[i], rects_[j])) {
          rects_[i] = united(rects_[i], rects_[j]);
          rects_.erase(rects_.begin() + std::ptrdiff_t(j));
          merged = true;
          break;
        }
      }
    }
  }
}

int64_t Damage::area() const {
  int64_t a = 0;
  for (const PixelRect& r : rects_) a += r.area();
  return a;
}

PixelRect to_pixels(const Bounds& b, float scale, int32_t width, int32_t height) {
  // Written as a negated "greater than" so that NaN sizes are refused too.
  if (!(b.size.width > 0) || !(b.size.height > 0)) return {};
  // Clamped before converting: a mask may be "unbounded" (±1e9 points).
  auto px = [&](double v, int32_t limit) {
    // One pixel beyond the frame on either side is enough to tell "outside" from "at the edge",
    // and it keeps the values within int32_t.
    return std::clamp(v * scale, -1.0, double(limit) + 1.0);
  };
  // Rounds outwards so partly covered pixels count: at scale 1.5, points 10..11 are 15..16.5 and
  // become pixels 15..17.
  const double x0 = std::floor(px(b.left(), width)), y0 = std::floor(px(b.top(), height));
  const double x1 = std::ceil(px(b.right(), width)), y1 = std::ceil(px(b.bottom(), height));
  if (!(x1 > x0) || !(y1 > y0)) return {};
  return {int32_t(x0), int32_t(y0), int32_t(x1 - x0), int32_t(y1 - y0)};
}

Bounds painted_bounds(const Primitive& p) {
  Bounds reach = std::visit(
      [](const auto& prim) -> Bounds {
        using T = std::decay_t<decltype(prim)>;
        if constexpr (std::is_same_v<T, Shadow>) {
          return prim.bounds.dilate(prim.blur_radius * 1.5f);
        } else if constexpr (std::is_same_v<T, PathPrimitive>) {
          float x0 = 1e9f, y0 = 1e9f, x1 = -1e9f, y1 = -1e9f;
          for (const auto& contour : prim.contours) {
            for (const Point& q : contour) {
              x0 = std::min(x0, q.x);
              y0 = std::min(y0, q.y);
              x1 = std::max(x1, q.x);
              y1 = std::max(y1, q.y);
            }
          }
          // Without a single point the starting values are still inverted.
          if (x1 < x0) return {};
          return Bounds::from_corners({x0, y0}, {x1, y1});
        } else if constexpr (std::is_same_v<T, TextPrimitive>) {
          if (!prim.line) return {};
          // Glyphs reach past the line box (italics, tall accents): a font size around it.
          const Pixels pad = std::max<Pixels>(prim.line->font_size, prim.line_height / 2);
          return Bounds{prim.origin, {prim.line->width, prim.line_height}}.dilate(pad);
        } else {
          return prim.bounds;
        }
      },
      p);
  // Antialiasing touches the pixel beside an edge.
  reach = reach.dilate(1);
  const ContentMask& mask = std::visit([](const auto& prim) -> const ContentMask& {
    return prim.content_mask;
  }, p);
  return intersect(ContentMask{reach}, mask).bounds;
}

Damage scene_damage(const Scene& before, const Scene& after, float scale, int32_t width,
                    int32_t height) {
  Damage damage(width, height);
  const auto& a = before.primitives();
  const auto& b = after.primitives();
  auto add = [&](const Primitive& p) { damage.add(to_pixels(painted_bounds(p), scale, width, height)); };
  if (a.size() == b.size()) {
    for (size_t i = 0; i < a.size() && !damage.covers_all(); ++i) {
      // A changed primitive adds both boxes: the old one to clear what it left behind, the new one
      // to draw it.
      if (a[i] == b[i]) continue;
      add(a[i]);
      add(b[i]);
    }
    return damage;
  }
  size_t start = 0;
  while (start < a.size() && start < b.size() && a[start] == b[start]) ++start;
  size_t end = 0;  // equal primitives at the end of both
  // The bound keeps a primitive from counting in both the common start and the common end. For A B
  // C against A X B C, start is 1 and end is 2, so only X is added.
  while (end < a.size() - start && end < b.size() - start &&
         a[a.size() - 1 - end] == b[b.size() - 1 - end]) {
    ++end;
  }
  for (size_t i = start; i < a.size() - end && !damage.covers_all(); ++i) add(a[i]);
  for (size_t i = start; i < b.size() - end && !damage.covers_all(); ++i) add(b[i]);
  return damage;
}

}  // namespace kiln
