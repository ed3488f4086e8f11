/*
 * Moves audio blocks and video frames from sources to sinks. Captured audio goes from
 * DeviceAudioSources through each LocalAudioSource and its tracks to the sinks, taking the device,
 * source and track locks in that order and holding them until the sinks return. Video sinks
 * register through the track with its source, where a VideoBroadcaster can fan frames out. The
 * lists of sinks, tracks and device sources hold raw pointers, so whatever is registered must be
 * removed before it dies. Callbacks must not add or remove sinks on the object calling them, since
 * its mutex is not recursive.
 */
#include <algorithm>
#include <chrono>

#include "base/async.h"
#include "webrtc/media_stream_interface.h"

namespace webrtc {

std::int64_t TimeMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             base::async::clock::now().time_since_epoch())
      .count();
}

// --- broadcaster and adapted source ---------------------------------------------------------

void VideoBroadcaster::AddOrUpdateSink(VideoSinkInterface<VideoFrame>* sink,
                                       const VideoSinkWants& wants) {
  std::lock_guard lock(lock_);
  // A known sink only gets its wants replaced, so it stays listed once and sees each frame once.
  for (auto& entry : sinks_) {
    if (entry.first == sink) {
      entry.second = wants;
      return;
    }
  }
  sinks_.emplace_back(sink, wants);
}

// Shares the lock with OnFrame, so after it returns no frame is still being handed to this sink
// and it may be destroyed.
void VideoBroadcaster::RemoveSink(VideoSinkInterface<VideoFrame>* sink) {
  std::lock_guard lock(lock_);
  std::erase_if(sinks_, [sink](const auto& entry) { return entry.first == sink; });
}

void VideoBroadcaster::OnFrame(const VideoFrame& frame) {
  std::lock_guard lock(lock_);
  for (auto& [sink, wants] : sinks_) sink->OnFrame(frame);
}

void VideoBroadcaster::OnDiscardedFrame() {
  std::lock_guard lock(lock_);
  for (auto& [sink, wants] : sinks_) sink->OnDiscardedFrame();
}

// One sink asking for applied rotation is enough to decide it for all; with no sinks the answer is
// false.
bool VideoBroadcaster::wants_rotation_applied() const {
  std::lock_guard lock(lock_);
  return std::any_of(sinks_.begin(), sinks_.end(),
                     [](const auto& entry) { return entry.second.rotation_applied; });
}

void AdaptedVideoTrackSource::control_adaptation(Adaptation adaptation) {
  std::lock_guard lock(adaptation_lock_);
  adaptation_ = adaptation;
}

bool AdaptedVideoTrackSource::AdaptFrame(int width, int height, std::int64_t, int* out_width,
                                         int* out_height, int* crop_width, int* crop_height,
                                         int* crop_x, int* crop_y) {
  Adaptation adaptation;
  {
    // Copied under the lock, so drop, width and height come from the same script even if
    // control_adaptation runs meanwhile.
    std::lock_guard lock(adaptation_lock_);
    adaptation = adaptation_;
  }
  // A dropped frame leaves the output parameters unwritten; callers must check the result before
  // reading them.
  if (adaptation.drop) return false;
  *crop_x = *crop_y = 0;
  *crop_width = width;
  *crop_height = height;
  *out_width = width;
  *out_height = height;
  // Scaling needs both sizes positive; otherwise the input size is kept as it is, without
  // alignment. Sizes round down to the alignment but never below it: with 16, a width of 1000
  // gives 62 * 16 = 992, and 10 gives 0, raised to 16. The crop stays the whole input, so a
  // different aspect ratio stretches the picture.
  if (adaptation.width > 0 && adaptation.height > 0) {
    // Sizes a multiple of the alignment the source asked for, as the encoders want them.
    *out_width = std::max(alignment_, adaptation.width / alignment_ * alignment_);
    *out_height = std::max(alignment_, adaptation.height / alignment_ * alignment_);
  }
  return true;
}

// --- tracks and streams -----------------------------------------------------------------------

scoped_refptr<AudioTrack> AudioTrack::Create(std::string id,
                                             scoped_refptr<AudioSourceInterface> source) {
  auto track = make_ref_counted<AudioTrack>(std::move(id), source);
  // Only a LocalAudioSource keeps a list of tracks to feed; with another kind of source, or none,
  // blocks must come from direct Deliver calls.
  if (auto* local = dynamic_cast<LocalAudioSource*>(source.get())) local->AddTrack(track.get());
  return track;
}

// The source lists this track by raw pointer. RemoveTrack waits for a block being delivered, and
// the members outlive this body, so that block can still finish using them.
AudioTrack::~AudioTrack() {
  if (auto* local = dynamic_cast<LocalAudioSource*>(source_.get())) local->RemoveTrack(this);
}

void DeviceAudioSources::Deliver(const std::int16_t* samples, int rate, std::size_t channels,
                                 std::size_t frames) {
  std::lock_guard guard(lock);
  for (auto* source : sources) source->Deliver(samples, rate, channels, frames);
}

