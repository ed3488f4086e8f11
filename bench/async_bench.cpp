// Spawn-and-join cost and channel throughput of the async runtime.
#include <benchmark/benchmark.h>

#include "base/async.h"
#include "base/channel.h"

namespace {

using namespace base::async;

Task<int> empty_task() { co_return 1; }

// Spawns an empty task and awaits its join, from inside a task on the same runtime.
void BM_SpawnJoin(benchmark::State& state) {
  auto rt = std::move(Runtime::build({.name = "bench", .workers = 2})).value();
  auto driver = [](benchmark::State* state) -> Task<void> {
    for (auto _ : *state) {
      auto r = co_await spawn(empty_task());
      benchmark::DoNotOptimize(r);
    }
  };
  (void)rt->block_on(driver(&state));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpawnJoin)->UseRealTime();

// Spawns and joins from a plain thread (parks between wake-ups).
void BM_SpawnJoinFromPlainThread(benchmark::State& state) {
  auto rt = std::move(Runtime::build({.name = "bench", .workers = 2})).value();
  for (auto _ : state) {
    auto r = block_on(rt->spawn(empty_task()));
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpawnJoinFromPlainThread)->UseRealTime();

// Producers on the runtime, one consumer task; items/s is the channel's throughput.
void BM_ChannelManyProducers(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  constexpr int kEach = 100000;
  auto rt = std::move(Runtime::build({.name = "bench", .workers = producers + 1})).value();
  for (auto _ : state) {
    auto [tx, rx] = mpsc::unbounded<uint64_t>();
    for (int p = 0; p < producers; ++p) {
      (void)rt->spawn([](mpsc::Sender<uint64_t> tx) -> Task<void> {
        for (uint64_t i = 0; i < kEach; ++i) tx.send(i);
        co_return;
      }(tx));
    }
    tx = {};
    auto n = rt->block_on([](mpsc::Receiver<uint64_t> rx) -> Task<uint64_t> {
      uint64_t n = 0;
      while (co_await rx.recv()) ++n;
      co_return n;
    }(std::move(rx)));
    if (!n.ok() || *n != uint64_t(producers) * kEach) state.SkipWithError("lost messages");
  }
  state.SetItemsProcessed(state.iterations() * producers * kEach);
}
BENCHMARK(BM_ChannelManyProducers)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
