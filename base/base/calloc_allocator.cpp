#include "base/calloc_allocator.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace base {

void populate_for_writing(void* p, std::size_t bytes) noexcept {
  static const std::uintptr_t page = std::uintptr_t(::sysconf(_SC_PAGESIZE));
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t begin = (at + page - 1) & ~(page - 1);
  const std::uintptr_t end = (at + bytes) & ~(page - 1);
  if (end <= begin) return;
  // Pages already there (memory the allocator reuses) are left as they are; before Linux 5.14
  // this fails and the pages come one fault at a time, as before.
  (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

}  // namespace base
