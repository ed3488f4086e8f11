// Where the engine starts a thread of its own, a test can make that start fail as the system
// can. Only the test library fenla_core_testing sets these; the engine reads each at the one
// start it serves. They are not part of the engine's interface.
#pragma once

#include <atomic>

namespace fenla_core::internal {

// The error (a std::errc) the next transcription feed thread fails with; 0 for none.
inline std::atomic<int> refused_feed_thread{0};
// Whether the next saved-recording transcription job's thread fails to start.
inline std::atomic<bool> refused_recorded_thread{false};

}  // namespace fenla_core::internal
