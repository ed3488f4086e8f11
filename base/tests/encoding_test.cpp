/*
 * Checks the text helpers (Base64, percent encoding, random identifiers, reason phrases, trimming
 * and UTF-8 repair) mostly against tables of input and expected output. Table rows run under
 * SCOPED_TRACE, so a failure names its row and the loop goes on to the next. Decoders are mostly
 * read through value_or with a fallback, which turns a refused input into a plain mismatch. The
 * tests share no state and may run in any order.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

namespace base {
namespace {

// The row of three high bytes is there for the two digits in which the alphabets differ: fb ff fe
// splits into the six-bit groups 62, 63, 63, 62, which read "+//+" in one and "-__-" in the other.
TEST(Base64, MatchesRfc4648InBothAlphabets) {
  struct Case {
    std::string plain, standard, url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xfe", "+//+", "-__-"},
      {std::string("\0\0\0\0", 4), "AAAAAA==", "AAAAAA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.standard);
    EXPECT_EQ(base64_encode(c.plain), c.standard);
    // The second argument picks the URL alphabet, which also goes without padding: "f" gives "Zg",
    // not "Zg==".
    EXPECT_EQ(base64_encode(c.plain, true), c.url);
    EXPECT_EQ(base64_decode(c.standard).value_or("<error>"), c.plain);
    EXPECT_EQ(base64_decode(c.url, true).value_or("<error>"), c.plain);
  }
}

// A byte string has one accepted text. "Zh==" carries the same eight bits as "Zg==" but leaves
// 0001 in the unused ones, so it is refused rather than read as a second spelling of "f".
TEST(Base64, RefusesAllButTheOneCanonicalText) {
  struct Case {
    const char* text;
    bool url;
  };
  const Case cases[] = {
      {"Zg=", false},  {"Z===", false}, {"Zm9v!", false},  {"-__-", false},
      {"Zh==", false}, {"Zm8", false},  {"Zm9v\n", false}, {" Zm9v", false},
      {"Zg=a", false}, {"=Zg=", false}, {"+//+", true},    {"Z", true},
      {"Zg==", true},  {"Zh", true},    {"Zm9", true},     {"Zm 9", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + (c.url ? " (url)" : ""));
    auto r = base64_decode(c.text, c.url);
    EXPECT_FALSE(r.ok()) << "decoded to " << std::move(r).value_or("");
  }
}

TEST(PercentEncoding, KeepsUnreservedBytesAndEscapesTheRest) {
  EXPECT_EQ(percent_encode("Room 7/a+b?&=é~-._"), "Room%207%2Fa%2Bb%3F%26%3D%C3%A9~-._");
  struct Case {
    const char* text;
    // Applies to a literal plus only: "a+b%2B" becomes "a b+", so an escaped plus must not turn
    // into a space afterwards.
    bool plus_as_space;
    const char* decoded;  // nullptr: an error
  };
  const Case cases[] = {
      {"Room%207%2Fa%2Bb", false, "Room 7/a+b"},
      {"a+b", false, "a+b"},
      {"a+b%2B", true, "a b+"},
      {"%C3%A9", false, "é"},
      {"%zz", false, nullptr},
      {"%4", false, nullptr},
      {"50%", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = percent_decode(c.text, c.plus_as_space);
    if (!c.decoded) {
      EXPECT_FALSE(r.ok());
      continue;
    }
    EXPECT_EQ(std::move(r).value_or("<error>"), c.decoded);
  }
  // All 256 byte values, NUL included, must survive the round trip.
  const std::string all_bytes = [] {
    std::string s;
    for (int b = 0; b < 256; ++b) s += static_cast<char>(b);
    return s;
  }();
  EXPECT_EQ(percent_decode(percent_encode(all_bytes)).value_or(""), all_bytes);
}

TEST(RandomId, PrefixThenLettersAndDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto id = random_id("TR_");
    // Three bytes of prefix and twelve random characters by default.
    ASSERT_EQ(id.size(), 15u);
    ASSERT_EQ(id.substr(0, 3), "TR_");
    // The cast matters because isalnum is undefined for a negative char.
    for (char c : id.substr(3)) ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u) << "identifiers repeated";
  EXPECT_EQ(random_id("", 4).size(), 4u);
}

TEST(ReasonPhrase, StandardPhrasesAndNoneForUnknownCodes) {
  struct Case {
    int status;
    const char* phrase;
  };
  const Case cases[] = {{200, "OK"},
                        {404, "Not Found"},
                        {500, "Internal Server Error"},
                        {503, "Service Unavailable"},
                        {308, "Permanent Redirect"},
                        {429, "Too Many Requests"},
                        {299, ""},
                        {599, ""},
                        {0, ""},
                        {1000, ""},
                        {-1, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(reason_phrase(c.status), c.phrase);
  }
}

TEST(TrimWhiteSpace, UnicodeWhiteSpaceAtBothEndsGoes) {
  struct Row {
    const char* name;
    std::string text;
    std::string trimmed;
  };
  // Some literals are split after \x80 because a hex escape swallows every hex digit that follows,
  // and "a" is one.
  const Row rows[] = {
      {"ASCII", " \t Ada Lovelace \n", "Ada Lovelace"},
      {"no-break and ideographic spaces", "\u00A0Ada\u3000", "Ada"},
      {"line and paragraph separators, next line", "\u2028\u2029x\u0085", "x"},
      {"an em space inside stays", "\u2003Ada\u2003Lee\u2003", "Ada\u2003Lee"},
      {"only white space", " \u00A0\u3000 ", ""},
      {"empty", "", ""},
      {"a zero-width space is not white space", "\u200BAda\u200B", "\u200BAda\u200B"},
      {"a broken byte ends the trimming", "\xff Ada \xc3", "\xff Ada \xc3"},
      {"a broken byte inside", " A\x80" "a ", "A\x80" "a"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(trim_white_space(row.text), row.trimmed);
  }
}

}  // namespace
TEST(Utf8Test, OnlyWellFormedTextPassesAndTheRestIsReplaced) {
  struct Row {
    const char* name;
    std::string text;
    bool valid;
    std::string lossy;  // every byte that starts no sequence becomes U+FFFD
  };
  const std::string r = "\xef\xbf\xbd";
  // Replacement is per byte, not per broken sequence: the surrogate U+D800, three bytes long,
  // becomes three marks, and f4 90 80 80, which would be 0x110000, becomes four.
  const Row rows[] = {
      {"empty", "", true, ""},
      {"ASCII", "plain", true, "plain"},
      {"two to four bytes", "\xc3\xa9 \xe2\x8c\x98 \xf0\x9f\x99\x82", true,
       "\xc3\xa9 \xe2\x8c\x98 \xf0\x9f\x99\x82"},
      {"a lone continuation byte", "a\x80" "b", false, "a" + r + "b"},
      {"cut short at the end", "x\xe2\x8c", false, "x" + r + r},
      {"cut short before ASCII", "\xe2\x8c!", false, r + r + "!"},
      {"an overlong slash", "\xc0\xaf", false, r + r},
      {"a surrogate", "\xed\xa0\x80", false, r + r + r},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false, r + r + r + r},
      {"a byte that starts nothing", "\xff\xc3\xa9", false, r + "\xc3\xa9"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(is_valid_utf8(row.text), row.valid);
    EXPECT_EQ(utf8_lossy(row.text), row.lossy);
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(row.text)));
  }
}

}  // namespace base
