// Saving and loading the local store at its largest usual size: 200 past calls with 3 people,
// 10 events, one recording and a 1 kB summary each (about 0.5 MB). The save syncs for real, so
// run it on the disk the store lives on: the data folder is made in the working directory.
//
// Save = Serialise + Write + the durable steps (syncing the file and the folder); compare
// BM_Save with BM_Serialise and BM_WriteWithoutSync to see what the syncs cost.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fenla_desktop/store/store.h"

namespace {

namespace fs = std::filesystem;
using namespace fenla_desktop::store;

Store big_store() {
  Store s;
  s.name = "Ana";
  for (int i = 0; i < 200; ++i) {
    HistoryItem h;
    h.room_id = "room-" + std::to_string(i % 17);
    h.room_name = "Weekly planning " + std::to_string(i % 17);
    h.started = 1700000000 + i * 3600;
    h.ended_ms = h.started * 1000 + 2400000;
    h.duration_secs = 2400;
    h.people = {"Bo Berg", "Cy Chen", "Di Dubois"};
    h.traffic_principal = "principal-1";
    h.traffic.push_back(
        Traffic{.room_sid = "RM_abcdef", .sent_bytes = 123456789, .received_bytes = 987654321});
    for (int e = 0; e < 10; ++e) {
      h.events.push_back(CallEvent{.at = static_cast<std::uint64_t>(e * 60),
                                   .who = h.people[e % 3],
                                   .what = static_cast<CallEventKind>(e % 10)});
    }
    h.recordings.push_back(RecordingFile{
        .path = "/Users/ana/Movies/Fenla/Weekly planning " + std::to_string(i) + ".mp4",
        .at = 12,
        .duration_secs = 2000,
        .screen = true,
        .at_ms = 12345});
    h.summary = Summary{.text = std::string(1024, 'x'),
                        .by = "Claude",
                        .model = "model-1",
                        .effort = "high",
                        .made = h.started + 2500};
    s.history.push_back(std::move(h));
  }
  return s;
}

// Points the store at a fresh folder in the working directory for the benchmark's length.
class DataDir {
 public:
  DataDir() : dir_(fs::current_path() / "store_bench_data") {
    fs::remove_all(dir_);
    setenv("FENLA_DATA_DIR", dir_.c_str(), 1);
  }
  ~DataDir() {
    unsetenv("FENLA_DATA_DIR");
    fs::remove_all(dir_);
  }
  const fs::path& path() const { return dir_; }

 private:
  fs::path dir_;
};

void BM_Serialise(benchmark::State& state) {
  const Store s = big_store();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = s.to_json();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Serialise)->Unit(benchmark::kMillisecond);

// The same bytes written and renamed into place without any sync.
void BM_WriteWithoutSync(benchmark::State& state) {
  DataDir dir;
  fs::create_directories(dir.path());
  const std::string text = big_store().to_json();
  for (auto _ : state) {
    {
      std::ofstream out(dir.path() / "local.json.tmp", std::ios::binary | std::ios::trunc);
      out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    fs::rename(dir.path() / "local.json.tmp", dir.path() / "local.json");
  }
}
BENCHMARK(BM_WriteWithoutSync)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Save(benchmark::State& state) {
  DataDir dir;
  const Store s = big_store();
  for (auto _ : state) s.save();
}
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Parse(benchmark::State& state) {
  const std::string text = big_store().to_json();
  for (auto _ : state) {
    auto s = Store::from_json(text);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

void BM_Load(benchmark::State& state) {
  DataDir dir;
  big_store().save();
  for (auto _ : state) {
    auto s = Store::load();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond)->UseRealTime();

// The rooms list as the server answers it, replacing the saved one: `n` rooms, a third of them
// the user's own and bookmarked (their names follow into the past calls), a third bookmarked
// under another name, some hidden. Aim: 800 rooms under 1 ms.
void BM_SetRooms(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  Store s = big_store();
  s.set_rooms_principal("principal-1");
  std::vector<SavedRoom> list;
  for (int i = 0; i < n; ++i) {
    SavedRoom r;
    r.id = "room-" + std::to_string(i);
    r.name = "Room " + std::to_string(i);
    r.owner = i % 3 == 0 ? "principal-1" : "someone-else";
    r.people = static_cast<std::uint32_t>(i % 7);
    if (i % 3 != 2) s.bookmarks["principal-1"][r.id] = "Bookmark " + std::to_string(i);
    if (i % 50 == 49) s.hidden_rooms["principal-1"].insert(r.id);
    list.push_back(std::move(r));
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = list;
    state.ResumeTiming();
    s.set_rooms(std::move(copy));
    benchmark::DoNotOptimize(s.rooms.data());
  }
  state.counters["rooms"] = double(s.rooms.size());
}
BENCHMARK(BM_SetRooms)->Arg(200)->Arg(800)->Unit(benchmark::kMillisecond);

}  // namespace
