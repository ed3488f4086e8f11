// Seats over a call of 50 (target: under 20 µs a round) and the caption line's cut.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "fenla_desktop/capsule/caption.h"
#include "fenla_desktop/capsule/seats.h"

namespace {

using namespace std::chrono_literals;
using fenla_desktop::capsule::SeatFacts;

std::vector<SeatFacts> big_call(base::async::Instant now) {
  std::vector<SeatFacts> out;
  for (size_t i = 0; i < 50; ++i) {
    SeatFacts m;
    m.id = i + 1;
    m.identity = "member-" + std::to_string(i);
    m.speaking = i % 7 == 0;
    m.muted = i % 5 == 0;
    m.camera = i % 2 == 0;
    m.shares = i == 31;
    if (i % 3 != 0) m.last_active = now - std::chrono::seconds(i * 3);
    out.push_back(std::move(m));
  }
  return out;
}

void BM_NextSeats50(benchmark::State& state) {
  const auto now = base::async::Instant{} + 10000s;
  const auto others = big_call(now);
  std::vector<kiln::EntityId> seats{4, 9, 14};
  for (auto _ : state) {
    auto next = fenla_desktop::capsule::next_seats(seats, others, now);
    auto followed = fenla_desktop::capsule::next_followed({}, others, {}, now);
    benchmark::DoNotOptimize(next);
    benchmark::DoNotOptimize(followed);
  }
}
BENCHMARK(BM_NextSeats50)->Unit(benchmark::kMicrosecond);

void BM_CaptionWords(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "word" + std::to_string(i) + " ";
  for (auto _ : state) {
    auto words = fenla_desktop::capsule::caption_words("You", text, 420);
    benchmark::DoNotOptimize(words);
  }
}
BENCHMARK(BM_CaptionWords)->Unit(benchmark::kMicrosecond);

}  // namespace
