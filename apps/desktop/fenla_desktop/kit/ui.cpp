/*
 * Builds the desktop application's small widgets as kiln elements (buttons, labels, chips, pills,
 * avatars, tooltips) and paints video frames with rounded corners. The public builders mostly pick
 * colours and an id, then hand over to a few private builders that hold the shared layout; callers
 * can chain further styles onto the returned Div. Video runs from video_tile through video_canvas
 * to paint_video_frame, which asks video_frame_bands for horizontal strips and paints the whole
 * frame once under each strip's mask. Nothing mutable is kept at namespace level: what must
 * outlive a call, a pixel buffer or a tooltip's text, is held by the callback returned.
 */
#include "fenla_desktop/kit/ui.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "kiln/window.h"

namespace fenla_desktop::ui {

using kiln::Div;
using kiln::div;
using kiln::ElementId;
using kiln::FontWeight;
using kiln::px;
using kiln::StylePatch;

namespace {

// Far more than half the side of the buttons, pills and avatars that use it, so their corners ask
// for a full round whatever the size.
constexpr float kFullyRounded = 9999;
const FontWeight kSemibold{600};

// Indexed by the numeric value of Icon, so the order must follow the enumerators, not the alphabet
// ("pencil" comes after "play"). An extra entry does not compile, but a missing one leaves an
// empty name at the end, and swapped entries show the wrong picture.
constexpr std::array<std::string_view, kIconCount> kIconNames = {
    "bell-ring",
    "captions",
    "check",
    "chevron-left",
    "chevron-right",
    "circle-dot",
    "copy",
    "download",
    "ellipsis",
    "house",
    "link",
    "log-in",
    "log-out",
    "mail",
    "panel-right",
    "pause",
    "play",
    "pencil",
    "phone",
    "phone-down",
    "trash-2",
    "upload",
    "user",
    "users",
    "maximize-2",
    "mic",
    "monitor",
    "app-window",
    "move-diagonal-2",
    "mic-off",
    "minimize-2",
    "monitor-off",
    "monitor-up",
    "moon",
    "phone-off",
    "plus",
    "settings",
    "user-plus",
    "video",
    "video-off",
    "x",
    "zap",
};

// The one layout behind all text buttons. `clickable` changes only the pointer and the hover fade:
// an inactive button has the same colours at rest, and the click handler itself is left to the
// caller.
Div text_button(ElementId id, std::string label, std::optional<Icon> glyph, Colors colors,
                bool small, bool clickable) {
  Div d = div()
              .id(std::move(id))
              .flex()
              .flex_row()
              .items_center()
              .gap(px(6))
              .flex_none()
              .h(px(small ? 24 : 28))
              .padding_x(px(small ? 9 : 12))
              .rounded(small ? 7 : 8)
              .bg(colors.background)
              .text_color(colors.foreground)
              .font_weight(kSemibold)
              .text_size(px(small ? 12.0f : 12.5f))
              .whitespace_nowrap();
  // Builder calls work on a moved element and return the result, so each optional step assigns it
  // back to `d`. The glyph goes in before the label, which puts it first in the row.
  if (glyph) d = std::move(d).child(icon(*glyph, colors.foreground, 13));
  d = std::move(d).child(std::move(label));
  if (clickable) {
    d = std::move(d).cursor_pointer().hover(
        [](StylePatch p) { return std::move(p).opacity(0.88f); });
  }
  return d;
}

Colors secondary_or_primary(bool secondary) {
  return kind_colors(secondary ? ButtonKind::Secondary : ButtonKind::Primary);
}

// The glyph takes 54% of the side, rounded to a whole pixel: a size of 28 gives 15.12, so 15.
Div square_icon_button(ElementId id, Icon glyph, float size) {
  return div()
      .id(std::move(id))
      .size(px(size))
      .flex_none()
      .rounded(7)
      .flex()
      .flex_row()
      .items_center()
      .justify_center()
      .cursor_pointer()
      .hover([](StylePatch p) { return std::move(p).bg(palette::kHoverWash); })
      .child(icon(glyph, palette::kMuted, round_size(size * 0.54f)));
}

Div text_box(std::string text) { return div().child(std::move(text)); }

}  // namespace

Rgba palette::tooltip_background() { return kiln::hsla(0, 0, 0.08f, 0.95f).to_rgba(); }

float round_size(float v) { return std::round(v); }  // std::round rounds halves away from zero

// The cast is unchecked, so the value must be below kIconCount. The view points at a string
// literal and stays valid for the whole run.
std::string_view icon_name(Icon icon) { return kIconNames[static_cast<size_t>(icon)]; }
std::string icon_path(Icon icon) { return "icons/" + std::string(icon_name(icon)) + ".svg"; }

Colors kind_colors(ButtonKind kind) {
  switch (kind) {
    case ButtonKind::Primary:
      return {palette::kAccent, palette::kOnAccent};
    case ButtonKind::Secondary:
      return {palette::kRaised, palette::kText};
    case ButtonKind::Danger:
      return {palette::kDanger, palette::kOnAccent};
  }
  // Reached only for a value that no case names; the answer is then a value-initialised Colors.
  return {};
}

// Off and Selected share the kText background and differ only in the foreground, so that colour
// alone tells them apart.
Colors tone_colors(ButtonTone tone) {
  switch (tone) {
    case ButtonTone::Normal:
      return {palette::kControl, palette::kText};
    case ButtonTone::Off:
      return {palette::kText, palette::kDanger};
    case ButtonTone::Active:
      return {palette::kAccent, palette::kOnAccent};
    case ButtonTone::Live:
      return {palette::kLive, palette::kOnLive};
    case ButtonTone::Selected:
      return {palette::kText, palette::kDarkText};
    case ButtonTone::Danger:
      return {palette::kDanger, palette::kOnAccent};
    case ButtonTone::Recording:
      return {palette::kRecordingBackground, palette::kRecordingIcon};
  }
  return {};
}

// ---- icons and buttons

kiln::Svg icon(Icon glyph, Rgba colour, float size) {
  return kiln::svg().path(icon_path(glyph)).size(px(size)).flex_none().text_color(colour);
}

Div inactive_button(std::string_view id, std::string_view label, std::optional<Icon> glyph,
                    ButtonKind kind, bool small) {
  return text_button(std::string(id), std::string(label), glyph, kind_colors(kind), small, false);
}
Div inactive_button_formatted(std::string_view id, std::string label, std::optional<Icon> glyph,
                              bool secondary, bool small) {
  return text_button(std::string(id), std::move(label), glyph, secondary_or_primary(secondary),
                     small, false);
}
// The index becomes part of the element id, so rows of one list can share `id` and still have
// distinct ids. Row buttons of this kind are always small.
Div inactive_row_button(std::string_view id, size_t index, std::string_view label,
                        std::optional<Icon> glyph, ButtonKind kind) {
  return text_button(ElementId(std::string(id), index), std::string(label), glyph,
                     kind_colors(kind), true, false);
}
Div button(std::string_view id, std::string_view label, std::optional<Icon> glyph, ButtonKind kind,
           bool small) {
  return text_button(std::string(id), std::string(label), glyph, kind_colors(kind), small, true);
}
Div button_formatted(std::string_view id, std::string label, std::optional<Icon> glyph,
                     bool secondary, bool small) {
  return text_button(std::string(id), std::move(label), glyph, secondary_or_primary(secondary),
                     small, true);
}
Div row_button(std::string_view id, size_t index, std::string_view label, std::optional<Icon> glyph,
               ButtonKind kind) {
  return text_button(ElementId(std::string(id), index), std::string(label), glyph,
                     kind_colors(kind), true, true);
}
Div button_with_id(ElementId id, std::string_view label, std::optional<Icon> glyph, bool secondary,
                   bool small) {
  return text_button(std::move(id), std::string(label), glyph, secondary_or_primary(secondary),
                     small, true);
}
// Unlike row_button, this one lets the caller choose the size but is always of the secondary kind.
Div row_button_formatted(std::string_view id, size_t index, std::string label,
                         std::optional<Icon> glyph, bool small) {
  return text_button(ElementId(std::string(id), index), std::move(label), glyph,
                     kind_colors(ButtonKind::Secondary), small, true);
}

Div icon_button(std::string_view id, Icon glyph, float size) {
  return square_icon_button(std::string(id), glyph, size);
}
Div row_icon_button(std::string_view id, size_t index, Icon glyph, float size) {
  return square_icon_button(ElementId(std::string(id), index), glyph, size);
}

Div round_button(std::string_view id, Icon glyph, ButtonTone tone, float size) {
  Colors c = tone_colors(tone);
  // 45% of the diameter, rounded: a 40 pixel button gets an 18 pixel glyph.
  float glyph_size = round_size(size * 0.45f);
  return div()
      .id(std::string(id))
      .size(px(size))
      .flex_none()
      .rounded(kFullyRounded)
      .flex()
      .items_center()
      .justify_center()
      .bg(c.background)
      .cursor_pointer()
      .hover([](StylePatch p) { return std::move(p).opacity(0.82f); })
      .child(kiln::svg()
                 .path(icon_path(glyph))
                 .size(px(glyph_size))
                 .flex_none()
                 .text_color(c.foreground));
}

// ---- labels, chips, rows, notes and pills

Div muted_text(std::string_view text) { return muted_text_formatted(std::string(text)); }
Div muted_text_formatted(std::string text) {
  return text_box(std::move(text)).text_size(px(12)).text_color(palette::kMuted);
}
Div title_text(std::string_view text) { return title_text_formatted(std::string(text)); }
Div title_text_formatted(std::string text) {
  return text_box(std::move(text)).text_size(px(14)).font_weight(kSemibold);
}
Div caption_text(std::string_view text) { return caption_text_formatted(std::string(text)); }
Div caption_text_formatted(std::string text) {
  return text_box(std::move(text)).mt(px(6)).text_size(px(11.5f)).text_color(palette::kFaint);
}

Div message_area(std::string_view text) {
  return div()
      .h(px(380))
      .flex()
      .items_center()
      .justify_center()
      .text_color(palette::kMuted)
      .child(std::string(text));
}

Div empty_state(Icon glyph, std::string_view title, std::string_view text) {
  Div tile = div()
                 .size(px(46))
                 .rounded(13)
                 .bg(palette::kRaised)
                 .mb(px(8))
                 .flex()
                 .items_center()
                 .justify_center()
                 .child(icon(glyph, palette::kFaint, 22));
  return div()
      .size_full()
      .flex()
      .flex_col()
      .items_center()
      .justify_center()
      .gap(px(4))
      .padding_y(px(32))
      .padding_x(px(48))
      .child(std::move(tile))
      .child(text_box(std::string(title))
                 .text_size(px(14))
                 .font_weight(kSemibold)
                 .text_color(palette::kText))
      .child(text_box(std::string(text))
                 .max_w(px(300))
                 .text_center()
                 .text_size(px(12.5f))
                 .line_height(px(19))
                 .text_color(palette::kMuted));
}

Div event_divider(Icon glyph, std::string text) {
  // A lambda because two separate elements are needed, one on each side. Both have flex_1, so they
  // share the free width equally and keep the glyph and text in the middle.
  auto line = [] { return div().h(px(1)).flex_1().bg(palette::kHoverWash); };
  return div()
      .w_full()
      .flex()
      .flex_row()
      .items_center()
      .gap(px(6))
      .mt(px(14))
      .text_size(px(11.5f))
      .text_color(palette::kFaint)
      .child(line())
      .child(icon(glyph, palette::kFaint, 12))
      .child(std::move(text))
      .child(line());
}

Div note(Icon glyph, std::string_view text) { return note_formatted(glyph, std::string(text)); }
// The text column takes the width left by the glyph. Its minimum width of 0 lets it shrink below
// its content's width, so long text wraps inside the box instead of widening it.
Div note_formatted(Icon glyph, std::string text) {
  return div()
      .flex()
      .flex_row()
      .items_start()
      .p(px(10))
      .rounded(10)
      .bg(palette::kRaised)
      .gap(px(8))
      .text_size(px(12))
      .line_height(px(17))
      .text_color(palette::kMuted)
      .child(icon(glyph, palette::kFaint, 15))
      .child(div().flex_1().min_w(px(0)).child(std::move(text)));
}

namespace {
// The empty shell of all pills. Callers append the children, and the order they do it in is the
// order shown: marked_pill adds its mark before the label.
Div pill_box(Rgba text_colour, Rgba background) {
  return div()
      .flex()
      .flex_row()
      .h(px(22))
      .padding_x(px(9))
      .gap(px(5))
      .items_center()
      .flex_none()
      .rounded(kFullyRounded)
      .text_size(px(11.5f))
      .font_weight(kSemibold)
      .whitespace_nowrap()
      .text_color(text_colour)
      .bg(background);
}
}  // namespace

Div pill(std::string label, Rgba text_colour, Rgba background) {
  return pill_box(text_colour, background).child(std::move(label));
}
Div marked_pill(kiln::AnyElement mark, std::string label, Rgba text_colour, Rgba background) {
  return pill_box(text_colour, background).child(std::move(mark)).child(std::move(label));
}
Div tinted_pill(std::string label, Rgba text_colour, kiln::Hsla background) {
  return pill(std::move(label), text_colour, background.to_rgba());
}

// One colour serves both glyph and number, and only an active chip gets a background. The count is
// shown as it is, zero included.
Div count_chip(std::string_view id, size_t index, Icon glyph, uint64_t count, bool active) {
  Rgba colour = active ? palette::kLive : palette::kFaint;
  Div d = div()
              .id(ElementId(std::string(id), index))
              .flex()
              .flex_row()
              .h(px(20))
              .padding_x(px(6))
              .gap(px(4))
              .items_center()
              .flex_none()
              .rounded(6)
              .font_weight(kSemibold)
              .text_size(px(11))
              .text_color(colour);
  if (active) d = std::move(d).bg(palette::kLiveBackground);
  return std::move(d).child(icon(glyph, colour, 11)).child(std::to_string(count));
}

Div choice_chip(ElementId id, std::string label, bool selected) {
  return div()
      .id(std::move(id))
      .flex()
      .flex_row()
      .h(px(22))
      .padding_x(px(8))
      .items_center()
      .rounded(6)
      .text_size(px(11.5f))
      .cursor_pointer()
      .hover([](StylePatch p) { return std::move(p).opacity(0.88f); })
      .bg(selected ? palette::kText : palette::kRaised)
      .text_color(selected ? palette::kDarkText : palette::kMuted)
      .child(std::move(label));
}

Div list_row(std::string_view id, size_t index, bool selected) {
  Div d = div()
              .id(ElementId(std::string(id), index))
              .group("row")
              .flex()
              .flex_row()
              .items_center()
              .p(px(8))
              .gap(px(12))
              .rounded(9)
              .cursor_pointer();
  // A selected row returns before the hover style is added, so pointing at it does not replace its
  // selection background.
  if (selected) return std::move(d).bg(palette::kRowSelected);
  return std::move(d).hover([](StylePatch p) { return std::move(p).bg(palette::kRowHovered); });
}

// The minimum width of 0 is what lets the two lines truncate: without it the column could not
// become narrower than its longest text and would push its neighbours aside.
Div two_line_label(std::string title, std::string subtitle) {
  return div()
      .flex_1()
      .min_w(px(0))
      .flex()
      .flex_col()
      .child(text_box(std::move(title)).font_weight(kSemibold).truncate())
      .child(text_box(std::move(subtitle))
                 .mt(px(1))
                 .text_size(px(12))
                 .text_color(palette::kMuted)
                 .truncate());
}

// Absolute with zero insets, it covers its positioned ancestor, so the parent must be positioned,
// as video_tile is. Add it after the content it has to frame.
Div framed_box(Rgba colour, float radius, float width) {
  return div().absolute().inset(px(0)).rounded(radius).border(width).border_color(colour);
}

// ---- avatars

namespace {

// toUTF8String appends to its argument, hence the fresh empty string.
std::string to_utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace

// Takes the first character of each of the first two words, in upper case: "ada byron king" gives
// "AB", or just "A" below a size of 24. An empty or all-space name gives an empty string, which
// avatar checks for.
std::string avatar_initials(std::string_view name, float size) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  icu::UnicodeString initials;
  bool in_word = false;
  int words = 0;
  // Steps by whole code points, so a character outside the BMP is not split into its surrogates.
  // The loop ends as soon as the second word has given its initial.
  for (int32_t i = 0; i < u.length() && words < 2;) {
    UChar32 c = u.char32At(i);
    if (u_isUWhiteSpace(c)) {
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      ++words;
      icu::UnicodeString one(c);
      // Upper-casing a string rather than a single code point allows mappings that grow, such as
      // "ß" to "SS". The root locale keeps the result independent of the user's language; under
      // Turkish rules "i" would become a dotted capital.
      initials += one.toUpper(icu::Locale::getRoot());
    }
    i = u.moveIndex32(i, 1);
  }
  // Cuts by code point, not by UTF-16 unit, so a surrogate pair survives whole. It also trims a
  // grown initial, leaving "S" of "SS".
  if (size < 24 && initials.length() > 0) initials = icu::UnicodeString(initials.char32At(0));
  return to_utf8(initials);
}

// 32-bit FNV-1a over the lower-cased UTF-8 bytes, so "Ada" and "ADA" get the same colours. Like
// the root locale used for lower-casing, the fixed constants keep a person's colour the same on
// every machine and run, which std::hash does not promise. An empty name answers the starting
// value.
uint32_t avatar_hash(std::string_view name) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  std::string lower = to_utf8(u.toLower(icu::Locale::getRoot()));
  uint32_t h = 2166136261u;
  // Read as unsigned char, so bytes from 0x80 up are not sign-extended before the xor. The
  // multiplication wraps modulo 2^32, as the hash intends.
  for (unsigned char b : lower) {
    h ^= b;
    h *= 16777619u;
  }
  return h;
}

