#include "webrtc/rtp/audio_jitter_buffer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace webrtc::rtp {
namespace {

constexpr int64_t kSamplesPerMs = AudioJitterBuffer::kSampleRate / 1000;
// The transits measured: those of the last 1.5 s (by arrival), in a ring of 200 (packets of 10 ms
// or longer fit).
// A window by time, not by count: sparse packets (a quiet sender's DTX updates) must not keep a
// transit from long ago, and a sender whose clock runs slow makes every new transit longer.
constexpr size_t kTransitWindow = 200;
constexpr int64_t kTransitWindowMs = 1500;
constexpr int64_t kStretchBelow = 5 * kSamplesPerMs;
constexpr int64_t kShrinkAbove = 5 * kSamplesPerMs;
// The speakers take their blocks in turns (several at once, then a wait), so the delay at one
// pull's instant swings by a turn. What the queue is judged by is each turn's low point (its last
// pull): it is shortened only when that was too long in each of the last 30 turns (300 ms or
// more), and stretched only when it was too short in each. Judged at single pulls instead, the
// first pull of a turn shortened the queue and the last stretched it back in.
constexpr size_t kDelayWindowPulls = AudioJitterBuffer::kDelayWindowPulls;
// Pulls closer together than half a pull's length are one turn of the speakers.
constexpr int64_t kSameTurnMs = 5;
constexpr int kDefaultDuration = 960;
// A transit this far from the recent ones is no network delay but a new timeline (the sender's
// clock jumped or restarted): the measure starts afresh.
constexpr int64_t kTimelineJump = 1000 * kSamplesPerMs;
// 10 ms whose samples all stay below this (-40 dBFS) are quiet.
constexpr int16_t kQuietPeak = 328;
// Below this (-72 dBFS) audio is digital silence as a codec gives it back: concealment that
// goes on from it is silence too, written without the decoder.
constexpr int16_t kSilentPeak = 8;

bool silent(std::span<const int16_t> pcm) {
  return std::all_of(pcm.begin(), pcm.end(),
                     [](int16_t v) { return v > -kSilentPeak && v < kSilentPeak; });
}

}  // namespace

AudioJitterBuffer::AudioJitterBuffer(std::unique_ptr<AudioDecoder> decoder, Config config)
    : decoder_(std::move(decoder)), config_(config) {
  packets_.resize(std::max<size_t>(config_.max_packets, 2));
  for (auto& p : packets_) p.payload.reserve(config_.max_payload);
  transits_.resize(kTransitWindow);
  const size_t frame = static_cast<size_t>(config_.max_frame_samples) * config_.channels;
  fifo_.reserve(frame + 2 * kPullSamples * static_cast<size_t>(config_.channels));
  scratch_.resize(frame);
  stats_.target_delay_ms = config_.min_delay_ms;
}

AudioJitterBuffer::~AudioJitterBuffer() = default;

AudioJitterBuffer::Packet* AudioJitterBuffer::find(int64_t timestamp) {
  for (auto& p : packets_) {
    if (p.used && p.timestamp == timestamp) return &p;
  }
  return nullptr;
}

AudioJitterBuffer::Packet* AudioJitterBuffer::earliest_after(int64_t timestamp) {
  Packet* best = nullptr;
  for (auto& p : packets_) {
    if (p.used && p.timestamp > timestamp && (!best || p.timestamp < best->timestamp)) best = &p;
  }
  return best;
}

AudioJitterBuffer::Packet* AudioJitterBuffer::oldest() {
  return earliest_after(std::numeric_limits<int64_t>::min());
}

void AudioJitterBuffer::release(Packet& p) {
  p.used = false;
  p.payload.clear();
  --buffered_;
}

