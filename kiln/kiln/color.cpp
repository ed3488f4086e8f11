/*
 * Converts colours between RGB and HSL, packs them into 32 bits and evaluates two-stop gradients,
 * with alpha carried through the conversions unchanged.
 */
#include "kiln/color.h"

#include <algorithm>
#include <cmath>

namespace kiln {
namespace {

float hue_to_channel(float p, float q, float t) {
  // One turn is enough: the hue arrives in 0..1, shifted by at most a third.
  if (t < 0) t += 1;
  if (t > 1) t -= 1;
  if (t < 1.0f / 6) return p + (q - p) * 6 * t;
  if (t < 0.5f) return q;
  if (t < 2.0f / 3) return p + (q - p) * (2.0f / 3 - t) * 6;
  return p;
}

uint32_t to_byte(float v) {
  // Clamping first keeps an out-of-range channel from spilling into its neighbour's bits in
  // to_u32.
  return static_cast<uint32_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
}

}  // namespace

Rgba Hsla::to_rgba() const {
  // Wraps any hue into one turn: 1.25 and -0.75 both become 0.25.
  float hue = h - std::floor(h);
  if (s <= 0) return {l, l, l, a};
  float q = l < 0.5f ? l * (1 + s) : l + s - l * s;
  float p = 2 * l - q;
  return {hue_to_channel(p, q, hue + 1.0f / 3), hue_to_channel(p, q, hue),
          hue_to_channel(p, q, hue - 1.0f / 3), a};
}

Hsla Rgba::to_hsla() const {
  float mx = std::max({r, g, b}), mn = std::min({r, g, b});
  float l = (mx + mn) / 2;
  // Greys have no hue, and going on would divide by zero.
  if (mx == mn) return {0, 0, l, a};
  float d = mx - mn;
  float s = l > 0.5f ? d / (2 - mx - mn) : d / (mx + mn);
  float h;
  if (mx == r) {
    // Adding 6 keeps the hue positive: magenta (1, 0, 1) gives -1 + 6 = 5, then 5 / 6.
    h = (g - b) / d + (g < b ? 6 : 0);
  } else if (mx == g) {
    h = (b - r) / d + 2;
  } else {
    h = (r - g) / d + 4;
  }
  return {h / 6, s, l, a};
}

uint32_t Rgba::to_u32() const {
  return (to_byte(r) << 24) | (to_byte(g) << 16) | (to_byte(b) << 8) | to_byte(a);
}

Rgba LinearGradient::color_at(float t) const {
  const ColorStop& s0 = stops[0];
  const ColorStop& s1 = stops[1];
  if (t <= s0.percentage) return s0.color;
  if (t >= s1.percentage) return s1.color;
  float span = s1.percentage - s0.percentage;
  // With stops at 0.2 and 0.6, t = 0.3 gives f = 0.25.
  float f = span > 0 ? (t - s0.percentage) / span : 1;
  auto mix = [f](float x, float y) { return x + (y - x) * f; };
  return {mix(s0.color.r, s1.color.r), mix(s0.color.g, s1.color.g), mix(s0.color.b, s1.color.b),
          mix(s0.color.a, s1.color.a)};
}

Background Background::fade(float factor) const {
  if (auto* c = solid()) return Background(c->fade(factor));
  LinearGradient g = *gradient();
  for (auto& stop : g.stops) stop.color = stop.color.fade(factor);
  return Background(g);
}

}  // namespace kiln
