/*
 * Checks that the current keyboard layout follows the system's selection and that command
 * shortcuts are remapped by a table chosen by layout id. The mapping test looks from outside,
 * through mapper_for_layout, while the last test walks the raw tables and compares them with what
 * key_equivalents_for_layout builds from them. Layout selection outlives a test, so the fixture
 * resets it.
 */
#include "kiln_macos/keyboard.h"

#include <gtest/gtest.h>

#include <set>

#include "apple/text_input_sources.h"
#include "kiln_macos/keyboard_tables.h"

namespace kiln_macos::keyboard {
namespace {

class Keyboard : public ::testing::Test {
 protected:
  // The first test ends with the layout source still marked missing; this reset brings the US
  // layout back for whichever test runs next.
  void TearDown() override { apple::control::reset_text_input_sources(); }
};

TEST_F(Keyboard, CurrentLayoutFollowsTheSelection) {
  EXPECT_EQ(current_layout().id, "com.apple.keylayout.US");
  ASSERT_TRUE(apple::control::select_keyboard_layout("com.apple.keylayout.German"));
  EXPECT_EQ(current_layout(), (KeyboardLayoutInfo{"com.apple.keylayout.German", "German"}));
  apple::control::set_layout_source_missing(true);
  // A missing source is no error: the layout comes back as a default-constructed value, and that
  // value's id has no key map.
  EXPECT_EQ(current_layout(), KeyboardLayoutInfo{});
  EXPECT_EQ(key_equivalents_for_layout(current_layout().id), std::nullopt);
}

TEST_F(Keyboard, MapperAppliesTheLayoutsTable) {
  // Wraps the row's key in a command keystroke, maps it and keeps the key alone, so the rows say
  // nothing about modifiers.
  auto key = [](const char* id, const char* key) {
    return mapper_for_layout(id)
        ->map_key_equivalent({kiln::Modifiers::command(), key, {}}, true)
        .key;
  };
  struct Row {
    const char* name;
    const char* id;
    const char* key;
    std::string want;
  };
  // A key goes through unchanged when the layout has no table, when the id differs in case, or
  // when the table has no entry for it. Entries are for single characters: on German / becomes
  // U+00DF, but // stays as it is.
  const Row rows[] = {
      {"german slash is sharp s", "com.apple.keylayout.German", "/", "\u00DF"},
      {"german a unchanged", "com.apple.keylayout.German", "a", "a"},
      {"two characters unchanged", "com.apple.keylayout.German", "//", "//"},
      {"austrian shares the german table", "com.apple.keylayout.Austrian", "[", "\u00F6"},
      {"british hash is pound", "com.apple.keylayout.British", "#", "\u00A3"},
      {"british slash unchanged", "com.apple.keylayout.British", "/", "/"},
      {"us has no map", "com.apple.keylayout.US", "/", "/"},
      {"abc has no map", "com.apple.keylayout.ABC", "#", "#"},
      {"ids are case-sensitive", "com.apple.keylayout.german", "/", "/"},
      {"french digits", "com.apple.keylayout.Belgian", "2", "\u00E9"},
      {"hawaiian okina", "com.apple.keylayout.Hawaiian", "'", "\u02BB"},
      {"brazilian pro tilde", "com.apple.keylayout.USInternational-PC", "~", "\u02DC"},
      {"maltese backtick", "com.apple.keylayout.Maltese", "`", "\u017C"},
      {"spanish bracket", "com.apple.keylayout.Spanish", "[", "\u00F1"},
      {"swedish bracket is o umlaut", "com.apple.keylayout.Swedish", "[", "\u00F6"},
      {"swedish slash is plus", "com.apple.keylayout.Swedish-Pro", "/", "+"},
      {"finnish semicolon is a ring", "com.apple.keylayout.Finnish", ";", "\u00E5"},
      {"danish bracket is ae", "com.apple.keylayout.Danish", "[", "\u00E6"},
      {"norwegian sami bracket is o slash", "com.apple.keylayout.NorwegianSami-PC", "[", "\u00F8"},
      {"italian pro bracket is o grave", "com.apple.keylayout.Italian-Pro", "[", "\u00F2"},
      {"spanish iso bracket is n tilde", "com.apple.keylayout.Spanish-ISO", "[", "\u00F1"},
      {"portuguese bracket is c cedilla", "com.apple.keylayout.Portuguese", "[", "\u00E7"},
      {"croatian pc bracket is c caron", "com.apple.keylayout.Croatian-PC", "[", "\u010D"},
      {"french pc digits", "com.apple.keylayout.French-PC", "2", "\u00E9"},
      {"icelandic slash is o umlaut", "com.apple.keylayout.Icelandic", "/", "\u00F6"},
      {"swedish letters unchanged", "com.apple.keylayout.Swedish", "z", "z"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(key(row.id, row.key), row.want);
  }
  // A layout without a table answers null here, not a pointer to an empty map.
  EXPECT_EQ(mapper_for_layout("com.apple.keylayout.US")->key_equivalents(), nullptr);
}

TEST_F(Keyboard, TablesMatchTheirKnownCountsAndIdsAreUnique) {
  std::set<std::string_view> ids;
  std::size_t id_count = 0;
  for (const KeyTable& table : key_tables()) {
    // Taking front() relies on each table naming at least one layout.
    SCOPED_TRACE(table.layouts.front());
    std::set<char32_t> firsts;
    // The left side of a pair must be unique within its table, because a map can keep one value
    // for a key and the other pair would be lost.
    for (auto [from, to] : table.pairs) EXPECT_TRUE(firsts.insert(from).second) << "repeated key";
    for (std::string_view id : table.layouts) {
      ids.insert(id);
      ++id_count;
      auto map = key_equivalents_for_layout(id);
      // A table with no pairs marks layouts that are known but need no remapping; they give
      // nullopt, not an empty map.
      if (table.pairs.empty()) {
        EXPECT_EQ(map, std::nullopt);
      } else {
        ASSERT_TRUE(map);
        // pair_count is stated apart from the pairs, so this catches a pair added or dropped
        // without the count being updated.
        EXPECT_EQ(map->size(), table.pair_count);
      }
    }
  }
  // The set merges repeated ids while id_count does not: one id listed twice among 59 would leave
  // 58 in the set.
  EXPECT_EQ(ids.size(), id_count) << "an id in two tables";
  // Adding a layout id or a table means changing these totals too.
  EXPECT_EQ(id_count, 59u);
  EXPECT_EQ(key_tables().size(), 40u);
}

}  // namespace
}  // namespace kiln_macos::keyboard
