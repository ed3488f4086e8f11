// What the call engine needs of live transcription: the record of a running transcription and
// how a call's end stops it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/async.h"
#include "fenla_core/events.h"

namespace fenla_core::transcribe::on {

// The live transcription of this Mac, kept in the call state while it runs.
struct Transcribing {
  uint64_t claim = 0;
  // Closes the channel that carries audio to the transcriber, so its feed thread ends.
  std::function<void()> close_feed;
  // Stops the transcriber; runs on the blocking pool and may take a while.
  std::function<void()> stop;
};

}  // namespace fenla_core::transcribe::on

namespace fenla_core {

// Stops a taken live transcription on the blocking pool, then reports TranscriptionStopped with
// no `by`; without one it completes at once and sends nothing.
base::async::Task<void> finish_transcribing(std::optional<transcribe::on::Transcribing> live,
                                            EventSender events);

// Stops a taken recorder; with `report`, sends RecordingSaved or RecordingFailed, otherwise a
// failure is only logged.
base::async::Task<void> finish_recording(std::optional<record::Recorder> recorder,
                                         EventSender events, bool report);

}  // namespace fenla_core
