/*
 * Runs a table of texts through parse_call_link and compares each whole result: the room's id for
 * a well-formed call link, nullopt for a refused one.
 */
#include "fenla_desktop/store/call_link.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace fenla_desktop {
namespace {

TEST(CallLink, FindsTheRoomOrRefusesTheText) {
  // 64 characters is the longest room accepted; one more refuses the link instead of cutting it
  // short.
  const std::string a64(64, 'a');
  struct Row {
    const char* name;
    std::string url;
    std::optional<std::string> room;
  };
  // The room ends at the first slash, question mark or hash, so "r-1.x_Y?z#w" gives "r-1.x_Y".
  // Scheme and verb must match in lower case.
  const Row rows[] = {
      {"64 characters, the most", "fenla://join/" + a64, a64},
      {"every allowed character", "fenla://join/Az09-._", "Az09-._"},
      {"open, with a query and a fragment after", "fenla://open/r-1.x_Y?z#w", "r-1.x_Y"},
      {"former scheme, a further path segment", "larkmoot://join/abc/more", "abc"},
      {"a fragment right after the room", "fenla://join/abc#x", "abc"},
      {"65 characters", "fenla://join/" + a64 + "a", std::nullopt},
      {"upper-case scheme", "FENLA://join/a", std::nullopt},
      {"verb without its slash", "fenla://joinabc", std::nullopt},
      {"verb alone", "fenla://join", std::nullopt},
      {"another verb", "fenla://call/a", std::nullopt},
      {"upper-case verb", "fenla://Join/a", std::nullopt},
      {"a space in the room", "fenla://join/a b", std::nullopt},
      {"a non-ASCII letter in the room", "fenla://join/\xC3\xA9", std::nullopt},
      {"empty room", "fenla://join/", std::nullopt},
      {"empty room before a query", "fenla://join/?a", std::nullopt},
      {"no ://", "fenla:join/a", std::nullopt},
      {"another scheme", "https://join/a", std::nullopt},
      {"scheme with a prefix", "xfenla://join/a", std::nullopt},
      {"empty text", "", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Compares optionals, so an empty room must come back as nullopt, not as an empty string.
    EXPECT_EQ(parse_call_link(row.url), row.room);
  }
}

}  // namespace
}  // namespace fenla_desktop
