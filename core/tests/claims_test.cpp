/*
 * These table-driven tests pin the rules that settle which participant transcribes a call, when
 * each one publishes a claim as "identity@number" text in an attribute. Parsing, precedence and
 * the choice of a new number are tested on plain values. The questions about a whole room go
 * through Room, which turns a list of members into the peers those functions take. The tests build
 * on each other: reading one attribute, ranking two claims, finding the newest in a room, then the
 * checks made before a hand-over or a start goes ahead.
 */
#include "fenla_core/claims.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace fenla_core {
namespace {

// This is 2^64-1, or 18446744073709551615. The parse table uses it as the last number that still
// reads, and the value one above it reads as 0.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The value goes in verbatim, so a test can publish malformed text, an empty value or somebody
// else's name.
Attributes transcribing(std::string value) { return {{kTranscribingKey, std::move(value)}}; }

// The remote participants of a room as the room client would hold them.
struct Member {
  std::string identity;
  std::string name;
  Attributes attributes;
};

// Owns the members together with the peers made from them. Each peer holds the address of its
// member's attributes, so members_ must not grow or be reassigned after construction.
class Room {
 public:
  explicit Room(std::vector<Member> members) : members_(std::move(members)) {
    // The loop variable has to be a reference into members_. With a copy, the stored address would
    // point at a variable that dies after each round.
    for (const auto& m : members_) peers_.push_back(Peer{m.identity, m.name, &m.attributes});
  }
  // Peers point into members_.
  Room(const Room&) = delete;
  // Deleting the copy operations also leaves the class without moves. reversed() can still return
  // a Room by value, because the returned object is constructed directly in its destination.
  Room& operator=(const Room&) = delete;

  // The span is valid only while this Room lives. Calling it on a temporary Room is fine as long
  // as the result is used up within the same full expression.
  std::span<const Peer> peers() const { return peers_; }
  // The same members met in the opposite order.
  Room reversed() const { return Room(std::vector<Member>(members_.rbegin(), members_.rend())); }

