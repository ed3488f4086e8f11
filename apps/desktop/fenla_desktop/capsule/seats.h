// Who gets a face of their own in the capsule's bar, and which speaker the capsule follows.
// Pure over plain facts so big calls stay cheap.
//
// Threads: any (no state).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/async.h"
#include "kiln/entity.h"

namespace fenla_desktop::capsule {

// What the seat rules read of one other member.
struct SeatFacts {
  kiln::EntityId id = 0;
  std::string identity;
  bool shares = false;
  bool speaking = false;
  bool muted = false;
  bool away = false;
  bool camera = false;
  std::optional<base::async::Instant> last_active;
};

// Whether the member earns a seat: few people, sharing, or active within 120 s (inclusive).
bool is_active(const SeatFacts& m, bool few, base::async::Instant now);

// The seats after one round: kept seats that still pass, then the candidates placed by the
// weakest-seat rule. `others` in the call's order; seats and result are entity ids.
std::vector<kiln::EntityId> next_seats(const std::vector<kiln::EntityId>& seats,
                                       const std::vector<SeatFacts>& others,
                                       base::async::Instant now);

struct Followed {
  std::optional<std::string> identity;
  std::optional<base::async::Instant> since;
  bool operator==(const Followed&) const = default;
};
// The followed speaker in follow mode: held at least 3 s while someone else speaks.
Followed next_followed(const Followed& current, const std::vector<SeatFacts>& others,
                       const std::set<std::string>& dismissed, base::async::Instant now);

}  // namespace fenla_desktop::capsule
