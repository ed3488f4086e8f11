// Tracks and publications of the room client, and the native streams and sources that carry
// their media in and out.
//
// Handles are shared pointers; every method is thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "livekit/platform_audio.h"
#include "livekit/types.h"

namespace livekit {

class LocalParticipant;

namespace internal {
struct MediaCore;
struct RoomCore;
template <class T>
class FrameQueue;
class CaptureSink;
class RtcSend;
}  // namespace internal

// The media-library track under a room-client track: its enabled flag switches the media on or
// off without touching the publication.
class RtcAudioTrack {
 public:
  explicit RtcAudioTrack(std::shared_ptr<internal::MediaCore> media) : media_(std::move(media)) {}
  bool enabled() const;
  void set_enabled(bool enabled) const;
  const std::shared_ptr<internal::MediaCore>& media() const { return media_; }

 private:
  std::shared_ptr<internal::MediaCore> media_;
};

class RtcVideoTrack {
 public:
  explicit RtcVideoTrack(std::shared_ptr<internal::MediaCore> media) : media_(std::move(media)) {}
  bool enabled() const;
  void set_enabled(bool enabled) const;
  const std::shared_ptr<internal::MediaCore>& media() const { return media_; }

 private:
  std::shared_ptr<internal::MediaCore> media_;
};

class Track : public std::enable_shared_from_this<Track> {
 public:
  virtual ~Track();
  Track(const Track&) = delete;
  Track& operator=(const Track&) = delete;

  // Empty for a local track that was never published.
  std::string sid() const;
  std::string name() const;
  TrackKind kind() const { return kind_; }
  bool is_muted() const;
  virtual bool is_remote() const = 0;
  // The media's on/off switch (the media-library track's enabled flag).
  bool is_enabled() const;
  void set_enabled(bool enabled);

 protected:
  Track(TrackKind kind, std::string name, std::string sid);
  friend struct internal::RoomCore;
  friend class LocalParticipant;

  mutable std::mutex m_;
  std::string sid_;
  std::string name_;
  const TrackKind kind_;
  bool muted_ = false;
  std::shared_ptr<internal::MediaCore> media_;
};

class LocalTrack : public Track {
 public:
  bool is_remote() const override { return false; }
  // Mute stops the media and tells the server; unmute enables the media again and tells it.
  void mute();
  void unmute();

 protected:
  using Track::Track;
  friend struct internal::RoomCore;
  friend class LocalParticipant;
  // The sender of the publisher connection while published, when the track is unmuted and
  // enabled; null otherwise.
  std::shared_ptr<internal::RtcSend> live_sender() const;

  std::weak_ptr<internal::RoomCore> room_;  // while published
  std::shared_ptr<internal::RtcSend> sender_;  // while published
};

class LocalAudioTrack : public LocalTrack {
 public:
  // A track that carries the device's microphone.
  static std::shared_ptr<LocalAudioTrack> create_audio_track(std::string name,
                                                             std::shared_ptr<PlatformAudio> device);
  RtcAudioTrack rtc_track() const { return RtcAudioTrack(media_); }
  const std::shared_ptr<PlatformAudio>& device() const { return device_; }

  LocalAudioTrack(std::string name, std::shared_ptr<PlatformAudio> device);  // use create_...
  ~LocalAudioTrack() override;

 private:
  friend class LocalAudioCapture;
  std::shared_ptr<PlatformAudio> device_;
  std::shared_ptr<internal::CaptureSink> capture_;
};

// A source of video frames that the application feeds, e.g. a camera or a screen capture.
class NativeVideoSource {
 public:
  explicit NativeVideoSource(VideoResolution resolution, bool is_screencast = false);
  ~NativeVideoSource();
  VideoResolution video_resolution() const { return resolution_; }
  bool is_screencast() const { return screencast_; }
  // Hands a frame to every track made on this source.
  void capture_frame(const VideoFrame& frame);
  uint64_t captured_frames() const;
  // `handler` runs when a viewer needs the picture again (a key frame was asked for), on the
  // media library's network thread: it has the capture send its newest picture once more, which
  // a picture standing still would not do for a long while. It must not capture there itself.
  void set_refresh_handler(std::function<void()> handler);
  void request_refresh() const;

 private:
  friend class LocalVideoTrack;
  VideoResolution resolution_;
  bool screencast_;
  std::function<void()> refresh_;  // m_
  mutable std::mutex m_;
  uint64_t captured_ = 0;
  std::vector<std::weak_ptr<class LocalVideoTrack>> tracks_;
};

class LocalVideoTrack : public LocalTrack {
 public:
  static std::shared_ptr<LocalVideoTrack> create_video_track(
      std::string name, std::shared_ptr<NativeVideoSource> source);
  RtcVideoTrack rtc_track() const { return RtcVideoTrack(media_); }
  const std::shared_ptr<NativeVideoSource>& source() const { return source_; }

  LocalVideoTrack(std::string name, std::shared_ptr<NativeVideoSource> source);  // use create_...

 private:
  friend class NativeVideoSource;
  std::shared_ptr<NativeVideoSource> source_;
};

class RemoteTrack : public Track {
 public:
  bool is_remote() const override { return true; }

