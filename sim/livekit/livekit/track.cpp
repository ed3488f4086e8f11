/*
 * Moves audio and video frames from capture sources and the media session to the code that plays,
 * sends or reads them. Incoming frames are delivered to a media core, which fans them out to the
 * bounded queues that native streams poll, and for audio also to a playout input. Outgoing frames
 * take another path: a capture device or video source hands each one to its tracks, which pass it
 * on only while they have a live sender. Muting, enabling and subscription changes update local
 * state under a mutex first and call the room after releasing it. Sources, cores and capture sinks
 * refer to their consumers weakly, so dropping a stream or track is enough to detach it.
 */
#include "livekit/track.h"

#include <algorithm>
#include <cmath>

#include "livekit/internal/room_core.h"
#include "livekit/internal/rtc_session.h"

namespace livekit {

namespace async = base::async;
using Json = base::json::Value;

// ---------------------------------------------------------------------------------------------
// Media core

namespace internal {

// A queue added after the end is ended at once, since no later call would do it and its reader
// would wait forever. The list keeps only a weak reference, so the caller must hold the queue for
// as long as it wants frames.
void MediaCore::add_audio_sink(const std::shared_ptr<FrameQueue<AudioFrame>>& q) {
  std::lock_guard lock(m_);
  if (ended_) {
    q->end();
    return;
  }
  audio_.push_back(q);
}

void MediaCore::add_video_sink(const std::shared_ptr<FrameQueue<VideoFrame>>& q) {
  std::lock_guard lock(m_);
  if (ended_) {
    q->end();
    return;
  }
  video_.push_back(q);
}

// Two locks with separate jobs, always taken in this order: deliver_m_ lets one delivery or end()
// run at a time, so frames keep their order and none follows the end, while m_ guards the lists
// and is released before pushing, so sinks can be added meanwhile.
void MediaCore::deliver(const AudioFrame& frame) {
  std::lock_guard delivering(deliver_m_);
  std::vector<std::shared_ptr<FrameQueue<AudioFrame>>> sinks;
  std::shared_ptr<PlayoutInput> playout;
  {
    std::lock_guard lock(m_);
    if (ended_) return;
    // Collects strong references to the living queues and drops the expired ones in the same pass.
    // The strong references keep each queue alive through the push below, even if its stream is
    // destroyed in between.
    std::erase_if(audio_, [&](const auto& w) {
      auto s = w.lock();
      if (!s) return true;
      sinks.push_back(std::move(s));
      return false;
    });
    playout = playout_;
  }
  for (auto& s : sinks) s->push(frame);
  // A disabled track is not played, like a disabled WebRTC audio track.
  if (playout && enabled.load()) playout->push(frame);
}

void MediaCore::deliver(const VideoFrame& frame) {
  std::lock_guard delivering(deliver_m_);
  std::vector<std::shared_ptr<FrameQueue<VideoFrame>>> sinks;
  {
    std::lock_guard lock(m_);
    if (ended_) return;
    std::erase_if(video_, [&](const auto& w) {
      auto s = w.lock();
      if (!s) return true;
      sinks.push_back(std::move(s));
      return false;
    });
  }
  for (auto& s : sinks) s->push(frame);
}

// Waits on deliver_m_ for a running delivery, then marks the core ended and empties its lists. A
// second call finds ended_ set and does nothing. The locals are declared before the locks, so a
// playout input whose last reference is here is destroyed after both are released.
void MediaCore::end() {
  std::vector<std::weak_ptr<FrameQueue<AudioFrame>>> audio;
  std::vector<std::weak_ptr<FrameQueue<VideoFrame>>> video;
  std::shared_ptr<PlayoutInput> playout;
  std::lock_guard delivering(deliver_m_);
  {
    std::lock_guard lock(m_);
    if (ended_) return;
    ended_ = true;
    audio.swap(audio_);
    video.swap(video_);
    playout = std::move(playout_);
  }
  for (auto& w : audio) {
    if (auto s = w.lock()) s->end();
  }
  for (auto& w : video) {
    if (auto s = w.lock()) s->end();
  }
}

// Ignored after the end, so that a finished core does not keep a playout input alive.
void MediaCore::set_playout(std::shared_ptr<PlayoutInput> playout) {
  std::lock_guard lock(m_);
  if (!ended_) playout_ = std::move(playout);
}

// The follower is called with m_ held, so it sees changes in the order they are stored. It should
// return quickly, because deliveries and new sinks wait on the same mutex.
void MediaCore::set_enabled(bool on) {
  std::lock_guard lock(m_);
  enabled.store(on);
  if (mirror_) mirror_(on);
}

void MediaCore::mirror_enabled(std::function<void(bool)> follow) {
  std::lock_guard lock(m_);
  mirror_ = std::move(follow);
  // Reports the current value straight away, so a follower attached after a mute starts in step
  // rather than waiting for the next change.
  if (mirror_) mirror_(enabled.load());
}

}  // namespace internal

bool RtcAudioTrack::enabled() const { return media_->enabled.load(); }
void RtcAudioTrack::set_enabled(bool enabled) const { media_->set_enabled(enabled); }
bool RtcVideoTrack::enabled() const { return media_->enabled.load(); }
void RtcVideoTrack::set_enabled(bool enabled) const { media_->enabled.store(enabled); }

// ---------------------------------------------------------------------------------------------
// Tracks

Track::Track(TrackKind kind, std::string name, std::string sid)
    : sid_(std::move(sid)),
      name_(std::move(name)),
      kind_(kind),
      media_(std::make_shared<internal::MediaCore>(kind)) {}

Track::~Track() = default;

std::string Track::sid() const {
  std::lock_guard lock(m_);
  return sid_;
}
std::string Track::name() const {
  std::lock_guard lock(m_);
  return name_;
}
bool Track::is_muted() const {
  std::lock_guard lock(m_);
  return muted_;
}
bool Track::is_enabled() const { return media_->enabled.load(); }
void Track::set_enabled(bool enabled) { media_->set_enabled(enabled); }

// Returns early when already muted, so the room hears of each change once. The room is called
// after m_ is released, which leaves it free to use the track's locking getters. The track must be
// owned by a shared_ptr, as shared_from_this() requires.
void LocalTrack::mute() {
  std::shared_ptr<internal::RoomCore> room;
  {
    std::lock_guard lock(m_);
    if (muted_) return;
    muted_ = true;
    room = room_.lock();
  }
  media_->set_enabled(false);
  if (room) room->local_mute_changed(std::static_pointer_cast<LocalTrack>(shared_from_this()), true);
}

void LocalTrack::unmute() {
  std::shared_ptr<internal::RoomCore> room;
  {
    std::lock_guard lock(m_);
    if (!muted_) return;
    muted_ = false;
    room = room_.lock();
  }
  media_->set_enabled(true);
  if (room) room->local_mute_changed(std::static_pointer_cast<LocalTrack>(shared_from_this()), false);
}

// Gives the sender only if the track is unmuted, has a sid, belongs to a living room and is
// enabled. Local tracks are constructed with an empty sid, so nothing is sent until one is
// assigned. Callers must test for null and ask again for each frame, so that a mute takes effect
// from the next one.
std::shared_ptr<internal::RtcSend> LocalTrack::live_sender() const {
  std::lock_guard lock(m_);
  if (muted_ || sid_.empty() || room_.expired() || !media_->enabled.load()) return nullptr;
  return sender_;
}

// Forwards captured blocks to the track's sender. The track owns this sink through capture_, so
// the reference back is weak; a strong one would form a cycle and neither would be freed.
class LocalAudioCapture final : public internal::CaptureSink {
 public:
  explicit LocalAudioCapture(std::weak_ptr<Track> track) : track_(std::move(track)) {}
  void on_capture(const AudioFrame& block) override {
    auto t = std::static_pointer_cast<LocalAudioTrack>(track_.lock());
    if (!t) return;
    if (auto sender = t->live_sender()) sender->push_audio(block);
  }

