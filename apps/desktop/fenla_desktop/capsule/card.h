// The capsule's card: texts of its sections, pure so they can be checked alone.
//
// Threads: any (no state).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/async.h"

namespace fenla_desktop::capsule {

// What a member card says after the name: "muted", "active 59 s ago", "quiet", …
struct MemberFacts {
  bool is_me = false;
  bool muted = false;
  bool away = false;
  bool sharing = false;
  bool speaking = false;
  std::optional<base::async::Instant> last_active;
};
std::string member_status(const MemberFacts& m, base::async::Instant now);

// A download size: "{:.1} GB" above 999,999,999 bytes, "{} MB" (rounded down) above 999,999,
// else "{} KB" (rounded up).
std::string download_size(uint64_t bytes);

}  // namespace fenla_desktop::capsule