// The hash picks one of 360 hues. An empty name hashes to 2166136261, whose remainder is 61, so
// its hue is 61/360; the second stop lies 0.08 of the circle further on and is darker.
kiln::LinearGradient avatar_gradient(std::string_view name) {
  float h = static_cast<float>(avatar_hash(name) % 360) / 360.0f;
  float h2 = h + 0.08f;
  // Wraps the hue back into 0 to 1: a remainder of 350 gives 0.972 + 0.08 = 1.052, which becomes
  // 0.052.
  h2 -= std::floor(h2);
  return kiln::linear_gradient(135, kiln::linear_color_stop(kiln::hsla(h, 0.55f, 0.52f, 1), 0),
                               kiln::linear_color_stop(kiln::hsla(h2, 0.60f, 0.38f, 1), 1));
}

Div avatar(std::string_view name, float size) {
  Div d = div()
              .size(px(size))
              .flex_none()
              .rounded(kFullyRounded)
              .flex()
              .items_center()
              .justify_center()
              .bg(avatar_gradient(name))
              .text_size(px(round_size(size * 0.38f)))
              .line_height(px(size))
              .font_weight(kSemibold)
              .text_color(palette::kOnAccent)
              .whitespace_nowrap();
  std::string initials = avatar_initials(name, size);
  // Without initials the avatar stays a plain gradient disc.
  if (!initials.empty()) d = std::move(d).child(std::move(initials));
  return d;
}

