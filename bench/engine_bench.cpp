// The engine end to end on loopback, two peers in one process over real UDP with DTLS-SRTP:
// bits per second on the wire for a 720p30 camera in three layers and for speech (and silence),
// capture-to-sink latency of audio and video, and the packets per second one transport sends
// and receives. Calls run in real time; the machine may be shared, so CPU time is reported too.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "engine_peer.h"
#include "net_test_support.h"
#include "webrtc/net/transport.h"

namespace {

using webrtc::tools::EnginePeer;
using webrtc::tools::PeerCallbacks;
using webrtc::tools::PeerOptions;
using Micros = std::int64_t;

// What the callee saw, guarded by `lock`.
struct Seen {
  std::mutex lock;
  std::condition_variable cv;
  bool connected = false;
  std::vector<Micros> frame_delays;
  // Onsets of the bursts: when a loud block followed a quiet one, captured and played.
  std::deque<Micros> captured_onsets;
  std::vector<Micros> audio_delays;
  int last_captured_peak = 0, last_played_peak = 0;
};

// Two peers in a call: the caller sends, the callee receives (and sends nothing but feedback).
class Call {
 public:
  Call(PeerOptions sender, Seen& seen) {
    PeerCallbacks a, b;
    // The offer asks for DTX, as the publish options do.
    a.on_description = [this](auto& type, std::string sdp) {
      auto at = sdp.find("a=fmtp:111 ");
      if (at != std::string::npos) sdp.insert(sdp.find_first_of("\r\n", at), ";usedtx=1");
      callee_->SetRemote(type, sdp);
    };
    a.on_candidate = [this](auto& mid, int i, auto& line) { callee_->AddCandidate(mid, i, line); };
    b.on_description = [this](auto& type, auto& sdp) { caller_->SetRemote(type, sdp); };
    b.on_candidate = [this](auto& mid, int i, auto& line) { caller_->AddCandidate(mid, i, line); };
    b.on_state = [&seen](const std::string& s) {
      std::lock_guard l(seen.lock);
      if (s == "connected") seen.connected = true;
      seen.cv.notify_all();
    };
    a.on_captured = [&seen](int peak, Micros now) {
      std::lock_guard l(seen.lock);
      if (peak > 300 && seen.last_captured_peak <= 300) seen.captured_onsets.push_back(now);
      seen.last_captured_peak = peak;
    };
    b.on_played = [&seen](int peak, Micros now) {
      std::lock_guard l(seen.lock);
      if (peak > 300 && seen.last_played_peak <= 300 && !seen.captured_onsets.empty()) {
        // The first onset still waiting that was captured before this play.
        while (seen.captured_onsets.size() > 1 && now - seen.captured_onsets[1] > 0 &&
               now - seen.captured_onsets.front() > 400'000)
          seen.captured_onsets.pop_front();
        seen.audio_delays.push_back(now - seen.captured_onsets.front());
        seen.captured_onsets.pop_front();
      }
      seen.last_played_peak = peak;
    };
    b.on_frame = [&seen](int, int, Micros captured, Micros now) {
      std::lock_guard l(seen.lock);
      if (seen.frame_delays.size() < 100'000) seen.frame_delays.push_back(now - captured);
    };
    PeerOptions receiver = sender;
    receiver.video = false;
    receiver.voice = webrtc::tools::Voice::kSilence;
    receiver.audio = false;
    caller_ = EnginePeer::Create(sender, std::move(a));
    callee_ = EnginePeer::Create(receiver, std::move(b));
    caller_->Offer();
    std::unique_lock l(seen.lock);
    seen.cv.wait_for(l, std::chrono::seconds(20), [&] { return seen.connected; });
  }
  EnginePeer& caller() { return *caller_; }

 private:
  std::unique_ptr<EnginePeer> caller_, callee_;
};

std::int64_t BytesSent(EnginePeer& peer) {
  auto report = nlohmann::json::parse(peer.Stats(), nullptr, false);
  if (!report.is_array()) return 0;
  for (const auto& s : report)
    if (s.value("type", "") == "transport") return s.value("bytesSent", std::int64_t{0});
  return 0;
}

double Percentile(std::vector<Micros> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return double(v[std::min(v.size() - 1, std::size_t(p * double(v.size())))]) / 1000.0;
}

// Runs the call for a warm-up, then measures the wire over `seconds`.
void RunCall(benchmark::State& state, PeerOptions options, double seconds) {
  for (auto _ : state) {
    Seen seen;
    Call call(options, seen);
    std::this_thread::sleep_for(std::chrono::seconds(2));  // encoders and buffers settle
    {
      std::lock_guard l(seen.lock);
      seen.frame_delays.clear();
      seen.audio_delays.clear();
    }
    auto start = std::chrono::steady_clock::now();
    std::int64_t before = BytesSent(call.caller());
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    std::int64_t after = BytesSent(call.caller());
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::lock_guard l(seen.lock);
    state.counters["wire_kbit_per_s"] = double(after - before) * 8 / elapsed / 1000;
    if (!seen.frame_delays.empty()) {
      state.counters["video_p50_ms"] = Percentile(seen.frame_delays, 0.5);
      state.counters["video_p99_ms"] = Percentile(seen.frame_delays, 0.99);
      state.counters["frames_per_s"] = double(seen.frame_delays.size()) / elapsed;
    }
    if (!seen.audio_delays.empty()) {
      state.counters["audio_p50_ms"] = Percentile(seen.audio_delays, 0.5);
      state.counters["audio_p99_ms"] = Percentile(seen.audio_delays, 0.99);
      state.counters["audio_onsets"] = double(seen.audio_delays.size());
    }
  }
}

// A 720p30 camera in three layers at a quarter, half and full size, sharing the publish
// options' 1.7 Mbit/s (the top layer at 1.26 Mbit/s, the others at 9 % and 26 % of that).
void BM_Camera720pThreeLayers(benchmark::State& state, const char* codec, int track_bps) {
  PeerOptions o;
  o.audio = false;
  o.data = false;
  o.width = 1280;
  o.height = 720;
  o.fps = 30;
  o.video_codec = codec;
  o.layers = webrtc::tools::ThreeLayers(track_bps);
  RunCall(state, o, 8);
}
BENCHMARK_CAPTURE(BM_Camera720pThreeLayers, H264, "H264", 1'700'000)
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_Camera720pThreeLayers, VP8, "VP8", 1'700'000)
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime()->MeasureProcessCPUTime();
// The same with the 1.7 Mbit/s on the top layer alone and the lower layers on top of it.
BENCHMARK_CAPTURE(BM_Camera720pThreeLayers, H264_top, "H264", 2'295'000)
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime()->MeasureProcessCPUTime();

void BM_Voice(benchmark::State& state, webrtc::tools::Voice voice, bool red = false) {
  PeerOptions o;
  o.video = false;
  o.data = false;
  o.voice = voice;
  o.red = red;
  RunCall(state, o, 10);
}
BENCHMARK_CAPTURE(BM_Voice, Speech, webrtc::tools::Voice::kSpeech)
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime()->MeasureProcessCPUTime();
// In RED, each packet carrying the frame before it again.
BENCHMARK_CAPTURE(BM_Voice, SpeechRed, webrtc::tools::Voice::kSpeech, true)
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_Voice, SilenceRed, webrtc::tools::Voice::kSilence, true)
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_Voice, Silence, webrtc::tools::Voice::kSilence)
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime()->MeasureProcessCPUTime();
// Bursts of tone: the delay from a burst's capture to its first loud block at the speaker.
BENCHMARK_CAPTURE(BM_Voice, BurstLatency, webrtc::tools::Voice::kBursts)
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime()->MeasureProcessCPUTime();

