// The capsule's geometry: screen edges, drop zones, the bar's length, the tucked tab and the
// card's sizes. Pure functions of their arguments.
//
// Threads: any (no state).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace fenla_desktop::capsule {

struct CapsuleLayout;

// Screen edges, in the order the drag examines them.
enum class Edge : uint8_t { Left = 0, Right = 1, Top = 2, Bottom = 3 };
const char* edge_name(Edge edge);

// Screen coordinates in points (origin bottom-left, y up).
struct Rect {
  double x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};
struct Pt {
  double x = 0, y = 0;
  bool operator==(const Pt&) const = default;
};
// Inside a window, from its top-left corner, y down.
struct Vec2 {
  float x = 0, y = 0;
  bool operator==(const Vec2&) const = default;
};

// Where a dragged capsule lands.
struct Zone {
  Edge edge = Edge::Bottom;
  bool tuck = false;
  Rect pill;   // the outline the drop preview shows
  Pt corner;   // the anchor the capsule takes
  bool column = false;
  bool operator==(const Zone&) const = default;
};
std::string zone_text(const Zone& zone);

inline constexpr float kBarThickness = 52;
inline constexpr float kCaptionBand = 38;
inline constexpr float kCardGap = 8;
inline constexpr float kTabThickness = 18;

// Nearest whole point, halves away from zero.
double round_half_away(double v);

// The bar's length along its axis for this layout.
float bar_length(const CapsuleLayout& layout, bool vertical);

// The tucked tab's frame: 18 thick, 15 n + 14 long, centred on the bar or column that the anchor
// (ax, ay) holds (bar length `length`), kept inside `visible`.
Rect tab_frame(Edge edge, size_t seated, const Rect& visible, Pt anchor, float length);

}  // namespace fenla_desktop::capsule

namespace fenla_desktop::capsule {

// What the window's size depends on, besides the bar.
struct SizeInputs {
  float length = 0;                  // bar_length
  std::optional<float> card;         // the card's base height when one shows
  float card_width = 0;              // its window width
  bool caption = false;              // the caption line shows
  float docked_bubble_height = 0;    // the tallest docked bubble, 0 when none
  bool column = false;
};
// The window a layout asks for: its size, where the anchor sits inside it, and the side choices.
struct WindowShape {
  Vec2 size;
  Vec2 bar_corner;
  bool card_above = false;
  bool extras_above = false;
  bool column_on_left = false;
  bool operator==(const WindowShape&) const = default;
};
WindowShape window_shape(const SizeInputs& in, Pt anchor, const Rect& visible);
// The tab's window: its frame's size, with the anchor at its bottom-right corner.
WindowShape tab_shape(const Rect& tab);

// The anchor brought back inside the visible frame so the whole bar shows.
Pt untuck_clamp(Pt corner, const Rect& visible, float length, bool column);

}  // namespace fenla_desktop::capsule
