/*
 * Turns the attribute text of remote participants into ranked claims and judges from them whether
 * a start may go ahead. A start takes its number from choose_claim, or, for a hand-over, first
 * pins the asker's pair with handover_claim. Just before publishing, may_start_status checks the
 * local state and may_start_in_room compares the pinned pair with the newest claim again. The
 * attributes pointers of peers are followed without a null test, so the caller must set them.
 */
#include "fenla_core/claims.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

namespace fenla_core {

Transcribing parse_transcribing(std::string_view value) {
  const auto at = value.find('@');
  if (at == std::string_view::npos) return {std::string(value), 0};
  Transcribing out{std::string(value.substr(0, at)), 0};
  auto digits = value.substr(at + 1);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // from_chars takes no sign for unsigned types and stops at the first non-digit, so a "-", a
  // second "+", a space or a second "@" all leave text behind and read as 0.
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Both tests are needed: an overflowing number consumes all its digits but sets ec, while "12x"
  // parses cleanly as 12 and ends early.
  if (ec == std::errc() && end == digits.data() + digits.size()) out.claim = n;
  return out;
}

std::string transcribing_value(std::string_view identity, std::uint64_t claim) {
  return fmt::format("{}@{}", identity, claim);
}

std::strong_ordering operator<=>(const Claim& a, const Claim& b) {
  if (a.number != b.number) return a.number <=> b.number;
  // char_traits<char> compares as unsigned char, so "é" ranks above "z" on every Mac alike.
  const int c = std::string_view(a.identity).compare(b.identity);
  // compare returns an int of unspecified size; only its sign carries the order.
  return c <=> 0;
}

bool transcribes(const Attributes& attributes) {
  const auto it = attributes.find(kTranscribingKey);
  return it != attributes.end() && !it->second.empty();
}

std::optional<Claim> claim_of(std::string_view identity, const Attributes& attributes) {
  const auto it = attributes.find(kTranscribingKey);
  if (it == attributes.end() || it->second.empty()) return std::nullopt;
  // An unreadable number still yields a claim, with number 0, so its holder counts as transcribing
  // but loses to any higher number.
  return Claim{parse_transcribing(it->second).claim, std::string(identity)};
}

std::optional<Claim> newest_claim(std::span<const Peer> peers, const Identities& skip) {
  std::optional<Claim> best;
  for (const auto& peer : peers) {
    if (skip.contains(peer.identity)) continue;
    auto claim = claim_of(peer.identity, *peer.attributes);
    // Among 5/"ab", 5/"abc" and 4/"z" this keeps 5/"abc". Two claims tie only when number and
    // identity are both equal, so replacing on a tie changes nothing.
    if (claim && (!best || *claim >= *best)) best = std::move(claim);
  }
  return best;
}

std::string AlreadyTranscribing::message() const {
  return fmt::format("{} is already transcribing this call", name);
}

base::Result<void> nobody_transcribes(std::span<const Peer> peers, const Identities& skip) {
  for (const auto& peer : peers) {
    if (transcribes(*peer.attributes) && !skip.contains(peer.identity)) {
      return AlreadyTranscribing{std::string(peer.name)};
    }
  }
  return base::ok();
}

std::uint64_t claim_after(std::uint64_t claim) {
  return claim == std::numeric_limits<std::uint64_t>::max() ? claim : claim + 1;
}

std::uint64_t choose_claim(std::uint64_t now_ms, bool again, std::uint64_t own_claim,
                           const std::optional<Claim>& newest) {
  if (again && own_claim != 0) return own_claim;
  if (!newest) return now_ms;
  // With now_ms 1000, a newest claim of 1500 gives 1501 and one of 900 gives 1000, so a slow clock
  // does not lose to the claim it follows.
  return std::max(now_ms, claim_after(newest->number));
}

base::Result<Claim> handover_claim(std::span<const Peer> peers, std::string_view asker,
                                   std::optional<std::uint64_t> announced) {
  for (const auto& peer : peers) {
    if (peer.identity != asker) continue;
    auto claim = claim_of(peer.identity, *peer.attributes);
    // An ask without an announced number cannot match and ends as AskerStopped.
    if (claim && announced && claim->number == *announced) return std::move(*claim);
    break;
  }
  return AskerStopped{};
}

base::Result<void> may_start_status(std::uint64_t current_connection, const StartStatus& status,
                                    std::uint64_t connection, std::uint64_t start) {
  if (current_connection != connection) return CallEnded{};
  if (const auto* s = std::get_if<start::Starting>(&status); s && s->number == start) {
    return base::ok();
  }
  // A stop aimed at another start number falls through to CallEnded.
  if (const auto* s = std::get_if<start::StopRequested>(&status); s && s->number == start) {
    return StoppedStarting{s->by};
  }
  return CallEnded{};
}

base::Result<void> may_start_in_room(std::span<const Peer> peers, const Identities& own,
                                     const std::optional<Claim>& expected) {
  if (!expected) return nobody_transcribes(peers, own);
  // An empty result also differs from `expected`, so a holder who simply stopped gives MovedOn as
  // well.
  if (newest_claim(peers, own) == expected) return base::ok();
  return MovedOn{};
}

}  // namespace fenla_core
