// Random secrets, their digests and their text forms.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sim::product {

// `n` bytes from the system's cryptographic generator.
std::string random_bytes(size_t n);
// `n` characters of [a-z0-9], uniformly drawn.
std::string random_id(size_t n);
// Six uniformly drawn decimal digits.
std::string random_code();
// Lower-case hex.
std::string hex(std::string_view bytes);
std::string sha256(std::string_view bytes);
std::string base64url(std::string_view bytes);  // without padding
std::string base64(std::string_view bytes);     // standard, padded
// Standard Base64 accepted only in its one canonical form (padding, zero spare bits).
std::optional<std::string> base64_decode_canonical(std::string_view text);
bool equal_constant_time(std::string_view a, std::string_view b);

}  // namespace sim::product