// The disc is 4 pixels wider than `size` and padded by 2 on each side, which leaves exactly `size`
// for the inner element; pass the size `inner` was built with.
Div avatar_ring(Div inner, uint32_t colour, float size) {
  return div()
      .size(px(size + 4))
      .rounded(kFullyRounded)
      .flex_none()
      .bg(kiln::rgb(colour))
      .p(px(2))
      .child(std::move(inner));
}

Div face_stack(const std::vector<std::string>& names, size_t max, uint32_t colour, float size) {
  // The 4 makes up for the ring's extra width, the rest is the real overlap. At size 24 it is 4 +
  // 7 = 11, so each 28 pixel ring after the first adds 17 to the row.
  float overlap = 4 + round_size(size * 0.28f);
  Div row = div().flex().flex_row().items_center().flex_none();
  size_t shown = std::min(names.size(), max);
  for (size_t i = 0; i < shown; ++i) {
    Div face = avatar_ring(avatar(names[i], size), colour, size);
    if (i > 0) face = std::move(face).ml(px(-overlap));
    row = std::move(row).child(std::move(face));
  }
  // The chip counts the names not shown: seven names with a `max` of 3 give three faces and "+4".
  if (names.size() > max) {
    Div chip = div()
                   .size(px(size))
                   .rounded(kFullyRounded)
                   .flex_none()
                   .flex()
                   .items_center()
                   .justify_center()
                   .bg(palette::kOverflowChip)
                   .text_size(px(round_size(size * 0.42f)))
                   .font_weight(kSemibold)
                   .text_color(palette::kMuted)
                   .whitespace_nowrap()
                   .child("+" + std::to_string(names.size() - max));
    Div ring = avatar_ring(std::move(chip), colour, size);
    // With a `max` of 0 the chip stands first and must not be pulled left out of the row.
    if (shown > 0) ring = std::move(ring).ml(px(-overlap));
    row = std::move(row).child(std::move(ring));
  }
  return row;
}

