// What every capsule view draws from: the per-render summary of the call, the card's sections
// and the bubbles' identities.
//
// Threads: main thread (the layout holds entity handles).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fenla_desktop/call/call.h"
#include "fenla_desktop/capsule/geometry.h"
#include "kiln/entity.h"

namespace fenla_desktop::capsule {

// One floating video bubble.
struct BubbleKey {
  enum class Kind : uint8_t { Member = 0, Speaker = 1, SelfCamera = 2, OwnScreen = 3 };
  Kind kind = Kind::Speaker;
  std::string identity;  // Member only

  static BubbleKey member(std::string identity) { return {Kind::Member, std::move(identity)}; }
  static BubbleKey speaker() { return {Kind::Speaker, {}}; }
  static BubbleKey self_camera() { return {Kind::SelfCamera, {}}; }
  static BubbleKey own_screen() { return {Kind::OwnScreen, {}}; }
  auto operator<=>(const BubbleKey&) const = default;
  bool operator==(const BubbleKey&) const = default;
};
std::string bubble_key_text(const BubbleKey& key);
// The size a new bubble gets, in points.
float default_bubble_size(const BubbleKey& key);

// The section of the capsule's card.
struct CardKey {
  enum class Kind : uint8_t {
    Menu,
    Quiet,
    Member,
    Recording,
    RecordChoice,
    TranscribeChoice,
    Transcript,
    TranscribePrompt,
    Poke,
    Notice
  };
  Kind kind = Kind::Menu;
  std::string identity;  // Member only

  static CardKey of(Kind kind) { return {kind, {}}; }
  static CardKey member(std::string identity) { return {Kind::Member, std::move(identity)}; }
  bool operator==(const CardKey&) const = default;
};

// What the caption line shows.
struct Caption {
  enum class State : uint8_t { Off, Waiting, Line };
  State state = State::Off;
  std::string speaker;
  std::string text;
  bool operator==(const Caption&) const = default;
};

// What the capsule last saw of one member; a change of anything else makes no redraw.
struct MemberSnapshot {
  std::string name;
  bool camera = false;
  bool screen = false;
  int32_t screen_aspect = 0;  // width / height × 100, truncated; 0 while unknown
  bool speaking = false;
  bool muted = false;
  bool away = false;
  bool operator==(const MemberSnapshot&) const = default;
};
MemberSnapshot snapshot_of(const call::Member& member);

using MemberRef = kiln::Entity<call::Member>;

struct CapsuleLayout {
  std::vector<MemberRef> seated;   // the seats, then the user
  std::vector<MemberRef> others;   // not seated, most recently active first
  std::vector<std::string> sharers;
  std::vector<BubbleKey> bubbles;  // wanted now, in order
  Caption caption;
  std::optional<float> screen_aspect;
  uint32_t menu_extra_rows = 0;
  bool alone = false;
  bool recording = false;
  bool transcript_on = false;
  bool on_hold = false;
  bool notice_action = false;
};

// Others sorted by last activity, latest first; never active last; ties keep their order.
void sort_by_activity(std::vector<MemberRef>& members, kiln::App& app);

// The card's base height and window width for a section.
float card_height(const CardKey& key, const CapsuleLayout& layout);
float card_width(const CardKey& key);

}  // namespace fenla_desktop::capsule
