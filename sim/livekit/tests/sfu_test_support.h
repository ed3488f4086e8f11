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

// Sends pictures (of `width` x `height`) until one arrives for which `accept` (given it and its
// place among those seen) holds; `settle`
// runs after each, so that what it brought is handled before the next. The pictures sent, or
// none when no accepted picture came.
inline std::vector<std::unique_ptr<fenla_rtc::VideoFrame>> SendUntil(
    fenla_rtc::VideoTrackSource& source, RemoteCamera& camera, const std::function<void()>& settle,
    const std::function<bool(const fenla_rtc::VideoFrame&, std::size_t index)>& accept,
    int first = 0, int width = 32, int height = 18) {
  using fenla_rtc::call_testing::pattern;
  auto seen = [&] {
    std::lock_guard lock(camera.seen->signal.mutex());
    for (std::size_t i = 0; i < camera.seen->frames.size(); ++i)
      if (accept(*camera.seen->frames[i], i)) return true;
    return false;
  };
  std::vector<std::unique_ptr<fenla_rtc::VideoFrame>> sent;
  for (int n = 0; n < 1000 && !seen(); ++n) {
    sent.push_back(pattern(first + n, width, height));
    EXPECT_TRUE(source.on_captured_frame(*sent.back(), {}));
    settle();
  }
  std::unique_lock lock(camera.seen->signal.mutex());
  bool ok = camera.seen->signal.wait(lock, [&] {
    for (std::size_t i = 0; i < camera.seen->frames.size(); ++i)
      if (accept(*camera.seen->frames[i], i)) return true;
    return false;
  });
  if (!ok) sent.clear();
  return sent;
}

// The same until a picture past those seen so far arrives; true when it looks like one of those sent
// (the forwarder starts a subscriber at a key frame it asks for).
inline bool SendUntilSeen(fenla_rtc::VideoTrackSource& source, RemoteCamera& camera,
                          const std::function<void()>& settle, int first = 0) {
  const std::size_t before = camera.seen->count();
  auto sent = SendUntil(
      source, camera, settle,
      [&](const fenla_rtc::VideoFrame&, std::size_t index) { return index >= before; }, first);
  if (sent.empty()) return false;
  std::lock_guard lock(camera.seen->signal.mutex());
  for (auto& s : sent)
    if (fenla_rtc::call_testing::looks_like(*s, *camera.seen->frames[before])) return true;
  return false;
}

}  // namespace sim::livekit::testing
