// The selected keyboard layout, and the key-equivalent map that turns a shortcut written for a US
// keyboard into the keys the layout uses for it.
//
// Thread: main thread. Mappers are immutable and shared; a layout change builds a new one.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kiln/platform.h"

namespace kiln_macos::keyboard {

struct KeyboardLayoutInfo {
  std::string id;    // the input source id, e.g. "com.apple.keylayout.German"
  std::string name;  // localized, for display
  bool operator==(const KeyboardLayoutInfo&) const = default;
};

// Empty id and name when there is no layout source or a property cannot be read.
KeyboardLayoutInfo current_layout();

// The map for an input source id (compared exactly); none for layouts without a table.
std::optional<std::map<char32_t, char32_t>> key_equivalents_for_layout(std::string_view id);

using MacKeyboardMapper = kiln::KeyEquivalentMapper;
std::shared_ptr<const MacKeyboardMapper> mapper_for_layout(std::string_view id);

}  // namespace kiln_macos::keyboard