// ---- video

kiln::Bounds fit_frame(kiln::Bounds box, kiln::Size frame, ObjectFit fit) {
  // Works in double and narrows only the results. Contain, Cover and ScaleDown may divide by the
  // frame's and the box's sizes, so these must be positive; video_frame_bands returns early
  // otherwise.
  const double W = box.size.width, H = box.size.height, w = frame.width, h = frame.height;
  auto centred = [&](double fw, double fh) {
    return kiln::Bounds{{static_cast<float>(box.origin.x + (W - fw) / 2),
                         static_cast<float>(box.origin.y + (H - fh) / 2)},
                        {static_cast<float>(fw), static_cast<float>(fh)}};
  };
  // The scale comes from the side that fills up first. A 640x480 frame in a 200x100 box is
  // narrower in shape (1.33 against 2), so it takes the full height and is 133.3 wide, with 33.3
  // free on each side.
  auto contain = [&] {
    if (w / h < W / H) return centred(H / h * w, H);
    return centred(W, W / w * h);
  };
  switch (fit) {
    case ObjectFit::Fill:
      return box;
    case ObjectFit::Contain:
      return contain();
    // The opposite choice to contain: the same 640x480 frame becomes 200x150 and starts 25 above
    // the box. The overhang is cut off by the masks at paint time.
    case ObjectFit::Cover:
      if (w / h < W / H) return centred(W, W / w * h);
      return centred(H / h * w, H);
    // Never enlarges: a frame that fits both ways keeps its own size, centred.
    case ObjectFit::ScaleDown:
      if (W >= w && H >= h) return centred(w, h);
      return contain();
    // Keeps the frame's own size at the box's top left corner, not centred.
    case ObjectFit::None:
      return {box.origin, frame};
  }
  return box;
}

