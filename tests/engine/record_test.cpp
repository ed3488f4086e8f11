// Recording a call: the recorder's events, the attribute the others see, and the races between a
// start, a stop and the end of the call.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <algorithm>

#include "apple/av_asset_writer.h"
#include "base/log.h"
#include "engine/fixture.h"
#include "fenla_core/attributes.h"
#include "fenla_core/engine.h"
#include "fenla_rtc/capture.h"
#include "fenla_core/record_screen.h"
#include "sim_livekit/server.h"
#include "sim_livekit/token.h"
#include "webrtc/network.h"

namespace fenla_core {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace sim = ::sim::livekit;
using namespace testing_support;

constexpr const char* kRecordedRoom = "recorded";

std::string fenla_test_streams(const std::string& path) {
  std::string out;
  FILE* p = ::popen(("ffprobe -v error -show_entries stream=codec_name,width '" + path + "' 2>&1").c_str(), "r");
  char buf[512];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  return out;
}

class RecordingTest : public RoomTest {
 protected:
  void SetUp() override {
    RoomTest::SetUp();
    char tmpl[] = "/tmp/fenla-recording-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    members_.clear();
    RoomTest::TearDown();
    fs::remove_all(dir_);
  }

  Member& join(const std::string& identity) {
    auto [engine, rx] = std::move(Engine::create()).value();
    engine->connect(JoinInfo{server_->url(),
                             sim::mint_token(kSecret, kRecordedRoom, identity, identity, 1h), kRecordedRoom,
                             identity, std::nullopt});
    members_.push_back(std::make_unique<Member>(Member{std::move(engine), std::move(rx), identity, {}}));
    members_.back()->expect<event::Connected>();
    return *members_.back();
  }

  // The local attribute as the media server holds it.
  std::string attribute_of(const std::string& identity) const {
    auto room = server_->room(kRecordedRoom);
    if (!room) return "<no room>";
    for (const auto& p : room->participants) {
      if (p.identity != identity) continue;
      auto it = p.attributes.find(kRecordingKey);
      return it == p.attributes.end() ? "" : it->second;
    }
    return "<gone>";
  }

  std::string path(const std::string& name) const { return (fs::path(dir_) / name).string(); }

  // Whether the newest recording has put `n` pieces into its file (audio goes in 100 ms at a
  // time): media that is really there, however slowly the machine runs.
  static bool wrote(std::int64_t n, std::chrono::steady_clock::duration limit = kPatience) {
    return eventually(
        [n] {
          auto writer = apple::control::last_asset_writer();
          return writer && writer->control_frames_written() >= n;
        },
        limit);
  }

