// The drop preview: a translucent outline of where a dragged capsule would land, in a window of
// its own that the capsule keeps hidden between drags.
//
// Threads: main thread only.
#pragma once

#include "fenla_desktop/capsule/geometry.h"
#include "kiln/app.h"
#include "kiln/window.h"

namespace fenla_desktop::capsule {

// Fully round ends for a docked pill, small corners for a tuck tab.
double outline_radius(double width, double height);

struct Capsule;

// The deferred opening of the outline's hidden window; it goes again at once when the capsule
// went meanwhile.
void open_preview(kiln::WeakEntity<Capsule> me, kiln::App& app);

// The outline's view: everything follows from its window's size.
struct Ghost {
  kiln::AnyElement render(kiln::Window& window, kiln::Context<Ghost>& cx);
};

}  // namespace fenla_desktop::capsule
