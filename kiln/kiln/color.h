#pragma once
// Colours (sRGB with straight alpha) and backgrounds: a solid colour or a linear gradient
// interpolated in sRGB.

#include <array>
#include <cstdint>
#include <variant>

namespace kiln {

struct Hsla;

// Red, green, blue and alpha as fractions 0..1, not premultiplied.
struct Rgba {
  float r = 0;
  float g = 0;
  float b = 0;
  float a = 0;

  Hsla to_hsla() const;
  // The same colour with its alpha multiplied by `factor` (opacity).
  constexpr Rgba fade(float factor) const { return {r, g, b, a * factor}; }
  constexpr Rgba with_alpha(float alpha) const { return {r, g, b, alpha}; }
  constexpr bool is_transparent() const { return a <= 0; }
  // 0xRRGGBBAA with each channel rounded to a byte.
  uint32_t to_u32() const;
  friend constexpr bool operator==(const Rgba&, const Rgba&) = default;
};

// Hue, saturation, lightness and alpha, each a fraction 0..1 (hue 0.5 is 180°).
struct Hsla {
  float h = 0;
  float s = 0;
  float l = 0;
  float a = 0;

  Rgba to_rgba() const;
  operator Rgba() const { return to_rgba(); }
  friend constexpr bool operator==(const Hsla&, const Hsla&) = default;
};

constexpr Hsla hsla(float h, float s, float l, float a) { return {h, s, l, a}; }
// 0xRRGGBB, opaque.
constexpr Rgba rgb(uint32_t hex) {
  return {((hex >> 16) & 0xFF) / 255.0f, ((hex >> 8) & 0xFF) / 255.0f, (hex & 0xFF) / 255.0f, 1.0f};
}
// 0xRRGGBBAA.
constexpr Rgba rgba(uint32_t hex) {
  return {((hex >> 24) & 0xFF) / 255.0f, ((hex >> 16) & 0xFF) / 255.0f,
          ((hex >> 8) & 0xFF) / 255.0f, (hex & 0xFF) / 255.0f};
}
constexpr Rgba rgba(float r, float g, float b, float a) { return {r, g, b, a}; }
constexpr Rgba transparent_black() { return {0, 0, 0, 0}; }
constexpr Rgba white() { return {1, 1, 1, 1}; }
constexpr Rgba black() { return {0, 0, 0, 1}; }

struct ColorStop {
  Rgba color;
  float percentage = 0;  // position along the gradient line, 0..1
  friend constexpr bool operator==(const ColorStop&, const ColorStop&) = default;
};

constexpr ColorStop linear_color_stop(Rgba color, float percentage) { return {color, percentage}; }

// A CSS linear gradient: `angle` in degrees, 0 pointing up, 90 to the right, 135 from the
// top-left corner to the bottom-right. The gradient line is as long as CSS makes it, so the
// first stop's colour sits exactly in the starting corner and the last in the opposite one.
struct LinearGradient {
  float angle = 180;
  std::array<ColorStop, 2> stops;

  // The colour at `t` along the gradient line (0 at the start corner, 1 at the end corner).
  Rgba color_at(float t) const;
  friend constexpr bool operator==(const LinearGradient&, const LinearGradient&) = default;
};

constexpr LinearGradient linear_gradient(float angle, ColorStop from, ColorStop to) {
  return {angle, {from, to}};
}

// What fills a box.
struct Background {
  std::variant<Rgba, LinearGradient> fill;

  Background() : fill(transparent_black()) {}
  Background(Rgba c) : fill(c) {}
  Background(Hsla c) : fill(c.to_rgba()) {}
  Background(LinearGradient g) : fill(g) {}

  const Rgba* solid() const { return std::get_if<Rgba>(&fill); }
  const LinearGradient* gradient() const { return std::get_if<LinearGradient>(&fill); }
  bool is_transparent() const {
    if (auto* c = solid()) return c->is_transparent();
    auto* g = gradient();
    return g->stops[0].color.is_transparent() && g->stops[1].color.is_transparent();
  }
  Background fade(float factor) const;
  friend bool operator==(const Background&, const Background&) = default;
};

}  // namespace kiln
