/*
 * Plays an item as a moving position, with sound when live speakers are set. Without sound the
 * position is extrapolated from an anchor, a position paired with a clock time; with sound it
 * follows the frames the speakers took. setRate starts a decoder thread that fills a ring, which
 * the speakers' callback drains, and every change of rate or position first stops that sound and
 * anchors anew. The player's m_ guards this state, and position_now, stop_sound and pause_at_end
 * expect it to be held.
 */
#include "apple/av_player.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

#include "apple/av_asset_reader.h"
#include "base/async.h"
#include "base/log.h"

namespace apple {

namespace {

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             base::async::clock::now().time_since_epoch())
      .count();
}

// Guards the speaker setting below. setRate copies the setting out and lets go before it calls the
// speaker.
std::mutex speaker_lock;
std::optional<control::LiveSpeaker>& live_speaker() {
  static std::optional<control::LiveSpeaker> s;
  return s;
}

}  // namespace

// The item's sound on its way to the speakers.
struct AVPlayer::Sound {
  static constexpr int kRate = 48000;
  static constexpr std::size_t kAhead = 2 * kRate;  // samples decoded ahead: one second

  std::mutex m;
  std::condition_variable cv;
  std::deque<float> ring;  // interleaved stereo; guarded by m
  bool stopping = false;   // guarded by m
  std::atomic<std::int64_t> played{0};  // frames the speakers took
  std::atomic<bool> muted{false};
  double from = 0;  // seconds into the item where this sound starts
  std::thread decoder;
  std::function<void()> stop_speaker;

  // Decoder thread: the item as 48 kHz stereo floats from `from` on.
  void decode(std::string path) {
    auto asset = AVURLAsset::URLAssetWithURL_options(NSURL::fileURLWithPath(NSString(path)), nullptr);
    auto tracks = asset->tracksWithMediaType(AVMediaTypeAudio);
    if (tracks.empty()) return;
    NSDictionary settings{
        {"AVFormatIDKey", NSNumber::numberWithUnsignedInt(1819304813)},  // 'lpcm'
        {"AVSampleRateKey", NSNumber::numberWithDouble(kRate)},
        {"AVNumberOfChannelsKey", NSNumber::numberWithUnsignedInt(2)},
        {"AVLinearPCMBitDepthKey", NSNumber::numberWithUnsignedInt(32)},
        {"AVLinearPCMIsFloatKey", NSNumber::numberWithBool(true)},
        {"AVLinearPCMIsBigEndianKey", NSNumber::numberWithBool(false)},
        {"AVLinearPCMIsNonInterleaved", NSNumber::numberWithBool(false)},
    };
    auto output = AVAssetReaderTrackOutput::assetReaderTrackOutputWithTrack_outputSettings(
        tracks.front(), std::move(settings));
    NSError error;
    auto reader = AVAssetReader::assetReaderWithAsset_error(asset, &error);
    if (!reader || !reader->canAddOutput(output)) return;
    reader->addOutput(output);
    if (!reader->startReading()) return;
    // Reading begins at the start of the file, so everything before `from` is decoded and thrown
    // away. From 2.5 s that is 120000 frames or 240000 samples; with buffers of 8192 samples, 29
    // go whole and 2432 samples of the next. Doubling the rounded frame count keeps left and right
    // in step.
    std::size_t skip = std::size_t(std::llround(from * kRate)) * 2;
    std::vector<float> samples;
    while (CMSampleBufferRef buffer = output->copyNextSampleBuffer()) {
      CMBlockBufferRef data = CMSampleBufferGetDataBuffer(buffer);
      samples.resize(CMBlockBufferGetDataLength(data) / sizeof(float));
      const bool ok = CMBlockBufferCopyDataBytes(data, 0, samples.size() * sizeof(float),
                                                 samples.data()) == kCMBlockBufferNoErr;
      // The copied buffer is owned here, and is released before the check so that a failed copy
      // frees it too.
      CFRelease(buffer);
      if (!ok) return;
      const std::size_t dropped = std::min(skip, samples.size());
      skip -= dropped;
      std::unique_lock lock(m);
      // Tested before a whole buffer is added, so the ring may end up above kAhead by up to one
      // buffer.
      cv.wait(lock, [&] { return stopping || ring.size() < kAhead; });
      if (stopping) return;
      ring.insert(ring.end(), samples.begin() + std::ptrdiff_t(dropped), samples.end());
    }
  }

