// Reads the header of a GGUF file: magic, version, counts and the key/value pairs. Tensors are
// not read. Every length and count is checked against the bytes left before it is used.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace speech::gguf {

struct Header {
  uint32_t version = 0;
  uint64_t tensors = 0;
  std::string architecture;            // "general.architecture"
  std::vector<std::string> languages;  // "general.languages"
};

// Arrays nested deeper than this are refused.
inline constexpr int kMaxNesting = 4;

// `in` holds `size` bytes; the error names what is wrong and where.
base::Result<Header> read(std::istream& in, uint64_t size);
base::Result<Header> read_file(const std::string& path);

// Appends GGUF's little-endian numbers and length-prefixed texts, for writing model files.
void put_u32(std::string& out, uint32_t v);
void put_u64(std::string& out, uint64_t v);
void put_text(std::string& out, std::string_view s);

}  // namespace speech::gguf
