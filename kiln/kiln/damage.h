#pragma once
// What a frame changes against the one drawn before it: the device-pixel rectangles to draw
// again, so that a frame where only a video picture moved draws and presents only its box.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kiln/geometry.h"
#include "kiln/scene.h"

namespace kiln {

// A rectangle of whole device pixels.
struct PixelRect {
  int32_t x = 0, y = 0, width = 0, height = 0;
  bool empty() const { return width <= 0 || height <= 0; }
  int64_t area() const { return empty() ? 0 : int64_t(width) * height; }
  int32_t right() const { return x + width; }
  int32_t bottom() const { return y + height; }
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// The smallest rectangle holding both (an empty one adds nothing).
PixelRect united(const PixelRect& a, const PixelRect& b);
bool intersects(const PixelRect& a, const PixelRect& b);
// The part both cover (empty when they do not meet).
PixelRect intersection(const PixelRect& a, const PixelRect& b);
// Whether `outer` covers every pixel of `r`.
bool contains(const PixelRect& outer, const PixelRect& r);

// Rectangles to draw again; none: the frame is unchanged. At most kMaxRects, never
// overlapping after `add` (overlapping ones are merged), inside the frame.
class Damage {
 public:
  static constexpr size_t kMaxRects = 4;

  // All of a `width` x `height` frame.
  static Damage whole(int32_t width, int32_t height);

  // Adds `r` cut to the frame; rectangles that overlap it merge with it, and past kMaxRects the
  // two whose union wastes least become one.
  void add(PixelRect r);
  void add(const Damage& other);
  // Every pixel of the frame.
  bool covers_all() const { return all_; }
  std::span<const PixelRect> rects() const { return rects_; }
  bool empty() const { return rects_.empty(); }
  int64_t area() const;

  int32_t frame_width() const { return width_; }
  int32_t frame_height() const { return height_; }
  Damage(int32_t width, int32_t height) : width_(width), height_(height) {}

 private:
  void merge_overlaps();
  int32_t width_ = 0, height_ = 0;
  bool all_ = false;
  std::vector<PixelRect> rects_;
};

// Where `p` may paint, in points: its bounds (and the reach of a blur, a glyph's overhang and
// antialiasing) cut to its content mask.
Bounds painted_bounds(const Primitive& p);

// What drawing `after` over a frame that shows `before` must draw again, in device pixels of a
// `width` x `height` frame at `scale`. Primitives are matched in paint order: equal lists (a
// video frame aside) give the boxes of the primitives that differ; lists of different lengths
// give the span between their common start and end.
Damage scene_damage(const Scene& before, const Scene& after, float scale, int32_t width,
                    int32_t height);

// The device pixels `bounds` (points) touches at `scale`, cut to the frame.
PixelRect to_pixels(const Bounds& bounds, float scale, int32_t width, int32_t height);

}  // namespace kiln
