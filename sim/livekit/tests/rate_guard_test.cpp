// The flood guard: a burst over the limit is refused but forgiven, the limit passed window after
// window is flooding, and a quiet stretch starts the count again.
#include "sim_livekit/rate_guard.h"

#include <gtest/gtest.h>

#include <vector>

namespace sim::livekit {
namespace {

TEST(RateGuard, RefusesPastTheLimitAndCallsPersistingExcessFlooding) {
  struct Case {
    const char* name;
    std::vector<int> per_window;  // events sent in each 1 s window, one after the other
    std::uint64_t refused;
    bool flooding;
  };
  const Case cases[] = {
      {"within the limit", {10, 10, 10, 10}, 0, false},
      {"one burst", {10, 15, 10, 10}, 5, false},
      {"two bursts apart", {15, 10, 15, 10}, 10, false},
      {"three windows over in a row", {11, 11, 11}, 3, true},
      {"two over, a quiet one, two over", {12, 12, 0, 12, 12}, 8, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RateGuard guard(10, 1000, 3);
    std::int64_t start = 5000;
    std::uint64_t admitted = 0, sent = 0;
    for (int n : c.per_window) {
      for (int i = 0; i < n; ++i) admitted += guard.admit(start + i);
      sent += static_cast<std::uint64_t>(n);
      start += 1000;
    }
    EXPECT_EQ(guard.refused(), c.refused);
    EXPECT_EQ(admitted, sent - c.refused);
    EXPECT_EQ(guard.flooding(), c.flooding);
  }
}

}  // namespace
}  // namespace sim::livekit
