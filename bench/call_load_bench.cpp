// Calls over real peer connections on loopback, the media server in a process of its own so that
// its CPU and memory are its own:
// - a 10-person call, everyone speaking and hearing everyone: CPU per client and of the server;
// - 2 and 50 participants sending audio to one listener: the server's CPU and memory, and the
//   mouth-to-ear latency of a tone switched on at one speaker until the listener decodes it
//   (p50, p99). What the 50 add over the 2 is the latency the loaded server adds.
// Each loop is one second of the call (or one tone) in real time: the microphones run on their
// real-time 10 ms pumps.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/async.h"
#include "livekit/room.h"
#include "proc_usage.h"
#include "sim_livekit/token.h"
#include "support/child_process.h"

namespace {

namespace async = base::async;
namespace fs = std::filesystem;
using namespace livekit;
using Clock = std::chrono::steady_clock;

constexpr char kSecret[] = "bench-secret-of-thirty-two-bytes";
constexpr char kRoom[] = "load";

using bench_usage::cpu_of;
using bench_usage::own_cpu;
using bench_usage::rss_mib;

// The media server program on an ephemeral port.
struct Server {
  fs::path secret = fs::temp_directory_path() / ("fenla-load-bench-" + std::to_string(getpid()));
  std::unique_ptr<support::ChildProcess> child;
  std::string url;

  Server() {
    std::ofstream(secret) << kSecret;
    child = std::make_unique<support::ChildProcess>(std::vector<std::string>{
        FENLA_SIM_MEDIA_SERVER, "--port", "0", "--secret-file", secret.string()});
    if (!child->started()) return;
    const int port = support::ChildProcess::port_of(child->line());
    if (port > 0) url = "ws://127.0.0.1:" + std::to_string(port);
  }
  ~Server() {
    child.reset();
    fs::remove(secret);
  }
  pid_t pid() const { return child->pid(); }
};

struct Participant {
  std::shared_ptr<PlatformAudio> device;
  std::shared_ptr<Room> room;
  async::mpsc::Receiver<RoomEvent> events;
};

// Joins with a microphone of its own playing `source`, published with DTX off so that quiet
// still flows as packets, and its pump running in real time.
std::unique_ptr<Participant> join(const std::string& url, const std::string& identity,
                                  bool subscribe, CaptureSource source) {
  auto device = PlatformAudio::acquire();
  if (!device.ok()) return nullptr;
  auto p = std::make_unique<Participant>();
  p->device = *device;
  p->device->set_capture_source(std::move(source));
  RoomOptions options;
  options.auto_subscribe = subscribe;
  options.playout_device = p->device;
  auto token =
      sim::livekit::mint_token(kSecret, kRoom, identity, identity, std::chrono::hours(1));
  auto r = async::block_on(Room::connect(url, token, options));
  if (!r.ok()) {
    std::fprintf(stderr, "%s could not join: %s\n", identity.c_str(),
                 r.error().to_string().c_str());
    return nullptr;
  }
  p->room = r->first;
  p->events = std::move(r->second);
  auto track = LocalAudioTrack::create_audio_track("microphone", p->device);
  TrackPublishOptions publish{.source = TrackSource::Microphone};
  publish.dtx = false;
  if (!async::block_on(p->room->local_participant()->publish_track(track, publish)).ok())
    return nullptr;
  p->device->start_realtime_pump();
  return p;
}

// Waits for `count` subscribed tracks; the audio tracks in the order they came.
std::vector<std::shared_ptr<RemoteAudioTrack>> subscribed(Participant& p, size_t count) {
  std::vector<std::shared_ptr<RemoteAudioTrack>> tracks;
  while (tracks.size() < count) {
    auto ev = async::block_on(p.events.recv());
    if (!ev) break;
    if (auto* sub = std::get_if<TrackSubscribed>(&*ev))
      tracks.push_back(std::static_pointer_cast<RemoteAudioTrack>(sub->track));
  }
  return tracks;
}

void leave(std::vector<std::unique_ptr<Participant>>& people) {
  for (auto& p : people) {
    p->device->stop_realtime_pump();
    (void)async::block_on(p->room->close());
  }
  people.clear();
}

void BM_TenPersonCall(benchmark::State& state) {
  constexpr int kPeople = 10;
  Server server;
  if (server.url.empty()) {
    state.SkipWithError("the media server did not start");
    return;
  }
  std::vector<std::unique_ptr<Participant>> people;
  for (int i = 0; i < kPeople; ++i) {
    auto p = join(server.url, "person-" + std::to_string(i), true,
                  CaptureSource::sine(200.0 + 40.0 * i, 0.2));
    if (!p) {
      state.SkipWithError("a participant could not join");
      return;
    }
    people.push_back(std::move(p));
  }
  for (auto& p : people) {
    if (subscribed(*p, kPeople - 1).size() != kPeople - 1) {
      state.SkipWithError("a participant did not hear everyone");
      return;
    }
  }
  const double self0 = own_cpu(), server0 = cpu_of(server.pid());
  const auto t0 = Clock::now();
  for (auto _ : state) std::this_thread::sleep_for(std::chrono::seconds(1));
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  state.counters["client_cpu_pct"] = (own_cpu() - self0) / wall / kPeople * 100.0;
  state.counters["server_cpu_pct"] = (cpu_of(server.pid()) - server0) / wall * 100.0;
  state.counters["client_rss_MiB"] = rss_mib(getpid()) / kPeople;
  state.counters["server_rss_MiB"] = rss_mib(server.pid());
  leave(people);
}
BENCHMARK(BM_TenPersonCall)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reads a remote voice on a thread of its own and tells when a block loud enough for the tone
// arrives after the moment it is armed.
class ToneWatch {
 public:
  explicit ToneWatch(const std::shared_ptr<RemoteAudioTrack>& track)
      : stream_(track->rtc_track()), thread_([this] { run(); }) {}
  ~ToneWatch() {
    stream_.close();
    thread_.join();
  }
  // From now on a loud block counts as the tone.
  void arm() {
    std::lock_guard lock(m_);
    armed_at_ = Clock::now();
    heard_ = false;
  }
  // Microseconds from arm() until the tone was heard; negative when the stream ended.
  double wait_heard_us() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return heard_ || ended_; });
    return ended_ ? -1.0
                  : std::chrono::duration<double, std::micro>(heard_at_ - *armed_at_).count();
  }
  // Waits for `n` quiet blocks in a row.
  bool wait_quiet(int n) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return quiet_run_ >= n || ended_; });
    return !ended_;
  }

 private:
  void run() {
    for (;;) {
      auto f = async::block_on(stream_.next());
      const auto at = Clock::now();
      std::lock_guard lock(m_);
      if (!f) {
        ended_ = true;
        cv_.notify_all();
        return;
      }
      double energy = 0;
      for (int16_t s : f->data) energy += double(s) * s;
      const bool loud = !f->data.empty() && std::sqrt(energy / double(f->data.size())) > 1000;
      quiet_run_ = loud ? 0 : quiet_run_ + 1;
      if (loud && !heard_ && armed_at_) {
        heard_ = true;
        heard_at_ = at;
      }
      cv_.notify_all();
    }
  }

  NativeAudioStream stream_;
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<Clock::time_point> armed_at_;
  Clock::time_point heard_at_;
  bool heard_ = false, ended_ = false;
  int quiet_run_ = 0;
  std::thread thread_;
};

