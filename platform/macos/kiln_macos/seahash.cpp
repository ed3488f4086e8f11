#include "kiln_macos/seahash.h"

#include <string>

namespace kiln_macos::seahash {
namespace {

constexpr std::uint64_t kPrime = 0x6eed0e9da4d94a4fULL;

std::uint64_t diffuse(std::uint64_t x) {
  x *= kPrime;
  x ^= (x >> 32) >> (x >> 60);
  return x * kPrime;
}

// Up to eight bytes as a little-endian number, missing high bytes zero.
std::uint64_t read_le(const unsigned char* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t(p[i]) << (8 * i);
  return v;
}

}  // namespace

std::uint64_t hash(std::string_view bytes) {
  std::uint64_t lane[4] = {0x16f11fe89b0d677cULL, 0xb480a793d8e6c86cULL, 0x6fe2e5aaf078ebc9ULL,
                           0x14f994a4c5259381ULL};
  auto p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t left = bytes.size();
  while (left >= 32) {
    for (auto& l : lane) {
      l = diffuse(l ^ read_le(p, 8));
      p += 8;
    }
    left -= 32;
  }
  // The tail fills the lanes in order; only the lanes it touches are diffused.
  for (std::size_t i = 0; left > 0; ++i) {
    std::size_t n = left < 8 ? left : 8;
    lane[i] = diffuse(lane[i] ^ read_le(p, n));
    p += n;
    left -= n;
  }
  std::uint64_t a = lane[0] ^ lane[1] ^ lane[2] ^ lane[3] ^ std::uint64_t(bytes.size());
  return diffuse(a);
}

std::uint64_t text_hash(std::string_view text) {
  std::string fed(text);
  fed.push_back(char(0xff));
  return hash(fed);
}

}  // namespace kiln_macos::seahash
