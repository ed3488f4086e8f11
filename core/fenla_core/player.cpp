#include "fenla_core/player.h"

#include <cstdlib>

#include "apple/dispatch.h"
#include "apple/foundation.h"

namespace fenla_core::player {

namespace {

// Replaces every byte sequence that is not UTF-8 with U+FFFD.
std::string lossy_utf8(const std::string& in) {
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len && i + len <= in.size() && apple::is_utf8(std::string_view(in).substr(i, len))) {
      out.append(in, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace

std::optional<Seconds> to_duration(apple::CMTime t) {
  using namespace apple;
  if (!(t.flags & kCMTimeFlags_Valid)) return std::nullopt;
  if (t.flags & (kCMTimeFlags_PositiveInfinity | kCMTimeFlags_NegativeInfinity |
                 kCMTimeFlags_Indefinite)) {
    return std::nullopt;
  }
  if (t.timescale <= 0 || t.value < 0) return std::nullopt;
  return Seconds(double(t.value) / double(t.timescale));
}

std::optional<Player> Player::open(const std::string& path) {
  if (!apple::pthread_main_np()) return std::nullopt;
  Player p;
  p.path_ = path;
  p.player_ = apple::AVPlayer::playerWithURL(
      apple::NSURL::fileURLWithPath(apple::NSString(lossy_utf8(path))));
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