  std::string dir_;
  std::vector<std::unique_ptr<Member>> members_;
};

TEST_F(RecordingTest, ARecordingIsAnnouncedRefusedToOthersAndSaved) {
  Member& alice = join("alice");
  Member& bob = join("bob");
  bob.engine->start_recording(path("call.m4a"), std::nullopt, true);
  auto started = bob.expect<event::RecordingStarted>();
  EXPECT_EQ(started.path, path("call.m4a"));
  EXPECT_FALSE(started.screen);
  auto changed = alice.expect<event::RecordingChanged>(
      [](const event::RecordingChanged& c) { return c.identity == "bob"; });
  EXPECT_TRUE(changed.recording);
  EXPECT_FALSE(changed.screen);
  EXPECT_EQ(attribute_of("bob"), "audio");

  alice.engine->start_recording(path("mine.m4a"), std::nullopt, false);
  auto refused = alice.expect<event::RecordingFailed>();
  EXPECT_EQ(refused.message, "bob is already recording this call");
  EXPECT_EQ(refused.path, std::nullopt);
  EXPECT_TRUE(eventually([&] { return attribute_of("alice") == ""; }));

  bob.engine->start_recording(path("again.m4a"), std::nullopt, false);
  EXPECT_EQ(bob.expect<event::RecordingFailed>().message, "you're already recording");
  EXPECT_EQ(attribute_of("bob"), "audio");

  ASSERT_TRUE(wrote(3)) << "300 ms of the call in the file";
  bob.engine->stop_recording();
  auto saved = bob.expect<event::RecordingSaved>().saved;
  EXPECT_EQ(saved.path, path("call.m4a"));
  EXPECT_EQ(saved.voices, path("call voices"));
  EXPECT_GE(saved.duration, 300ms);
  EXPECT_EQ(saved.bytes, fs::file_size(path("call.m4a")));
  EXPECT_FALSE(alice.expect<event::RecordingChanged>(
                        [](const event::RecordingChanged& c) { return c.identity == "bob"; })
                   .recording);
  EXPECT_FALSE(fs::exists(path("mine.m4a")));
}

TEST_F(RecordingTest, AStopBeforeTheRecorderIsStoredLeavesNothing) {
  base::log::Capture logs("trace");
  Member& bob = join("bob");
  fs::create_directories(path("talk voices"));
  { std::ofstream(path("talk voices/notes.txt")) << "mine"; }
  bob.engine->start_recording(path("talk.m4a"), std::nullopt, true);
  bob.engine->stop_recording();
  EXPECT_TRUE(eventually([&] {
    return logs.contains(base::log::Level::info, "fenla_core", "a recording overtaken by Stop");
  }));
  EXPECT_TRUE(eventually([&] { return attribute_of("bob") == ""; }));
  // Nothing comes of it: the next recording event is a later start's.
  bob.engine->start_recording(path("later.m4a"), std::nullopt, false);
  std::vector<Event> before;
  bob.expect<event::RecordingStarted>({}, &before);
  for (const auto& e : before) {
    EXPECT_FALSE(std::holds_alternative<event::RecordingSaved>(e) ||
                 std::holds_alternative<event::RecordingFailed>(e))
        << describe(e);
  }
  EXPECT_FALSE(fs::exists(path("talk.m4a")));
  EXPECT_TRUE(fs::exists(path("talk voices/notes.txt")));
  ASSERT_TRUE(wrote(1));
  bob.engine->stop_recording();
  bob.expect<event::RecordingSaved>();
}

TEST_F(RecordingTest, TheServerEndingTheCallSavesTheRecording) {
  Member& bob = join("bob");
  bob.engine->start_recording(path("ended.m4a"), std::nullopt, false);
  bob.expect<event::RecordingStarted>();
  ASSERT_TRUE(wrote(1));
  server_->disconnect(kRecordedRoom, "bob", ::livekit::DisconnectReason::RoomDeleted);
  auto saved = bob.expect<event::RecordingSaved>().saved;
  EXPECT_EQ(saved.path, path("ended.m4a"));
  EXPECT_EQ(saved.bytes, fs::file_size(path("ended.m4a")));
}

TEST_F(RecordingTest, LeavingFinishesTheFileWithoutAnEvent) {
  Member& bob = join("bob");
  bob.engine->start_recording(path("left.m4a"), std::nullopt, false);
  bob.expect<event::RecordingStarted>();
  ASSERT_TRUE(wrote(1));
  bob.engine->disconnect();
  ASSERT_TRUE(completes_within(bob.engine->runtime(), bob.engine->closed(), "the call's teardown"));
  EXPECT_GT(fs::file_size(path("left.m4a")), 0u);
  while (auto e = bob.events.try_recv()) {
    EXPECT_FALSE(std::holds_alternative<event::RecordingSaved>(*e));
    EXPECT_FALSE(std::holds_alternative<event::RecordingFailed>(*e));
  }
}

TEST_F(RecordingTest, AFailingWriterEndsTheRecordingAndClearsTheAttribute) {
  Member& bob = join("bob");
  bob.engine->start_recording(path("broken.m4a"), std::nullopt, false);
  bob.expect<event::RecordingStarted>();
  apple::control::last_asset_writer()->control_fail("D", 9);
  auto failed = bob.expect<event::RecordingFailed>();
  EXPECT_EQ(failed.message, "the encoder failed (D 9)");
  EXPECT_EQ(failed.path, path("broken.m4a"));
  EXPECT_TRUE(eventually([&] { return attribute_of("bob") == ""; }));
}

// The disk fills in the middle of a recording: it ends with its error, and what was written before
// still plays.
TEST_F(RecordingTest, AFullDiskEndsTheRecordingAndWhatWasWrittenPlays) {
  Member& bob = join("bob");
  bob.engine->start_recording(path("full.m4a"), std::nullopt, false);
  bob.expect<event::RecordingStarted>();
  // Files are written in 5 s fragments: the first one is on disk once 6 s are recorded.
  ASSERT_TRUE(wrote(60, 3 * kPatience)) << "six seconds of the call in the file";
  // The file may grow no further: writes past the limit fail with EFBIG, as on a full disk.
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit full = before;
  full.rlim_cur = fs::file_size(path("full.m4a"));
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
  auto failed = bob.expect<event::RecordingFailed>();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
  EXPECT_EQ(failed.path, path("full.m4a"));
  EXPECT_FALSE(failed.message.empty());
  EXPECT_TRUE(eventually([&] { return attribute_of("bob") == ""; }));
  const std::string out = fenla_test_streams(path("full.m4a"));
  EXPECT_NE(out.find("codec_name=aac"), std::string::npos) << out << failed.message;
}

TEST_F(RecordingTest, TheScreenGoesIntoAnMpeg4FileAndTheOthersAreTold) {
  // The synthetic screen stands in for the display.
  ::setenv("FENLA_FAKE_SCREEN", "64x48", 1);
  Member& alice = join("alice");
  Member& bob = join("bob");
  bob.engine->start_recording(path("screen.mp4"), ScreenChoice{screen::SourceId::Display(1), 30, true},
                              false);
  EXPECT_TRUE(bob.expect<event::RecordingStarted>().screen);
  auto changed = alice.expect<event::RecordingChanged>(
      [](const event::RecordingChanged& c) { return c.identity == "bob"; });
  EXPECT_TRUE(changed.screen);
  EXPECT_EQ(attribute_of("bob"), "screen");
  ASSERT_TRUE(wrote(5));
  bob.engine->stop_recording();
  auto saved = bob.expect<event::RecordingSaved>().saved;
  ::unsetenv("FENLA_FAKE_SCREEN");
  const std::string out = fenla_test_streams(saved.path);
  EXPECT_NE(out.find("codec_name=aac"), std::string::npos) << out;
  EXPECT_NE(out.find("codec_name=h264"), std::string::npos) << out;
  EXPECT_NE(out.find("width=64"), std::string::npos) << out;
}

// The last time stamp of each stream in a file, in seconds: {audio, video}.
std::pair<double, double> stream_ends(const std::string& path) {
  std::pair<double, double> ends{0, 0};
  FILE* p = ::popen(("ffprobe -v error -show_entries packet=codec_type,pts_time -of csv=p=0 '" +
                     path + "' 2>&1")
                        .c_str(),
                    "r");
  char buf[256];
  while (p && std::fgets(buf, sizeof buf, p)) {
    const std::string line = buf;
    const auto comma = line.find(',');
    if (comma == std::string::npos) continue;
    const double t = std::atof(line.c_str() + comma + 1);
    double& end = line.starts_with("video") ? ends.second : ends.first;
    end = std::max(end, t);
  }
  if (p) ::pclose(p);
  return ends;
}

// A screen's share and its recording are captured apart: the share stopped while the screen is
// recorded leaves the recording going, its pictures to the end.
TEST_F(RecordingTest, AShareStoppedWhileTheScreenIsRecordedLeavesTheRecordingGoing) {
  ::setenv("FENLA_FAKE_SCREEN", "64x48", 1);
  Member& bob = join("bob");
  bob.engine->start_screen_share(screen::SourceId::Display(1), 15, false, nullptr);
  EXPECT_TRUE(bob.expect<event::ScreenShareChanged>().on);
  bob.engine->start_recording(path("screen.mp4"), ScreenChoice{screen::SourceId::Display(1), 30, true},
                              false);
  EXPECT_TRUE(bob.expect<event::RecordingStarted>().screen);
  ASSERT_TRUE(wrote(5));
  bob.engine->stop_screen_share();
  EXPECT_FALSE(bob.expect<event::ScreenShareChanged>().on);
  // Two seconds more, with the share gone (sound goes in ten pieces a second, pictures in 30).
  const std::int64_t at_stop = apple::control::last_asset_writer()->control_frames_written();
  ASSERT_TRUE(wrote(at_stop + 80));
  bob.engine->stop_recording();
  auto saved = bob.expect<event::RecordingSaved>().saved;
  ::unsetenv("FENLA_FAKE_SCREEN");
  const auto [audio_end, video_end] = stream_ends(saved.path);
  EXPECT_GE(audio_end, 2.0);
  EXPECT_GE(video_end, audio_end - 0.5) << "the pictures stopped with the share at " << video_end;
}

TEST_F(RecordingTest, AScreenThatCannotBeCapturedFailsTheStart) {
  set_recording_capture([](ScreenChoice, std::shared_ptr<screen_mac::PixelSink>,
                           std::function<void()>)
                            -> base::async::Task<base::Result<screen_mac::Started>> {
    co_return base::Error("that window is gone");
  });
  Member& bob = join("bob");
  bob.engine->start_recording(path("gone.mp4"), ScreenChoice{screen::SourceId::Window(17), 5, false},
                              false);
  EXPECT_EQ(bob.expect<event::RecordingFailed>().message, "screen capture");
  set_recording_capture(nullptr);
  EXPECT_TRUE(eventually([&] { return attribute_of("bob") == ""; }));
  EXPECT_FALSE(fs::exists(path("gone.mp4")));
}

// Voice-like bursts: 400 ms of a buzz at `f0` with a few harmonics, then 400 ms of silence;
// `offset` shifts the pattern by that many blocks.
std::vector<float> bursts(double f0, std::size_t blocks, std::size_t offset) {
  std::vector<float> out(blocks * 480, 0.0f);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::size_t block = i / 480 + offset;
    if ((block / 40) % 2 != 0) continue;
    const double t = double(i) / 48000;
    double v = 0;
    for (int h = 1; h <= 4; ++h) v += std::sin(2 * M_PI * f0 * h * t) / h;
    out[i] = float(0.2 * v);
  }
  return out;
}

