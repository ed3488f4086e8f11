#include "webrtc/rtp/loss_based_rate.h"

#include <algorithm>
#include <cmath>

namespace webrtc::rtp {

void LossBasedRate::on_report(double fraction_lost) {
  if (!(fraction_lost >= 0)) return;  // NaN from a broken report
  fraction_lost = std::min(fraction_lost, 1.0);
  loss_percent_ = int(std::lround(fraction_lost * 100));
  if (fraction_lost > 0.10) {
    // Losing much: the link is full, so back off in proportion to the loss.
    scale_ *= 1 - 0.5 * fraction_lost;
  } else if (fraction_lost < 0.02) {
    // Clean: probe upward a little each report.
    scale_ *= 1.08;
  }
  scale_ = std::clamp(scale_, kFloor, 1.0);
}

}  // namespace webrtc::rtp
