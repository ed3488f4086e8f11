// Tracks, sources, sinks and streams of the media library, with the stand-in's own kinds: an
// audio track that hands 10 ms blocks to its sinks, a video track that shows its source's frames
// to its sinks, and AdaptedVideoTrackSource, whose adaptation a test can script (drop frames,
// scale them).
//
// Threads: sinks are called on the thread that delivers (the media threads); adding and removing
// sinks is guarded by each object's lock, and the lock is held while sinks run.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "webrtc/scoped_refptr.h"
#include "webrtc/video_frame.h"

namespace webrtc {

class MediaStreamTrackInterface : public RefCountInterface {
 public:
  enum TrackState { kLive, kEnded };
  static constexpr char kAudioKind[] = "audio";
  static constexpr char kVideoKind[] = "video";

  virtual std::string kind() const = 0;
  virtual std::string id() const = 0;
  virtual bool enabled() const = 0;
  virtual bool set_enabled(bool enable) = 0;
  virtual TrackState state() const = 0;
};

class AudioTrackSinkInterface {
 public:
  virtual ~AudioTrackSinkInterface() = default;
  virtual void OnData(const void* audio_data, int bits_per_sample, int sample_rate,
                      std::size_t number_of_channels, std::size_t number_of_frames) = 0;
  virtual void OnData(const void* audio_data, int bits_per_sample, int sample_rate,
                      std::size_t number_of_channels, std::size_t number_of_frames,
                      std::optional<std::int64_t> /*absolute_capture_timestamp_ms*/) {
    OnData(audio_data, bits_per_sample, sample_rate, number_of_channels, number_of_frames);
  }
  virtual int NumPreferredChannels() const { return -1; }
};

// Audio options of a source; unset means the library's default.
struct AudioOptions {
  std::optional<bool> echo_cancellation;
  std::optional<bool> auto_gain_control;
  std::optional<bool> noise_suppression;
  std::optional<bool> highpass_filter;
};

class AudioSourceInterface : public RefCountInterface {
 public:
  virtual AudioOptions options() const = 0;
};

class AudioTrackInterface : public MediaStreamTrackInterface {
 public:
  virtual void AddSink(AudioTrackSinkInterface* sink) = 0;
  virtual void RemoveSink(AudioTrackSinkInterface* sink) = 0;
  virtual AudioSourceInterface* GetSource() const = 0;
};

struct VideoTrackSourceConstraints {
  std::optional<double> min_fps;
  std::optional<double> max_fps;
};

template <class VideoFrameT>
class VideoSinkInterface {
 public:
  virtual ~VideoSinkInterface() = default;
  virtual void OnFrame(const VideoFrameT& frame) = 0;
  virtual void OnDiscardedFrame() {}
  virtual void OnConstraintsChanged(const VideoTrackSourceConstraints&) {}
};

struct VideoSinkWants {
  bool rotation_applied = false;
  int max_pixel_count = 1 << 30;
};

template <class VideoFrameT>
class VideoSourceInterface {
 public:
  virtual ~VideoSourceInterface() = default;
  virtual void AddOrUpdateSink(VideoSinkInterface<VideoFrameT>* sink,
                               const VideoSinkWants& wants) = 0;
  virtual void RemoveSink(VideoSinkInterface<VideoFrameT>* sink) = 0;
  // A sink needs the current picture again (a receiver asked for a key frame): a source whose
  // picture stands still sends it once more. Any thread; the source must only ask, not capture.
  virtual void RequestRefreshFrame() {}
};

class MediaSourceInterface : public RefCountInterface {
 public:
  enum SourceState { kInitializing, kLive, kEnded, kMuted };
  virtual SourceState state() const = 0;
  virtual bool remote() const = 0;
};

class VideoTrackSourceInterface : public MediaSourceInterface,
                                  public VideoSourceInterface<VideoFrame> {
 public:
  virtual bool is_screencast() const = 0;
  virtual std::optional<bool> needs_denoising() const = 0;
};

class VideoTrackInterface : public MediaStreamTrackInterface,
                            public VideoSourceInterface<VideoFrame> {
 public:
  virtual VideoTrackSourceInterface* GetSource() const = 0;
};

class MediaStreamInterface : public RefCountInterface {
 public:
  virtual std::string id() const = 0;
  virtual std::vector<scoped_refptr<AudioTrackInterface>> GetAudioTracks() = 0;
  virtual std::vector<scoped_refptr<VideoTrackInterface>> GetVideoTracks() = 0;
};

// Fans frames out to its sinks.
class VideoBroadcaster : public VideoSourceInterface<VideoFrame>,
                         public VideoSinkInterface<VideoFrame> {
 public:
  void AddOrUpdateSink(VideoSinkInterface<VideoFrame>* sink, const VideoSinkWants& wants) override;
  void RemoveSink(VideoSinkInterface<VideoFrame>* sink) override;
  void OnFrame(const VideoFrame& frame) override;
  void OnDiscardedFrame() override;
  bool wants_rotation_applied() const;

 private:
  mutable std::mutex lock_;
  std::vector<std::pair<VideoSinkInterface<VideoFrame>*, VideoSinkWants>> sinks_;
};

// A video source whose frames may be adapted (dropped, cropped, scaled) before its sinks see
// them. The stand-in's adaptation is scripted through control_adaptation().
class AdaptedVideoTrackSource : public VideoTrackSourceInterface {
 public:
  struct Adaptation {
    bool drop = false;
    // 0: keep the input size.
    int width = 0;
    int height = 0;
  };

