// Streams and tracks of the media library for the room client, video sinks, and the video
// source behind every local video track (it aligns capture times, lets the library adapt frames,
// and records each frame's metadata for the packet trailer).
//
// Threads: any. A track's sink lock serialises attaching and detaching; the source lock
// serialises captured frames with the handler and resolution; sinks run on the media threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fenla_rtc/video_frame.h"
#include "webrtc/media_stream_interface.h"

namespace fenla_rtc {

class RtcRuntime;
class AudioTrack;
class VideoTrack;
class PacketTrailerHandler;

struct AudioTrackPtr {
  std::shared_ptr<AudioTrack> ptr;
};
struct VideoTrackPtr {
  std::shared_ptr<VideoTrack> ptr;
};

// The library's numbering.
enum class TrackState : std::int32_t { Live = 0, Ended = 1 };

class MediaStreamTrack {
 public:
  MediaStreamTrack(std::shared_ptr<RtcRuntime> runtime,
                   webrtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track)
      : runtime_(std::move(runtime)), track_(std::move(track)) {}
  virtual ~MediaStreamTrack();

  std::string kind() const { return track_->kind(); }
  std::string id() const { return track_->id(); }
  bool enabled() const { return track_->enabled(); }
  bool set_enabled(bool enabled) const { return track_->set_enabled(enabled); }
  TrackState state() const { return TrackState(track_->state()); }
  const webrtc::scoped_refptr<webrtc::MediaStreamTrackInterface>& get() const { return track_; }

 protected:
  std::shared_ptr<RtcRuntime> runtime_;
  webrtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track_;
};

class MediaStream {
 public:
  MediaStream(std::shared_ptr<RtcRuntime> runtime,
              webrtc::scoped_refptr<webrtc::MediaStreamInterface> stream)
      : runtime_(std::move(runtime)), stream_(std::move(stream)) {}

  std::string id() const { return stream_->id(); }
  // The library's order; each track's one wrapper.
  std::vector<AudioTrackPtr> get_audio_tracks() const;
  std::vector<VideoTrackPtr> get_video_tracks() const;

 private:
  std::shared_ptr<RtcRuntime> runtime_;
  webrtc::scoped_refptr<webrtc::MediaStreamInterface> stream_;
};

struct VideoTrackSourceConstraints {
  bool has_min_fps = false;
  double min_fps = 0;
  bool has_max_fps = false;
  double max_fps = 0;
};

// The room client's video sink.
class VideoSinkWrapper {
 public:
  virtual ~VideoSinkWrapper() = default;
  virtual void on_frame(std::unique_ptr<VideoFrame> frame) = 0;
  virtual void on_discarded_frame() = 0;
  virtual void on_constraints_changed(const VideoTrackSourceConstraints& constraints) = 0;
};

class NativeVideoSink : public webrtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  explicit NativeVideoSink(std::unique_ptr<VideoSinkWrapper> observer)
      : observer_(std::move(observer)) {}
  void OnFrame(const webrtc::VideoFrame& frame) override;
  void OnDiscardedFrame() override;
  void OnConstraintsChanged(const webrtc::VideoTrackSourceConstraints& constraints) override;

 private:
  std::unique_ptr<VideoSinkWrapper> observer_;
};

std::shared_ptr<NativeVideoSink> new_native_video_sink(std::unique_ptr<VideoSinkWrapper> observer);

class VideoTrack : public MediaStreamTrack {
 public:
  VideoTrack(std::shared_ptr<RtcRuntime> runtime,
             webrtc::scoped_refptr<webrtc::VideoTrackInterface> track);
  // Detaches every sink it attached.
  ~VideoTrack() override;

  void add_sink(const std::shared_ptr<NativeVideoSink>& sink);
  void remove_sink(const std::shared_ptr<NativeVideoSink>& sink);

 private:
  webrtc::VideoTrackInterface* video() const {
    return static_cast<webrtc::VideoTrackInterface*>(track_.get());
  }
  std::mutex sink_lock_;
  std::vector<std::shared_ptr<NativeVideoSink>> sinks_;
};

struct VideoResolution {
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const VideoResolution&) const = default;
};

struct FrameMetadata {
  bool has_metadata = false;
  std::uint64_t user_timestamp = 0;
  std::uint32_t frame_id = 0;
  std::vector<std::uint8_t> user_data;
};

class VideoTrackSource {
 public:
  class InternalSource : public webrtc::AdaptedVideoTrackSource {
   public:
    InternalSource(VideoResolution resolution, bool is_screencast)
        : webrtc::AdaptedVideoTrackSource(4), resolution_(resolution), screencast_(is_screencast) {}

    SourceState state() const override { return kLive; }
    bool remote() const override { return false; }
    bool is_screencast() const override { return screencast_; }
    std::optional<bool> needs_denoising() const override { return false; }

    VideoResolution video_resolution() const;
    bool on_captured_frame(const webrtc::VideoFrame& frame, const FrameMetadata& metadata);
    void set_packet_trailer_handler(std::shared_ptr<PacketTrailerHandler> handler);
    void set_refresh_handler(std::function<void()> handler);
    void RequestRefreshFrame() override;

   private:
    // Apart from the capture's lock: a request must not wait for a frame being encoded.
    std::mutex refresh_lock_;
    std::function<void()> refresh_;
    mutable std::mutex lock_;
    webrtc::TimestampAligner aligner_;
    VideoResolution resolution_;
    std::shared_ptr<PacketTrailerHandler> handler_;
    std::uint64_t next_sequence_ = 0;
    const bool screencast_;
  };

  VideoTrackSource(VideoResolution resolution, bool is_screencast);

  VideoResolution video_resolution() const { return source_->video_resolution(); }
  // True when a frame went on to the library's sinks.
  bool on_captured_frame(const VideoFrame& frame, const FrameMetadata& metadata) const {
    return source_->on_captured_frame(frame.get(), metadata);
  }
  void set_packet_trailer_handler(std::shared_ptr<PacketTrailerHandler> handler) const {
    source_->set_packet_trailer_handler(std::move(handler));
  }
  // Runs when a receiver needs the picture again, on the media library's network thread: it
  // should have the capture send its newest picture, never capture there itself.
  void set_refresh_handler(std::function<void()> handler) const {
    source_->set_refresh_handler(std::move(handler));
  }
  webrtc::scoped_refptr<InternalSource> get() const { return source_; }

 private:
  webrtc::scoped_refptr<InternalSource> source_;
};

std::shared_ptr<VideoTrackSource> new_video_track_source(VideoResolution resolution,
                                                         bool is_screencast);

// The same object seen as its general kind and back; an empty handle when the kind differs.
std::shared_ptr<MediaStreamTrack> video_to_media(const std::shared_ptr<VideoTrack>& track);
std::shared_ptr<VideoTrack> media_to_video(const std::shared_ptr<MediaStreamTrack>& track);

}  // namespace fenla_rtc
