#include "engine_peer.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "webrtc/audio_device.h"
#include "webrtc/environment.h"
#include "webrtc/jsep.h"
#include "webrtc/media_stream_interface.h"
#include "webrtc/peer_connection_interface.h"
#include "webrtc/thread.h"
#include "webrtc/video_codec.h"
#include "webrtc/yuv_buffers.h"

namespace webrtc::tools {

std::int64_t SteadyMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string OneLine(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

std::string FromOneLine(const std::string& line) {
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\\' || i + 1 == line.size()) {
      out += line[i];
      continue;
    }
    char c = line[++i];
    out += c == 'n' ? '\n' : c == 'r' ? '\r' : c;
  }
  return out;
}

std::vector<RtpEncodingParameters> ThreeLayers(int track_bitrate_bps) {
  std::vector<RtpEncodingParameters> layers(3);
  const char* rids[] = {"q", "h", "f"};
  const double scales[] = {4, 2, 1};
  // The lower layers get 9 and 26 % of the top one's rate; the three together stay within the
  // track's maximum.
  const double shares[] = {0.09, 0.26, 1.0};
  const double sum = shares[0] + shares[1] + shares[2];
  for (int i = 0; i < 3; ++i) {
    layers[i].rid = rids[i];
    layers[i].scale_resolution_down_by = scales[i];
    layers[i].max_bitrate_bps = int(track_bitrate_bps * shares[i] / sum);
    layers[i].max_framerate = 30;
  }
  return layers;
}

