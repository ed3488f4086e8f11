/*
 * Produces random identifiers and codes, and wraps OpenSSL for hashing, Base64 and comparison. All
 * randomness comes from random_bytes(), and uniform_below() turns it into evenly spread
 * characters. base64() also serves base64url() and the strict decoder, which encodes its result
 * again to check it.
 */
#include "sim_product/secrets.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <stdexcept>

namespace sim::product {

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  // Without randomness no secret can be made safely: stop rather than hand out guessable ones.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    std::abort();
  }
  return out;
}

namespace {

// A uniform value below `bound` (at most 256) by rejection.
unsigned uniform_below(unsigned bound) {
  // For bound 10 the limit is 250: bytes 250 to 255 are drawn again, as they would favour 0 to 5.
  // For 36 it is 252. `bound` must not be zero.
  const unsigned limit = 256 - 256 % bound;
  for (;;) {
    auto b = static_cast<unsigned char>(random_bytes(1)[0]);
    if (b < limit) return b % bound;
  }
}

}  // namespace

std::string random_id(size_t n) {
  static constexpr char abc[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  for (size_t i = 0; i < n; ++i) out += abc[uniform_below(36)];
  return out;
}

std::string random_code() {
  std::string out;
  // Codes can start with zeros, such as "004217", so they must be kept as text.
  for (int i = 0; i < 6; ++i) out += static_cast<char>('0' + uniform_below(10));
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Returns the 32 raw bytes; hex() makes them printable.
std::string sha256(std::string_view bytes) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

std::string base64(std::string_view bytes) {
  // The extra byte is for the terminator EVP_EncodeBlock writes but does not count: 5 bytes need
  // 9, and n is 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(n);
  return out;
}

std::string base64url(std::string_view bytes) {
  std::string out = base64(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// Refuses empty text, and also unpadded or URL-safe output of base64url().
std::optional<std::string> base64_decode_canonical(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '+' || c == '/';
    // "=" may stand last, or second to last when another follows: "YQ==" passes, "YQ=a" does not.
    bool pad = c == '=' && i >= text.size() - 2 && (i == text.size() - 1 || text.back() == '=');
    if (!alpha && !pad) return std::nullopt;
  }
  std::string out(3 * text.size() / 4, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes: "YQ==" gives n = 3, and dropping two leaves "a".
  // "YR==" decodes to the same byte but fails the comparison below.
  size_t pads = text.size() - text.find_last_not_of('=') - 1;
  out.resize(static_cast<size_t>(n) - pads);
  // Canonical: encoding the bytes again gives the same text (no stray bits under the padding).
  if (base64(out) != text) return std::nullopt;
  return out;
}

bool equal_constant_time(std::string_view a, std::string_view b) {
  // Equal sizes are established first, so CRYPTO_memcmp stays inside both views.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace sim::product
