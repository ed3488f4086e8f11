/*
 * Checks the GGUF header reader against byte strings built in memory, so no model files are
 * needed. Valid input comes from control::model_bytes; malformed input is put together field by
 * field from the helpers below. Most cases go through parse, which reports the true byte count,
 * and the last calls read directly to make the stated size and the stream disagree. Refusals are
 * matched by their exact text, so rewording a reader message means changing it here too.
 */
#include "speech/gguf.h"

#include <gtest/gtest.h>

#include <sstream>

#include "speech/control.h"

namespace speech::gguf {
namespace {

// A header with `pairs` announced, followed by `body`.
std::string header(uint32_t version, uint64_t pairs, const std::string& body) {
  // Magic, version, a zero tensor count and the pair count take 4 + 4 + 8 + 8 = 24 bytes. Nothing
  // checks `pairs` against `body`, which lets a case announce more than it holds.
  std::string out = "GGUF";
  put_u32(out, version);
  put_u64(out, 0);
  put_u64(out, pairs);
  return out + body;
}

std::string architecture_pair() {
  std::string s;
  put_text(s, "general.architecture");
  put_u32(s, 8);
  put_text(s, "parakeet");
  return s;
}

base::Result<Header> parse(const std::string& bytes) {
  std::istringstream in(bytes);
  return read(in, bytes.size());
}

TEST(GgufTest, ReadsNameAndLanguagesOfVersionsTwoAndThree) {
  std::string v3 = control::model_bytes("qwen3-asr", {"en", "ja"});
  auto h = parse(v3);
  ASSERT_TRUE(h.ok()) << h.error().to_string();
  EXPECT_EQ(h->version, 3u);
  EXPECT_EQ(h->architecture, "qwen3-asr");
  EXPECT_EQ(h->languages, (std::vector<std::string>{"en", "ja"}));

  std::string v2 = v3;
  // Byte 4 is the low byte of the little-endian version, just after the magic, so 3 becomes 2 and
  // all else stays the same.
  v2[4] = 2;
  ASSERT_TRUE(parse(v2).ok());
}

TEST(GgufTest, EveryProperPrefixOfAValidFileIsRefused) {
  const std::string whole = control::model_bytes("silero-vad", {"en"});
  // Cutting at every byte ends the input inside fields as well as between them; n stops short of
  // the full size, which is valid.
  for (size_t n = 0; n < whole.size(); ++n) {
    auto h = parse(whole.substr(0, n));
    EXPECT_FALSE(h.ok()) << "a file cut to " << n << " of " << whole.size() << " bytes loaded";
  }
}

TEST(GgufTest, BrokenHeadersAreRefusedWithTheirReason) {
  // 2^63 is negative as a signed 64-bit number, and times 8 it wraps to 0, so a careless bounds
  // check would let it pass.
  const uint64_t huge = uint64_t{1} << 63;
  std::string huge_key;
  put_u64(huge_key, huge);
  put_u64(huge_key, 0);  // bytes enough for one pair's smallest size
  std::string huge_array = architecture_pair();
  put_text(huge_array, "general.languages");
  put_u32(huge_array, 9);
  put_u32(huge_array, 8);
  put_u64(huge_array, huge);
  std::string huge_numbers = architecture_pair();
  put_text(huge_numbers, "weights");
  put_u32(huge_numbers, 9);
  put_u32(huge_numbers, 0);
  put_u64(huge_numbers, huge);
  std::string unknown_type = architecture_pair();
  put_text(unknown_type, "odd");
  put_u32(unknown_type, 13);
  put_u64(unknown_type, 0);
  std::string deep = architecture_pair();
  put_text(deep, "nested");
  put_u32(deep, 9);  // an array
  // With the innermost empty array this nests 12 arrays, well past the limit of 4.
  for (int i = 0; i < 11; ++i) {
    put_u32(deep, 9);  // of one array
    put_u64(deep, 1);
  }
  put_u32(deep, 0);  // of no bytes
  put_u64(deep, 0);
  std::string unnamed;
  put_text(unnamed, "general.alignment");
  put_u32(unnamed, 4);
  put_u32(unnamed, 32);

  struct Row {
    const char* name;
    std::string bytes;
    std::string reason;
  };
  const std::vector<Row> rows = {
      {"bad magic", "GGUG" + header(3, 1, architecture_pair()).substr(4), "not a GGUF file"},
      {"version 1", header(1, 1, architecture_pair()), "GGUF version 1 is not supported"},
      {"version 4", header(4, 1, architecture_pair()), "GGUF version 4 is not supported"},
      {"2^63 pairs", header(3, huge, architecture_pair()),
       "9223372036854775808 key/value pairs run past the end of the file"},
      {"2^63-byte key", header(3, 1, huge_key),
       "a key of 9223372036854775808 bytes runs past the end of the file"},
      {"2^63 languages", header(3, 2, huge_array),
       "an array of 9223372036854775808 values runs past the end of the file"},
      {"2^63 numbers", header(3, 2, huge_numbers),
       "key \"weights\": an array of 9223372036854775808 values runs past the end of the file"},
      {"unknown type", header(3, 2, unknown_type), "key \"odd\": unknown value type 13"},
      {"deep nesting", header(3, 2, deep), "key \"nested\": arrays nested deeper than 4"},
      {"no architecture", header(3, 1, unnamed), "no \"general.architecture\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto h = parse(row.bytes);
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error().to_string(), row.reason);
  }
}

TEST(GgufTest, ALanguageCountReservesNothingTheBytesDoNotHold) {
  // A sparse or shrinking file: its stated size allows 2^36 languages, its bytes end at once.
  std::string body = architecture_pair();
  put_text(body, "general.languages");
  put_u32(body, 9);
  put_u32(body, 8);
  put_u64(body, uint64_t{1} << 36);
  const std::string bytes = header(3, 2, body);
  std::istringstream in(bytes);
  // 2^36 strings need at least 8 length bytes each, 2^39 in total, which fits the stated 2^40. The
  // count therefore passes the size check, and the failure must come from reading the first
  // language.
  auto h = read(in, uint64_t{1} << 40);
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().to_string(), "a language could not be read");
}

}  // namespace
}  // namespace speech::gguf