void AudioJitterBuffer::update_window(int64_t transit, int64_t now_ms) {
  if (transit_count_ > 0 &&
      (transit < min_transit_ - kTimelineJump || transit > min_transit_ + peak_extra_ + kTimelineJump)) {
    transit_count_ = 0;
    transit_next_ = 0;
  }
  transits_[transit_next_] = {now_ms, transit};
  transit_next_ = (transit_next_ + 1) % transits_.size();
  transit_count_ = std::min(transit_count_ + 1, transits_.size());
  int64_t lo = std::numeric_limits<int64_t>::max(), hi = std::numeric_limits<int64_t>::min();
  for (size_t i = 0; i < transit_count_; ++i) {
    // The ring's order: newest first, back until the window's start (the newest always counts).
    const auto& t = transits_[(transit_next_ + transits_.size() - 1 - i) % transits_.size()];
    if (i > 0 && t.arrival_ms < now_ms - kTransitWindowMs) {
      transit_count_ = i;
      break;
    }
    lo = std::min(lo, t.transit);
    hi = std::max(hi, t.transit);
  }
  min_transit_ = lo;
  peak_extra_ = hi - lo;
  // One pull's worth on top of the worst recent lateness: a pull needs the next 10 ms at hand.
  const int64_t target_ms = peak_extra_ / kSamplesPerMs + kPullSamples / kSamplesPerMs;
  stats_.target_delay_ms =
      static_cast<int>(std::clamp<int64_t>(target_ms, config_.min_delay_ms, config_.max_delay_ms));
}

// When the next sample to decode will play (after the fifo), against its earliest arrival.
int64_t AudioJitterBuffer::delay_samples(int64_t now_ms) const {
  const int64_t fifo = static_cast<int64_t>((fifo_.size() - fifo_read_) / config_.channels);
  return now_ms * kSamplesPerMs + fifo - playout_ts_ - min_transit_;
}

void AudioJitterBuffer::insert(uint16_t /*sequence_number*/, uint32_t rtp_timestamp,
                               std::span<const uint8_t> payload, int64_t now_ms) {
  std::lock_guard lock(mutex_);
  if (payload.empty() || payload.size() > config_.max_payload) {
    ++stats_.dropped_packets;
    return;
  }
  const int64_t ts = unwrapper_.unwrap(rtp_timestamp);
  if (state_ == State::kPlaying && ts < playout_ts_ - kTimelineJump) {
    // Far behind the playout point: the sender started over. So does the buffer.
    for (auto& p : packets_) {
      if (p.used) {
        release(p);
        ++stats_.dropped_packets;
      }
    }
    state_ = State::kWaiting;
    fifo_.clear();
    fifo_read_ = 0;
    underrun_ = 0;
  }
  if (state_ == State::kPlaying && ts < playout_ts_) {
    ++stats_.late_packets;
    return;
  }
  if (find(ts)) {
    ++stats_.dropped_packets;
    return;
  }
  store(ts, payload);
  update_window(now_ms * kSamplesPerMs - ts, now_ms);
}

void AudioJitterBuffer::insert_redundant(uint32_t rtp_timestamp, std::span<const uint8_t> payload,
                                         int64_t now_ms) {
  std::lock_guard lock(mutex_);
  if (payload.empty() || payload.size() > config_.max_payload || !unwrapper_.started()) return;
  // Peek, so an old block does not move the unwrapper back.
  const int64_t ts = unwrapper_.peek(rtp_timestamp);
  if (state_ == State::kPlaying && ts < playout_ts_) return;
  if (find(ts)) return;
  // Only to fill a hole between packets held or due: never ahead of the newest packet.
  const Packet* later = earliest_after(ts);
  if (!later) return;
  store(ts, payload);
}

void AudioJitterBuffer::store(int64_t ts, std::span<const uint8_t> payload) {
  Packet* slot = nullptr;
  for (auto& p : packets_) {
    if (!p.used) {
      slot = &p;
      break;
    }
  }
  if (!slot) {  // full: the oldest makes room
    slot = oldest();
    release(*slot);
    ++stats_.dropped_packets;
  }
  slot->used = true;
  slot->timestamp = ts;
  slot->payload.assign(payload.begin(), payload.end());
  const int d = decoder_->duration(payload);
  slot->duration = (d > 0 && d <= config_.max_frame_samples) ? d : kDefaultDuration;
  ++buffered_;
}

bool AudioJitterBuffer::try_start(int64_t now_ms) {
  Packet* first = oldest();
  if (!first) return false;
  const int64_t target = int64_t{stats_.target_delay_ms} * kSamplesPerMs;
  // Where playing now would put the delay at its target; nothing before that is kept.
  const int64_t start = now_ms * kSamplesPerMs - min_transit_ - target;
  if (first->timestamp > start) return false;  // not held long enough yet
  // What is due before the start is late, but the newest packet always plays: had it been
  // late too, the transits it was measured against are no longer the stream's (a sender whose
  // clock runs slow, or that stalled), and dropping it would drop every packet after it as well.
  Packet* newest = first;
  for (auto& p : packets_) {
    if (p.used && p.timestamp > newest->timestamp) newest = &p;
  }
  for (auto& p : packets_) {
    if (p.used && &p != newest && p.timestamp + p.duration <= start) {
      release(p);
      ++stats_.late_packets;
    }
  }
  first = oldest();
  state_ = State::kPlaying;
  after_silence_ = false;
  recent_count_ = 0;
  playout_ts_ = first->timestamp;
  fifo_.clear();
  fifo_read_ = 0;
  underrun_ = 0;
  return true;
}

