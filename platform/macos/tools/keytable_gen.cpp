// Derives key-equivalent tables from xkb-data through the keyboard stand-in: for every key and
// for the plain and shifted level, the US character pairs with the layout's character on the same
// key when they differ and the layout's is no letter. The rule is first checked against the tables
// known in full; only when it reproduces every one of them exactly, and a derived table has the
// pair count known for it, is that table printed as source. Everything else is reported.
//
//   keytable_gen            report and source for the tables that pass
#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apple/text_input_sources.h"
#include "kiln_macos/events.h"
#include "kiln_macos/keyboard_tables.h"
#include "kiln_macos/unicode.h"

namespace {

using namespace apple;
using kiln_macos::keyboard::KeyPair;

// The keys that type characters on a Mac keyboard (ANSI and the ISO section key), without
// return, tab and space.
const std::uint16_t kKeys[] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F,
    0x20, 0x21, 0x22, 0x23, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F, 0x32};

// The one character the current layout types, a dead key's accent included.
std::optional<char32_t> type(std::uint16_t key, std::uint32_t mods) {
  std::string text = kiln_macos::events::translate_key_code(key, mods);
  auto c = kiln_macos::unicode::first_scalar(text);
  if (!c || kiln::encode_utf8(*c) != text) return std::nullopt;
  return c;
}

using Typed = std::map<std::pair<std::uint16_t, std::uint32_t>, char32_t>;

std::optional<Typed> typed_on(const std::string& id) {
  if (!control::select_keyboard_layout(id)) return std::nullopt;
  Typed out;
  for (auto key : kKeys) {
    for (std::uint32_t mods : {0u, std::uint32_t(kUCShiftBit)}) {
      if (auto c = type(key, mods)) out[{key, mods}] = *c;
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

bool is_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::vector<KeyPair> derive(const Typed& us, const Typed& layout) {
  std::map<char32_t, char32_t> pairs;
  for (const auto& [slot, u] : us) {
    if (u < 0x21 || u > 0x7e || is_letter(u)) continue;
    auto it = layout.find(slot);
    if (it == layout.end() || it->second == u || is_letter(it->second)) continue;
    pairs.emplace(u, it->second);
  }
  return {pairs.begin(), pairs.end()};
}

std::string show(char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", unsigned(c));
  return buf;
}

struct Source {
  const char* layout;  // the first id of a table
  const char* xkb_layout;
  const char* xkb_variant;
};

const Source kSources[] = {
    {"Azeri", "az", ""},
    {"Czech", "cz", ""},
    {"Irish", "gb", "mac"},
    {"Danish", "dk", "mac"},
    {"French", "fr", "mac"},
    {"German", "de", "mac"},
    {"Polish", "pl", ""},
    {"Slovak", "sk", ""},
    {"Faroese", "fo", ""},
    {"Finnish", "fi", "mac"},
    {"Italian", "it", "mac"},
    {"Maltese", "mt", "us"},
    {"Sami-PC", "no", "smi"},
    {"Spanish", "es", "mac"},
    {"Turkish", "tr", "f"},
    {"Turkmen", "tm", ""},
    {"Albanian", "al", ""},
    {"Croatian", "hr", ""},
    {"Hawaiian", "us", "haw"},
    {"French-PC", "fr", ""},
    {"Hungarian", "hu", ""},
    {"Icelandic", "is", "mac"},
    {"Norwegian", "no", "mac"},
    {"Lithuanian", "lt", ""},
    {"Portuguese", "pt", "mac"},
    {"Croatian-PC", "hr", ""},
    {"Italian-Pro", "it", ""},
    {"Spanish-ISO", "es", ""},
    {"SwissFrench", "ch", "fr_mac"},
    {"SwissGerman", "ch", "de_mac"},
    {"Canadian-CSA", "ca", "multix"},
    {"Brazilian-Pro", "us", "intl"},
    {"LatinAmerican", "latam", ""},
    {"FinnishSami-PC", "fi", "smi"},
    {"Brazilian-ABNT2", "br", ""},
    {"FinnishExtended", "fi", "classic"},
    {"NorwegianSami-PC", "no", "smi"},
    {"Turkish-Standard", "tr", ""},
    {"NorwegianExtended", "no", ""},
    {"Turkish-QWERTY-PC", "tr", ""},
};

}  // namespace

int main() {
  auto us = typed_on("com.apple.keylayout.US");
  if (!us) {
    std::fprintf(stderr, "no US layout\n");
    return 1;
  }
  const std::string prefix = "com.apple.keylayout.";
  bool rule_holds = true;
  std::vector<std::pair<const kiln_macos::keyboard::KeyTable*, std::vector<KeyPair>>> derived;
  for (const auto& table : kiln_macos::keyboard::key_tables()) {
    std::string first(table.layouts.front().substr(prefix.size()));
    const Source* src = nullptr;
    for (const auto& s : kSources) {
      if (first == s.layout) src = &s;
    }
    std::string gen_id = "gen." + first;
    control::add_keyboard_layout({gen_id, first, src->xkb_layout, src->xkb_variant});
    auto typed = typed_on(gen_id);
    if (!typed) {
      std::printf("%-18s %s(%s): layout not available\n", first.c_str(), src->xkb_layout,
                  src->xkb_variant);
      if (!table.pairs.empty()) rule_holds = false;
      continue;
    }
    auto pairs = derive(*us, *typed);
    if (!table.pairs.empty()) {
      std::vector<KeyPair> known(table.pairs.begin(), table.pairs.end());
      std::sort(known.begin(), known.end());
      std::size_t same = 0;
      for (const auto& p : pairs) same += std::binary_search(known.begin(), known.end(), p);
      bool exact = pairs == known;
      rule_holds = rule_holds && exact;
      std::printf("%-18s known %zu, derived %zu, in common %zu: %s\n", first.c_str(), known.size(),
                  pairs.size(), same, exact ? "reproduced" : "NOT reproduced");
      if (!exact) {
        for (const auto& p : known) {
          if (!std::binary_search(pairs.begin(), pairs.end(), p)) {
            std::printf("    missing %s -> %s\n", show(p.first).c_str(), show(p.second).c_str());
          }
        }
        for (const auto& p : pairs) {
          if (!std::binary_search(known.begin(), known.end(), p)) {
            std::printf("    extra   %s -> %s\n", show(p.first).c_str(), show(p.second).c_str());
          }
        }
      }
      continue;
    }
    bool count_ok = pairs.size() == table.pair_count;
    std::printf("%-18s wanted %zu, derived %zu\n", first.c_str(), table.pair_count, pairs.size());
    if (count_ok) derived.emplace_back(&table, std::move(pairs));
  }
  if (!rule_holds) {
    std::printf("\nThe rule does not reproduce the known tables; no table is derived.\n");
    return 2;
  }
  for (const auto& [table, pairs] : derived) {
    std::printf("// %s\n", std::string(table->layouts.front()).c_str());
    for (const auto& p : pairs)
      std::printf("{U'\\x%04X', U'\\x%04X'}, ", unsigned(p.first), unsigned(p.second));
    std::printf("\n");
  }
  return 0;
}
