// The capture side of a screen share on X, two ways.
// Per frame: each iteration reads one frame (a 1920 x 1080 monitor through shared memory, or a
// 1280 x 720 window from its Composite copy) and converts it into the NV12 buffer a share sends.
// "cpu_at_30fps" is this process's share of one core at 30 frames a second (the X server's own
// copy is not counted).
// As the program runs it: the screen-capture stand-in streams the monitor or the window at 30
// frames a second for five seconds while a bar moves across the screen, so every frame is new.
// Reported: the frames a second that arrived, and the CPU, as a fraction of one core, of this
// process (all its threads) and of the X server (its copies into shared memory and Composite).
// Needs Xvfb; run it as `taskset -c 2-7 build/bench/x_screen_bench`.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "apple/control.h"
#include "apple/pictures.h"
#include "apple/pixel_buffer.h"
#include "apple/screen_capture_kit.h"
#include "apple/x_screen.h"
#include "proc_usage.h"
#include "support/xvfb.h"
// Last: Xlib's macros clash with names in the headers above.
#include <X11/Xlib.h>

namespace apple {

// Counts the frames a stream delivers.
class CountingOutput final : public NSObject, public SCStreamOutput {
  APPLE_CLASS(CountingOutput)
 public:
  void stream_didOutputSampleBuffer_ofType(SCStream*, CMSampleBufferRef, SCStreamOutputType) override {
    frames.fetch_add(1);
  }
  std::atomic<std::int64_t> frames{0};
};
APPLE_DEFINE_CLASS(CountingOutput, NSObject, "stream:didOutputSampleBuffer:ofType:")

}  // namespace apple

namespace {

using namespace apple;

using bench_usage::cpu_of;
using bench_usage::own_cpu;

// The Xvfb this process started.
pid_t xvfb_child() {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(f)), {});
    if (stat.find("(Xvfb)") == std::string::npos) continue;
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string state;
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == getpid()) return pid_t(std::stol(name));
  }
  return 0;
}

// A 1920 x 1080 server with a 1280 x 720 window drawn on it.
struct Screen {
  support::Xvfb xvfb;
  std::string display;
  Display* x = nullptr;
  ::Window window = 0;
  GC gc{};
  int step = 0;
  Screen() {
    display = xvfb.start("1920x1080x24");
    if (display.empty()) return;
    x = XOpenDisplay(display.c_str());
    if (!x) return;
    window = XCreateSimpleWindow(x, DefaultRootWindow(x), 100, 100, 1280, 720, 0, 0, 0x336699);
    XSelectInput(x, window, ExposureMask);
    XMapRaised(x, window);
    XEvent e;
    XWindowEvent(x, window, ExposureMask, &e);
    XStoreName(x, window, "Slides");
    gc = XCreateGC(x, window, 0, nullptr);
    for (int i = 0; i < 16; ++i) {
      XSetForeground(x, gc, 0x101010UL * unsigned(i));
      XFillRectangle(x, window, gc, i * 80, 0, 80, 720);
    }
    XSync(x, False);
  }
  // Moves a bar across the window.
  void move() {
    XSetForeground(x, gc, 0x336699);
    XFillRectangle(x, window, gc, 0, 0, 1280, 720);
    XSetForeground(x, gc, 0xF0C020);
    XFillRectangle(x, window, gc, (step++ * 16) % 1280, 0, 64, 720);
    XSync(x, False);
  }
  ~Screen() {
    if (x) {
      XFreeGC(x, gc);
      XCloseDisplay(x);
    }
  }
};

