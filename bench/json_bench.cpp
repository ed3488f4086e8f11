// Strict JSON reading of one wide object: the time per key should stay flat as the object grows.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "base/json.h"

namespace {

std::string wide_object(int64_t keys) {
  std::string text = "{";
  for (int64_t i = 0; i < keys; ++i) text += fmt::format("{}\"key{}\":{}", i ? "," : "", i, i);
  return text + "}";
}

void BM_ParseWideObject(benchmark::State& state) {
  const std::string text = wide_object(state.range(0));
  for (auto _ : state) {
    auto v = base::json::parse(text);
    if (!v.ok()) state.SkipWithError(v.error().to_string().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseWideObject)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(
    benchmark::kMillisecond);

}  // namespace
