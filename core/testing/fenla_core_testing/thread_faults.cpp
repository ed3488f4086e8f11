/*
 * Stores the requested thread failures in the engine's internal seam variables, the error as a
 * plain int.
 */
#include "fenla_core_testing/thread_faults.h"

#include "fenla_core/internal/thread_seams.h"

namespace fenla_core::faults {

void refuse_next_feed_thread(std::errc error) {
  internal::refused_feed_thread = static_cast<int>(error);
}

void refuse_next_recorded_thread() { internal::refused_recorded_thread = true; }

}  // namespace fenla_core::faults
