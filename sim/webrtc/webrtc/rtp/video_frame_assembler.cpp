/*
 * Turns RTP packets into whole frames: insert() files each one in a ring of slots under its
 * unwrapped sequence number, and assemble() then hands out what has become complete. The normal
 * path goes on from last_emitted_end_; when that is blocked, a complete key frame later in the
 * ring is jumped to and everything before it released. waiting_since_ms_ and decoder_asked_ carry
 * what take_key_frame_request() and quiet() go by, next to the tracker in nack_.
 */
#include "webrtc/rtp/video_frame_assembler.h"

#include <algorithm>

namespace webrtc::rtp {
namespace {
constexpr size_t kMaxKeyStarts = 8;
}  // namespace

VideoFrameAssembler::VideoFrameAssembler(std::unique_ptr<Depacketizer> depacketizer, Clock clock,
                                         FrameCallback on_frame, Config config)
    : depacketizer_(std::move(depacketizer)), clock_(std::move(clock)),
      on_frame_(std::move(on_frame)), config_(config), nack_(config.nack) {
  slots_.resize(std::max<size_t>(config_.max_packets, 2));
  for (auto& s : slots_) s.payload.reserve(config_.max_payload);
  key_starts_.reserve(kMaxKeyStarts + 1);
}

VideoFrameAssembler::~VideoFrameAssembler() = default;

VideoFrameAssembler::Slot* VideoFrameAssembler::slot(int64_t seq) {
  const auto n = static_cast<int64_t>(slots_.size());
  // The second modulo keeps the index positive for a negative number: with 1024 slots, -1 gives
  // (-1 + 1024) % 1024 = 1023.
  Slot& s = slots_[static_cast<size_t>(((seq % n) + n) % n)];
  return (s.used && s.seq == seq) ? &s : nullptr;
}

void VideoFrameAssembler::insert(uint16_t sequence_number, uint32_t timestamp, bool marker,
                                 std::span<const uint8_t> payload) {
  BASE_DCHECK_RUN_ON(thread_);
  const int64_t now = clock_();
  if (payload.size() > config_.max_payload) {
    ++stats_.malformed_packets;
    return;
  }
  auto info = depacketizer_->inspect(payload);
  if (!info.ok()) {
    ++stats_.malformed_packets;
    return;
  }
  const int64_t seq = unwrapper_.unwrap(sequence_number);
  // Comes before the late and duplicate checks, so the tracker hears of a retransmission even when
  // its frame no longer needs it.
  nack_.on_packet(sequence_number, now);
  if (last_emitted_end_ && seq <= *last_emitted_end_) {
    ++stats_.duplicate_packets;
    return;
  }
  const auto cap = static_cast<int64_t>(slots_.size());
  if (newest_ && seq <= *newest_ - cap) {  // older than anything the slots can hold
    ++stats_.dropped_packets;
    return;
  }
  const auto n = static_cast<int64_t>(slots_.size());
  Slot& s = slots_[static_cast<size_t>(((seq % n) + n) % n)];
  // Another occupant can only be an older packet: numbers sharing a slot lie whole laps apart, and
  // none held is above newest_.
  if (s.used) {
    if (s.seq == seq) {
      ++stats_.duplicate_packets;
      return;
    }
    // An old packet of a frame that never completed gives its slot up.
    s.used = false;
    --held_;
    ++stats_.dropped_packets;
  }
  s.used = true;
  s.seq = seq;
  s.timestamp = timestamp;
  s.marker = marker;
  s.info = *info;
  s.payload.assign(payload.begin(), payload.end());
  ++held_;
  newest_ = newest_ ? std::max(*newest_, seq) : seq;
  if (!waiting_since_ms_) waiting_since_ms_ = now;
  // Kept in sequence order so that assemble() tries the earliest key frame first; when the list is
  // full the lowest entry makes room.
  if ((info->frame_start || info->maybe_frame_start) && info->key_frame) {
    if (key_starts_.size() == kMaxKeyStarts) key_starts_.erase(key_starts_.begin());
    key_starts_.insert(std::upper_bound(key_starts_.begin(), key_starts_.end(), seq), seq);
  }
  assemble();
}

// Without frame_start the packet before has to prove it: either it was covered by the last frame
// handed out, or it is held with another timestamp. While it is missing the answer is no, since
// the frame could have begun in it. The caller must know that seq is held, as its slot is read
// unchecked.
bool VideoFrameAssembler::certain_start(int64_t seq) {
  const Slot* s = slot(seq);
  if (s->info.frame_start) return true;
  if (last_emitted_end_ && seq - 1 <= *last_emitted_end_) return true;
  const Slot* before = slot(seq - 1);
  return before && before->timestamp != s->timestamp;
}

std::optional<int64_t> VideoFrameAssembler::frame_end(int64_t start) {
  const Slot* first = slot(start);
  if (!first) return std::nullopt;
  const auto cap = static_cast<int64_t>(slots_.size());
  for (int64_t i = start; i < start + cap; ++i) {
    const Slot* p = slot(i);
    if (!p || p->timestamp != first->timestamp) return std::nullopt;
    if (p->marker) return i;
  }
  return std::nullopt;
}

void VideoFrameAssembler::assemble() {
  for (;;) {
    // The loop goes round until nothing more completes: one late packet can close the gap in front
    // of several whole frames.
    if (decodable_chain_ && last_emitted_end_) {
      const int64_t start = *last_emitted_end_ + 1;
      if (auto end = frame_end(start)) {
        emit(start, *end);
        continue;
      }
    }
    // A whole key frame further on ends the wait for whatever is missing before it.
    std::erase_if(key_starts_, [&](int64_t k) {
      // Dropping entries whose slot was given up is also what allows certain_start() its unchecked
      // read below.
      return (last_emitted_end_ && k <= *last_emitted_end_) || !slot(k);
    });
    bool jumped = false;
    for (int64_t k : key_starts_) {
      if (!certain_start(k)) continue;
      if (auto end = frame_end(k)) {
        release_before(k);
        nack_.clear_before(static_cast<uint16_t>(k));
        emit(k, *end);
        jumped = true;
        break;
      }
    }
    if (!jumped) return;
  }
}

void VideoFrameAssembler::emit(int64_t start, int64_t end) {
  frame_.clear();
  bool ok = true, key = false;
  const Slot* first = slot(start);
  Frame frame;
  frame.timestamp = first->timestamp;
  frame.picture_id = first->info.picture_id;
  frame.first_sequence = static_cast<uint16_t>(start);
  frame.last_sequence = static_cast<uint16_t>(end);
  for (int64_t i = start; i <= end; ++i) {
    Slot* p = slot(i);
    key = key || p->info.key_frame;
    // After a refused packet the loop goes on without joining, so that every slot of the frame is
    // still given back.
    if (ok && !depacketizer_->append(p->payload, frame_).ok()) ok = false;
    p->used = false;
    --held_;
  }
  // Moves past a broken frame too, but with the chain cut, so only a key frame can be handed out
  // next.
  last_emitted_end_ = end;
  decodable_chain_ = ok;
  if (!ok) {
    ++stats_.broken_frames;
    decoder_asked_ = true;  // nothing after it can be decoded: same as the decoder asking
    return;
  }
  frame.key_frame = key;
  frame.data = frame_;
  ++stats_.frames;
  if (key) ++stats_.key_frames;
  // Packets still held belong to frames not yet whole: the wait for them starts now.
  waiting_since_ms_ = held_ > 0 ? std::optional<int64_t>(clock_()) : std::nullopt;
  on_frame_(frame);
}

void VideoFrameAssembler::release_before(int64_t seq) {
  for (auto& s : slots_) {
    if (s.used && s.seq < seq) {
      s.used = false;
      --held_;
      ++stats_.dropped_packets;
    }
  }
}

void VideoFrameAssembler::nack_list(std::vector<uint16_t>& out) {
  BASE_DCHECK_RUN_ON(thread_);
  nack_.due(clock_(), out);
}

bool VideoFrameAssembler::take_key_frame_request() {
  BASE_DCHECK_RUN_ON(thread_);
  const int64_t now = clock_();
  if (nack_.take_key_frame_wanted()) decoder_asked_ = true;
  const bool stalled =
      waiting_since_ms_ && now - *waiting_since_ms_ >= config_.key_frame_after_ms;
  if (!decoder_asked_ && !stalled) return false;
  // Too early to repeat: decoder_asked_ stays set, so the request is put off to a later call and
  // not lost.
  if (last_key_request_ms_ && now - *last_key_request_ms_ < config_.key_frame_repeat_ms) {
    return false;
  }
  last_key_request_ms_ = now;
  decoder_asked_ = false;
  ++stats_.key_frame_requests;
  return true;
}

void VideoFrameAssembler::request_key_frame() {
  BASE_DCHECK_RUN_ON(thread_);
  decoder_asked_ = true;
}

bool VideoFrameAssembler::quiet() const {
  BASE_DCHECK_RUN_ON(thread_);
  return nack_.missing() == 0 && !nack_.key_frame_wanted() && !waiting_since_ms_ &&
         !decoder_asked_;
}

void VideoFrameAssembler::set_rtt(int64_t rtt_ms) {
  BASE_DCHECK_RUN_ON(thread_);
  nack_.set_rtt(rtt_ms);
}

}  // namespace webrtc::rtp
