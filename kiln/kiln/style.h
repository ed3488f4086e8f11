#pragma once
// The style record of an element: flexbox layout, box decoration and the inherited text
// style. Elements fill one in through their fluent builders; layout and paint read it.

#include <optional>
#include <string>
#include <vector>

#include "kiln/color.h"
#include "kiln/geometry.h"

namespace kiln {

enum class Display : unsigned char { Flex, None };
enum class Position : unsigned char { Relative, Absolute };
enum class FlexDirection : unsigned char { Row, Column };
// Wrap breaks the items into lines stacked from the cross start (align-content: flex-start).
enum class FlexWrap : unsigned char { NoWrap, Wrap };
// align-items / align-self on the cross axis.
enum class Align : unsigned char { Start, Center, End, Stretch };
// justify-content on the main axis.
enum class Justify : unsigned char { Start, Center, End, SpaceBetween };
enum class Overflow : unsigned char { Visible, Hidden, Scroll };
enum class BorderStyle : unsigned char { Solid, Dashed };
enum class TextAlign : unsigned char { Left, Center, Right };
enum class WhiteSpace : unsigned char { Normal, Nowrap };
enum class TextOverflow : unsigned char { Clip, Ellipsis };

// The mouse cursor shown over an element; the numbers are the platform's style numbers.
enum class CursorStyle : unsigned char {
  Arrow = 0,
  IBeam = 1,
  Crosshair = 2,
  ClosedHand = 3,
  OpenHand = 4,
  PointingHand = 5,
  ResizeLeft = 6,
  ResizeRight = 7,
  ResizeLeftRight = 8,
  ResizeUp = 9,
  ResizeDown = 10,
  ResizeUpDown = 11,
  ResizeUpLeftDownRight = 12,
  ResizeUpRightDownLeft = 13,
  ResizeColumn = 14,
  ResizeRow = 15,
  IBeamCursorForVerticalLayout = 16,
  OperationNotAllowed = 17,
  DragLink = 18,
  DragCopy = 19,
  ContextualMenu = 20,
};

// Named font weights; any value 100..900 is accepted.
struct FontWeight {
  float value = 400;
  static constexpr FontWeight normal() { return {400}; }
  static constexpr FontWeight medium() { return {500}; }
  static constexpr FontWeight semibold() { return {600}; }
  static constexpr FontWeight bold() { return {700}; }
  friend constexpr bool operator==(FontWeight, FontWeight) = default;
};

struct BoxShadow {
  Rgba color;
  Point offset;
  Pixels blur_radius = 0;
  Pixels spread_radius = 0;
  friend constexpr bool operator==(const BoxShadow&, const BoxShadow&) = default;
};

// The text style an element sets; every field left empty is inherited from the parent.
// Line height as Length: px or rems are absolute, a percentage is a multiple of the font
// size (relative(1.5) is 1.5 × font size).
struct TextStyleRefinement {
  std::optional<Rgba> color;
  std::optional<std::string> font_family;
  std::optional<Length> font_size;
  std::optional<FontWeight> font_weight;
  std::optional<bool> italic;
  std::optional<Length> line_height;
  std::optional<TextAlign> text_align;
  std::optional<WhiteSpace> white_space;
  std::optional<TextOverflow> text_overflow;
  std::optional<bool> underline;

  bool empty() const;
};

// A resolved text style: what a text child of an element is shaped and drawn with.
struct TextStyle {
  Rgba color = black();
  std::string font_family = "Inter";
  Pixels font_size = 16;
  FontWeight font_weight;
  bool italic = false;
  Length line_height = relative(1.25f);
  TextAlign text_align = TextAlign::Left;
  WhiteSpace white_space = WhiteSpace::Normal;
  TextOverflow text_overflow = TextOverflow::Clip;
  bool underline = false;

  // Applies `r` on top of this style (inheritance from parent to child).
  void refine(const TextStyleRefinement& r, Pixels rem_size);
  Pixels line_height_px(Pixels rem_size) const;
};

struct Style {
  // Layout.
  Display display = Display::Flex;
  Position position = Position::Relative;
  Edges<Length> inset;  // absolute (or relative) offsets; auto by default
  FlexDirection flex_direction = FlexDirection::Row;
  FlexWrap flex_wrap = FlexWrap::NoWrap;
  float flex_grow = 0;
  float flex_shrink = 1;
  Length flex_basis;     // auto: the element's size, else its content
  Length gap_x = px(0);  // between children along a row
  Length gap_y = px(0);  // between children along a column
  Edges<Length> padding = Edges<Length>::all(px(0));
  Edges<Length> margin = Edges<Length>::all(px(0));
  Length width;
  Length height;
  Length min_width;  // auto: CSS's automatic minimum (content size unless overflow clips)
  Length min_height;
  Length max_width;  // auto: no maximum
  Length max_height;
  std::optional<Align> align_items;  // unset: stretch
  std::optional<Align> align_self;   // unset: the parent's align_items
  Justify justify_content = Justify::Start;
  Overflow overflow_x = Overflow::Visible;
  Overflow overflow_y = Overflow::Visible;

  // Decoration.
  Edges<Pixels> border_widths;
  std::optional<Rgba> border_color;
  BorderStyle border_style = BorderStyle::Solid;
  Corners<Pixels> corner_radii;
  std::optional<Background> background;
  std::vector<BoxShadow> box_shadows;
  std::optional<float> opacity;  // multiplies into the opacity of everything above
  std::optional<CursorStyle> cursor;

  // Inherited by children and by text.
  TextStyleRefinement text;

  bool clips_x() const { return overflow_x != Overflow::Visible; }
  bool clips_y() const { return overflow_y != Overflow::Visible; }
  bool has_border() const {
    return border_color && !border_color->is_transparent() &&
           (border_widths.top > 0 || border_widths.right > 0 || border_widths.bottom > 0 ||
            border_widths.left > 0);
  }
};

}  // namespace kiln
