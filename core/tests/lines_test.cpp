/*
 * Checks how transcript lines are taken in, kept and passed on. A line is known by its `by` and
 * `id` together, and the relayed flag tells a copy passed on by someone else from the
 * transcriber's own word, which outranks it. take_lines works on a sender's message, updates the
 * store and returns what to show; remember is the rule for a single line; history_of and
 * history_messages turn the store into messages for others. The last tests step a paused clock
 * through the time in which a stopped transcriber's lines are still accepted. Stores and results
 * are compared as short texts made by show().
 */
#include "fenla_core/lines.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fenla_core {
namespace {

using namespace std::chrono_literals;
using fenla_protocol::TranscriptLine;
using fenla_protocol::TranscriptMessage;
namespace clock = base::async::clock;

// A final line unless `done` says otherwise.
TranscriptLine line(std::optional<std::string> by, std::uint64_t id, std::string text,
                    bool done = true) {
  // The speaker is fixed and the time follows from the id, so equal arguments give equal lines;
  // the tests that compare whole lines rely on that.
  return TranscriptLine{id, "spk", 1000 + id, std::move(text), done, std::move(by)};
}

// "by/id text", then "interim" or "relayed" where they apply; "-" stands for no "by".
std::string show(const TranscriptLine& l, bool relayed) {
  std::string out = l.by.value_or("-") + "/" + std::to_string(l.id) + " " + l.text;
  if (!l.done) out += " interim";
  if (relayed) out += " relayed";
  return out;
}
// Entries are joined with "; " in store order, so the expected texts check the order too; an empty
// store gives "".
std::string show(const KeptLines& kept) {
  std::string out;
  for (const auto& k : kept) out += (out.empty() ? "" : "; ") + show(k.line, k.relayed);
  return out;
}
std::string show(const std::vector<Taken>& taken) {
  std::string out;
  for (const auto& t : taken) out += (out.empty() ? "" : "; ") + show(t.line, t.relayed);
  return out;
}

// A line as its transcriber sent it, and one passed on as history.
Kept said(std::optional<std::string> by, std::uint64_t id, std::string text, bool done = true) {
  return Kept{line(std::move(by), id, std::move(text), done), false};
}
Kept passed(std::string by, std::uint64_t id, std::string text, bool done = true) {
  return Kept{line(std::move(by), id, std::move(text), done), true};
}

// Only final lines are stored. A relayed line can add an entry but not change one. The
// transcriber's own final line replaces a relayed copy in its place, or removes it when the text
// is empty; once the transcriber's own version is stored, later versions leave it alone.
TEST(Remember, TheStoreRule) {
  struct Case {
    const char* name;
    KeptLines before;
    Kept incoming;
    // What remember returns: whether the store was altered, not whether the line was valid.
    bool changed;
    std::string after;
  };
  const Kept a1 = said("a", 1, "hi");
  const Kept a1_passed = passed("a", 1, "hi");
  const Kept b2 = said("b", 2, "yo");
  const Kept c3 = passed("c", 3, "so");
  const Case cases[] = {
      {"interim line", {}, said("a", 1, "hi", false), false, ""},
      {"new final line", {}, said("a", 1, "hi"), true, "a/1 hi"},
      {"new line from history", {}, passed("a", 1, "hi"), true, "a/1 hi relayed"},
      {"empty text of an unknown line", {}, said("a", 1, ""), false, ""},
      {"the transcriber's first final version stays", {a1}, said("a", 1, "hey"), false, "a/1 hi"},
      {"history does not replace history",
       {a1_passed},
       passed("a", 1, "x"),
       false,
       "a/1 hi relayed"},
      {"history does not replace the transcriber's line",
       {a1},
       passed("a", 1, "x"),
       false,
       "a/1 hi"},
      {"the transcriber's line replaces history in place",
       {a1_passed, b2},
       said("a", 1, "hey"),
       true,
       "a/1 hey; b/2 yo"},
      {"the transcriber's empty text removes history, later lines move up",
       {b2, a1_passed, c3},
       said("a", 1, ""),
       true,
       "b/2 yo; c/3 so relayed"},
      {"the transcriber's empty text leaves its own line",
       {a1, b2},
       said("a", 1, ""),
       false,
       "a/1 hi; b/2 yo"},
      {"an interim line touches nothing",
       {a1_passed},
       said("a", 1, "", false),
       false,
       "a/1 hi relayed"},
      {"same id from another Mac is another line",
       {a1},
       said("b", 1, "hi"),
       true,
       "a/1 hi; b/1 hi"},
      {"no by is not any named by", {a1}, said(std::nullopt, 1, "hi"), true, "a/1 hi; -/1 hi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remember changes the store in place, so it works on a copy of the case's constant one.
    KeptLines kept = c.before;
    EXPECT_EQ(remember(kept, c.incoming.line, c.incoming.relayed), c.changed);
    EXPECT_EQ(show(kept), c.after);
  }
}

// The store lives through all take() calls of one test, so each call meets what the earlier ones
// left; every test starts with an empty one.
class TakeLinesTest : public ::testing::Test {
 protected:
  std::string take(std::string_view sender, std::vector<TranscriptLine> lines) {
    return show(take_lines(kept_, sender, std::move(lines)));
  }
  std::string store() const { return show(kept_); }

  KeptLines kept_;
};

// The sender's name is filled in before the line is shown or stored. Without it the copy passed on
// by carol would look like her own line.
TEST_F(TakeLinesTest, ALineWithoutByIsTheSenders) {
  EXPECT_EQ(take("bob", {line(std::nullopt, 1, "hi")}), "bob/1 hi");
  EXPECT_EQ(store(), "bob/1 hi");
  // Given on later as history by another Mac, it carries bob's name and is known already.
  const auto history = history_of(kept_);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].by, "bob");
  EXPECT_EQ(take("carol", history), "");
  EXPECT_EQ(store(), "bob/1 hi");
}

