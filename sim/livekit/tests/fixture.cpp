/*
 * Runs the in-process server and its clients for the room tests, and makes and measures the audio
 * they send. SetUp builds the runtime and starts a server; join adds clients to clients_, which
 * owns them until a restart or TearDown closes their rooms and then lets the server go. Tokens and
 * server share kSecret, which is why joins are accepted. Audio is checked by speaking a sine
 * through a client's device and measuring that frequency in the frames a listener receives. Waits
 * for events, notices and frames are bounded by kPatience.
 */
#include "fixture.h"

#include <cmath>
#include <cstdlib>

#include "base/log.h"

namespace livekit_test {

namespace async = base::async;
using sim::livekit::MediaServer;

std::string token_for(const std::string& identity, const std::string& room,
                      std::chrono::seconds ttl) {
  return sim::livekit::mint_token(kSecret, room, identity, "Name of " + identity, ttl);
}

std::vector<int16_t> pattern_block(int seed) {
  std::vector<int16_t> b(livekit::kBlockSamples);
  for (size_t i = 0; i < b.size(); ++i) {
    // For seeds from zero up the values lie in -10000..9999: seed 1 starts at 977 - 10000 = -9023,
    // and the next sample is 31 higher.
    b[i] = static_cast<int16_t>((seed * 977 + static_cast<int>(i) * 31) % 20000 - 10000);
  }
  return b;
}

std::vector<int16_t> tone_block(double hz, int index, double amplitude) {
  std::vector<int16_t> b(livekit::kBlockSamples);
  for (size_t i = 0; i < b.size(); ++i) {
    // Time counts from block 0, so the phase carries over between blocks: with 480 samples a
    // block, block 1 starts at 480 / 48000 = 0.01 s.
    double t = double(size_t(index) * b.size() + i) / 48000.0;
    // The amplitude must not exceed 1, or the peaks no longer fit in 16 bits; 0.4 peaks near
    // 13107.
    b[i] = static_cast<int16_t>(std::lround(amplitude * 32767 * std::sin(2 * M_PI * hz * t)));
  }
  return b;
}

double amplitude_at(const std::vector<int16_t>& samples, double hz, uint32_t rate) {
  // Goertzel's single-bin transform, scaled so that a full-scale sine reads 1.
  const double w = 2 * M_PI * hz / rate;
  const double c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (int16_t x : samples) {
    double s0 = x / 32768.0 + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  double power = s1 * s1 + s2 * s2 - c * s1 * s2;
  // A sine of amplitude A over N samples gives a magnitude of A * N / 2, hence the factor 2 / N:
  // 0.4 over 480 samples gives 96, and 2 * 96 / 480 is 0.4 again. Rounding can push the power just
  // below zero, which the square root must not see.
  return samples.empty() ? 0 : 2 * std::sqrt(std::max(0.0, power)) / double(samples.size());
}

void speak_tone(Client& c, double hz, int blocks, double amplitude) {
  // The client must come from join_with_mic, which sets audio. Block numbers restart at 0 on each
  // call, so two calls do not form one continuous wave.
  for (int i = 0; i < blocks; ++i) c.audio->push_capture(tone_block(hz, i, amplitude));
  c.audio->capture_blocks(size_t(blocks));
}

std::optional<livekit::AudioFrame> hear_within(livekit::NativeAudioStream& stream) {
  auto f = base::async::block_on(base::async::timeout(kPatience, stream.next()));
  if (!f) return std::nullopt;
  return *f;
}

std::vector<livekit::AudioFrame> frames_until_tone(livekit::NativeAudioStream& stream, double hz,
                                                   int limit) {
  std::vector<livekit::AudioFrame> out;
  for (int i = 0; i < limit; ++i) {
    auto f = hear_within(stream);
    // Frames already taken are thrown away, so an empty result can only mean the tone was not
    // heard. The patience applies to each frame, not to the whole search.
    if (!f) return {};
    out.push_back(std::move(*f));
    if (carries(out.back().data, hz)) return out;
  }
  return {};
}

std::vector<std::vector<livekit::AudioFrame>> speak_until_heard(
    Client& speaker, const std::vector<livekit::NativeAudioStream*>& streams, double hz) {
  std::vector<std::vector<livekit::AudioFrame>> heard(streams.size());
  for (int attempt = 0; attempt < 5; ++attempt) {
    speak_tone(speaker, hz, 5);
    bool all = true;
    for (std::size_t i = 0; i < streams.size(); ++i) {
      // A stream that has heard the tone is not read again, so it keeps the frames of its first
      // success. One that gets no frames at all costs kPatience per attempt, 50 s over the five.
      if (heard[i].empty()) heard[i] = frames_until_tone(*streams[i], hz);
      all = all && !heard[i].empty();
    }
    if (all) break;
  }
  return heard;
}

void LiveKitTest::SetUp() {
  // SPDLOG_LEVEL=info prints the client's and server's lines, to read a failure by.
  if (std::getenv("SPDLOG_LEVEL")) (void)base::log::init({});
  auto rt = async::Runtime::build({.name = "livekit-test", .workers = 2});
  // A fatal failure during SetUp makes gtest skip the test body, so tests can use the runtime and
  // server without checking them.
  ASSERT_TRUE(rt.ok());
  rt_ = std::move(*rt);
  restart_server(MediaServer::Options{});
}

void LiveKitTest::restart_server(MediaServer::Options options) {
  for (auto& c : clients_) (void)async::block_on(c->room->close());
  // References returned by join dangle from here on; a test must join its clients again after a
  // restart.
  clients_.clear();
  server_.reset();
  options.secret = kSecret;
  auto s = MediaServer::start(std::move(options));
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  server_ = std::move(*s);
  // Watching starts before any client can join the new server, so notices of those joins are not
  // missed. Unread notices of the old server are gone.
  notices_ = server_->watch();
}

void LiveKitTest::TearDown() {
  for (auto& c : clients_) {
    // join keeps a client even when its connection failed, and such a client has no room.
    if (c->room) (void)async::block_on(c->room->close());
  }
  clients_.clear();
  server_.reset();
  rt_.reset();
  // The hook is set through a free function and does not go away with the fixture, so it would
  // otherwise carry over into the next test.
  livekit::set_capture_hook(nullptr, nullptr);
}

base::Result<livekit::Room::Connection> LiveKitTest::try_join(const std::string& url,
                                                             const std::string& token,
                                                             livekit::RoomOptions options) {
  // A refused connection comes back as an error without failing the test, so refusals can be
  // tested through this method.
  return run(livekit::Room::connect(url, token, std::move(options)));
}

Client& LiveKitTest::join(const std::string& identity, livekit::RoomOptions options) {
  auto c = std::make_unique<Client>();
  c->identity = identity;
  auto r = try_join(server_->url(), token_for(identity), std::move(options));
  EXPECT_TRUE(r.ok()) << identity << " could not join: " << r.error().to_string();
  if (r.ok()) {
    c->room = std::move(r->first);
    c->events = std::move(r->second);
  }
  // Stored even after a failed join, so that the reference is valid. Each client has its own
  // allocation, so later joins do not move the earlier ones.
  clients_.push_back(std::move(c));
  return *clients_.back();
}

Client& LiveKitTest::join_with_mic(const std::string& identity, livekit::RoomOptions options) {
  auto device = livekit::PlatformAudio::acquire();
  EXPECT_TRUE(device.ok());
  (*device)->set_capture_source(livekit::CaptureSource::pushed());
  // One device serves both ways: the room plays out through it, and the test pushes microphone
  // samples into it.
  options.playout_device = *device;
  Client& c = join(identity, options);
  c.audio = *device;
  return c;
}

std::optional<livekit::RoomEvent> LiveKitTest::event_within(Client& c, std::string_view what) {
  // A client whose join failed has no event stream: the test has failed already, and goes on.
  if (!c.room) {
    ADD_FAILURE() << c.identity << " never joined, so nothing comes while waiting for " << what;
    return std::nullopt;
  }
  auto ev = run_within(c.events.recv(), what);
  // Two layers of absence: the outer one is a timeout, which run_within has already reported, and
  // the inner one is the end of the stream, reported here.
  if (ev && !*ev) ADD_FAILURE() << c.identity << "'s event stream ended while waiting for " << what;
  return ev ? std::move(*ev) : std::nullopt;
}

sim::livekit::Notice LiveKitTest::notice(sim::livekit::Notice::Kind kind,
                                         const std::string& identity) {
  const std::string what = "the server's notice for " + (identity.empty() ? "anyone" : identity);
  for (;;) {
    auto n = run_within(notices_.recv(), what);
    if (!n) return {};
    if (!*n) {
      ADD_FAILURE() << "the server's notices ended";
      return {};
    }
    // Notices that do not match are consumed, so wait for them in the order they come: waiting for
    // the second first loses the first.
    if ((*n)->kind == kind && (identity.empty() || (*n)->identity == identity)) return **n;
  }
}

std::string LiveKitTest::publish_mic(Client& c) {
  auto track = livekit::LocalAudioTrack::create_audio_track("microphone", c.audio);
  livekit::TrackPublishOptions options;
  options.source = livekit::TrackSource::Microphone;
  auto pub = run(c.room->local_participant()->publish_track(track, options));
  EXPECT_TRUE(pub.ok()) << (pub.ok() ? "" : pub.error().to_string());
  // An empty sid tells the caller that publishing failed; the test is already marked as failed by
  // then.
  return pub.ok() ? (*pub)->sid() : "";
}

}  // namespace livekit_test
