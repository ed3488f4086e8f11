// The desktop services' own threads end with the program: a program quits, through the
// application's termination or a plain exit, with a file dialog open, a keyboard layout change
// on its way from the X server and the share picker's hold on the windows just begun; by the end
// of its exit none of their threads is left. It is a new run of
// this test program (the child below), so that its exit runs the statics' destructors; the
// sanitizers' builds report any thread still at work while they go, or a connection left open.
#include "apple/desktop_services.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "apple/app_kit.h"
#include "apple/screen_capture_kit.h"
#include "apple/session_bus.h"
#include "base/log.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

extern char** environ;

namespace apple {
namespace {

namespace fs = std::filesystem;

// What the child is given in its environment: the folder with the fake zenity, and how to quit.
constexpr const char* kFolder = "FENLA_QUIT_TEST_FOLDER";
constexpr const char* kQuit = "FENLA_QUIT_TEST_QUIT";

base::log::Capture* g_child_log = nullptr;

// The services' threads still there (by the names they give themselves).
int services_threads() {
  int n = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    n += name == "x-desktop-watch" || name == "file-dialog" || name == "screen-picker";
  }
  return n;
}

// The child's log and the threads left, written out at exit after the services' own hook (this
// one is registered before it).
void report_at_exit() {
  for (const auto& line : g_child_log->lines())
    std::fprintf(stderr, "log: %s: %s\n", line.target.c_str(), line.message.c_str());
  std::fprintf(stderr, "threads left: %d\n", services_threads());
}

// Run only by the test below, in a program of its own.
TEST(DesktopServicesQuit, DISABLED_Child) {
  const char* folder = std::getenv(kFolder);
  const char* quit = std::getenv(kQuit);
  ASSERT_TRUE(folder && quit);
  g_child_log = new base::log::Capture("sim_apple=info");
  std::atexit(report_at_exit);
  auto chosen = control::use_desktop_services();
  if (std::find(chosen.begin(), chosen.end(),
                "keyboard layout and screens: the X server's, followed") == chosen.end()) {
    for (const auto& line : chosen) std::fprintf(stderr, "service: %s\n", line.c_str());
    std::_Exit(3);
  }
  // The share picker lists the screen: its hold on the windows would last 10 s more.
  std::promise<bool> listed;
  SCShareableContent::getShareableContentExcludingDesktopWindows_onScreenWindowsOnly_completionHandler(
      false, true, [&](SCShareableContent* c, const NSError*) { listed.set_value(c != nullptr); });
  if (!listed.get_future().get()) std::_Exit(5);
  auto panel = NSOpenPanel::openPanel();
  panel->beginWithCompletionHandler([](NSModalResponse) {});
  pid_t zenity = 0;
  std::ifstream(fs::path(folder) / "up") >> zenity;  // once the dialog runs
  std::ofstream(fs::path(folder) / "zenity.pid") << zenity;
  // The server sends its keyboard events before setxkbmap ends: the watch is at them now.
  if (support::run_with_limit("setxkbmap ru") != 0) std::_Exit(4);
  if (std::string(quit) == "terminate") NSApplication::sharedApplication()->terminate(nullptr);
  std::exit(0);
}

TEST(DesktopServicesQuit, ADialogOpenAndALayoutChangeOnItsWayEndBeforeTheProgram) {
  if (!support::have_program("Xvfb") || !support::have_program("setxkbmap"))
    GTEST_SKIP() << "Xvfb or setxkbmap missing (scripts/setup installs them)";
  support::Xvfb xvfb;
  const std::string display = xvfb.start();
  ASSERT_FALSE(display.empty()) << "Xvfb did not start";
  const support::TempDir dir{"fenla-quit"};
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  // A dialog that tells its pid through the pipe "up" and waits for the user for ever.
  std::ofstream(bin / "zenity") << "#!/bin/sh\necho $$ > '" << (dir.path() / "up").string()
                                << "'\nexec /bin/sleep 1000\n";
  fs::permissions(bin / "zenity", fs::perms::owner_all);
  ASSERT_EQ(::mkfifo((dir.path() / "up").c_str(), 0600), 0);
  const char* path = std::getenv("PATH");

  struct Row {
    const char* name;
    const char* quit;
  };
  const Row rows[] = {
      {"the application terminates, then the program exits", "terminate"},
      {"the program exits without the application's termination", "exit"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(dir.path() / "zenity.pid");
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string_view v(*e);
      if (!v.starts_with("DISPLAY=") && !v.starts_with("PATH=") &&
          !v.starts_with("SIM_APPLE_HEADLESS=") && !v.starts_with("DBUS_SESSION_BUS_ADDRESS=") &&
          !v.starts_with("FENLA_FAKE_SCREEN="))
        env.emplace_back(v);
    }
    env.push_back("DISPLAY=" + display);
    env.push_back("PATH=" + bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + std::string(kNoSessionBus));
    env.push_back(std::string(kFolder) + "=" + dir.path().string());
    env.push_back(std::string(kQuit) + "=" + row.quit);
    std::vector<std::string> args = {"/proc/self/exe",
                                     "--gtest_filter=DesktopServicesQuit.DISABLED_Child",
                                     "--gtest_also_run_disabled_tests"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const fs::path output = dir.path() / "child.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t child = 0;
    const int rc = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(rc, 0);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    std::ifstream in(output);
    const std::string said(std::istreambuf_iterator<char>(in), {});
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n"
                                                                << said;
    EXPECT_NE(said.find("the file dialog was ended by the program"), std::string::npos) << said;
    EXPECT_NE(said.find("threads left: 0\n"), std::string::npos) << said;
    // The dialog went with the program (and was reaped by it): its pid is no one's.
    pid_t zenity = 0;
    std::ifstream(dir.path() / "zenity.pid") >> zenity;
    ASSERT_GT(zenity, 0) << said;
    const bool gone = ::kill(zenity, 0) == -1 && errno == ESRCH;
    EXPECT_TRUE(gone) << "the dialog outlived the program";
    if (!gone) ::kill(zenity, SIGKILL);
  }
}

}  // namespace
}  // namespace apple
