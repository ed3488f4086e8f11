// Derives key-equivalent tables from xkb-data through the keyboard stand-in. Three rules say
// which key of a layout stands in for a key of the US keyboard:
//  - by position: the same key and level (the ISO keys read as a Mac reads them);
//  - moved (QWERTZ and Nordic layouts): the number row and the comma and period keys by
//    position, the other punctuation keys moved onto the layout's own letters and signs;
//  - French (AZERTY layouts): the number row, brackets, quote, backslash and grave by position,
//    semicolon onto the key of the US minus, period and slash one key to the left.
// A rule is used only while it reproduces every table known in full that it is named for. Each
// other table tries its candidate sources in order; the first whose pair count is the one known
// for the table, and whose pairs are no other table's, is printed as source. Everything else is
// reported.
//
//   keytable_gen            report and source for the tables that pass
#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <span>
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

// On an ISO Mac keyboard the key beside the left shift sends the code of the ANSI grave key
// (0x32) and the key above tab sends 0x0A; the stand-in reads them the other way round.
std::uint16_t iso(std::uint16_t key) { return key == 0x32 ? 0x0A : key == 0x0A ? 0x32 : key; }

enum class Rule { kPosition, kMoved, kFrench };

struct Move {
  std::uint16_t from;
  std::uint32_t from_level;
  std::uint16_t to;
  std::uint32_t to_level;
};

std::vector<Move> moves_of(Rule rule) {
  const std::uint32_t S = kUCShiftBit;
  std::vector<Move> moves;
  auto both = [&](std::uint16_t from, std::uint16_t to) {
    for (std::uint32_t l : {0u, S}) moves.push_back({from, l, to, l});
  };
  if (rule == Rule::kPosition) {
    for (auto k : kKeys) both(k, iso(k));
    return moves;
  }
  for (std::uint16_t k : {0x12, 0x13, 0x14, 0x15, 0x17, 0x16, 0x1A, 0x1C, 0x19, 0x1D}) both(k, k);
  both(0x32, 0x0A);  // grave
  if (rule == Rule::kMoved) {
    both(0x2B, 0x2B);               // comma
    both(0x2F, 0x2F);               // period
    moves.push_back({0x2C, 0, 0x1B, 0});  // slash onto the US minus key
    moves.push_back({0x18, 0, 0x1E, S});  // equals onto the shifted right bracket key
    both(0x27, 0x18);               // quote onto the US equals key
    both(0x29, 0x21);               // semicolon onto the left bracket key
    both(0x21, 0x29);               // left bracket onto the semicolon key
    both(0x1E, 0x27);               // right bracket onto the quote key
    both(0x2A, 0x2A);               // backslash
  } else {
    for (std::uint16_t k : {0x21, 0x1E, 0x27, 0x2A}) both(k, k);
    both(0x29, 0x1B);                     // semicolon onto the US minus key
    moves.push_back({0x2F, 0, 0x2B, 0});  // period onto the comma key
    moves.push_back({0x2C, 0, 0x2F, 0});  // slash onto the period key
    moves.push_back({0x2B, S, 0x2B, S});
    moves.push_back({0x2F, S, 0x2F, S});
  }
  return moves;
}

std::vector<KeyPair> derive(Rule rule, const Typed& us, const Typed& layout) {
  std::map<char32_t, char32_t> pairs;
  for (const auto& m : moves_of(rule)) {
    auto u = us.find({m.from, m.from_level});
    auto t = layout.find({m.to, m.to_level});
    if (u == us.end() || t == layout.end()) continue;
    if (u->second < 0x21 || u->second > 0x7e || is_letter(u->second)) continue;
    if (u->second == t->second || is_letter(t->second)) continue;
    pairs.emplace(u->second, t->second);
  }
  return {pairs.begin(), pairs.end()};
}

const char* name_of(Rule rule) {
  return rule == Rule::kPosition ? "position" : rule == Rule::kMoved ? "moved" : "French";
}

struct Source {
  const char* layout;  // the first id of a table
  Rule rule;
  const char* xkb_layout;
  const char* xkb_variant;
};

