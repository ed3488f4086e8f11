// Where one video track's frames go: the slot a view draws from. Frames arrive on engine
// threads into the slot's mutex-guarded store; everything else is main-thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace livekit {
class RemoteVideoTrack;
}

namespace fenla_desktop::video_mac {

struct VideoSlot {
  std::string label;                                 // "{identity}/screen", "self-view", ...
  std::shared_ptr<livekit::RemoteVideoTrack> track;  // none for a local source
  std::string track_id;
  // The frame size, 0 until known (the capsule's bubbles and tiles read it).
  uint32_t width = 0;
  uint32_t height = 0;
};

}  // namespace fenla_desktop::video_mac
