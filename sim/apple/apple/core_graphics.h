// CoreGraphics geometry and the display list, from a table that tests (and the presenter, from
// the window system's screens) set: ids, bounds, scale, modes and refresh rates, UUIDs.
//
// Threads: any; the table is guarded.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apple/objc.h"

namespace apple {

using CGFloat = double;
struct CGPoint {
  CGFloat x = 0, y = 0;
  bool operator==(const CGPoint&) const = default;
};
struct CGSize {
  CGFloat width = 0, height = 0;
  bool operator==(const CGSize&) const = default;
};
struct CGRect {
  CGPoint origin;
  CGSize size;
  bool operator==(const CGRect&) const = default;
};
inline CGPoint CGPointMake(CGFloat x, CGFloat y) { return {x, y}; }
inline CGSize CGSizeMake(CGFloat w, CGFloat h) { return {w, h}; }
inline CGRect CGRectMake(CGFloat x, CGFloat y, CGFloat w, CGFloat h) { return {{x, y}, {w, h}}; }
inline constexpr CGRect CGRectZero{};
inline CGFloat CGRectGetMinX(const CGRect& r) { return r.origin.x; }
inline CGFloat CGRectGetMinY(const CGRect& r) { return r.origin.y; }
inline CGFloat CGRectGetMaxX(const CGRect& r) { return r.origin.x + r.size.width; }
inline CGFloat CGRectGetMaxY(const CGRect& r) { return r.origin.y + r.size.height; }
inline CGFloat CGRectGetWidth(const CGRect& r) { return r.size.width; }
inline CGFloat CGRectGetHeight(const CGRect& r) { return r.size.height; }
bool CGRectContainsPoint(const CGRect& r, CGPoint p);
bool CGRectIsEmpty(const CGRect& r);

// Colours as sRGB components with alpha.
struct CGColor {
  CGFloat red = 0, green = 0, blue = 0, alpha = 1;
  bool operator==(const CGColor&) const = default;
};

using CGDirectDisplayID = std::uint32_t;
using CGError = std::int32_t;
enum : CGError {
  kCGErrorSuccess = 0,
  kCGErrorFailure = 1000,
  kCGErrorIllegalArgument = 1001,
  kCGErrorInvalidConnection = 1002,
  kCGErrorCannotComplete = 1004,
  kCGErrorNotImplemented = 1006,
  kCGErrorRangeCheck = 1007,
  kCGErrorTypeCheck = 1008,
  kCGErrorInvalidOperation = 1010,
  kCGErrorNoneAvailable = 1011,
};
inline constexpr CGDirectDisplayID kCGNullDirectDisplay = 0;

// CoreFoundation reference counting for the CF objects here (UUIDs, display modes).
using CFTypeRef = const NSObject*;
void CFRetain(CFTypeRef cf);
void CFRelease(CFTypeRef cf);

struct CFUUIDBytes {
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const CFUUIDBytes&) const = default;
};
class CFUUID : public NSObject {
  APPLE_CLASS(CFUUID)
 public:
  explicit CFUUID(CFUUIDBytes b) : bytes_(b) {}
  const CFUUIDBytes& bytes() const { return bytes_; }

 private:
  CFUUIDBytes bytes_;
};
using CFUUIDRef = const CFUUID*;
CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid);

class CGDisplayMode : public NSObject {
  APPLE_CLASS(CGDisplayMode)
 public:
  CGDisplayMode(std::size_t w, std::size_t h, std::size_t pw, std::size_t ph, double hz)
      : w_(w), h_(h), pw_(pw), ph_(ph), hz_(hz) {}
  std::size_t w_, h_, pw_, ph_;
  double hz_;
};
using CGDisplayModeRef = CGDisplayMode*;

// Fills up to `max_displays` ids (main display first); with a null array, only the count.
CGError CGGetActiveDisplayList(std::uint32_t max_displays, CGDirectDisplayID* active_displays,
                               std::uint32_t* display_count);
CGDirectDisplayID CGMainDisplayID();
// Global coordinates, origin at the main display's top left, y down; zero for an unknown id.
CGRect CGDisplayBounds(CGDirectDisplayID display);
std::size_t CGDisplayPixelsWide(CGDirectDisplayID display);
std::size_t CGDisplayPixelsHigh(CGDirectDisplayID display);
bool CGDisplayIsMain(CGDirectDisplayID display);
// +1, or null (an unknown display, or one scripted to have no UUID).
CFUUIDRef CGDisplayCreateUUIDFromDisplayID(CGDirectDisplayID display);
// +1 (release with CGDisplayModeRelease), or null for an unknown display.
CGDisplayModeRef CGDisplayCopyDisplayMode(CGDirectDisplayID display);
void CGDisplayModeRelease(CGDisplayModeRef mode);
double CGDisplayModeGetRefreshRate(CGDisplayModeRef mode);
std::size_t CGDisplayModeGetWidth(CGDisplayModeRef mode);
std::size_t CGDisplayModeGetHeight(CGDisplayModeRef mode);
std::size_t CGDisplayModeGetPixelWidth(CGDisplayModeRef mode);
std::size_t CGDisplayModeGetPixelHeight(CGDisplayModeRef mode);

namespace control {

struct Display {
  CGDirectDisplayID id = 1;
  CGRect bounds = CGRectMake(0, 0, 1920, 1080);  // points, y down from the main display's top
  CGFloat scale = 2;
  CGFloat menu_bar_height = 25;  // the main display's
  // What NSScreen tells of it beyond the above: its name, and the area left to windows (points,
  // y down as `bounds`; none: all but the menu bar).
  std::string name = "Built-in Display";
  std::optional<CGRect> visible;
  double refresh_rate = 60;      // the mode's; 0 for displays that report none
  std::optional<double> maximum_frames_per_second = 60;  // the screen's; none: not answered
  std::optional<CFUUIDBytes> uuid = CFUUIDBytes{{0x4C, 0x1D, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
};
// The first display is the main one. The default: one 1920 x 1080 display at scale 2.
void set_displays(std::vector<Display> displays);
std::vector<Display> displays();
std::optional<Display> display(CGDirectDisplayID id);
// Makes CGGetActiveDisplayList fail with `code` (kCGErrorSuccess: succeed again).
void set_display_list_error(CGError code);
void reset_displays();

}  // namespace control

}  // namespace apple
