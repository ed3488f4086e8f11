// The capsule's sizes, frames, seats and texts, as pure functions of plain facts.
#include <gtest/gtest.h>

#include <chrono>

#include "fenla_desktop/bubble/bubble.h"
#include "fenla_desktop/capsule/caption.h"
#include "fenla_desktop/capsule/capsule.h"
#include "fenla_desktop/capsule/card.h"
#include "fenla_desktop/capsule/geometry.h"
#include "fenla_desktop/capsule/seats.h"

namespace fenla_desktop::capsule {
namespace {

using namespace std::chrono_literals;
using base::async::Instant;

CapsuleLayout counts(size_t seated, size_t others, bool alone = false, bool recording = false,
                     bool transcript = false) {
  CapsuleLayout l;
  l.seated.resize(seated);
  l.others.resize(others);
  l.alone = alone;
  l.recording = recording;
  l.transcript_on = transcript;
  return l;
}

TEST(CapsuleBarLength, CountsEveryItemWithItsGaps) {
  struct Row {
    const char* name;
    CapsuleLayout layout;
    bool vertical;
    float length;
  } rows[] = {
      // face, seat, separator, controls: 255 + 14 + 6 × 3
      {"alone", counts(1, 0, true), false, 287},
      // one other: stack 42 + 9 = 51, plus 6 for the stack
      {"one other", counts(1, 1), false, 40 + 51 + 5 + 170 + 14 + 18 + 6},
      // two others: stack 94 across, 79 down
      {"two others across", counts(1, 2), false, 40 + 94 + 5 + 170 + 14 + 18 + 6},
      {"two others down", counts(1, 2), true, 40 + 79 + 5 + 170 + 14 + 18 + 6},
      // the stack stops growing after three
      {"nine others", counts(1, 9), false, 40 + 103 + 5 + 170 + 14 + 18 + 6},
      {"recording and captions", counts(2, 0, false, true, true), false,
       80 + 5 + 38 + 38 + 170 + 14 + 6 * 5},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FLOAT_EQ(bar_length(row.layout, row.vertical), row.length);
  }
}

TEST(CapsuleCard, HeightsFollowTheSection) {
  auto nine = counts(1, 9);
  EXPECT_FLOAT_EQ(card_height(CardKey::of(CardKey::Kind::Quiet), nine), 210);
  EXPECT_FLOAT_EQ(card_height(CardKey::of(CardKey::Kind::Quiet), counts(1, 0)), 90);  // one row
  auto menu = counts(1, 0);
  EXPECT_FLOAT_EQ(card_height(CardKey::of(CardKey::Kind::Menu), menu), 62 + 136);
  menu.menu_extra_rows = 2;
  menu.on_hold = true;
  EXPECT_FLOAT_EQ(card_height(CardKey::of(CardKey::Kind::Menu), menu), 62 + 204 + 9 + 43);
  auto notice = counts(1, 0);
  EXPECT_FLOAT_EQ(card_height(CardKey::of(CardKey::Kind::Notice), notice), 28);
  notice.notice_action = true;
  EXPECT_FLOAT_EQ(card_height(CardKey::of(CardKey::Kind::Notice), notice), 36);
  EXPECT_FLOAT_EQ(card_width(CardKey::member("a")), 300);
}

TEST(CapsuleTab, CentredOnTheBarAndKeptInside) {
  const Rect v{0, 0, 1440, 875};
  struct Row {
    const char* name;
    Edge edge;
    Pt anchor;
    Rect frame;
  } rows[] = {
      // 3 seated: 59 long; the column 200 long ends at y 300 → centred on 400
      {"left", Edge::Left, {60, 300}, {0, 371, 18, 59}},
      {"right", Edge::Right, {1432, 300}, {1422, 371, 18, 59}},
      {"left at the top", Edge::Left, {60, 870}, {0, 816, 18, 59}},
      {"left at the bottom", Edge::Left, {60, -300}, {0, 0, 18, 59}},
      // the bar 200 long ends at x 800 → centred on 700; 670.5 rounds away from zero
      {"bottom", Edge::Bottom, {800, 12}, {671, 0, 59, 18}},
      {"top", Edge::Top, {800, 819}, {671, 857, 59, 18}},
      {"bottom past the left", Edge::Bottom, {50, 12}, {0, 0, 59, 18}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(tab_frame(row.edge, 3, v, row.anchor, 200), row.frame);
  }
}

TEST(CapsuleWindowShape, GrowsAroundTheAnchor) {
  const Rect v{0, 0, 1440, 875};
  SizeInputs in;
  in.length = 287;
  auto bare = window_shape(in, {800, 40}, v);
  EXPECT_EQ(bare.size, (Vec2{287, 52}));
  EXPECT_EQ(bare.bar_corner, (Vec2{287, 52}));

  // A card with room above goes above: the window grows upward, the bar's corner moves down in it.
  in.card = 28;
  auto card = window_shape(in, {800, 40}, v);
  EXPECT_TRUE(card.card_above);
  EXPECT_EQ(card.size, (Vec2{287, 28 + 2 + 8 + 52}));
  EXPECT_EQ(card.bar_corner, (Vec2{287, 90}));
  // Near the top there is no room above: below the bar.
  auto low = window_shape(in, {800, 850}, v);
  EXPECT_FALSE(low.card_above);
  EXPECT_EQ(low.bar_corner, (Vec2{287, 52}));

  // The caption line 20 points under the top goes below the bar.
  SizeInputs caption;
  caption.length = 287;
  caption.caption = true;
  auto high = window_shape(caption, {800, 875 - 52 - 20}, v);
  EXPECT_FALSE(high.extras_above);
  EXPECT_EQ(high.size, (Vec2{287, 52 + 38}));
  auto mid = window_shape(caption, {800, 400}, v);
  EXPECT_TRUE(mid.extras_above);
  EXPECT_EQ(mid.bar_corner, (Vec2{287, 38 + 52}));

  // A column on the left with a menu card and the caption line.
  SizeInputs col;
  col.length = 287;
  col.column = true;
  col.card = 198;
  col.card_width = 216;
  col.caption = true;
  auto left = window_shape(col, {60, 300}, v);
  EXPECT_TRUE(left.column_on_left);
  EXPECT_EQ(left.size, (Vec2{300 + 8 + 52, 287}));  // the caption widens the side to 300
  EXPECT_EQ(left.bar_corner, (Vec2{52, 287}));
  auto right = window_shape(col, {1432, 300}, v);
  EXPECT_FALSE(right.column_on_left);
  EXPECT_EQ(right.bar_corner, (Vec2{360, 287}));
}

TEST(CapsuleUntuck, ClampsTheWholeBarInside) {
  const Rect v{0, 0, 1440, 875};
  EXPECT_EQ(untuck_clamp({100, -40}, v, 287, false), (Pt{287, 0}));
  EXPECT_EQ(untuck_clamp({2000, 900}, v, 287, false), (Pt{1440, 875 - 52}));
  EXPECT_EQ(untuck_clamp({20, 800}, v, 287, true), (Pt{52, 875 - 287}));
  EXPECT_EQ(untuck_clamp({700, 300}, v, 287, false), (Pt{700, 300}));
}

TEST(CaptionWords, ShowsTheNewestWholeWords) {
  const std::string sixty_three =
      "alpha bravo charlie delta echo foxtrot golf hotel india juliett";
  ASSERT_EQ(sixty_three.size(), 63u);
  struct Row {
    const char* name;
    std::string speaker;
    std::string text;
    float width;
    std::string words;
  } rows[] = {
      {"cut at the first space of the tail", "You", sixty_three, 420,
       "…charlie delta echo foxtrot golf hotel india juliett"},
      {"55 whole", "You", std::string(55, 'a'), 420, std::string(55, 'a')},
      {"no space keeps the tail", "You", std::string(56, 'a'), 420, "…" + std::string(54, 'a')},
      {"a last space leaves nothing", "You", std::string(55, 'a') + " ", 420, "…"},
      {"never below 8", "Bartholomew", "one two three four five six", 40, "…six"},
      // 56 characters of four bytes each: cut on characters, never inside one
      {"emoji", "You", [] {
         std::string s;
         for (int i = 0; i < 56; ++i) s += "😀";
         return s;
       }(), 420, [] {
         std::string s = "…";
         for (int i = 0; i < 54; ++i) s += "😀";
         return s;
       }()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(caption_words(row.speaker, row.text, row.width), row.words);
  }
  EXPECT_EQ(caption_limit("You", 420), 55u);
  EXPECT_EQ(caption_limit("Bartholomew", 40), 8u);
}

TEST(CapsuleSeats, TheSeatTest) {
  const Instant now = Instant{} + 1000s;
  SeatFacts quiet{1, "q"};
  SeatFacts at_120{2, "a", false, false, false, false, false, now - 120s};
  SeatFacts at_121{3, "b", false, false, false, false, false, now - 121s};
  SeatFacts future{4, "f", false, false, false, false, false, now + 5s};
  SeatFacts muted_speaker{5, "m", false, true, true};
  SeatFacts sharer{6, "s", true, false, true, true};
  struct Row {
    const char* name;
    const SeatFacts& m;
    bool few;
    bool active;
  } rows[] = {
      {"never active", quiet, false, false},       {"120 s counts", at_120, false, true},
      {"121 s does not", at_121, false, false},    {"the future counts as now", future, false, true},
      {"muted while speaking", muted_speaker, false, false}, {"sharing always", sharer, false, true},
      {"few people always", quiet, true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(is_active(row.m, row.few, now), row.active);
  }
}

TEST(CapsuleSeats, TheWeakestSeatGivesWay) {
  const Instant now = Instant{} + 1000s;
  auto active = [&](kiln::EntityId id, std::chrono::seconds ago) {
    return SeatFacts{id, "m" + std::to_string(id), false, false, false, false, false, now - ago};
  };
  // Two others: both seated whatever they do.
  EXPECT_EQ(next_seats({}, {SeatFacts{1, "a"}, SeatFacts{2, "b", false, false, true}}, now),
            (std::vector<kiln::EntityId>{1, 2}));

  // Four active, three seats: the most recent three, in activity order.
  std::vector<SeatFacts> four{active(1, 50s), active(2, 10s), active(3, 30s), active(4, 20s)};
  EXPECT_EQ(next_seats({}, four, now), (std::vector<kiln::EntityId>{2, 4, 3}));
  // Kept seats stay; a sharer takes the least recently active seat.
  four[0].shares = true;
  EXPECT_EQ(next_seats({2, 4, 3}, four, now), (std::vector<kiln::EntityId>{2, 4, 1}));
  // Three sharers keep their seats against a speaking newcomer.
  std::vector<SeatFacts> sharers{active(1, 5s), active(2, 5s), active(3, 5s), active(4, 1s)};
  for (int i = 0; i < 3; ++i) sharers[size_t(i)].shares = true;
  sharers[3].speaking = true;
  EXPECT_EQ(next_seats({1, 2, 3}, sharers, now), (std::vector<kiln::EntityId>{1, 2, 3}));
  // A speaker takes a silent seat; a silent newcomer does not take an active speaker's.
  std::vector<SeatFacts> talk{active(1, 5s), active(2, 6s), active(3, 7s), active(4, 100s)};
  talk[3].speaking = true;
  EXPECT_EQ(next_seats({1, 2, 3}, talk, now), (std::vector<kiln::EntityId>{1, 2, 4}));
  // A muted, silent member loses the seat once the call has three others.
  std::vector<SeatFacts> three{active(1, 5s), SeatFacts{2, "b", false, false, true}, active(3, 5s)};
  EXPECT_EQ(next_seats({1, 2, 3}, three, now), (std::vector<kiln::EntityId>{1, 3}));
}

TEST(CapsuleSeats, TheFollowedSpeakerHoldsThreeSeconds) {
  Instant now = Instant{} + 1000s;
  SeatFacts a{1, "a", false, true, false, false, true, now - 1s};
  SeatFacts b{2, "b", false, false, false, false, true, now - 30s};
  Followed f = next_followed({}, {a, b}, {}, now);
  EXPECT_EQ(f.identity, "a");
  EXPECT_EQ(f.since, now);
  // b starts speaking 2 s later: a stays.
  a.speaking = false;
  b.speaking = true;
  b.last_active = now + 2s;
  EXPECT_EQ(next_followed(f, {a, b}, {}, now + 2s), f);
  // At 3 s the speaker is followed.
  auto later = next_followed(f, {a, b}, {}, now + 3s);
  EXPECT_EQ(later.identity, "b");
  // Nobody speaks: the followed one stays while the camera is on and not dismissed.
  b.speaking = false;
  EXPECT_EQ(next_followed(later, {a, b}, {}, now + 60s), later);
  EXPECT_EQ(next_followed(later, {a, b}, {"b"}, now + 60s).identity, "a");
  // No camera anywhere: nobody.
  a.camera = b.camera = false;
  EXPECT_EQ(next_followed(later, {a, b}, {}, now + 61s).identity, std::nullopt);
}

TEST(CapsuleCardTexts, MemberStatusAndSizes) {
  const Instant now = Instant{} + 1000s;
  struct Row {
    const char* name;
    MemberFacts m;
    const char* text;
  } rows[] = {
      {"59 s", {false, false, false, false, false, now - 59s}, "active 59 s ago"},
      {"60 s", {false, false, false, false, false, now - 60s}, "active 1 min ago"},
      {"never", {}, "quiet"},
      {"you muted, whatever else", {true, true, true, true, true}, "muted"},
      {"you", {true}, "unmuted"},
      {"away before sharing", {false, true, true, true}, "away, in another call"},
      {"sharing before muted", {false, true, false, true}, "sharing their screen"},
      {"speaking", {false, false, false, false, true}, "speaking"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(member_status(row.m, now), row.text);
  }
  EXPECT_EQ(download_size(1'000'000'000), "1.0 GB");
  EXPECT_EQ(download_size(999'999'999), "999 MB");
  EXPECT_EQ(download_size(1'001), "2 KB");
  EXPECT_EQ(download_size(739'508'576), "739 MB");
}

TEST(CapsuleCardTexts, Clocks) {
  EXPECT_EQ(elapsed_label(59), "0:59");
  EXPECT_EQ(elapsed_label(60), "1:00");
  EXPECT_EQ(elapsed_label(3599), "59:59");
  EXPECT_EQ(elapsed_label(3600), "1:00:00");
  EXPECT_EQ(elapsed_label(3661), "1:01:01");
}

TEST(CapsuleBubbles, ShapesRadiiAndTiers) {
  const auto member = BubbleKey::member("a");
  EXPECT_EQ(bubble_shape(member, 112, 1.6f, false, true, 287), (BubbleShape{112, 112, 56}));
  // From 180 the bubble widens and its corners tighten toward 26.
  EXPECT_EQ(bubble_shape(member, 250, 1.6f, false, true, 287), (BubbleShape{333, 250, 26}));
  EXPECT_EQ(bubble_shape(member, 230, 1.6f, false, true, 287), (BubbleShape{285, 230, 51}));
  // Own screen: as wide as the bar while docked across, else by its size and aspect.
  const auto screen = BubbleKey::own_screen();
  EXPECT_EQ(bubble_shape(screen, 124, 1.6f, false, true, 287), (BubbleShape{287, 179, 14}));
  EXPECT_EQ(bubble_shape(screen, 124, 1.6f, false, false, 287), (BubbleShape{198, 124, 14}));
  EXPECT_EQ(bubble_shape(screen, 124, 1.6f, true, true, 287), (BubbleShape{198, 124, 14}));

  EXPECT_FLOAT_EQ(bubble::bubble_radius(member, 320, 240), 39);
  EXPECT_FLOAT_EQ(bubble::bubble_radius(member, 112, 112), 56);
  EXPECT_FLOAT_EQ(bubble::bubble_radius(screen, 320, 200), 14);
  auto [left, top] = bubble::dismiss_position(112, 56);
  EXPECT_NEAR(top, 16.42f, 0.01f);
  EXPECT_NEAR(left, 112 - 40.42f, 0.01f);

  // At scale 2: 118 points are 236 pixels → 0; 400 → 800 → 2; 135 → 270 → 1.
  EXPECT_EQ(video_tier(118 * 2.f), 0);
  EXPECT_EQ(video_tier(135 * 2.f), 1);
  EXPECT_EQ(video_tier(400 * 2.f), 2);
  EXPECT_EQ(bubble::sharing_label(share_picker::SharePreset{15, false}), "Sharing · 15 fps · text");
  EXPECT_EQ(bubble::sharing_label(std::nullopt), "Starting to share…");
}

}  // namespace
}  // namespace fenla_desktop::capsule