// Approximates the rounded box by rectangles, since a content mask has square corners. `paint`
// gets each strip, cut to `current_mask`, together with the same full frame rectangle, so the
// strips show parts of one undivided picture.
void video_frame_bands(kiln::Bounds box, kiln::Size frame, ObjectFit fit, float radius, float edge,
                       kiln::Bounds current_mask,
                       const std::function<void(kiln::Bounds, kiln::Bounds)>& paint) {
  const double W = box.size.width, H = box.size.height;
  // A frame without pixels has no shape to fit: nothing to paint, as for a box without area.
  if (W <= 0 || H <= 0 || frame.width <= 0 || frame.height <= 0) return;
  const kiln::Bounds F = fit_frame(box, frame, fit);
  // Takes offsets from the box's origin and skips empty strips. The negated comparisons also
  // reject NaN.
  auto band = [&](double top, double bottom, double left, double right) {
    if (!(bottom - top > 0) || !(right > left)) return;
    kiln::Bounds b{
        {static_cast<float>(box.origin.x + left), static_cast<float>(box.origin.y + top)},
        {static_cast<float>(right - left), static_cast<float>(bottom - top)}};
    paint(b.intersect(current_mask), F);
  };
  // Limited to half the shorter side so that opposite corners cannot overlap: a radius of 9999 on
  // a 200x100 box becomes 50.
  const double r = std::min({static_cast<double>(radius), W / 2, H / 2});
  if (r < 0.5) {
    band(0, H, 0, W);
    return;
  }
  // The part between the corners needs no inset and is one strip of full width.
  if (H - 2 * r >= 0.5) band(r, H - r, 0, W);
  // `s` is how far a strip's inner corner may stay from the curve, one pixel less than the edge
  // line that is to cover the gap. With k = r² - (r - s)², raising t² by k at each step keeps that
  // distance at `s` for each full step. For r = 14 and edge = 2, s is 1 and k is 27, so t runs
  // 5.2, 7.3, 9 and on to 14 in eight steps.
  const double s = std::max(static_cast<double>(edge) - 1, 0.5);
  const double k = 2 * r * s - s * s;
  double t = 0;
  while (t < r) {
    double sq = t * t + k;
    // `sq` is negative when `s` exceeds 2r, as with r = 1 and edge = 4; the whole corner is then
    // taken in one step. The upper limit ends the last step exactly at the box's edge.
    double t2 = sq < 0 ? r : std::min(std::sqrt(sq), r);
    // Measured at t2, the strip's outer row, where the curve cuts in furthest, so the whole strip
    // stays inside it. In the example the first inset is 14 - √169 = 1, and the extra half pixel
    // makes `left` 1.5.
    double inset = r - std::sqrt(std::max(r * r - t2 * t2, 0.0));
    double left = inset + 0.5, right = W - left;
    // With no middle strip, the first upper and lower strips would meet at the centre. One strip
    // spans both instead, which also covers the remainder of under half a pixel that the middle
    // strip left out.
    if (H - 2 * r < 0.5 && t == 0) {
      band(r - t2, H - r + t2, left, right);
    } else {
      band(r - t2, r - t, left, right);
      band(H - r + t, H - r + t2, left, right);
    }
    if (t2 <= t) break;  // no progress: a degenerate step would loop for ever
    t = t2;
  }
}

