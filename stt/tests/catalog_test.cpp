/*
 * Checks the model catalogue through its lookups and its fixed entries: which speech model a
 * language leads to, which ids model() knows, and whether the sizes, language counts, file names
 * and download addresses agree with each other. The expected values are written out here, so
 * changing a catalogue entry means changing them too.
 */
#include "fenla_stt/catalog.h"

#include <gtest/gtest.h>

namespace fenla_stt::catalog {
namespace {

TEST(CatalogTest, ALanguageChoosesItsModel) {
  struct Row {
    std::optional<std::string_view> language;
    std::string_view model;
  };
  // Parakeet v3 is also the fallback: no language, an empty one and codes such as "xx" or "eng"
  // all lead to it.
  const Row rows[] = {
      {std::nullopt, "Parakeet v3"}, {"en", "Parakeet v3"},  {"de", "Parakeet v3"},
      {"uk", "Parakeet v3"},         {"EN", "Parakeet v3"},  {"xx", "Parakeet v3"},
      {"", "Parakeet v3"},           {"eng", "Parakeet v3"}, {"ja", "Qwen3-ASR"},
      {"zh", "Qwen3-ASR"},           {"ar", "Qwen3-ASR"},    {"fa", "Qwen3-ASR"},
      {"hi", "Qwen3-ASR"},           {"fil", "Qwen3-ASR"},   {"yue", "Qwen3-ASR"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.language ? std::string(*row.language) : "none");
    EXPECT_EQ(for_language(row.language).name, row.model);
  }
}

TEST(CatalogTest, AnIdFindsOnlyItsOwnEntry) {
  ASSERT_NE(model("qwen3-asr-0.6b"), nullptr);
  EXPECT_EQ(model("qwen3-asr-0.6b")->name, "Qwen3-ASR");
  // A display name is not an id, and an id without an entry gives null instead of a fallback
  // model.
  for (std::string_view id : {"silero-vad-6.2", "Parakeet v3", ""}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(model(id), nullptr);
  }
}

TEST(CatalogTest, EntriesCarryTheirFilesSizesAndPinnedAddresses) {
  // An ASSERT, because the two references below index into the list.
  ASSERT_EQ(models().size(), 2u);
  const Model& parakeet = models()[0];
  const Model& qwen = models()[1];
  EXPECT_EQ(parakeet.size, 739508576u);
  EXPECT_EQ(qwen.size, 850423456u);
  EXPECT_EQ(vad().size, 1241056u);
  EXPECT_EQ(parakeet.languages.size(), 25u);
  EXPECT_EQ(qwen.languages.size(), 30u);
  EXPECT_EQ(vad().file, kVadFile);
  EXPECT_TRUE(vad().languages.empty());
  EXPECT_EQ(parakeet.url, std::string(kHub) + "/" + std::string(kAccount) +
                              "/parakeet-tdt-0.6b-v3-gguf/resolve/"
                              "d8d8c32cb2017c57e5307767343e97870f8a7f53/"
                              "parakeet-tdt-0.6b-v3-Q8_0.gguf");
  for (const Model* m : {&parakeet, &qwen, &vad()}) {
    SCOPED_TRACE(m->id);
    // A SHA-256 digest is 32 bytes, so 64 hexadecimal digits.
    EXPECT_EQ(m->sha256.size(), 64u);
    EXPECT_TRUE(m->url.ends_with(m->file));
  }
}

}  // namespace
}  // namespace fenla_stt::catalog
