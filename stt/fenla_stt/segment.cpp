/*
 * Turns a stream of chunks into utterances with a small state machine held in open_. While it is
 * empty, chunks below kOpen pass through the bounded pre_roll_; the first louder one opens an
 * utterance that starts with that pre-roll. Later chunks are appended until trailing silence, the
 * forced cut or finish() moves the state out and hands it to close(), which drops, empties or
 * trims it. A partial copies the samples and leaves the utterance open.
 */
#include "fenla_stt/segment.h"

#include <algorithm>

namespace fenla_stt::segment {

namespace {
constexpr size_t kInitialCapacity = 32768;  // 2.048 s
}

Segmenter::Segmenter(bool partials) : partials_(partials) {}

std::optional<Utterance> Segmenter::close(Open open) {
  if (open.speech < kMinSpeech) {
    // Too short to keep; a partial already shown is withdrawn by an empty final.
    if (!open.partial_sent) return std::nullopt;
    return Utterance{{}, open.start, open.id, true};
  }
  if (open.trailing > kKeepTrailing) {
    // With 19 trailing chunks, 13 go: 13 * 512 = 6656 samples. min() keeps the subtraction from
    // wrapping.
    const size_t cut = std::min(open.samples.size(), (open.trailing - kKeepTrailing) * kChunk);
    open.samples.resize(open.samples.size() - cut);
  }
  return Utterance{std::move(open.samples), open.start, open.id, true};
}

std::optional<Utterance> Segmenter::push(std::span<const float> chunk, float probability,
                                         Instant at, const IdSource& next_id) {
  if (!open_) {
    if (probability < kOpen) {
      pre_roll_.push_back(Held{std::vector<float>(chunk.begin(), chunk.end()), at});
      if (pre_roll_.size() > kPreRoll) pre_roll_.pop_front();
      return std::nullopt;
    }
    Open o;
    o.start = pre_roll_.empty() ? at : pre_roll_.front().at;
    o.samples.reserve(std::max(kInitialCapacity, (pre_roll_.size() + 1) * kChunk));
    for (const auto& held : pre_roll_) {
      o.samples.insert(o.samples.end(), held.samples.begin(), held.samples.end());
    }
    pre_roll_.clear();
    o.samples.insert(o.samples.end(), chunk.begin(), chunk.end());
    o.id = next_id();
    o.speech = 1;
    open_ = std::move(o);
    return std::nullopt;
  }

  Open& o = *open_;
  o.samples.insert(o.samples.end(), chunk.begin(), chunk.end());
  ++o.since_partial;
  // Going on takes only kSpeech, less than the kOpen needed to start, so a dip to 0.4 does not
  // count as silence.
  if (probability >= kSpeech) {
    ++o.speech;
    o.trailing = 0;
  } else if (++o.trailing > kEndAfter) {
    Open ended = std::move(*open_);
    open_.reset();
    return close(std::move(ended));
  }

  // 781 * 512 = 399872 samples, or 24.992 s. The continuation starts with no samples and no speech
  // counted, so it must reach kMinSpeech by itself.
  if (o.samples.size() >= kForcedCut * kChunk) {
    Open cut = std::move(*open_);
    Open next;
    next.id = next_id();
    next.start = at + kContinuationGap;
    next.samples.reserve(kInitialCapacity);
    open_ = std::move(next);
    return close(std::move(cut));
  }

  if (partials_ && o.since_partial >= kPartialEvery && o.trailing == 0 &&
      o.samples.size() >= kPartialEvery * kChunk) {
    o.since_partial = 0;
    o.partial_sent = true;
    return Utterance{o.samples, o.start, o.id, false};
  }
  return std::nullopt;
}

std::optional<Utterance> Segmenter::finish() {
  if (!open_) return std::nullopt;
  Open ended = std::move(*open_);
  open_.reset();
  return close(std::move(ended));
}

}  // namespace fenla_stt::segment
