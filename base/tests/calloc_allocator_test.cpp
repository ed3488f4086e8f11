#include "base/calloc_allocator.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace base