// Being shown does not depend on the store: the transcriber's repeated final line is returned
// again although it changes nothing there.
TEST_F(TakeLinesTest, TheTranscribersLinesAreAlwaysShownAndFinalOnesKeptOnce) {
  EXPECT_EQ(take("bob", {line("bob", 1, "he", false)}), "bob/1 he interim");
  EXPECT_EQ(store(), "");
  EXPECT_EQ(take("bob", {line("bob", 1, "hello")}), "bob/1 hello");
  EXPECT_EQ(take("bob", {line("bob", 1, "hello")}), "bob/1 hello");
  EXPECT_EQ(store(), "bob/1 hello");
  // An empty final version is shown too, and leaves bob's own kept line.
  EXPECT_EQ(take("bob", {line("bob", 1, "")}), "bob/1 ");
  EXPECT_EQ(store(), "bob/1 hello");
}

// Of the three lines only the first is final and has text, so only that one is stored and shown.
// The second time it is known already, and nothing is returned.
TEST_F(TakeLinesTest, HistoryIsShownOnceAndOnlyWhenNewlyKept) {
  const std::vector<TranscriptLine> history = {line("ann", 1, "one"), line("ann", 2, "two", false),
                                               line("ann", 3, "")};
  EXPECT_EQ(take("bob", history), "ann/1 one relayed");
  EXPECT_EQ(take("bob", history), "");
  EXPECT_EQ(store(), "ann/1 one relayed");
}

TEST_F(TakeLinesTest, TheTranscriberCorrectsHistory) {
  take("bob", {line("ann", 1, "one"), line("ann", 2, "to")});
  // Ann's own word replaces what bob passed on, then withdraws the other line.
  EXPECT_EQ(take("ann", {line("ann", 2, "two"), line(std::nullopt, 1, "")}), "ann/2 two; ann/1 ");
  EXPECT_EQ(store(), "ann/2 two");
}

// Lines are taken one after the other, so the second ann/7 meets the first one in the store and is
// dropped. Bob's interim line is shown in its place between the others but not stored.
TEST_F(TakeLinesTest, OneMessageMixingOwnLinesAndHistoryKeepsItsOrder) {
  EXPECT_EQ(take("bob", {line("ann", 7, "old"), line(std::nullopt, 1, "new", false),
                         line("bob", 2, "done"), line("ann", 7, "again")}),
            "ann/7 old relayed; bob/1 new interim; bob/2 done");
  EXPECT_EQ(store(), "ann/7 old relayed; bob/2 done");
}

// Whether a line is the transcriber's own word is decided by comparing its `by` with the sender of
// the message, so writing another name into `by` only makes it history.
TEST_F(TakeLinesTest, NobodyCanSpeakForAnother) {
  take("ann", {line("ann", 1, "I agree")});
  // Mallory sends lines in ann's name: ann's kept line can be neither rewritten nor withdrawn.
  EXPECT_EQ(take("mallory", {line("ann", 1, "I refuse"), line("ann", 1, "")}), "");
  EXPECT_EQ(store(), "ann/1 I agree");
  // A new line in ann's name is taken only as history, flagged so, never as ann's own word,
  // and ann's own version of it wins when she sends one.
  EXPECT_EQ(take("mallory", {line("ann", 2, "forged")}), "ann/2 forged relayed");
  EXPECT_EQ(take("ann", {line("ann", 2, "real")}), "ann/2 real");
  EXPECT_EQ(store(), "ann/1 I agree; ann/2 real");
}

// Compared as text, which fixes the members' names and their order as well as the values.
TEST(LineMessage, OneLineToEveryone) {
  EXPECT_EQ(line_message(TranscriptLine{1, "a", 5, "hi", false, "me"}),
            R"({"type":"lines","lines":[{"id":1,"speaker":"a","at_ms":5,"text":"hi",)"
            R"("done":false,"by":"me"}]})");
}

// The lines are out of order by name and by id on purpose: a sorted result would fail.
TEST(HistoryOf, EveryKeptLineInStoreOrderWithoutFlags) {
  const KeptLines kept = {{line("b", 9, "x"), true}, {line("a", 1, "y"), false}};
  const std::vector<TranscriptLine> want = {line("b", 9, "x"), line("a", 1, "y")};
  EXPECT_EQ(history_of(kept), want);
}

