#pragma once
// For tests of code that takes frame memory (base/frame_memory.h).

namespace base {

// False under AddressSanitizer, where frame memory is the sanitizer's heap so that it checks
// every frame's bounds: nothing is pooled, mapped apart or populated then.
bool frame_memory_pooled() noexcept;

}  // namespace base