using enum Rule;

// Candidates in order of preference; for a table known in full, the rule it must reproduce.
const Source kSources[] = {
    {"Irish", kPosition, "gb", "mac"},
    {"German", kMoved, "de", "mac"},
    {"French", kFrench, "fr", "mac"},
    {"Azeri", kMoved, "az", ""},
    {"Azeri", kPosition, "az", ""},
    {"Azeri", kFrench, "az", ""},
    {"Czech", kMoved, "cz", ""},
    {"Czech", kFrench, "cz", ""},
    {"Czech", kMoved, "cz", "qwerty-mac"},
    {"Czech", kPosition, "cz", ""},
    {"Danish", kMoved, "dk", "mac"},
    {"Polish", kMoved, "pl", "qwertz"},
    {"Polish", kMoved, "pl", "legacy"},
    {"Polish", kPosition, "pl", "qwertz"},
    {"Polish", kFrench, "pl", "qwertz"},
    {"Slovak", kMoved, "sk", ""},
    {"Slovak", kFrench, "sk", ""},
    {"Slovak", kPosition, "sk", ""},
    {"Faroese", kMoved, "fo", ""},
    {"Finnish", kMoved, "fi", "mac"},
    {"Italian", kMoved, "it", "mac"},
    {"Italian", kFrench, "it", "mac"},
    {"Italian", kPosition, "it", "mac"},
    {"Italian", kMoved, "it", ""},
    {"Italian", kFrench, "it", ""},
    {"Italian", kPosition, "it", ""},
    {"Sami-PC", kMoved, "no", "smi"},
    {"Sami-PC", kPosition, "no", "smi"},
    {"Sami-PC", kMoved, "se", "smi"},
    {"Sami-PC", kPosition, "se", "smi"},
    {"Sami-PC", kPosition, "fi", "smi"},
    {"Turkish", kMoved, "tr", "f"},
    {"Turkish", kPosition, "tr", "f"},
    {"Turkish", kFrench, "tr", "f"},
    {"Turkmen", kMoved, "tm", ""},
    {"Turkmen", kPosition, "tm", ""},
    {"Albanian", kMoved, "al", ""},
    {"Albanian", kPosition, "al", ""},
    {"Croatian", kMoved, "hr", ""},
    {"Croatian", kMoved, "hr", "us"},
    {"Croatian", kPosition, "hr", ""},
    {"French-PC", kFrench, "fr", ""},
    {"French-PC", kPosition, "fr", ""},
    {"Hungarian", kMoved, "hu", ""},
    {"Hungarian", kMoved, "hu", "qwerty"},
    {"Hungarian", kPosition, "hu", ""},
    {"Icelandic", kMoved, "is", "mac"},
    {"Norwegian", kMoved, "no", "mac"},
    {"Norwegian", kMoved, "no", ""},
    {"Norwegian", kPosition, "no", "mac"},
    {"Lithuanian", kMoved, "lt", ""},
    {"Lithuanian", kMoved, "lt", "std"},
    {"Lithuanian", kMoved, "lt", "ibm"},
    {"Lithuanian", kPosition, "lt", ""},
    {"Lithuanian", kPosition, "lt", "std"},
    {"Portuguese", kMoved, "pt", "mac"},
    {"Croatian-PC", kMoved, "hr", ""},
    {"Italian-Pro", kMoved, "it", ""},
    {"Spanish-ISO", kMoved, "es", ""},
    {"SwissFrench", kMoved, "ch", "fr_mac"},
    {"SwissFrench", kMoved, "ch", "fr"},
    {"SwissFrench", kPosition, "ch", "fr_mac"},
    {"SwissGerman", kMoved, "ch", "de_mac"},
    {"SwissGerman", kMoved, "ch", "de"},
    {"SwissGerman", kPosition, "ch", "de_mac"},
    {"Canadian-CSA", kMoved, "ca", "multix"},
    {"Canadian-CSA", kPosition, "ca", "multix"},
    {"Canadian-CSA", kMoved, "ca", ""},
    {"Canadian-CSA", kPosition, "ca", ""},
    {"LatinAmerican", kMoved, "latam", ""},
    {"FinnishSami-PC", kMoved, "fi", "smi"},
    {"Brazilian-ABNT2", kMoved, "br", ""},
    {"Brazilian-ABNT2", kPosition, "br", ""},
    {"FinnishExtended", kMoved, "fi", "classic"},
    {"NorwegianSami-PC", kMoved, "no", "smi"},
    {"Turkish-Standard", kMoved, "tr", ""},
    {"Turkish-Standard", kFrench, "tr", ""},
    {"Turkish-Standard", kPosition, "tr", ""},
    {"NorwegianExtended", kMoved, "no", ""},
    {"NorwegianExtended", kPosition, "no", ""},
    {"Turkish-QWERTY-PC", kMoved, "tr", ""},
    {"Turkish-QWERTY-PC", kPosition, "tr", ""},
    {"Turkish-QWERTY-PC", kMoved, "tr", "alt"},
};

}  // namespace