// The file's samples, mono at 48 kHz.
std::vector<float> decoded(const std::string& path) {
  std::vector<float> out;
  FILE* p = ::popen(("ffmpeg -nostdin -v error -i '" + path + "' -f f32le -ac 1 -ar 48000 -").c_str(), "r");
  float buf[4096];
  while (p) {
    const std::size_t n = std::fread(buf, sizeof(float), 4096, p);
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  if (p) ::pclose(p);
  return out;
}

double level_db(const std::vector<float>& s, const std::function<bool(std::size_t)>& pick) {
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!pick(i)) continue;
    sum += double(s[i]) * s[i];
    ++n;
  }
  return 10 * std::log10(sum / double(std::max<std::size_t>(n, 1)) + 1e-20);
}

// How much of Alice's voice has gone out towards Bob, in blocks from her first: learnt from her
// voice packets on the wire (the first stream seen, each packet's RTP time), each packet two
// blocks. A silent stream under DTX sends a packet only now and then, and the blocks of its pause
// reach the other side with the next one.
class SentVoice {
 public:
  SentVoice() {
    webrtc::control::Network::instance().SetMediaTap(
        [this](int, int, const std::vector<std::uint8_t>& p) { seen(p); });
  }
  ~SentVoice() { webrtc::control::Network::instance().SetMediaTap(nullptr); }
  SentVoice(const SentVoice&) = delete;
  SentVoice& operator=(const SentVoice&) = delete;

