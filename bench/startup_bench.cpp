// Process start to the first window: the program is started signed out, as a user starts it,
// and timed until its sign-in window's first frame is shown (written to the snapshot folder),
// headless and under Xvfb; beside it a program linked with the same libraries that does nothing
// (what loading them costs). The figure is the child's CPU time (all its threads, user and
// system, from wait4 once it is killed at its first frame), since the machine may be shared:
// min and median of the rounds (aims: under 150 ms headless, under 300 ms under Xvfb); the wall
// time is reported beside it. The frame's PNG write is inside the figure. The program's resident
// memory a second after its first window, in one more round, is reported too (aim under Xvfb:
// under 70 MB). FENLA_STARTUP_PROGRAM=<path> times another build of the program in its place
// (an earlier one, for a before and after on the same machine at the same time).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/resource.h>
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

struct Times {
  double wall = -1;  // seconds, negative when the first window did not come within 20 s
  double cpu = 0;    // seconds of CPU the child used, all threads, user and system
};

double cpu_seconds(const rusage& u) {
  auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// From spawn to the first snapshot written in `shots` (the program is then killed, so nothing
// after it is counted), or to the program's exit when `until_exit`. With `idle_rss` the program
// is instead left a second after its first window, its resident memory read, and ended.
Times time_one(const char* program, const std::string& display, bool until_exit,
               double* idle_rss = nullptr) {
  Folder f;
  int watch = inotify_init1(IN_CLOEXEC);
  inotify_add_watch(watch, (f.dir / "shots").c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
  const auto env = environment(f, display);
  const auto start = Clock::now();
  pid_t pid = spawn(program, env);
  Times t;
  if (pid < 0) {
    ::close(watch);
    return t;
  }
  rusage usage{};
  if (until_exit) {
    int status = 0;
    ::wait4(pid, &status, 0, &usage);
    t.wall = std::chrono::duration<double>(Clock::now() - start).count();
  } else {
    const auto deadline = start + std::chrono::seconds(20);
    while (t.wall < 0 && Clock::now() < deadline) {
      pollfd p{watch, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      alignas(inotify_event) char buf[4096];
      ssize_t n = ::read(watch, buf, sizeof buf);
      for (ssize_t at = 0; at < n;) {
        auto* e = reinterpret_cast<inotify_event*>(buf + at);
        std::string name = e->len ? e->name : "";
        if (name.size() > 4 && name.ends_with(".png")) {
          t.wall = std::chrono::duration<double>(Clock::now() - start).count();
        }
        at += ssize_t(sizeof(inotify_event) + e->len);
      }
    }
    if (t.wall >= 0 && idle_rss) {
      std::this_thread::sleep_for(std::chrono::seconds(1));  // settled, nothing asked of it
      *idle_rss = rss_mb(pid);
      ::kill(pid, SIGTERM);
    } else {
      ::kill(pid, SIGKILL);
    }
    ::wait4(pid, nullptr, 0, &usage);
  }
  t.cpu = cpu_seconds(usage);
  ::close(watch);
  return t;
}

int rounds() { return std::getenv("FENLA_BENCH_SHORT") ? 1 : 5; }

const char* program() {
  const char* other = std::getenv("FENLA_STARTUP_PROGRAM");
  return other && *other ? other : FENLA_DESKTOP_PROGRAM;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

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
  std::vector<double> cpu, wall;
  for (auto _ : state) {
    Times t = time_one(program, display, until_exit);
    if (t.wall < 0) {
      state.SkipWithError("no first window within 20 s");
      return;
    }
    cpu.push_back(t.cpu);
    wall.push_back(t.wall);
    state.SetIterationTime(t.cpu);
  }
  state.counters["cpu_min_ms"] = *std::min_element(cpu.begin(), cpu.end()) * 1000;
  state.counters["cpu_median_ms"] = median(cpu) * 1000;
  state.counters["wall_median_ms"] = median(wall) * 1000;
  if (!until_exit) {
    double rss = 0;
    if (time_one(program, display, false, &rss).wall >= 0) state.counters["idle_rss_mb"] = rss;
  }
}

void BM_EmptyProgramSameLibraries(benchmark::State& state) {
  run(state, FENLA_EMPTY_PROGRAM, false, true);
}
BENCHMARK(BM_EmptyProgramSameLibraries)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(rounds());

void BM_StartToFirstWindowHeadless(benchmark::State& state) {
  run(state, program(), false, false);
}
BENCHMARK(BM_StartToFirstWindowHeadless)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(rounds());

void BM_StartToFirstWindowUnderXvfb(benchmark::State& state) {
  run(state, program(), true, false);
}
BENCHMARK(BM_StartToFirstWindowUnderXvfb)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(rounds());

}  // namespace
