// UI kit costs: a key typed into a focused 64-character input (dispatch, splice, the next frame
// with real fonts), and one video tile's corner bands turned into surfaces (scene building only).
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fenla_desktop/kit/assets.h"
#include "fenla_desktop/kit/text_input.h"
#include "fenla_desktop/kit/ui.h"
#include "kiln/div.h"
#include "kiln/test/test_app.h"
#include "kiln/text.h"

namespace {

using fenla_desktop::text_input::TextInput;

struct Form {
  kiln::Entity<TextInput> input;
  kiln::AnyElement render(kiln::Window&, kiln::Context<Form>&) {
    return kiln::div()
        .size_full()
        .p(kiln::px(16))
        .text_size(kiln::px(14))
        .text_color(kiln::rgb(0xF2F3F5))
        .child(kiln::div().w(kiln::px(400)).h(kiln::px(32)).flex().items_center().child(input));
  }
};

// Each iteration types a letter and takes it back with backspace: two keys, two frames.
void BM_KeyIntoFocusedInput(benchmark::State& state) {
  kiln::test::TestApp t("ui_bench", std::make_shared<kiln::PangoTextSystem>());
  fenla_desktop::text_input::bind_keys(t.app());
  t.set_assets(std::make_shared<fenla_desktop::Assets>());
  kiln::Entity<TextInput> input;
  auto w = t.open_window<Form>([&](kiln::Window&, kiln::App& app) {
    input = app.new_entity_with<TextInput>([](kiln::Context<TextInput>& cx) {
      TextInput in(std::string(64, 'a'), "", cx);
      in.max_chars = 65;
      return in;
    });
    return app.new_entity(Form{input});
  });
  fenla_desktop::text_input::focus_input(input, w->window(), t.app());
  t.run_until_parked();
  w->press("end");
  for (auto _ : state) {
    w->type_text("b");
    w->press("backspace");
  }
  state.SetItemsProcessed(state.iterations() * 2);
  state.counters["chars"] = double(input.read(t.app()).text.size());
}
BENCHMARK(BM_KeyIntoFocusedInput)->Unit(benchmark::kMicrosecond);

// What paint_video_frame adds to a scene for one tile: the bands and their surfaces.
void BM_VideoTileBands(benchmark::State& state) {
  kiln::PixelBuffer px;
  px.width = 1280;
  px.height = 720;
  auto buffer = fenla_desktop::pixel_buffer_create(std::move(px));
  float radius = float(state.range(0)), edge = radius > 20 ? 3 : 2;
  kiln::Bounds box{{10, 10}, {radius > 20 ? 300.0f : 160.0f, radius > 20 ? 300.0f : 90.0f}};
  std::vector<kiln::SurfacePrimitive> scene;
  scene.reserve(64);
  for (auto _ : state) {
    scene.clear();
    fenla_desktop::ui::video_frame_bands(
        box, {1280, 720}, fenla_desktop::ui::ObjectFit::Cover, radius, edge, {{0, 0}, {1920, 1080}},
        [&](kiln::Bounds mask, kiln::Bounds rect) {
          scene.push_back({rect, {mask}, fenla_desktop::pixel_buffer_surface(buffer)});
        });
    benchmark::DoNotOptimize(scene.data());
  }
  state.counters["surfaces"] = double(scene.size());
  scene.clear();
  fenla_desktop::pixel_buffer_release(buffer);
}
BENCHMARK(BM_VideoTileBands)->Arg(14)->Arg(66)->Unit(benchmark::kNanosecond);

}  // namespace
