/*
 * Drives display link callbacks in one of two ways: tick_display_links fires them on the caller's
 * thread, or a link started with real ticks on gets a thread that fires once per refresh period.
 * Both go through fire, which copies the link's state under its mutex and calls out without it. A
 * registry lists the existing links without owning references and holds one-shot scripted results.
 * Where locks nest, the registry's comes before a link's, and a link's before the display table's.
 */
#include "apple/core_video.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace apple {

struct __CVDisplayLink {
  std::atomic<int> refs{1};
  std::mutex m;
  CVDisplayLinkOutputCallback callback = nullptr;
  void* context = nullptr;
  CGDirectDisplayID display = 0;
  bool running = false;
  int starts = 0;
  int stops = 0;
  // Callbacks fired so far; it carries on across stop and start, so video time does not go back to
  // 0.
  std::int64_t frame = 0;
  // The real-tick thread, when real ticks are on.
  std::thread thread;
  std::condition_variable cv;
};

namespace {

struct Links {
  std::mutex m;
  std::vector<CVDisplayLinkRef> alive;
  std::map<control::CVCall, CVReturn> failures;
  int created = 0;
  bool real_ticks = false;
};

Links& links() {
  static Links* l = new Links();
  return *l;
}

// Takes the pending result and erases it, so it answers one call. A scripted success counts too:
// the caller returns it at once without doing the work.
std::optional<CVReturn> scripted(control::CVCall call) {
  auto& l = links();
  std::lock_guard lock(l.m);
  auto it = l.failures.find(call);
  if (it == l.failures.end()) return std::nullopt;
  CVReturn r = it->second;
  l.failures.erase(it);
  return r;
}

// One output call; false when the link has no callback or is not running.
bool fire(CVDisplayLinkRef link) {
  CVDisplayLinkOutputCallback cb;
  void* ctx;
  CVTimeStamp now, out;
  {
    std::lock_guard lock(link->m);
    if (!link->running || !link->callback) return false;
    cb = link->callback;
    ctx = link->context;
    double hz = 60;
    if (auto d = control::display(link->display); d && d->refresh_rate > 0) hz = d->refresh_rate;
    now.videoTimeScale = out.videoTimeScale = 1000000;
    // Microseconds, cut to whole ones: 60 Hz gives 16666, so at frame 3 now is 49998 and out is
    // 66664.
    now.videoRefreshPeriod = out.videoRefreshPeriod = std::int64_t(1e6 / hz);
    now.videoTime = link->frame * now.videoRefreshPeriod;
    out.videoTime = now.videoTime + now.videoRefreshPeriod;
    ++link->frame;
  }
  CVOptionFlags flags_out = 0;
  // The mutex is free here so that the callback can call functions on its own link, such as
  // CVDisplayLinkStop, which lock it.
  cb(link, &now, &out, 0, &flags_out, ctx);
  return true;
}

void start_thread(CVDisplayLinkRef link) {
  // The thread counts as an owner, so releasing a link that ticks does not end it;
  // CVDisplayLinkStop does.
  CVDisplayLinkRetain(link);
  link->thread = std::thread([link] {
    for (;;) {
      double hz = 60;
      {
        std::lock_guard lock(link->m);
        if (auto d = control::display(link->display); d && d->refresh_rate > 0) {
          hz = d->refresh_rate;
        }
      }
      {
        std::unique_lock lock(link->m);
        // Times out when a frame is due and returns early once running is false. The wait starts
        // after the previous callback, so the callback's own time adds to the period.
        link->cv.wait_for(lock, std::chrono::duration<double>(1.0 / hz),
                          [&] { return !link->running; });
        if (!link->running) break;
      }
      fire(link);
    }
  });
}

void stop_thread(CVDisplayLinkRef link) {
  std::thread t;
  {
    std::lock_guard lock(link->m);
    link->cv.notify_all();
    // The thread object is moved out so that the join happens without the mutex, which the ticking
    // thread must take to see running and leave its loop.
    t = std::move(link->thread);
  }
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();  // stopped from its own callback
  } else {
    t.join();
  }
  CVDisplayLinkRelease(link);
}

}  // namespace

CVReturn CVDisplayLinkCreateWithCGDisplay(CGDirectDisplayID display, CVDisplayLinkRef* out) {
  if (!out) return kCVReturnInvalidArgument;
  if (auto r = scripted(control::CVCall::create)) return *r;
  if (!control::display(display)) return kCVReturnInvalidDisplay;
  auto* link = new __CVDisplayLink();
  link->display = display;
  auto& l = links();
  std::lock_guard lock(l.m);
  l.alive.push_back(link);
  ++l.created;
  *out = link;
  return kCVReturnSuccess;
}