void AudioJitterBuffer::append(std::span<const int16_t> pcm, int samples) {
  const size_t n = static_cast<size_t>(samples) * config_.channels;
  if (fifo_read_ > 0) {  // slide the unread part to the front; no allocation
    fifo_.erase(fifo_.begin(), fifo_.begin() + static_cast<long>(fifo_read_));
    fifo_read_ = 0;
  }
  fifo_.insert(fifo_.end(), pcm.begin(), pcm.begin() + static_cast<long>(n));
  after_silence_ = silent(pcm.first(n));
}

void AudioJitterBuffer::refill(int64_t now_ms, int want) {
  const size_t ch = static_cast<size_t>(config_.channels);
  auto fifo_samples = [&] { return static_cast<int>((fifo_.size() - fifo_read_) / ch); };
  const int64_t target = int64_t{stats_.target_delay_ms} * kSamplesPerMs;
  auto conceal = [&](int samples) {
    // After silence (a muted or quiet far end: its DTX updates, the fade of what came before)
    // the decoder's concealment is silence too, and costs as much as decoding.
    int n = 0;
    if (!after_silence_) {
      n = decoder_->conceal(samples, std::span(scratch_).first(samples * ch));
      n = std::clamp(n, 0, samples);
    }
    // A decoder that wrote less is topped up with silence: the pull must be whole.
    std::fill(scratch_.begin() + static_cast<long>(n * ch),
              scratch_.begin() + static_cast<long>(samples * ch), int16_t{0});
    append(scratch_, samples);
    stats_.concealed_samples += static_cast<uint64_t>(samples);
  };

  while (fifo_samples() < want) {
    // Stretch at a packet boundary when the delay is short of its target, and was at every
    // recent pull.
    if (fifo_samples() == 0 && delay_samples(now_ms) < target - kStretchBelow &&
        recent_delay(true) < target - kStretchBelow) {
      conceal(kPullSamples);
      continue;
    }
    if (Packet* p = find(playout_ts_)) {
      const int n = decoder_->decode(p->payload, scratch_);
      const int duration = p->duration;
      release(*p);
      underrun_ = 0;
      if (n > 0 && n <= config_.max_frame_samples) {
        append(scratch_, n);
        playout_ts_ += n;
      } else {
        ++stats_.dropped_packets;
        conceal(std::min(duration, config_.max_frame_samples));
        playout_ts_ += duration;
      }
      continue;
    }
    Packet* next = earliest_after(playout_ts_);
    if (!next) {
      // Nothing buffered: conceal without using up time, so the delay grows to meet the jitter.
      conceal(kPullSamples);
      underrun_ += kPullSamples;
      continue;
    }
    int64_t gap = next->timestamp - playout_ts_;
    if (underrun_ > 0) {
      // The underrun already stood in for this much of the gap.
      const int64_t skip = std::min(gap, underrun_);
      playout_ts_ += skip;
      underrun_ = 0;
      gap -= skip;
      if (gap == 0) continue;
    }
    if (gap > 2 * int64_t{config_.max_delay_ms} * kSamplesPerMs) {
      // A jump no loss explains (the sender's clock moved on): go on from the next packet.
      playout_ts_ = next->timestamp;
      continue;
    }
    if (decoder_->has_fec() && gap <= config_.max_frame_samples) {
      const int n = decoder_->decode_fec(next->payload, static_cast<int>(gap), scratch_);
      if (n > 0 && n <= gap) {
        append(scratch_, n);
        playout_ts_ += n;
        stats_.fec_samples += static_cast<uint64_t>(n);
        continue;
      }
    }
    const int n = static_cast<int>(std::min<int64_t>(gap, kPullSamples));
    conceal(n);
    playout_ts_ += n;
  }
}

