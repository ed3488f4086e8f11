// How long joining a call takes until the newcomer hears who is speaking: one participant speaks
// a tone in real time through the stand-in media server on loopback; each iteration a second
// one joins (both peer connections, their ICE checks and DTLS handshakes), is told of the
// speaker's track, waits for the first decoded block that carries the tone, publishes its own
// microphone, then leaves. Counters: the join answered, the track subscribed, the tone heard and
// the microphone published, in ms from the start, median and worst. Run it quiet and with every other core busy to see what load costs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/async.h"
#include "livekit/room.h"
#include "sim_livekit/server.h"
#include "sim_livekit/token.h"

namespace {

namespace async = base::async;
using namespace livekit;
using Clock = std::chrono::steady_clock;

constexpr char kSecret[] = "bench-secret";

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

bool carries_tone(const AudioFrame& f) {
  int peak = 0;
  for (int16_t s : f.data) peak = std::max(peak, std::abs(int(s)));
  return peak > 3000;  // the tone's amplitude is 0.3 of full scale, about 9800
}

struct Speaker {
  std::unique_ptr<sim::livekit::MediaServer> server;
  std::shared_ptr<PlatformAudio> mic;
  std::shared_ptr<Room> room;
  bool ok = false;
  // The process's first join and publication, which set up what later calls reuse.
  double first_joined_ms = 0;
  double first_published_ms = 0;

  Speaker() {
    auto s = sim::livekit::MediaServer::start({.secret = kSecret});
    if (!s.ok()) return;
    server = std::move(*s);
    auto device = PlatformAudio::acquire();
    if (!device.ok()) return;
    mic = *device;
    mic->set_capture_source(CaptureSource::sine(440, 0.3));
    const auto t0 = Clock::now();
    auto c = async::block_on(Room::connect(server->url(), token("speaker"), RoomOptions{}));
    if (!c.ok()) return;
    room = c->first;
    first_joined_ms = ms_since(t0);
    auto track = LocalAudioTrack::create_audio_track("microphone", mic);
    auto pub = async::block_on(room->local_participant()->publish_track(
        track, TrackPublishOptions{.source = TrackSource::Microphone}));
    if (!pub.ok()) return;
    first_published_ms = ms_since(t0);
    mic->start_realtime_pump();
    ok = true;
  }
  ~Speaker() {
    if (mic) mic->stop_realtime_pump();
    if (room) (void)async::block_on(room->close());
  }
  static std::string token(const std::string& id) {
    return sim::livekit::mint_token(kSecret, "bench", id, id, std::chrono::seconds(3600));
  }
};

struct Phases {
  std::vector<double> joined, subscribed, heard, published;
};

void report(benchmark::State& state, Phases& p) {
  auto put = [&](const char* name, std::vector<double>& v) {
    if (v.empty()) return;
    std::sort(v.begin(), v.end());
    state.counters[std::string(name) + "_p50_ms"] = v[v.size() / 2];
    state.counters[std::string(name) + "_max_ms"] = v.back();
  };
  put("joined", p.joined);
  put("subscribed", p.subscribed);
  put("heard", p.heard);
  put("published", p.published);
}

void BM_JoinUntilHeard(benchmark::State& state) {
  Speaker speaker;
  if (!speaker.ok) {
    state.SkipWithError("could not start the speaker's call");
    return;
  }
  Phases phases;
  int n = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto c = async::block_on(Room::connect(speaker.server->url(),
                                           Speaker::token("listener-" + std::to_string(n++)),
                                           RoomOptions{}));
    if (!c.ok()) {
      state.SkipWithError("the join failed");
      return;
    }
    phases.joined.push_back(ms_since(t0));
    auto& [room, events] = *c;
    std::optional<NativeAudioStream> stream;
    while (!stream) {
      auto ev = async::block_on(events.recv());
      if (!ev) break;
      if (auto* sub = std::get_if<TrackSubscribed>(&*ev)) {
        stream.emplace(std::static_pointer_cast<RemoteAudioTrack>(sub->track)->rtc_track());
      }
    }
    if (!stream) {
      state.SkipWithError("the speaker's track never came");
      return;
    }
    phases.subscribed.push_back(ms_since(t0));
    bool heard = false;
    while (!heard) {
      auto f = async::block_on(stream->next());
      if (!f) break;
      heard = carries_tone(*f);
    }
    if (!heard) {
      state.SkipWithError("the tone never came");
      return;
    }
    phases.heard.push_back(ms_since(t0));
    // The newcomer's own microphone: published once its sender is negotiated and sending.
    auto device = PlatformAudio::acquire();
    if (!device.ok()) {
      state.SkipWithError("no audio device");
      return;
    }
    // As the engine publishes it: muted until published, with DTX and RED.
    auto track = LocalAudioTrack::create_audio_track("microphone", *device);
    track->mute();
    TrackPublishOptions options;
    options.source = TrackSource::Microphone;
    options.dtx = true;
    options.red = true;
    options.simulcast = true;
    auto pub = async::block_on(room->local_participant()->publish_track(track, options));
    if (!pub.ok()) {
      state.SkipWithError("the publication failed");
      return;
    }
    phases.published.push_back(ms_since(t0));
    stream.reset();
    (void)async::block_on(room->close());
  }
  report(state, phases);
  state.counters["first_joined_ms"] = speaker.first_joined_ms;
  state.counters["first_published_ms"] = speaker.first_published_ms;
}
BENCHMARK(BM_JoinUntilHeard)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
