// What the macOS back end costs per window and per frame, on headless AppKit stand-ins:
// - open_window to the first presented frame (an empty 960 x 640 window);
// - one frame of kiln's ~200-element list window: the whole frame (kiln's render, layout and
//   paint, then MacWindow's draw), MacWindow's draw alone (Cairo at scale 2 into the drawable,
//   present), the same into a drawable handed over beforehand (as the display link does), and
//   Cairo alone at scale 2. The back end's own work per frame is the hand-over draw less Cairo.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "apple/control.h"
#include "apple/dispatch.h"
#include "kiln/app.h"
#include "kiln/render_cairo.h"
#include "kiln/window.h"
#include "kiln_list_window.h"
#include "kiln_macos/platform.h"
#include "kiln_macos/renderer.h"
#include "kiln_macos/window.h"

namespace {

using namespace kiln;

struct Blank {
  AnyElement render(Window&, Context<Blank>&) { return div().size_full().bg(rgb(0x141519)); }
};

void close(App& app, WindowId id) {
  if (Window* w = app.window(id)) w->remove_window();
  apple::control::run_until_idle();
}

struct Platform {
  Platform() {
    ::setenv("SIM_APPLE_HEADLESS", "1", 1);
    apple::control::reset_all();
    platform = kiln_macos::platform::MacPlatform::create(true);
    app = App::create(platform);
  }
  ~Platform() {
    for (WindowId id : app->windows()) close(*app, id);
    apple::control::run_until_idle();
    app.reset();
    platform.reset();
    apple::control::run_until_idle();
  }
  static apple::CAMetalLayer* layer_of(Window& w) {
    auto& mac = static_cast<kiln_macos::MacWindow&>(w.platform_window());
    return mac.state()->metal_layer();
  }
  std::shared_ptr<kiln_macos::platform::MacPlatform> platform;
  std::shared_ptr<App> app;
};

WindowOptions options(Size size) {
  WindowOptions o;
  o.window_bounds = WindowBounds::windowed({{100, 100}, size});
  o.titlebar = TitlebarOptions{.title = "Fenla", .appears_transparent = true};
  return o;
}

void BM_OpenWindowToFirstPresentedFrame(benchmark::State& state) {
  Platform p;
  int presented = 0;
  for (auto _ : state) {
    auto h = p.app->open_window<Blank>(options({960, 640}),
                                       [](Window&, App& a) { return a.new_entity(Blank{}); });
    Window* w = p.app->window(h->window_id());
    apple::CAMetalLayer* layer = Platform::layer_of(*w);
    while (layer->presents() == 0) {
      w->draw();
      apple::control::run_until_idle();
    }
    presented += layer->presents();
    state.PauseTiming();
    close(*p.app, h->window_id());
    apple::control::run_until_idle();
    state.ResumeTiming();
  }
  state.counters["frames_to_first_present"] =
      benchmark::Counter(double(presented), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_OpenWindowToFirstPresentedFrame)->Unit(benchmark::kMillisecond);

struct ListFixture : Platform {
  ListFixture() {
    auto h = app->open_window<bench::ListWindow>(
        options(bench::kListWindowSize),
        [](Window&, App& a) { return a.new_entity(bench::ListWindow{}); });
    window = app->window(h->window_id());
    window->draw();
    apple::control::run_until_idle();
  }
  Window* window = nullptr;
};

void BM_ListFrameThroughMacWindow(benchmark::State& state) {
  ListFixture f;
  apple::CAMetalLayer* layer = Platform::layer_of(*f.window);
  int before = layer->presents();
  for (auto _ : state) {
    f.window->refresh();
    f.window->draw();
  }
  state.counters["elements"] = double(f.window->element_infos().size());
  state.counters["presented"] =
      benchmark::Counter(double(layer->presents() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ListFrameThroughMacWindow)->Unit(benchmark::kMillisecond);

void BM_MacWindowDrawScale2(benchmark::State& state) {
  ListFixture f;
  auto scene = f.window->last_scene();
  auto& mac = f.window->platform_window();
  for (auto _ : state) mac.draw(scene);
  state.counters["scale"] = double(mac.scale_factor());
}
BENCHMARK(BM_MacWindowDrawScale2)->Unit(benchmark::kMillisecond);

// The same with the drawable handed over beforehand, as the display link does: no nextDrawable
// in the timing, only Cairo, the hand-over into the texture and the present.
void BM_MacWindowDrawIntoPendingDrawable(benchmark::State& state) {
  ListFixture f;
  auto scene = f.window->last_scene();
  auto& mac = static_cast<kiln_macos::MacWindow&>(f.window->platform_window());
  auto renderer = mac.state()->renderer;
  renderer->set_fed_by_display_link(true);
  for (auto _ : state) {
    state.PauseTiming();
    renderer->set_pending_drawable(renderer->layer()->nextDrawable());
    state.ResumeTiming();
    mac.draw(scene);
  }
  renderer->set_fed_by_display_link(false);
}
BENCHMARK(BM_MacWindowDrawIntoPendingDrawable)->Unit(benchmark::kMillisecond);

void BM_CairoOnlyScale2(benchmark::State& state) {
  ListFixture f;
  auto scene = f.window->last_scene();
  CairoRenderer cairo;
  for (auto _ : state) {
    auto image = cairo.render(*scene, f.window->viewport_size(), 2);
    benchmark::DoNotOptimize(image.pixels.data());
  }
}
BENCHMARK(BM_CairoOnlyScale2)->Unit(benchmark::kMillisecond);

}  // namespace
