/*
 * Pins the JSON form of transcript messages from both sides. The write tests compare exact text,
 * the round-trip test sends each kind through write_message and read_message and compares the
 * values, and the other read tests feed in hand-written payloads, many of which the writer would
 * not produce. A refused payload is also checked for the piece of error text its row gives, which
 * ties the refusal to its cause. Tables name their cases, and SCOPED_TRACE carries the name into a
 * failure.
 */
#include "fenla_protocol/transcript.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace fenla_protocol {
namespace {

using namespace std::string_literals;

// 18446744073709551615, far above 2^53, where a double stops holding every integer; a number
// passed through floating point on the way would come back changed.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

using Lines = TranscriptMessage::Lines;
using Stop = TranscriptMessage::Stop;
using Ask = TranscriptMessage::Ask;
using Answer = TranscriptMessage::Answer;

// The arguments follow the wire order; leaving out by makes a line that names no transcriber.
TranscriptLine line(std::uint64_t id, std::string speaker, std::uint64_t at_ms, std::string text,
                    bool done, std::optional<std::string> by = std::nullopt) {
  return TranscriptLine{id, std::move(speaker), at_ms, std::move(text), done, std::move(by)};
}

TEST(TranscriptWrite, ExactWireTexts) {
  struct Case {
    const char* name;
    TranscriptMessage message;
    std::string want;
  };
  // Whole strings are compared, so member order, the absence of spaces and the leaving out of an
  // empty claim or by are all fixed. The two-line row puts a line without by after one with it, so
  // a by carried over from the line before would show.
  const Case cases[] = {
      {"ask with no claim has only type and handover", Ask{false, std::nullopt},
       R"({"type":"ask","handover":false})"},
      {"ask with a claim puts it after handover", Ask{true, kMax},
       R"({"type":"ask","handover":true,"claim":18446744073709551615})"},
      {"stop has no members", Stop{}, R"({"type":"stop"})"},
      {"answer", Answer{true}, R"({"type":"answer","accepted":true})"},
      {"empty lines", Lines{}, R"({"type":"lines","lines":[]})"},
      {"line without by leaves the member out", Lines{{line(1, "a", 5, "hi", true)}},
       R"({"type":"lines","lines":[{"id":1,"speaker":"a","at_ms":5,"text":"hi","done":true}]})"},
      {"line with by puts it last",
       Lines{{line(2, "s", 0, "", false, "b"), line(3, "t", 1, "x", true)}},
       R"({"type":"lines","lines":[{"id":2,"speaker":"s","at_ms":0,"text":"","done":false,"by":"b"},)"
       R"({"id":3,"speaker":"t","at_ms":1,"text":"x","done":true}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write_message(c.message), c.want);
  }
}

TEST(TranscriptWrite, LineOnItsOwn) {
  EXPECT_EQ(write_line(line(1, "a", 5, "hi", true)),
            R"({"id":1,"speaker":"a","at_ms":5,"text":"hi","done":true})");
  EXPECT_EQ(write_line(line(kMax, "a", kMax, "hi", false, "me")),
            R"({"id":18446744073709551615,"speaker":"a","at_ms":18446744073709551615,)"
            R"("text":"hi","done":false,"by":"me"})");
}

TEST(TranscriptWrite, EmptyLinesMessageIsTwentySevenBytes) {
  // The history splitter counts on this size for the envelope.
  EXPECT_EQ(write_message(Lines{}).size(), 27u);
}

TEST(TranscriptWrite, EscapesTextAsJsonRequires) {
  // The space after \x01 ends the hex escape, which would otherwise run on through caf, as all
  // three are hex digits.
  const auto text = write_line(line(1, "a", 0, "say \"hi\"\\\n\t\x01 caf\xC3\xA9", true));
  EXPECT_EQ(text, R"({"id":1,"speaker":"a","at_ms":0,"text":"say \"hi\"\\\n\t\u0001 caf)"
                  "\xC3\xA9"
                  R"(","done":true})");
}

TEST(TranscriptWrite, InvalidUtf8InTextStillMakesAReadableMessage) {
  // A recogniser that cuts a character in half must not make the line unsendable.
  const TranscriptMessage m = Lines{{line(1, "a", 0, "ok\xC3", true)}};
  const auto read = read_message(write_message(m));
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  const auto& lines = std::get<Lines>(read->body).lines;
  ASSERT_EQ(lines.size(), 1u);
  // 0xC3 opens a two-byte UTF-8 sequence that never gets its second byte. It comes back as U+FFFD,
  // which is EF BF BD, and the ok before it is kept.
  EXPECT_EQ(lines[0].text, "ok\xEF\xBF\xBD");
}

TEST(TranscriptRead, WhatEveryWriterProducesReadsBack) {
  // Empty strings, zeros and kMax sit next to ordinary values. Ask{true, 0} shows that a claim of
  // 0 is still a claim: a writer that tested the number instead of the optional would drop it.
  const TranscriptMessage messages[] = {
      Lines{},
      Lines{{line(0, "", 0, "", false), line(kMax, "spk", kMax, "text", true, "by")}},
      Stop{},
      Ask{false, std::nullopt},
      Ask{true, 0},
      Ask{true, kMax},
      Answer{false},
      Answer{true},
  };
  for (const auto& m : messages) {
    const auto text = write_message(m);
    SCOPED_TRACE(text);
    const auto read = read_message(text);
    ASSERT_TRUE(read.ok()) << read.error().to_string();
    EXPECT_EQ(*read, m);
  }
}

TEST(TranscriptRead, AcceptsWhatTheWireAllows) {
  struct Case {
    const char* name;
    std::string payload;
    TranscriptMessage want;
  };
  // The stop row carries a lines entry and an accepted that would be refused in their own kinds;
  // it passes because only type is read for a stop. Null counts as none for by and claim, the two
  // optional members, while required members given as null are refused in the next test.
  const Case cases[] = {
      {"null by reads as none",
       R"({"type":"lines","lines":[{"id":1,"speaker":"a","at_ms":5,"text":"hi","done":true,"by":null}]})",
       Lines{{line(1, "a", 5, "hi", true)}}},
      {"members in any order, type last",
       R"({"lines":[{"by":"m","done":false,"text":"t","at_ms":3,"speaker":"s","id":2}],"type":"lines"})",
       Lines{{line(2, "s", 3, "t", false, "m")}}},
      {"unknown members ignored in the message and in lines",
       R"({"version":2,"type":"lines","lines":[{"id":1,"speaker":"a","at_ms":5,"text":"hi",)"
       R"("done":true,"confidence":0.5,"words":[{"w":"hi"}]}],"extra":{"x":[1,null]}})",
       Lines{{line(1, "a", 5, "hi", true)}}},
      {"empty lines array", R"({"type":"lines","lines":[]})", Lines{}},
      {"a stop that carries lines is a stop",
       R"({"type":"stop","lines":[{"not":"a line"}],"accepted":"x"})", Stop{}},
      {"ask with null claim has none", R"({"type":"ask","handover":true,"claim":null})",
       Ask{true, std::nullopt}},
      {"ask claim before handover", R"({"claim":7,"handover":false,"type":"ask"})", Ask{false, 7}},
      {"largest id and at_ms",
       R"({"type":"lines","lines":[{"id":18446744073709551615,"speaker":"a",)"
       R"("at_ms":18446744073709551615,"text":"","done":true}]})",
       Lines{{line(kMax, "a", kMax, "", true)}}},
      {"white space around the value", " \t\r\n{\"type\":\"answer\",\"accepted\":false}\n\r\t ",
       Answer{false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_message(c.payload);
    // Fatal, because read is dereferenced next and holds no message after a failure.
    ASSERT_TRUE(read.ok()) << read.error().to_string();
    EXPECT_EQ(*read, c.want);
  }
}

TEST(TranscriptRead, RefusesTheWholeMessage) {
  const std::string good_line = R"({"id":1,"speaker":"a","at_ms":5,"text":"hi","done":true})";
  // Builds a one-line message whose line has every required member but id, then adds member at its
  // end, so the caller supplies the id, good or bad, and can put a second member after it.
  auto lines_with = [](const std::string& member) {
    return R"({"type":"lines","lines":[{"speaker":"a","at_ms":5,"text":"hi","done":true,)" +
           member + "}]}";
  };
  struct Case {
    const char* name;
    std::string payload;
    const char* error_has;  // where the reader says the fault is
  };
  // 18446744073709551616 is 2^64, one more than kMax. 1.0 and 1e3 are whole in value but refused
  // for their written form. The NUL rows need the s suffix: a plain literal turned into
  // std::string would end at the first NUL and leave a valid stop. Indexes in error paths count
  // from 0, so lines[1] is the second line.
  const Case cases[] = {
      {"id one past 64 bits", lines_with(R"("id":18446744073709551616)"), "lines[0].id"},
      {"negative id", lines_with(R"("id":-1)"), "lines[0].id"},
      {"integral float id", lines_with(R"("id":1.0)"), "lines[0].id"},
      {"exponent id", lines_with(R"("id":1e3)"), "lines[0].id"},
      {"fractional at_ms",
       R"({"type":"lines","lines":[{"id":1,"speaker":"a","at_ms":5.5,"text":"hi","done":true}]})",
       "lines[0].at_ms"},
      {"negative claim", R"({"type":"ask","handover":true,"claim":-1})", "claim"},
      {"claim past 64 bits", R"({"type":"ask","handover":true,"claim":18446744073709551616})",
       "claim"},
      {"claim as text", R"({"type":"ask","handover":true,"claim":"7"})", "claim"},
      {"one bad line among good ones",
       R"({"type":"lines","lines":[)" + good_line +
           R"(,{"id":2,"speaker":"a","at_ms":5,"done":true}]})",
       "lines[1]"},
      {"accepted given twice", R"({"type":"answer","accepted":true,"accepted":false})",
       "duplicate field `accepted`"},
      {"id given twice in a line", lines_with(R"("id":1,"id":2)"), "duplicate field `id`"},
      {"type given twice", R"({"type":"stop","type":"ask","handover":true})",
       "duplicate field `type`"},
      {"trailing text", R"({"type":"stop"}x)", "trailing"},
      {"a second message after the first", R"({"type":"stop"} {"type":"stop"})", "trailing"},
      {"a NUL byte after the message", "{\"type\":\"stop\"}\0"s, "NUL"},
      {"text hidden behind a NUL byte", "{\"type\":\"stop\"}\0{\"type\":\"ask\"}"s, "NUL"},
      {"a byte order mark before the message", "\xEF\xBB\xBF{\"type\":\"stop\"}", "byte order"},
      {"unknown type", R"({"type":"pause"})", "unknown variant `pause`"},
      {"type missing", R"({"handover":true,"claim":3})", "missing field `type`"},
      {"type not a string", R"({"type":2,"handover":true})", "type"},
      {"type null", R"({"type":null})", "type"},
      {"ask without handover", R"({"type":"ask","claim":3})", "missing field `handover`"},
      {"handover null", R"({"type":"ask","handover":null})", "handover"},
      {"answer without accepted", R"({"type":"answer"})", "missing field `accepted`"},
      {"lines without lines", R"({"type":"lines"})", "missing field `lines`"},
      {"lines as an object", R"({"type":"lines","lines":{}})", "lines"},
      {"lines null", R"({"type":"lines","lines":null})", "lines"},
      {"line without done",
       R"({"type":"lines","lines":[{"id":1,"speaker":"a","at_ms":5,"text":"hi"}]})",
       "missing field `done`"},
      {"text null",
       R"({"type":"lines","lines":[{"id":1,"speaker":"a","at_ms":5,"text":null,"done":true}]})",
       "lines[0].text"},
      {"by as a number", lines_with(R"("id":1,"by":5)"), "lines[0].by"},
      {"done as text",
       R"({"type":"lines","lines":[{"id":1,"speaker":"a","at_ms":5,"text":"hi",)"
       R"("done":"true"}]})",
       "lines[0].done"},
      {"a line that is not an object", R"({"type":"lines","lines":[1]})", "lines[0]"},
      {"positional form", R"(["ask",true])", ""},
      {"a bare tag", R"("stop")", ""},
      {"empty payload", "", ""},
      {"white space only", " \n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_message(c.payload);
    // The text after << is evaluated only when the assertion fails, which is when read does hold a
    // message, so *read is valid there.
    ASSERT_FALSE(read.ok()) << "read as " << write_message(*read);
    EXPECT_NE(read.error().to_string().find(c.error_has), std::string::npos)
        << read.error().to_string();
  }
}

}  // namespace
}  // namespace fenla_protocol