  std::size_t blocks() const {
    std::lock_guard lock(m_);
    return first_ ? std::size_t(std::int32_t(last_ - *first_)) / 480 + 2 : 0;
  }

 private:
  void seen(const std::vector<std::uint8_t>& p) {
    // RTP only: version 2, not an RTCP packet type.
    if (p.size() < 12 || (p[0] & 0xC0) != 0x80 || (p[1] >= 192 && p[1] <= 223)) return;
    const std::uint32_t ts = std::uint32_t(p[4]) << 24 | std::uint32_t(p[5]) << 16 |
                             std::uint32_t(p[6]) << 8 | p[7];
    const std::uint32_t ssrc = std::uint32_t(p[8]) << 24 | std::uint32_t(p[9]) << 16 |
                               std::uint32_t(p[10]) << 8 | p[11];
    std::lock_guard lock(m_);
    if (!first_) first_ = ts, last_ = ts, ssrc_ = ssrc;
    if (ssrc != ssrc_) return;
    if (std::int32_t(ts - last_) > 0) last_ = ts;
  }

  mutable std::mutex m_;
  std::optional<std::uint32_t> first_;
  std::uint32_t last_ = 0;
  std::uint32_t ssrc_ = 0;
};

// The mean magnitude of `s` in steps of 2.5 ms, from `from` on, `n` steps.
std::vector<double> envelope(const std::vector<float>& s, std::size_t from, std::size_t n) {
  std::vector<double> out(n, 0.0);
  for (std::size_t k = 0; k < n; ++k) {
    for (std::size_t i = from + k * 120; i < from + (k + 1) * 120 && i < s.size(); ++i)
      out[k] += std::fabs(s[i]);
  }
  return out;
}

