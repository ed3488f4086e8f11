// Points, sizes, rectangles and ranges as AppKit passes them. Rectangles are in AppKit's
// coordinates: origin at the bottom left, y up.
#pragma once

#include <algorithm>
#include <cstdint>

#include "apple/core_graphics.h"
#include "apple/objc.h"

namespace apple {

// AppKit's geometry is CoreGraphics' (NSRect is CGRect on Apple's systems too).
using NSPoint = CGPoint;
using NSSize = CGSize;
using NSRect = CGRect;

inline constexpr NSPoint NSMakePoint(CGFloat x, CGFloat y) { return {x, y}; }
inline constexpr NSSize NSMakeSize(CGFloat w, CGFloat h) { return {w, h}; }
inline constexpr NSRect NSMakeRect(CGFloat x, CGFloat y, CGFloat w, CGFloat h) {
  return {{x, y}, {w, h}};
}
inline constexpr NSRect NSZeroRect{};
inline CGFloat NSMinX(const NSRect& r) { return r.origin.x; }
inline CGFloat NSMinY(const NSRect& r) { return r.origin.y; }
inline CGFloat NSMaxX(const NSRect& r) { return r.origin.x + r.size.width; }
inline CGFloat NSMaxY(const NSRect& r) { return r.origin.y + r.size.height; }
inline CGFloat NSWidth(const NSRect& r) { return r.size.width; }
inline CGFloat NSHeight(const NSRect& r) { return r.size.height; }
inline bool NSIsEmptyRect(const NSRect& r) { return r.size.width <= 0 || r.size.height <= 0; }
// Half-open on the top and right edges, as NSPointInRect for unflipped views.
inline bool NSPointInRect(const NSPoint& p, const NSRect& r) {
  return p.x >= NSMinX(r) && p.x < NSMaxX(r) && p.y >= NSMinY(r) && p.y < NSMaxY(r);
}
inline NSRect NSIntersectionRect(const NSRect& a, const NSRect& b) {
  CGFloat x0 = std::max(NSMinX(a), NSMinX(b)), x1 = std::min(NSMaxX(a), NSMaxX(b));
  CGFloat y0 = std::max(NSMinY(a), NSMinY(b)), y1 = std::min(NSMaxY(a), NSMaxY(b));
  if (x1 <= x0 || y1 <= y0) return NSZeroRect;
  return NSMakeRect(x0, y0, x1 - x0, y1 - y0);
}

// Text ranges in UTF-16 code units; a location of NSNotFound means "no range".
struct NSRange {
  NSUInteger location = 0;
  NSUInteger length = 0;
  bool operator==(const NSRange&) const = default;
};
inline constexpr NSRange NSMakeRange(NSUInteger location, NSUInteger length) {
  return {location, length};
}

}  // namespace apple
