#pragma once
// A frame's drawing as a list of primitives in paint order. Each carries the rectangular
// content mask it is clipped to and colours with the element opacity already applied.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "kiln/color.h"
#include "kiln/geometry.h"
#include "kiln/style.h"
#include "kiln/text.h"

namespace kiln {

class VideoSurface;

struct ContentMask {
  Bounds bounds{{-1e9f, -1e9f}, {2e9f, 2e9f}};  // unbounded unless set
  friend constexpr bool operator==(const ContentMask&, const ContentMask&) = default;
};

// A decoded image: premultiplied BGRA rows (Cairo's ARGB32 in little-endian memory).
struct RenderImage {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t stride = 0;  // bytes per row
  std::vector<uint8_t> pixels;
};

// A video frame handed over by the platform: full-range NV12 ("420f") or BGRA.
struct PixelBuffer {
  enum class Format : unsigned char { Nv12FullRange, Bgra };
  Format format = Format::Bgra;
  uint32_t width = 0;
  uint32_t height = 0;
  // Bgra: one plane. Nv12FullRange: the Y plane, then the interleaved CbCr plane.
  std::vector<uint8_t> planes[2];
  uint32_t strides[2] = {0, 0};
  // Pixels held elsewhere (a platform's video frame) in place of `planes`: `external` points
  // at `external_sizes` bytes per plane, kept alive by `owner`, which is released once no
  // scene holds the buffer any more.
  const uint8_t* external[2] = {nullptr, nullptr};
  size_t external_sizes[2] = {0, 0};
  std::shared_ptr<const void> owner;
  // The feed's kept pictures (video_surface.h), when the frame comes from a feed: drawn from
  // there instead of being converted at every repaint.
  std::shared_ptr<VideoSurface> pictures;

  const uint8_t* plane(int i) const { return external[i] ? external[i] : planes[i].data(); }
  size_t plane_size(int i) const { return external[i] ? external_sizes[i] : planes[i].size(); }
};

struct Quad {
  Bounds bounds;
  ContentMask content_mask;
  Background background;
  Rgba border_color;
  Edges<Pixels> border_widths;
  Corners<Pixels> corner_radii;
  BorderStyle border_style = BorderStyle::Solid;
  friend bool operator==(const Quad&, const Quad&) = default;
};

// A blurred box shadow cast by the rounded rectangle `bounds` (already offset and spread).
struct Shadow {
  Bounds bounds;
  ContentMask content_mask;
  Corners<Pixels> corner_radii;
  Rgba color;
  Pixels blur_radius = 0;
  friend bool operator==(const Shadow&, const Shadow&) = default;
};

enum class FillRule : unsigned char { EvenOdd, Winding };

// Closed polygons filled together.
struct PathPrimitive {
  std::vector<std::vector<Point>> contours;
  ContentMask content_mask;
  Rgba color;
  FillRule fill_rule = FillRule::EvenOdd;
  friend bool operator==(const PathPrimitive&, const PathPrimitive&) = default;
};

// One shaped line; `origin` is the top-left of its line box, the baseline sits centred in
// `line_height`.
struct TextPrimitive {
  Point origin;
  Pixels line_height = 0;
  std::shared_ptr<const ShapedLine> line;
  ContentMask content_mask;
  float opacity = 1;
  // The same line drawn the same way: a line shaped again for the next frame is equal to the
  // one before when its text, font and colours are.
  friend bool operator==(const TextPrimitive& a, const TextPrimitive& b);
};

// An SVG asset drawn as a single-colour mask.
struct MonochromeSprite {
  Bounds bounds;
  ContentMask content_mask;
  std::string path;
  Rgba color;
  friend bool operator==(const MonochromeSprite&, const MonochromeSprite&) = default;
};

struct ImagePrimitive {
  Bounds bounds;
  ContentMask content_mask;
  Corners<Pixels> corner_radii;
  std::shared_ptr<const RenderImage> image;
  float opacity = 1;
  friend bool operator==(const ImagePrimitive&, const ImagePrimitive&) = default;
};

struct SurfacePrimitive {
  Bounds bounds;
  ContentMask content_mask;
  std::shared_ptr<const PixelBuffer> buffer;
  friend bool operator==(const SurfacePrimitive&, const SurfacePrimitive&) = default;
};

using Primitive = std::variant<Quad, Shadow, PathPrimitive, TextPrimitive, MonochromeSprite,
                               ImagePrimitive, SurfacePrimitive>;

// Built on the main thread during paint, then handed to the platform window.
class Scene {
 public:
  void clear() { primitives_.clear(); }
  void insert(Primitive p) { primitives_.push_back(std::move(p)); }
  const std::vector<Primitive>& primitives() const { return primitives_; }
  size_t size() const { return primitives_.size(); }
  bool empty() const { return primitives_.empty(); }

 private:
  std::vector<Primitive> primitives_;
};

// Paints an element's box from its style: shadows first, then background and border, each
// colour multiplied by `opacity`.
void paint_box(Scene& scene, const Bounds& bounds, const Style& style, float opacity,
               const ContentMask& mask = {});

// Paints laid-out text into `box` (the text element's content box), each line placed by
// the style's alignment.
void paint_text(Scene& scene, const TextLayout& text, const Bounds& box, const TextStyle& style,
                float opacity, const ContentMask& mask = {});

// The intersection of two masks: what is visible inside both.
ContentMask intersect(const ContentMask& a, const ContentMask& b);

}  // namespace kiln
