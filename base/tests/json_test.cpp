/*
 * Checks JSON handling from text to typed values and back: parse turns text into a Value, read,
 * object and array_of turn that into C++ types, and to_compact and to_pretty write text again. Two
 * sample records with their readers drive the decoding tests, while outcome flattens a scalar read
 * into one string for the tables. Tables run row by row under SCOPED_TRACE, so a failure names its
 * row. Error texts are mostly compared in full, so rewording a message, or changing how a path is
 * written, breaks rows here. The tests share no mutable state and can run in any order.
 */
#include "base/json.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base::json {
namespace {

using ::testing::ElementsAre;

// A record shaped like what the system reads from peers: nested records, optional fields, lists.
struct Line {
  std::uint64_t id = 0;
  // Empty both for an absent field and for a null one, so after decoding the two cases can no
  // longer be told apart.
  std::optional<std::string> by;
  std::string text;
};

// The fields differ in kind on purpose of coverage: a narrow unsigned integer, a signed 64-bit
// one, a boolean, an optional float, a list of records and a list of strings, so one record can
// fail in many distinct ways.
struct Transcript {
  std::uint8_t version = 0;
  std::int64_t offset = 0;
  bool final = false;
  std::optional<double> gain;
  std::vector<Line> lines;
  std::vector<std::string> tags;
};

// TRY returns from the function at the first failure, so fields are checked in the order id, by,
// text and a line with several faults reports the earliest of these. Keys it does not ask for are
// ignored, because deny_unknown is not called.
Result<Line> read_line(const Value& v) {
  auto o = TRY(object(v));
  Line l;
  l.id = TRY(o.required<std::uint64_t>("id"));
  l.by = TRY(o.optional<std::string>("by"));
  l.text = TRY(o.required<std::string>("text"));
  return l;
}

// Works like read_line, one level up: the first failing field in this order decides the error.
// Reordering the reads changes which message an input with two faults produces.
Result<Transcript> read_transcript(const Value& v) {
  auto o = TRY(object(v));
  Transcript t;
  t.version = TRY(o.required<std::uint8_t>("version"));
  t.offset = TRY(o.required<std::int64_t>("offset"));
  t.final = TRY(o.required<bool>("final"));
  t.gain = TRY(o.optional<double>("gain"));
  // array_of turns the reader of one line into a reader of a list and adds the index to the path,
  // while the field lookup adds the name. A third line without an id therefore reports "lines[2]:
  // missing field `id`".
  t.lines = TRY(o.required("lines", array_of(read_line)));
  t.tags = TRY(o.required<std::vector<std::string>>("tags"));
  return t;
}

// A parse error returns before any field is looked at, so a repeated key is reported even when
// required fields are missing too. The Value dies on return, which is fine because Transcript owns
// its strings and lists.
Result<Transcript> decode(std::string_view text) {
  auto v = TRY(parse(text));
  return read_transcript(v);
}

// "ok: <value>" or the error text, so a table row can hold either.
template <class T>
std::string outcome(std::string_view text) {
  // The "parse: " prefix keeps malformed text apart from a read that was refused, so a row
  // expecting a read error cannot pass on a syntax error with the same wording.
  auto v = parse(text);
  if (!v.ok()) return "parse: " + v.error().to_string();
  auto r = read<T>(*v);
  if (!r.ok()) return r.error().to_string();
  // The branch is picked at compile time from T, which must be bool, std::string, double or an
  // integer type. Since bool also counts as integral, the last branch excludes it.
  if constexpr (std::is_same_v<T, bool>) return *r ? "ok: true" : "ok: false";
  if constexpr (std::is_same_v<T, std::string>) return "ok: " + *r;
  if constexpr (std::is_same_v<T, double>) return fmt::format("ok: {}", *r);
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    // Unary plus widens the 8-bit and 16-bit types to int, so a u8 of 255 comes out as the digits
    // 255 and not as a character.
    return "ok: " + std::to_string(+*r);
  }
}

