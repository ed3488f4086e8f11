// Displays by their CoreGraphics id: the active list, the primary display, the AppKit screen of
// a display, and MacDisplay as kiln's display interface (bounds, visible bounds, refresh
// interval, UUID).
//
// Thread: MacDisplay values are plain data usable anywhere; `primary`, `screen_for_display_id`,
// `visible_bounds` and `refresh_interval` need the main thread (fatal elsewhere).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apple/app_kit.h"
#include "kiln/platform.h"

namespace kiln_macos::display {

class MacDisplay final : public kiln::PlatformDisplay {
 public:
  explicit MacDisplay(apple::CGDirectDisplayID id) : id_(id) {}

  // The active displays in the system's order, at most 32; none when the list fails.
  static std::vector<MacDisplay> all();
  // The display of the first screen (id 0 when that screen has no number). Fatal without a
  // screen or off the main thread.
  static MacDisplay primary();

  kiln::DisplayId id() const override { return id_; }
  base::Result<std::array<std::uint8_t, 16>> uuid() const override;
  kiln::Bounds bounds() const override;
  kiln::Bounds visible_bounds() const override;
  std::optional<std::chrono::nanoseconds> refresh_interval() const override;

  bool operator==(const MacDisplay& o) const { return id_ == o.id_; }
  // "MacDisplay(1)".
  std::string debug_text() const;

 private:
  apple::CGDirectDisplayID id_;
};

// The screen whose "NSScreenNumber" is `id`, or null. Main thread (fatal elsewhere).
apple::Ref<apple::NSScreen> screen_for_display_id(apple::CGDirectDisplayID id);
// The display id of a screen; none without a screen or a number.
std::optional<apple::CGDirectDisplayID> display_id_for_screen(apple::NSScreen* screen);

// A visible frame as bounds from its screen's top-left corner (both in AppKit's global,
// y-up space).
kiln::Bounds visible_bounds_in_screen(apple::NSRect frame, apple::NSRect visible);
// 1/fps when it is positive and finite.
std::optional<std::chrono::nanoseconds> interval_for_rate(double frames_per_second);

}  // namespace kiln_macos::display