 protected:
  using Track::Track;
};

class RemoteAudioTrack : public RemoteTrack {
 public:
  RemoteAudioTrack(std::string name, std::string sid);
  RtcAudioTrack rtc_track() const { return RtcAudioTrack(media_); }
};

class RemoteVideoTrack : public RemoteTrack {
 public:
  RemoteVideoTrack(std::string name, std::string sid);
  RtcVideoTrack rtc_track() const { return RtcVideoTrack(media_); }
};

// ---------------------------------------------------------------------------------------------
// Publications

// What the server says about a published track.
struct TrackInfo {
  std::string sid;
  std::string name;
  TrackKind kind = TrackKind::Audio;
  TrackSource source = TrackSource::Unknown;
  bool muted = false;
  bool simulcast = false;
  uint32_t width = 0;
  uint32_t height = 0;
  std::string mime_type;
};

class TrackPublication {
 public:
  virtual ~TrackPublication();
  std::string sid() const;
  std::string name() const;
  TrackKind kind() const;
  TrackSource source() const;
  bool is_muted() const;
  bool simulcasted() const;
  VideoResolution dimensions() const;
  std::string mime_type() const;
  virtual bool is_remote() const = 0;

 protected:
  explicit TrackPublication(TrackInfo info) : info_(std::move(info)) {}
  friend struct internal::RoomCore;
  mutable std::mutex m_;
  TrackInfo info_;
};

class LocalTrackPublication : public TrackPublication {
 public:
  LocalTrackPublication(TrackInfo info, std::shared_ptr<LocalTrack> track);
  bool is_remote() const override { return false; }
  std::shared_ptr<LocalTrack> track() const;
  void mute() { track()->mute(); }
  void unmute() { track()->unmute(); }

 private:
  std::shared_ptr<LocalTrack> track_;
};

class RemoteTrackPublication : public TrackPublication {
 public:
  RemoteTrackPublication(TrackInfo info, std::string participant_identity,
                         std::weak_ptr<internal::RoomCore> room);
  bool is_remote() const override { return true; }
  // The subscribed track; null while not subscribed.
  std::shared_ptr<RemoteTrack> track() const;
  bool is_subscribed() const;
  // Asks the server to start or stop sending this track to us.
  void set_subscribed(bool subscribed);
  // Asks the server to pause (false) or resume (true) the track while staying subscribed.
  void set_enabled(bool enabled);
  bool is_enabled() const;
  // Asks for a simulcast layer of a video track.
  void set_video_quality(VideoQuality quality);
  VideoQuality video_quality() const;

 private:
  friend struct internal::RoomCore;
  void send_setting();
  std::string participant_identity_;
  std::weak_ptr<internal::RoomCore> room_;
  std::shared_ptr<RemoteTrack> track_;
  bool enabled_ = true;
  VideoQuality quality_ = VideoQuality::High;
};

// ---------------------------------------------------------------------------------------------
// Native streams

// The decoded audio of a track as a stream of frames, converted to the asked rate and channel
// count. Holds at most `queue_size_frames` frames; when full the oldest is dropped. Ends when the
// track is unsubscribed or its room closes.
class NativeAudioStream {
 public:
  NativeAudioStream(const RtcAudioTrack& track, uint32_t sample_rate = kSampleRate,
                    uint32_t num_channels = 1, size_t queue_size_frames = 200);
  ~NativeAudioStream();
  NativeAudioStream(NativeAudioStream&&) noexcept;
  NativeAudioStream& operator=(NativeAudioStream&&) noexcept;

  class Next {
   public:
    explicit Next(NativeAudioStream* s) : s_(s) {}
    std::optional<std::optional<AudioFrame>> poll(base::async::Context& cx);

   private:
    NativeAudioStream* s_;
  };
  // The next frame, or std::nullopt at the end. The stream must outlive the pollable.
  Next next() { return Next(this); }
  // Stops the stream; next() ends once the queued frames are taken.
  void close();
  uint64_t dropped_frames() const;

 private:
  AudioFrame convert(AudioFrame in) const;
  std::shared_ptr<internal::FrameQueue<AudioFrame>> queue_;
  uint32_t sample_rate_;
  uint32_t num_channels_;
};

// The decoded frames of a video track. Holds at most `queue_size_frames` frames (one by default):
// a frame arriving while the queue is full replaces the oldest waiting one.
class NativeVideoStream {
 public:
  explicit NativeVideoStream(const RtcVideoTrack& track, size_t queue_size_frames = 1);
  ~NativeVideoStream();
  NativeVideoStream(NativeVideoStream&&) noexcept;
  NativeVideoStream& operator=(NativeVideoStream&&) noexcept;

  class Next {
   public:
    explicit Next(NativeVideoStream* s) : s_(s) {}
    std::optional<std::optional<VideoFrame>> poll(base::async::Context& cx);

   private:
    NativeVideoStream* s_;
  };
  Next next() { return Next(this); }
  void close();
  uint64_t dropped_frames() const;

 private:
  std::shared_ptr<internal::FrameQueue<VideoFrame>> queue_;
};

}  // namespace livekit
