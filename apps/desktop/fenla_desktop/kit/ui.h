// The application's one look: palette, icons, buttons, labels, chips, rows, avatars, video tiles
// and tooltips. Every builder is a plain function returning a fresh element the caller may
// extend; none keeps state, reads globals or attaches a click handler. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenla_desktop/kit/pixel_buffer_ref.h"
#include "kiln/app.h"
#include "kiln/canvas.h"
#include "kiln/div.h"
#include "kiln/svg.h"

namespace fenla_desktop::ui {

using kiln::Rgba;

namespace palette {
inline constexpr Rgba kAccent = kiln::rgb(0x4F8CFF);
inline constexpr Rgba kOnAccent = kiln::rgb(0xFFFFFF);
inline constexpr Rgba kRaised = kiln::rgb(0x22242B);
inline constexpr Rgba kText = kiln::rgb(0xF2F3F5);
inline constexpr Rgba kMuted = kiln::rgb(0x9BA1AC);
inline constexpr Rgba kFaint = kiln::rgb(0x676D78);
inline constexpr Rgba kDanger = kiln::rgb(0xE5484D);
inline constexpr Rgba kLive = kiln::rgb(0x3FD07A);
inline constexpr Rgba kLiveBackground = kiln::rgb(0x3FD07A).with_alpha(38.0f / 255.0f);
inline constexpr Rgba kOnLive = kiln::rgb(0x06240F);
inline constexpr Rgba kDarkText = kiln::rgb(0x141519);
inline constexpr Rgba kRecordingBackground = kiln::rgb(0xFF453A).with_alpha(61.0f / 255.0f);
inline constexpr Rgba kRecordingIcon = kiln::rgb(0xFF6B61);
inline constexpr Rgba kControl = kiln::rgb(0xFFFFFF).with_alpha(0.1f);
inline constexpr Rgba kRowSelected = kiln::rgb(0xFFFFFF).with_alpha(0.09f);
inline constexpr Rgba kHoverWash = kiln::rgb(0xFFFFFF).with_alpha(0.07f);
inline constexpr Rgba kRowHovered = kiln::rgb(0xFFFFFF).with_alpha(0.05f);
inline constexpr Rgba kVideoBackground = kiln::rgb(0x000000);
inline constexpr Rgba kVideoFrame = kiln::rgb(0x0E0F12);
inline constexpr Rgba kOverflowChip = kiln::rgb(0x2C2F38);
inline constexpr Rgba kTooltipBorder = kiln::rgb(0xFFFFFF).with_alpha(0.08f);
// Grey of lightness 0.08 at alpha 0.95.
Rgba tooltip_background();
}  // namespace palette

// Halves away from zero (13.5 → 14), never to even.
float round_size(float v);

// The icon set, in this order; each names "icons/<name>.svg".
enum class Icon : uint8_t {
  BellRing,
  Captions,
  Check,
  ChevronLeft,
  ChevronRight,
  CircleDot,
  Copy,
  Download,
  Ellipsis,
  House,
  Link,
  LogIn,
  LogOut,
  Mail,
  PanelRight,
  Pause,
  Play,
  Pencil,
  Phone,
  PhoneDown,
  Trash2,
  Upload,
  User,
  Users,
  Maximize2,
  Mic,
  Monitor,
  AppWindow,
  MoveDiagonal2,
  MicOff,
  Minimize2,
  MonitorOff,
  MonitorUp,
  Moon,
  PhoneOff,
  Plus,
  Settings,
  UserPlus,
  Video,
  VideoOff,
  X,
  Zap,
};
inline constexpr size_t kIconCount = 42;
std::string_view icon_name(Icon icon);
std::string icon_path(Icon icon);

struct Colors {
  Rgba background;
  Rgba foreground;
};

enum class ButtonKind : uint8_t { Primary, Secondary, Danger };
enum class ButtonTone : uint8_t { Normal, Off, Active, Live, Selected, Danger, Recording };
Colors kind_colors(ButtonKind kind);
Colors tone_colors(ButtonTone tone);

// ---- icons and buttons

// `icon` at `size` × `size` in `colour` (alpha kept); does not grow or shrink.
kiln::Svg icon(Icon icon, Rgba colour, float size);

kiln::Div inactive_button(std::string_view id, std::string_view label, std::optional<Icon> icon,
                          ButtonKind kind, bool small);
kiln::Div inactive_button_formatted(std::string_view id, std::string label,
                                    std::optional<Icon> icon, bool secondary, bool small);
kiln::Div inactive_row_button(std::string_view id, size_t index, std::string_view label,
                              std::optional<Icon> icon, ButtonKind kind);
kiln::Div button(std::string_view id, std::string_view label, std::optional<Icon> icon,
                 ButtonKind kind, bool small);
kiln::Div button_formatted(std::string_view id, std::string label, std::optional<Icon> icon,
                           bool secondary, bool small);
kiln::Div row_button(std::string_view id, size_t index, std::string_view label,
                     std::optional<Icon> icon, ButtonKind kind);
kiln::Div button_with_id(kiln::ElementId id, std::string_view label, std::optional<Icon> icon,
                         bool secondary, bool small);
kiln::Div row_button_formatted(std::string_view id, size_t index, std::string label,
                               std::optional<Icon> icon, bool small);

kiln::Div icon_button(std::string_view id, Icon icon, float size);
kiln::Div row_icon_button(std::string_view id, size_t index, Icon icon, float size);
kiln::Div round_button(std::string_view id, Icon icon, ButtonTone tone, float size);

// ---- labels, chips, rows, notes and pills

kiln::Div muted_text(std::string_view text);
kiln::Div muted_text_formatted(std::string text);
kiln::Div title_text(std::string_view text);
kiln::Div title_text_formatted(std::string text);
kiln::Div caption_text(std::string_view text);
kiln::Div caption_text_formatted(std::string text);
kiln::Div message_area(std::string_view text);
kiln::Div empty_state(Icon icon, std::string_view title, std::string_view text);
kiln::Div event_divider(Icon icon, std::string text);
kiln::Div note(Icon icon, std::string_view text);
kiln::Div note_formatted(Icon icon, std::string text);
kiln::Div pill(std::string label, Rgba text_colour, Rgba background);
// A pill with a mark (a dot, an icon) before its text.
kiln::Div marked_pill(kiln::AnyElement mark, std::string label, Rgba text_colour, Rgba background);
kiln::Div tinted_pill(std::string label, Rgba text_colour, kiln::Hsla background);
kiln::Div count_chip(std::string_view id, size_t index, Icon icon, uint64_t count, bool active);
kiln::Div choice_chip(kiln::ElementId id, std::string label, bool selected);
// Hover group "row"; the caller adds the children.
kiln::Div list_row(std::string_view id, size_t index, bool selected);
kiln::Div two_line_label(std::string title, std::string subtitle);
kiln::Div framed_box(Rgba colour, float radius, float width);

// ---- avatars

// The initials an avatar shows: first letters of the first two words, upper-cased with the
// full mapping; one character below 24.
std::string avatar_initials(std::string_view name, float size);
// FNV-1a 32 over the lower-cased name.
uint32_t avatar_hash(std::string_view name);
// The 135° gradient of a name.
kiln::LinearGradient avatar_gradient(std::string_view name);
kiln::Div avatar(std::string_view name, float size);
kiln::Div avatar_ring(kiln::Div avatar, uint32_t colour, float size);
kiln::Div face_stack(const std::vector<std::string>& names, size_t max, uint32_t colour,
                     float size);

// ---- video

enum class ObjectFit : uint8_t { Fill = 0, Contain = 1, Cover = 2, ScaleDown = 3, None = 4 };

// Where a frame of `frame` pixels lands in `box`.
kiln::Bounds fit_frame(kiln::Bounds box, kiln::Size frame, ObjectFit fit);
// The bands of a rounded video frame: `paint(mask, rect)` once per surface, the mask already
// intersected with `current_mask`.
void video_frame_bands(kiln::Bounds box, kiln::Size frame, ObjectFit fit, float radius, float edge,
                       kiln::Bounds current_mask,
                       const std::function<void(kiln::Bounds mask, kiln::Bounds rect)>& paint);
// Paints `buffer` into `bounds` through those bands, each surface holding one reference.
void paint_video_frame(kiln::Window& window, kiln::Bounds bounds, PixelBufferRef buffer,
                       ObjectFit fit, float radius, float edge);
// Takes over the caller's reference; releases it when the element goes.
kiln::Canvas video_canvas(OwnedPixelBuffer buffer, ObjectFit fit, float radius, float edge);
using TileClick = std::function<void(const kiln::ClickEvent&, kiln::Window&, kiln::App&)>;
kiln::Div video_tile(std::string_view id, OwnedPixelBuffer frame, std::string name,
                     TileClick on_click = nullptr);
// The name badge laid over a tile's bottom-left corner.
kiln::Div badge(std::string text, bool muted);

// ---- tooltip

class Tooltip {
 public:
  explicit Tooltip(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}
  kiln::AnyElement render(kiln::Window& window, kiln::Context<Tooltip>& cx);
  const std::string& text() const { return *text_; }

 private:
  std::shared_ptr<const std::string> text_;
};

// A builder for Div::tooltip: a new Tooltip view, with its own copy of the text, at each show.
std::function<kiln::AnyView(kiln::Window&, kiln::App&)> tooltip(std::string text);

}  // namespace fenla_desktop::ui
