// The key-equivalent tables. Those not known in full are printed by tools/keytable_gen.cpp
// from xkb-data, by the rule that reproduces the German or the French table for the layouts of
// its kind, and only where the printed table has the pair count known for it.
#include "kiln_macos/keyboard_tables.h"

namespace kiln_macos::keyboard {
namespace {

// An id array names the layouts that share one row of key_tables(). Ids are compared in full, so a
// variant such as Czech-QWERTY has to be listed beside Czech.
constexpr std::string_view kAzeriIds[] = {"com.apple.keylayout.Azeri"};
constexpr std::string_view kCzechIds[] = {"com.apple.keylayout.Czech",
                                          "com.apple.keylayout.Czech-QWERTY"};
constexpr std::string_view kIrishIds[] = {"com.apple.keylayout.Irish", "com.apple.keylayout.Welsh",
                                          "com.apple.keylayout.British",
                                          "com.apple.keylayout.IrishExtended"};
// A pair holds the US character first and the layout's character second; they become key and value
// of the map. Here a shortcut on '#' moves to the pound sign, which Shift+3 types on a British
// keyboard.
constexpr KeyPair kIrishPairs[] = {{U'#', U'\x00A3'}};
constexpr std::string_view kDanishIds[] = {"com.apple.keylayout.Danish"};
// Targets are often sources as well: '(' gives ')', ')' gives '=', and '=' gives '^'. A map must
// therefore be applied once per character; looking up a result again would turn '(' into '='.
constexpr KeyPair kDanishPairs[] = {
    {U'"', U'`'},   {U'$', U'\x00A4'}, {U'&', U'/'}, {U'\'', U'\x00B4'}, {U'(', U')'},
    {U')', U'='},   {U'*', U'('},      {U'/', U'+'}, {U':', U'\x00C5'},  {U';', U'\x00E5'},
    {U'<', U';'},   {U'=', U'^'},      {U'>', U':'}, {U'@', U'"'},       {U'[', U'\x00E6'},
    {U'\\', U'\''}, {U']', U'\x00F8'}, {U'^', U'&'}, {U'`', U'<'},       {U'{', U'\x00C6'},
    {U'|', U'*'},   {U'}', U'\x00D8'}, {U'~', U'>'}};
constexpr std::string_view kFrenchIds[] = {
    "com.apple.keylayout.French", "com.apple.keylayout.Belgian", "com.apple.keylayout.ABC-AZERTY",
    "com.apple.keylayout.French-numerical"};
// The digit row is turned over, since an AZERTY keyboard types digits with shift. The US '1'
// becomes '&' and '!' becomes '1', so a shortcut on either stays on the same physical key. Both
// halves are needed: without the '!' pair, '1' would have a new place but '!' would not.
constexpr KeyPair kFrenchPairs[] = {
    {U'!', U'1'},      {U'"', U'%'},      {U'#', U'3'},       {U'$', U'4'},      {U'%', U'5'},
    {U'&', U'7'},      {U'(', U'9'},      {U')', U'0'},       {U'*', U'8'},      {U'.', U';'},
    {U'/', U':'},      {U'0', U'\x00E0'}, {U'1', U'&'},       {U'2', U'\x00E9'}, {U'3', U'"'},
    {U'4', U'\''},     {U'5', U'('},      {U'6', U'\x00A7'},  {U'7', U'\x00E8'}, {U'8', U'!'},
    {U'9', U'\x00E7'}, {U':', U'\x00B0'}, {U';', U')'},       {U'<', U'.'},      {U'>', U'/'},
    {U'@', U'2'},      {U'[', U'^'},      {U'\'', U'\x00F9'}, {U'\\', U'`'},     {U']', U'$'},
    {U'^', U'6'},      {U'`', U'<'},      {U'{', U'\x00A8'},  {U'|', U'\x00A3'}, {U'}', U'*'},
    {U'~', U'>'}};
constexpr std::string_view kGermanIds[] = {
    "com.apple.keylayout.German", "com.apple.keylayout.Austrian", "com.apple.keylayout.ABC-QWERTZ",
    "com.apple.keylayout.German-DIN-2137"};
// Many pairs follow the key's position: Shift+7 types '&' on a US keyboard and '/' on a German
// one, so '&' maps to '/'. The brackets go to letters, '[' to ö and '{' to Ö. The capital fits
// keystroke_from_event, which reports Shift+ö as "Ö" with shift cleared, so '{' needs a target of
// its own.
constexpr KeyPair kGermanPairs[] = {
    {U'"', U'`'},  {U'#', U'\x00A7'}, {U'&', U'/'},      {U'(', U')'},      {U')', U'='},
    {U'*', U'('},  {U'/', U'\x00DF'}, {U':', U'\x00DC'}, {U';', U'\x00FC'}, {U'<', U';'},
    {U'=', U'*'},  {U'>', U':'},      {U'@', U'"'},      {U'[', U'\x00F6'}, {U'\'', U'\x00B4'},
    {U'\\', U'#'}, {U']', U'\x00E4'}, {U'^', U'&'},      {U'`', U'<'},      {U'{', U'\x00D6'},
    {U'|', U'\''}, {U'}', U'\x00C4'}, {U'~', U'>'}};
// No pair array follows, because the row for these ids has an empty list.
// key_equivalents_for_layout then finds the id but returns nullopt, as it does for an id that is
// not listed.
constexpr std::string_view kPolishIds[] = {"com.apple.keylayout.Polish"};
constexpr std::string_view kSlovakIds[] = {"com.apple.keylayout.Slovak",
                                           "com.apple.keylayout.Slovak-QWERTY"};
constexpr std::string_view kFaroeseIds[] = {"com.apple.keylayout.Faroese"};
// Equal to the Danish pairs except for '=', which goes to U+00D0 here and to '^' there.
constexpr KeyPair kFaroesePairs[] = {
    {U'"', U'`'},   {U'$', U'\x00A4'}, {U'&', U'/'}, {U'\'', U'\x00B4'}, {U'(', U')'},
    {U')', U'='},   {U'*', U'('},      {U'/', U'+'}, {U':', U'\x00C5'},  {U';', U'\x00E5'},
    {U'<', U';'},   {U'=', U'\x00D0'}, {U'>', U':'}, {U'@', U'"'},       {U'[', U'\x00E6'},
    {U'\\', U'\''}, {U']', U'\x00F8'}, {U'^', U'&'}, {U'`', U'<'},       {U'{', U'\x00C6'},
    {U'|', U'*'},   {U'}', U'\x00D8'}, {U'~', U'>'}};
constexpr std::string_view kFinnishIds[] = {"com.apple.keylayout.Finnish",
                                            "com.apple.keylayout.Swedish",
                                            "com.apple.keylayout.Swedish-Pro"};
// Differs from the Danish pairs in the four brackets alone: '[' and ']' give ö and ä in place of æ
// and ø, and '{' and '}' give their capitals.
constexpr KeyPair kFinnishPairs[] = {
    {U'"', U'`'},   {U'$', U'\x00A4'}, {U'&', U'/'}, {U'\'', U'\x00B4'}, {U'(', U')'},
    {U')', U'='},   {U'*', U'('},      {U'/', U'+'}, {U':', U'\x00C5'},  {U';', U'\x00E5'},
    {U'<', U';'},   {U'=', U'^'},      {U'>', U':'}, {U'@', U'"'},       {U'[', U'\x00F6'},
    {U'\\', U'\''}, {U']', U'\x00E4'}, {U'^', U'&'}, {U'`', U'<'},       {U'{', U'\x00D6'},
    {U'|', U'*'},   {U'}', U'\x00C4'}, {U'~', U'>'}};
// Italian and Italian-Pro are separate ids with separate rows. This one has no pairs, so it gets
// no map, while Italian-Pro does.
constexpr std::string_view kItalianIds[] = {"com.apple.keylayout.Italian"};
constexpr std::string_view kMalteseIds[] = {"com.apple.keylayout.Maltese"};
// Three keys carry letters in both cases: '[' and '{' give ġ and Ġ, ']' and '}' give ħ and Ħ, '`'
// and '~' give ż and Ż. Each capital is listed because the lookup is by exact character and does
// not derive one case from the other.
constexpr KeyPair kMaltesePairs[] = {{U'#', U'\x00A3'}, {U'[', U'\x0121'}, {U']', U'\x0127'},
                                     {U'`', U'\x017C'}, {U'{', U'\x0120'}, {U'}', U'\x0126'},
                                     {U'~', U'\x017B'}};
constexpr std::string_view kSamiPCIds[] = {"com.apple.keylayout.Sami-PC",
                                           "com.apple.keylayout.NorthernSami"};
constexpr std::string_view kSpanishIds[] = {"com.apple.keylayout.Spanish"};
// Punctuation moves in a chain: '/' goes to '.', and '.' goes to ç. Dropping the second pair would
// leave '.' without an entry while '/' also arrives there, so two shortcuts could meet on one key.
constexpr KeyPair kSpanishPairs[] = {
    {U'!', U'\x00A1'}, {U'"', U'\x00A8'}, {U'.', U'\x00E7'}, {U'/', U'.'}, {U':', U'\x00BA'},
    {U';', U'\x00B4'}, {U'<', U'\x00BF'}, {U'>', U'\x00C7'}, {U'@', U'!'}, {U'[', U'\x00F1'},
    {U'\'', U'`'},     {U'\\', U'\''},    {U']', U';'},      {U'^', U'/'}, {U'`', U'<'},
    {U'{', U'\x00D1'}, {U'|', U'"'},      {U'}', U':'},      {U'~', U'>'}};
constexpr std::string_view kTurkishIds[] = {"com.apple.keylayout.Turkish"};
constexpr std::string_view kTurkmenIds[] = {"com.apple.keylayout.Turkmen"};
constexpr std::string_view kAlbanianIds[] = {"com.apple.keylayout.Albanian"};
// These three ids share a row without pairs; Croatian-PC has its own row and a full list.
constexpr std::string_view kCroatianIds[] = {"com.apple.keylayout.Croatian",
                                             "com.apple.keylayout.Slovenian",
                                             "com.apple.keylayout.Serbian-Latin"};
constexpr std::string_view kHawaiianIds[] = {"com.apple.keylayout.Hawaiian"};
// The apostrophe moves to U+02BB, the ʻokina, a different character from the ASCII quote although
// the two look alike.
constexpr KeyPair kHawaiianPairs[] = {{U'\'', U'\x02BB'}};
constexpr std::string_view kFrenchPCIds[] = {"com.apple.keylayout.French-PC"};
// Not a copy of the French pairs. This list also moves ',', '-', '?' and '_', and has no entry for
// ':' or ';'. Some shared sources differ as well: '6' gives '-' here and the section sign there.
constexpr KeyPair kFrenchPCPairs[] = {
    {U'!', U'1'},      {U'"', U'%'},       {U'#', U'3'},      {U'$', U'4'},      {U'%', U'5'},
    {U'&', U'7'},      {U'\'', U'\x00F9'}, {U'(', U'9'},      {U')', U'0'},      {U'*', U'8'},
    {U',', U';'},      {U'-', U')'},       {U'.', U':'},      {U'/', U'!'},      {U'0', U'\x00E0'},
    {U'1', U'&'},      {U'2', U'\x00E9'},  {U'3', U'"'},      {U'4', U'\''},     {U'5', U'('},
    {U'6', U'-'},      {U'7', U'\x00E8'},  {U'8', U'_'},      {U'9', U'\x00E7'}, {U'<', U'.'},
    {U'>', U'/'},      {U'?', U'\x00A7'},  {U'@', U'2'},      {U'[', U'^'},      {U'\\', U'*'},
    {U']', U'$'},      {U'^', U'6'},       {U'_', U'\x00B0'}, {U'`', U'<'},      {U'{', U'\x00A8'},
    {U'|', U'\x00B5'}, {U'}', U'\x00A3'},  {U'~', U'>'}};
constexpr std::string_view kHungarianIds[] = {"com.apple.keylayout.Hungarian",
                                              "com.apple.keylayout.Hungarian-QWERTY"};
constexpr std::string_view kIcelandicIds[] = {"com.apple.keylayout.Icelandic"};
// Both ']' and '}' lead to U+00B4, so two US characters share one target and the map cannot be
// reversed without loss.
constexpr KeyPair kIcelandicPairs[] = {
    {U'"', U'_'},      {U'&', U'/'},      {U'\'', U'-'},     {U'(', U')'},      {U')', U'='},
    {U'*', U'('},      {U'/', U'\x00F6'}, {U':', U'\x00D0'}, {U';', U'\x00F0'}, {U'<', U';'},
    {U'=', U'?'},      {U'>', U':'},      {U'@', U'"'},      {U'[', U'\x00E6'}, {U'\\', U'+'},
    {U']', U'\x00B4'}, {U'^', U'&'},      {U'`', U'<'},      {U'{', U'\x00C6'}, {U'|', U'*'},
    {U'}', U'\x00B4'}, {U'~', U'>'}};
constexpr std::string_view kNorwegianIds[] = {"com.apple.keylayout.Norwegian"};
constexpr std::string_view kLithuanianIds[] = {"com.apple.keylayout.Lithuanian"};
constexpr std::string_view kPortugueseIds[] = {"com.apple.keylayout.Portuguese"};
// The backslash and '|' have no pair here, which the count of 20 in key_tables() takes into
// account.
constexpr KeyPair kPortuguesePairs[] = {
    {U'"', U'*'}, {U'&', U'/'},  {U'\'', U'+'},     {U'(', U')'},      {U')', U'='},
    {U'*', U'('}, {U'/', U'\''}, {U':', U'\x00AA'}, {U';', U'\x00BA'}, {U'<', U';'},
    {U'=', U'`'}, {U'>', U':'},  {U'@', U'"'},      {U'[', U'\x00E7'}, {U']', U'~'},
    {U'^', U'&'}, {U'`', U'<'},  {U'{', U'\x00C7'}, {U'}', U'^'},      {U'~', U'>'}};
constexpr std::string_view kCroatianPCIds[] = {"com.apple.keylayout.Croatian-PC"};
// Four letters come in both cases, č, ć, š and ž, each from an unshifted and a shifted US key. Đ
// appears only as a capital, as the target of '='.
constexpr KeyPair kCroatianPCPairs[] = {
    {U'"', U'*'},      {U'&', U'/'},  {U'\'', U'+'},     {U'(', U')'},      {U')', U'='},
    {U'*', U'('},      {U'/', U'\''}, {U':', U'\x0160'}, {U';', U'\x0161'}, {U'<', U';'},
    {U'=', U'\x0110'}, {U'>', U':'},  {U'@', U'"'},      {U'[', U'\x010D'}, {U'\\', U'\x017E'},
    {U']', U'\x0107'}, {U'^', U'&'},  {U'`', U'<'},      {U'{', U'\x010C'}, {U'|', U'\x017D'},
    {U'}', U'\x0106'}, {U'~', U'>'}};
constexpr std::string_view kItalianProIds[] = {"com.apple.keylayout.Italian-Pro"};
// A shifted target need not be the capital of the unshifted one: '[' gives ò but '{' gives ç, and
// ';' gives è but ':' gives é. On an Italian keyboard those are the two characters of one key, so
// the pairs cannot be filled in by changing case.
constexpr KeyPair kItalianProPairs[] = {
    {U'"', U'^'},       {U'#', U'\x00A3'}, {U'&', U'/'},  {U'\'', U'\x00EC'}, {U'(', U')'},
    {U')', U'='},       {U'*', U'('},      {U'/', U'\''}, {U':', U'\x00E9'},  {U';', U'\x00E8'},
    {U'<', U';'},       {U'=', U'*'},      {U'>', U':'},  {U'@', U'"'},       {U'[', U'\x00F2'},
    {U'\\', U'\x00F9'}, {U']', U'\x00E0'}, {U'^', U'&'},  {U'`', U'<'},       {U'{', U'\x00E7'},
    {U'|', U'\x00A7'},  {U'}', U'\x00B0'}, {U'~', U'>'}};
constexpr std::string_view kSpanishISOIds[] = {"com.apple.keylayout.Spanish-ISO"};
// Here '[' and '{' are the two cases of ñ and the backslash and '|' those of ç, while ']' and '}'
// lead to the acute accent and the diaeresis.
constexpr KeyPair kSpanishISOPairs[] = {
    {U'"', U'\x00BF'},  {U'#', U'\x00B7'}, {U'&', U'/'},  {U'\'', U'\x00A1'}, {U'(', U')'},
    {U')', U'='},       {U'*', U'('},      {U'/', U'\''}, {U':', U'^'},       {U';', U'`'},
    {U'<', U';'},       {U'=', U'*'},      {U'>', U':'},  {U'@', U'"'},       {U'[', U'\x00F1'},
    {U'\\', U'\x00E7'}, {U']', U'\x00B4'}, {U'^', U'&'},  {U'`', U'<'},       {U'{', U'\x00D1'},
    {U'|', U'\x00C7'},  {U'}', U'\x00A8'}, {U'~', U'>'}};
constexpr std::string_view kSwissFrenchIds[] = {"com.apple.keylayout.SwissFrench"};
constexpr std::string_view kSwissGermanIds[] = {"com.apple.keylayout.SwissGerman"};
constexpr std::string_view kCanadianCSAIds[] = {"com.apple.keylayout.Canadian-CSA"};
constexpr std::string_view kBrazilianProIds[] = {"com.apple.keylayout.Brazilian-Pro",
                                                 "com.apple.keylayout.USInternational-PC"};
// The targets are U+02C6 and U+02DC, not the ASCII '^' and '~' they resemble. Replacing them with
// the ASCII forms would map each character to itself.
constexpr KeyPair kBrazilianProPairs[] = {{U'^', U'\x02C6'}, {U'~', U'\x02DC'}};
constexpr std::string_view kLatinAmericanIds[] = {"com.apple.keylayout.LatinAmerican"};
// Brackets are sources and targets at once: the backslash gives '}', '}' gives '[', and '[' gives
// ñ. A single lookup is what keeps the backslash at '}'.
constexpr KeyPair kLatinAmericanPairs[] = {
    {U'"', U'\x00A1'}, {U'&', U'/'},  {U'\'', U'\x00BF'}, {U'(', U')'},      {U')', U'='},
    {U'*', U'('},      {U'/', U'\''}, {U':', U'\x00A8'},  {U';', U'\x00B4'}, {U'<', U';'},
    {U'=', U'*'},      {U'>', U':'},  {U'@', U'"'},       {U'[', U'\x00F1'}, {U'\\', U'}'},
    {U']', U'{'},      {U'^', U'&'},  {U'`', U'<'},       {U'{', U'\x00D1'}, {U'|', U']'},
    {U'}', U'['},      {U'~', U'>'}};
constexpr std::string_view kFinnishSamiPCIds[] = {"com.apple.keylayout.FinnishSami-PC",
                                                  "com.apple.keylayout.SwedishSami-PC"};
// Unlike the Finnish pairs, these send '`' and '~' to ž and Ž and the backslash and '|' to đ and
// Đ. The apostrophe takes the backslash as its target.
constexpr KeyPair kFinnishSamiPCPairs[] = {
    {U'"', U'`'},      {U'&', U'/'},     {U'\'', U'\\'},    {U'(', U')'},      {U')', U'='},
    {U'*', U'('},      {U'/', U'+'},     {U':', U'\x00C5'}, {U';', U'\x00E5'}, {U'<', U';'},
    {U'=', U'\x014A'}, {U'>', U':'},     {U'@', U'"'},      {U'[', U'\x00F6'}, {U'\\', U'\x0111'},
    {U']', U'\x00E4'}, {U'^', U'&'},     {U'`', U'\x017E'}, {U'{', U'\x00D6'}, {U'|', U'\x0110'},
    {U'}', U'\x00C4'}, {U'~', U'\x017D'}};
constexpr std::string_view kBrazilianABNT2Ids[] = {"com.apple.keylayout.Brazilian-ABNT2"};
constexpr std::string_view kFinnishExtendedIds[] = {"com.apple.keylayout.FinnishExtended"};
constexpr std::string_view kNorwegianSamiPCIds[] = {"com.apple.keylayout.NorwegianSami-PC"};
// Matches the Finnish Sami pairs except in the brackets, which lead to ø, æ and their capitals
// instead of ö, ä and theirs.
constexpr KeyPair kNorwegianSamiPCPairs[] = {
    {U'"', U'`'},      {U'&', U'/'},     {U'\'', U'\\'},    {U'(', U')'},      {U')', U'='},
    {U'*', U'('},      {U'/', U'+'},     {U':', U'\x00C5'}, {U';', U'\x00E5'}, {U'<', U';'},
    {U'=', U'\x014A'}, {U'>', U':'},     {U'@', U'"'},      {U'[', U'\x00F8'}, {U'\\', U'\x0111'},
    {U']', U'\x00E6'}, {U'^', U'&'},     {U'`', U'\x017E'}, {U'{', U'\x00D8'}, {U'|', U'\x0110'},
    {U'}', U'\x00C6'}, {U'~', U'\x017D'}};
constexpr std::string_view kTurkishStandardIds[] = {"com.apple.keylayout.Turkish-Standard"};
constexpr std::string_view kNorwegianExtendedIds[] = {"com.apple.keylayout.NorwegianExtended"};
constexpr std::string_view kTurkishQWERTYPCIds[] = {"com.apple.keylayout.Turkish-QWERTY-PC"};

}  // namespace

// A row gives the ids, the expected number of pairs and the pairs. The number is written by hand
// and not taken from the array, so it works as a check: remove one Danish pair and 22 no longer
// equals 23, which makes key_equivalents_for_layout return nullopt for the whole layout. Change
// both together. Lookup stops at the first row that lists an id, so an id belongs in one row.
std::span<const KeyTable> key_tables() {
  static const KeyTable tables[] = {
      {kAzeriIds, 17, {}},
      {kCzechIds, 35, {}},
      {kIrishIds, 1, kIrishPairs},
      {kDanishIds, 23, kDanishPairs},
      {kFrenchIds, 36, kFrenchPairs},
      {kGermanIds, 23, kGermanPairs},
      {kPolishIds, 31, {}},
      {kSlovakIds, 35, {}},
      {kFaroeseIds, 23, kFaroesePairs},
      {kFinnishIds, 23, kFinnishPairs},
      {kItalianIds, 37, {}},
      {kMalteseIds, 7, kMaltesePairs},
      {kSamiPCIds, 28, {}},
      {kSpanishIds, 19, kSpanishPairs},
      {kTurkishIds, 27, {}},
      {kTurkmenIds, 17, {}},
      {kAlbanianIds, 11, {}},
      {kCroatianIds, 21, {}},
      {kHawaiianIds, 1, kHawaiianPairs},
      {kFrenchPCIds, 38, kFrenchPCPairs},
      {kHungarianIds, 27, {}},
      {kIcelandicIds, 22, kIcelandicPairs},
      {kNorwegianIds, 22, {}},
      {kLithuanianIds, 18, {}},
      {kPortugueseIds, 20, kPortuguesePairs},
      {kCroatianPCIds, 22, kCroatianPCPairs},
      {kItalianProIds, 23, kItalianProPairs},
      {kSpanishISOIds, 23, kSpanishISOPairs},
      {kSwissFrenchIds, 26, {}},
      {kSwissGermanIds, 26, {}},
      {kCanadianCSAIds, 14, {}},
      {kBrazilianProIds, 2, kBrazilianProPairs},
      {kLatinAmericanIds, 22, kLatinAmericanPairs},
      {kFinnishSamiPCIds, 22, kFinnishSamiPCPairs},
      {kBrazilianABNT2Ids, 9, {}},
      {kFinnishExtendedIds, 23, {}},
      {kNorwegianSamiPCIds, 22, kNorwegianSamiPCPairs},
      {kTurkishStandardIds, 24, {}},
      {kNorwegianExtendedIds, 18, {}},
      {kTurkishQWERTYPCIds, 27, {}},
  };
  // The span refers to a static array, whose rows refer to constants at namespace scope, so
  // callers may keep it for as long as the program runs.
  return tables;
}

}  // namespace kiln_macos::keyboard
