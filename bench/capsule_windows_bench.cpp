// The capsule's drag. Aims: a drop zone found under 1 µs; one drag tick with two screens under
// 20 µs of our own work; a still drag of 100 ticks places its outline once.
#include <benchmark/benchmark.h>

#include <optional>
#include <vector>

#include "fenla_desktop/capsule/drag.h"
#include "fenla_desktop/capsule/zones.h"

namespace {

using namespace fenla_desktop::capsule;

const std::vector<ScreenFrames> kScreens{
    {{0, 0, 1440, 875}, {0, 0, 1440, 900}},
    {{1440, 0, 1920, 1055}, {1440, 0, 1920, 1080}},
};

ZoneQuery query(Pt start, Pt pointer) {
  ZoneQuery q;
  q.start = start;
  q.box = DragBox::at(start);
  q.box.widen(pointer);
  q.pointer = pointer;
  q.corner = Pt{800, 300};
  q.row_length = 287;
  q.column_length = 252;
  q.faces = 3;
  q.window_screen = kScreens[0];
  return q;
}

void BM_FindZone(benchmark::State& state) {
  const auto q = query({720, 500}, {700, 70});
  for (auto _ : state) benchmark::DoNotOptimize(find_zone(q, kScreens));
}
BENCHMARK(BM_FindZone);

// Ticks moving toward the bottom edge, each one searching a zone over both screens.
void BM_DragTick(benchmark::State& state) {
  DragRecord record = DragRecord::begin({720, 500});
  double y = 500;
  for (auto _ : state) {
    y = y <= 40 ? 500 : y - 7;
    const Pt p{700, y};
    auto step = drag_step(record, p, true, [&](const DragRecord& r) {
      auto q = query(r.start, p);
      q.box = r.box;
      return find_zone(q, kScreens);
    });
    benchmark::DoNotOptimize(step);
  }
}
BENCHMARK(BM_DragTick);

// The outline's rule: a request equal to what is shown places nothing.
void BM_StillDrag100Ticks(benchmark::State& state) {
  int placements = 0;
  for (auto _ : state) {
    DragRecord record = DragRecord::begin({720, 500});
    std::optional<Rect> shown;
    placements = 0;
    for (int tick = 0; tick < 100; ++tick) {
      const Pt p{700, 70};
      auto step = drag_step(record, p, true, [&](const DragRecord& r) {
        auto q = query(r.start, p);
        q.box = r.box;
        return find_zone(q, kScreens);
      });
      if (step.preview && *step.preview != shown) {
        shown = *step.preview;
        if (shown) ++placements;
      }
    }
    benchmark::DoNotOptimize(placements);
  }
  state.counters["placements"] = placements;
  if (placements != 1) state.SkipWithError("the outline was placed more than once");
}
BENCHMARK(BM_StillDrag100Ticks);

}  // namespace
