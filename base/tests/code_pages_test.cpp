#include "base/code_pages.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>

namespace base {
namespace {

constexpr std::size_t kPage = 4096;

// Whether the page at `p` is mapped into this process now.
bool mapped(const void* p) {
  const int fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::uint64_t entry = 0;
  const auto at = static_cast<off_t>(reinterpret_cast<std::uintptr_t>(p) / kPage * 8);
  const bool read = pread(fd, &entry, sizeof entry, at) == sizeof entry;
  close(fd);
  return read && (entry >> 63) != 0;
}

unsigned char expected(std::size_t i) { return static_cast<unsigned char>(i * 31 + 7); }

// A library's read-only page first read after remember_code_pages() leaves the process; one
// read before stays; nothing any page held is lost, written data least of all.
TEST(CodePages, WhatACallMappedGoesWhatWasMappedStaysAndNothingIsLost) {
  EXPECT_EQ(hand_back_code_pages(), 0u) << "nothing remembered, nothing handed back";

  void* library = dlopen(FENLA_CODE_PAGES_FIXTURE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto* data = static_cast<const volatile unsigned char*>(dlsym(library, "fenla_code_pages_data"));
  auto* counter = static_cast<int*>(dlsym(library, "fenla_code_pages_counter"));
  ASSERT_TRUE(data && counter);
  // 24 pages apart: the kernel maps the pages around a fault in 16-page blocks.
  const std::size_t before = 8 * kPage, during = 32 * kPage;

  EXPECT_EQ(data[before], expected(before));
  remember_code_pages();
  EXPECT_EQ(data[during], expected(during));
  *counter = 42;
  ASSERT_TRUE(mapped(const_cast<const unsigned char*>(data + during)));

  EXPECT_GE(hand_back_code_pages(), kPage);
  EXPECT_FALSE(mapped(const_cast<const unsigned char*>(data + during)));
  EXPECT_TRUE(mapped(const_cast<const unsigned char*>(data + before)));
  EXPECT_EQ(*counter, 42) << "a written page is never handed back";
  for (std::size_t i = 0; i < 48 * kPage; i += 97) ASSERT_EQ(data[i], expected(i)) << i;

  // Read again, the page comes back from the file and goes at the next hand-back.
  EXPECT_TRUE(mapped(const_cast<const unsigned char*>(data + during)));
  EXPECT_GE(hand_back_code_pages(), kPage);
  EXPECT_FALSE(mapped(const_cast<const unsigned char*>(data + during)));
  dlclose(library);
}

}  // namespace
}  // namespace base
