// Bringing a window back where it was: `PlatformWindow::window_bounds` reports the frame, title
// bar included, while `WindowOptions::window_bounds` asks for the content's size below the frame's
// top-left corner. Reopened as they were saved, a titled window would grow by its title bar each
// time; these bounds give it back its frame.
//
// Pure function: any thread.
#pragma once

#include "kiln/platform.h"

namespace kiln {

// The bounds to open a window with `options` so it gets the frame `saved` (as window_bounds
// reported it) again. The kind and the frame's top-left corner stay as saved; saved bounds keep
// their meaning, so what was stored before opens where it did.
WindowBounds bounds_to_reopen(const WindowBounds& saved, const WindowOptions& options);

}  // namespace kiln
