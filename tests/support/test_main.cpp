// Every test program's main: GoogleTest's, and a report when a test hangs.
//
// CTest kills a test that outlives its limit and shows only what it printed, which for a hang is
// usually nothing. When FENLA_TEST_LIMIT (seconds, set by CTest) is given, a watchdog prints
// which test has run for three quarters of it and every thread's stack, through gdb, so that a
// hang seen once on a busy machine can be mended. The test is left to run on: it may still pass.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The environment as the program started, for gdb: tests change their own (DISPLAY) while the
// watchdog runs, and reading it from that thread would race with them.
struct StartEnvironment {
  StartEnvironment() {
    for (char** e = environ; e && *e; ++e) vars.emplace_back(*e);
    for (auto& v : vars) pointers.push_back(v.data());
    pointers.push_back(nullptr);
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/bin:/bin";
    while (!dirs.empty()) {
      const auto colon = dirs.find(':');
      const std::string candidate = std::string(dirs.substr(0, colon)) + "/gdb";
      if (::access(candidate.c_str(), X_OK) == 0) {
        gdb = candidate;
        break;
      }
      if (colon == std::string_view::npos) break;
      dirs.remove_prefix(colon + 1);
    }
  }
  std::vector<std::string> vars;
  std::vector<char*> pointers;
  std::string gdb;  // empty when not installed
};

// Asks gdb, attached to this process, for every thread's stack; its output goes where ours does.
void print_stacks(const StartEnvironment& env) {
  if (env.gdb.empty()) {
    std::fprintf(stderr, "(gdb is not installed: no stacks)\n");
    return;
  }
  // A process may be traced by another that is not its parent only when it says so.
  (void)prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  const std::string pid = std::to_string(getpid());
  const char* argv[] = {env.gdb.c_str(),
                        "-nx",
                        "-batch",
                        "-p",
                        pid.c_str(),
                        "-ex",
                        "set pagination off",
                        "-ex",
                        "thread apply all bt",
                        nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, env.gdb.c_str(), nullptr, nullptr, const_cast<char* const*>(argv),
                  env.pointers.data()) != 0) {
    std::fprintf(stderr, "(gdb did not start: no stacks)\n");
    return;
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

class HangReport final : public testing::EmptyTestEventListener {
 public:
  explicit HangReport(Clock::duration after) : after_(after), watcher_([this] { watch(); }) {}
  ~HangReport() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    watcher_.join();
  }

  void OnTestStart(const testing::TestInfo& info) override {
    {
      std::lock_guard lock(mutex_);
      name_ = std::string(info.test_suite_name()) + "." + info.name();
      deadline_ = Clock::now() + after_;
    }
    changed_.notify_all();
  }
  void OnTestEnd(const testing::TestInfo&) override {
    std::lock_guard lock(mutex_);
    deadline_.reset();
  }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      if (!deadline_) {
        changed_.wait(lock);
        continue;
      }
      if (Clock::now() < *deadline_) {
        changed_.wait_until(lock, *deadline_);
        continue;
      }
      const std::string name = name_;
      deadline_.reset();
      lock.unlock();
      std::fflush(stdout);
      std::fprintf(
          stderr, "\n*** %s has run for %lld s and looks hung; every thread's stack:\n",
          name.c_str(),
          static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(after_).count()));
      print_stacks(env_);
      std::fprintf(stderr, "*** end of the stacks of %s\n", name.c_str());
      lock.lock();
    }
  }

  const Clock::duration after_;
  const StartEnvironment env_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  std::string name_;
  std::optional<Clock::time_point> deadline_;
  std::thread watcher_;  // last: starts once the rest is ready
};

std::optional<Clock::duration> hang_report_after() {
  const char* text = std::getenv("FENLA_TEST_LIMIT");
  if (!text) return std::nullopt;
  const std::string_view s(text);
  long long seconds = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), seconds);
  if (ec != std::errc() || end != s.data() + s.size() || seconds <= 0) return std::nullopt;
  return std::chrono::milliseconds(seconds * 750);
}

}  // namespace

int main(int argc, char** argv) {
  // Death tests re-run the program instead of forking it: every program here has threads, and
  // ThreadSanitizer refuses to start threads after a fork of a threaded process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::InitGoogleTest(&argc, argv);
  HangReport* report = nullptr;
  if (auto after = hang_report_after()) {
    report = new HangReport(*after);
    testing::UnitTest::GetInstance()->listeners().Append(report);
  }
  const int result = RUN_ALL_TESTS();
  if (report) delete testing::UnitTest::GetInstance()->listeners().Release(report);
  return result;
}
