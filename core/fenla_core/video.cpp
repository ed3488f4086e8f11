/*
 * Moves a remote track's frames to a sink and passes quality choices to its publication. Attaching
 * spawns a task that pulls from its own stream until that ends; the quality path looks the
 * publication up under the state lock.
 */
#include "fenla_core/video.h"

#include "apple/objc.h"
#include "fenla_core/engine.h"
#include "fenla_core/internal/state.h"
#include "livekit/track.h"

namespace fenla_core {

namespace {

namespace async = base::async;

async::Task<void> feed_video(std::shared_ptr<livekit::NativeVideoStream> stream,
                             std::shared_ptr<video::FrameSink> sink) {
  for (;;) {
    std::optional<livekit::VideoFrame> frame = co_await stream->next();
    if (!frame) break;
    {
      // Drained after each frame, so autoreleased objects from the sink don't pile up for as long
      // as the stream lasts.
      apple::AutoreleasePool pool;
      sink->on_frame(*frame);
    }
  }
}

}  // namespace

async::JoinHandle<async::Unit> Engine::attach_video(
    std::shared_ptr<livekit::RemoteVideoTrack> track, std::shared_ptr<video::FrameSink> sink) {
  auto stream = std::make_shared<livekit::NativeVideoStream>(track->rtc_track(), 1);
  return tasks_.spawn(feed_video(std::move(stream), std::move(sink)));
}

void Engine::set_video_quality(const TrackKey& key, livekit::VideoQuality quality) {
  auto lock = state_->lock();
  const State& s = state_->get(lock);
  auto it = s.video_publications.find(key);
  // An unknown key, or a publication without simulcast, is silently ignored.
  if (it == s.video_publications.end() || !it->second->simulcasted()) return;
  it->second->set_video_quality(quality);
}

}  // namespace fenla_core
