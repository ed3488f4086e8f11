// Real windows on a Linux desktop. With DISPLAY set and SIM_APPLE_HEADLESS unset, start() gives
// each ordered-front NSWindow an undecorated SDL2 window at its frame (AppKit's y-up converted
// against the primary screen), shows the window's last presented frame with the title-bar
// buttons drawn at their frames, and turns SDL input into NSEvents through NSApplication's
// sendEvent:. Screens then come from SDL's displays at scale 1, and the main run loop waits on
// SDL's event queue (other threads wake it with a user event).
//
// present() keeps each window's last frame in both modes and, with SIM_APPLE_SNAPSHOTS set,
// writes it as shown to <dir>/window-<number>.png.
//
// Threads: main thread, except that present() may be called from any thread (the frame is
// handed to the main run loop).
#pragma once

#include <optional>

#include "apple/app_kit.h"
#include "apple/quartz_core.h"
#include "apple/snapshots.h"

namespace apple::presenter {

// Whether the environment asks for real windows (DISPLAY set, SIM_APPLE_HEADLESS unset).
bool wanted();
// Starts real windows when wanted() and SDL's video starts; answers whether they are on.
// Windows already ordered front get theirs at once. Main thread.
bool start();
// Closes the SDL windows, gives the run loop back its own wait and the screens their table.
void stop();
bool active();

// The window's new frame (the drawable just presented), in pixels at the window's scale.
void present(NSWindow* window, snapshots::Image frame);
// The same as the presented texture itself, held (not copied) until the next frame; an opaque
// layer's alpha is ignored.
void present_texture(NSWindow* window, Ref<MTLTexture> texture, bool opaque);
// The last frame presented for the window, as shown (composed with the title bar), if any.
std::optional<snapshots::Image> shown(NSWindow* window);

// Shows `menu` as a pop-up window at `location` (AppKit screen coordinates) and waits, turning
// the main run loop, until an item is picked (its index), or the menu is dismissed (-1): Escape,
// a click outside, or `owner` closing meanwhile. None without real windows. Main thread.
std::optional<NSInteger> pop_up_menu(NSMenu* menu, NSPoint location, NSWindow* owner);

// The mac virtual key code for an SDL scancode (US ANSI positions); 0xFFFF for none.
std::uint16_t mac_key_code(int sdl_scancode);

}  // namespace apple::presenter
