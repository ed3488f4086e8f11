// The test programs' hang report (tests/support/test_main.cpp): a test that runs for three
// quarters of its limit names itself and prints every thread's stack, here in a child run of
// this program that hangs on purpose.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/scoped_env.h"

namespace {

// The child: its test body waits for a thread that waits for a lock the body holds.
TEST(HangReportChild, HangsOnPurpose) {
  if (!std::getenv("FENLA_TEST_HANG_CHILD")) GTEST_SKIP() << "run by HangReport";
  std::mutex held;
  held.lock();
  std::thread blocked([&] { std::lock_guard lock(held); });
  blocked.join();
}

TEST(HangReport, AHungTestNamesItselfAndEveryThreadsStack) {
  char self[PATH_MAX] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  test_support::ScopedEnv child("FENLA_TEST_HANG_CHILD", "1");
  test_support::ScopedEnv limit("FENLA_TEST_LIMIT", "2");  // the report at 1.5 s
  support::ChildProcess run(
      {"/bin/sh", "-c", "exec \"$0\" --gtest_filter=HangReportChild.HangsOnPurpose 2>&1", self});
  ASSERT_TRUE(run.started());
  bool named = false, body = false, lock = false, refused = false;
  for (;;) {
    const std::string line = run.line();
    ASSERT_NE(line.rfind("(nothing", 0), 0u) << "no report came";
    ASSERT_NE(line, "(end)") << "the child ended without a report";
    named = named || line.find(
                         "*** HangReportChild.HangsOnPurpose has run for 1 s and looks "
                         "hung") != std::string::npos;
    body = body || line.find("HangReportChild_HangsOnPurpose_Test::TestBody") != std::string::npos;
    lock = lock || line.find("mutex_lock") != std::string::npos ||
           line.find("lll_lock") != std::string::npos;
    refused = refused || line.find("ptrace: Operation not permitted") != std::string::npos;
    if (line.rfind("*** end of the stacks of HangReportChild.HangsOnPurpose", 0) == 0) break;
  }
  EXPECT_TRUE(named);
  if (refused) GTEST_SKIP() << "this machine lets no process trace another: no stacks";
  EXPECT_TRUE(body) << "the test's own frame";
  EXPECT_TRUE(lock) << "the thread waiting for the lock";
}

}  // namespace
