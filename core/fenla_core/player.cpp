/*
 * Opens a file in the platform player and reports its times in seconds. Duration and position go
 * through the same conversion, which refuses any time that is not a plain number.
 */
#include "fenla_core/player.h"

#include <cstdlib>

#include "apple/dispatch.h"
#include "apple/foundation.h"
#include "base/encoding.h"

namespace fenla_core::player {

std::optional<Seconds> to_duration(apple::CMTime t) {
  using namespace apple;
  if (!(t.flags & kCMTimeFlags_Valid)) return std::nullopt;
  // An item that is still loading has an indefinite duration, so Player::duration() can be empty
  // at first and give a value later.
  if (t.flags & (kCMTimeFlags_PositiveInfinity | kCMTimeFlags_NegativeInfinity |
                 kCMTimeFlags_Indefinite)) {
    return std::nullopt;
  }
  if (t.timescale <= 0 || t.value < 0) return std::nullopt;
  // A value of 900 at timescale 600 is 1.5 seconds.
  return Seconds(double(t.value) / double(t.timescale));
}

std::optional<Player> Player::open(const std::string& path) {
  if (!apple::pthread_main_np()) return std::nullopt;
  Player p;
  p.path_ = path;
  p.player_ = apple::AVPlayer::playerWithURL(
      apple::NSURL::fileURLWithPath(apple::NSString(base::utf8_lossy(path))));
  if (std::getenv("FENLA_NO_MIC") || std::getenv("LARKMOOT_NO_MIC")) p.player_->setMuted(true);
  return p;
}

std::optional<Seconds> Player::duration() const {
  auto item = player_->currentItem();
  if (!item) return std::nullopt;
  return to_duration(item->duration());
}

Seconds Player::position() const {
  return to_duration(player_->currentTime()).value_or(Seconds(0));
}

}  // namespace fenla_core::player
