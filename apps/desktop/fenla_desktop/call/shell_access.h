// What a call reads of the Shell, through the app's GlobalShell; defaults when there is none
// (a call in a test without a Shell).
//
// Threads: main thread only.
#pragma once

#include <optional>

#include "fenla_desktop/shell/shell.h"
#include "fenla_desktop/store/store.h"
#include "kiln/app.h"

namespace fenla_desktop::call {

std::optional<kiln::Entity<Shell>> shell_entity(kiln::App& app);
bool hold_to_talk_setting(kiln::App& app);
store::TranscriptionSettings transcription_settings(kiln::App& app);
store::RecordingSettings recording_settings(kiln::App& app);

}  // namespace fenla_desktop::call
