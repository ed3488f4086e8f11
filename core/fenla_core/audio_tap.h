// The audio tap: every voice of a call, the user's microphone and each remote participant, as
// separate streams of mono 48 kHz float blocks for transcription and recording.
//
// One Hub per call fans VoiceFrames out to the listeners registered on it, each through its own
// bounded queue; a listener that falls behind loses frames and no sender ever waits for it. The
// microphone's blocks come from the bridge's capture tap (capture_tap) while the microphone is live
// (set_mic_live); remote voices are sent by the engine's feeder tasks. The capture tap is installed
// in the bridge only while at least one listener exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.h"

namespace fenla_core::audio_tap {

// Whose voice a block is; compared and hashed by value.
struct Speaker {
  struct Local {
    bool operator==(const Local&) const = default;
  };
  struct Remote {
    std::string identity;
    bool operator==(const Remote&) const = default;
  };
  std::variant<Local, Remote> who;

  static Speaker local() { return Speaker{Local{}}; }
  static Speaker remote(std::string identity) { return Speaker{Remote{std::move(identity)}}; }
  bool is_local() const { return std::holds_alternative<Local>(who); }
  // The participant's identity, or null for the local microphone.
  const std::string* identity() const {
    const auto* r = std::get_if<Remote>(&who);
    return r ? &r->identity : nullptr;
  }
  bool operator==(const Speaker&) const = default;
};
// "Local" or "Remote(alice)".
std::string to_string(const Speaker& s);
void PrintTo(const Speaker& s, std::ostream* out);

// One block of one voice: mono samples at 48000 Hz, full scale ±1.0.
struct VoiceFrame {
  std::vector<float> samples;
  Speaker speaker;
};

inline constexpr std::size_t kListenerQueue = 200;  // two seconds of 10 ms blocks
inline constexpr int kTapRate = 48000;

class Listener;

// The call's fan-out point. Shared by the call state, its listeners and its feeders.
class Hub {
 public:
  Hub() = default;
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Hands `frame` to every listener: a copy to each but the last, the frame itself to the last,
  // each without waiting (a full or closed queue loses its frame). With `wait` false the hub's
  // lock is only tried, and the frame is dropped when it is held (the audio thread); with `wait`
  // true the lock is waited for (feeder tasks).
  void send(VoiceFrame frame, bool wait);

  // Listeners now registered; waits for the lock.
  std::size_t listener_count() const;
  // The same without waiting: absent when the lock is held.
  std::optional<std::size_t> try_listener_count() const;

 private:
  friend class Listener;
  friend Listener listen(std::shared_ptr<Hub> hub, std::function<void()> on_empty);
  void deliver(VoiceFrame frame, bool nowait);

  mutable std::mutex mutex_;
  std::vector<std::pair<std::uint64_t, base::async::mpsc::Sender<VoiceFrame>>> listeners_;
};

// One registration on a hub. Dropping it unregisters it: the capture tap goes when the last
// listener of the process goes, and the empty-hub action runs when this was the hub's last one.
class Listener {
 public:
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The listener's queue of frames (200 at most waiting).
  base::async::mpsc::Receiver<VoiceFrame>& frames() { return frames_; }
  std::uint64_t id() const { return id_; }
  const std::shared_ptr<Hub>& hub() const { return hub_; }

 private:
  friend Listener listen(std::shared_ptr<Hub> hub, std::function<void()> on_empty);
  Listener(base::async::mpsc::Receiver<VoiceFrame> frames, std::shared_ptr<Hub> hub,
           std::uint64_t id, std::function<void()> on_empty);
  void release();

  base::async::mpsc::Receiver<VoiceFrame> frames_;
  std::shared_ptr<Hub> hub_;
  std::uint64_t id_ = 0;
  std::function<void()> on_empty_;
};

// Registers a listener on `hub`: a queue of 200 frames, the next listener id, the entry in the
// hub, and the capture tap installed in the bridge. `on_empty` (may be empty) runs when the
// listener is dropped as the hub's last one. The engine's listen_to calls this and then starts
// the feeders of the remote voices.
Listener listen(std::shared_ptr<Hub> hub, std::function<void()> on_empty = {});

// Makes `hub` the one that receives the microphone (live) or, if it is the one, stops that (not
// live; another hub is left alone).
void set_mic_live(const std::shared_ptr<Hub>& hub, bool live);

// The bridge's capture tap (fenla_set_capture_tap): the first channel of a processed microphone
// block on the 16-bit scale, at `sample_rate_hz`. Converted to 48 kHz ±1.0 and sent to the live
// hub as the local voice. Runs on the capture-processing thread: it only tries locks and never
// waits.
void capture_tap(const float* samples, std::size_t frames, std::int32_t sample_rate_hz);

}  // namespace fenla_core::audio_tap

template <>
struct std::hash<fenla_core::audio_tap::Speaker> {
  std::size_t operator()(const fenla_core::audio_tap::Speaker& s) const noexcept {
    const auto* id = s.identity();
    return id ? std::hash<std::string>()(*id) ^ 0x9e3779b97f4a7c15ull : 0x51ed270b27e3c1c5ull;
  }
};
