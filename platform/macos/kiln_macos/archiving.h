// A window's restorable state (saved and restored through keyed archives), alert sheets for
// prompts, and file drags out of a window.
//
// Thread: main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apple/app_kit.h"
#include "kiln/platform.h"
#include "kiln_macos/window.h"

namespace kiln_macos::window {

// Declares KilnWindowStateArchiverDelegate and KilnWindowStateKeyedUnarchiver (once).
void build_archiving_classes();

// None while the window is in native or simple full screen.
std::optional<std::vector<uint8_t>> save_window_state(const StateRef& state);
// Failures are logged as warnings; the window stays as it is.
void restore_window_state(const StateRef& state, const std::vector<uint8_t>& bytes);

// Shows an alert sheet on a later turn; answers the index of the chosen button, or no answer
// when the window closed first or the sheet ended without a button.
kiln::Answer<size_t> show_prompt(const StateRef& state, kiln::PromptLevel level,
                                 std::string message, std::optional<std::string> detail,
                                 std::vector<kiln::PromptButton> buttons);

// Starts dragging the files out of the window from the last mouse down; false when it could not.
bool start_external_drag(const StateRef& state,
                         const std::vector<std::pair<std::filesystem::path, bool>>& paths);

}  // namespace kiln_macos::window