// Packets one transport pair moves: 1,200-byte SRTP packets from one socket to the other over
// loopback, a batch at a time; per second of real time and per second of the process's CPU.
void BM_TransportPackets(benchmark::State& state) {
  using namespace webrtc::net;
  testing::Events events;
  testing::ThreadQueue qa, qb;
  std::size_t received = 0;
  std::unique_ptr<DtlsSrtpTransport> a, b;
  bool a_up = false, b_up = false;
  auto make = [&](testing::ThreadQueue& q, std::unique_ptr<DtlsSrtpTransport>& t, bool ctl,
                  bool& up, bool count) {
    auto cert = Certificate::Generate();
    TransportConfig config;
    config.ice_controlling = ctl;
    q.Call([&] {
      DtlsSrtpTransport::Callbacks cb;
      if (count) cb.on_rtp = [&](std::span<const std::uint8_t>) { events.Update([&] { ++received; }); };
      cb.on_state = [&](TransportState s) {
        events.Update([&] { up = s == TransportState::kConnected; });
      };
      t = std::move(*DtlsSrtpTransport::Create(&q, *cert, config, std::move(cb)));
    });
  };
  make(qa, a, true, a_up, false);
  make(qb, b, false, b_up, true);
  auto [ai, af, aa] = qa.Call([&] {
    return std::tuple(a->local_credentials(), a->certificate().fingerprint(), a->local_address());
  });
  auto [bi, bf, ba] = qb.Call([&] {
    return std::tuple(b->local_credentials(), b->certificate().fingerprint(), b->local_address());
  });
  qb.Call([&] {
    b->SetRemoteParameters(ai, DtlsRole::kClient, af);
    b->AddRemoteCandidate(aa);
  });
  qa.Call([&] {
    a->SetRemoteParameters(bi, DtlsRole::kServer, bf);
    a->AddRemoteCandidate(ba);
  });
  if (!events.Wait([&] { return a_up && b_up; })) {
    state.SkipWithError("no connection");
    return;
  }
  std::vector<std::uint8_t> packet(1200, 0xab);
  packet[0] = 0x80;
  packet[1] = 96;
  std::uint16_t seq = 0;
  std::size_t sent = 0;
  constexpr int kBatch = 64;
  auto cpu_seconds = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
  };
  const double cpu_start = cpu_seconds();
  for (auto _ : state) {
    qa.Call([&] {
      for (int i = 0; i < kBatch; ++i) {
        ++seq;
        packet[2] = std::uint8_t(seq >> 8);
        packet[3] = std::uint8_t(seq);
        a->SendRtp(packet);
      }
    });
    sent += kBatch;
    // A packet lost in the kernel is not waited for beyond the bound.
    events.Wait([&] { return received >= sent; }, std::chrono::milliseconds(200));
    std::lock_guard l(events.mutex());
    sent = received;
  }
  state.SetItemsProcessed(std::int64_t(received));
  // Both ends are in this process: one packet sent plus one received per CPU second spent.
  state.counters["packets_per_cpu_s"] = double(received) / (cpu_seconds() - cpu_start);
  qa.Call([&] { a.reset(); });
  qb.Call([&] { b.reset(); });
}
BENCHMARK(BM_TransportPackets)->UseRealTime()->MeasureProcessCPUTime()->MinTime(3);

}  // namespace
