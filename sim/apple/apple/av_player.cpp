#include "apple/av_player.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "apple/av_asset_reader.h"
#include "base/async.h"

namespace apple {

namespace {
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             base::async::clock::now().time_since_epoch())
      .count();
}
}  // namespace

std::shared_ptr<AVPlayer> AVPlayer::playerWithURL(const NSURL& url) {
  auto p = std::make_shared<AVPlayer>();
  p->item_ = std::make_shared<AVPlayerItem>();
  p->item_->duration_ = AVURLAsset::URLAssetWithURL_options(url, nullptr)->duration();
  p->anchor_ = now_ns();
  return p;
}

double AVPlayer::position_now() const {
  double pos = anchor_pos_ + double(rate_) * double(now_ns() - anchor_) / 1e9;
  const double end = CMTimeGetSeconds(item_->duration_);
  if (std::isfinite(end)) pos = std::min(pos, end);
  return std::max(pos, 0.0);
}

CMTime AVPlayer::currentTime() const {
  std::lock_guard lock(m_);
  return CMTimeMakeWithSeconds(position_now(), 1000000000);
}

void AVPlayer::pause_at_end() const {
  const double end = CMTimeGetSeconds(item_->duration_);
  if (rate_ <= 0 || !std::isfinite(end) || position_now() < end) return;
  anchor_pos_ = end;
  anchor_ = now_ns();
  rate_ = 0;
}

float AVPlayer::rate() const {
  std::lock_guard lock(m_);
  pause_at_end();
  return rate_;
}

void AVPlayer::setRate(float rate) {
  std::lock_guard lock(m_);
  anchor_pos_ = position_now();
  anchor_ = now_ns();
  rate_ = rate;
}

void AVPlayer::seekToTime(CMTime time) {
  std::lock_guard lock(m_);
  const double to = CMTimeGetSeconds(time);
  if (!std::isfinite(to)) return;
  anchor_pos_ = std::max(0.0, to);
  const double end = CMTimeGetSeconds(item_->duration_);
  if (std::isfinite(end)) anchor_pos_ = std::min(anchor_pos_, end);
  anchor_ = now_ns();
}

}  // namespace apple
