#include "base/frame_memory.h"
#include "base/frame_memory_testing.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace base {
namespace {

constexpr std::size_t k720p = 1280 * 720 * 3 / 2;

// Whether [p, p + bytes) is mapped in this process at all.
bool mapped(void* p, std::size_t bytes) {
  const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in((bytes + page - 1) / page);
  return ::mincore(p, bytes, in.data()) == 0;
}

class FrameMemory : public ::testing::Test {
 protected:
  void SetUp() override { hand_back_frame_memory(); }
  void TearDown() override { hand_back_frame_memory(); }
};

// The pool's own tests; under AddressSanitizer frame memory is the sanitizer's heap.
class FramePool : public FrameMemory {
 protected:
  void SetUp() override {
    if (!frame_memory_pooled()) GTEST_SKIP() << "frame memory is not pooled under this sanitizer";
    FrameMemory::SetUp();
  }
};

// The buffer a frame gave back serves the next frame of its size, cleared of the old picture;
// a buffer of another size is not handed a smaller one.
TEST_F(FramePool, BuffersAreReusedBySizeAndComeClear) {
  auto* first = static_cast<std::uint8_t*>(allocate_frame_memory(k720p));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % std::uintptr_t(::sysconf(_SC_PAGESIZE)), 0u);
  std::memset(first, 0xAB, k720p);
  release_frame_memory(first, k720p);

  auto* larger = static_cast<std::uint8_t*>(allocate_frame_memory(k720p * 2));
  ASSERT_NE(larger, nullptr);
  EXPECT_NE(larger, first);
  auto* again = static_cast<std::uint8_t*>(allocate_frame_memory(k720p));
  EXPECT_EQ(again, first);
  EXPECT_TRUE(std::all_of(again, again + k720p, [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(frame_memory_figures().free_bytes, 0u);
  release_frame_memory(again, k720p);
  release_frame_memory(larger, k720p * 2);
  EXPECT_EQ(frame_memory_figures().in_use_bytes, 0u);
}

// At the end of a call every free buffer leaves the process; buffers still in use stay usable.
TEST_F(FramePool, HandBackUnmapsFreeBuffersOnly) {
  void* kept = allocate_frame_memory(k720p);
  void* freed = allocate_frame_memory(k720p);
  ASSERT_NE(kept, nullptr);
  ASSERT_NE(freed, nullptr);
  release_frame_memory(freed, k720p);
  EXPECT_GE(frame_memory_figures().free_bytes, k720p);

  hand_back_frame_memory();
  EXPECT_EQ(frame_memory_figures().free_bytes, 0u);
  EXPECT_FALSE(mapped(freed, k720p));
  EXPECT_TRUE(mapped(kept, k720p));
  std::memset(kept, 1, k720p);
  release_frame_memory(kept, k720p);
}

// A size no longer asked for (the picture was resized) goes back once unused for a while;
// one freed just now is kept for the next frame.
TEST_F(FramePool, IdleBuffersAreHandedBack) {
  void* old_size = allocate_frame_memory(k720p);
  ASSERT_NE(old_size, nullptr);
  release_frame_memory(old_size, k720p);
  const auto freed_at = std::chrono::steady_clock::now();

  hand_back_idle_frame_memory(freed_at);
  EXPECT_TRUE(mapped(old_size, k720p));
  hand_back_idle_frame_memory(freed_at + 2 * kFrameMemoryIdle);
  EXPECT_FALSE(mapped(old_size, k720p));
  EXPECT_EQ(frame_memory_figures().free_bytes, 0u);
}

// Under AddressSanitizer a write just past a frame is reported.
TEST(FrameMemoryDeathTest, AWritePastAFrameIsReportedUnderAddressSanitizer) {
  if (frame_memory_pooled()) GTEST_SKIP() << "only AddressSanitizer checks a frame's bounds";
  EXPECT_DEATH(
      {
        auto* p = static_cast<volatile std::uint8_t*>(allocate_frame_memory(k720p));
        p[k720p] = 1;
      },
      "heap-buffer-overflow");
}

TEST_F(FrameMemory, ImpossibleSizesGetNothing) {
  EXPECT_EQ(allocate_frame_memory(0), nullptr);
  EXPECT_EQ(allocate_frame_memory(std::size_t(-1)), nullptr);
  EXPECT_EQ(frame_memory_figures().in_use_bytes, 0u);
}

}  // namespace
}  // namespace base
