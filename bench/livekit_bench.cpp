// One publisher's 10 ms audio blocks to 8 subscribers through the stand-in media server on
// loopback. Reports the blocks forwarded per second and the added latency (capture to the moment
// a subscriber's native audio stream yields the block), median and 99th percentile.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "base/async.h"
#include "livekit/room.h"
#include "sim_livekit/server.h"
#include "sim_livekit/token.h"

namespace {

namespace async = base::async;
using namespace livekit;

// Sets up a whole call in one process and times audio blocks from one microphone to eight
// subscribers. Call's constructor starts the server, joins the listeners, then the speaker,
// publishes, and waits until each listener has a stream. The ok flag turns true only after the
// last step, so a benchmark must check it before calling round(). round() collects one latency for
// each block and subscriber, which report() turns into counters.
constexpr char kSecret[] = "bench-secret";
constexpr int kSubscribers = 8;

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Call {
  // Declared first so that it is destroyed last, after the rooms and streams connected to it.
  std::unique_ptr<sim::livekit::MediaServer> server;
  std::shared_ptr<PlatformAudio> mic;
  std::vector<std::shared_ptr<Room>> rooms;
  std::vector<NativeAudioStream> streams;
  bool ok = false;

  Call() {
    auto s = sim::livekit::MediaServer::start({.secret = kSecret});
    if (!s.ok()) return;
    server = std::move(*s);
    auto join = [&](const std::string& id) -> std::optional<Room::Connection> {
      auto token = sim::livekit::mint_token(kSecret, "bench", id, id, std::chrono::seconds(3600));
      auto r = async::block_on(Room::connect(server->url(), token, RoomOptions{}));
      if (!r.ok()) return std::nullopt;
      return std::move(*r);
    };
    // The listeners' event queues exist before the publish, so a TrackSubscribed that arrives
    // early waits here to be read.
    std::vector<async::mpsc::Receiver<RoomEvent>> events;
    for (int i = 0; i < kSubscribers; ++i) {
      auto c = join("listener-" + std::to_string(i));
      if (!c) return;
      rooms.push_back(c->first);
      events.push_back(std::move(c->second));
    }
    auto device = PlatformAudio::acquire();
    if (!device.ok()) return;
    mic = *device;
    mic->set_capture_source(CaptureSource::sine(440, 0.3));
    auto speaker = join("speaker");
    if (!speaker) return;
    rooms.push_back(speaker->first);
    auto track = LocalAudioTrack::create_audio_track("microphone", mic);
    auto pub = async::block_on(speaker->first->local_participant()->publish_track(
        track, TrackPublishOptions{.source = TrackSource::Microphone}));
    if (!pub.ok()) return;
    for (auto& rx : events) {
      for (;;) {
        auto ev = async::block_on(rx.recv());
        if (!ev) return;
        if (auto* sub = std::get_if<TrackSubscribed>(&*ev)) {
          streams.emplace_back(std::static_pointer_cast<RemoteAudioTrack>(sub->track)->rtc_track());
          break;
        }
      }
    }
    ok = true;
  }
  ~Call() {
    // This also runs after a setup that stopped early, when either list may be short or empty.
    // Streams go before the rooms they read from are closed.
    streams.clear();
    for (auto& r : rooms) (void)async::block_on(r->close());
  }

  // Captures `window` blocks, then waits for every subscriber to have them all.
  bool round(int window, std::vector<int64_t>& latencies) {
    mic->capture_blocks(window);
    // Subscribers are drained one after another, so a later one's figures include time spent
    // reading the earlier ones. The subtraction works only while timestamp_us counts microseconds
    // on the same steady clock as now_us().
    for (auto& s : streams) {
      for (int i = 0; i < window; ++i) {
        auto f = async::block_on(s.next());
        if (!f) return false;
        latencies.push_back(now_us() - f->timestamp_us);
      }
    }
    return true;
  }
};

void report(benchmark::State& state, std::vector<int64_t>& latencies, int window) {
  // Counts deliveries: one captured block adds 8.
  state.counters["blocks_per_second"] = benchmark::Counter(
      double(state.iterations()) * window * kSubscribers, benchmark::Counter::kIsRate);
  if (latencies.empty()) return;
  std::sort(latencies.begin(), latencies.end());
  // A single burst gives 50 × 8 = 400 samples, so the median is index 200 and the 99th percentile
  // index 396. Both indices stay below the size for any non-empty list.
  state.counters["latency_median_us"] = double(latencies[latencies.size() / 2]);
  state.counters["latency_p99_us"] = double(latencies[latencies.size() * 99 / 100]);
}

// One block in flight at a time: the added latency of a quiet call.
void BM_AudioFanOut_OneBlockAtATime(benchmark::State& state) {
  Call call;
  if (!call.ok) {
    state.SkipWithError("could not set up the call");
    return;
  }
  std::vector<int64_t> latencies;
  // One sample per subscriber per iteration, reserved up front so that no reallocation falls into
  // the timed loop.
  latencies.reserve(size_t(state.max_iterations) * kSubscribers);
  for (auto _ : state) {
    if (!call.round(1, latencies)) {
      state.SkipWithError("a stream ended");
      return;
    }
  }
  report(state, latencies, 1);
}
// Wall time, because this thread waits in block_on() and its CPU time would leave that out.
BENCHMARK(BM_AudioFanOut_OneBlockAtATime)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Bursts of 50 blocks (half a second of audio): the throughput the server sustains.
void BM_AudioFanOut_Bursts(benchmark::State& state) {
  Call call;
  if (!call.ok) {
    state.SkipWithError("could not set up the call");
    return;
  }
  constexpr int kWindow = 50;
  std::vector<int64_t> latencies;
  for (auto _ : state) {
    if (!call.round(kWindow, latencies)) {
      state.SkipWithError("a stream ended");
      return;
    }
  }
  report(state, latencies, kWindow);
}
BENCHMARK(BM_AudioFanOut_Bursts)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
