// AVFoundation's AVPlayer as the list of recordings uses it: one item on a file URL, mute, play,
// pause, rate and seeking. The item's duration comes from libavformat; the playback position
// moves with base::async's shared clock (virtual time in tests). No sound is played.
//
// Threads: the main thread, as AVPlayer's owner uses it.
#pragma once

#include <memory>
#include <mutex>

#include "apple/core_media.h"
#include "apple/foundation.h"

namespace apple {

class AVPlayerItem {
 public:
  // Indefinite while unknown (a file that cannot be read).
  CMTime duration() const { return duration_; }

 private:
  friend class AVPlayer;
  CMTime duration_ = kCMTimeIndefinite;
};

class AVPlayer {
 public:
  static std::shared_ptr<AVPlayer> playerWithURL(const NSURL& url);
  std::shared_ptr<AVPlayerItem> currentItem() const { return item_; }
  CMTime currentTime() const;
  void setMuted(bool muted) { muted_ = muted; }
  bool isMuted() const { return muted_; }
  void play() { setRate(1.0f); }
  void pause() { setRate(0.0f); }
  float rate() const;
  void setRate(float rate);
  void seekToTime(CMTime time);

 private:
  double position_now() const;
  // Pauses a player that has played to the item's end, as AVPlayer's default action at the end
  // of an item does; called under m_.
  void pause_at_end() const;

  mutable std::mutex m_;
  std::shared_ptr<AVPlayerItem> item_;
  bool muted_ = false;
  mutable float rate_ = 0;
  mutable double anchor_pos_ = 0;    // seconds into the item at anchor_
  mutable std::int64_t anchor_ = 0;  // shared clock, nanoseconds
};

}  // namespace apple
