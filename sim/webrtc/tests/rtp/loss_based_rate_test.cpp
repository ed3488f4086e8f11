// The sender's rate against the loss its receiver reports.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "webrtc/rtp/loss_based_rate.h"

namespace webrtc::rtp {
namespace {

TEST(LossBasedRate, FallsOnHeavyLossHoldsOnSomeAndClimbsBackWhenClean) {
  struct Case {
    const char* name;
    std::vector<double> reports;
    double low, high;  // where the scale ends
    int loss_percent;
  };
  // The bounds fit a heavy report multiplying the scale by one minus half the loss: 0.2 leaves 0.9
  // and 1.0 leaves 0.5. Two reports of 0.5 leave 0.75 x 0.75 = 0.5625, from which a single clean
  // one must land between 0.6 and 0.62.
  const Case cases[] = {
      {"no reports", {}, 1.0, 1.0, 0},
      {"clean stays at the top", {0, 0, 0}, 1.0, 1.0, 0},
      {"a fifth lost falls by a tenth", {0.2}, 0.899, 0.901, 20},
      {"moderate loss holds", {0.2, 0.05, 0.05}, 0.899, 0.901, 5},
      {"lasting heavy loss stops at the floor", std::vector<double>(40, 0.5), 0.1, 0.1, 50},
      {"clean reports climb back", {0.5, 0.5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0.99, 1.0, 0},
      {"one clean report climbs a little", {0.5, 0.5, 0}, 0.6, 0.62, 0},
      {"all lost is the same as half the rate", {1.0}, 0.5, 0.5, 100},
      {"out of range counts as all lost", {7.0}, 0.5, 0.5, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs its own object, since the scale carries over from report to report.
    LossBasedRate rate;
    for (double r : c.reports) rate.on_report(r);
    EXPECT_GE(rate.scale(), c.low);
    EXPECT_LE(rate.scale(), c.high);
    EXPECT_EQ(rate.loss_percent(), c.loss_percent);
  }
}

TEST(LossBasedRate, ANonsenseReportChangesNothing) {
  LossBasedRate rate;
  rate.on_report(0.3);
  double before = rate.scale();
  rate.on_report(-0.5);
  // NaN compares false with everything, so range checks alone can let it through. Exact equality
  // below demands that neither bad value touches the scale.
  rate.on_report(std::nan(""));
  EXPECT_EQ(rate.scale(), before);
  EXPECT_EQ(rate.loss_percent(), 30);
}

}  // namespace
}  // namespace webrtc::rtp