TEST(JsonDecode, AcceptsAWellFormedRecord) {
  // The second line leaves out "by" and adds an unknown key, and the top level has one as well;
  // both must be ignored. Its id is 2^64-1, the largest u64.
  auto t = decode(R"({"version":2,"offset":-40,"final":true,"gain":0.5,
      "lines":[{"id":1,"by":"ana","text":"hi"},{"id":18446744073709551615,"text":"yo","extra":[1]}],
      "tags":["a","b"],"unknown":{"ignored":true}})");
  // ASSERT rather than EXPECT, because the lines below dereference t. The streamed error() runs
  // only when the check fails, so it is not called on a success.
  ASSERT_TRUE(t.ok()) << t.error().to_string();
  EXPECT_EQ(t->version, 2);
  EXPECT_EQ(t->offset, -40);
  EXPECT_TRUE(t->final);
  EXPECT_EQ(t->gain, 0.5);
  ASSERT_EQ(t->lines.size(), 2u);
  EXPECT_EQ(t->lines[0].by, "ana");
  // A detour through double would round this id to 2^64, so equality here shows that large
  // integers keep all their digits.
  EXPECT_EQ(t->lines[1].id, 18446744073709551615u);
  EXPECT_EQ(t->lines[1].by, std::nullopt);
  EXPECT_THAT(t->tags, ElementsAre("a", "b"));
}

TEST(JsonDecode, RefusesTextOfTheWrongShape) {
  struct Row {
    const char* name;
    // A std::string and not a const char*, because one row holds a NUL byte. Its explicit length
    // of 10 counts "{}", the NUL and the seven characters after it; without the length the text
    // would end at "{}" and be accepted.
    std::string text;
    const char* error;
  };
  // Lines and columns in messages count from 1, while the NUL row gives a byte offset from 0. In
  // `{"version":1} x` the object takes 13 columns and the space one, so the stray x is at column
  // 15. For the overflowing number the column is that of its last character: in `[1, 1e400]` the
  // token starts at 5 and ends at 9. A path precedes the message when the fault lies below the top
  // object, and is left out at the top.
  const Row rows[] = {
      // The reader itself.
      {"duplicate field at top level",
       R"({"version":1,"version":2,"offset":0,"final":true,"lines":[],"tags":[]})",
       "duplicate field `version`"},
      {"duplicate field nested in a list",
       R"({"version":1,"offset":0,"final":true,"lines":[{"id":1,"text":"a"},{"id":2,"id":3}],"tags":[]})",
       "lines[1]: duplicate field `id`"},
      {"duplicate field spelled with an escape", R"({"id":1,"\u0069d":2})", "duplicate field `id`"},
      {"trailing text", R"({"version":1} x)", "trailing characters at line 1 column 15"},
      {"a second value on the next line", "{}\n  {}", "trailing characters at line 2 column 3"},
      {"a number run into a letter", "12x", "trailing characters at line 1 column 3"},
      {"a second literal", "null false", "trailing characters at line 1 column 6"},
      {"a number too large for a double", "[1, 1e400]",
       "number overflow parsing '1e400' at line 1 column 9"},
      {"an extra closing bracket", "[1]]", "trailing characters at line 1 column 4"},
      {"text after a NUL byte", std::string("{}\0{\"x\":1}", 10),
       "invalid character NUL at byte 2"},
      {"a trailing comma", R"({"version":1,})",
       "parse error at line 1, column 14: syntax error while parsing object key - unexpected "
       "'}'; expected string literal"},
      {"empty text", "",
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end of "
       "input; expected '[', '{', or a literal"},
      {"invalid UTF-8", "\"a\xff\"",
       "parse error at line 1, column 3: syntax error while parsing value - invalid string: "
       "ill-formed UTF-8 byte; last read: '\"a\xff'"},
      {"nesting deeper than 128", std::string(129, '[') + std::string(129, ']'),
       "nesting deeper than 128 levels"},
      // Integers.
      {"fraction into u8", R"({"version":1.5,"offset":0,"final":true,"lines":[],"tags":[]})",
       "version: invalid type: floating point `1.5`, expected u8"},
      {"integral float into u8", R"({"version":5.0,"offset":0,"final":true,"lines":[],"tags":[]})",
       "version: invalid type: floating point `5.0`, expected u8"},
      {"exponent into u64",
       R"({"version":1,"offset":0,"final":true,"lines":[{"id":1e3,"text":""}],"tags":[]})",
       "lines[0].id: invalid type: floating point `1000.0`, expected u64"},
      {"beyond 64 bits into u64",
       R"({"version":1,"offset":0,"final":true,"lines":[{"id":18446744073709551616,"text":""}],"tags":[]})",
       "lines[0].id: invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"negative into u64",
       R"({"version":1,"offset":0,"final":true,"lines":[{"id":-1,"text":""}],"tags":[]})",
       "lines[0].id: invalid value: integer `-1`, expected u64"},
      {"256 into u8", R"({"version":256,"offset":0,"final":true,"lines":[],"tags":[]})",
       "version: invalid value: integer `256`, expected u8"},
      {"2^63 into i64",
       R"({"version":1,"offset":9223372036854775808,"final":true,"lines":[],"tags":[]})",
       "offset: invalid value: integer `9223372036854775808`, expected i64"},
      // Fields and types.
      {"missing field", R"({"version":1,"offset":0,"lines":[],"tags":[]})",
       "missing field `final`"},
      {"missing field of the third line",
       R"({"version":1,"offset":0,"final":true,"lines":[{"id":1,"text":""},{"id":2,"text":""},{"text":""}],"tags":[]})",
       "lines[2]: missing field `id`"},
      {"null for a required field",
       R"({"version":1,"offset":0,"final":true,"lines":[{"id":1,"text":null}],"tags":[]})",
       "lines[0].text: invalid type: null, expected a string"},
      {"string for a boolean", R"({"version":1,"offset":0,"final":"yes","lines":[],"tags":[]})",
       "final: invalid type: string \"yes\", expected a boolean"},
      {"wrong type for a present optional field",
       R"({"version":1,"offset":0,"final":true,"lines":[{"id":1,"by":5,"text":""}],"tags":[]})",
       "lines[0].by: invalid type: integer `5`, expected a string"},
      {"string for a number",
       R"({"version":1,"offset":0,"final":true,"gain":"loud","lines":[],"tags":[]})",
       "gain: invalid type: string \"loud\", expected f64"},
      {"object for a list", R"({"version":1,"offset":0,"final":true,"lines":{},"tags":[]})",
       "lines: invalid type: map, expected a sequence"},
      {"wrong element in a list",
       R"({"version":1,"offset":0,"final":true,"lines":[],"tags":["a",1]})",
       "tags[1]: invalid type: integer `1`, expected a string"},
      {"a list element that is not an object",
       R"({"version":1,"offset":0,"final":true,"lines":[[]],"tags":[]})",
       "lines[0]: invalid type: sequence, expected an object"},
      {"not an object at all", R"("x")", "invalid type: string \"x\", expected an object"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto t = decode(row.text);
    // error() is read next, so an accepted row ends the whole test here. A wrong message fails
    // just its own row, and the loop goes on.
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().to_string(), row.error);
  }
}