 private:
  std::weak_ptr<Track> track_;
};

LocalAudioTrack::LocalAudioTrack(std::string name, std::shared_ptr<PlatformAudio> device)
    : LocalTrack(TrackKind::Audio, std::move(name), ""), device_(std::move(device)) {}

LocalAudioTrack::~LocalAudioTrack() = default;

std::shared_ptr<LocalAudioTrack> LocalAudioTrack::create_audio_track(
    std::string name, std::shared_ptr<PlatformAudio> device) {
  auto track = std::make_shared<LocalAudioTrack>(std::move(name), device);
  // The sink needs a weak reference to the finished track, which a constructor cannot supply, so
  // it is attached here. Without a device the track is still valid, but no capture feeds it.
  track->capture_ = std::make_shared<LocalAudioCapture>(track);
  if (device) device->core()->add_capture_sink(track->capture_);
  return track;
}

NativeVideoSource::NativeVideoSource(VideoResolution resolution, bool is_screencast)
    : resolution_(resolution), screencast_(is_screencast) {}

NativeVideoSource::~NativeVideoSource() = default;


// A frame with neither a buffer nor a native handle is ignored and not counted. Any other frame
// counts as captured even when no track is attached or able to send. Tracks are gathered under the
// lock and fed outside it, so a slow sender does not block the source's other methods.
void NativeVideoSource::capture_frame(const VideoFrame& in) {
  if (!in.buffer && !in.native) return;
  std::vector<std::shared_ptr<LocalVideoTrack>> tracks;
  {
    std::lock_guard lock(m_);
    ++captured_;
    std::erase_if(tracks_, [&](const auto& w) {
      auto t = w.lock();
      if (!t) return true;
      tracks.push_back(std::move(t));
      return false;
    });
  }
  for (auto& t : tracks) {
    if (auto sender = t->live_sender()) sender->push_video(in);
  }
}

void NativeVideoSource::set_refresh_handler(std::function<void()> handler) {
  std::lock_guard lock(m_);
  refresh_ = std::move(handler);
}

// Runs a copy of the handler outside the lock, so the handler may itself call this source or
// install a replacement.
void NativeVideoSource::request_refresh() const {
  std::function<void()> refresh;
  {
    std::lock_guard lock(m_);
    refresh = refresh_;
  }
  if (refresh) refresh();
}

uint64_t NativeVideoSource::captured_frames() const {
  std::lock_guard lock(m_);
  return captured_;
}

LocalVideoTrack::LocalVideoTrack(std::string name, std::shared_ptr<NativeVideoSource> source)
    : LocalTrack(TrackKind::Video, std::move(name), ""), source_(std::move(source)) {}

std::shared_ptr<LocalVideoTrack> LocalVideoTrack::create_video_track(
    std::string name, std::shared_ptr<NativeVideoSource> source) {
  auto track = std::make_shared<LocalVideoTrack>(std::move(name), source);
  if (source) {
    std::lock_guard lock(source->m_);
    // Held weakly by the source, because the track already holds the source strongly.
    source->tracks_.push_back(track);
  }
  return track;
}

RemoteAudioTrack::RemoteAudioTrack(std::string name, std::string sid)
    : RemoteTrack(TrackKind::Audio, std::move(name), std::move(sid)) {}

RemoteVideoTrack::RemoteVideoTrack(std::string name, std::string sid)
    : RemoteTrack(TrackKind::Video, std::move(name), std::move(sid)) {}

// ---------------------------------------------------------------------------------------------
// Publications

TrackPublication::~TrackPublication() = default;

std::string TrackPublication::sid() const {
  std::lock_guard lock(m_);
  return info_.sid;
}
std::string TrackPublication::name() const {
  std::lock_guard lock(m_);
  return info_.name;
}
TrackKind TrackPublication::kind() const {
  std::lock_guard lock(m_);
  return info_.kind;
}
TrackSource TrackPublication::source() const {
  std::lock_guard lock(m_);
  return info_.source;
}
bool TrackPublication::is_muted() const {
  std::lock_guard lock(m_);
  return info_.muted;
}
bool TrackPublication::simulcasted() const {
  std::lock_guard lock(m_);
  return info_.simulcast;
}
// Both sides are read under one lock, so the pair always comes from the same track info.
VideoResolution TrackPublication::dimensions() const {
  std::lock_guard lock(m_);
  return {info_.width, info_.height};
}
std::string TrackPublication::mime_type() const {
  std::lock_guard lock(m_);
  return info_.mime_type;
}

LocalTrackPublication::LocalTrackPublication(TrackInfo info, std::shared_ptr<LocalTrack> track)
    : TrackPublication(std::move(info)), track_(std::move(track)) {}

std::shared_ptr<LocalTrack> LocalTrackPublication::track() const {
  std::lock_guard lock(m_);
  return track_;
}

RemoteTrackPublication::RemoteTrackPublication(TrackInfo info, std::string participant_identity,
                                               std::weak_ptr<internal::RoomCore> room)
    : TrackPublication(std::move(info)),
      participant_identity_(std::move(participant_identity)),
      room_(std::move(room)) {}

std::shared_ptr<RemoteTrack> RemoteTrackPublication::track() const {
  std::lock_guard lock(m_);
  return track_;
}

// True once a track is attached, not when one is requested: set_subscribed(true) does not change
// the answer by itself.
bool RemoteTrackPublication::is_subscribed() const {
  std::lock_guard lock(m_);
  return track_ != nullptr;
}

// Does nothing once the room is gone. The choice is recorded with the room before the request is
// sent.
void RemoteTrackPublication::set_subscribed(bool subscribed) {
  auto room = room_.lock();
  if (!room) return;
  room->remember_subscription(sid(), subscribed);
  room->send_text(Json{{"type", "subscribe"},
                       {"participant", participant_identity_},
                       {"track_sid", sid()},
                       {"subscribe", subscribed}});
}

void RemoteTrackPublication::set_enabled(bool enabled) {
  {
    std::lock_guard lock(m_);
    enabled_ = enabled;
  }
  // Called after the block above has released m_, because send_setting() locks it again. The new
  // value is kept even if the room is gone and nothing can be sent.
  send_setting();
}

bool RemoteTrackPublication::is_enabled() const {
  std::lock_guard lock(m_);
  return enabled_;
}

void RemoteTrackPublication::set_video_quality(VideoQuality quality) {
  {
    std::lock_guard lock(m_);
    quality_ = quality;
  }
  send_setting();
}

VideoQuality RemoteTrackPublication::video_quality() const {
  std::lock_guard lock(m_);
  return quality_;
}

// Sends the enabled flag and the quality together, whichever of them changed, so every message
// describes the full setting. All values are copied under one lock, so what the room remembers
// matches what is sent, and the room is called with the lock released.
void RemoteTrackPublication::send_setting() {
  auto room = room_.lock();
  if (!room) return;
  Json msg;
  bool enabled;
  VideoQuality quality;
  std::string sid;
  {
    std::lock_guard lock(m_);
    enabled = enabled_;
    quality = quality_;
    sid = info_.sid;
    msg = Json{{"type", "track_setting"},
               {"participant", participant_identity_},
               {"track_sid", info_.sid},
               {"enabled", enabled_},
               {"quality", static_cast<int>(quality_)}};
  }
  room->remember_setting(sid, enabled, quality);
  room->send_text(msg);
}

// ---------------------------------------------------------------------------------------------
// Native streams

NativeAudioStream::NativeAudioStream(const RtcAudioTrack& track, uint32_t sample_rate,
                                     uint32_t num_channels, size_t queue_size_frames)
    : queue_(std::make_shared<internal::FrameQueue<AudioFrame>>(queue_size_frames)),
      sample_rate_(sample_rate ? sample_rate : kSampleRate),
      num_channels_(num_channels ? num_channels : 1) {
  // The stream is the queue's owner, as the core keeps a weak reference. If the track has already
  // ended, the queue is ended here and the first read reports the end. A zero rate or channel
  // count was replaced above, so convert() can divide by the rate.
  track.media()->add_audio_sink(queue_);
}

NativeAudioStream::~NativeAudioStream() { close(); }
NativeAudioStream::NativeAudioStream(NativeAudioStream&&) noexcept = default;
NativeAudioStream& NativeAudioStream::operator=(NativeAudioStream&& o) noexcept {
  // Assigning to itself must be skipped, since close() would end the very queue that is to be
  // kept.
  if (this != &o) {
    close();
    queue_ = std::move(o.queue_);
    sample_rate_ = o.sample_rate_;
    num_channels_ = o.num_channels_;
  }
  return *this;
}

// The queue is null after the stream has been moved from, and then there is nothing to end.
void NativeAudioStream::close() {
  if (queue_) queue_->end();
}

uint64_t NativeAudioStream::dropped_frames() const { return queue_ ? queue_->dropped() : 0; }

// Frames already in the asked format pass through untouched. Others are converted one at a time
// with no state carried over: 480 samples at 48000 Hz become 160 at 16000 Hz, and output sample 1
// reads input position 3.
AudioFrame NativeAudioStream::convert(AudioFrame in) const {
  if (in.sample_rate == sample_rate_ && in.num_channels == num_channels_) return in;
  // To mono at the source rate, then linear interpolation to the asked rate.
  std::vector<int16_t> mono(in.samples_per_channel);
  for (uint32_t i = 0; i < in.samples_per_channel; ++i) {
    // Summed as int because two loud channels exceed 16 bits: 30000 and 20000 add up to 50000 and
    // average 25000. A frame with zero channels yields silence instead of a division by zero.
    int sum = 0;
    for (uint32_t c = 0; c < in.num_channels; ++c) sum += in.data[i * in.num_channels + c];
    mono[i] = static_cast<int16_t>(sum / int(std::max<uint32_t>(1, in.num_channels)));
  }
  size_t n = in.samples_per_channel;
  // Multiplies in 64 bits before dividing, and rounds down: 100 samples from 44100 to 48000 Hz
  // give 108. A source rate of zero keeps the sample count.
  size_t out_n = in.sample_rate ? size_t(uint64_t(n) * sample_rate_ / in.sample_rate) : n;
  AudioFrame out;
  out.sample_rate = sample_rate_;
  out.num_channels = num_channels_;
  out.samples_per_channel = static_cast<uint32_t>(out_n);
  out.timestamp_us = in.timestamp_us;
  out.data.resize(out_n * num_channels_);
  for (size_t h = 0; h < out_n; ++h) {
    double p = in.sample_rate ? double(h) * in.sample_rate / sample_rate_ : double(h);
    size_t i = static_cast<size_t>(p);
    double f = p - i;
    // Past the last sample the final value is repeated, as the next frame is not known here. Going
    // from 160 to 480 samples, output 479 falls at 159.67 and both neighbours become sample 159.
    // With an empty input out_n is 0, so n - 1 is never evaluated.
    int16_t a = mono[std::min(i, n - 1)], b = mono[std::min(i + 1, n - 1)];
    auto s = static_cast<int16_t>(std::lround(a + (b - a) * f));
    for (uint32_t c = 0; c < num_channels_; ++c) out.data[h * num_channels_ + c] = s;
  }
  return out;
}

// The outer optional tells whether the poll is ready, the inner one whether there is a frame.
// Outer empty means wait, inner empty means the stream has ended, and a moved-from stream counts
// as ended.
std::optional<std::optional<AudioFrame>> NativeAudioStream::Next::poll(async::Context& cx) {
  if (!s_->queue_) return std::optional<AudioFrame>();
  auto r = s_->queue_->poll(cx);
  if (!r) return std::nullopt;
  if (!*r) return std::optional<AudioFrame>();
  return std::optional<AudioFrame>(s_->convert(std::move(**r)));
}

NativeVideoStream::NativeVideoStream(const RtcVideoTrack& track, size_t queue_size_frames)
    : queue_(std::make_shared<internal::FrameQueue<VideoFrame>>(queue_size_frames)) {
  track.media()->add_video_sink(queue_);
}

NativeVideoStream::~NativeVideoStream() { close(); }
NativeVideoStream::NativeVideoStream(NativeVideoStream&&) noexcept = default;
// The old queue is ended before it is replaced, so anyone still holding it sees the end.
NativeVideoStream& NativeVideoStream::operator=(NativeVideoStream&& o) noexcept {
  if (this != &o) {
    close();
    queue_ = std::move(o.queue_);
  }
  return *this;
}

void NativeVideoStream::close() {
  if (queue_) queue_->end();
}

uint64_t NativeVideoStream::dropped_frames() const { return queue_ ? queue_->dropped() : 0; }

// Same two-level result as for audio, but frames are handed over as queued, without conversion.
std::optional<std::optional<VideoFrame>> NativeVideoStream::Next::poll(async::Context& cx) {
  if (!s_->queue_) return std::optional<VideoFrame>();
  return s_->queue_->poll(cx);
}

}  // namespace livekit
