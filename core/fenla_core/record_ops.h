// The engine's side of local recording: starting and stopping, the rule that one participant
// records a call at a time, the "larkmoot.recording" announcement, and the events.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/async.h"
#include "base/error.h"
#include "fenla_core/events.h"
#include "fenla_core/internal/state.h"
#include "fenla_core/record.h"
#include "fenla_core/record_screen.h"
#include "livekit/room.h"

namespace fenla_core {

// A recording start overtaken by a stop.
struct Gone {
  std::string message() const { return "the connection it started on is gone"; }
};

// Success, "call ended" when the call is over or another, or Gone when a stop (or a newer start)
// came after start `generation`. Takes the state's lock.
base::Result<void> still_current(const StatePtr& state, const std::shared_ptr<livekit::Room>& room,
                                 std::uint64_t generation);

// "{stem} voices" beside the output file.
std::string voices_folder(const std::string& path);

// The name a voice's file is given: the participant's name when not blank, else the identity;
// "Someone" once the call is gone.
std::string speaker_name(const std::weak_ptr<livekit::Room>& room,
                         const audio_tap::Speaker& speaker);

// Starts a capture for a recording; "screen capture" over the capture's own error.
base::async::Task<base::Result<record::ScreenInput>> capture_for_recording(ScreenChoice choice);

// Stops a recorder on the blocking pool: RecordingSaved, or RecordingFailed with its path.
base::async::Task<Event> stop_recorder(record::Recorder recorder);

// The task the recording thread spawns when a recording broke on its own.
base::async::Task<void> recording_stopped(std::string path, std::weak_ptr<SharedState> state,
                                          EventSender events);

}  // namespace fenla_core