void share(benchmark::State& state, bool window) {
  Screen screen;
  if (!screen.x) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  auto c = apple::xscreen::Connection::open(screen.display);
  if (!c) {
    state.SkipWithError("cannot open the display");
    return;
  }
  const int w = window ? 1280 : 1920, h = window ? 720 : 1080;
  apple::CVPixelBufferRef out = nullptr;
  apple::CVPixelBufferCreate(nullptr, std::size_t(w), std::size_t(h),
                             apple::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, nullptr, &out);
  apple::pictures::Argb picture;
  for (auto _ : state) {
    const auto got = window ? (*c)->grab_window(std::uint32_t(screen.window), picture, true)
                            : (*c)->grab_area(apple::CGRectMake(0, 0, 1920, 1080), picture);
    if (got != apple::xscreen::Grab::kOk || !apple::pictures::fill_nv12(picture, out)) {
      state.SkipWithError("no frame");
      break;
    }
  }
  apple::CVPixelBufferRelease(out);
  // Seconds of CPU per 30 frames, that is the fraction of a core at 30 frames a second.
  state.counters["cpu_at_30fps"] =
      benchmark::Counter(double(state.iterations()) / 30.0,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_MonitorShare1080p(benchmark::State& state) { share(state, false); }
BENCHMARK(BM_MonitorShare1080p)->Unit(benchmark::kMillisecond);

void BM_WindowShare720p(benchmark::State& state) { share(state, true); }
BENCHMARK(BM_WindowShare720p)->Unit(benchmark::kMillisecond);

void stream(benchmark::State& state, bool window) {
  Screen screen;
  const pid_t server = xvfb_child();
  if (!screen.x || !server || !control::use_x_screen(screen.display)) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  std::promise<Ref<SCShareableContent>> listed;
  SCShareableContent::getShareableContentExcludingDesktopWindows_onScreenWindowsOnly_completionHandler(
      true, true, [&](SCShareableContent* c, const NSError*) { listed.set_value(Ref<SCShareableContent>(c)); });
  auto content = listed.get_future().get();
  Ref<SCContentFilter> filter;
  if (window) {
    for (const auto& w : content->windows()) {
      if (w->windowID() == std::uint32_t(screen.window)) filter = Ref<SCContentFilter>::adopt(new SCContentFilter(w.get()));
    }
  } else {
    filter = Ref<SCContentFilter>::adopt(new SCContentFilter(content->displays()[0].get(), {}, {}));
  }
  if (!filter) {
    state.SkipWithError("the window is not listed");
    return;
  }
  auto config = Ref<SCStreamConfiguration>::adopt(new SCStreamConfiguration());
  config->setWidth(window ? 1280 : 1920);
  config->setHeight(window ? 720 : 1080);
  config->setMinimumFrameInterval(CMTimeMake(1, 30));
  config->setPixelFormat(kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
  auto output = make<CountingOutput>();
  dispatch_queue_t queue = dispatch_queue_create("bench.screen", DISPATCH_QUEUE_SERIAL);

  for (auto _ : state) {
    auto stream = Ref<SCStream>::adopt(new SCStream(filter.get(), config.get(), nullptr));
    NSError error;
    stream->addStreamOutput_type_sampleHandlerQueue_error(output.get(), SCStreamOutputTypeScreen,
                                                          queue, &error);
    output->frames = 0;
    const double self0 = own_cpu(), x0 = cpu_of(server);
    const auto t0 = std::chrono::steady_clock::now();
    std::promise<bool> started;
    stream->startCaptureWithCompletionHandler([&](const NSError* e) { started.set_value(!e); });
    if (!started.get_future().get()) {
      state.SkipWithError("the stream did not start");
      break;
    }
    // The bar moves at the share's pace; the bench's own drawing is a small part of its CPU.
    for (auto next = t0; std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5);) {
      screen.move();
      next += std::chrono::milliseconds(33);
      std::this_thread::sleep_until(next);
    }
    stream->stopCaptureWithCompletionHandler(nullptr);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(wall);
    state.counters["fps"] = double(output->frames.load()) / wall;
    state.counters["cpu_process"] = (own_cpu() - self0) / wall;
    state.counters["cpu_x_server"] = (cpu_of(server) - x0) / wall;
  }
  dispatch_release(queue);
  control::reset_screen_capture();
}

void BM_MonitorShare1080p30(benchmark::State& state) { stream(state, false); }
BENCHMARK(BM_MonitorShare1080p30)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_WindowShare720p30(benchmark::State& state) { stream(state, true); }
BENCHMARK(BM_WindowShare720p30)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
