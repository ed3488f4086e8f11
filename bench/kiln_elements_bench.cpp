// kiln element costs: a window of a 40-row list (5 elements a row, with text) rendered, laid
// out, prepainted and painted into a Scene; a hit test over its hitboxes; and the same frame
// rasterised by Cairo at scale 1 and 2; a pointer move over 200 elements with hover listeners.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "kiln/div.h"
#include "kiln/test/test_app.h"
#include "kiln/text.h"
#include "kiln_list_window.h"

namespace {

using namespace kiln;

using bench::ListWindow;

struct Fixture {
  explicit Fixture(std::shared_ptr<TextSystem> text) : app("kiln_bench", std::move(text)) {
    auto h =
        app->open_window<ListWindow>(test::TestApp::default_options({480, 1720}),
                                     [](Window&, App& a) { return a.new_entity(ListWindow{}); });
    window = app->window(h->window_id());
  }
  test::TestApp app;
  Window* window = nullptr;
};

void BM_ElementFrame(benchmark::State& state) {
  Fixture f(std::make_shared<PangoTextSystem>());
  for (auto _ : state) {
    f.window->refresh();
    f.window->draw();
    benchmark::DoNotOptimize(f.window->last_scene()->size());
  }
  state.counters["primitives"] = double(f.window->last_scene()->size());
  state.counters["elements"] = double(f.window->element_infos().size());
}
BENCHMARK(BM_ElementFrame)->Unit(benchmark::kMicrosecond);

void BM_HitTest(benchmark::State& state) {
  Fixture f(std::make_shared<PangoTextSystem>());
  float y = 0;
  for (auto _ : state) {
    y = y > 1700 ? 0 : y + 7;
    benchmark::DoNotOptimize(f.window->hit_test({240, y}));
  }
}
BENCHMARK(BM_HitTest)->Unit(benchmark::kNanosecond);

void BM_RasteriseFrame(benchmark::State& state) {
  Fixture f(std::make_shared<PangoTextSystem>());
  float scale = float(state.range(0));
  CairoRenderer renderer;
  for (auto _ : state) {
    auto image = renderer.render(*f.window->last_scene(), f.window->viewport_size(), scale);
    benchmark::DoNotOptimize(image.pixels.data());
  }
}
BENCHMARK(BM_RasteriseFrame)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// 200 cells of 24 × 24 px, each with a hover listener.
struct HoverGrid {
  AnyElement render(Window&, Context<HoverGrid>&) {
    auto grid = div().size_full().flex_col();
    for (size_t r = 0; r < 10; ++r) {
      auto row = div().flex_row();
      for (size_t c = 0; c < 20; ++c)
        row = std::move(row).child(div().id({"cell", r * 20 + c}).size(px(24)).on_hover(
            [](bool hovered, Window&, App&) { benchmark::DoNotOptimize(hovered); }));
      grid = std::move(grid).child(std::move(row));
    }
    return grid;
  }
};

// A move inside one cell: every listener is checked, none is told.
void BM_PointerMoveOverHoverListeners(benchmark::State& state) {
  test::TestApp app("kiln_bench");
  auto h = app->open_window<HoverGrid>(test::TestApp::default_options({480, 240}),
                                       [](Window&, App& a) { return a.new_entity(HoverGrid{}); });
  Window* window = app->window(h->window_id());
  float x = 100;
  for (auto _ : state) {
    x = x == 100 ? 101 : 100;
    benchmark::DoNotOptimize(window->dispatch_event(MouseMoveEvent{{x, 100}, std::nullopt, {}}));
  }
}
BENCHMARK(BM_PointerMoveOverHoverListeners)->Unit(benchmark::kNanosecond);

}  // namespace
