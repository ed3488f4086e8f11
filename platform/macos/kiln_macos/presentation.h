// Window work deferred to a later main-thread turn (AppKit may call back into the window while
// it runs), simple full screen, and the process-wide hold on the application's presentation
// options that simple full screen takes.
//
// Thread: main thread.
#pragma once

#include <cstdint>

#include "apple/app_kit.h"
#include "kiln_macos/window.h"

namespace kiln_macos::window {

// Hides the Dock and menu bar on the first hold; later holds only count.
void take_presentation_options();
// Drops one hold; the last gives the saved options back.
void release_presentation_options();
// The hold count now (tests).
uint64_t presentation_holds();

// The deferred operations; those that check the window's closed flag do nothing once closed.
void toggle_simple_fullscreen_task(const StateRef& state);
void titlebar_double_click_task(const StateRef& state, bool may_zoom, bool may_minimize);

}  // namespace kiln_macos::window