void BM_AudioSenders(benchmark::State& state) {
  const int senders = static_cast<int>(state.range(0));
  Server server;
  if (server.url.empty()) {
    state.SkipWithError("the media server did not start");
    return;
  }
  const double rss_idle = rss_mib(server.pid());
  std::vector<std::unique_ptr<Participant>> people;
  // The listener hears everyone; the others send only. Sender 0 carries the tone.
  auto listener = join(server.url, "listener", true, CaptureSource::silence());
  if (!listener) {
    state.SkipWithError("the listener could not join");
    return;
  }
  for (int i = 0; i < senders; ++i) {
    auto p = join(server.url, "sender-" + std::to_string(i), false,
                  i == 0 ? CaptureSource::silence() : CaptureSource::sine(150.0 + 7.0 * i, 0.05));
    if (!p) {
      state.SkipWithError("a sender could not join");
      return;
    }
    people.push_back(std::move(p));
  }
  auto tracks = subscribed(*listener, size_t(senders));
  if (tracks.size() != size_t(senders)) {
    state.SkipWithError("the listener did not hear every sender");
    return;
  }
  std::shared_ptr<RemoteAudioTrack> toned;
  const auto remote = listener->room->remote_participant("sender-0");
  if (remote) {
    for (const auto& [sid, pub] : remote->track_publications()) {
      if (auto t = std::dynamic_pointer_cast<RemoteAudioTrack>(pub->track())) toned = t;
    }
  }
  if (!toned) {
    state.SkipWithError("no track of the tone's sender");
    return;
  }
  ToneWatch watch(toned);
  std::vector<double> latency_us;
  const double self0 = own_cpu(), server0 = cpu_of(server.pid());
  const auto t0 = Clock::now();
  for (auto _ : state) {
    if (!watch.wait_quiet(20)) break;
    watch.arm();
    people[0]->device->set_capture_source(CaptureSource::sine(1000, 0.5));
    const double us = watch.wait_heard_us();
    people[0]->device->set_capture_source(CaptureSource::silence());
    if (us < 0) {
      state.SkipWithError("the listener's stream ended");
      break;
    }
    latency_us.push_back(us);
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  state.counters["server_cpu_pct"] = (cpu_of(server.pid()) - server0) / wall * 100.0;
  state.counters["server_rss_MiB"] = rss_mib(server.pid());
  state.counters["server_rss_added_MiB"] = rss_mib(server.pid()) - rss_idle;
  state.counters["clients_cpu_pct"] = (own_cpu() - self0) / wall * 100.0;
  std::sort(latency_us.begin(), latency_us.end());
  if (!latency_us.empty()) {
    state.counters["tone_p50_ms"] = latency_us[latency_us.size() / 2] / 1000.0;
    state.counters["tone_p99_ms"] = latency_us[(latency_us.size() - 1) * 99 / 100] / 1000.0;
  }
  people.push_back(std::move(listener));
  leave(people);
}
BENCHMARK(BM_AudioSenders)
    ->Arg(2)
    ->Arg(50)
    ->Iterations(40)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
