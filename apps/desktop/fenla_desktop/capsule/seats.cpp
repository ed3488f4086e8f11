/*
 * Picks which members hold the bar's three seats and whose camera the capsule follows, working
 * only from the facts and the instant passed in. Both choices start from the previous answer, so a
 * caller feeds each result into the next round. next_seats keeps valid holders in order, then lets
 * candidates fill or take seats; next_followed changes its answer only when its rules call for
 * someone else.
 */
#include "fenla_desktop/capsule/seats.h"

#include <algorithm>
#include <chrono>

namespace fenla_desktop::capsule {

namespace {
using base::async::Instant;

// Later instants first; none last.
bool more_recent(const std::optional<Instant>& a, const std::optional<Instant>& b) {
  if (!a) return false;
  if (!b) return true;
  return *a > *b;
}

const SeatFacts* find(const std::vector<SeatFacts>& others, kiln::EntityId id) {
  for (const auto& m : others)
    if (m.id == id) return &m;
  return nullptr;
}
}  // namespace

bool is_active(const SeatFacts& m, bool few, Instant now) {
  // Being among few or sharing outranks mute and away, so this test must come first.
  if (few || m.shares) return true;
  if (m.muted || m.away) return false;
  if (m.speaking) return true;
  if (!m.last_active) return false;
  // An instant later than `now` counts as age zero instead of giving a negative age.
  auto age = *m.last_active > now ? base::async::Duration::zero() : now - *m.last_active;
  return age <= std::chrono::seconds(120);
}

std::vector<kiln::EntityId> next_seats(const std::vector<kiln::EntityId>& seats,
                                       const std::vector<SeatFacts>& others, Instant now) {
  // With one or two others everyone passes is_active, and the three seats have room for them.
  const bool few = others.size() < 3;
  std::vector<const SeatFacts*> kept;
  for (auto id : seats) {
    const auto* m = find(others, id);
    if (m && is_active(*m, few, now)) kept.push_back(m);
  }
  std::vector<const SeatFacts*> candidates;
  for (const auto& m : others) {
    bool seated = std::any_of(kept.begin(), kept.end(), [&](auto* s) { return s->id == m.id; });
    if (!seated && is_active(m, few, now)) candidates.push_back(&m);
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](auto* a, auto* b) {
    if (a->shares != b->shares) return a->shares;
    if (a->speaking != b->speaking) return a->speaking;
    return more_recent(a->last_active, b->last_active);
  });
  for (const auto* n : candidates) {
    if (kept.size() < 3) {
      kept.push_back(n);
      continue;
    }
    // The weakest seat: not sharing; silent before speaking; no instant, then the oldest.
    std::optional<size_t> weakest;
    for (size_t i = 0; i < kept.size(); ++i) {
      const auto* w = kept[i];
      if (w->shares) continue;
      if (!weakest) {
        weakest = i;
        continue;
      }
      const auto* best = kept[*weakest];
      // With silent A active 10 s ago, silent B active 50 s ago and C speaking, B is the weakest.
      if (best->speaking != w->speaking) {
        if (!w->speaking) weakest = i;
        continue;
      }
      if (!best->last_active) continue;
      if (!w->last_active || *w->last_active < *best->last_active) weakest = i;
    }
    if (!weakest) continue;
    const auto* w = kept[*weakest];
    // A speaker who is not sharing does not push out another speaker, and equal instants leave the
    // seat alone. The newcomer takes the same slot, so the other faces keep their places.
    bool replace = n->shares || (n->speaking && !w->speaking) ||
                   (!n->speaking && !w->speaking && n->last_active &&
                    (!w->last_active || *n->last_active > *w->last_active));
    if (replace) kept[*weakest] = n;
  }
  std::vector<kiln::EntityId> out;
  out.reserve(kept.size());
  for (auto* m : kept) out.push_back(m->id);
  return out;
}

Followed next_followed(const Followed& current, const std::vector<SeatFacts>& others,
                       const std::set<std::string>& dismissed, Instant now) {
  std::vector<const SeatFacts*> c;
  for (const auto& m : others)
    if (m.camera && !dismissed.count(m.identity)) c.push_back(&m);
  if (c.empty()) {
    if (!current.identity) return current;
    return {std::nullopt, now};
  }
  auto latest = [](const std::vector<const SeatFacts*>& list, bool speaking_only) {
    const SeatFacts* best = nullptr;
    for (auto* m : list) {
      if (speaking_only && !(m->speaking && !m->muted)) continue;
      if (!best || more_recent(m->last_active, best->last_active)) best = m;
    }
    return best;
  };
  const bool current_in = current.identity && std::any_of(c.begin(), c.end(), [&](auto* m) {
                            return m->identity == *current.identity;
                          });
  std::optional<std::string> choice;
  if (const auto* x = latest(c, true)) {
    // The hold applies only while the followed person is still a candidate: 2 s after `since`
    // another speaker has to wait, at exactly 3 s they take over.
    const bool fresh = current.since && now - *current.since < std::chrono::seconds(3);
    choice = current_in && fresh ? current.identity : std::optional<std::string>(x->identity);
  } else if (current_in) {
    choice = current.identity;
  } else {
    // `c` is not empty here, so the unfiltered search finds someone.
    choice = latest(c, false)->identity;
  }
  // The old `since` stays when the person does, so the 3 s run from when they were first followed.
  if (choice == current.identity) return current;
  return {choice, now};
}

}  // namespace fenla_desktop::capsule