int main() {
  auto us = typed_on("com.apple.keylayout.US");
  if (!us) {
    std::fprintf(stderr, "no US layout\n");
    return 1;
  }
  const std::string prefix = "com.apple.keylayout.";
  bool rules_hold = true;
  int n = 0;
  auto typed_for = [&](const Source& src) {
    std::string gen_id = "gen." + std::to_string(n++);
    control::add_keyboard_layout({gen_id, src.layout, src.xkb_layout, src.xkb_variant});
    return typed_on(gen_id);
  };
  std::vector<std::pair<const kiln_macos::keyboard::KeyTable*, std::vector<KeyPair>>> derived;
  auto sorted = [](std::span<const KeyPair> pairs) {
    std::vector<KeyPair> out(pairs.begin(), pairs.end());
    std::sort(out.begin(), out.end());
    return out;
  };
  for (const auto& table : kiln_macos::keyboard::key_tables()) {
    std::string first(table.layouts.front().substr(prefix.size()));
    const std::vector<KeyPair> known = sorted(table.pairs);
    bool reproduced = false;
    for (const auto& src : kSources) {
      if (first != src.layout) continue;
      auto typed = typed_for(src);
      if (!typed) {
        std::printf("%-18s %s(%s): layout not available\n", first.c_str(), src.xkb_layout,
                    src.xkb_variant);
        continue;
      }
      auto pairs = derive(src.rule, *us, *typed);
      if (!known.empty()) {
        reproduced = pairs == known;
        std::printf("%-18s in the source %zu, %s %s(%s) %zu: %s\n", first.c_str(), known.size(),
                    name_of(src.rule), src.xkb_layout, src.xkb_variant, pairs.size(),
                    reproduced ? "reproduced" : "not reproduced");
        if (reproduced) break;
        continue;
      }
      const bool fits = pairs.size() == table.pair_count;
      std::printf("%-18s wanted %zu, %s %s(%s) %zu%s\n", first.c_str(), table.pair_count,
                  name_of(src.rule), src.xkb_layout, src.xkb_variant, pairs.size(),
                  fits ? ": taken" : "");
      if (!fits) continue;
      // Tables are distinct: one equal to another table says the source is not the layout's.
      const kiln_macos::keyboard::KeyTable* twin = nullptr;
      for (const auto& other : kiln_macos::keyboard::key_tables()) {
        if (&other != &table && !other.pairs.empty() && sorted(other.pairs) == pairs) twin = &other;
      }
      for (const auto& [other, other_pairs] : derived) {
        if (other_pairs == pairs) twin = other;
      }
      if (twin) {
        std::printf("%-18s   but equals the table of %s: not taken\n", first.c_str(),
                    std::string(twin->layouts.front()).c_str());
        continue;
      }
      derived.emplace_back(&table, std::move(pairs));
      break;
    }
    // A table in the source that some source names must come out of it again.
    bool named = false;
    for (const auto& src : kSources) named = named || first == src.layout;
    if (!known.empty() && named && !reproduced) rules_hold = false;
  }
  if (!rules_hold) {
    std::printf("\nA rule does not reproduce its known table; no table is derived.\n");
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
