/*
 * Looks up displays by their 32-bit CoreGraphics id and answers questions about them. Geometry and
 * refresh rate come from the matching AppKit screen where there is one, and from CoreGraphics
 * otherwise. The link between the two worlds is the number in a screen's device description. A
 * display object holds just the id, so each query asks the system again and can fall back or come
 * up empty once the display is gone.
 */
#include "kiln_macos/display.h"

#include <any>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/log.h"
#include "kiln_macos/dispatcher.h"

namespace kiln_macos::display {

using apple::CGDirectDisplayID;
using apple::NSScreen;

namespace {

const base::log::Logger& log() {
  static const base::log::Logger logger = base::log::get("kiln_macos::display");
  return logger;
}

const std::string& screen_number_key() {
  static const std::string key = "NSScreenNumber";
  return key;
}

// The screen's number, read as `unsignedIntValue` (32 bits).
std::optional<CGDirectDisplayID> screen_number(NSScreen* screen) {
  if (!screen) return std::nullopt;
  auto description = screen->deviceDescription();
  auto it = description.find(screen_number_key());
  if (it == description.end()) return std::nullopt;
  // The pointer form of any_cast gives null for a value of another type instead of throwing, so an
  // unexpected entry reads as no number.
  if (auto* n = std::any_cast<apple::NSNumber>(&it->second)) return n->unsignedIntValue();
  return std::nullopt;
}

[[noreturn]] void fatal(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  std::abort();
}

kiln::Bounds size_only(CGDirectDisplayID id) {
  apple::CGRect r = apple::CGDisplayBounds(id);
  // Keeps the size and drops the global origin: a display placed at (1440, 0) still reports (0,
  // 0).
  return {{0, 0}, {float(r.size.width), float(r.size.height)}};
}

}  // namespace

std::vector<MacDisplay> MacDisplay::all() {
  CGDirectDisplayID ids[32];
  std::uint32_t count = 0;
  apple::CGError result = apple::CGGetActiveDisplayList(32, ids, &count);
  if (result != apple::kCGErrorSuccess) {
    log().error("Failed to get active display list. Result: {}", result);
    return {};
  }
  std::vector<MacDisplay> out;
  for (std::uint32_t i = 0; i < count && i < 32; ++i) out.emplace_back(ids[i]);
  return out;
}

MacDisplay MacDisplay::primary() {
  require_main_thread("displays require the main thread");
  auto screens = NSScreen::screens();
  if (screens.empty()) fatal("no primary screen");
  return MacDisplay(screen_number(screens.front().get()).value_or(0));
}

apple::Ref<NSScreen> screen_for_display_id(CGDirectDisplayID id) {
  require_main_thread("displays require the main thread");
  for (const auto& screen : NSScreen::screens()) {
    // Compares an optional with an id, so a screen without a number matches nothing, not even id
    // 0.
    if (screen_number(screen.get()) == id) return screen;
  }
  return nullptr;
}

std::optional<CGDirectDisplayID> display_id_for_screen(NSScreen* screen) {
  // `unsignedIntegerValue` in the system's terms; display ids are 32-bit either way.
  return screen_number(screen);
}

kiln::Bounds visible_bounds_in_screen(apple::NSRect s, apple::NSRect v) {
  float x = float(v.origin.x) - float(s.origin.x);
  // Flips y-up into a distance from the screen's top edge. For a 900-high frame at y 0 with a
  // visible area at y 70, 805 high: 900 - 70 - 805 = 25.
  double y = s.origin.y + ((s.size.height - v.origin.y) - v.size.height);
  return {{x, float(y)}, {float(v.size.width), float(v.size.height)}};
}

std::optional<std::chrono::nanoseconds> interval_for_rate(double fps) {
  // Written as a negated comparison so that NaN is refused along with zero and negative rates. A
  // rate of 60 gives 16666667 ns.
  if (!(fps > 0) || !std::isfinite(fps)) return std::nullopt;
  return std::chrono::nanoseconds(std::llround(1e9 / fps));
}

base::Result<std::array<std::uint8_t, 16>> MacDisplay::uuid() const {
  apple::CFUUIDRef uuid = apple::CGDisplayCreateUUIDFromDisplayID(id_);
  if (!uuid) return base::Error("AppKit returned a null from CGDisplayCreateUUIDFromDisplayID");
  std::array<std::uint8_t, 16> bytes = apple::CFUUIDGetUUIDBytes(uuid).bytes;
  // The create call hands over a reference; the bytes are already copied out, so it can be
  // released here.
  apple::CFRelease(uuid);
  return bytes;
}

std::string MacDisplay::debug_text() const { return fmt::format("MacDisplay({})", id_); }

kiln::Bounds MacDisplay::bounds() const { return size_only(id_); }

kiln::Bounds MacDisplay::visible_bounds() const {
  auto screen = screen_for_display_id(id_);
  if (!screen) return size_only(id_);
  return visible_bounds_in_screen(screen->frame(), screen->visibleFrame());
}

std::optional<std::chrono::nanoseconds> MacDisplay::refresh_interval() const {
  double fps = 0;
  auto screen = screen_for_display_id(id_);
  // The selector is missing on older systems, where calling it would fail; fps then stays 0 and
  // the display mode decides below.
  if (screen && screen->respondsToSelector(apple::sel_registerName("maximumFramesPerSecond"))) {
    fps = double(screen->maximumFramesPerSecond());
  }
  if (auto interval = interval_for_rate(fps)) return interval;
  apple::CGDisplayModeRef mode = apple::CGDisplayCopyDisplayMode(id_);
  if (!mode) return std::nullopt;
  // Some displays report a rate of 0 in their mode, which ends as no interval. The mode is a copy
  // owned here and is released on the way out.
  auto interval = interval_for_rate(apple::CGDisplayModeGetRefreshRate(mode));
  apple::CGDisplayModeRelease(mode);
  return interval;
}

}  // namespace kiln_macos::display
