// Model file contents for download tests: reproducible random bytes and their SHA-256.
#pragma once

#include <fmt/format.h>
#include <openssl/evp.h>

#include <random>
#include <string>

namespace fenla_desktop::testing {

inline std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

inline std::string hex_sha256(const std::string& data) {
  unsigned char digest[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

}  // namespace fenla_desktop::testing