void paint_video_frame(kiln::Window& window, kiln::Bounds bounds, PixelBufferRef buffer,
                       ObjectFit fit, float radius, float edge) {
  if (!buffer) return;
  kiln::Size frame{static_cast<float>(pixel_buffer_width(buffer)),
                   static_cast<float>(pixel_buffer_height(buffer))};
  // Bands meet on whole device pixels: a shared row painted twice at part coverage would let
  // the background show through as a seam.
  const double scale = std::max(static_cast<double>(window.scale_factor()), 1.0);
  // Strips that share an edge round it to the same device row. At scale 1.5, a y of 10.4 is 15.6
  // device pixels, so it moves to row 16, which is 10.67.
  auto snap = [scale](double v) { return static_cast<float>(std::round(v * scale) / scale); };
  video_frame_bands(bounds, frame, fit, radius, edge, window.content_mask().bounds,
                    [&](kiln::Bounds mask, kiln::Bounds rect) {
                      const float top = snap(mask.top()), bottom = snap(mask.bottom());
                      // A strip thinner than a device pixel can round to no height at all; its
                      // neighbours then meet on that row.
                      if (!(bottom > top)) return;
                      mask.origin.y = top;
                      mask.size.height = bottom - top;
                      // The surface is placed at the full rectangle each time and only the mask
                      // differs, so the picture does not shift between strips.
                      window.with_content_mask(
                          mask, [&] { window.paint_surface(rect, pixel_buffer_surface(buffer)); });
                    });
}

