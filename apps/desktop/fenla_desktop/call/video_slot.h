// Where one video track's frames go: the slot a view draws from. Frames arrive on engine
// threads into the slot's mutex-guarded store; everything else is main-thread only.
#pragma once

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
};

}  // namespace fenla_desktop::video_mac
