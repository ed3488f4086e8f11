/*
 * The three settings functions go through shell_entity and return copies from the Shell's store,
 * or the settings type's own defaults without a Shell.
 */
#include "fenla_desktop/call/shell_access.h"

namespace fenla_desktop::call {

std::optional<kiln::Entity<Shell>> shell_entity(kiln::App& app) {
  // A GlobalShell can exist with its shell unset, so both are checked.
  if (auto* g = app.try_global<GlobalShell>(); g && g->shell) return g->shell;
  return std::nullopt;
}

bool hold_to_talk_setting(kiln::App& app) {
  auto s = shell_entity(app);
  return s ? s->read(app).store.call.hold_to_talk : store::CallSettings{}.hold_to_talk;
}

store::TranscriptionSettings transcription_settings(kiln::App& app) {
  auto s = shell_entity(app);
  return s ? s->read(app).store.transcription : store::TranscriptionSettings{};
}

store::RecordingSettings recording_settings(kiln::App& app) {
  auto s = shell_entity(app);
  return s ? s->read(app).store.recording : store::RecordingSettings{};
}

}  // namespace fenla_desktop::call