TEST(JsonParse, ErrorsAreNamedByKind) {
  // The text also lacks all the fields of a transcript, but the repeated key is found during
  // parsing, so the error is a ParseError and read_transcript never runs.
  auto syntax = decode(R"({"id":1,"id":2})");
  ASSERT_FALSE(syntax.ok());
  EXPECT_TRUE(syntax.error().is<ParseError>());

  auto shape = decode(R"({"version":1,"offset":0,"final":true,"lines":[{"id":1}],"tags":[]})");
  ASSERT_FALSE(shape.ok());
  const auto* d = shape.error().as<DecodeError>();
  ASSERT_NE(d, nullptr);
  // The path and the reason are kept as separate fields here; to_string joins them with a colon,
  // as the table rows above show.
  EXPECT_EQ(d->path, "lines[0]");
  EXPECT_EQ(d->what, "missing field `text`");
}

TEST(JsonParse, AcceptsWhiteSpaceAroundOneValueAndDeepNestingUpToTheLimit) {
  // The deepest nesting that is accepted. Together with the 129-level row in the refusal table it
  // fixes the limit from both sides, so a changed limit has to be changed in both tests.
  const std::string deepest = std::string(128, '[') + std::string(128, ']');
  for (const std::string& text : {std::string(" \t\r\n{}\n\n "), std::string("0"), deepest}) {
    SCOPED_TRACE(text);
    auto v = parse(text);
    EXPECT_TRUE(v.ok()) << v.error().to_string();
  }
}

