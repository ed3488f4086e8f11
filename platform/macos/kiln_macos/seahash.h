// SeaHash, the 64-bit hash in its default configuration, and the text hash the clipboard stores
// beside text that carries metadata.
#pragma once

#include <cstdint>
#include <string_view>

namespace kiln_macos::seahash {

std::uint64_t hash(std::string_view bytes);

// The hash of the text's UTF-8 bytes followed by one 0xFF byte, as the framework hashes a string.
std::uint64_t text_hash(std::string_view text);

}  // namespace kiln_macos::seahash
