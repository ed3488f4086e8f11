/*
 * Turns call state and the card or bubble keys into the sizes, summaries and order that the
 * capsule draws from. Snapshots are plain copies that can be compared for equality, while card and
 * bubble sizes depend only on the key and, for heights, the layout passed in. No state is kept
 * between calls.
 */
#include "fenla_desktop/capsule/layout.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace fenla_desktop::capsule {

std::string bubble_key_text(const BubbleKey& key) {
  switch (key.kind) {
    case BubbleKey::Kind::Member: return fmt::format("Member({})", key.identity);
    case BubbleKey::Kind::Speaker: return "Speaker";
    case BubbleKey::Kind::SelfCamera: return "SelfCamera";
    case BubbleKey::Kind::OwnScreen: return "OwnScreen";
  }
  return "?";
}

float default_bubble_size(const BubbleKey& key) {
  switch (key.kind) {
    case BubbleKey::Kind::Member:
    case BubbleKey::Kind::Speaker: return 112;
    case BubbleKey::Kind::SelfCamera: return 84;
    case BubbleKey::Kind::OwnScreen: return 124;
  }
  return 112;
}

MemberSnapshot snapshot_of(const call::Member& m) {
  MemberSnapshot s;
  s.name = m.name;
  s.camera = m.camera.has_value();
  s.screen = m.screen.has_value();
  if (m.screen) {
    const auto [w, h] = m.screen->frame_size();
    // A frame without a size keeps the 0 and is not divided by; 1920 by 1080 gives 177.
    if (w > 0 && h > 0) s.screen_aspect = int32_t(double(w) / double(h) * 100.0);
  }
  s.speaking = m.speaking;
  s.muted = m.muted;
  s.away = m.away;
  return s;
}

void sort_by_activity(std::vector<MemberRef>& members, kiln::App& app) {
  std::stable_sort(members.begin(), members.end(), [&](const MemberRef& a, const MemberRef& b) {
    const auto& la = a.read(app).last_active;
    const auto& lb = b.read(app).last_active;
    // Testing `a` first makes two never-active members compare as equal, which the stable sort
    // needs to keep their order.
    if (!la) return false;
    if (!lb) return true;
    return *la > *lb;
  });
}

float card_height(const CardKey& key, const CapsuleLayout& l) {
  using K = CardKey::Kind;
  switch (key.kind) {
    case K::Menu:
      // Two extra rows while on hold give 62 + 34 × 6 + 9 + 43 = 318.
      return 62 + 34 * float(4 + l.menu_extra_rows) + (l.menu_extra_rows > 0 ? 9.f : 0.f) +
             (l.on_hold ? 43.f : 0.f);
    case K::Quiet: {
      // An empty list still takes one row, 90 high in all; five others take two rows, 52 × 2 + 28
      // + 8 + 10 = 150.
      const float rows = std::max(1.f, std::ceil(float(l.others.size()) / 4.f));
      return 52 * rows + 28 + 8 * (rows - 1) + 10;
    }
    case K::Member: return 28;
    case K::Recording: return 36;
    case K::RecordChoice: return 68;
    case K::TranscribeChoice: return 68;
    case K::Transcript: return 36;
    case K::TranscribePrompt: return 68;
    case K::Poke: return 68;
    case K::Notice: return l.notice_action ? 36 : 28;
  }
  return 28;
}

float card_width(const CardKey& key) {
  switch (key.kind) {
    case CardKey::Kind::Menu: return 216;
    case CardKey::Kind::Quiet: return 252;
    default: return 300;
  }
}

}  // namespace fenla_desktop::capsule
