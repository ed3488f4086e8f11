// Memory for frame-sized buffers (pictures, video frames, decoded frames): mapped from the
// system apart from malloc's heaps and recycled by size. Frame after frame reuses pages that are
// already in memory, and the heaps keep only small objects: a frame buffer there sits between
// longer-lived small objects, so the pages it leaves stay with the process after a call.
// Free buffers go back to the system when the media stops (hand_back_frame_memory, at the end of
// a call), when one lies unused for a while, or when more than a bound of them is free.
// Every buffer comes clear (zero).
//
// Threads: any.
#pragma once

#include <chrono>
#include <cstddef>

namespace base {

// Buffers from this size on are frame memory; smaller ones belong in malloc's heaps.
inline constexpr std::size_t kFrameMemoryMin = std::size_t(64) << 10;
// A free buffer unused for this long is handed back at the next allocation or release.
inline constexpr std::chrono::milliseconds kFrameMemoryIdle{2000};

// A clear buffer of `bytes` (rounded up to whole pages), page-aligned; null when the system has
// no memory to give or `bytes` is 0.
void* allocate_frame_memory(std::size_t bytes) noexcept;
// Gives back a buffer of allocate_frame_memory(bytes), kept for the next buffer of its size.
void release_frame_memory(void* p, std::size_t bytes) noexcept;

// Unmaps every free buffer (buffers in use stay).
void hand_back_frame_memory() noexcept;
// Before any thread: threads share two malloc heaps, not one each (glibc makes up to eight a
// core), and the heaps' thresholds stay where they are set. By default glibc raises them to the
// largest block freed so far (up to 32 MB mapped, twice that kept on top of a heap): after a
// call, each heap keeps the megabytes on its top resident, and malloc_trim cannot hand back
// the top of a heap other than the first. Blocks from 1 MB on are mapped apart and a top
// beyond 1 MB is handed back when freed; frame-sized buffers do not churn, they are frame memory.
// The process takes no transparent huge pages.
void set_up_heap() noexcept;
// At the end of a call: closes the loaded-on-use libraries nobody holds (a call's codecs, see
// lazy_link.h), lets go of the code pages the call mapped (code_pages.h), then hands malloc's
// free pages back to the system (malloc_trim).
void hand_back_heap_memory() noexcept;
// Unmaps the free buffers unused for kFrameMemoryIdle as of `now` (on the steady clock).
void hand_back_idle_frame_memory(std::chrono::steady_clock::time_point now) noexcept;

struct FrameMemoryFigures {
  std::size_t in_use_bytes = 0;  // handed out
  std::size_t free_bytes = 0;    // kept for reuse
};
FrameMemoryFigures frame_memory_figures() noexcept;

}  // namespace base
