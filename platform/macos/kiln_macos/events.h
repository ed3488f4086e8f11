// One AppKit event turned into one input event of the framework, and keystrokes read through the
// current keyboard layout so shortcuts and typed text come out right on any layout. No state.
//
// Thread: main thread (the view's event methods); each call reads the current layout afresh.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "apple/app_kit.h"
#include "kiln/platform.h"

namespace kiln_macos::events {

// The modifier byte of key translation.
inline constexpr std::uint32_t kCommandState = 1;
inline constexpr std::uint32_t kShiftState = 2;
inline constexpr std::uint32_t kOptionState = 8;

// `window_height` is the content view's height (0 without one); positions come out y-down.
std::optional<kiln::PlatformInput> input_from_event(const apple::NSEvent* event,
                                                    double window_height);
kiln::Keystroke keystroke_from_event(const apple::NSEvent& event);
// What the current layout types for `key_code` with `modifier_state`; a dead key gives its accent
// on its own. Empty when there is no layout or the output is not valid UTF-16.
std::string translate_key_code(std::uint16_t key_code, std::uint32_t modifier_state);

kiln::Modifiers modifiers_from_flags(apple::NSEventModifierFlags flags);

}  // namespace kiln_macos::events