namespace {

using Clock = std::chrono::steady_clock;

int Peak(const std::int16_t* s, std::size_t n) {
  int peak = 0;
  for (std::size_t i = 0; i < n; ++i) peak = std::max(peak, std::abs(int(s[i])));
  return peak;
}

// Calls `tick` every period of real time on a thread of its own, catching up after a late wake
// so that the rate holds on a loaded machine. Stop waits for the thread.
class Ticker {
 public:
  ~Ticker() { Stop(); }
  // `tick` is told how late it runs: ticks missed while the process was held up all run at once.
  void Start(std::chrono::microseconds period, std::function<void(Clock::duration late)> tick) {
    if (thread_.joinable()) return;
    thread_ = std::thread([this, period, tick = std::move(tick)] {
      auto next = Clock::now();
      std::unique_lock lock(lock_);
      while (!stop_) {
        next += period;
        wake_.wait_until(lock, next, [&] { return stop_; });
        if (stop_) break;
        lock.unlock();
        tick(Clock::now() - next);
        lock.lock();
      }
    });
  }
  void Stop() {
    {
      std::lock_guard lock(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

// A microphone and a speaker in one: every 10 ms of real time it hands a block of the voice to
// the library and pulls a block to play, on its ticker's thread.
class SyntheticDevice : public AudioDeviceModule {
 public:
  static constexpr int kRate = 48000;
  static constexpr int kFrames = kRate / 100;

  SyntheticDevice(tools::Voice voice, PeerCallbacks* callbacks) : voice_(voice), callbacks_(callbacks) {}
  ~SyntheticDevice() override { Stop(); }
  void Stop() { ticker_.Stop(); }

  std::int32_t RegisterAudioCallback(AudioTransport* transport) override {
    std::lock_guard lock(transport_lock_);
    transport_ = transport;
    return 0;
  }
  std::int32_t Init() override {
    ticker_.Start(std::chrono::milliseconds(10), [this](Clock::duration late) { Tick(late); });
    return 0;
  }
  bool Initialized() const override { return true; }
  std::int32_t Terminate() override { return 0; }
  std::int32_t InitPlayout() override { return 0; }
  bool PlayoutIsInitialized() const override { return true; }
  std::int32_t StartPlayout() override { return playing_ = true, 0; }
  std::int32_t StopPlayout() override { return playing_ = false, 0; }
  bool Playing() const override { return playing_; }
  std::int32_t InitRecording() override { return 0; }
  bool RecordingIsInitialized() const override { return true; }
  std::int32_t StartRecording() override { return recording_ = true, 0; }
  std::int32_t StopRecording() override { return recording_ = false, 0; }
  bool Recording() const override { return recording_; }
  std::int16_t PlayoutDevices() override { return 1; }
  std::int16_t RecordingDevices() override { return 1; }

 private:
  // A sound card holds this much of what it plays: a late program refills it in a burst, but
  // time it missed beyond that is an underrun, played as nothing, and never asked for again.
  static constexpr auto kPlayoutBuffer = std::chrono::milliseconds(20);

  // The ticker's thread. The microphone's blocks all come, however late: the card keeps them.
  void Tick(Clock::duration late) {
    std::lock_guard lock(transport_lock_);
    if (!transport_) return;
    if (recording_) {
      Speak(sample_, mic_);
      sample_ += kFrames;
      std::uint32_t level = 0;
      transport_->RecordedDataIsAvailable(mic_.data(), kFrames, 2, 1, kRate, 0, 0, 0, false,
                                          level);
      if (callbacks_->on_captured)
        callbacks_->on_captured(Peak(mic_.data(), kFrames), SteadyMicros());
    }
    // Pulling the missed blocks at once would take them from the jitter buffer faster than the
    // network brings them, and a stall of this process would read as concealment.
    if (playing_ && late <= kPlayoutBuffer) {
      std::size_t out = 0;
      std::int64_t elapsed = 0, ntp = 0;
      transport_->NeedMorePlayData(kFrames, 4, 2, kRate, speaker_.data(), out, &elapsed, &ntp);
      if (callbacks_->on_played)
        callbacks_->on_played(Peak(speaker_.data(), speaker_.size()), SteadyMicros());
    }
  }

  void Speak(std::int64_t at, std::vector<std::int16_t>& block) const {
    constexpr double kTwoPi = 6.283185307179586;
    for (int i = 0; i < kFrames; ++i) {
      double t = double(at + i) / kRate;
      double v = 0;
      switch (voice_) {
        case Voice::kSilence:
          break;
        case Voice::kBursts:
          if (std::fmod(t, 0.5) < 0.1) v = 0.5 * std::sin(kTwoPi * 440 * t);
          break;
        case Voice::kSpeech: {
          // A voice gliding between 120 and 160 Hz with a few harmonics, its loudness moving at
          // four syllables a second. The phase is the pitch's integral: sin(2π·pitch(t)·t) would
          // sweep through 0 Hz more often as t grows, and those stretches are filtered to nothing.
          double loud = 0.35 + 0.25 * std::sin(kTwoPi * 4 * t);
          double phase = kTwoPi * 140 * t - 20 / 0.7 * std::cos(kTwoPi * 0.7 * t);
          v = loud * (0.6 * std::sin(phase) + 0.3 * std::sin(2 * phase) + 0.1 * std::sin(3 * phase));
          break;
        }
      }
      block[std::size_t(i)] = std::int16_t(v * 32767);
    }
  }

  const tools::Voice voice_;
  PeerCallbacks* callbacks_;
  std::mutex transport_lock_;
  AudioTransport* transport_ = nullptr;  // guarded by transport_lock_
  std::atomic<bool> playing_{false}, recording_{false};
  // The ticker's thread.
  std::vector<std::int16_t> mic_ = std::vector<std::int16_t>(kFrames);
  std::vector<std::int16_t> speaker_ = std::vector<std::int16_t>(kFrames * 2);
  std::int64_t sample_ = 0;
  Ticker ticker_;
};

// A camera: a moving picture at the frame rate, stamped with the steady clock, from its ticker's
// thread.
class SyntheticCamera : public AdaptedVideoTrackSource {
 public:
  SyntheticCamera(int width, int height, int fps) : width_(width), height_(height), fps_(fps) {}
  ~SyntheticCamera() override { Stop(); }

  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  bool is_screencast() const override { return false; }
  std::optional<bool> needs_denoising() const override { return false; }

  void Start() {
    ticker_.Start(std::chrono::microseconds(1'000'000 / fps_), [this](Clock::duration) {
      auto buffer = I420Buffer::Create(width_, height_);
      Paint(*buffer, n_++);
      OnFrame(VideoFrame::Builder()
                  .set_video_frame_buffer(buffer)
                  .set_timestamp_us(SteadyMicros())
                  .build());
    });
  }
  void Stop() { ticker_.Stop(); }

 private:
  // Gradients that drift and a bright square that crosses the picture: motion a codec must code.
  void Paint(I420Buffer& b, int n) const {
    for (int y = 0; y < height_; ++y) {
      std::uint8_t* row = b.MutableDataY() + y * b.StrideY();
      for (int x = 0; x < width_; ++x) row[x] = std::uint8_t((x + y + 2 * n) & 0xff);
    }
    int side = height_ / 4, left = (n * 4) % std::max(1, width_ - side), top = height_ / 3;
    for (int y = top; y < top + side; ++y)
      for (int x = left; x < left + side; ++x) b.MutableDataY()[y * b.StrideY() + x] = 235;
    for (int y = 0; y < (height_ + 1) / 2; ++y) {
      for (int x = 0; x < (width_ + 1) / 2; ++x) {
        b.MutableDataU()[y * b.StrideU() + x] = std::uint8_t(128 + ((x + n) & 31) - 16);
        b.MutableDataV()[y * b.StrideV() + x] = std::uint8_t(128 + ((y - n) & 31) - 16);
      }
    }
  }

  const int width_, height_, fps_;
  int n_ = 0;  // the ticker's thread
  Ticker ticker_;
};

template <class F>
class DescriptionDone : public CreateSessionDescriptionObserver {
 public:
  explicit DescriptionDone(F f) : f_(std::move(f)) {}
  void OnSuccess(SessionDescriptionInterface* desc) override {
    f_(std::unique_ptr<SessionDescriptionInterface>(desc));
  }
  void OnFailure(RTCError error) override {
    std::fprintf(stderr, "description failed: %s\n", error.message());
  }

 private:
  F f_;
};

class LocalSet : public SetLocalDescriptionObserverInterface {
 public:
  void OnSetLocalDescriptionComplete(RTCError error) override {
    if (!error.ok()) std::fprintf(stderr, "set local failed: %s\n", error.message());
  }
};

template <class F>
class RemoteSet : public SetRemoteDescriptionObserverInterface {
 public:
  explicit RemoteSet(F f) : f_(std::move(f)) {}
  void OnSetRemoteDescriptionComplete(RTCError error) override {
    if (!error.ok()) {
      std::fprintf(stderr, "set remote failed: %s\n", error.message());
      return;
    }
    f_();
  }

 private:
  F f_;
};

const char* StateName(PeerConnectionInterface::PeerConnectionState s) {
  using S = PeerConnectionInterface::PeerConnectionState;
  switch (s) {
    case S::kNew: return "new";
    case S::kConnecting: return "connecting";
    case S::kConnected: return "connected";
    case S::kDisconnected: return "disconnected";
    case S::kFailed: return "failed";
    case S::kClosed: return "closed";
  }
  return "?";
}

}  // namespace

struct EnginePeer::Impl : public PeerConnectionObserver,
                          public DataChannelObserver,
                          public VideoSinkInterface<VideoFrame> {
  PeerOptions options;
  PeerCallbacks callbacks;
  std::unique_ptr<Thread> network, worker, signaling;
  scoped_refptr<SyntheticDevice> device;
  scoped_refptr<SyntheticCamera> camera;
  scoped_refptr<PeerConnectionFactoryInterface> factory;
  scoped_refptr<PeerConnectionInterface> pc;
  std::mutex lock;  // guards the channels and remote_video
  scoped_refptr<DataChannelInterface> channel;
  std::vector<scoped_refptr<DataChannelInterface>> remote_channels;
  scoped_refptr<VideoTrackInterface> remote_video;

  // Signalling thread.
  void OnConnectionChange(PeerConnectionInterface::PeerConnectionState s) override {
    if (callbacks.on_state) callbacks.on_state(StateName(s));
  }
  void OnIceCandidate(const IceCandidateInterface* c) override {
    std::string line;
    c->ToString(&line);
    if (callbacks.on_candidate) callbacks.on_candidate(c->sdp_mid(), c->sdp_mline_index(), line);
  }
  // The other side's channel: its messages arrive here, ours go out on our own.
  void OnDataChannel(scoped_refptr<DataChannelInterface> c) override {
    {
      std::lock_guard l(lock);
      remote_channels.push_back(c);
    }
    c->RegisterObserver(this);
  }
  void OnTrack(scoped_refptr<RtpTransceiverInterface> t) override {
    if (t->media_type() != MediaType::VIDEO) return;
    auto track = t->receiver()->track();
    if (!track) return;
    scoped_refptr<VideoTrackInterface> video(static_cast<VideoTrackInterface*>(track.get()));
    {
      std::lock_guard l(lock);
      if (remote_video) return;
      remote_video = video;
    }
    video->AddOrUpdateSink(this, VideoSinkWants());
  }
  // Data channel observer.
  void OnStateChange() override {
    std::lock_guard l(lock);
    if (channel && channel->state() == DataChannelInterface::kOpen && !told_open) {
      told_open = true;
      if (callbacks.on_channel_open) callbacks.on_channel_open();
    }
  }
  void OnMessage(const DataBuffer& buffer) override {
    if (callbacks.on_message)
      callbacks.on_message(std::string(buffer.data.begin(), buffer.data.end()));
  }
  // Remote frames, on the network thread.
  void OnFrame(const VideoFrame& frame) override {
    if (!callbacks.on_frame) return;
    std::int64_t now = SteadyMicros();
    // The sender stamped the RTP time from its steady clock; put back the high bits from ours.
    std::uint64_t now_ticks = std::uint64_t(now) * 90 / 1000;
    std::uint32_t behind = std::uint32_t(now_ticks) - frame.rtp_timestamp();
    std::int64_t capture = std::int64_t((now_ticks - behind) * 1000 / 90);
    callbacks.on_frame(frame.width(), frame.height(), capture, now);
  }
  bool told_open = false;
};

EnginePeer::EnginePeer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<EnginePeer> EnginePeer::Create(PeerOptions options, PeerCallbacks callbacks) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->callbacks = std::move(callbacks);
  Impl& d = *impl;
  d.network = Thread::CreateWithSocketServer();
  d.worker = Thread::Create();
  d.signaling = Thread::Create();
  d.network->SetName("network", nullptr);
  d.worker->SetName("worker", nullptr);
  d.signaling->SetName("signaling", nullptr);
  d.network->Start();
  d.worker->Start();
  d.signaling->Start();
  InitializeSSL();
  d.device = make_ref_counted<SyntheticDevice>(d.options.voice, &d.callbacks);

  PeerConnectionFactoryDependencies deps;
  deps.network_thread = d.network.get();
  deps.worker_thread = d.worker.get();
  deps.signaling_thread = d.signaling.get();
  deps.env = EnvironmentFactory().Create();
  deps.audio_device = d.device;
  // The library's software encoders; without a decoder factory it decodes with its own.
  deps.video_encoder_factory = CreateBuiltinSoftwareVideoEncoderFactory();
  d.factory = CreateModularPeerConnectionFactory(std::move(deps));
  if (!d.factory) {
    std::fprintf(stderr, "no factory\n");
    return nullptr;
  }
  auto pc = d.factory->CreatePeerConnectionOrError({}, PeerConnectionDependencies(&d));
  if (!pc.ok()) {
    std::fprintf(stderr, "no peer connection: %s\n", pc.error().message());
    return nullptr;
  }
  d.pc = pc.value();

  RtpTransceiverInit init;
  init.stream_ids = {"call"};
  if (d.options.audio) {
    auto source = d.factory->CreateAudioSource({});
    auto track = d.factory->CreateAudioTrack("voice", source.get());
    auto t = d.pc->AddTransceiver(track, init);
    if (!t.ok()) return nullptr;
    if (d.options.red) {
      // RED first, wrapping the codec after it.
      auto caps = d.factory->GetRtpSenderCapabilities(MediaType::AUDIO).codecs;
      std::stable_partition(caps.begin(), caps.end(),
                            [](const RtpCodecCapability& c) { return c.name == "red"; });
      t.value()->SetCodecPreferences(caps);
    }
  }
  if (d.options.video) {
    d.camera = make_ref_counted<SyntheticCamera>(d.options.width, d.options.height, d.options.fps);
    auto track = d.factory->CreateVideoTrack(d.camera, "camera");
    RtpTransceiverInit video = init;
    video.send_encodings = d.options.layers;
    auto t = d.pc->AddTransceiver(track, video);
    if (!t.ok()) {
      std::fprintf(stderr, "no video: %s\n", t.error().message());
      return nullptr;
    }
    // The preferred codec first, the others after it.
    auto caps = d.factory->GetRtpSenderCapabilities(MediaType::VIDEO).codecs;
    std::stable_partition(caps.begin(), caps.end(),
                          [&](const RtpCodecCapability& c) { return c.name == d.options.video_codec; });
    t.value()->SetCodecPreferences(caps);
    d.camera->Start();
  }
  if (d.options.data) {
    DataChannelInit config;
    config.reliable = true;
    config.ordered = true;
    auto channel = d.pc->CreateDataChannelOrError("chat", &config);
    if (!channel.ok()) return nullptr;
    {
      std::lock_guard l(d.lock);
      d.channel = channel.value();
    }
    // Outside our lock: the channel calls its observer holding a lock of its own.
    channel.value()->RegisterObserver(&d);
    d.OnStateChange();  // it may have opened before anyone listened
  }
  return std::unique_ptr<EnginePeer>(new EnginePeer(std::move(impl)));
}

EnginePeer::~EnginePeer() {
  Impl& d = *impl_;
  if (d.camera) d.camera->Stop();
  d.device->Stop();
  // Unregistered outside our lock: a channel delivering holds its own lock and then takes ours.
  std::vector<scoped_refptr<DataChannelInterface>> channels;
  scoped_refptr<VideoTrackInterface> video;
  {
    std::lock_guard l(d.lock);
    channels = d.remote_channels;
    if (d.channel) channels.push_back(d.channel);
    video = d.remote_video;
  }
  for (auto& c : channels) c->UnregisterObserver();
  if (video) video->RemoveSink(&d);
  d.pc->Close();
  d.pc = nullptr;
  d.factory = nullptr;
  d.signaling->Stop();
  d.worker->Stop();
  d.network->Stop();
}

void EnginePeer::Offer() {
  Impl& d = *impl_;
  auto done = [&d](std::unique_ptr<SessionDescriptionInterface> desc) {
    std::string text;
    desc->ToString(&text);
    d.pc->SetLocalDescription(std::move(desc), make_ref_counted<LocalSet>());
    if (d.callbacks.on_description) d.callbacks.on_description("offer", text);
  };
  auto observer = make_ref_counted<DescriptionDone<decltype(done)>>(done);
  d.pc->CreateOffer(observer.get(), {});
}

bool EnginePeer::SetRemote(const std::string& type, const std::string& sdp) {
  Impl& d = *impl_;
  bool offer = type == "offer";
  SdpParseError error;
  auto desc = CreateSessionDescription(offer ? SdpType::kOffer : SdpType::kAnswer, sdp, &error);
  if (!desc) return false;
  auto answered = [&d, offer] {
    if (!offer) return;
    auto done = [&d](std::unique_ptr<SessionDescriptionInterface> desc) {
      std::string text;
      desc->ToString(&text);
      d.pc->SetLocalDescription(std::move(desc), make_ref_counted<LocalSet>());
      if (d.callbacks.on_description) d.callbacks.on_description("answer", text);
    };
    auto observer = make_ref_counted<DescriptionDone<decltype(done)>>(done);
    d.pc->CreateAnswer(observer.get(), {});
  };
  d.pc->SetRemoteDescription(std::move(desc),
                             make_ref_counted<RemoteSet<decltype(answered)>>(answered));
  return true;
}

bool EnginePeer::AddCandidate(const std::string& mid, int index, const std::string& line) {
  SdpParseError error;
  auto c = CreateIceCandidate(mid, index, line, &error);
  if (!c) return false;
  impl_->pc->AddIceCandidate(std::move(c), [](RTCError e) {
    if (!e.ok()) std::fprintf(stderr, "candidate refused: %s\n", e.message());
  });
  return true;
}

bool EnginePeer::Send(const std::string& text) {
  scoped_refptr<DataChannelInterface> c;
  {
    std::lock_guard l(impl_->lock);
    c = impl_->channel;
  }
  if (!c || c->state() != DataChannelInterface::kOpen) return false;
  return c->Send(DataBuffer(std::vector<std::uint8_t>(text.begin(), text.end()), false));
}

namespace {
class StatsDone : public RTCStatsCollectorCallback {
 public:
  void OnStatsDelivered(const scoped_refptr<const RTCStatsReport>& report) override {
    json.set_value(report->ToJson());
  }
  std::promise<std::string> json;
};
}  // namespace

std::string EnginePeer::Stats() {
  auto done = make_ref_counted<StatsDone>();
  auto json = done->json.get_future();
  impl_->pc->GetStats(done.get());
  return json.get();
}

int EnginePeer::port() { return control::port_of(impl_->pc.get()); }

}  // namespace webrtc::tools
