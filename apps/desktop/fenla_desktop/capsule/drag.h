// Dragging the capsule: every 40 ms the drag looks at the pointer and the buttons, asks for the
// drop outline once the pointer rests, and at the release hands the zone to the capsule.
//
// Threads: main thread (the steps run as updates of the capsule).
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include <vector>

#include "apple/app_kit.h"
#include "fenla_desktop/capsule/zones.h"

namespace fenla_desktop::capsule {

inline constexpr std::chrono::milliseconds kDragTick{40};
// A press that stays this close to where it began is a click.
inline constexpr double kDragSlop = 4;

// What the drag task owns between ticks.
struct DragRecord {
  Pt start;
  DragBox box;
  bool moved = false;
  Pt last;
  std::chrono::milliseconds still{0};
  static DragRecord begin(Pt start) { return {start, DragBox::at(start), false, start, {}}; }
};

// One tick's outcome: the drag goes on, ends as a click, or drops (on `zone`, or nowhere).
struct DragStep {
  enum class End : uint8_t { Going, Click, Drop };
  End end = End::Going;
  std::optional<Zone> zone;
  // Set when the outline request is to be applied again: the zone's pill, or none to hide it.
  std::optional<std::optional<Rect>> preview;
};

// Advances the drag by one tick. `find` gives the zone for the record as it stands; it is asked
// only once the pointer has strayed more than 4 points from the start.
DragStep drag_step(DragRecord& record, Pt pointer, bool buttons_down,
                   const std::function<std::optional<Zone>(const DragRecord&)>& find);

// What the system says of the pointer and the screens now (NSEvent and NSScreen).
Pt pointer_now();
bool buttons_down();
bool left_button_down();
std::vector<ScreenFrames> screens_now();
// The visible frame and frame of the window's screen; none without a screen.
std::optional<ScreenFrames> screen_of(apple::NSWindow* window);
Rect rect_of(const apple::NSRect& r);
apple::NSRect ns_rect(const Rect& r);

}  // namespace fenla_desktop::capsule
