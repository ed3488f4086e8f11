/*
 * Reads the selected layout's id and name from the system, and turns such an id into a key map by
 * searching key_tables(), which mapper_for_layout then wraps for use.
 */
#include "kiln_macos/keyboard.h"

#include "apple/text_input_sources.h"
#include "kiln_macos/keyboard_tables.h"

namespace kiln_macos::keyboard {

namespace {

// The pointer form of any_cast gives null for a value of another type instead of throwing, so that
// case ends in an empty string too.
std::string string_property(apple::TISInputSourceRef source, const char* key) {
  const std::any* prop = apple::TISGetInputSourceProperty(source, key);
  auto* s = prop ? std::any_cast<apple::NSString>(prop) : nullptr;
  const char* utf8 = s ? s->UTF8String() : nullptr;
  return utf8 ? std::string(utf8) : std::string();
}

}  // namespace

KeyboardLayoutInfo current_layout() {
  auto source =
      apple::Ref<apple::TISInputSource>::adopt(apple::TISCopyCurrentKeyboardLayoutInputSource());
  if (!source) return {};
  return {string_property(source.get(), apple::kTISPropertyInputSourceID),
          string_property(source.get(), apple::kTISPropertyLocalizedName)};
}

std::optional<std::map<char32_t, char32_t>> key_equivalents_for_layout(std::string_view id) {
  for (const KeyTable& table : key_tables()) {
    for (std::string_view layout : table.layouts) {
      if (layout != id) continue;
      // A table whose pairs are unknown or incomplete gives no map: a wrong shortcut is worse
      // than the US one.
      if (table.pairs.empty() || table.pairs.size() != table.pair_count) return std::nullopt;
      // The map sorts the pairs itself, so their order in the table is free.
      return std::map<char32_t, char32_t>(table.pairs.begin(), table.pairs.end());
    }
  }
  return std::nullopt;
}

// The result is not null even for an unknown layout: the mapper is then built from nullopt.
std::shared_ptr<const MacKeyboardMapper> mapper_for_layout(std::string_view id) {
  return std::make_shared<const MacKeyboardMapper>(key_equivalents_for_layout(id));
}

}  // namespace kiln_macos::keyboard