// A final line whose compact JSON is exactly `bytes` long.
TranscriptLine sized_line(std::uint64_t id, std::size_t bytes) {
  // Measures the JSON with an empty text first, then fills up with 'x', which takes one byte and
  // needs no escaping. `bytes` must not be below that bare size, or the unsigned subtraction wraps
  // around.
  TranscriptLine l{id, "s", 0, "", true, std::nullopt};
  const auto bare = fenla_protocol::write_line(l).size();
  l.text.assign(bytes - bare, 'x');
  return l;
}

// A message is estimated at 27 bytes plus, for each line, its size and one more. Lines of 100
// bytes fit 138 times, 27 + 138 * 101 = 13965, while one more would make 14066; 300 lines
// therefore split into 138, 138 and 24.
TEST(HistoryMessages, SplitsUnderTheLimitInOrder) {
  struct Case {
    const char* name;
    std::vector<std::size_t> line_bytes;
    std::vector<std::size_t> want_chunks;
  };
  // Parentheses matter: 300 elements of value 100, where braces would make a list of two.
  std::vector<std::size_t> hundreds(300, 100);
  // 27 + 89 * (156 + 1) is exactly 14000: that still fits.
  std::vector<std::size_t> to_the_byte(90, 156);
  const Case cases[] = {
      {"300 lines of 100 bytes", hundreds, {138, 138, 24}},
      {"an estimate of exactly the limit fits", to_the_byte, {89, 1}},
      {"a line too long goes alone", {100, 20000, 100}, {1, 1, 1}},
      {"a line too long first", {20000, 100}, {1, 1}},
      {"one line", {100}, {1}},
      {"no lines", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TranscriptLine> lines;
    for (std::size_t i = 0; i < c.line_bytes.size(); ++i) {
      lines.push_back(sized_line(i, c.line_bytes[i]));
      // Guards the helper: if a line had another size, the expected chunks would mean nothing.
      ASSERT_EQ(fenla_protocol::write_line(lines.back()).size(), c.line_bytes[i]);
    }
    const auto messages = history_messages(lines);

    std::vector<std::size_t> chunks;
    std::vector<TranscriptLine> all;
    for (const auto& m : messages) {
      const auto read = fenla_protocol::read_message(m);
      ASSERT_TRUE(read.ok()) << read.error().to_string();
      const auto& got = std::get<TranscriptMessage::Lines>(read->body).lines;
      // The limit holds for messages of several lines. A single line that is too long still goes
      // out alone and may exceed it.
      if (got.size() > 1) {
        EXPECT_LE(m.size(), kHistoryMessageBytes);
      }
      chunks.push_back(got.size());
      all.insert(all.end(), got.begin(), got.end());
    }
    EXPECT_EQ(chunks, c.want_chunks);
    // Chunk sizes alone would miss a lost, repeated or reordered line, so the lines read back are
    // compared as a whole.
    EXPECT_EQ(all, lines);
  }
}

// The engine clock stands still; only clock::advance moves it.
class StopGraceTest : public ::testing::Test {
 protected:
  clock::PauseGuard paused_;
  StoppedTranscribers stopped_;
};

// The end of the grace is exclusive: 14.999 s after the stop is accepted, 15 s is not. The first
// argument, transcribing now, is enough by itself, even for bob, who has no recorded stop.
TEST_F(StopGraceTest, LinesFromAStoppedTranscriberForFifteenSeconds) {
  note_stopped(stopped_, "ann");
  clock::advance(14s);
  EXPECT_TRUE(accepts_lines(false, stopped_, "ann")) << "14 s after the stop";
  EXPECT_FALSE(accepts_lines(false, stopped_, "bob")) << "never transcribed";
  clock::advance(999ms);
  EXPECT_TRUE(accepts_lines(false, stopped_, "ann")) << "just under 15 s";
  clock::advance(1ms);
  EXPECT_FALSE(accepts_lines(false, stopped_, "ann")) << "15 s after the stop";
  EXPECT_TRUE(accepts_lines(true, stopped_, "ann")) << "transcribing again";
  EXPECT_TRUE(accepts_lines(true, stopped_, "bob")) << "transcribes";
}

// The stops are at 0 s and 10 s. At 20 s the line is accepted, which the first stop alone would no
// longer allow; at 25 s the second one has run out too.
TEST_F(StopGraceTest, ALaterStopRestartsTheGrace) {
  note_stopped(stopped_, "ann");
  clock::advance(10s);
  note_stopped(stopped_, "ann");
  clock::advance(10s);
  EXPECT_TRUE(accepts_lines(false, stopped_, "ann"));
  clock::advance(5s);
  EXPECT_FALSE(accepts_lines(false, stopped_, "ann"));
}

// An instant in the future must not be taken for an old one, while one exactly kStopGrace ago is
// already outside.
TEST_F(StopGraceTest, AnInstantAheadOfNowCountsAsRecent) {
  EXPECT_TRUE(within_grace(clock::now() + 1h));
  EXPECT_TRUE(within_grace(clock::now()));
  EXPECT_FALSE(within_grace(clock::now() - kStopGrace));
}

}  // namespace
}  // namespace fenla_core
