// What the capsule's presses, clicks, hovers and native menu do to the call.
//
// Threads: main thread only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "fenla_desktop/call/call.h"
#include "fenla_desktop/shell/popups.h"

namespace fenla_desktop::capsule {

// Call updates the capsule's controls run.
void toggle_mic(call::Call& call, kiln::Context<call::Call>& cx);
void toggle_camera(call::Call& call, kiln::Context<call::Call>& cx);
// Stops this Mac's own recording, else starts an audio-only one (another member's recording is
// theirs to stop).
void toggle_recording(call::Call& call, kiln::Context<call::Call>& cx);
// With screen: the share picker in record mode when nothing is recorded or asked for and the
// call is connected; without: an audio-only recording.
void record_choice(bool screen, call::Call& call, kiln::Context<call::Call>& cx);
void open_call_window(call::Call& call, kiln::Context<call::Call>& cx);
// Brings Home up, after the current update.
void open_home(kiln::App& app);
// Opens the microphone for a hold: only when not rejoining, muted and no hold runs.
void start_hold_to_talk(call::Call& call, kiln::Context<call::Call>& cx);
// Closes it again; nothing when no hold runs.
void end_hold_to_talk(call::Call& call, kiln::Context<call::Call>& cx);
// Brings the window of `identity`'s shared screen forward, after the current update.
void raise_screen_window(const call::Call& call, const std::string& identity, kiln::App& app);

// The native menu: nine entries, their index is their tag.
std::vector<platform::MenuEntry> menu_entries(const call::Call& call);
void apply_menu_choice(int64_t index, call::Call& call, kiln::Context<call::Call>& cx);

// A face press turns into a drag past this distance (points).
inline constexpr float kFaceSlop = 4;

}  // namespace fenla_desktop::capsule