  // Speakers' thread: `frames` of stereo, silence past what is decoded.
  void take(float* out, std::size_t frames) {
    std::size_t n = 0;
    {
      std::lock_guard lock(m);
      // Frames are pairs of samples. With 600 samples in the ring and 512 frames wanted, 300
      // frames are copied, 212 are silent and played grows by 300, so the position waits for a
      // decoder that lags.
      n = std::min(frames, ring.size() / 2);
      std::copy_n(ring.begin(), n * 2, out);
      ring.erase(ring.begin(), ring.begin() + std::ptrdiff_t(n * 2));
    }
    cv.notify_all();
    // Muted sound is still taken from the ring and counted, so the position moves on.
    if (muted) std::fill_n(out, n * 2, 0.0f);
    std::fill(out + n * 2, out + frames * 2, 0.0f);
    played += std::int64_t(n);
  }

  // The flag and the wake-up come before the join, or a decoder waiting on a full ring would never
  // end. m is free again when the speaker is stopped, so a take() under way can finish.
  void stop() {
    {
      std::lock_guard lock(m);
      stopping = true;
    }
    cv.notify_all();
    if (stop_speaker) stop_speaker();
    if (decoder.joinable()) decoder.join();
  }
};

std::shared_ptr<AVPlayer> AVPlayer::playerWithURL(const NSURL& url) {
  auto p = std::make_shared<AVPlayer>();
  p->item_ = std::make_shared<AVPlayerItem>();
  auto asset = AVURLAsset::URLAssetWithURL_options(url, nullptr);
  p->item_->duration_ = asset->duration();
  p->path_ = asset->path();
  p->anchor_ = now_ns();
  return p;
}

// Ends the speaker and the decoder thread before the members they use are destroyed.
AVPlayer::~AVPlayer() {
  std::lock_guard lock(m_);
  stop_sound();
}

// From an anchor at 10 s, rate 2 and 3 s elapsed give 16 s; with sound from 10 s, 72000 frames
// taken give 11.5 s. The result is kept between zero and the duration, or unbounded above if the
// duration is not finite.
double AVPlayer::position_now() const {
  double pos = sound_ ? sound_->from + double(sound_->played.load()) / Sound::kRate
                      : anchor_pos_ + double(rate_) * double(now_ns() - anchor_) / 1e9;
  const double end = CMTimeGetSeconds(item_->duration_);
  if (std::isfinite(end)) pos = std::min(pos, end);
  return std::max(pos, 0.0);
}

// The position is read while the sound still exists; afterwards the clock carries it on from there
// at rate_.
void AVPlayer::stop_sound() const {
  if (!sound_) return;
  anchor_pos_ = position_now();
  anchor_ = now_ns();
  sound_->stop();
  sound_.reset();
}

CMTime AVPlayer::currentTime() const {
  std::lock_guard lock(m_);
  return CMTimeMakeWithSeconds(position_now(), 1000000000);
}

// Nothing watches for the end: it is noticed when rate() is asked. The anchor is set to the exact
// end after stop_sound, which has just written its own.
void AVPlayer::pause_at_end() const {
  const double end = CMTimeGetSeconds(item_->duration_);
  if (rate_ <= 0 || !std::isfinite(end) || position_now() < end) return;
  stop_sound();
  anchor_pos_ = end;
  anchor_ = now_ns();
  rate_ = 0;
}

void AVPlayer::setMuted(bool muted) {
  std::lock_guard lock(m_);
  muted_ = muted;
  if (sound_) sound_->muted = muted;
}

bool AVPlayer::isMuted() const {
  std::lock_guard lock(m_);
  return muted_;
}