  explicit AdaptedVideoTrackSource(int required_alignment = 1) : alignment_(required_alignment) {}

  void AddOrUpdateSink(VideoSinkInterface<VideoFrame>* sink, const VideoSinkWants& wants) override {
    broadcaster_.AddOrUpdateSink(sink, wants);
  }
  void RemoveSink(VideoSinkInterface<VideoFrame>* sink) override { broadcaster_.RemoveSink(sink); }

  // The test's script for the next frames.
  void control_adaptation(Adaptation adaptation);

 protected:
  void OnFrame(const VideoFrame& frame) { broadcaster_.OnFrame(frame); }
  // False to drop the frame; else the size to deliver and the crop rectangle of the input.
  bool AdaptFrame(int width, int height, std::int64_t time_us, int* out_width, int* out_height,
                  int* crop_width, int* crop_height, int* crop_x, int* crop_y);
  bool apply_rotation() const { return broadcaster_.wants_rotation_applied(); }

 private:
  const int alignment_;
  std::mutex adaptation_lock_;
  Adaptation adaptation_;
  VideoBroadcaster broadcaster_;
};

// Maps capture-clock times onto the library's clock; the stand-in's clocks are one.
class TimestampAligner {
 public:
  std::int64_t TranslateTimestamp(std::int64_t capturer_time_us, std::int64_t system_time_us) {
    return capturer_time_us > 0 ? capturer_time_us : system_time_us;
  }
};

// The library's clock, in microseconds: the shared clock of base::async.
std::int64_t TimeMicros();

// The stand-in's local and remote media objects.
class AudioTrack : public AudioTrackInterface {
 public:
  static scoped_refptr<AudioTrack> Create(std::string id,
                                          scoped_refptr<AudioSourceInterface> source);

  std::string kind() const override { return kAudioKind; }
  std::string id() const override { return id_; }
  bool enabled() const override { return enabled_; }
  bool set_enabled(bool enable) override;
  TrackState state() const override { return state_; }
  void AddSink(AudioTrackSinkInterface* sink) override;
  void RemoveSink(AudioTrackSinkInterface* sink) override;
  AudioSourceInterface* GetSource() const override { return source_.get(); }

  // Hands one block to every sink (silence while disabled).
  void Deliver(const std::int16_t* samples, int sample_rate, std::size_t channels,
               std::size_t frames);
  void set_state(TrackState state) { state_ = state; }
  std::size_t sink_count() const;
  ~AudioTrack() override;