// Past a handful of keys objects are checked through an index; a repeat must still be caught
// wherever it falls, and a large object must keep its key order.
TEST(JsonParse, RepeatedKeysInLargeObjects) {
  // Key ki gets the value i, and a repeat_of of 0 or more appends that key once more at the end.
  // So object_text(2, 0) gives {"k0":0,"k1":1,"k0":0}, and -1 gives an object without a repeat.
  auto object_text = [](int keys, int repeat_of) {
    std::string t = "{";
    for (int i = 0; i < keys; ++i) t += fmt::format("{}\"k{}\":{}", i ? "," : "", i, i);
    if (repeat_of >= 0) t += fmt::format(",\"k{}\":0", repeat_of);
    return t + "}";
  };
  // The repeat always comes after 1000 distinct keys, so the values vary how far back its first
  // occurrence lies: 1000 entries for k0, and directly before it for k999.
  for (int repeat_of : {0, 15, 16, 17, 999}) {
    SCOPED_TRACE(repeat_of);
    // Doubled braces are literal ones in an fmt format string. Wrapping the object in "outer"
    // makes the expected error carry a path as well.
    auto v = parse(fmt::format("{{\"outer\":{}}}", object_text(1000, repeat_of)));
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().to_string(), fmt::format("outer: duplicate field `k{}`", repeat_of));
  }
  auto v = parse(object_text(1000, -1));
  ASSERT_TRUE(v.ok()) << v.error().to_string();
  ASSERT_EQ(v->size(), 1000u);
  int i = 0;
  // Each value equals its key's position, so a shuffled or sorted order shows at once: sorting as
  // text would put k10 right after k1.
  for (const auto& [key, value] : v->items()) {
    ASSERT_EQ(key, fmt::format("k{}", i));
    ASSERT_EQ(value.get<int>(), i);
    ++i;
  }
  // Lookup by key has to agree with the iteration order checked above.
  EXPECT_EQ((*v)["k500"].get<int>(), 500);
}