 private:
  std::vector<Member> members_;
  std::vector<Peer> peers_;
};

// Puts the number first, the reverse of the attribute's own order, so "7@alice" in an expectation
// is a claim and "alice@7" is published text.
std::string show(const std::optional<Claim>& c) {
  return c ? std::to_string(c->number) + "@" + c->identity : "none";
}

// A text always yields a holder and a number. A number that can't be read counts as 0 and doesn't
// discard the holder.
TEST(ParseTranscribing, HolderAndClaim) {
  struct Case {
    const char* value;
    Transcribing want;
  };
  // The holder ends at the first at sign: "a@7@8" gives "a", and the rest, "7@8", is no number,
  // hence 0. One leading plus and leading zeros are accepted; spaces, a minus, hex and trailing
  // letters are not. A number above 2^64-1 becomes 0 instead of being cut to the maximum. Without
  // an at sign the whole text is the holder.
  const Case cases[] = {
      {"a@7", {"a", 7}},
      {"a@+7", {"a", 7}},
      {"a@007", {"a", 7}},
      {"a@0", {"a", 0}},
      {"a@18446744073709551615", {"a", kMax}},
      {"a@18446744073709551616", {"a", 0}},
      {"a@99999999999999999999999", {"a", 0}},
      {"a@-7", {"a", 0}},
      {"a@7x", {"a", 0}},
      {"a@ 7", {"a", 0}},
      {"a@7 ", {"a", 0}},
      {"a@+", {"a", 0}},
      {"a@++7", {"a", 0}},
      {"a@+-7", {"a", 0}},
      {"a@", {"a", 0}},
      {"a@7@8", {"a", 0}},
      {"a@0x1F", {"a", 0}},
      {"@7", {"", 7}},
      {"alice", {"alice", 0}},
      {"", {"", 0}},
      {"Ana Lima@12", {"Ana Lima", 12}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_transcribing(c.value), c.want);
  }
}

// Writing and reading must be inverses over the full range, so both ends, 0 and 2^64-1, make the
// round trip.
TEST(ParseTranscribing, ReadsBackWhatAStartPublishes) {
  EXPECT_EQ(transcribing_value("alice", 1700000000123), "alice@1700000000123");
  EXPECT_EQ(parse_transcribing(transcribing_value("alice", kMax)), (Transcribing{"alice", kMax}));
  EXPECT_EQ(parse_transcribing(transcribing_value("alice", 0)), (Transcribing{"alice", 0}));
}

// Only the number is taken from the text; the identity is that of the participant carrying the
// attribute. So "alice@99" published by mallory is the claim 99 of mallory.
TEST(ClaimOf, BelongsToTheParticipantWhoWroteIt) {
  struct Case {
    const char* name;
    const char* identity;
    Attributes attributes;
    // Empty for a missing or empty attribute. A malformed number still gives a claim, with number
    // 0.
    std::optional<Claim> want;
  };
  const Case cases[] = {
      {"no attribute", "bob", {}, std::nullopt},
      {"other keys only", "bob", {{kCanTranscribeKey, "small"}}, std::nullopt},
      {"empty attribute", "bob", transcribing(""), std::nullopt},
      {"own claim", "bob", transcribing("bob@42"), Claim{42, "bob"}},
      // Someone else's name in the text does not make it their claim.
      {"text naming someone else", "mallory", transcribing("alice@99"), Claim{99, "mallory"}},
      {"malformed number still transcribes, at 0", "bob", transcribing("bob@x"), Claim{0, "bob"}},
      {"no at sign", "bob", transcribing("bob"), Claim{0, "bob"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(claim_of(c.identity, c.attributes)), show(c.want));
    // Both functions must agree on who transcribes. "bob@x" therefore counts as transcribing,
    // although its number is unreadable.
    EXPECT_EQ(transcribes(c.attributes), c.want.has_value());
  }
}

// Numbers decide first, and identities break ties by unsigned byte order. The byte 0xC3 is 195 and
// beats "z" at 122; compared as signed chars it would be -61 and lose.
TEST(Precedence, GreaterClaimThenGreaterIdentity) {
  struct Case {
    const char* name;
    Claim a;
    Claim b;
    // Both directions are stated because the order is strict: for two equal claims neither side
    // outranks the other, so both are false.
    bool a_wins;
    bool b_wins;
  };
  const Case cases[] = {
      {"greater number wins over a greater identity", {8, "a"}, {7, "z"}, true, false},
      {"equal numbers: a proper prefix is smaller", {7, "abc"}, {7, "ab"}, true, false},
      {"equal numbers: bytes compare unsigned", {7, "\xC3\xA9"}, {7, "z"}, true, false},
      {"equal numbers: empty identity is smallest", {7, "a"}, {7, ""}, true, false},
      {"equal pairs outrank nobody", {7, "ab"}, {7, "ab"}, false, false},
      {"the largest claim", {kMax, "a"}, {kMax - 1, "z"}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outranks(c.a, c.b), c.a_wins);
    EXPECT_EQ(outranks(c.b, c.a), c.b_wins);
  }
}

// Participants may be met in a different order by each client, so the result must depend on the
// claims alone. Numbers compare as numbers: 10 beats 9, though as text "9" would sort higher.
TEST(NewestClaim, SameVerdictWhateverTheOrderParticipantsAreMet) {
  struct Case {
    const char* name;
    std::vector<Member> members;
    // Identities whose claims are ignored, however high: with "me-old" skipped, its 99 gives way
    // to the 3 of "a".
    Identities skip;
    std::string want;
  };
  const Case cases[] = {
      {"greatest number",
       {{"b", "B", transcribing("b@9")}, {"a", "A", transcribing("a@10")}, {"c", "C", {}}},
       {},
       "10@a"},
      {"equal numbers: greater identity",
       {{"ab", "AB", transcribing("ab@5")}, {"abc", "ABC", transcribing("abc@5")}},
       {},
       "5@abc"},
      {"skipped identities are passed over",
       {{"me-old", "Me", transcribing("me-old@99")}, {"a", "A", transcribing("a@3")}},
       {"me-old"},
       "3@a"},
      {"everyone skipped", {{"a", "A", transcribing("a@3")}}, {"a"}, "none"},
      {"empty attribute is no claim",
       {{"a", "A", transcribing("")}, {"b", "B", transcribing("b@0")}},
       {},
       "0@b"},
      {"nobody transcribes", {{"a", "A", {}}}, {}, "none"},
      {"no participants", {}, {}, "none"},
      // "eve" writes zed's name with a higher number: the claim stays eve's.
      {"text naming another holder",
       {{"zed", "Zed", transcribing("zed@50")}, {"eve", "Eve", transcribing("zed@100")}},
       {},
       "100@eve"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Room room(c.members);
    EXPECT_EQ(show(newest_claim(room.peers(), c.skip)), c.want);
    // The reversed Room is a temporary that lives until the end of this statement, which covers
    // the call reading its peers.
    EXPECT_EQ(show(newest_claim(room.reversed().peers(), c.skip)), c.want) << "reversed";
  }
}

// The first transcriber in room order is named, not the one with the newest claim: Ana holds 5 and
// Bo 6, yet Ana is reported. The empty attribute of "quiet" doesn't count, and "me-old" is
// skipped.
TEST(NobodyTranscribes, NamesTheFirstTranscriberByDisplayName) {
  const Room room({{"quiet", "Quiet One", transcribing("")},
                   {"me-old", "Me", transcribing("me-old@1")},
                   {"ana-7f3", "Ana Lima", transcribing("ana-7f3@5")},
                   {"bo-11", "Bo", transcribing("bo-11@6")}});
  const auto r = nobody_transcribes(room.peers(), {"me-old"});
  ASSERT_FALSE(r.ok());
  ASSERT_TRUE(r.error().is<AlreadyTranscribing>());
  EXPECT_EQ(r.error().to_string(), "Ana Lima is already transcribing this call");

  EXPECT_TRUE(nobody_transcribes(room.peers(), {"me-old", "ana-7f3", "bo-11"}).ok());
  EXPECT_TRUE(nobody_transcribes(Room(std::vector<Member>{{"a", "A", {}}}).peers(), {}).ok());
}

// A fresh start takes the present time, or one more than the newest claim if that is greater. At
// 1000, a claim of 400 gives 1000 and a claim of 5000 gives 5001.
TEST(ChooseClaim, LaterStartsOutrankEarlierOnes) {
  struct Case {
    const char* name;
    std::uint64_t now_ms;
    // True for a restart, which keeps its own number even when the room holds a greater one.
    bool again;
    // Zero stands for no claim yet, so a restart with 0 chooses like a fresh start.
    std::uint64_t own;
    std::optional<Claim> newest;
    std::uint64_t want;
  };
  const Case cases[] = {
      {"nobody else: now", 1000, false, 0, std::nullopt, 1000},
      {"older claim in the room: now", 1000, false, 0, Claim{400, "a"}, 1000},
      {"claim from a fast clock: one more", 1000, false, 0, Claim{5000, "a"}, 5001},
      {"claim equal to now: one more", 1000, false, 0, Claim{1000, "a"}, 1001},
      {"claim at the largest value: stays there", 1000, false, 0, Claim{kMax, "a"}, kMax},
      {"restart keeps its claim", 1000, true, 700, Claim{5000, "a"}, 700},
      {"restart without a claim yet: chosen afresh", 1000, true, 0, Claim{5000, "a"}, 5001},
      {"fresh start ignores its old claim", 1000, false, 700, std::nullopt, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_claim(c.now_ms, c.again, c.own, c.newest), c.want);
  }
}

TEST(ChooseClaim, TakingOverTheLargestClaimDoesNotWrapToZero) {
  // "b" takes over from "a", which holds 2^64-1. One more would wrap to 0, which every claim
  // outranks, so "a" would never stop; staying at 2^64-1 leaves the identities to decide.
  const Claim theirs{kMax, "a"};
  const Claim mine{choose_claim(1000, false, 0, theirs), "b"};
  EXPECT_TRUE(outranks(mine, theirs)) << mine.number;
  EXPECT_FALSE(outranks(theirs, mine));
  // The last step that can still add one: it must land exactly on the maximum.
  EXPECT_EQ(claim_after(kMax - 1), kMax);
}

TEST(HandoverClaim, TheAskerMustStillHoldTheClaimItAnnounced) {
  const Room room({{"alice", "Alice", transcribing("alice@7")},
                   {"mallory", "Mallory", transcribing("carol@9")},
                   {"bob", "Bob", {}}});
  struct Case {
    const char* name;
    const char* asker;
    // Empty when the ask carried no number. It is refused even though alice does hold a claim.
    std::optional<std::uint64_t> announced;
    std::string want;
  };
  const Case cases[] = {
      {"same claim", "alice", 7, "7@alice"},
      {"claim moved on", "alice", 6, "error"},
      {"ask without a claim", "alice", std::nullopt, "error"},
      {"asker no longer transcribes", "bob", 7, "error"},
      {"asker left", "dave", 7, "error"},
      // Mallory's text names carol; carol is not in the room and has no claim.
      {"claim written in the asker's name by another", "carol", 9, "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The asker is looked up by participant identity, and its current number must equal the
    // announced one. Carol's name in mallory's text therefore doesn't help carol, though the 9
    // matches.
    const auto r = handover_claim(room.peers(), c.asker, c.announced);
    if (r.ok()) {
      EXPECT_EQ(show(*r), c.want);
    } else {
      // A failure where the row expects a claim is caught here; a success where the row expects
      // "error" is caught in the branch above.
      EXPECT_EQ("error", c.want);
      EXPECT_TRUE(r.error().is<AskerStopped>());
      EXPECT_EQ(r.error().to_string(), "they stopped transcribing since they asked");
    }
  }
}

// The start under test belongs to connection 4 and has number 2. Both must match before the status
// counts, so even a stop request for start 3, or one seen in connection 5, reads as "call ended".
TEST(MayStart, StatusAndConnection) {
  struct Case {
    const char* name;
    std::uint64_t current_connection;
    StartStatus status;
    std::string want;  // "ok", "call ended", or "stopped by <peer or nobody>"
  };
  const Case cases[] = {
      {"still starting", 4, start::Starting{2}, "ok"},
      {"another call", 5, start::Starting{2}, "call ended"},
      {"another start", 4, start::Starting{3}, "call ended"},
      {"idle", 4, start::Idle{}, "call ended"},
      {"stopped by a participant", 4, start::StopRequested{"carol", 2}, "stopped by carol"},
      {"stopped by the own user", 4, start::StopRequested{std::nullopt, 2}, "stopped by nobody"},
      {"stop of another start", 4, start::StopRequested{"carol", 3}, "call ended"},
      {"stop in a call since left", 5, start::StopRequested{"carol", 2}, "call ended"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = may_start_status(c.current_connection, c.status, 4, 2);
    std::string got = "ok";
    if (!r.ok()) {
      if (const auto* s = r.error().as<StoppedStarting>()) {
        // An empty peer means the own user asked for the stop.
        got = "stopped by " + s->peer.value_or("nobody");
        EXPECT_EQ(r.error().to_string(), "the transcript was stopped while your Mac got ready");
      } else {
        EXPECT_TRUE(r.error().is<CallEnded>()) << r.error().to_string();
        got = r.error().to_string();
      }
    }
    EXPECT_EQ(got, c.want);
  }
}

// The expected claim selects the rule. Without one, nobody else may be transcribing; with one, it
// must still be the newest claim in the room.
TEST(MayStart, TheRoom) {
  // Claims under these identities are passed over in both cases, so me-old@50 doesn't block an own
  // start and me-old@90 doesn't displace the asker's 7.
  const Identities own{"me", "me-old"};
  struct Case {
    const char* name;
    std::vector<Member> members;
    // Set for a hand-over. The number alone isn't enough: b@7 outranks a@7 through its identity,
    // so the hand-over is refused.
    std::optional<Claim> expected;
    std::string want;
  };
  const Case cases[] = {
      {"own start, nobody else transcribes",
       {{"me-old", "Me", transcribing("me-old@50")}, {"b", "B", transcribing("")}},
       std::nullopt,
       "ok"},
      {"own start, someone transcribes",
       {{"b", "Bea", transcribing("b@5")}},
       std::nullopt,
       "Bea is already transcribing this call"},
      {"hand-over, the asker still holds the newest claim",
       {{"a", "A", transcribing("a@7")}, {"me-old", "Me", transcribing("me-old@90")}},
       Claim{7, "a"},
       "ok"},
      {"hand-over, the asker's claim changed",
       {{"a", "A", transcribing("a@8")}},
       Claim{7, "a"},
       "the transcript stopped or moved on while your Mac got ready"},
      {"hand-over, someone else took over meanwhile",
       {{"a", "A", transcribing("a@7")}, {"c", "C", transcribing("c@9")}},
       Claim{7, "a"},
       "the transcript stopped or moved on while your Mac got ready"},
      {"hand-over, equal claim with a greater identity",
       {{"a", "A", transcribing("a@7")}, {"b", "B", transcribing("b@7")}},
       Claim{7, "a"},
       "the transcript stopped or moved on while your Mac got ready"},
      {"hand-over, the asker stopped",
       {{"a", "A", transcribing("")}},
       Claim{7, "a"},
       "the transcript stopped or moved on while your Mac got ready"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Room room(c.members);
    const auto r = may_start_in_room(room.peers(), own, c.expected);
    EXPECT_EQ(r.ok() ? "ok" : r.error().to_string(), c.want);
    if (!r.ok()) {
      // The kind of error follows the rule applied, so a refused hand-over never reports
      // AlreadyTranscribing, even when someone else took over.
      EXPECT_TRUE(c.expected ? r.error().is<MovedOn>() : r.error().is<AlreadyTranscribing>());
    }
  }
}

}  // namespace
}  // namespace fenla_core
