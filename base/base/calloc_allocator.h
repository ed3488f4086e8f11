// An allocator for large pixel buffers that are written in full before they are read: memory
// comes from calloc, which hands over fresh pages (all a buffer of frame size gets) already zero
// from the kernel instead of clearing them again, and elements made without a value are left as
// the memory holds them. So a vector's first resize costs no pass over the buffer; a resize
// that grows within the capacity already used keeps the old contents there, not zeros.
// A buffer of a megabyte and more has its pages mapped in at once when it is made: written in
// full anyway, it would otherwise take a page fault for every 4 kB (costly in a virtual machine).
//
// Threads: any (as malloc).
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <utility>

namespace base {

// Maps in the pages of [p, p + bytes) for writing, in one call (nothing when the system cannot).
void populate_for_writing(void* p, std::size_t bytes) noexcept;

template <class T>
struct CallocAllocator {
  using value_type = T;

  CallocAllocator() = default;
  template <class U>
  CallocAllocator(const CallocAllocator<U>&) noexcept {}

  static constexpr std::size_t kPopulated = std::size_t(1) << 20;

  T* allocate(std::size_t n) {
    void* p = std::calloc(n, sizeof(T));
    if (!p) throw std::bad_alloc();
    if (n * sizeof(T) >= kPopulated) populate_for_writing(p, n * sizeof(T));
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) noexcept { std::free(p); }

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
