// Process start to the first window: the program is started signed out, as a user starts it,
// and timed until its sign-in window's first frame is shown (written to the snapshot folder),
// headless and under Xvfb; beside it a program linked with the same libraries that does nothing
// (what loading them costs). Wall time; the median of the rounds is the figure (aims: under
// 150 ms headless, under 300 ms under Xvfb). The frame's PNG write is inside the figure. The
// program's resident memory a second after its first window is reported too (aim under Xvfb:
// under 70 MB).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/xvfb.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A fresh folder for the program's data and snapshots, gone afterwards.
struct Folder {
  fs::path dir = fs::temp_directory_path() /
                 ("fenla-startup-" + std::to_string(::getpid()) + "-" + std::to_string(next++));
  Folder() { fs::create_directories(dir / "shots"); }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  static inline int next = 0;
};

std::vector<std::string> environment(const Folder& f, const std::string& display) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    for (const char* drop : {"DISPLAY=", "SIM_APPLE_HEADLESS=", "SIM_APPLE_SNAPSHOTS=",
                             "FENLA_DATA_DIR=", "HOME="}) {
      if (v.rfind(drop, 0) == 0) v.clear();
    }
    if (!v.empty()) env.push_back(v);
  }
  env.push_back("HOME=" + f.dir.string());
  env.push_back("FENLA_DATA_DIR=" + (f.dir / "data").string());
  env.push_back("SIM_APPLE_SNAPSHOTS=" + (f.dir / "shots").string());
  if (display.empty()) {
    env.push_back("SIM_APPLE_HEADLESS=1");
  } else {
    env.push_back("DISPLAY=" + display);
  }
  return env;
}

pid_t spawn(const char* program, const std::vector<std::string>& env) {
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(program), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, program, &actions, nullptr, argv, envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The resident memory of process `pid` in MB (0 when it cannot be read).
double rss_mb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

// Seconds from spawn to the first snapshot written in `shots` (the program is then ended), or
// to the program's exit when `until_exit`; negative when neither came within 20 s. `idle_rss`
// gets the program's resident memory a second after its first window.
double time_one(const char* program, const std::string& display, bool until_exit,
                double* idle_rss = nullptr) {
  Folder f;
  int watch = inotify_init1(IN_CLOEXEC);
  inotify_add_watch(watch, (f.dir / "shots").c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
  const auto env = environment(f, display);
  const auto start = Clock::now();
  pid_t pid = spawn(program, env);
  if (pid < 0) {
    ::close(watch);
    return -1;
  }
  double seconds = -1;
  if (until_exit) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  } else {
    const auto deadline = start + std::chrono::seconds(20);
    while (seconds < 0 && Clock::now() < deadline) {
      pollfd p{watch, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      alignas(inotify_event) char buf[4096];
      ssize_t n = ::read(watch, buf, sizeof buf);
      for (ssize_t at = 0; at < n;) {
        auto* e = reinterpret_cast<inotify_event*>(buf + at);
        std::string name = e->len ? e->name : "";
        if (name.size() > 4 && name.ends_with(".png")) {
          seconds = std::chrono::duration<double>(Clock::now() - start).count();
        }
        at += ssize_t(sizeof(inotify_event) + e->len);
      }
    }
    if (seconds >= 0 && idle_rss) {
      std::this_thread::sleep_for(std::chrono::seconds(1));  // settled, nothing asked of it
      *idle_rss = rss_mb(pid);
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  ::close(watch);
  return seconds;
}

int rounds() { return std::getenv("FENLA_BENCH_SHORT") ? 1 : 5; }

void run(benchmark::State& state, const char* program, bool x, bool until_exit) {
  support::Xvfb xvfb;
  std::string display;
  if (x) {
    display = xvfb.start();
    if (display.empty()) {
      state.SkipWithError("Xvfb did not start");
      return;
    }
  }
  std::vector<double> times;
  double rss = 0;
  for (auto _ : state) {
    double s = time_one(program, display, until_exit, until_exit ? nullptr : &rss);
    if (s < 0) {
      state.SkipWithError("no first window within 20 s");
      return;
    }
    times.push_back(s);
    state.SetIterationTime(s);
  }
  std::sort(times.begin(), times.end());
  state.counters["median_ms"] = times.empty() ? 0 : times[times.size() / 2] * 1000;
  if (!until_exit) state.counters["idle_rss_mb"] = rss;
}

void BM_EmptyProgramSameLibraries(benchmark::State& state) {
  run(state, FENLA_EMPTY_PROGRAM, false, true);
}
BENCHMARK(BM_EmptyProgramSameLibraries)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(rounds());

void BM_StartToFirstWindowHeadless(benchmark::State& state) {
  run(state, FENLA_DESKTOP_PROGRAM, false, false);
}
BENCHMARK(BM_StartToFirstWindowHeadless)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(rounds());

void BM_StartToFirstWindowUnderXvfb(benchmark::State& state) {
  run(state, FENLA_DESKTOP_PROGRAM, true, false);
}
BENCHMARK(BM_StartToFirstWindowUnderXvfb)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(rounds());

}  // namespace
