#include "base/calloc_allocator.h"
#include "base/frame_memory_testing.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace base {
namespace {

using Pixels = std::vector<std::uint32_t, CallocAllocator<std::uint32_t>>;

// Freed memory filled with a pattern first, so a buffer that is handed it uncleared shows it:
// small, mid-sized (from the heap) and frame-sized (mapped) buffers.
TEST(CallocAllocator, NewBuffersAreClearAndValuesAreKept) {
  for (std::size_t n : {std::size_t(16), std::size_t(4096), std::size_t(1280 * 720)}) {
    SCOPED_TRACE(n);
    {
      std::vector<std::uint32_t> dirty(n);
      std::fill(dirty.begin(), dirty.end(), 0xABABABABu);
      Pixels dirty_frame(n);  // frame memory, handed out again below
      std::fill(dirty_frame.begin(), dirty_frame.end(), 0xABABABABu);
    }
    Pixels made(n);
    EXPECT_TRUE(std::all_of(made.begin(), made.end(), [](std::uint32_t p) { return p == 0; }));
    Pixels grown;
    grown.resize(n);
    EXPECT_TRUE(std::all_of(grown.begin(), grown.end(), [](std::uint32_t p) { return p == 0; }));
    Pixels filled(n, 0xFF00FF00u);
    EXPECT_TRUE(
        std::all_of(filled.begin(), filled.end(), [](std::uint32_t p) { return p == 0xFF00FF00u; }));
    filled.push_back(7);
    EXPECT_EQ(filled.back(), 7u);
    EXPECT_EQ(filled.front(), 0xFF00FF00u);
  }
}

// A frame-sized buffer is in memory once made: no fault per page as it is first written.
TEST(CallocAllocator, FrameSizedBuffersArePopulated) {
  const std::uintptr_t page = std::uintptr_t(::sysconf(_SC_PAGESIZE));
  auto resident_pages = [&](const void* p, std::size_t bytes) {
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t begin = (at + page - 1) & ~(page - 1);
    const std::uintptr_t end = (at + bytes) & ~(page - 1);
    std::vector<unsigned char> in((end - begin) / page);
    EXPECT_EQ(::mincore(reinterpret_cast<void*>(begin), end - begin, in.data()), 0);
    return std::pair{std::count_if(in.begin(), in.end(), [](unsigned char c) { return c & 1; }),
                     std::ptrdiff_t(in.size())};
  };
  if (!frame_memory_pooled()) GTEST_SKIP() << "frame memory is the sanitizer's heap here";
  // Where the system cannot populate (before Linux 5.14), buffers fault in as they are written.
  {
    void* probe = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(probe, MAP_FAILED);
    const bool can = ::madvise(probe, page, MADV_POPULATE_WRITE) == 0;
    ::munmap(probe, page);
    if (!can) GTEST_SKIP() << "no MADV_POPULATE_WRITE here";
  }
  // Above the largest size glibc serves from its heaps: fresh pages, none of an earlier test's.
  Pixels frame(4096 * 2160);
  auto [resident, pages] = resident_pages(frame.data(), frame.size() * sizeof(std::uint32_t));
  EXPECT_GT(pages, 8000);
  EXPECT_EQ(resident, pages);
}

}  // namespace
}  // namespace base
