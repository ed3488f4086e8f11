// The engine library's handle on the platform player for a saved recording: opened on the main
// thread, it reports the item's duration and the playback position; playing, pausing, the rate
// and seeking are done on the platform player itself.
//
// Threads: the main thread only.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "apple/av_player.h"

namespace fenla_core::player {

using Seconds = std::chrono::duration<double>;

// A platform time as a duration: only a valid, finite time with a positive timescale and a value
// of 0 or more converts.
std::optional<Seconds> to_duration(apple::CMTime time);

class Player {
 public:
  // None off the main thread. Muted when "FENLA_NO_MIC" (else "LARKMOOT_NO_MIC") is set at all.
  static std::optional<Player> open(const std::string& path);

  std::optional<Seconds> duration() const;
  // Zero when the player's time does not convert.
  Seconds position() const;

  const std::string& path() const { return path_; }
  const std::shared_ptr<apple::AVPlayer>& player() const { return player_; }

 private:
  std::string path_;
  std::shared_ptr<apple::AVPlayer> player_;
};

}  // namespace fenla_core::player
