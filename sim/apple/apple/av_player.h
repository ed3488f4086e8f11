// AVFoundation's AVPlayer as the list of recordings uses it: one item on a file URL, mute, play,
// pause, rate and seeking. The item's duration comes from libavformat. With the machine's
// speakers (control::use_live_speaker) the item's sound is decoded and played, and the position
// follows the samples actually played; otherwise it moves with base::async's shared clock
// (virtual time in tests) and no sound is played.
//
// Threads: the main thread, as AVPlayer's owner uses it; the sound is decoded on a thread of its
// own and taken by the speakers' thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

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
  ~AVPlayer();
  std::shared_ptr<AVPlayerItem> currentItem() const { return item_; }
  CMTime currentTime() const;
  void setMuted(bool muted);
  bool isMuted() const;
  void play() { setRate(1.0f); }
  void pause() { setRate(0.0f); }
  float rate() const;
  void setRate(float rate);
  // Items here have a sync point every kSyncSpacing seconds. Without tolerances a seek lands on
  // the sync point at or before `time`, as AVPlayer's default tolerance allows.
  static constexpr double kSyncSpacing = 1.0;
  void seekToTime(CMTime time);
  // Lands within [time - before, time + after]: on the latest sync point at or before `time`
  // inside that window, else the first one after it inside the window, else exactly on `time`.
  // Zero tolerances seek exactly. Negative or non-numeric tolerances count as 0.
  void seekToTime_toleranceBefore_toleranceAfter(CMTime time, CMTime before, CMTime after);

 private:
  struct Sound;
  double position_now() const;
  void seek_to(double seconds);
  // Pauses a player that has played to the item's end, as AVPlayer's default action at the end
  // of an item does; called under m_.
  void pause_at_end() const;
  // Ends the sound, the position kept. m_ held.
  void stop_sound() const;

  mutable std::mutex m_;
  std::shared_ptr<AVPlayerItem> item_;
  std::string path_;
  mutable std::shared_ptr<Sound> sound_;  // while the speakers play the item
  bool muted_ = false;
  mutable float rate_ = 0;
  mutable double anchor_pos_ = 0;    // seconds into the item at anchor_
  mutable std::int64_t anchor_ = 0;  // shared clock, nanoseconds
};

namespace control {

// The machine's speakers under AVPlayer: `start` begins asking its argument for blocks of stereo
// 48 kHz floats (on a thread of its own) and answers whether it started; `stop` ends that.
struct LiveSpeaker {
  std::function<bool(std::function<void(float* stereo, std::size_t frames)>)> start;
  std::function<void()> stop;
};
void use_live_speaker(std::optional<LiveSpeaker> speaker);

}  // namespace control

}  // namespace apple
