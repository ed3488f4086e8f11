// The key-equivalent tables: for each keyboard layout that has one, the character a shortcut
// written for a US keyboard becomes on that layout. Static data; layouts with identical pairs
// share a table.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

namespace kiln_macos::keyboard {

using KeyPair = std::pair<char32_t, char32_t>;

struct KeyTable {
  std::span<const std::string_view> layouts;  // input source ids
  std::size_t pair_count;                     // the number of pairs the table is known to hold
  // Empty while the pairs are not known: such a layout gets no map rather than a guessed one.
  std::span<const KeyPair> pairs;
};

std::span<const KeyTable> key_tables();

}  // namespace kiln_macos::keyboard
