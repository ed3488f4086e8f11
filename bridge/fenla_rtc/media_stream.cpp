/*
 * Wraps the library's streams, video tracks and sinks for the room client, and feeds captured
 * frames into a video source. A captured frame first gets an aligned timestamp, under which its
 * metadata is stored. An encoded frame is then delivered as it is, while a raw one passes through
 * adaptation, scaling and, if needed, conversion for rotation. One lock covers the source's frame
 * state and trailer handler, a second one only the refresh handler.
 */
#include "fenla_rtc/media_stream.h"

#include "fenla_rtc/audio_track.h"
#include "fenla_rtc/encoded_video_frame_buffer.h"
#include "fenla_rtc/packet_trailer.h"
#include "fenla_rtc/webrtc.h"

namespace fenla_rtc {

MediaStreamTrack::~MediaStreamTrack() = default;

std::vector<AudioTrackPtr> MediaStream::get_audio_tracks() const {
  std::vector<AudioTrackPtr> out;
  for (const auto& track : stream_->GetAudioTracks()) {
    out.push_back({runtime_->get_or_create_audio_track(track)});
  }
  return out;
}

std::vector<VideoTrackPtr> MediaStream::get_video_tracks() const {
  std::vector<VideoTrackPtr> out;
  for (const auto& track : stream_->GetVideoTracks()) {
    out.push_back({runtime_->get_or_create_video_track(track)});
  }
  return out;
}

// --- video sinks and tracks -------------------------------------------------------------------

void NativeVideoSink::OnFrame(const webrtc::VideoFrame& frame) {
  observer_->on_frame(std::make_unique<VideoFrame>(frame));
}

void NativeVideoSink::OnDiscardedFrame() { observer_->on_discarded_frame(); }

void NativeVideoSink::OnConstraintsChanged(const webrtc::VideoTrackSourceConstraints& constraints) {
  VideoTrackSourceConstraints out;
  // The flag tells an absent limit from a real one of 0, as both leave 0 in the value.
  out.has_min_fps = constraints.min_fps.has_value();
  out.min_fps = constraints.min_fps.value_or(0);
  out.has_max_fps = constraints.max_fps.has_value();
  out.max_fps = constraints.max_fps.value_or(0);
  observer_->on_constraints_changed(out);
}

std::shared_ptr<NativeVideoSink> new_native_video_sink(std::unique_ptr<VideoSinkWrapper> observer) {
  if (!observer) return nullptr;
  return std::make_shared<NativeVideoSink>(std::move(observer));
}

VideoTrack::VideoTrack(std::shared_ptr<RtcRuntime> runtime,
                       webrtc::scoped_refptr<webrtc::VideoTrackInterface> track)
    : MediaStreamTrack(std::move(runtime), std::move(track)) {}

// The library holds plain pointers to the sinks, so each is unregistered before the shared
// pointers that keep it alive are dropped.
VideoTrack::~VideoTrack() {
  std::lock_guard lock(sink_lock_);
  for (const auto& sink : sinks_) video()->RemoveSink(sink.get());
  sinks_.clear();
}

void VideoTrack::add_sink(const std::shared_ptr<NativeVideoSink>& sink) {
  if (!sink) return;
  std::lock_guard lock(sink_lock_);
  video()->AddOrUpdateSink(sink.get(), webrtc::VideoSinkWants());
  sinks_.push_back(sink);
}

void VideoTrack::remove_sink(const std::shared_ptr<NativeVideoSink>& sink) {
  if (!sink) return;
  std::lock_guard lock(sink_lock_);
  video()->RemoveSink(sink.get());
  // Erases every equal entry, so one call undoes repeated adds of the same sink.
  std::erase(sinks_, sink);
}

std::shared_ptr<MediaStreamTrack> video_to_media(const std::shared_ptr<VideoTrack>& track) {
  return track;
}

// Null when the track is null or not a video track.
std::shared_ptr<VideoTrack> media_to_video(const std::shared_ptr<MediaStreamTrack>& track) {
  return std::dynamic_pointer_cast<VideoTrack>(track);
}

// --- video source -----------------------------------------------------------------------------

VideoResolution VideoTrackSource::InternalSource::video_resolution() const {
  std::lock_guard lock(lock_);
  return resolution_;
}

void VideoTrackSource::InternalSource::set_packet_trailer_handler(
    std::shared_ptr<PacketTrailerHandler> handler) {
  std::lock_guard lock(lock_);
  handler_ = std::move(handler);
}

void VideoTrackSource::InternalSource::set_refresh_handler(std::function<void()> handler) {
  std::lock_guard lock(refresh_lock_);
  refresh_ = std::move(handler);
}

void VideoTrackSource::InternalSource::RequestRefreshFrame() {
  std::function<void()> refresh;
  {
    // The handler is copied and then called with the lock released, so it may itself replace the
    // handler; one that was just replaced can still run once more.
    std::lock_guard lock(refresh_lock_);
    refresh = refresh_;
  }
  if (refresh) refresh();
}

bool VideoTrackSource::InternalSource::on_captured_frame(const webrtc::VideoFrame& frame,
                                                         const FrameMetadata& metadata) {
  // Held until the frame is delivered, so frames leave one at a time and encoded ones in sequence
  // order.
  std::lock_guard lock(lock_);
  auto buffer = frame.video_frame_buffer();
  if (!buffer) return false;
  // The metadata is stored under the same time the delivered frame carries, which is what lets the
  // two be matched later.
  std::int64_t time_us = aligner_.TranslateTimestamp(frame.timestamp_us(), webrtc::TimeMicros());

  if (metadata.has_metadata && handler_) {
    handler_->store_frame_metadata(time_us, metadata.user_timestamp, metadata.frame_id,
                                   metadata.user_data);
  }
  // Only a source created with a zero side learns its size here: 0x0 becomes 1280x720 on a first
  // frame of that size, and later frames do not change it.
  if (resolution_.width == 0 || resolution_.height == 0) {
    resolution_ = {buffer->width(), buffer->height()};
  }
  auto emit_captured = [&] {
    if (!handler_) return;
    handler_->emit_publish_timing(VideoPublishTimingStage::kCaptured,
                                  metadata.has_metadata ? metadata.user_timestamp : 0,
                                  metadata.has_metadata ? metadata.frame_id : 0);
  };
  auto deliver = [&](webrtc::scoped_refptr<webrtc::VideoFrameBuffer> out) {
    OnFrame(webrtc::VideoFrame::Builder()
                .set_video_frame_buffer(out)
                .set_rotation(frame.rotation())
                .set_timestamp_us(time_us)
                .build());
  };

  // Compressed data cannot be cropped, scaled or rotated here, so encoded frames leave before
  // adaptation and are not dropped by it. The sequence number counts encoded frames only.
  if (auto* encoded = EncodedVideoFrameBuffer::FromNative(buffer)) {
    encoded->set_source(this, next_sequence_++);
    emit_captured();
    deliver(buffer);
    return true;
  }

  int width = 0, height = 0, crop_width = 0, crop_height = 0, crop_x = 0, crop_y = 0;
  // False means the adapter drops this frame to meet the rate or size the sinks asked for.
  if (!AdaptFrame(buffer->width(), buffer->height(), time_us, &width, &height, &crop_width,
                  &crop_height, &crop_x, &crop_y)) {
    return false;
  }
  // A 1920x1080 frame adapted to 960x540 is cropped and scaled into a new buffer; one whose size
  // is unchanged keeps its buffer without a copy.
  if (width != buffer->width() || height != buffer->height()) {
    auto scaled = buffer->CropAndScale(crop_x, crop_y, crop_width, crop_height, width, height);
    if (!scaled) return false;
    buffer = scaled;
  }
  // Nothing is turned here: the library's OnFrame applies a pending rotation only to I420 buffers,
  // so others are converted first and the rotation still travels with the frame.
  if (frame.rotation() != webrtc::kVideoRotation_0 && apply_rotation()) {
    auto i420 = buffer->ToI420();
    if (!i420) return false;
    buffer = i420;
  }
  // Reported only once the frame has passed every step that can drop it.
  emit_captured();
  deliver(buffer);
  return true;
}

VideoTrackSource::VideoTrackSource(VideoResolution resolution, bool is_screencast)
    : source_(webrtc::make_ref_counted<InternalSource>(resolution, is_screencast)) {}

std::shared_ptr<VideoTrackSource> new_video_track_source(VideoResolution resolution,
                                                         bool is_screencast) {
  return std::make_shared<VideoTrackSource>(resolution, is_screencast);
}

}  // namespace fenla_rtc
