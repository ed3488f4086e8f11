// The capsule's bubble windows: opening them once, closing those no longer wanted, dragging one
// off the bar or back onto it, and their sizes.
//
// Threads: main thread only.
#pragma once

#include <optional>

#include "fenla_desktop/capsule/geometry.h"
#include "fenla_desktop/capsule/layout.h"

namespace fenla_desktop::capsule {

struct Capsule;

// The deferred opening of a bubble's window (hidden, at (0, 0)); it goes again at once when the
// capsule went meanwhile.
void open_bubble_window(kiln::WeakEntity<Capsule> me, BubbleKey key,
                        kiln::WeakEntity<call::Call> call, kiln::App& app);

// The straight-line gap between two rectangles; 0 when they overlap.
double rect_gap(const Rect& a, const Rect& b);
// A bubble dropped closer than this to the bar rides with it (farther with the caption band).
double bubble_near_limit(bool caption);
// A free bubble dropped within 26 points of an edge of its screen's visible frame moves to 10
// points from it, each axis alone; none when it stays.
std::optional<Rect> snap_to_edges(const Rect& frame, const Rect& visible);
// A double click's size: small grows, large shrinks.
float toggled_bubble_size(const BubbleKey& key, float size);
// A pinch or a scroll's size, within the bubble's limits.
float scaled_bubble_size(const BubbleKey& key, float size, float factor);

}  // namespace fenla_desktop::capsule
