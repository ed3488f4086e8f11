// Test-only: makes the engine's next thread starts fail as the system can.
#pragma once

#include <system_error>

namespace fenla_core::faults {

// The next live-transcription feed thread cannot start: the system answers `error`.
void refuse_next_feed_thread(std::errc error);
// The next saved-recording transcription job's thread cannot start.
void refuse_next_recorded_thread();

}  // namespace fenla_core::faults
