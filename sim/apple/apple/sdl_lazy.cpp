// SDL2 loaded on first use (see base/lazy_link.h): the program is not linked with it, whose tree
// (PulseAudio, Wayland, libdecor, ALSA, sound file codecs and more) costs start-up time and is
// not needed by a run without a display until audio is played or recorded.
//
// Threads: any.
#include "base/lazy_link.h"

// library, function (with the tag)
#define FENLA_SDL_FUNCTIONS(X, tag) \
  X(tag, sdl, SDL_CloseAudioDevice) \
  X(tag, sdl, SDL_CreateSystemCursor) \
  X(tag, sdl, SDL_CreateWindow) \
  X(tag, sdl, SDL_DestroyWindow) \
  X(tag, sdl, SDL_EventState) \
  X(tag, sdl, SDL_FreeCursor) \
  X(tag, sdl, SDL_GetAudioDeviceStatus) \
  X(tag, sdl, SDL_GetCurrentAudioDriver) \
  X(tag, sdl, SDL_GetCurrentDisplayMode) \
  X(tag, sdl, SDL_GetDisplayBounds) \
  X(tag, sdl, SDL_GetDisplayName) \
  X(tag, sdl, SDL_GetDisplayUsableBounds) \
  X(tag, sdl, SDL_GetError) \
  X(tag, sdl, SDL_GetModState) \
  X(tag, sdl, SDL_GetMouseFocus) \
  X(tag, sdl, SDL_GetMouseState) \
  X(tag, sdl, SDL_GetNumVideoDisplays) \
  X(tag, sdl, SDL_GetPixelFormatName) \
  X(tag, sdl, SDL_GetTicks) \
  X(tag, sdl, SDL_GetWindowFromID) \
  X(tag, sdl, SDL_GetWindowID) \
  X(tag, sdl, SDL_GetWindowPosition) \
  X(tag, sdl, SDL_GetWindowSize) \
  X(tag, sdl, SDL_GetWindowSurface) \
  X(tag, sdl, SDL_GetWindowWMInfo) \
  X(tag, sdl, SDL_HideWindow) \
  X(tag, sdl, SDL_InitSubSystem) \
  X(tag, sdl, SDL_LockSurface) \
  X(tag, sdl, SDL_MinimizeWindow) \
  X(tag, sdl, SDL_OpenAudioDevice) \
  X(tag, sdl, SDL_PauseAudioDevice) \
  X(tag, sdl, SDL_PeepEvents) \
  X(tag, sdl, SDL_PollEvent) \
  X(tag, sdl, SDL_PushEvent) \
  X(tag, sdl, SDL_QuitSubSystem) \
  X(tag, sdl, SDL_RaiseWindow) \
  X(tag, sdl, SDL_RegisterEvents) \
  X(tag, sdl, SDL_SetCursor) \
  X(tag, sdl, SDL_SetHint) \
  X(tag, sdl, SDL_SetWindowAlwaysOnTop) \
  X(tag, sdl, SDL_SetWindowHitTest) \
  X(tag, sdl, SDL_SetWindowPosition) \
  X(tag, sdl, SDL_SetWindowSize) \
  X(tag, sdl, SDL_SetWindowTitle) \
  X(tag, sdl, SDL_ShowCursor) \
  X(tag, sdl, SDL_ShowWindow) \
  X(tag, sdl, SDL_StopTextInput) \
  X(tag, sdl, SDL_UnlockSurface) \
  X(tag, sdl, SDL_UpdateWindowSurface) \
  X(tag, sdl, SDL_UpdateWindowSurfaceRects) \
  X(tag, sdl, SDL_WaitEventTimeout)

namespace {

constexpr const char* kSoname_sdl = "libSDL2-2.0.so.0";

}  // namespace

FENLA_LAZY_LIBRARY(sdl, FENLA_SDL_FUNCTIONS, "SDL2")