double correlation(const std::vector<double>& x, const std::vector<double>& y) {
  double mx = 0, my = 0;
  for (std::size_t i = 0; i < x.size(); ++i) mx += x[i], my += y[i];
  mx /= double(x.size());
  my /= double(y.size());
  double xy = 0, xx = 0, yy = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    xy += (x[i] - mx) * (y[i] - my);
    xx += (x[i] - mx) * (x[i] - mx);
    yy += (y[i] - my) * (y[i] - my);
  }
  return xy / std::sqrt(xx * yy + 1e-30);
}

TEST_F(RecordingTest, TwoVoicesAreRecordedTogetherAndApart) {
  ::setenv("FENLA_DENOISE", "off", 1);
  fenla_set_capture_gain_control(false);
  // Bob's microphone goes live first, so the process's capture hook feeds Alice's: her voice
  // travels the call; Bob's own voice is handed to his tap directly.
  Member& bob = join("bob");
  ASSERT_TRUE(bob.expect<event::MicrophoneChanged>().on);
  Member& alice = join("alice");
  ASSERT_TRUE(alice.expect<event::MicrophoneChanged>().on);
  for (;;) {
    auto muted = bob.expect<event::MicMuted>();
    if (muted.identity == "alice" && !muted.muted) break;
  }
  std::shared_ptr<livekit::PlatformAudio> mic;
  std::shared_ptr<audio_tap::Hub> bob_hub;
  {
    auto lock = alice.engine->state()->lock();
    mic = alice.engine->state()->get(lock).platform_audio;
  }
  {
    auto lock = bob.engine->state()->lock();
    bob_hub = bob.engine->state()->get(lock).hub;
  }
  ASSERT_NE(mic, nullptr);
  mic->set_capture_source(livekit::CaptureSource::pushed());
  SentVoice sent;

  constexpr std::size_t kBlocks = 1000;  // 10 s
  const auto alice_says = bursts(140, kBlocks, 0);
  const auto bob_says = bursts(220, kBlocks, 40);  // in Alice's pauses

  {
    // The recorder mixes one block of each voice per 10 ms of the shared clock, from its start:
    // the clock stands still from before it, so that no block is mixed before the test's own.
    base::async::clock::PauseGuard paused;
    bob.engine->start_recording(path("call.m4a"), std::nullopt, true);
    bob.expect<event::RecordingStarted>();
    // The mix's file is the one made first; the voices' come with the first block.
    const auto mix_writer = apple::control::last_asset_writer();
    ASSERT_NE(mix_writer, nullptr);
    EXPECT_TRUE(alice.expect<event::RecordingChanged>(
                         [](const event::RecordingChanged& c) { return c.identity == "bob"; })
                    .recording);
    // A look at Bob's tap, to step the clock only once Alice's block has arrived.
    auto watch = listen(bob.engine->state(), bob.engine->task_registry());
    ASSERT_TRUE(watch.has_value());
    // Both voices reach the recorder a little before the clock calls for them, so that a
    // recorder that took in its frames just before the clock moved still finds them.
    constexpr std::size_t kAhead = 2;
    std::size_t captured = 0, heard = 0, bob_sent = 0;
    for (std::size_t b = 0; b < kBlocks; ++b) {
      const std::size_t due = std::min(b + kAhead, kBlocks - 1);
      // Alice speaks on until a packet carrying that block has gone out, then Bob's tap has it.
      while (heard <= due) {
        if (sent.blocks() > heard) {
          auto f = recv_within(watch->frames(), "Alice's block " + std::to_string(heard));
          ASSERT_TRUE(f.has_value());
          if (f->speaker == audio_tap::Speaker::remote("alice")) ++heard;
          continue;
        }
        ASSERT_LT(captured, kBlocks) << "all of Alice's voice captured, block " << due << " not sent";
        std::vector<int16_t> pcm(480);
        for (std::size_t i = 0; i < 480; ++i)
          pcm[i] = int16_t(std::lround(alice_says[captured * 480 + i] * 32767));
        mic->push_capture(std::move(pcm));
        mic->capture_blocks(1);
        ++captured;
      }
      for (; bob_sent <= due; ++bob_sent) {
        bob_hub->send(audio_tap::VoiceFrame{std::vector<float>(bob_says.begin() + bob_sent * 480,
                                                               bob_says.begin() + (bob_sent + 1) * 480),
                                            audio_tap::Speaker::local()},
                      true);
      }
      base::async::clock::advance(10ms);
      // The recorder takes in all that waits before it mixes what the clock calls for, and cuts a
      // voice piled up past 400 ms: the clock moves on only while the mix, written 100 ms at a
      // time (the writer holds the last few back), is close behind.
      if ((b + 1) % 10 == 0 && b >= 50) {
        ASSERT_TRUE(eventually([&] {
          return mix_writer->control_frames_written() >= std::int64_t(b + 1) / 10 - 5;
        })) << "the recording fell behind at block " << b;
      }
    }
  }
  bob.engine->stop_recording();
  auto saved = bob.expect<event::RecordingSaved>().saved;
  ::unsetenv("FENLA_DENOISE");
  EXPECT_GE(saved.duration, 10s);
  EXPECT_LE(saved.duration, 10s + 200ms);
  EXPECT_EQ(saved.bytes, fs::file_size(path("call.m4a")));
  EXPECT_FALSE(alice.expect<event::RecordingChanged>(
                        [](const event::RecordingChanged& c) { return c.identity == "bob"; })
                   .recording);

  const auto mix = decoded(path("call.m4a"));
  const auto a = decoded(path("call voices/alice.m4a"));
  const auto b = decoded(path("call voices/bob.m4a"));
  ASSERT_FALSE(mix.empty());
  EXPECT_NEAR(double(a.size()), double(mix.size()), 0.05 * 48000);
  EXPECT_NEAR(double(b.size()), double(mix.size()), 0.05 * 48000);

  // Find each voice's delay in its own file, within 150 ms, by the correlation of its envelope
  // with what was said (a lossy codec keeps the envelope, not every sample). The two differ:
  // Alice's comes over the network, Bob's straight from his microphone.
  constexpr std::size_t kFrom = 48000, kSteps = 7 * 48000 / 120;
  auto find_lag = [&](const std::vector<float>& says, const std::vector<float>& file) {
    const auto said = envelope(says, kFrom, kSteps);
    std::pair<std::size_t, double> best{0, -2};
    for (std::size_t lag = 0; lag <= 7200; lag += 24) {
      const double r = correlation(said, envelope(file, kFrom + lag, kSteps));
      if (r > best.second) best = {lag, r};
    }
    return best;
  };
  const auto [a_lag, a_r] = find_lag(alice_says, a);
  const auto [b_lag, b_r] = find_lag(bob_says, b);
  SCOPED_TRACE(testing::Message() << "lags: alice " << a_lag << " samples (r " << a_r << "), bob "
                                  << b_lag << " (r " << b_r << ")");
  EXPECT_GE(a_r, 0.9);
  EXPECT_LT(a_lag, 7200u);
  EXPECT_GE(b_r, 0.9);
  EXPECT_LT(b_lag, 7200u);

  // Each voice's file is loud in its own bursts and quiet in the other's; the mix has both.
  auto in_bursts = [&](std::size_t offset, std::size_t lag) {
    return [=](std::size_t i) {
      if (i < lag) return false;
      const std::size_t at = i - lag;
      const std::size_t block = at / 480 + offset;
      const std::size_t pos = block % 40;
      return at < kBlocks * 480 && (block / 40) % 2 == 0 && pos >= 5 && pos < 35;
    };
  };
  const double a_own = level_db(a, in_bursts(0, a_lag)), a_other = level_db(a, in_bursts(40, b_lag));
  const double b_own = level_db(b, in_bursts(40, b_lag)), b_other = level_db(b, in_bursts(0, a_lag));
  std::printf("recorded apart: lags alice %zu bob %zu samples; alice %.1f/%.1f dB, bob %.1f/%.1f dB\n",
              a_lag, b_lag, a_own, a_other, b_own, b_other);
  SCOPED_TRACE(testing::Message() << "alice " << a_own << "/" << a_other << " dB, bob " << b_own
                                  << "/" << b_other << " dB");
  EXPECT_GE(a_own - a_other, 30);
  EXPECT_GE(b_own - b_other, 30);
  EXPECT_GT(level_db(mix, in_bursts(0, a_lag)), a_other + 30);
  EXPECT_GT(level_db(mix, in_bursts(40, b_lag)), b_other + 30);
}

