// Sharing a screen or a window into the call: the identity of a share source and the live share.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <string>

#include "base/async.h"
#include "livekit/room.h"

namespace fenla_core::screen_mac {
class Capture;
}

namespace fenla_core::screen {

// A display (its CoreGraphics display id) or a window (its window id).
struct SourceId {
  enum class Kind : std::uint8_t { Display, Window };
  Kind kind = Kind::Display;
  std::uint32_t id = 0;
  static SourceId Display(std::uint32_t id) { return {Kind::Display, id}; }
  static SourceId Window(std::uint32_t id) { return {Kind::Window, id}; }
  auto operator<=>(const SourceId&) const = default;
};
// "display 3", "window 7".
std::string to_string(const SourceId& id);

// How a share is published: bit rate and frame rate by preset and `fps`, H.264 without
// simulcast, frame rate or resolution kept under load.
livekit::TrackPublishOptions publish_options(std::uint32_t fps, bool motion);

// The live share. Dropping it stops the capture but leaves the track published: end it with
// unpublish.
struct ScreenShare {
  std::string track_sid;
  std::unique_ptr<screen_mac::Capture> capture;
  std::shared_ptr<livekit::LocalVideoTrack> track;

  ScreenShare(std::string track_sid, std::unique_ptr<screen_mac::Capture> capture,
              std::shared_ptr<livekit::LocalVideoTrack> track);
  ~ScreenShare();
  ScreenShare(ScreenShare&&) noexcept;
  ScreenShare& operator=(ScreenShare&&) noexcept;

  // Stops the capture, then unpublishes the track (a failure is logged).
  static base::async::Task<void> unpublish(std::shared_ptr<ScreenShare> share,
                                           std::shared_ptr<livekit::Room> room);
};

}  // namespace fenla_core::screen
