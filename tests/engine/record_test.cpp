// Recording a call: the recorder's events, the attribute the others see, and the races between a
// start, a stop and the end of the call.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "apple/av_asset_writer.h"
#include "base/log.h"
#include "engine/fixture.h"
#include "fenla_core/attributes.h"
#include "fenla_core/engine.h"
#include "fenla_core/record_screen.h"
#include "sim_livekit/server.h"
#include "sim_livekit/token.h"

namespace fenla_core {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace sim = ::sim::livekit;
using namespace testing_support;

constexpr const char* kRoom = "recorded";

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
                             sim::mint_token(kSecret, kRoom, identity, identity, 1h), kRoom,
                             identity, std::nullopt});
    members_.push_back(std::make_unique<Member>(Member{std::move(engine), std::move(rx), identity, {}}));
    members_.back()->expect<event::Connected>();
    return *members_.back();
  }

  // The local attribute as the media server holds it.
  std::string attribute_of(const std::string& identity) const {
    auto room = server_->room(kRoom);
    if (!room) return "<no room>";
    for (const auto& p : room->participants) {
      if (p.identity != identity) continue;
      auto it = p.attributes.find(kRecordingKey);
      return it == p.attributes.end() ? "" : it->second;
    }
    return "<gone>";
  }

  std::string path(const std::string& name) const { return (fs::path(dir_) / name).string(); }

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

  std::this_thread::sleep_for(300ms);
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
  std::this_thread::sleep_for(100ms);
  bob.engine->stop_recording();
  bob.expect<event::RecordingSaved>();
}

TEST_F(RecordingTest, TheServerEndingTheCallSavesTheRecording) {
  Member& bob = join("bob");
  bob.engine->start_recording(path("ended.m4a"), std::nullopt, false);
  bob.expect<event::RecordingStarted>();
  std::this_thread::sleep_for(200ms);
  server_->disconnect(kRoom, "bob", ::livekit::DisconnectReason::RoomDeleted);
  auto saved = bob.expect<event::RecordingSaved>().saved;
  EXPECT_EQ(saved.path, path("ended.m4a"));
  EXPECT_EQ(saved.bytes, fs::file_size(path("ended.m4a")));
}

TEST_F(RecordingTest, LeavingFinishesTheFileWithoutAnEvent) {
  Member& bob = join("bob");
  bob.engine->start_recording(path("left.m4a"), std::nullopt, false);
  bob.expect<event::RecordingStarted>();
  std::this_thread::sleep_for(200ms);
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

// A screen of the test's own: a thread delivering 64x48 frames into the sink until dropped.
struct FakeScreen {
  std::atomic<bool> stop{false};
  std::thread thread;
  ~FakeScreen() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
};

CaptureStarter fake_capture(std::atomic<int>* started) {
  return [started](ScreenChoice choice, std::shared_ptr<RecordPixelSink> sink,
                   std::function<void()>) -> base::async::Task<base::Result<StartedCapture>> {
    ++*started;
    auto screen = std::make_shared<FakeScreen>();
    screen->thread = std::thread([raw = screen.get(), sink] {
      while (!raw->stop) {
        apple::CVPixelBufferRef b = nullptr;
        apple::CVPixelBufferCreate(nullptr, 64, 48,
                                   apple::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, nullptr,
                                   &b);
        sink->on_pixels(b);
        std::this_thread::sleep_for(20ms);
      }
    });
    co_return StartedCapture{screen, 64, 48};
  };
}

TEST_F(RecordingTest, TheScreenGoesIntoAnMpeg4FileAndTheOthersAreTold) {
  std::atomic<int> started{0};
  set_recording_capture(fake_capture(&started));
  Member& alice = join("alice");
  Member& bob = join("bob");
  bob.engine->start_recording(path("screen.mp4"), ScreenChoice{{RecordSource::Kind::Display, 1}, 30, true},
                              false);
  EXPECT_TRUE(bob.expect<event::RecordingStarted>().screen);
  auto changed = alice.expect<event::RecordingChanged>(
      [](const event::RecordingChanged& c) { return c.identity == "bob"; });
  EXPECT_TRUE(changed.screen);
  EXPECT_EQ(attribute_of("bob"), "screen");
  std::this_thread::sleep_for(500ms);
  bob.engine->stop_recording();
  auto saved = bob.expect<event::RecordingSaved>().saved;
  set_recording_capture(nullptr);
  EXPECT_EQ(started, 1);
  const std::string out = fenla_test_streams(saved.path);
  EXPECT_NE(out.find("codec_name=aac"), std::string::npos) << out;
  EXPECT_NE(out.find("codec_name=h264"), std::string::npos) << out;
  EXPECT_NE(out.find("width=64"), std::string::npos) << out;
}

TEST_F(RecordingTest, AScreenThatCannotBeCapturedFailsTheStart) {
  set_recording_capture([](ScreenChoice, std::shared_ptr<RecordPixelSink>, std::function<void()>)
                            -> base::async::Task<base::Result<StartedCapture>> {
    co_return base::Error("that window is gone");
  });
  Member& bob = join("bob");
  bob.engine->start_recording(path("gone.mp4"), ScreenChoice{{RecordSource::Kind::Window, 17}, 5, false},
                              false);
  EXPECT_EQ(bob.expect<event::RecordingFailed>().message, "screen capture");
  set_recording_capture(nullptr);
  EXPECT_TRUE(eventually([&] { return attribute_of("bob") == ""; }));
  EXPECT_FALSE(fs::exists(path("gone.mp4")));
}

TEST_F(RecordingTest, NotInACall) {
  auto [engine, rx] = std::move(Engine::create()).value();
  Member lone{std::move(engine), std::move(rx), "lone", {}};
  lone.engine->start_recording(path("x.m4a"), std::nullopt, false);
  EXPECT_EQ(lone.expect<event::RecordingFailed>().message, "not in a call");
}

}  // namespace
}  // namespace fenla_core