CVReturn CVDisplayLinkCreateWithActiveCGDisplays(CVDisplayLinkRef* out) {
  CGDirectDisplayID main = CGMainDisplayID();
  // With no displays this returns before any scripted create result is looked at, which stays
  // pending.
  if (main == kCGNullDirectDisplay) return kCVReturnInvalidDisplay;
  return CVDisplayLinkCreateWithCGDisplay(main, out);
}

CVDisplayLinkRef CVDisplayLinkRetain(CVDisplayLinkRef link) {
  if (link) link->refs.fetch_add(1);
  return link;
}

void CVDisplayLinkRelease(CVDisplayLinkRef link) {
  if (!link || link->refs.fetch_sub(1) != 1) return;
  {
    std::lock_guard lock(link->m);
    link->running = false;
  }
  {
    auto& l = links();
    std::lock_guard lock(l.m);
    std::erase(l.alive, link);
  }
  delete link;
}

CVReturn CVDisplayLinkSetOutputCallback(CVDisplayLinkRef link, CVDisplayLinkOutputCallback cb,
                                        void* context) {
  if (!link) return kCVReturnInvalidArgument;
  if (auto r = scripted(control::CVCall::set_output_callback)) return *r;
  std::lock_guard lock(link->m);
  link->callback = cb;
  link->context = context;
  return kCVReturnSuccess;
}

CVReturn CVDisplayLinkSetCurrentCGDisplay(CVDisplayLinkRef link, CGDirectDisplayID display) {
  if (!link) return kCVReturnInvalidArgument;
  if (auto r = scripted(control::CVCall::set_current_display)) return *r;
  if (!control::display(display)) return kCVReturnInvalidDisplay;
  std::lock_guard lock(link->m);
  link->display = display;
  return kCVReturnSuccess;
}

CGDirectDisplayID CVDisplayLinkGetCurrentCGDisplay(CVDisplayLinkRef link) {
  if (!link) return 0;
  std::lock_guard lock(link->m);
  return link->display;
}

CVReturn CVDisplayLinkStart(CVDisplayLinkRef link) {
  if (!link) return kCVReturnInvalidArgument;
  if (auto r = scripted(control::CVCall::start)) return *r;
  bool real;
  {
    auto& l = links();
    std::lock_guard lock(l.m);
    // Read once per start: switching real ticks later leaves running links as they are.
    real = l.real_ticks;
  }
  {
    std::lock_guard lock(link->m);
    if (!link->callback) return kCVReturnDisplayLinkCallbacksNotSet;
    if (link->running) return kCVReturnDisplayLinkAlreadyRunning;
    link->running = true;
    ++link->starts;
  }
  if (real) start_thread(link);
  return kCVReturnSuccess;
}

CVReturn CVDisplayLinkStop(CVDisplayLinkRef link) {
  if (!link) return kCVReturnInvalidArgument;
  if (auto r = scripted(control::CVCall::stop)) return *r;
  {
    std::lock_guard lock(link->m);
    if (!link->running) return kCVReturnDisplayLinkNotRunning;
    // Must be false before stop_thread, or the joined thread would keep ticking and the join would
    // not return.
    link->running = false;
    ++link->stops;
  }
  stop_thread(link);
  return kCVReturnSuccess;
}

bool CVDisplayLinkIsRunning(CVDisplayLinkRef link) {
  if (!link) return false;
  std::lock_guard lock(link->m);
  return link->running;
}

namespace control {

void fail_next(CVCall call, CVReturn status) {
  auto& l = links();
  std::lock_guard lock(l.m);
  l.failures[call] = status;
}

int tick_display_links(CGDirectDisplayID display) {
  std::vector<CVDisplayLinkRef> targets;
  {
    auto& l = links();
    std::lock_guard lock(l.m);
    for (auto* link : l.alive) {
      std::lock_guard link_lock(link->m);
      if (display == 0 || link->display == display) targets.push_back(CVDisplayLinkRetain(link));
    }
  }
  int n = 0;
  // Fired after the registry lock is dropped, since callbacks may call link functions that take
  // it. Links that are stopped or have no callback are not counted.
  for (auto* link : targets) {
    if (fire(link)) ++n;
    CVDisplayLinkRelease(link);
  }
  return n;
}

void set_real_display_ticks(bool on) {
  auto& l = links();
  std::lock_guard lock(l.m);
  l.real_ticks = on;
}

std::vector<DisplayLinkInfo> display_links() {
  auto& l = links();
  std::lock_guard lock(l.m);
  std::vector<DisplayLinkInfo> out;
  for (auto* link : l.alive) {
    std::lock_guard link_lock(link->m);
    out.push_back({link->display, link->running, link->starts, link->stops});
  }
  return out;
}

int display_links_created() {
  auto& l = links();
  std::lock_guard lock(l.m);
  return l.created;
}

void reset_core_video() {
  auto& l = links();
  std::lock_guard lock(l.m);
  // Links that still exist stay registered, and those running go on running.
  l.failures.clear();
  l.created = 0;
  l.real_ticks = false;
}

}  // namespace control

}  // namespace apple
