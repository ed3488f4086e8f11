// A sender's bit rate from the loss its receiver reports: it falls when more than a tenth of the
// packets are lost, climbs back slowly while almost none are, and holds in between.
//
// Threads: none of its own; a value, used by one thread at a time.
#pragma once

#include <cstdint>

namespace webrtc::rtp {

class LossBasedRate {
 public:
  // The share of the configured rate never gone below.
  static constexpr double kFloor = 0.1;

  // One receiver report's fraction lost (0 to 1) since its previous one.
  void on_report(double fraction_lost);

  // The share of the configured rate to send at now, kFloor to 1.
  double scale() const { return scale_; }
  // The loss last reported, in whole percent: what forward error correction should expect.
  int loss_percent() const { return loss_percent_; }

 private:
  double scale_ = 1.0;
  int loss_percent_ = 0;
};

}  // namespace webrtc::rtp
