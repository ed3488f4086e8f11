// Internals shared by the room client's sources: the frame queues behind native streams, the
// media core of a track (its on/off switch and its sinks), and the platform device's insides.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/async.h"
#include "livekit/internal/speaker_queue.h"
#include "livekit/platform_audio.h"
#include "livekit/types.h"

namespace livekit::internal {

// A bounded queue between a track and one stream; when full, the oldest frame goes.
template <class T>
class FrameQueue {
 public:
  explicit FrameQueue(size_t capacity) : capacity_(capacity ? capacity : 1) {}

  void push(T frame) {
    base::async::Waker w;
    {
      std::lock_guard lock(m_);
      if (ended_) return;
      if (q_.size() >= capacity_) {
        q_.pop_front();
        ++dropped_;
      }
      q_.push_back(std::move(frame));
      w = std::move(waker_);
      waker_ = {};
    }
    w.wake();
  }
  void end() {
    base::async::Waker w;
    {
      std::lock_guard lock(m_);
      ended_ = true;
      w = std::move(waker_);
      waker_ = {};
    }
    w.wake();
  }
  // A frame, std::nullopt once ended and drained; not ready while empty.
  std::optional<std::optional<T>> poll(base::async::Context& cx) {
    std::lock_guard lock(m_);
    if (!q_.empty()) {
      T f = std::move(q_.front());
      q_.pop_front();
      return std::optional<T>(std::move(f));
    }
    if (ended_) return std::optional<T>();
    waker_ = cx.waker;
    return std::nullopt;
  }
  uint64_t dropped() const {
    std::lock_guard lock(m_);
    return dropped_;
  }

 private:
  mutable std::mutex m_;
  std::deque<T> q_;
  size_t capacity_;
  bool ended_ = false;
  uint64_t dropped_ = 0;
  base::async::Waker waker_;
};

class PlayoutInput;

// What a track carries and who receives it: native streams and, for remote audio, the speaker.
struct MediaCore {
  explicit MediaCore(TrackKind k) : kind(k) {}

  void add_audio_sink(const std::shared_ptr<FrameQueue<AudioFrame>>& q);
  void add_video_sink(const std::shared_ptr<FrameQueue<VideoFrame>>& q);
  void deliver(const AudioFrame& frame);
  void deliver(const VideoFrame& frame);
  // The track is gone: every stream ends, the speaker stops playing it.
  void end();
  void set_playout(std::shared_ptr<PlayoutInput> playout);
  // Switches the media on or off, and with it the media library's track that follows this one.
  void set_enabled(bool on);
  // `follow` is told the switch now and at every change (under the core's lock, so it must not
  // block): a media-library track that carries this one's media without passing through it.
  void mirror_enabled(std::function<void(bool)> follow);

  const TrackKind kind;
  std::atomic<bool> enabled{true};

 private:
  // Taken first, over a whole delivery and the end: a frame reaches every stream, or (once the
  // track ended) none.
  std::mutex deliver_m_;
  std::mutex m_;
  bool ended_ = false;
  std::vector<std::weak_ptr<FrameQueue<AudioFrame>>> audio_;
  std::vector<std::weak_ptr<FrameQueue<VideoFrame>>> video_;
  std::shared_ptr<PlayoutInput> playout_;
  std::function<void(bool)> mirror_;
};

// Receives captured microphone blocks (a local audio track made on the device).
class CaptureSink {
 public:
  virtual ~CaptureSink() = default;
  virtual void on_capture(const AudioFrame& block) = 0;
};

// One remote track's place in the speaker's mix; removing it stops its playout.
class PlayoutInput {
 public:
  PlayoutInput(std::weak_ptr<DeviceCore> device, uint64_t id) : device_(std::move(device)), id_(id) {}
  ~PlayoutInput();
  void push(const AudioFrame& frame);

 private:
  std::weak_ptr<DeviceCore> device_;
  uint64_t id_;
};

// The machine's device held for one call through that call's media factory; let go of once, by
// the call when it closes or by the device handle when it goes, whichever comes first.
class PlatformHold {
 public:
  explicit PlatformHold(std::function<void()> release) : release_(std::move(release)) {}
  ~PlatformHold() { release(); }
  PlatformHold(const PlatformHold&) = delete;
  PlatformHold& operator=(const PlatformHold&) = delete;
  void release() {
    std::function<void()> r;
    {
      std::lock_guard lock(m_);
      r = std::exchange(release_, nullptr);
    }
    if (r) r();
  }

 private:
  std::mutex m_;
  std::function<void()> release_;
};

struct DeviceCore : std::enable_shared_from_this<DeviceCore> {
  ~DeviceCore();

  // Capture side.
  void capture(size_t n);
  // One block recorded by the machine's microphone (480 samples), captured in place of the source.
  void capture_recorded(const int16_t* samples);
  void add_capture_sink(std::weak_ptr<CaptureSink> sink);
  void fill_block(int16_t* out);  // the next 480 samples of the source

  // Speaker side.
  std::shared_ptr<PlayoutInput> open_playout();
  void playout_push(uint64_t id, const AudioFrame& frame);
  void playout_remove(uint64_t id);
  std::vector<int16_t> play(size_t n);
  // One block for a speaker on its own clock: each track's queue keeps a small margin and sheds
  // a backlog (speaker_queue.h).
  std::vector<int16_t> play_queued();

  void stop_pump();
  // Passes a captured block to the hook and then to `live`, the sinks taken under m.
  void deliver(AudioFrame& block, const std::vector<std::shared_ptr<CaptureSink>>& live);
  std::vector<std::shared_ptr<CaptureSink>> live_sinks();  // under m
  // Appends played samples to `recent`, keeping one second (under m).
  void keep_recent(const std::vector<int16_t>& played);

  // The machine's sound: a call on this device holds the media library's platform device through
  // its factory, publishes the microphone as the library's device track (recorded, processed and
  // sent by the library) and leaves the remote voices to the library's playout. Set at acquire.
  bool on_platform = false;
  // Let go of when the handle goes (under m).
  std::vector<std::weak_ptr<PlatformHold>> holds;

  mutable std::mutex m;
  AudioProcessingOptions processing;
  CaptureSource source = CaptureSource::silence();
  uint64_t phase = 0;  // samples produced by the source so far
  std::deque<int16_t> pushed;
  uint64_t captured = 0;
  std::vector<std::weak_ptr<CaptureSink>> sinks;

  uint64_t next_playout = 1;
  std::map<uint64_t, SpeakerQueue> playing;
  uint64_t queued_pulls = 0;
  std::vector<base::async::Waker> queued_waiters;
  std::deque<int16_t> recent;  // real-time pump's output, one second at most

  std::mutex pump_m;
  std::thread pump;
  std::shared_ptr<std::atomic<bool>> pump_stop;
};

// The most recently acquired device still held, for rooms to play out on.
std::shared_ptr<DeviceCore> default_playout_device();

}  // namespace livekit::internal