float AVPlayer::rate() const {
  std::lock_guard lock(m_);
  pause_at_end();
  return rate_;
}

void AVPlayer::setRate(float rate) {
  std::lock_guard lock(m_);
  // Anchored under the old rate first. Otherwise 4 s played at rate 1 would turn into 8 s on a
  // change to 2.
  anchor_pos_ = position_now();
  anchor_ = now_ns();
  stop_sound();
  rate_ = rate;
  std::optional<control::LiveSpeaker> speaker;
  {
    std::lock_guard slock(speaker_lock);
    speaker = live_speaker();
  }
  const double end = CMTimeGetSeconds(item_->duration_);
  // In these cases the position runs on the clock alone, without sound.
  if (rate <= 0 || !speaker || !speaker->start || !std::isfinite(end) || anchor_pos_ >= end) return;
  // The speakers play at the item's own speed: the position follows what they took.
  auto sound = std::make_shared<Sound>();
  sound->from = anchor_pos_;
  sound->muted = muted_;
  sound->decoder = std::thread(&Sound::decode, sound.get(), path_);
  // The callback holds no ownership, so it does not keep a stopped sound alive; a late call after
  // that just writes silence.
  std::weak_ptr<Sound> weak = sound;
  const bool started = speaker->start([weak](float* out, std::size_t frames) {
    if (auto s = weak.lock()) {
      s->take(out, frames);
    } else {
      std::fill_n(out, frames * 2, 0.0f);
    }
  });
  if (!started) {
    base::log::get("sim_apple::player").warn("no speakers; the recording plays silently");
    // Joins the decoder before the sound goes. sound_ stays empty, so the clock drives the
    // position.
    sound->stop();
    return;
  }
  sound->stop_speaker = speaker->stop;
  sound_ = std::move(sound);
}

void AVPlayer::seekToTime(CMTime time) {
  const double to = CMTimeGetSeconds(time);
  if (!std::isfinite(to)) return;
  seek_to(std::floor(to / kSyncSpacing) * kSyncSpacing);
}

// Prefers the sync point at or before the time, then the next one, then the exact time. Were the
// spacing 2 s, a seek to 7.3 s with tolerances of 0.5 and 1 s would pass over 6 and land on 8.
// Negative or NaN tolerances count as zero, infinite ones accept the earlier point.
void AVPlayer::seekToTime_toleranceBefore_toleranceAfter(CMTime time, CMTime before,
                                                          CMTime after) {
  const double to = CMTimeGetSeconds(time);
  if (!std::isfinite(to)) return;
  const auto tolerance = [](CMTime t) {
    const double s = CMTimeGetSeconds(t);
    return std::isnan(s) || s < 0 ? 0.0 : s;
  };
  const double earliest = to - tolerance(before);
  const double latest = to + tolerance(after);
  const double sync_before = std::floor(to / kSyncSpacing) * kSyncSpacing;
  const double sync_after = sync_before + kSyncSpacing;
  if (sync_before >= earliest)
    seek_to(sync_before);
  else if (sync_after <= latest)
    seek_to(sync_after);
  else
    seek_to(to);
}

void AVPlayer::seek_to(double to) {
  float rate = 0;
  {
    std::lock_guard lock(m_);
    stop_sound();
    anchor_pos_ = std::max(0.0, to);
    const double end = CMTimeGetSeconds(item_->duration_);
    if (std::isfinite(end)) anchor_pos_ = std::min(anchor_pos_, end);
    anchor_ = now_ns();
    rate = rate_;
  }
  // Called after m_ is released, because setRate locks it itself.
  if (rate > 0) setRate(rate);  // the sound again from there
}

namespace control {

// Takes effect at the next setRate, or seek during play; a sound already playing keeps its own
// speaker.
void use_live_speaker(std::optional<LiveSpeaker> speaker) {
  std::lock_guard lock(speaker_lock);
  live_speaker() = std::move(speaker);
}

}  // namespace control

}  // namespace apple
