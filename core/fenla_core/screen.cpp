/*
 * Starts and stops the one screen share of a call and keeps overlapping requests in order. Each
 * request takes a new share_generation under the state lock and runs as a task that gives up once
 * that number, or the connection count, has moved on. A start ends the live share, starts the
 * capture, publishes a disabled track and puts the share into the state if it is still the newest;
 * a stop takes the share out and unpublishes it. The lock is released before each co_await, so
 * what was read under it is checked again afterwards. Outcomes reach the interface as events.
 */
#include "fenla_core/screen.h"

#include "base/log.h"
#include "fenla_core/engine.h"
#include "fenla_core/gone.h"
#include "fenla_core/internal/state.h"
#include "fenla_core/screen_mac.h"

namespace fenla_core::screen {

namespace {
base::log::Logger& log() {
  static base::log::Logger l = base::log::get("fenla_core::screen");
  return l;
}
}  // namespace

livekit::TrackPublishOptions publish_options(std::uint32_t fps, bool motion) {
  livekit::TrackPublishOptions o;
  // Both limits are exclusive: motion gets 6 Mbit/s at 60 fps but 4 at 30; still content gets 3 at
  // 15 fps but 1.5 at 5.
  const std::uint64_t bitrate = motion ? (fps > 30 ? 6'000'000 : 4'000'000)
                                       : (fps > 5 ? 3'000'000 : 1'500'000);
  o.video_encoding = livekit::VideoEncoding{bitrate, double(fps)};
  o.audio_encoding = std::nullopt;
  o.video_codec = livekit::VideoCodec::H264;
  o.simulcast = false;
  o.source = livekit::TrackSource::Screenshare;
  o.degradation_preference = motion ? livekit::DegradationPreference::MaintainFramerate
                                    : livekit::DegradationPreference::MaintainResolution;
  o.video_encoder_backend = livekit::VideoEncoderBackend::Auto;
  o.dtx = true;
  o.red = true;
  o.preconnect_buffer = false;
  return o;
}

std::string to_string(const SourceId& id) {
  return (id.kind == SourceId::Kind::Display ? "display " : "window ") + std::to_string(id.id);
}

ScreenShare::ScreenShare(std::string track_sid, std::unique_ptr<screen_mac::Capture> capture,
                         std::shared_ptr<livekit::LocalVideoTrack> track)
    : track_sid(std::move(track_sid)), capture(std::move(capture)), track(std::move(track)) {}
// Defaulted here, not in the header, where Capture is merely declared and a unique_ptr to it
// couldn't be destroyed.
ScreenShare::~ScreenShare() = default;
ScreenShare::ScreenShare(ScreenShare&&) noexcept = default;
ScreenShare& ScreenShare::operator=(ScreenShare&&) noexcept = default;

base::async::Task<void> ScreenShare::unpublish(std::shared_ptr<ScreenShare> share,
                                               std::shared_ptr<livekit::Room> room) {
  if (!share) co_return;
  share->capture.reset();
  if (!room) co_return;
  auto done = co_await room->local_participant()->unpublish_track(share->track_sid);
  if (!done) log().warn("unpublish screen track: {}", done.error().to_string());
}

namespace {

namespace async = base::async;

// Serves both ways to stop. Engine has already raised the generation and passes no connection; a
// capture that ended by itself passes its connection and raises the generation here, from 7 to 8
// say, so that a start still under way as 7 gives up.
async::Task<void> stop_task(std::uint64_t g, std::optional<std::uint64_t> connection,
                            StatePtr state, EventSender events) {
  std::shared_ptr<livekit::Room> room;
  std::shared_ptr<ScreenShare> share;
  {
    auto lock = state->lock();
    State& s = state->get(lock);
    if (s.share_generation != g) co_return;
    if (connection) {
      if (s.connects != *connection) co_return;
      g = ++s.share_generation;
    }
    room = s.room;
    // Taken out under the lock, so two stops can't both unpublish it.
    share = std::exchange(s.screen_share, {});
  }
  if (room && share) {
    co_await ScreenShare::unpublish(std::move(share), room);
  } else {
    share.reset();
  }
  // If a newer request came during the await, the interface isn't told of this stop, which could
  // hide the newer share.
  auto lock = state->lock();
  if (state->get(lock).share_generation == g) {
    events.send(event::ScreenShareChanged{false, std::nullopt});
  }
}

struct StartRequest {
  std::uint64_t g;
  std::optional<SourceId> source;
  std::uint32_t fps;
  bool motion;
  std::shared_ptr<video::FrameSink> preview;
};

async::Task<base::Result<void>> start_attempt(StartRequest req, StatePtr state, EventSender events,
                                              tasks::Tasks tasks, bool* ended_live) {
  std::uint64_t c;
  std::shared_ptr<livekit::Room> room;
  std::shared_ptr<ScreenShare> previous;
  {
    auto lock = state->lock();
    State& s = state->get(lock);
    if (s.share_generation != req.g) co_return Gone{};
    if (!s.room) co_return base::Error("not in a call");
    c = s.connects;
    room = s.room;
    // The old share leaves the state before the new one starts, and stays ended even if this
    // attempt fails later, which is why ended_live is reported.
    previous = std::exchange(s.screen_share, {});
  }
  if (previous) {
    *ended_live = true;
    co_await ScreenShare::unpublish(std::move(previous), room);
  }
  auto source = std::make_shared<livekit::NativeVideoSource>(livekit::VideoResolution{1920, 1080}, true);
  auto track = livekit::LocalVideoTrack::create_video_track("screen", source);
  if (!req.source) co_return base::Error("choose a screen or window to share");
  // The capture keeps this callback and the state keeps the capture, so a strong pointer would
  // form a cycle.
  std::weak_ptr<SharedState> weak = state;
  auto on_stopped = [weak, events, tasks, g = req.g, c] {
    if (auto state = weak.lock()) (void)tasks.spawn(stop_task(g, c, std::move(state), events));
  };
  // Operands of co_await are named: GCC 12 destroys some temporaries there twice.
  screen_mac::FrameTarget target = screen_mac::Publish{source, req.preview};
  auto starting = screen_mac::start_capture(*req.source, req.fps, req.motion,
                                            std::move(on_stopped), std::move(target));
  auto started = co_await std::move(starting);
  if (!started) co_return std::move(started).error();
  std::unique_ptr<screen_mac::Capture> capture = std::move(started->capture);
  // A viewer who comes while the screen stands still gets its picture at once, not with the
  // keep-alive's next second.
  source->set_refresh_handler(capture->newest_again());
  {
    auto lock = state->lock();
    const State& s = state->get(lock);
    if (s.connects != c || s.share_generation != req.g) {
      capture.reset();
      co_return Gone{};
    }
    // Stays disabled while it is being published, until the state accepts the share below.
    track->set_enabled(false);
  }
  auto publishing =
      room->local_participant()->publish_track(track, publish_options(req.fps, req.motion));
  auto published = co_await std::move(publishing);
  track->set_enabled(false);
  if (!published) {
    capture.reset();
    co_return std::move(published).error().context("publish screen track");
  }
  auto share = std::make_shared<ScreenShare>((*published)->sid(), std::move(capture), track);
  {
    auto lock = state->lock();
    State& s = state->get(lock);
    // Check, store and event happen under one lock: a Stop that came earlier is seen here as a
    // changed generation, a later one finds the share in the state.
    if (s.connects == c && s.share_generation == req.g) {
      track->set_enabled(true);
      // What was captured while publishing went nowhere; a still screen would send nothing new.
      if (share->capture) share->capture->send_newest_again();
      s.screen_share = std::move(share);
      events.send(event::ScreenShareChanged{true, std::pair{req.fps, req.motion}});
      co_return base::Result<void>();
    }
  }
  // Whatever overtook this attempt found no share of it in the state, so the attempt has to
  // unpublish its own track.
  co_await ScreenShare::unpublish(std::move(share), room);
  co_return Gone{};
}

async::Task<void> start_task(StartRequest req, StatePtr state, EventSender events,
                             tasks::Tasks tasks) {
  bool ended_live = false;
  auto outcome = co_await start_attempt(std::move(req), state, events, std::move(tasks), &ended_live);
  if (outcome.ok()) co_return;
  if (outcome.error().is<Gone>()) {
    log().info("a screen share overtaken by Stop, or for a connection that's gone");
    co_return;
  }
  // The share that was live has ended here: the interface must not go on showing it.
  if (ended_live) events.send(event::ScreenShareChanged{false, std::nullopt});
  events.send(event::Problem{"screen share: " + outcome.error().to_string()});
}

}  // namespace

}  // namespace fenla_core::screen

namespace fenla_core {

void Engine::start_screen_share(std::optional<screen::SourceId> source, uint32_t fps, bool motion,
                                std::shared_ptr<video::FrameSink> preview) {
  std::uint64_t g;
  {
    auto lock = state_->lock();
    // The number is taken during the call, not in the task, so the order of calls decides: after
    // start 1 and stop 2, the start's task sees 2 and gives up.
    g = ++state_->get(lock).share_generation;
  }
  (void)tasks_.spawn(screen::start_task(
      screen::StartRequest{g, source, fps, motion, std::move(preview)}, state_, events_, tasks_));
}

void Engine::stop_screen_share() {
  std::uint64_t g;
  {
    auto lock = state_->lock();
    g = ++state_->get(lock).share_generation;
  }
  (void)tasks_.spawn(screen::stop_task(g, std::nullopt, state_, events_));
}

}  // namespace fenla_core
