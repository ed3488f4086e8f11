// The tests' temporary folders: gone with their object, and what a killed test process left
// removed by the next one, never what a live process still uses.
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// A child that waits to be killed; `reap` kills and reaps it, after which no process has its pid.
pid_t waiting_child() {
  const pid_t pid = fork();
  if (pid == 0) {
    for (;;) ::pause();
  }
  return pid;
}
void reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(TempDir, GoesWithItsObjectAndEverythingInIt) {
  fs::path kept;
  {
    support::TempDir dir("fenla-tempdir-test");
    kept = dir.path();
    ASSERT_TRUE(fs::is_directory(kept));
    EXPECT_TRUE(kept.filename().string().starts_with("fenla-tempdir-test-" +
                                                     std::to_string(::getpid()) + "-"));
    fs::create_directories(dir / "a" / "b");
    std::ofstream(dir / "a" / "b" / "f") << "x";
    support::TempDir second("fenla-tempdir-test");
    EXPECT_NE(second.path(), kept) << "two folders of one process share a name";
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(TempDir, LeftoversOfGoneProcessesGoAndNothingElse) {
  const std::string tmp = fs::temp_directory_path().string();
  // Names of this process's own: copies of this test running at once must not meet.
  const pid_t alive = waiting_child();
  const pid_t gone = waiting_child();
  reap(gone);
  const std::string dead = std::to_string(gone);
  const std::string live = std::to_string(alive);
  struct Row {
    std::string name;
    bool removed;
  };
  const Row rows[] = {
      {"fenla-tempdir-test-" + dead + "-1", true},
      {"fenla-tempdir-test-" + dead, true},
      {"fenla-tempdir-test-" + live + "-1", false},
      {"fenla-tempdir-test-" + std::to_string(::getpid()) + "-99", false},
      {"fenla-tempdir-test-other-" + dead, false},
      {"fenla-tempdir-testing-" + dead + "-1", false},
  };
  for (const Row& row : rows) {
    fs::create_directories(fs::path(tmp) / row.name / "inside");
  }
  support::remove_leftovers("fenla-tempdir-test");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(fs::exists(fs::path(tmp) / row.name), !row.removed);
    std::error_code ec;
    fs::remove_all(fs::path(tmp) / row.name, ec);
  }
  reap(alive);
}

}  // namespace
