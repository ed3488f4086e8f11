// The capture side of a screen share on X: each iteration reads one frame (a 1920 x 1080 monitor
// through shared memory, or a 1280 x 720 window from its Composite copy) and converts it into the
// NV12 buffer a share sends. "cpu_at_30fps" is this process's share of one core at 30 frames a
// second (the X server's own copy is not counted). Needs Xvfb.
#include <benchmark/benchmark.h>

#include "apple/pixel_buffer.h"
#include "apple/pictures.h"
#include "apple/x_screen.h"
#include "support/xvfb.h"
// Last: Xlib's macros clash with names in the headers above.
#include <X11/Xlib.h>

namespace {

// A 1920 x 1080 server with a 1280 x 720 window drawn on it.
struct Screen {
  support::Xvfb xvfb;
  std::string display;
  Display* x = nullptr;
  ::Window window = 0;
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
    GC gc = XCreateGC(x, window, 0, nullptr);
    for (int i = 0; i < 16; ++i) {
      XSetForeground(x, gc, 0x101010UL * unsigned(i));
      XFillRectangle(x, window, gc, i * 80, 0, 80, 720);
    }
    XFreeGC(x, gc);
    XSync(x, False);
  }
  ~Screen() {
    if (x) XCloseDisplay(x);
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

}  // namespace