kiln::Canvas video_canvas(OwnedPixelBuffer buffer, ObjectFit fit, float radius, float edge) {
  // Shared ownership keeps the buffer alive as long as the paint callback or a copy of it exists,
  // and painting again uses the same buffer.
  auto held = std::make_shared<OwnedPixelBuffer>(std::move(buffer));
  return kiln::canvas(nullptr,
                      [held, fit, radius, edge](kiln::Bounds b, kiln::Window& w, kiln::App&) {
                        paint_video_frame(w, b, held->get(), fit, radius, edge);
                      })
      .size_full();
}

Div video_tile(std::string_view id, OwnedPixelBuffer frame, std::string name, TileClick on_click) {
  Div d = div()
              .id(std::string(id))
              .size_full()
              .position_relative()
              .rounded(14)
              .bg(palette::kVideoBackground);
  // Radius 14 and edge 2 match the frame line added next, which is drawn over the video and hides
  // its stepped corners; change the two together. Without a frame the tile shows its background,
  // border and name.
  if (frame) d = std::move(d).child(video_canvas(std::move(frame), ObjectFit::Contain, 14, 2));
  d = std::move(d)
          .child(framed_box(palette::kVideoFrame, 14, 2))
          .child(badge(std::move(name), false));
  if (on_click) d = std::move(d).on_click(std::move(on_click));
  return d;
}

