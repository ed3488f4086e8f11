// What the media server's call tests share: watching a subscriber's remote camera while the
// publisher's camera sends until a picture gets through the forwarder.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "call_fixture.h"

namespace sim::livekit::testing {

struct RemoteCamera {
  std::shared_ptr<fenla_rtc::VideoTrack> track;  // holds the sink
  fenla_rtc::call_testing::Pictures* seen = nullptr;
};

inline RemoteCamera Watch(std::shared_ptr<fenla_rtc::VideoTrack> track) {
  RemoteCamera camera{std::move(track), nullptr};
  if (!camera.track) return camera;
  auto pictures = std::make_unique<fenla_rtc::call_testing::Pictures>();
  camera.seen = pictures.get();
  camera.track->add_sink(fenla_rtc::new_native_video_sink(std::move(pictures)));
  return camera;
}

// Sends pictures until one more than `before` arrived (the forwarder starts a subscriber at a
// key frame it asks for); `settle` runs after each, so that what it brought is handled before
// the next. True when the picture that arrived is one of those sent.
inline bool SendUntilSeen(fenla_rtc::VideoTrackSource& source, RemoteCamera& camera,
                          const std::function<void()>& settle, int first = 0) {
  using fenla_rtc::call_testing::pattern;
  const std::size_t before = camera.seen->count();
  std::vector<std::unique_ptr<fenla_rtc::VideoFrame>> sent;
  for (int n = 0; n < 1000 && camera.seen->count() == before; ++n) {
    sent.push_back(pattern(first + n));
    EXPECT_TRUE(source.on_captured_frame(*sent.back(), {}));
    settle();
  }
  if (!camera.seen->wait_for(before + 1)) return false;
  std::lock_guard lock(camera.seen->signal.mutex());
  for (auto& s : sent)
    if (fenla_rtc::call_testing::same_pixels(*s, *camera.seen->frames[before])) return true;
  return false;
}

}  // namespace sim::livekit::testing
