// Memory before and after three calls in one process: Alice and Bob join a room of the
// in-process media server, Alice sends her camera and a shared window, Bob watches both until
// frames have come, both leave and their engines go; the figures are read once the calls'
// threads have ended. Reported: resident memory, the heap in use and the free space the
// allocator holds (mallinfo2) before the calls and after each, and the growth over the three.
// The process holds no interface, so its "before" is far smaller than the program's at Home:
// the growth in MB is the figure to set against that (aim: within 10 %). What stays: code pages
// the first call touches (and, with a heap per thread, pages of the call threads' heaps that
// malloc_trim cannot hand back: the program keeps to two heaps). CALL_MEMORY_SMAPS=<prefix> writes the mappings at each point
// (<prefix>.before, .after1, ...) to see which.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "apple/core_graphics.h"
#include "base/frame_memory.h"
#include "apple/screen_capture_kit.h"
#include "fenla_core/screen.h"
#include "video/call.h"

namespace {

using namespace fenla_core;
using namespace fenla_core::testing_support;

// A figure of /proc/self/status ("VmRSS:", "Threads:").
double status_of(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + key.size());
  }
  return 0;
}

double rss_mb() { return status_of("VmRSS:") / 1024.0; }

double mb(size_t bytes) { return double(bytes) / (1024.0 * 1024.0); }

// Threads of the process that belong to a call (not the media server's, nor the shared timer's).
int call_threads() {
  int n = 0;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(t.path() / "comm");
    std::string name;
    std::getline(comm, name);
    for (const char* prefix : {"fenla", "fake-camera", "screen-keep"}) {
      if (name.rfind(prefix, 0) == 0) ++n;
    }
  }
  return n;
}

// The video scenarios' room, driven by hand.
class Calls : public VideoCall {
 public:
  void TestBody() override {}
  void start() {
    SetUp();
    apple::control::set_displays(
        {apple::control::Display{.id = 1, .bounds = apple::CGRectMake(0, 0, 1440, 900),
                                 .scale = 2}});
    apple::control::set_screen_windows({
        {.id = 7, .frame = apple::CGRectMake(100, 100, 640, 360), .title = "Notes",
         .owner = apple::control::ScreenApp{"Notes", 4242}, .rgb = 0xF0E0A0},
    });
  }
  void stop() { TearDown(); }

  // One call; whether frames of both videos reached Bob.
  bool one_call() {
    Member& alice = join("alice");
    Member& bob = join("bob");
    alice.engine->start_camera(nullptr);
    alice.engine->start_screen_share(screen::SourceId::Window(7), 15, false, nullptr);
    std::vector<std::shared_ptr<KeepingSink>> views;
    std::vector<base::async::JoinHandle<base::async::Unit>> attached;
    for (int i = 0; i < 2; ++i) {
      auto sub = bob.expect<event::VideoTrackSubscribed>();
      if (!sub.track) return false;
      views.push_back(std::make_shared<KeepingSink>());
      attached.push_back(bob.engine->attach_video(sub.track, views.back()));
    }
    bool seen = eventually([&] { return views[0]->count() >= 10 && views[1]->count() >= 10; });
    alice.engine->stop_screen_share();
    alice.engine->stop_camera();
    alice.engine->disconnect();
    bob.engine->disconnect();
    views.clear();
    peers_.clear();
    // The engines close on threads of their own: the figures are taken once those have ended.
    return eventually([] { return call_threads() == 0; }, std::chrono::seconds(30)) && seen;
  }
};

void BM_ThreeCallsWithCameraAndScreen(benchmark::State& state) {
  // As the program does at start.
  base::set_up_heap();
  for (auto _ : state) {
    Calls calls;
    calls.start();
    auto note = [&](const std::string& when) {
      const struct mallinfo2 m = mallinfo2();
      state.counters["rss_" + when + "_mb"] = rss_mb();
      state.counters["heap_used_" + when + "_mb"] = mb(m.uordblks + m.hblkhd);
      // Free space the allocator holds; once trimmed it is no longer resident.
      state.counters["heap_free_" + when + "_mb"] = mb(m.fordblks);
      state.counters["threads_" + when] = status_of("Threads:");
      if (const char* prefix = std::getenv("CALL_MEMORY_SMAPS")) {
        std::ifstream in("/proc/self/smaps");
        std::ofstream(std::string(prefix) + "." + when) << in.rdbuf();
      }
      if (std::getenv("CALL_MEMORY_THREADS")) {
        for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
          std::ifstream comm(t.path() / "comm");
          std::string name;
          std::getline(comm, name);
          std::fprintf(stderr, "%s: thread %s\n", when.c_str(), name.c_str());
        }
      }
    };
    const double rss_before = rss_mb();
    note("before");
    for (int i = 1; i <= 3; ++i) {
      if (!calls.one_call()) {
        state.SkipWithError("a call's videos did not reach Bob or its threads did not end");
        break;
      }
      note("after" + std::to_string(i));
    }
    state.counters["rss_growth_pct"] = (rss_mb() / rss_before - 1) * 100;
    state.counters["rss_growth_mb"] = rss_mb() - rss_before;
    state.counters["rss_growth_2_to_3_pct"] =
        (rss_mb() / state.counters["rss_after1_mb"] - 1) * 100;
    calls.stop();
  }
}
BENCHMARK(BM_ThreeCallsWithCameraAndScreen)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