void AudioJitterBuffer::note_delay(int64_t delay, int64_t now_ms) {
  if (recent_count_ > 0 && now_ms - recent_at_ms_ < kSameTurnMs) {
    // Another pull of the same turn: the turn counts once, at its low point, so a turn of many
    // pulls (speakers catching up at once) does not crowd the earlier turns out of the window.
    int64_t& last = recent_delays_[(recent_next_ + kDelayWindowPulls - 1) % kDelayWindowPulls];
    last = std::min(last, delay);
    return;
  }
  recent_at_ms_ = now_ms;
  recent_delays_[recent_next_] = delay;
  recent_next_ = (recent_next_ + 1) % kDelayWindowPulls;
  recent_count_ = std::min(recent_count_ + 1, kDelayWindowPulls);
}

int64_t AudioJitterBuffer::recent_delay(bool highest) const {
  if (recent_count_ == 0) return 0;
  int64_t v = recent_delays_[0];
  for (size_t i = 1; i < recent_count_; ++i) {
    v = highest ? std::max(v, recent_delays_[i]) : std::min(v, recent_delays_[i]);
  }
  return v;
}

bool AudioJitterBuffer::quiet(int samples) const {
  const auto from = fifo_.begin() + static_cast<long>(fifo_read_);
  const auto to = from + static_cast<long>(samples) * config_.channels;
  return std::all_of(from, to, [](int16_t v) { return v > -kQuietPeak && v < kQuietPeak; });
}

void AudioJitterBuffer::consume(int samples, std::span<int16_t> out) {
  const size_t n = static_cast<size_t>(samples) * config_.channels;
  std::copy_n(fifo_.begin() + static_cast<long>(fifo_read_), n, out.begin());
  fifo_read_ += n;
}

void AudioJitterBuffer::pull(int64_t now_ms, std::span<int16_t> out) {
  std::lock_guard lock(mutex_);
  const size_t n = static_cast<size_t>(kPullSamples) * config_.channels;
  if (out.size() < n) return;
  out = out.first(n);
  if (state_ == State::kWaiting && !try_start(now_ms)) {
    std::fill(out.begin(), out.end(), int16_t{0});
    return;
  }
  const int64_t target = int64_t{stats_.target_delay_ms} * kSamplesPerMs;
  note_delay(delay_samples(now_ms) - underrun_, now_ms);
  refill(now_ms);
  // Too far behind while audio is at hand, at every recent pull: 10 ms go. A quiet 10 ms (a pause between words, the
  // silence between two sounds) is dropped whole; otherwise the next 20 ms play as 10, faded
  // from the first into the second, so no sound is cut out.
  if (buffered_ > 0 && delay_samples(now_ms) > target + kShrinkAbove &&
      recent_delay(false) > target + kShrinkAbove) {
    const size_t ch = static_cast<size_t>(config_.channels);
    if (!quiet(kPullSamples)) refill(now_ms, 2 * kPullSamples);
    const int fifo = static_cast<int>((fifo_.size() - fifo_read_) / ch);
    if (fifo >= 2 * kPullSamples && !quiet(kPullSamples)) {
      int16_t* a = fifo_.data() + fifo_read_;
      int16_t* b = a + kPullSamples * ch;
      for (int i = 0; i < kPullSamples; ++i) {
        const float t = static_cast<float>(i) / kPullSamples;
        for (size_t c = 0; c < ch; ++c) {
          const size_t k = static_cast<size_t>(i) * ch + c;
          b[k] = static_cast<int16_t>(std::lround(a[k] * (1 - t) + b[k] * t));
        }
      }
    }
    const int drop = std::min(fifo, kPullSamples);
    fifo_read_ += static_cast<size_t>(drop) * ch;
    stats_.removed_samples += static_cast<uint64_t>(drop);
    refill(now_ms);
  }
  // What is queued: an underrun's stand-in is no queue (the next packet skips that much).
  stats_.current_delay_ms = static_cast<int>((delay_samples(now_ms) - underrun_) / kSamplesPerMs);
  consume(kPullSamples, out);
  if (underrun_ >= int64_t{config_.idle_after_ms} * kSamplesPerMs) {
    // The stream has stopped (muted, DTX, gone): fall silent until packets come again. Nothing
    // is queued then; the delay the underrun grew is no queue's.
    state_ = State::kWaiting;
    stats_.current_delay_ms = 0;
    fifo_.clear();
    fifo_read_ = 0;
    underrun_ = 0;
  }
}

AudioJitterBuffer::Stats AudioJitterBuffer::stats() const {
  std::lock_guard lock(mutex_);
  Stats s = stats_;
  s.buffered_packets = buffered_;
  return s;
}

}  // namespace webrtc::rtp
