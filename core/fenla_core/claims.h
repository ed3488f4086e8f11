// Who transcribes a call. Each transcribing Mac publishes a claim number in its
// "larkmoot.transcribing" attribute, and every Mac applies the same precedence rule to the
// claims it sees, so all of them agree without voting.
//
// Everything here is pure: it reads the remote participants as the caller hands them over and
// touches no lock, room or clock.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "fenla_core/attributes.h"

namespace fenla_core {

// The identities the local participant has had in the call (one per connection).
using Identities = std::set<std::string, std::less<>>;

// One remote participant as the claim rules read it: the room's identity for it, its display
// name and its current attributes. Refers to the room client's data, which must outlive it.
struct Peer {
  std::string_view identity;
  std::string_view name;
  const Attributes* attributes = nullptr;
};

// A "larkmoot.transcribing" value taken apart.
struct Transcribing {
  std::string holder;       // the text before the first "@"; the whole value without one
  std::uint64_t claim = 0;  // 0 when the rest is not a plain unsigned 64-bit decimal
  bool operator==(const Transcribing&) const = default;
};

// Reads "{holder}@{claim}". One leading "+" is allowed before the digits; anything else that is
// not a decimal digit, an empty number or one beyond 2^64-1 reads as claim 0, never an error.
Transcribing parse_transcribing(std::string_view value);

// The value a Mac publishes while it transcribes: "{identity}@{claim}".
std::string transcribing_value(std::string_view identity, std::uint64_t claim);

// A claim as the precedence rule ranks it: the number first, then the identity byte by byte as
// unsigned bytes, a proper prefix being the smaller ("abc" beats "ab" on equal numbers).
struct Claim {
  std::uint64_t number = 0;
  std::string identity;

  friend bool operator==(const Claim&, const Claim&) = default;
  friend std::strong_ordering operator<=>(const Claim& a, const Claim& b);
};

// True when `a` takes precedence over `b`; equal pairs do not outrank each other.
inline bool outranks(const Claim& a, const Claim& b) { return a > b; }

// Whether these attributes say the participant transcribes: "larkmoot.transcribing" present
// and not empty.
bool transcribes(const Attributes& attributes);

// The participant's claim, or none when it does not transcribe. The claim belongs to `identity`,
// the room's identity of the participant, whatever holder its attribute text names: nobody can
// claim in someone else's name.
std::optional<Claim> claim_of(std::string_view identity, const Attributes& attributes);

// The greatest claim among `peers`, passing over those in `skip`; none when nobody qualifies.
std::optional<Claim> newest_claim(std::span<const Peer> peers, const Identities& skip);

// A participant already transcribes and the start did not expect anyone.
struct AlreadyTranscribing {
  std::string name;  // display name, as the user knows them
  std::string message() const;
};

// Succeeds when no peer outside `skip` transcribes; otherwise AlreadyTranscribing for the first.
base::Result<void> nobody_transcribes(std::span<const Peer> peers, const Identities& skip);

// One more than `claim`, staying at 2^64-1 instead of wrapping to 0, where every claim would
// outrank it. At 2^64-1 the identities decide, as for any equal claims.
std::uint64_t claim_after(std::uint64_t claim);

// The claim a start publishes: with `again` and a non-zero `own_claim`, that claim is kept;
// otherwise `now_ms`, raised to claim_after(newest) when that is larger.
std::uint64_t choose_claim(std::uint64_t now_ms, bool again, std::uint64_t own_claim,
                           const std::optional<Claim>& newest);

// The participant who asked us to take over no longer transcribes under the claim it announced.
struct AskerStopped {
  std::string message() const { return "they stopped transcribing since they asked"; }
};

// The pair a hand-over start expects to find newest just before it goes live: the asker's current
// claim, which must equal the one its ask announced.
base::Result<Claim> handover_claim(std::span<const Peer> peers, std::string_view asker,
                                   std::optional<std::uint64_t> announced);

// Where a start stands in the call state.
namespace start {
struct Idle {
  bool operator==(const Idle&) const = default;
};
struct Starting {
  std::uint64_t number = 0;
  bool operator==(const Starting&) const = default;
};
// A stop arrived while the start got ready; `by` is who asked, none for the own user.
struct StopRequested {
  std::optional<std::string> by;
  std::uint64_t number = 0;
  bool operator==(const StopRequested&) const = default;
};
}  // namespace start
using StartStatus = std::variant<start::Idle, start::Starting, start::StopRequested>;

// The call a start was made for has ended or been replaced, or another start took its place.
struct CallEnded {
  std::string message() const { return "call ended"; }
};

// A stop arrived while the Mac got ready. `peer` is the participant whose stop caused it.
struct StoppedStarting {
  std::optional<std::string> peer;
  std::string message() const { return "the transcript was stopped while your Mac got ready"; }
};

// The Mac a hand-over takes from no longer holds the newest claim it announced.
struct MovedOn {
  std::string message() const {
    return "the transcript stopped or moved on while your Mac got ready";
  }
};

// The last check of start `start`, made for connection `connection`, before it publishes its
// claim, in two halves. The first runs under the state lock on what the state holds now:
// CallEnded or StoppedStarting when the start may no longer go on.
base::Result<void> may_start_status(std::uint64_t current_connection, const StartStatus& status,
                                    std::uint64_t connection, std::uint64_t start);

// The second runs after the lock is released, on the room's remote participants and a copy of
// the own identities: without `expected`, nobody else may transcribe (AlreadyTranscribing);
// with it, `expected` must still be the newest claim (MovedOn).
base::Result<void> may_start_in_room(std::span<const Peer> peers, const Identities& own,
                                     const std::optional<Claim>& expected);

}  // namespace fenla_core