 protected:
  AudioTrack(std::string id, scoped_refptr<AudioSourceInterface> source)
      : id_(std::move(id)), source_(std::move(source)) {}

 private:
  const std::string id_;
  scoped_refptr<AudioSourceInterface> source_;
  std::atomic<bool> enabled_{true};
  std::atomic<TrackState> state_{kLive};
  mutable std::mutex lock_;
  std::vector<AudioTrackSinkInterface*> sinks_;
  std::vector<std::int16_t> silence_;
};

class VideoTrack : public VideoTrackInterface {
 public:
  static scoped_refptr<VideoTrack> Create(std::string id,
                                          scoped_refptr<VideoTrackSourceInterface> source);

  std::string kind() const override { return kVideoKind; }
  std::string id() const override { return id_; }
  bool enabled() const override { return enabled_; }
  bool set_enabled(bool enable) override;
  TrackState state() const override { return state_; }
  void AddOrUpdateSink(VideoSinkInterface<VideoFrame>* sink, const VideoSinkWants& wants) override;
  void RemoveSink(VideoSinkInterface<VideoFrame>* sink) override;
  VideoTrackSourceInterface* GetSource() const override { return source_.get(); }
  void RequestRefreshFrame() override;
  void set_state(TrackState state) { state_ = state; }

 protected:
  VideoTrack(std::string id, scoped_refptr<VideoTrackSourceInterface> source)
      : id_(std::move(id)), source_(std::move(source)) {}

 private:
  const std::string id_;
  scoped_refptr<VideoTrackSourceInterface> source_;
  std::atomic<bool> enabled_{true};
  std::atomic<TrackState> state_{kLive};
};

class LocalAudioSource;

// The device audio sources of one factory: captured blocks reach every one of them.
struct DeviceAudioSources {
  std::mutex lock;
  std::vector<LocalAudioSource*> sources;
  void Deliver(const std::int16_t* samples, int rate, std::size_t channels, std::size_t frames);
  // Whether some track of these sources is switched on: someone wants the processed capture.
  bool AnyEnabled();
};

// A local audio source; one made for the device gets the captured blocks and hands them to its
// tracks.
class LocalAudioSource : public AudioSourceInterface {
 public:
  static scoped_refptr<LocalAudioSource> Create(
      AudioOptions options, std::shared_ptr<DeviceAudioSources> device = nullptr);
  ~LocalAudioSource() override;
  AudioOptions options() const override { return options_; }

  void AddTrack(AudioTrack* track);
  void RemoveTrack(AudioTrack* track);
  void Deliver(const std::int16_t* samples, int rate, std::size_t channels, std::size_t frames);
  bool AnyEnabled();

 protected:
  LocalAudioSource(AudioOptions options, std::shared_ptr<DeviceAudioSources> device)
      : options_(options), device_(std::move(device)) {}

 private:
  AudioOptions options_;
  std::shared_ptr<DeviceAudioSources> device_;
  std::mutex lock_;
  std::vector<AudioTrack*> tracks_;
};

class MediaStream : public MediaStreamInterface {
 public:
  static scoped_refptr<MediaStream> Create(std::string id) {
    return make_ref_counted<MediaStream>(std::move(id));
  }
  std::string id() const override { return id_; }
  std::vector<scoped_refptr<AudioTrackInterface>> GetAudioTracks() override;
  std::vector<scoped_refptr<VideoTrackInterface>> GetVideoTracks() override;
  void AddTrack(scoped_refptr<AudioTrackInterface> track);
  void AddTrack(scoped_refptr<VideoTrackInterface> track);

 protected:
  explicit MediaStream(std::string id) : id_(std::move(id)) {}

 private:
  const std::string id_;
  std::mutex lock_;
  std::vector<scoped_refptr<AudioTrackInterface>> audio_;
  std::vector<scoped_refptr<VideoTrackInterface>> video_;
};

}  // namespace webrtc
