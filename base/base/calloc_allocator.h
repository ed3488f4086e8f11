// An allocator for large pixel buffers that are written in full before they are read: memory
// comes from calloc, which hands over fresh pages (all a buffer of frame size gets) already zero
// from the kernel instead of clearing them again, and elements made without a value are left as
// the memory holds them. So a vector's first resize costs no pass over the buffer; a resize
// that grows within the capacity already used keeps the old contents there, not zeros.
// Buffers of frame size come from frame memory (base/frame_memory.h), clear too, apart from
// malloc's heaps; a fresh one of a megabyte and more has its pages mapped in at once: written in
// full anyway, it would otherwise take a page fault for every 4 kB (costly in a virtual machine).
//
// Threads: any (as malloc).
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <utility>

#include "base/frame_memory.h"

namespace base {

// Maps in the pages of [p, p + bytes) for writing, in one call (nothing when the system cannot).
void populate_for_writing(void* p, std::size_t bytes) noexcept;

template <class T>
struct CallocAllocator {
  using value_type = T;

  CallocAllocator() = default;
  template <class U>
  CallocAllocator(const CallocAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > std::size_t(-1) / sizeof(T)) throw std::bad_alloc();
    const bool frame = n * sizeof(T) >= kFrameMemoryMin;
    void* p = frame ? allocate_frame_memory(n * sizeof(T)) : std::calloc(n, sizeof(T));
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) >= kFrameMemoryMin) {
      release_frame_memory(p, n * sizeof(T));
    } else {
      std::free(p);
    }
  }

  // Made without a value: left as the memory holds it (zero when freshly allocated).
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  template <class U>
  bool operator==(const CallocAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace base
