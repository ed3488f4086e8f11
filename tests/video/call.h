// Engines joined to one room for the video scenarios, with the synthetic camera and screen.
#pragma once

#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "apple/core_graphics.h"
#include "apple/screen_capture_kit.h"
#include "engine/fixture.h"
#include "fenla_core/internal/state.h"
#include "sim_livekit/token.h"
#include "video/sinks.h"

namespace fenla_core::testing_support {

// Gives each video test a clean simulated screen, the synthetic camera and a set of engines aimed
// at one room. join goes through add_peer and join_info and waits for Connected, so a caller can
// use its member at once; add_peer alone leaves the engine outside the call.
class VideoCall : public RoomTest {
 protected:
  static constexpr const char* kRoom = "pictures";

  void SetUp() override {
    RoomTest::SetUp();
    apple::control::reset_screen_capture();
    apple::control::reset_displays();
    // Set before a test's own body runs, so a test that wants the AVFoundation path unsets it
    // before starting the camera.
    setenv("FENLA_FAKE_CAMERA", "1", 1);
  }
  void TearDown() override {
    // The members go first, while the settings and the server they were running with are still in
    // place.
    peers_.clear();
    unsetenv("FENLA_FAKE_CAMERA");
    unsetenv("LARKMOOT_FAKE_CAMERA");
    unsetenv("FENLA_FAKE_SCREEN");
    apple::control::reset_screen_capture();
    apple::control::reset_displays();
    RoomTest::TearDown();
  }

  JoinInfo join_info(const std::string& identity) {
    using namespace std::chrono_literals;
    return JoinInfo{server_->url(),
                    ::sim::livekit::mint_token(kSecret, kRoom, identity, identity + " name", 1h),
                    kRoom, identity, std::nullopt};
  }

  Member& add_peer(const std::string& identity) {
    auto [engine, rx] = std::move(Engine::create()).value();
    // Each member has its own allocation, so a reference handed out earlier stays valid when a
    // later join makes the vector grow.
    peers_.push_back(std::make_unique<Member>(Member{std::move(engine), std::move(rx), identity, {}}));
    return *peers_.back();
  }

  Member& join(const std::string& identity) {
    Member& p = add_peer(identity);
    p.engine->connect(join_info(identity));
    p.expect<event::Connected>();
    return p;
  }

  // The key under which `viewer` keeps a remote video publication.
  static TrackKey key_of(const std::string& identity, const std::string& sid) {
    return TrackKey{identity, sid};
  }

  std::vector<std::unique_ptr<Member>> peers_;
};

}  // namespace fenla_core::testing_support
