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
#include "sim_livekit/server.h"
#include "sim_livekit/token.h"

namespace fenla_core {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace sim = ::sim::livekit;
using namespace testing_support;

constexpr const char* kRoom = "recorded";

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

TEST_F(RecordingTest, NotInACall) {
  auto [engine, rx] = std::move(Engine::create()).value();
  Member lone{std::move(engine), std::move(rx), "lone", {}};
  lone.engine->start_recording(path("x.m4a"), std::nullopt, false);
  EXPECT_EQ(lone.expect<event::RecordingFailed>().message, "not in a call");
}

}  // namespace
}  // namespace fenla_core