TEST(JsonParse, LastWinsOnlyInTheObjectsNamed) {
  // A plain path covers the keys of that object itself, and ".*" covers those of its direct
  // children, no deeper: a repeat in bookmarks.r1.meta is still refused. Paths start at the top,
  // so other.bookmarks does not match either.
  const ParseOptions store{{"bookmarks", "bookmarks.*", "hidden_rooms"}};
  struct Row {
    const char* name;
    const char* text;
    const char* result;  // compact text, or the error
  };
  // In a named object the later value replaces the earlier one, but the key stays where it first
  // appeared: a:1, b:2, a:3 becomes a:3, b:2. The value is replaced whole, as when the list [1]
  // gives way to {"y":0}. The long row repeats this with 18 distinct keys.
  const Row rows[] = {
      {"a repeat in a named object", R"({"hidden_rooms":{"a":1,"b":2,"a":3}})",
       R"({"hidden_rooms":{"a":3,"b":2}})"},
      {"a repeat in a child of a named object",
       R"({"bookmarks":{"r1":{"at":1,"at":2},"r2":{"x":[1],"x":{"y":0}}}})",
       R"({"bookmarks":{"r1":{"at":2},"r2":{"x":{"y":0}}}})"},
      {"a repeat of a whole child", R"({"bookmarks":{"r1":{"at":1},"r1":{"at":2,"n":"x"}}})",
       R"({"bookmarks":{"r1":{"at":2,"n":"x"}}})"},
      {"a repeat at the top", R"({"bookmarks":{},"bookmarks":{}})", "duplicate field `bookmarks`"},
      {"a repeat two levels below a named object", R"({"bookmarks":{"r1":{"meta":{"k":1,"k":2}}}})",
       "bookmarks.r1.meta: duplicate field `k`"},
      {"a repeat below a child of a named list", R"({"hidden_rooms":{"a":[{"k":1,"k":2}]}})",
       "hidden_rooms.a[0]: duplicate field `k`"},
      {"a repeat in an object of the same name elsewhere",
       R"({"other":{"bookmarks":{"a":1,"a":2}}})", "other.bookmarks: duplicate field `a`"},
      {"a repeat inside a big named object",
       R"({"hidden_rooms":{"a":1,"b":1,"c":1,"d":1,"e":1,"f":1,"g":1,"h":1,"i":1,"j":1,"k":1,"l":1,"m":1,"n":1,"o":1,"p":1,"q":1,"r":1,"a":2,"r":2}})",
       R"({"hidden_rooms":{"a":2,"b":1,"c":1,"d":1,"e":1,"f":1,"g":1,"h":1,"i":1,"j":1,"k":1,"l":1,"m":1,"n":1,"o":1,"p":1,"q":1,"r":2}})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto v = parse(row.text, store);
    // Both branches yield a std::string, so the comparison with the const char* is by content and
    // not by address.
    EXPECT_EQ(v.ok() ? to_compact(*v) : v.error().to_string(), row.result);
  }

  // The top object and list elements can be named too.
  auto top = parse(R"({"a":1,"a":2})", ParseOptions{{""}});
  ASSERT_TRUE(top.ok()) << top.error().to_string();
  EXPECT_EQ(to_compact(*top), R"({"a":2})");
  // List elements are named by "[]" without an index, unlike in error paths, which give the
  // position, as in hidden_rooms.a[0].
  auto elements = parse(R"({"rooms":[{"a":1,"a":2}]})", ParseOptions{{"rooms[]"}});
  ASSERT_TRUE(elements.ok()) << elements.error().to_string();
  EXPECT_EQ(to_compact(*elements), R"({"rooms":[{"a":2}]})");
}

TEST(JsonRead, Integers) {
  struct Row {
    const char* name;
    // Pointing at an instantiation of outcome puts the target type into the row, so one table can
    // mix all the integer widths.
    std::string (*read)(std::string_view);
    const char* text;
    const char* outcome;
  };
  // A number of the right kind but out of range is an "invalid value", as 256 is for u8. A
  // fraction or exponent makes it floating point even when whole, so 1.0 and 1E2 are an "invalid
  // type". An integer that fits neither 64-bit type also turns into floating point, which is why
  // one below the i64 minimum gives "invalid type". "-0" counts as integer zero and is accepted
  // even for u64, while "-0.0" is a float and refused.
  const Row rows[] = {
      {"u64 max", outcome<std::uint64_t>, "18446744073709551615", "ok: 18446744073709551615"},
      {"u64 zero", outcome<std::uint64_t>, "0", "ok: 0"},
      {"u64 negative zero is zero", outcome<std::uint64_t>, "-0", "ok: 0"},
      {"i64 negative zero is zero", outcome<std::int64_t>, "-0", "ok: 0"},
      {"i64 min", outcome<std::int64_t>, "-9223372036854775808", "ok: -9223372036854775808"},
      {"i64 max", outcome<std::int64_t>, "9223372036854775807", "ok: 9223372036854775807"},
      {"below i64 min", outcome<std::int64_t>, "-9223372036854775809",
       "invalid type: floating point `-9.223372036854776e+18`, expected i64"},
      {"u8 max", outcome<std::uint8_t>, "255", "ok: 255"},
      {"u8 negative", outcome<std::uint8_t>, "-1", "invalid value: integer `-1`, expected u8"},
      {"i8 min", outcome<std::int8_t>, "-128", "ok: -128"},
      {"below i8 min", outcome<std::int8_t>, "-129", "invalid value: integer `-129`, expected i8"},
      {"above i8 max", outcome<std::int8_t>, "128", "invalid value: integer `128`, expected i8"},
      {"above u16 max", outcome<std::uint16_t>, "65536",
       "invalid value: integer `65536`, expected u16"},
      {"i16 min", outcome<std::int16_t>, "-32768", "ok: -32768"},
      {"u32 max", outcome<std::uint32_t>, "4294967295", "ok: 4294967295"},
      {"above i32 max", outcome<std::int32_t>, "2147483648",
       "invalid value: integer `2147483648`, expected i32"},
      {"integral float into i64", outcome<std::int64_t>, "1.0",
       "invalid type: floating point `1.0`, expected i64"},
      {"negative zero float into u64", outcome<std::uint64_t>, "-0.0",
       "invalid type: floating point `-0.0`, expected u64"},
      {"capital exponent into u32", outcome<std::uint32_t>, "1E2",
       "invalid type: floating point `100.0`, expected u32"},
      {"quoted number", outcome<std::uint64_t>, R"("1")",
       "invalid type: string \"1\", expected u64"},
      {"boolean", outcome<std::uint64_t>, "true", "invalid type: boolean `true`, expected u64"},
      {"null", outcome<std::int32_t>, "null", "invalid type: null, expected i32"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.read(row.text), row.outcome);
  }
}

TEST(JsonRead, OtherScalars) {
  struct Row {
    const char* name;
    std::string (*read)(std::string_view);
    const char* text;
    const char* outcome;
  };
  const Row rows[] = {
      {"f64 from a float", outcome<double>, "1.5", "ok: 1.5"},
      {"f64 from an integer", outcome<double>, "-3", "ok: -3"},
      {"f64 from u64 max", outcome<double>, "18446744073709551615", "ok: 1.8446744073709552e+19"},
      {"f64 from a string", outcome<double>, R"("1.5")",
       "invalid type: string \"1.5\", expected f64"},
      {"boolean", outcome<bool>, "false", "ok: false"},
      {"boolean from an integer", outcome<bool>, "1",
       "invalid type: integer `1`, expected a boolean"},
      {"string with escapes and UTF-8", outcome<std::string>, R"("a\n\u00e9😀")",
       "ok: a\n\xC3\xA9\xF0\x9F\x98\x80"},
      {"string from null", outcome<std::string>, "null", "invalid type: null, expected a string"},
      {"string from a list", outcome<std::string>, "[]",
       "invalid type: sequence, expected a string"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.read(row.text), row.outcome);
  }
}

TEST(JsonRead, ListsAndOptionalsNest) {
  auto v = parse("[[1,null],[],[255]]");
  ASSERT_TRUE(v.ok());
  // read builds the reader for a nested type from those of its parts, and a null is accepted at
  // the innermost level because the element is an optional.
  auto r = read<std::vector<std::vector<std::optional<std::uint8_t>>>>(*v);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  using Row = std::vector<std::optional<std::uint8_t>>;
  EXPECT_THAT(*r, ElementsAre(Row{1, std::nullopt}, Row{}, Row{255}));

  // Differs from the accepted text in one number, 256 for 255, so nothing else can cause the
  // refusal. With no field names around it, the path consists of indexes alone.
  auto bad = parse("[[1,null],[],[256]]");
  ASSERT_TRUE(bad.ok());
  auto refused = read<std::vector<std::vector<std::optional<std::uint8_t>>>>(*bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "[2][0]: invalid value: integer `256`, expected u8");
}

TEST(JsonObject, OptionalFieldPresentAbsentOrNull) {
  struct Row {
    const char* name;
    const char* text;
    // Compared as an optional, so the empty string counts as present and differs from nullopt.
    std::optional<std::string> by;
  };
  const Row rows[] = {
      {"absent", R"({"id":1,"text":""})", std::nullopt},
      {"null", R"({"id":1,"by":null,"text":""})", std::nullopt},
      {"present", R"({"id":1,"by":"ana","text":""})", "ana"},
      {"present and empty", R"({"id":1,"by":"","text":""})", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto v = parse(row.text);
    ASSERT_TRUE(v.ok());
    auto line = read_line(*v);
    ASSERT_TRUE(line.ok()) << line.error().to_string();
    EXPECT_EQ(line->by, row.by);
  }
}

TEST(JsonObject, RequiredOptionalNeedsTheFieldButTakesNull) {
  auto v = parse(R"({"by":null})");
  ASSERT_TRUE(v.ok());
  auto o = object(*v);
  ASSERT_TRUE(o.ok());
  // Unlike optional<T>, required with an optional type insists that the key is there; null then
  // gives nullopt. This is the form that tells an absent field from a null one, as the lookup of
  // "at" shows.
  auto by = o->required<std::optional<std::string>>("by");
  ASSERT_TRUE(by.ok()) << by.error().to_string();
  EXPECT_EQ(*by, std::nullopt);
  auto at = o->required<std::optional<std::string>>("at");
  ASSERT_FALSE(at.ok());
  EXPECT_EQ(at.error().to_string(), "missing field `at`");
}

// Older files lack fields added since; a null where a value belongs is still damage.
TEST(JsonObject, OrDefaultTakesTheFallbackOnlyWhenTheFieldIsMissing) {
  struct Row {
    const char* name;
    const char* text;
    std::optional<int> flag;  // nullopt: an error
  };
  // The fallback 7 differs from the 3 in the text, so a value that came from the wrong source
  // would show.
  const Row rows[] = {
      {"missing", R"({})", 7},
      {"present", R"({"n":3})", 3},
      {"null", R"({"n":null})", std::nullopt},
      {"wrong type", R"({"n":"3"})", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto v = parse(row.text);
    ASSERT_TRUE(v.ok());
    auto o = object(*v);
    ASSERT_TRUE(o.ok());
    auto n = o->or_default<int>("n", 7);
    // The form that takes a reader must follow the same rules as the one that takes a type, so
    // both run on the same row.
    auto listed = o->or_default("n", [](const Value& x) { return read<int>(x); }, 7);
    ASSERT_EQ(n.ok(), row.flag.has_value());
    ASSERT_EQ(listed.ok(), row.flag.has_value());
    if (row.flag) {
      EXPECT_EQ(*n, *row.flag);
      EXPECT_EQ(*listed, *row.flag);
    } else {
      // Checks the path alone, because the null and the string are refused with different wording.
      EXPECT_TRUE(n.error().to_string().starts_with("n: ")) << n.error().to_string();
    }
  }
}

TEST(JsonObject, DenyUnknownNamesTheFieldAndTheKnownOnes) {
  auto v = parse(R"({"id":1,"text":"a","colour":"red"})");
  ASSERT_TRUE(v.ok());
  auto o = object(*v);
  ASSERT_TRUE(o.ok());
  struct Row {
    const char* name;
    // Filled in while the table is built, so the calls to deny_unknown all run before the loop,
    // repeatedly on the same object.
    Result<void> result;
    const char* error;  // null: accepted
  };
  // The first unknown key in document order is reported: with just "id" known that is "text",
  // although "colour" is unknown too. Known names are listed in the order of the call, and the
  // wording changes with none, one, two or more of them. A known name that the object lacks, such
  // as "by", does no harm.
  const Row rows[] = {
      {"all known", o->deny_unknown({"id", "text", "colour", "by"}), nullptr},
      {"none known", o->deny_unknown({}), "unknown field `id`, there are no fields"},
      {"one known", o->deny_unknown({"id"}), "unknown field `text`, expected `id`"},
      {"two known", o->deny_unknown({"id", "text"}),
       "unknown field `colour`, expected `id` or `text`"},
      {"three known", o->deny_unknown({"id", "text", "by"}),
       "unknown field `colour`, expected one of `id`, `text`, `by`"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.error) {
      ASSERT_FALSE(row.result.ok());
      EXPECT_EQ(row.result.error().to_string(), row.error);
    } else {
      EXPECT_TRUE(row.result.ok()) << row.result.error().to_string();
    }
  }
}

// A reader's own check, failing deep inside a record, is reported at the field's path.
TEST(JsonObject, OwnReaderErrorsCarryThePath) {
  // Returns a plain Error that knows nothing of its place; the callers around it add the path on
  // the way out.
  const auto read_speaker = [](const Value& v) -> Result<std::string> {
    auto name = TRY(read<std::string>(v));
    if (name.empty()) return Error("speaker name is empty");
    return name;
  };
  const auto read_turn = [&](const Value& v) -> Result<std::string> {
    auto o = TRY(object(v));
    // Runs before the field is read, so a turn with both an unknown key and a bad speaker reports
    // the unknown key.
    TRY(o.deny_unknown({"speaker"}));
    // The readers are captured by reference, which holds because they all live until the end of
    // this test.
    return o.required("speaker", read_speaker);
  };
  const auto read_call = [&](const Value& v) -> Result<std::vector<std::string>> {
    auto o = TRY(object(v));
    return o.required("turns", array_of(read_turn));
  };

  struct Row {
    const char* name;
    const char* text;
    const char* error;
  };
  const Row rows[] = {
      {"reader's own error", R"({"turns":[{"speaker":"a"},{"speaker":""}]})",
       "turns[1].speaker: speaker name is empty"},
      {"type error below it", R"({"turns":[{"speaker":7}]})",
       "turns[0].speaker: invalid type: integer `7`, expected a string"},
      {"unknown field", R"({"turns":[{"speaker":"a","at":1}]})",
       "turns[0]: unknown field `at`, expected `speaker`"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto v = parse(row.text);
    ASSERT_TRUE(v.ok());
    auto r = read_call(*v);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), row.error);
    // Holds for the reader's own Error too: once it has passed through a field or list, callers
    // find a DecodeError.
    EXPECT_TRUE(r.error().is<DecodeError>());
  }
}

TEST(JsonWrite, CompactKeepsInsertionOrderWithoutSpaces) {
  // The keys go in as z, a, m, e, so output sorted by name would not match.
  Value v = Value::object();
  v["z"] = 1;
  v["a"] = "x";
  v["m"] = Value::array({true, nullptr, 1.5, -2});
  v["e"] = Value::object();
  EXPECT_EQ(to_compact(v), R"({"z":1,"a":"x","m":[true,null,1.5,-2],"e":{}})");
}

TEST(JsonWrite, CompactRoundTripsKeyOrderAndNumbers) {
  auto v = parse(R"( { "speaker" : "b", "id" : 7,
      "at" : { "y" : 1, "x" : 2 },
      "n" : [5.0, 1e3, 0.1, -0, 18446744073709551615, -9223372036854775808] } )");
  ASSERT_TRUE(v.ok()) << v.error().to_string();
  // Numbers are written from their value, not from their spelling: 1e3 becomes 1000.0 and the
  // integer -0 becomes 0. The ".0" of 5.0 stays, so it reads back as a float, and the 64-bit
  // extremes keep every digit.
  EXPECT_EQ(to_compact(*v), R"({"speaker":"b","id":7,"at":{"y":1,"x":2},)"
                            R"("n":[5.0,1000.0,0.1,0,18446744073709551615,-9223372036854775808]})");
}

TEST(JsonWrite, TextIsUtf8AndInvalidBytesAreReplaced) {
  struct Row {
    const char* name;
    std::string text;
    const char* compact;
  };
  // The literal with \xFF is split before the b because a hex escape takes as many hex digits as
  // follow, and b is one. The truncated row loses two bytes, E6 97, but gets a single U+FFFD for
  // them.
  const Row rows[] = {
      {"non-ASCII stays UTF-8", "caf\xC3\xA9 \xF0\x9F\x98\x80 \xE6\x97\xA5",
       "[\"caf\xC3\xA9 \xF0\x9F\x98\x80 \xE6\x97\xA5\"]"},
      {"control characters and quotes are escaped", std::string("a\n\"\\\x01", 5),
       R"(["a\n\"\\\u0001"])"},
      {"invalid UTF-8 becomes U+FFFD",
       "a\xFF"
       "b",
       "[\"a\xEF\xBF\xBD"
       "b\"]"},
      {"a truncated sequence becomes U+FFFD", "x\xE6\x97", "[\"x\xEF\xBF\xBD\"]"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Value v = Value::array({row.text});
    EXPECT_EQ(to_compact(v), row.compact);
    // parse refuses ill-formed UTF-8, so without the replacement the writer could produce text
    // that its own reader rejects. Success is all that is asked, since replaced bytes cannot come
    // back.
    auto back = parse(to_compact(v));
    EXPECT_TRUE(back.ok()) << "the written text must read back";
  }
}

TEST(JsonWrite, PrettyIndentsByTwoSpaces) {
  Value v = Value::object();
  v["id"] = 1;
  v["speaker"] = "\xC3\xA9";
  v["words"] = Value::array({"hi", Value::object({{"at", 2}})});
  v["meta"] = Value::object();
  v["none"] = Value::array();
  // Empty objects and lists stay on one line as {} and [], and no newline follows the last brace.
  EXPECT_EQ(to_pretty(v),
            "{\n"
            "  \"id\": 1,\n"
            "  \"speaker\": \"\xC3\xA9\",\n"
            "  \"words\": [\n"
            "    \"hi\",\n"
            "    {\n"
            "      \"at\": 2\n"
            "    }\n"
            "  ],\n"
            "  \"meta\": {},\n"
            "  \"none\": []\n"
            "}");
  // The pretty form replaces invalid bytes in the same way as the compact one.
  const Value bad = Value::object({{"t", "\xFF"}});
  EXPECT_EQ(to_pretty(bad), "{\n  \"t\": \"\xEF\xBF\xBD\"\n}");
}

}  // namespace
}  // namespace base::json