// The level of a `hz` tone in `n` samples of `s` from `from` on, as a fraction of full scale.
double tone_level(const std::vector<float>& s, std::size_t from, std::size_t n, double hz) {
  double re = 0, im = 0;
  for (std::size_t i = from; i < from + n && i < s.size(); ++i) {
    const double phase = 2 * M_PI * hz * double(i) / 48000;
    re += s[i] * std::cos(phase);
    im += s[i] * std::sin(phase);
  }
  return 2 * std::sqrt(re * re + im * im) / double(std::max<std::size_t>(n, 1));
}

// The media server killed in the middle of a recorded call and started again on its port: the
// recording goes on through the gap, the others learn again that it runs, the voice that came
// back over the new connections is in it, and the file plays whole.
TEST_F(RecordingTest, ARecordingGoesOnAcrossAMediaServerRestart) {
  ::setenv("FENLA_DENOISE", "off", 1);
  fenla_set_capture_gain_control(false);
  // Bob's microphone goes live first, so the process's capture hook feeds Alice's: her voice
  // reaches Bob's recording over the call only.
  // A loaded machine takes its time over a process's first publication.
  auto mic_published = [](Member& m) {
    return eventually(
        [&] {
          auto lock = m.engine->state()->lock();
          return m.engine->state()->get(lock).microphone != nullptr;
        },
        3 * kPatience);
  };
  Member& bob = join("bob");
  ASSERT_TRUE(mic_published(bob));
  ASSERT_TRUE(bob.expect<event::MicrophoneChanged>().on);
  Member& alice = join("alice");
  ASSERT_TRUE(mic_published(alice));
  ASSERT_TRUE(alice.expect<event::MicrophoneChanged>().on);
  std::shared_ptr<livekit::PlatformAudio> mic;
  {
    auto lock = alice.engine->state()->lock();
    mic = alice.engine->state()->get(lock).platform_audio;
  }
  ASSERT_NE(mic, nullptr);
  constexpr double kTone = 440;
  mic->set_capture_source(livekit::CaptureSource::sine(kTone, 0.3));
  mic->start_realtime_pump();

  bob.engine->start_recording(path("restart.m4a"), std::nullopt, false);
  bob.expect<event::RecordingStarted>();
  const auto writer = apple::control::last_asset_writer();
  ASSERT_NE(writer, nullptr);
  // Alice's voice reaches the recorder over the first connections.
  auto hears_alice = [&] {
    auto watch = listen(bob.engine->state(), bob.engine->task_registry());
    if (!watch) return false;
    for (;;) {
      auto f = recv_within(watch->frames(), "alice's voice at bob's tap");
      if (!f) return false;
      if (f->speaker != audio_tap::Speaker::remote("alice")) continue;
      std::vector<float> block = f->samples;
      if (tone_level(block, 0, block.size(), kTone) > 0.1) return true;
    }
  };
  ASSERT_TRUE(hears_alice());
  const auto at = [&] { return writer->control_frames_written(); };
  auto written_until = [&](std::int64_t n) {
    return eventually([&] { return at() >= n; }, 3 * kPatience);
  };
  ASSERT_TRUE(written_until(at() + 10)) << "a second of alice in the file";

  const uint16_t port = server_->port();
  server_.reset();
  ASSERT_TRUE(eventually([&] { return alice.engine->reconnecting() && bob.engine->reconnecting(); }));
  // A second of the call goes into the file while nobody can be heard: well over what a voice
  // may have piled up before, so the gap shows.
  ASSERT_TRUE(written_until(at() + 10)) << "the recording stood still while the server was away";
  server_ = std::move(sim::MediaServer::start({.secret = kSecret, .port = port})).value();
  ASSERT_TRUE(eventually([&] {
    auto room = server_->room(kRecordedRoom);
    return room && room->participants.size() == 2 && !alice.engine->reconnecting() &&
           !bob.engine->reconnecting();
  }));
  EXPECT_TRUE(eventually([&] { return attribute_of("bob") == "audio"; }))
      << "the new server does not know bob records";
  ASSERT_TRUE(hears_alice()) << "alice's voice did not come back to the recorder";
  ASSERT_TRUE(written_until(at() + 20)) << "two seconds more after the restart";
  mic->stop_realtime_pump();

  bob.engine->stop_recording();
  auto saved = bob.expect<event::RecordingSaved>().saved;
  ::unsetenv("FENLA_DENOISE");
  for (const auto& e : bob.seen) {
    EXPECT_FALSE(std::holds_alternative<event::Disconnected>(e) ||
                 std::holds_alternative<event::RecordingFailed>(e))
        << describe(e);
  }
  EXPECT_EQ(saved.bytes, fs::file_size(path("restart.m4a")));
  const std::string streams = fenla_test_streams(path("restart.m4a"));
  EXPECT_NE(streams.find("codec_name=aac"), std::string::npos) << streams;

  // The whole file decodes, as long as the recording says; alice is in it before and after a gap.
  const auto mix = decoded(path("restart.m4a"));
  const double seconds = double(mix.size()) / 48000;
  EXPECT_NEAR(seconds, std::chrono::duration<double>(saved.duration).count(), 0.2);
  std::vector<bool> tone;  // per 100 ms
  for (std::size_t i = 0; i + 4800 <= mix.size(); i += 4800)
    tone.push_back(tone_level(mix, i, 4800, kTone) > 0.05);
  std::string shape;
  for (bool t : tone) shape += t ? '#' : '.';
  SCOPED_TRACE("alice's tone per 100 ms: " + shape);
  const auto first = std::find(tone.begin(), tone.end(), true);
  ASSERT_NE(first, tone.end()) << "alice is nowhere in the recording";
  const std::vector<bool> quiet = {false, false};  // 200 ms: more than the decoder conceals
  const auto gap = std::search(first, tone.end(), quiet.begin(), quiet.end());
  ASSERT_NE(gap, tone.end()) << "no gap while the server was away";
  // Two seconds of her went in after she was heard again; a loaded machine may lose some.
  EXPECT_GE(std::count(gap, tone.end(), true), 3) << "alice is not in it after the gap";
}

TEST_F(RecordingTest, NotInACall) {
  auto [engine, rx] = std::move(Engine::create()).value();
  Member lone{std::move(engine), std::move(rx), "lone", {}};
  lone.engine->start_recording(path("x.m4a"), std::nullopt, false);
  EXPECT_EQ(lone.expect<event::RecordingFailed>().message, "not in a call");
}

}  // namespace
}  // namespace fenla_core
