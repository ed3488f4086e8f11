/*
 * Pins down who owns a thread checker: the first thread to ask takes it, keeps it until detach(),
 * and wins alone when several ask at once. Those cases drive ThreadCheckerImpl directly, so they
 * run in both kinds of build. The last part goes through ThreadChecker and BASE_DCHECK_RUN_ON,
 * where NDEBUG decides between an empty type and an abort.
 */
#include "base/thread_checker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <type_traits>
#include <vector>

namespace base {
namespace {

// The answer of `checker.is_current()` on a thread of its own.
bool elsewhere(const ThreadCheckerImpl& checker) {
  bool current = true;
  // join() comes before the read, so a plain bool is enough and the captured references outlive
  // the thread.
  std::thread([&] { current = checker.is_current(); }).join();
  return current;
}

TEST(ThreadChecker, TheFirstThreadThatAsksOwnsItUntilDetached) {
  struct Row {
    const char* name;
    std::function<void(ThreadCheckerImpl&)> arrange;
    bool here;  // what this thread is told afterwards
  } rows[] = {
      {"asked here first", [](ThreadCheckerImpl& c) { EXPECT_TRUE(c.is_current()); }, true},
      {"asked on another thread first", [](ThreadCheckerImpl& c) { EXPECT_TRUE(elsewhere(c)); },
       false},
      {"owned elsewhere, then detached",
       [](ThreadCheckerImpl& c) {
         EXPECT_TRUE(elsewhere(c));
         c.detach();
       },
       true},
      {"owned here, detached, then taken elsewhere",
       [](ThreadCheckerImpl& c) {
         EXPECT_TRUE(c.is_current());
         c.detach();
         EXPECT_TRUE(elsewhere(c));
       },
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ThreadCheckerImpl checker;
    row.arrange(checker);
    // Asking can itself claim the checker: in the third row it has no owner after detach(), so
    // this call takes it and the next must still say true.
    EXPECT_EQ(checker.is_current(), row.here);
    EXPECT_EQ(checker.is_current(), row.here) << "asking again changed the owner";
  }
}

TEST(ThreadChecker, ThreadsRacingForAFreshCheckerLeaveExactlyOneOwner) {
  for (int round = 0; round < 50; ++round) {
    ThreadCheckerImpl checker;
    std::atomic<int> owners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        if (checker.is_current()) ++owners;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(owners, 1) << "round " << round;
  }
}

#ifdef NDEBUG
TEST(ThreadChecker, ReleaseBuildsCheckNothing) {
  static_assert(std::is_empty_v<ThreadChecker>);
  ThreadChecker checker;
  std::thread([&] { BASE_DCHECK_RUN_ON(checker); }).join();
  BASE_DCHECK_RUN_ON(checker);
}
#else
TEST(ThreadCheckerDeathTest, DebugBuildsAbortOnTheWrongThreadNamingTheObject) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ThreadChecker io_thread;
  // Makes this thread the owner, so the thread started in the death statement is the wrong one.
  BASE_DCHECK_RUN_ON(io_thread);
  EXPECT_DEATH(std::thread([&] { BASE_DCHECK_RUN_ON(io_thread); }).join(),
               "io_thread used on the wrong thread");
  // The abort took place in a child process; here this thread still owns the object, and without
  // detach() the next line would abort the test itself.
  io_thread.detach();
  std::thread([&] { BASE_DCHECK_RUN_ON(io_thread); }).join();
}
#endif

}  // namespace
}  // namespace base
