#include "livekit/internal/speaker_queue.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace livekit::internal {
namespace {

// A block nobody would miss: below about -40 dBFS throughout.
bool quiet(const std::vector<std::int16_t>& block) {
  return std::all_of(block.begin(), block.end(), [](std::int16_t v) { return v >= -300 && v <= 300; });
}

// Raised-cosine weights of the second block when two are played as one.
const std::vector<float>& fade_in() {
  static const std::vector<float> w = [] {
    std::vector<float> v(SpeakerQueue::block_samples);
    for (std::size_t i = 0; i < v.size(); ++i) {
      v[i] = float(0.5 - 0.5 * std::cos(std::numbers::pi * (double(i) + 0.5) / double(v.size())));
    }
    return v;
  }();
  return w;
}

// `from` fading out as `to` fades in, added to `out`: starts as `from` did and ends as `to` does.
void cross_fade(const std::vector<std::int16_t>& from, const std::vector<std::int16_t>& to,
                std::int32_t* out) {
  const auto& w = fade_in();
  for (std::size_t i = 0; i < SpeakerQueue::block_samples; ++i) {
    out[i] += std::int32_t(std::lround(float(from[i]) * (1.0f - w[i]) + float(to[i]) * w[i]));
  }
}

}  // namespace

SpeakerQueue::SpeakerQueue(Config config) : config_(config), margin_(config.margin) {}

void SpeakerQueue::push(std::vector<std::int16_t> block) {
  block.resize(block_samples, 0);
  if (blocks_.size() >= config_.capacity) {
    blocks_.pop_front();
    ++stats_.dropped;
  }
  blocks_.push_back(std::move(block));
  ++stats_.pushed;
}

std::vector<std::int16_t> SpeakerQueue::take() {
  if (blocks_.empty()) return {};
  auto block = std::move(blocks_.front());
  blocks_.pop_front();
  ++stats_.played;
  return block;
}

void SpeakerQueue::note_level() {
  low_ = std::min(low_, blocks_.size());
  if (++pulls_in_window_ < config_.window) return;
  // A window in which the queue never came down to its margin held that much more than it needs.
  surplus_ = low_ > margin_ ? low_ - margin_ : 0;
  low_ = SIZE_MAX;
  pulls_in_window_ = 0;
}

bool SpeakerQueue::pull_into(std::int32_t* out) {
  if (!playing_ && dry_for_ > 0 && blocks_.empty()) {
    // Still nothing since a block was due: the margin grows by as much as the voice came late. A
    // gap longer than the margin could ever cover is an outage, not lateness, and changes nothing.
    ++stats_.dry;
    ++dry_for_;
    margin_ = dry_for_ > config_.most_margin ? margin_before_dry_
                                             : std::min(margin_before_dry_ + dry_for_, config_.most_margin);
  }
  if (!playing_) {
    if (blocks_.size() <= margin_) return false;
    playing_ = true;
    dry_for_ = 0;
    low_ = SIZE_MAX;
    pulls_in_window_ = 0;
    surplus_ = 0;
  }
  if (blocks_.empty()) {
    ++stats_.dry;
    playing_ = false;
    margin_before_dry_ = margin_;
    dry_for_ = 1;
    since_dry_ = 0;
    return false;
  }
  if (blocks_.size() > config_.limit) {
    // Far behind: what lies between is left out at once, faded over as for a pair.
    const std::size_t skip = blocks_.size() - config_.limit;
    cross_fade(blocks_.front(), blocks_[skip], out);
    blocks_.erase(blocks_.begin(), blocks_.begin() + std::ptrdiff_t(skip + 1));
    stats_.dropped += skip;
    ++stats_.merged;
    surplus_ = 0;
    note_level();
    return true;
  }
  if (++since_dry_ >= config_.calm) {
    since_dry_ = 0;
    if (margin_ > config_.margin) --margin_;
  }
  ++since_shed_;
  // Quiet blocks go unheard, as many as the surplus. A voice that has not paused for a whole
  // window since loses the rest by sounding pairs played as one, cross-faded so neither end jumps, at
  // most once in shed_every pulls (the voice up to a quarter faster meanwhile).
  waited_ = surplus_ > 0 ? waited_ + 1 : 0;
  while (surplus_ > 0 && blocks_.size() > margin_ + 1 && quiet(blocks_.front())) {
    blocks_.pop_front();
    --surplus_;
    waited_ = 0;
    ++stats_.quiet_shed;
  }
  const auto& first = blocks_.front();
  if (surplus_ > 0 && waited_ > config_.window && blocks_.size() > margin_ + 1 &&
      since_shed_ >= config_.shed_every) {
    cross_fade(first, blocks_[1], out);
    blocks_.pop_front();
    blocks_.pop_front();
    --surplus_;
    since_shed_ = 0;
    ++stats_.merged;
  } else {
    for (std::size_t i = 0; i < block_samples; ++i) out[i] += first[i];
    blocks_.pop_front();
    ++stats_.played;
  }
  note_level();
  return true;
}

}  // namespace livekit::internal
