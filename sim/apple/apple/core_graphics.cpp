/*
 * Answers display queries from one mutex-guarded table that the control functions replace or
 * reset. Queries about a single display take a copy of its entry through control::display and
 * compute on that without the lock, so two calls in a row can see different tables. UUIDs and
 * modes are handed out as new counted objects that keep their values when the table changes.
 */
#include "apple/core_graphics.h"

#include <algorithm>
#include <mutex>

namespace apple {

APPLE_DEFINE_CLASS(CFUUID, NSObject)
APPLE_DEFINE_CLASS(CGDisplayMode, NSObject)

namespace {

struct Table {
  std::mutex m;
  std::vector<control::Display> displays{control::Display{}};
  CGError list_error = kCGErrorSuccess;
};

Table& table() {
  // Allocated once and not deleted, so static destructors and late threads can still use the table
  // during exit.
  static Table* t = new Table();
  return *t;
}

}  // namespace

// Minimum edges are inside and maximum edges outside, so neighbouring rectangles do not both claim
// a shared edge: with x from 0 to 1920, 0 is in and 1920 is out.
bool CGRectContainsPoint(const CGRect& r, CGPoint p) {
  return p.x >= CGRectGetMinX(r) && p.x < CGRectGetMaxX(r) && p.y >= CGRectGetMinY(r) &&
         p.y < CGRectGetMaxY(r);
}

bool CGRectIsEmpty(const CGRect& r) { return r.size.width <= 0 || r.size.height <= 0; }

void CFRetain(CFTypeRef cf) {
  if (cf) const_cast<NSObject*>(cf)->retain();
}

void CFRelease(CFTypeRef cf) {
  if (cf) const_cast<NSObject*>(cf)->release();
}

CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid) { return uuid ? uuid->bytes() : CFUUIDBytes{}; }

CGError CGGetActiveDisplayList(std::uint32_t max_displays, CGDirectDisplayID* active,
                               std::uint32_t* count) {
  auto& t = table();
  std::lock_guard lock(t.m);
  if (t.list_error != kCGErrorSuccess) return t.list_error;
  if (!count) return kCGErrorIllegalArgument;
  if (!active) {
    *count = std::uint32_t(t.displays.size());
    return kCGErrorSuccess;
  }
  // The count reports the ids written, not the table's size: with three displays and room for two,
  // it becomes 2.
  std::uint32_t n = std::min<std::uint32_t>(max_displays, std::uint32_t(t.displays.size()));
  for (std::uint32_t i = 0; i < n; ++i) active[i] = t.displays[i].id;
  *count = n;
  return kCGErrorSuccess;
}

CGDirectDisplayID CGMainDisplayID() {
  auto& t = table();
  std::lock_guard lock(t.m);
  return t.displays.empty() ? kCGNullDirectDisplay : t.displays.front().id;
}

CGRect CGDisplayBounds(CGDirectDisplayID id) {
  auto d = control::display(id);
  return d ? d->bounds : CGRectZero;
}

std::size_t CGDisplayPixelsWide(CGDirectDisplayID id) {
  auto d = control::display(id);
  return d ? std::size_t(d->bounds.size.width * d->scale) : 0;
}

std::size_t CGDisplayPixelsHigh(CGDirectDisplayID id) {
  auto d = control::display(id);
  return d ? std::size_t(d->bounds.size.height * d->scale) : 0;
}

// Id 0 is refused first because CGMainDisplayID answers 0 for an empty table, which would
// otherwise match.
bool CGDisplayIsMain(CGDirectDisplayID id) { return id != 0 && id == CGMainDisplayID(); }

CFUUIDRef CGDisplayCreateUUIDFromDisplayID(CGDirectDisplayID id) {
  auto d = control::display(id);
  if (!d || !d->uuid) return nullptr;
  return new CFUUID(*d->uuid);
}

CGDisplayModeRef CGDisplayCopyDisplayMode(CGDirectDisplayID id) {
  auto d = control::display(id);
  if (!d) return nullptr;
  // The size is cut to whole points before scaling, unlike in CGDisplayPixelsWide: 1512.5 points
  // at scale 2 give 3024 pixels here and 3025 there.
  auto w = std::size_t(d->bounds.size.width), h = std::size_t(d->bounds.size.height);
  return new CGDisplayMode(w, h, std::size_t(w * d->scale), std::size_t(h * d->scale),
                           d->refresh_rate);
}

void CGDisplayModeRelease(CGDisplayModeRef mode) { CFRelease(mode); }
double CGDisplayModeGetRefreshRate(CGDisplayModeRef m) { return m ? m->hz_ : 0; }
std::size_t CGDisplayModeGetWidth(CGDisplayModeRef m) { return m ? m->w_ : 0; }
std::size_t CGDisplayModeGetHeight(CGDisplayModeRef m) { return m ? m->h_ : 0; }
std::size_t CGDisplayModeGetPixelWidth(CGDisplayModeRef m) { return m ? m->pw_ : 0; }
std::size_t CGDisplayModeGetPixelHeight(CGDisplayModeRef m) { return m ? m->ph_ : 0; }

namespace control {

void set_displays(std::vector<Display> displays) {
  auto& t = table();
  std::lock_guard lock(t.m);
  t.displays = std::move(displays);
}

std::vector<Display> displays() {
  auto& t = table();
  std::lock_guard lock(t.m);
  return t.displays;
}

// Locks the table itself, so callers must not hold its mutex. If ids repeat, the first entry wins.
std::optional<Display> display(CGDirectDisplayID id) {
  auto& t = table();
  std::lock_guard lock(t.m);
  for (auto& d : t.displays) {
    if (d.id == id) return d;
  }
  return std::nullopt;
}

void set_display_list_error(CGError code) {
  auto& t = table();
  std::lock_guard lock(t.m);
  t.list_error = code;
}

void reset_displays() {
  auto& t = table();
  std::lock_guard lock(t.m);
  t.displays = {Display{}};
  t.list_error = kCGErrorSuccess;
}

}  // namespace control

}  // namespace apple