// Placed absolutely at the lower left, so it needs a positioned parent. The muted glyph comes
// before the text.
Div badge(std::string text, bool muted) {
  Div d = div()
              .absolute()
              .bottom(px(8))
              .left(px(8))
              .flex()
              .flex_row()
              .h(px(22))
              .padding_x(px(8))
              .gap(px(5))
              .items_center()
              .rounded(7)
              .bg(kiln::rgb(0x000000).with_alpha(0.55f))
              .text_size(px(11.5f))
              .font_weight(kSemibold)
              .text_color(kiln::rgb(0xFFFFFF))
              .whitespace_nowrap();
  if (muted) d = std::move(d).child(icon(Icon::MicOff, kiln::rgb(0xFF8A80), 12));
  return std::move(d).child(std::move(text));
}

// ---- tooltip

kiln::AnyElement Tooltip::render(kiln::Window&, kiln::Context<Tooltip>&) {
  // Dereferences `text_` unchecked, so a Tooltip must be built with a non-null text, as tooltip()
  // does.
  return div()
      .id("tooltip")
      .padding_y(px(4))
      .padding_x(px(7))
      .rounded(6)
      .bg(palette::tooltip_background())
      .border(1)
      .border_color(palette::kTooltipBorder)
      .text_size(px(11))
      .text_color(palette::kText)
      .whitespace_nowrap()
      .child(*text_);
}

// Answers a factory that can be called repeatedly: it leaves `held` untouched and gives each new
// Tooltip entity its own copy of the text. Copies of the factory share one string.
std::function<kiln::AnyView(kiln::Window&, kiln::App&)> tooltip(std::string text) {
  auto held = std::make_shared<const std::string>(std::move(text));
  return [held](kiln::Window&, kiln::App& app) {
    auto view = app.new_entity(Tooltip(std::make_shared<const std::string>(*held)));
    return kiln::AnyView::from(view);
  };
}

}  // namespace fenla_desktop::ui
