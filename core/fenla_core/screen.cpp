#include "fenla_core/screen.h"

#include "base/log.h"
#include "fenla_core/screen_mac.h"

namespace fenla_core::screen {

namespace {
base::log::Logger& log() {
  static base::log::Logger l = base::log::get("fenla_core::screen");
  return l;
}
}  // namespace

std::string to_string(const SourceId& id) {
  return (id.kind == SourceId::Kind::Display ? "display " : "window ") + std::to_string(id.id);
}

ScreenShare::ScreenShare(std::string track_sid, std::unique_ptr<screen_mac::Capture> capture,
                         std::shared_ptr<livekit::LocalVideoTrack> track)
    : track_sid(std::move(track_sid)), capture(std::move(capture)), track(std::move(track)) {}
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

}  // namespace fenla_core::screen