bool DeviceAudioSources::AnyEnabled() {
  std::lock_guard guard(lock);
  return std::any_of(sources.begin(), sources.end(), [](auto* s) { return s->AnyEnabled(); });
}

bool LocalAudioSource::AnyEnabled() {
  std::lock_guard guard(lock_);
  return std::any_of(tracks_.begin(), tracks_.end(), [](auto* t) { return t->enabled(); });
}

scoped_refptr<LocalAudioSource> LocalAudioSource::Create(
    AudioOptions options, std::shared_ptr<DeviceAudioSources> device) {
  auto source = make_ref_counted<LocalAudioSource>(options, device);
  // Without a device the source is not on the capture list and gets blocks only when its own
  // Deliver is called.
  if (device) {
    std::lock_guard guard(device->lock);
    device->sources.push_back(source.get());
  }
  return source;
}

// Leaves the device list before the members go; the device lock makes this wait for a capture
// block still passing through. Tracks hold references to their source, so none are left by now.
LocalAudioSource::~LocalAudioSource() {
  if (!device_) return;
  std::lock_guard guard(device_->lock);
  std::erase(device_->sources, this);
}

void LocalAudioSource::AddTrack(AudioTrack* track) {
  std::lock_guard guard(lock_);
  tracks_.push_back(track);
}

void LocalAudioSource::RemoveTrack(AudioTrack* track) {
  std::lock_guard guard(lock_);
  std::erase(tracks_, track);
}

void LocalAudioSource::Deliver(const std::int16_t* samples, int rate, std::size_t channels,
                               std::size_t frames) {
  std::lock_guard guard(lock_);
  for (auto* track : tracks_) track->Deliver(samples, rate, channels, frames);
}

// The exchange returns the previous value, so the result is true only when the state really
// changed. Deliver sees the new value from its next block on.
bool AudioTrack::set_enabled(bool enable) {
  bool changed = enabled_.exchange(enable) != enable;
  return changed;
}

void AudioTrack::AddSink(AudioTrackSinkInterface* sink) {
  std::lock_guard lock(lock_);
  if (std::find(sinks_.begin(), sinks_.end(), sink) == sinks_.end()) sinks_.push_back(sink);
}

void AudioTrack::RemoveSink(AudioTrackSinkInterface* sink) {
  std::lock_guard lock(lock_);
  std::erase(sinks_, sink);
}

std::size_t AudioTrack::sink_count() const {
  std::lock_guard lock(lock_);
  return sinks_.size();
}

void AudioTrack::Deliver(const std::int16_t* samples, int sample_rate, std::size_t channels,
                         std::size_t frames) {
  std::lock_guard lock(lock_);
  // A disabled track keeps the block rhythm and sends zeros of the same shape: 2 channels of 480
  // frames make 960 samples. The buffer is a member, guarded by the lock, so its storage is reused
  // between blocks.
  if (!enabled_) {
    silence_.assign(channels * frames, 0);
    samples = silence_.data();
  }
  for (auto* sink : sinks_) sink->OnData(samples, 16, sample_rate, channels, frames);
}

scoped_refptr<VideoTrack> VideoTrack::Create(std::string id,
                                             scoped_refptr<VideoTrackSourceInterface> source) {
  return make_ref_counted<VideoTrack>(std::move(id), std::move(source));
}

bool VideoTrack::set_enabled(bool enable) { return enabled_.exchange(enable) != enable; }

// The sink goes to the source itself, so frames do not pass through this track; without a source
// the call does nothing.
void VideoTrack::AddOrUpdateSink(VideoSinkInterface<VideoFrame>* sink,
                                 const VideoSinkWants& wants) {
  if (source_) source_->AddOrUpdateSink(sink, wants);
}

void VideoTrack::RemoveSink(VideoSinkInterface<VideoFrame>* sink) {
  if (source_) source_->RemoveSink(sink);
}

void VideoTrack::RequestRefreshFrame() {
  if (source_) source_->RequestRefreshFrame();
}

// Returns a copy whose references keep the tracks alive, so the caller can walk it without the
// lock while tracks are being added.
std::vector<scoped_refptr<AudioTrackInterface>> MediaStream::GetAudioTracks() {
  std::lock_guard lock(lock_);
  return audio_;
}

std::vector<scoped_refptr<VideoTrackInterface>> MediaStream::GetVideoTracks() {
  std::lock_guard lock(lock_);
  return video_;
}

void MediaStream::AddTrack(scoped_refptr<AudioTrackInterface> track) {
  std::lock_guard lock(lock_);
  audio_.push_back(std::move(track));
}

void MediaStream::AddTrack(scoped_refptr<VideoTrackInterface> track) {
  std::lock_guard lock(lock_);
  video_.push_back(std::move(track));
}

}  // namespace webrtc
